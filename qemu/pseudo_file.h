// Reading the kernel's pseudo files (/proc, cgroup controls), which report
// a size of 0 and so cannot be read by the size-based readers of lib.
#ifndef QEMU_PSEUDO_FILE_H_
#define QEMU_PSEUDO_FILE_H_

#include <string>

// Up to max_bytes of the file, NULs and all, read to its end; "" when it
// cannot be opened.
std::string read_pseudo_file(const std::string& path, size_t max_bytes = 1 << 16);

#endif  // QEMU_PSEUDO_FILE_H_

// Crash-safe replacement of a small file: readers see either the old bytes
// or the new ones, never a part of them.
#ifndef LIB_REPLACE_FILE_H_
#define LIB_REPLACE_FILE_H_

#include <stdint.h>

#include <string>

// Writes bytes to "<path>.tmp" in the same directory, syncs it, renames it
// over path and syncs the directory. On any failure the temporary file is
// removed and path is left as it was. Returns 0, E_FOPEN (temporary file
// cannot be created), E_FWRITE (write, sync or close failed) or E_RENAME.
int replace_file_contents(const std::string& path, const std::string& bytes);

// The same with the bytes read from source_fd up to its end (a file too
// large to hold in memory). E_FREAD when reading source_fd failed; more
// than max_bytes there gives E_BUFFER_OVERFLOW, path left as it was.
int replace_file_from(const std::string& path, int source_fd, size_t max_bytes = SIZE_MAX);

#endif  // LIB_REPLACE_FILE_H_

// The registered VM: what guestkeeper keeps in the slot about a QEMU VM it
// built, so that a later run of the job finds it (running or not) and
// starts it as it was built. A JSON object in NAME/qemu_vm.json:
//   "command_line": [ARG...]  the argv start runs (program name first)
//   "pid":          N         the QEMU process last started, 0 before
//   "qmp_socket":   PATH      its QMP socket, relative to the slot
//   "disk_format":  FORMAT    the job disk's format as QEMU read it
// Written crash-safely: a run killed while writing leaves the old record.
#ifndef QEMU_QEMU_RECORD_H_
#define QEMU_QEMU_RECORD_H_

#include <string>
#include <vector>

struct QEMU_RECORD {
  std::vector<std::string> command_line;
  int pid = 0;
  std::string qmp_socket;
  std::string disk_format;
};

// 0, E_FOPEN when the file cannot be read, E_XML_SYNTAX when it is not a
// record (not JSON, a field of the wrong type, no command line).
int read_qemu_record(const std::string& path, QEMU_RECORD& record);
// 0 or the code of the crash-safe write.
int write_qemu_record(const std::string& path, const QEMU_RECORD& record);

#endif  // QEMU_QEMU_RECORD_H_

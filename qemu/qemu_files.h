// Where a QEMU VM's files lie in the slot. They are all in the VM's folder,
// named like the VM (as VirtualBox's folder is), and named relative to the
// slot: QEMU runs with the slot as its working directory, which also keeps
// the QMP socket's name short whatever the slot's path.
#ifndef QEMU_QEMU_FILES_H_
#define QEMU_QEMU_FILES_H_

#include <string>

struct QEMU_FILES {
  std::string folder;      // NAME
  std::string disk;        // NAME/disk.qcow2: the guest's writes and the snapshots
  std::string qmp_socket;  // NAME/qmp.sock
  std::string pid_file;    // NAME/qemu.pid, written by QEMU itself
  std::string record;      // NAME/qemu_vm.json: the registered VM (qemu_record.h)
  std::string logs;        // NAME/Logs
  std::string qemu_log;    // NAME/Logs/qemu.log: QEMU's own output
  std::string serial_log;  // NAME/Logs/serial.log: the guest's serial console
};

QEMU_FILES qemu_files(const std::string& vm_name);

#endif  // QEMU_QEMU_FILES_H_

/*
 * Builds the paths by joining strings only; no directory is created or checked here.
 */
#include "qemu/qemu_files.h"

QEMU_FILES qemu_files(const std::string& vm_name) {
  QEMU_FILES f;
  f.folder = vm_name;
  f.disk = vm_name + "/disk.qcow2";
  f.qmp_socket = vm_name + "/qmp.sock";
  f.pid_file = vm_name + "/qemu.pid";
  f.record = vm_name + "/qemu_vm.json";
  f.logs = vm_name + "/Logs";
  // Both log paths build on f.logs, which therefore has to be set first.
  f.qemu_log = f.logs + "/qemu.log";
  f.serial_log = f.logs + "/serial.log";
  return f;
}

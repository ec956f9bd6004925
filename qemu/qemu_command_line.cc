#include "qemu/qemu_command_line.h"

#include <stdlib.h>
#include <string.h>

#include "qemu/qemu_files.h"
#include "vm/vbox_base.h"

namespace {

// The first port of QEMU's VNC displays: display N listens on 5900 + N.
constexpr int kVncBasePort = 5900;

// QEMU splits option values at commas; a comma in a path is written twice.
std::string option_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

void add(std::vector<std::string>& argv, const char* option, const std::string& value) {
  argv.push_back(option);
  argv.push_back(value);
}

}  // namespace

std::string qemu_accelerator() {
  const char* accel = getenv("GUESTKEEPER_QEMU_ACCEL");
  return accel && strcmp(accel, "tcg") == 0 ? "tcg" : "kvm";
}

std::vector<std::string> qemu_command_line(const VBOX_BASE& vm, const std::string& accel) {
  const QEMU_FILES f = qemu_files(vm.master_name);
  std::vector<std::string> argv = {"qemu-system-x86_64"};
  add(argv, "-name", option_value(vm.master_name));
  add(argv, "-machine", "pc");
  add(argv, "-accel", accel);
  if (accel == "kvm") add(argv, "-cpu", "host");
  add(argv, "-m", std::to_string(static_cast<long long>(vm.memory_size_mb)));
  add(argv, "-smp", vm.cpu_count_text.empty() ? "1" : vm.cpu_count_text);
  // The guest is untrusted: no QEMU process may spawn a program, raise its
  // privileges or change its own limits, whatever the guest makes it do.
  add(argv, "-sandbox", "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny");
  argv.push_back("-nodefaults");
  argv.push_back("-no-user-config");
  add(argv, "-display", "none");
  // A guest that powers off leaves QEMU in the state "shutdown" for the
  // controller to read, rather than ending the process with status 0 as a
  // crash of QEMU could.
  argv.push_back("-no-shutdown");
  add(argv, "-action", "reboot=shutdown");
  // QEMU's own panic action powers off with exit status 0, which would look
  // like a clean end; paused, the state says guest-panicked.
  add(argv, "-action", "panic=pause");
  add(argv, "-device", "pvpanic");
  // Stopped until start has restored a snapshot (when asked) and says cont.
  argv.push_back("-S");
  add(argv, "-qmp", "unix:" + option_value(f.qmp_socket) + ",server=on,wait=off");
  add(argv, "-pidfile", f.pid_file);
  add(argv, "-serial", "file:" + f.serial_log);
  add(argv, "-blockdev",
      std::string("driver=qcow2,node-name=") + kDiskNode +
          ",file.driver=file,file.filename=" + option_value(f.disk));
  add(argv, "-device", std::string("ide-hd,drive=") + kDiskNode + ",bootindex=0");
  if (vm.enable_isocontextualization && !vm.iso_image_file.empty()) {
    add(argv, "-blockdev",
        "driver=raw,node-name=iso0,read-only=on,file.driver=file,file.filename=" +
            option_value(vm.iso_image_file));
    add(argv, "-device", "ide-cd,drive=iso0,bootindex=1");
  }
  if (vm.enable_floppyio && !vm.floppy_image_file.empty()) {
    add(argv, "-blockdev",
        "driver=file,node-name=fl0,filename=" + option_value(vm.floppy_image_file));
    add(argv, "-device", std::string("floppy,id=") + kFloppyDevice + ",drive=fl0");
  }
  if (vm.enable_shared_directory) {
    add(argv, "-virtfs", "local,path=shared,mount_tag=shared,security_model=none,id=sh0");
  }
  if (vm.enable_scratch_directory && !vm.scratch_dir.empty()) {
    add(argv, "-virtfs",
        "local,path=" + option_value(vm.scratch_dir) +
            ",mount_tag=scratch,security_model=none,id=sh1");
  }
  if (vm.enable_network) {
    std::string netdev = std::string("user,id=") + kNetDevice;
    for (const VBOX_PORT_FORWARD& r : vm.port_forwards) {
      netdev += ",hostfwd=tcp:" + std::string(r.is_remote ? "" : "127.0.0.1") + ":" +
                std::to_string(r.host_port) + "-:" + std::to_string(r.guest_port);
    }
    add(argv, "-netdev", netdev);
    add(argv, "-device", std::string("virtio-net-pci,netdev=") + kNetDevice);
  }
  if (vm.enable_remotedesktop && vm.remote_desktop_port >= kVncBasePort) {
    add(argv, "-vga", "std");
    add(argv, "-vnc", "127.0.0.1:" + std::to_string(vm.remote_desktop_port - kVncBasePort));
  }
  return argv;
}

std::string command_line_text(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    if (a.find_first_of(" \"'") == std::string::npos && !a.empty()) {
      out += a;
      continue;
    }
    out += '"';
    for (char c : a) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

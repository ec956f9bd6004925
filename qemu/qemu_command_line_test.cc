/*
 * Checks the argument list built from a VM's fields, and its quoted text form. The first test
 * builds the list twice from one object: once with the optional parts off, then with network,
 * floppy, shared directories and remote desktop switched on. Expectations look for an option
 * together with its value, not for positions, so the order of options can change without breaking
 * them; only the program name is tied to its place.
 */
#include "qemu/qemu_command_line.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "vm/vbox_base.h"

namespace {

// A controller with no operations, for its fields.
class FIELDS_ONLY : public vboxmanage::VBOX_VM {};

// Options such as -device and -blockdev occur several times, so the search goes on past a first
// occurrence with another value.
bool has_pair(const std::vector<std::string>& argv, const std::string& option,
              const std::string& value) {
  // Comparing i + 1 with the size keeps argv[i + 1] in range and also copes with an empty list,
  // where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == option && argv[i + 1] == value) return true;
  }
  return false;
}

// Matches values as well as option names, since it looks at every element.
bool has_option(const std::vector<std::string>& argv, const std::string& option) {
  return std::find(argv.begin(), argv.end(), option) != argv.end();
}

TEST(QemuCommandLine, FollowsTheJob) {
  FIELDS_ONLY vm;
  vm.master_name = "tavix_0123456789abcdef";
  // The fraction shows that the size is cut, not rounded: 512.9 must come out as "512".
  vm.memory_size_mb = 512.9;
  vm.cpu_count_text = "2";
  std::vector<std::string> argv = qemu_command_line(vm, "kvm");
  EXPECT_EQ(argv[0], "qemu-system-x86_64");
  // Always: the sandbox, no display, panics and power-offs readable as states.
  EXPECT_TRUE(has_pair(argv, "-sandbox",
                       "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny"));
  EXPECT_TRUE(has_pair(argv, "-display", "none"));
  EXPECT_TRUE(has_pair(argv, "-action", "panic=pause"));
  EXPECT_TRUE(has_pair(argv, "-device", "pvpanic"));
  EXPECT_TRUE(has_option(argv, "-no-shutdown"));
  EXPECT_TRUE(has_option(argv, "-S"));
  EXPECT_TRUE(has_pair(argv, "-accel", "kvm"));
  EXPECT_TRUE(has_pair(argv, "-cpu", "host"));
  EXPECT_TRUE(has_pair(argv, "-m", "512"));
  EXPECT_TRUE(has_pair(argv, "-smp", "2"));
  EXPECT_TRUE(has_pair(argv, "-qmp", "unix:tavix_0123456789abcdef/qmp.sock,server=on,wait=off"));
  EXPECT_TRUE(has_pair(argv, "-blockdev",
                       "driver=qcow2,node-name=disk0,file.driver=file,file.filename="
                       "tavix_0123456789abcdef/disk.qcow2"));
  // Off unless the job asks.
  for (const char* option : {"-netdev", "-virtfs", "-vnc"}) {
    EXPECT_FALSE(has_option(argv, option)) << option;
  }
  // The whole pair is checked here because -device itself is present in every command line, for
  // pvpanic and the disk.
  EXPECT_FALSE(has_pair(argv, "-device", "floppy,id=fd0dev,drive=fl0"));

  vm.enable_network = true;
  VBOX_PORT_FORWARD web, remote;
  web.host_port = 40001;
  web.guest_port = 80;
  remote.host_port = 2222;
  remote.guest_port = 22;
  remote.is_remote = true;
  vm.port_forwards = {web, remote};
  vm.enable_floppyio = true;
  vm.floppy_image_file = "vm_floppy_3.img";
  vm.enable_shared_directory = true;
  vm.enable_scratch_directory = true;
  // The comma in this path is there to exercise the doubling.
  vm.scratch_dir = "/projects/p,1/scratch";
  vm.enable_remotedesktop = true;
  // VNC displays count from port 5900, so 5901 has to become display 1.
  vm.remote_desktop_port = 5901;
  argv = qemu_command_line(vm, "tcg");
  EXPECT_TRUE(has_pair(argv, "-accel", "tcg"));
  // The "host" processor model needs hardware virtualisation, so it must be absent under tcg.
  EXPECT_FALSE(has_option(argv, "-cpu"));
  EXPECT_TRUE(has_pair(argv, "-netdev",
                       "user,id=net0,hostfwd=tcp:127.0.0.1:40001-:80,hostfwd=tcp::2222-:22"));
  EXPECT_TRUE(has_pair(argv, "-device", "virtio-net-pci,netdev=net0"));
  EXPECT_TRUE(has_pair(argv, "-blockdev", "driver=file,node-name=fl0,filename=vm_floppy_3.img"));
  EXPECT_TRUE(has_pair(argv, "-device", "floppy,id=fd0dev,drive=fl0"));
  EXPECT_TRUE(
      has_pair(argv, "-virtfs", "local,path=shared,mount_tag=shared,security_model=none,id=sh0"));
  // A comma of a path is doubled, or QEMU would split the option there.
  EXPECT_TRUE(has_pair(argv, "-virtfs",
                       "local,path=/projects/p,,1/scratch,mount_tag=scratch,security_model=none,"
                       "id=sh1"));
  EXPECT_TRUE(has_pair(argv, "-vnc", "127.0.0.1:1"));
}

TEST(QemuCommandLine, TextQuotesWhatNeedsIt) {
  // The empty argument must show as a pair of quotes, or it would vanish from the text. The quote
  // inside x"y gets a backslash as well as the surrounding quotes.
  EXPECT_EQ(command_line_text({"qemu", "-name", "a b", "", "x\"y"}),
            "qemu -name \"a b\" \"\" \"x\\\"y\"");
}

}  // namespace

// create_vm with the seams the job checker uses: no floppy image made, no
// port taken, every command still recorded as it would run.
#include <gtest/gtest.h>
#include <unistd.h>

#include "formats/app_init_data.h"
#include "lib/lib_test_util.h"
#include "vm/recording_runner.h"
#include "vm/vbox_base.h"

namespace {

// Plans a whole VM against a recording runner and checks the commands instead of running them. The
// first run must succeed, leave no floppy image behind and still attach one by path. The second
// uses the same VM with an allocator that fails, and must end with that code.
TEST(CreatePlanTest, NoImageNoPortYetEveryCommand) {
  lib_test::ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  RECORDING_RUNNER runner;
  // This answer makes the extension pack count as installed. Without it the remote desktop step
  // would ask for no port and record no --vrdeport.
  runner.answer("list extpacks",
                "Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\n"
                "VRDE Module:  VBoxVRDP\n");
  vboxmanage::VBOX_VM vm;
  vm.runner = &runner;
  APP_INIT_DATA aid;
  aid.major_version = 8;
  // vmx without a hypervisor flag gives configure_acceleration no reason to switch anything off.
  snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "vmx");
  vm.init_data_source = [&aid]() -> const APP_INIT_DATA& { return aid; };
  vm.hypervisor_version = "7.1.4";
  vm.master_name = "tavix_plan";
  vm.cpu_count_text = "2";
  vm.memory_size_mb = 512;
  vm.disk_image_file = "vm_image.vdi";
  vm.floppy_image_file = "vm_floppy_0.img";
  vm.enable_floppyio = vm.enable_network = vm.enable_remotedesktop = true;
  vm.pf_guest_port = 80;
  int next_port = 40000;
  std::vector<bool> asked;
  vm.allocate_port = [&](bool all_interfaces, int& port) {
    asked.push_back(all_interfaces);
    port = next_port++;
    return 0;
  };
  vm.make_floppy_image = false;

  {
    lib_test::StderrCapture quiet;
    ASSERT_EQ(vm.create_vm(), 0);
  }
  EXPECT_FALSE(slot.exists("vm_floppy_0.img"));
  EXPECT_EQ(vm.floppy, nullptr);
  // Two requests, both for loopback only. The port forward asks first and gets 40000, and remote
  // desktop then gets 40001.
  EXPECT_EQ(asked, (std::vector<bool>{false, false}));
  EXPECT_EQ(vm.pf_host_port, 40000);
  EXPECT_EQ(vm.remote_desktop_port, 40001);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  int floppy_attached = 0;
  for (const RECORDED_COMMAND& c : runner.commands()) {
    // Each match adds 1. The command's name is tested first, so args[3], the controller's name, is
    // read only for storageattach.
    floppy_attached += c.args[0] == "storageattach" && c.args[3] == "Floppy Controller" &&
                       c.args.back() == std::string(cwd) + "/vm_floppy_0.img";
  }
  EXPECT_EQ(floppy_attached, 1);
  EXPECT_EQ(runner.count("--natpf1 ,tcp,127.0.0.1,40000,,80"), 1);
  EXPECT_EQ(runner.count("--vrdeport 40001"), 1);

  // An allocation that fails ends creation with its code, as the real one.
  RECORDING_RUNNER again;
  vm.runner = &again;
  // The VM still holds port 40000 and its rule from the first run. With the port left set, the
  // forward would not ask the allocator at all.
  vm.pf_host_port = 0;
  vm.port_forwards.clear();
  vm.allocate_port = [](bool, int&) { return -104; };
  lib_test::StderrCapture quiet;
  EXPECT_EQ(vm.create_vm(), -104);
  EXPECT_EQ(again.count("--natpf1"), 0);
}

}  // namespace

// The emulated guest inside a real VM process: CPU cap, pause, snapshots
// keeping progress, shared-folder files, guest log lines, the floppy
// channel, network counters and the guest's own endings.
#include <unistd.h>

#include "emulator/hypervisor/emu_test_support.h"
#include "floppyio/floppy_io.h"

namespace emu_test {
namespace {

using GuestVm = EmuTest;

// User plus system CPU seconds of a process, from /proc.
double cpu_seconds(int pid) {
  std::string stat;
  if (!emu::read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return -1;
  std::vector<std::string> f = emu::split(stat.substr(stat.rfind(')') + 2), ' ');
  return (atof(f[11].c_str()) + atof(f[12].c_str())) / sysconf(_SC_CLK_TCK);
}

double cpu_share(int pid, double seconds) {
  double a = cpu_seconds(pid);
  usleep(static_cast<useconds_t>(seconds * 1e6));
  return (cpu_seconds(pid) - a) / seconds;
}

double read_fraction(const std::string& path) {
  std::string text;
  return emu::read_file(path, text) ? atof(text.c_str()) : 0;
}

TEST_F(GuestVm, CpuCapAndPauseLimitTheGuestsCpuUse) {
  make_vm("vm1", "#!emu-guest\ncompute 100000\n");
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  int pid = vm_pid("vm1");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(vbm({"controlvm", "vm1", "cpuexecutioncap", "50"}).all(), "");
  EXPECT_NE(vbm({"showvminfo", "vm1", "--machinereadable"}).out.find("cpuexecutioncap=50\n"),
            std::string::npos);
  usleep(300000);
  double capped = cpu_share(pid, 2.0);
  EXPECT_GT(capped, 0.3);
  EXPECT_LT(capped, 0.7);
  ASSERT_EQ(vbm({"controlvm", "vm1", "pause"}).status, 0);
  EXPECT_LT(cpu_share(pid, 1.0), 0.1) << "a paused guest does not compute";
  EXPECT_TRUE(emu::process_alive(pid)) << "pausing keeps the VM process";
  EXPECT_NE(vbm({"controlvm", "vm1", "cpuexecutioncap", "0"}).err.find("(0x80070057)"),
            std::string::npos);
}

TEST_F(GuestVm, RestoredSnapshotResumesTheComputation) {
  scale = "10";
  make_vm("vm1",
          "#!emu-guest\nprogress shared/fraction.txt\ncompute 40\n"
          "write shared/done.txt \"0\\n0\\n\"\nshutdown\n");
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  std::string frac = dir + "/shared/fraction.txt", done = dir + "/shared/done.txt";
  double before = 0;
  for (int i = 0; i < 400 && before < 0.3; ++i, usleep(20000)) before = read_fraction(frac);
  ASSERT_GE(before, 0.3);
  ASSERT_EQ(vbm({"snapshot", "vm1", "take", "tavix_12"}).status, 0);
  ASSERT_TRUE(wait_file(done));
  EXPECT_EQ(read(done), "0\n0\n");
  EXPECT_TRUE(wait_state("vm1", "poweroff")) << "the guest shut itself down";
  EXPECT_DOUBLE_EQ(read_fraction(frac), 1.0);

  unlink(frac.c_str());
  unlink(done.c_str());
  ASSERT_EQ(vbm({"snapshot", "vm1", "restorecurrent"}).status, 0);
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  ASSERT_TRUE(wait_file(frac));
  double first = read_fraction(frac);
  EXPECT_GE(first, before) << "progress continues from the snapshot, not from zero";
  EXPECT_TRUE(wait_file(done));
}

TEST_F(GuestVm, GuestUsesSharedFolderLogAndFloppy) {
  make_vm("vm1",
          "#!emu-guest\n"
          "floppy-read shared/init_data.xml 120\n"
          "log \"init received 100%s\"\n"
          "floppy-write \"guest says hi\"\n"
          "write shared/../escaped.txt \"x\"\n"
          "write shared/sub/trickle.txt \"<t>1</t>\"\n"
          "oom\n");
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  {
    FloppyIONS::FloppyIO host(dir + "/vm1.img",
                              FloppyIONS::F_NOCREATE | FloppyIONS::F_KEEP_CONTENTS);
    ASSERT_TRUE(host.is_ready());
    EXPECT_EQ(host.send_text("<app_init_data/>"), 16);
  }
  ASSERT_TRUE(wait_file(dir + "/shared/sub/trickle.txt"));
  EXPECT_EQ(read(dir + "/shared/init_data.xml"), "<app_init_data/>");
  EXPECT_EQ(read(dir + "/shared/sub/trickle.txt"), "<t>1</t>");
  EXPECT_FALSE(emu::file_exists(dir + "/escaped.txt")) << "the guest cannot leave its share";
  FloppyIONS::FloppyIO host(dir + "/vm1.img", FloppyIONS::F_NOCREATE | FloppyIONS::F_KEEP_CONTENTS);
  std::string reply;
  EXPECT_GT(host.receive_text(reply), 0);
  EXPECT_EQ(reply, "guest says hi");
  std::string log;
  for (int i = 0; i < 200 && log.find("EXIT_OUT_OF_MEMORY") == std::string::npos;
       ++i, usleep(50000)) {
    log = read(dir + "/vm1/Logs/VBox.log");
  }
  size_t at = log.find(" VMMDev: Guest Log: init received 100%s\n");
  ASSERT_NE(at, std::string::npos) << log;
  ASSERT_GE(at, 16u);
  EXPECT_EQ(log[at - 16], '\n');
  EXPECT_TRUE(is_log_stamp(log.substr(at - 15, 15))) << log.substr(at - 15, 15);
  EXPECT_NE(log.find("VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n"), std::string::npos);
  EXPECT_EQ(vm_state("vm1"), "running") << "a guest out of memory keeps running";
}

TEST_F(GuestVm, GuestEndingsGiveTheirStates) {
  struct Case {
    const char* program;
    const char* state;
    bool process_lives;
  } cases[] = {
      {"#!emu-guest\nboot 0.2\nshutdown\n", "poweroff", false},
      {"#!emu-guest\ncrash aborted\n", "aborted", false},
      {"#!emu-guest\ncrash gurumeditation\n", "gurumeditation", true},
      {"#!emu-guest\nno such instruction\n", "running", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string vm = "end" + std::to_string(++n);
    make_vm(vm, c.program);
    ASSERT_EQ(vbm({"startvm", vm, "--type", "headless"}).status, 0) << c.program;
    int pid = vm_pid(vm);
    EXPECT_TRUE(wait_state(vm, c.state)) << c.program << " -> " << vm_state(vm);
    EXPECT_EQ(emu::process_alive(pid), c.process_lives) << c.program;
    if (c.process_lives) {
      EXPECT_EQ(vbm({"controlvm", vm, "poweroff"}).status, 0);
      EXPECT_EQ(vm_state(vm), "poweroff") << c.program;
    }
  }
  EXPECT_NE(read(dir + "/end3/Logs/VBox.log").find("Guru Meditation"), std::string::npos);
  EXPECT_NE(read(dir + "/end4/Logs/VBox.log").find("unknown instruction 'no'"), std::string::npos);
}

TEST_F(GuestVm, NetworkCountersFollowCableAndBandwidthGroup) {
  scale = "10";
  make_vm("vm1", "#!emu-guest\nsend 3000\nrecv 2000\nidle\n");
  ASSERT_EQ(vbm({"bandwidthctl", "vm1", "set", "vm1_net", "--limit", "1k"}).status, 0);
  ASSERT_EQ(vbm({"modifyvm", "vm1", "--cableconnected1", "off"}).status, 0);
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  auto counter = [&](const char* which) {
    Result r =
        vbm({"debugvm", "vm1", "statistics", "--pattern", std::string("/Devices/*/") + which});
    std::string value =
        between(r.out, "<Counter c=\"",
                "\" unit=\"bytes\" name=\"/Devices/e1000#0/" + std::string(which) + "\"/>\n");
    if (r.status != 0 || value.empty() ||
        value.find_first_not_of("0123456789") != std::string::npos)
      return -1.0;
    EXPECT_EQ(
        r.out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n",
                    0),
        0u);
    EXPECT_EQ(r.out.substr(r.out.size() - 15), "</Statistics>\n\n");
    return atof(value.c_str());
  };
  usleep(500000);
  EXPECT_EQ(counter("TransmitBytes"), 0) << "nothing moves without a cable";
  ASSERT_EQ(vbm({"controlvm", "vm1", "setlinkstate1", "on"}).status, 0);
  double early = counter("TransmitBytes");
  EXPECT_GE(early, 0);
  EXPECT_LT(early, 3000) << "125 bytes per guest second cannot move 3000 bytes at once";
  double rx = 0;
  for (int i = 0; i < 400 && rx < 2000; ++i, usleep(50000)) rx = counter("ReceiveBytes");
  EXPECT_EQ(rx, 2000);
  EXPECT_EQ(counter("TransmitBytes"), 3000);
}

}  // namespace
}  // namespace emu_test

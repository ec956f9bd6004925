// The emulated guest inside a real VM process: CPU cap, pause, snapshots
// keeping progress, shared-folder files, guest log lines, the floppy
// channel, network counters and the guest's own endings.
#include <unistd.h>

#include "emulator/hypervisor/emu_test_support.h"
#include "emulator/hypervisor/guest.h"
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

double read_fraction(const std::string& path) {
  std::string text;
  return emu::read_file(path, text) ? atof(text.c_str()) : 0;
}

// The guest's own accounting, as the VM process last wrote it.
emu::GuestState guest_state(const std::string& path) {
  std::string text;
  emu::GuestState gs;
  if (emu::read_file(path, text)) gs.from_text(text);
  return gs;
}

// The cap is checked on the guest's own books (guest seconds computed per
// guest second spent computing), which do not depend on how busy the host
// is; the real CPU use is only compared between two phases of one run.
TEST_F(GuestVm, CpuCapAndPauseLimitTheGuestsCpuUse) {
  scale = "10";
  make_vm("vm1", "#!emu-guest\ncompute 1000000\n");
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  int pid = vm_pid("vm1");
  ASSERT_GT(pid, 0);
  const std::string gpath = dir + "/vm1/emu-guest.state";
  // Waits (generously) until the guest has spent `guest_seconds` more in
  // computation after acting on machine generation `gen`.
  auto window = [&](long long gen, double guest_seconds, emu::GuestState& from,
                    emu::GuestState& to) {
    for (int i = 0; i < 2000 && (from = guest_state(gpath)).seen_gen < gen; ++i) usleep(5000);
    for (int i = 0; i < 4000; ++i, usleep(5000)) {
      to = guest_state(gpath);
      if (to.ran - from.ran >= guest_seconds) return true;
    }
    return false;
  };
  auto gen = [&] {
    emu::Session s(home);
    emu::Machine* m = s.find("vm1");
    return m ? m->gen : -1;
  };
  emu::GuestState a, b;
  ASSERT_TRUE(window(gen(), 2, a, b));
  EXPECT_NEAR((b.computed - a.computed) / (b.ran - a.ran), 1.0, 1e-6) << "uncapped";
  double cpu0 = cpu_seconds(pid);
  ASSERT_TRUE(window(gen(), 10, a, b)) << "about one real second of computing";
  double uncapped_cpu = cpu_seconds(pid) - cpu0;
  // Computing costs the host CPU time, however busy it is: ten guest seconds
  // at scale 10 are a real second of the VM process's CPU (less what the
  // guest's books may lag behind, at most one state write, and clock ticks).
  EXPECT_GE(uncapped_cpu, (b.computed - a.computed) / 10 - 0.15);

  EXPECT_EQ(vbm({"controlvm", "vm1", "cpuexecutioncap", "50"}).all(), "");
  EXPECT_NE(vbm({"showvminfo", "vm1", "--machinereadable"}).out.find("cpuexecutioncap=50\n"),
            std::string::npos);
  ASSERT_TRUE(window(gen(), 5, a, b));
  EXPECT_NEAR((b.computed - a.computed) / (b.ran - a.ran), 0.5, 1e-6) << "capped at 50%";

  ASSERT_EQ(vbm({"controlvm", "vm1", "pause"}).status, 0);
  EXPECT_TRUE(emu::process_alive(pid)) << "pausing keeps the VM process";
  a = guest_state(gpath);
  double paused0 = cpu_seconds(pid), wall0 = emu::wall_now();
  usleep(1000000);
  double paused_cpu = cpu_seconds(pid) - paused0;
  b = guest_state(gpath);
  EXPECT_EQ(b.computed, a.computed) << "a paused guest does not compute";
  EXPECT_EQ(b.ran, a.ran);
  // A phase of computing burns more real CPU than one of the same length
  // paused (the computing phase lasted at least as long as the paused one).
  EXPECT_GE(emu::wall_now() - wall0, 1.0);
  EXPECT_LT(paused_cpu, uncapped_cpu);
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
  ASSERT_EQ(vbm({"modifyvm", "vm1", "--nicbandwidthgroup1", "vm1_net"}).status, 0);
  ASSERT_EQ(vbm({"modifyvm", "vm1", "--cableconnected1", "off"}).status, 0);
  // A group limits only the NICs assigned to it: vm2's NIC is not.
  make_vm("vm2", "#!emu-guest\nsend 3000000\nidle\n");
  ASSERT_EQ(vbm({"bandwidthctl", "vm2", "set", "vm2_net", "--limit", "1k"}).status, 0);
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  ASSERT_EQ(vbm({"startvm", "vm2", "--type", "headless"}).status, 0);
  auto counter = [&](const char* which, const std::string& vm = "vm1") {
    Result r = vbm({"debugvm", vm, "statistics", "--pattern", std::string("/Devices/*/") + which});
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
  // At the group's 125 bytes per guest second vm2 would need 24000 guest
  // seconds; unthrottled it is done long before the wait runs out.
  double tx2 = 0;
  for (int i = 0; i < 400 && tx2 < 3000000; ++i, usleep(50000))
    tx2 = counter("TransmitBytes", "vm2");
  EXPECT_EQ(tx2, 3000000);
}

}  // namespace
}  // namespace emu_test

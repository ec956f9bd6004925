// No VM process outlives its test: the teardown helper and program stop
// every VM process of a home whatever its state, and a VM process whose
// home is deleted powers itself off.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "emulator/hypervisor/emu_test_support.h"

namespace emu_test {
namespace {

using Teardown = EmuTest;

const char kIdle[] = "not a program, just a disk\n";

// Tears down a second home however the test ends.
struct SecondHome {
  std::string path;
  ~SecondHome() { teardown_home(path); }
};

bool gone_within(int pid, double seconds) {
  for (int i = 0; i < seconds * 100 && emu::process_alive(pid); ++i) usleep(10000);
  return !emu::process_alive(pid);
}

// Runs `argv` and returns its exit status, with its standard output in `out`.
int run(const std::vector<std::string>& argv, std::string& out, const std::string& dir) {
  std::string path = dir + "/.run_out";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  emu::read_file(path, out);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(Teardown, StopsEveryVmProcessOfItsHomeOnly) {
  for (const char* vm : {"plain", "stuck", "guru", "unregistered"}) {
    make_vm(vm, std::string(vm) == "guru" ? "#!emu-guest\ncrash gurumeditation\n" : kIdle);
    ASSERT_EQ(vbm({"startvm", vm, "--type", "headless"}).status, 0) << vm;
  }
  write_rules("always controlvm stuck poweroff => state running stuck pass\n");
  ASSERT_EQ(vbm({"controlvm", "stuck", "poweroff"}).status, 0);
  write_rules("");
  EXPECT_EQ(vm_state("stuck"), "stopping");
  EXPECT_TRUE(wait_state("guru", "gurumeditation"));
  std::vector<int> pids;
  for (const char* vm : {"plain", "stuck", "guru", "unregistered"}) pids.push_back(vm_pid(vm));
  {
    emu::Session s(home);
    s.remove_machine(s.find("unregistered")->uuid);
    ASSERT_TRUE(s.save());
  }
  EXPECT_EQ(vbm({"showvminfo", "unregistered"}).status, 1);
  // A VM of another home is not touched.
  SecondHome second{dir + "/home2"};
  std::string mine = home;
  home = dir + "/home2";
  make_vm("other", kIdle);
  ASSERT_EQ(vbm({"startvm", "other", "--type", "headless"}).status, 0);
  int other = vm_pid("other");
  home = mine;

  for (int pid : pids) ASSERT_TRUE(emu::process_alive(pid));
  std::vector<int> stopped = teardown_home(home);
  std::sort(stopped.begin(), stopped.end());
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(stopped, pids);
  for (int pid : pids) EXPECT_FALSE(emu::process_alive(pid)) << pid;
  EXPECT_TRUE(emu::process_alive(other));
  EXPECT_TRUE(teardown_home(home).empty()) << "nothing left the second time";
  EXPECT_EQ(teardown_home(dir + "/home2"), std::vector<int>{other});
}

TEST_F(Teardown, ProgramStopsTheVmsOfAHomeAndReportsLeftovers) {
  // A private copy of the stand-in, so that looking for leftovers of "this
  // build" cannot touch VM processes of tests running beside this one.
  std::string priv = dir + "/bin";
  ASSERT_TRUE(emu::make_dirs(priv));
  for (const char* exe : {"VBoxManage", "VBoxHeadless", "emu-teardown"}) {
    std::string data;
    ASSERT_TRUE(emu::read_file(bin + "/" + exe, data));
    ASSERT_TRUE(emu::write_file_atomic(priv + "/" + exe, data));
    ASSERT_EQ(chmod((priv + "/" + exe).c_str(), 0755), 0);
  }
  bin = priv;
  make_vm("vm1", kIdle);
  make_vm("vm2", kIdle);
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  int pid1 = vm_pid("vm1");
  std::string out;
  EXPECT_EQ(run({priv + "/emu-teardown", home}, out, dir), 0);
  EXPECT_EQ(out,
            "emu-teardown: stopped VM process " + std::to_string(pid1) + " (home " + home + ")\n");
  EXPECT_FALSE(emu::process_alive(pid1));

  ASSERT_EQ(vbm({"startvm", "vm2", "--type", "headless"}).status, 0);
  int pid2 = vm_pid("vm2");
  EXPECT_EQ(run({priv + "/emu-teardown", "--leftovers"}, out, dir), 1) << out;
  EXPECT_EQ(out,
            "emu-teardown: leftover VM process " + std::to_string(pid2) + " (home " + home + ")\n");
  EXPECT_FALSE(emu::process_alive(pid2));
  EXPECT_EQ(run({priv + "/emu-teardown", "--leftovers"}, out, dir), 0);
  EXPECT_EQ(out, "");
}

// CPU seconds the process has used (utime + stime of /proc/PID/stat).
double cpu_seconds(int pid) {
  std::string stat;
  if (!emu::read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return -1;
  const char* p = stat.c_str() + stat.rfind(')') + 1;
  unsigned long long utime = 0, stime = 0;
  for (int field = 3; field < 14; ++field) p = strchr(p + 1, ' ');
  sscanf(p, " %llu %llu", &utime, &stime);
  return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

// As on a real host, a VM whose folder is deleted (its slot removed) stays
// registered as "<inaccessible>" and its process runs on, computing, until
// it is powered off and unregistered by UUID. Its share, gone with the
// slot, is not made again by the guest's writes.
TEST_F(Teardown, VmWhoseFolderIsDeletedRunsOnInaccessible) {
  make_vm("vm1", "#!emu-guest\nprogress shared/fraction_done\ncompute 100000\n");
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  const int pid1 = vm_pid("vm1");
  std::string uuid;
  {
    emu::Session s(home);
    uuid = s.find("vm1")->uuid;
  }
  ASSERT_TRUE(wait_file(dir + "/shared/fraction_done"));
  emu::remove_tree(dir + "/vm1");
  emu::remove_tree(dir + "/shared");
  const double cpu_before = cpu_seconds(pid1);
  sleep(2);  // four of the VM process's checks
  EXPECT_TRUE(emu::process_alive(pid1)) << "a VM whose folder is gone runs on";
  EXPECT_GT(cpu_seconds(pid1), cpu_before) << "and computes";
  EXPECT_FALSE(emu::is_dir(dir + "/shared")) << "the guest made its share again";
  EXPECT_FALSE(emu::is_dir(dir + "/vm1"));

  EXPECT_EQ(vbm({"list", "vms"}).out, "\"<inaccessible>\" {" + uuid + "}\n");
  EXPECT_EQ(vbm({"showvminfo", "vm1"}).status, 1) << "no name to find it by";
  EXPECT_NE(vbm({"unregistervm", uuid}).status, 0) << "its running process holds it";
  EXPECT_NE(vbm({"controlvm", uuid, "pause"}).status, 0);
  Result off = vbm({"controlvm", uuid, "poweroff"});
  EXPECT_EQ(off.status, 0) << off.all();
  EXPECT_FALSE(emu::process_alive(pid1));
  EXPECT_NE(vbm({"controlvm", uuid, "poweroff"}).status, 0) << "already off";
  Result gone = vbm({"unregistervm", uuid, "--delete"});
  EXPECT_EQ(gone.status, 0) << gone.all();
  EXPECT_EQ(vbm({"list", "vms"}).out, "");
  EXPECT_FALSE(emu::is_dir(dir + "/vm1"));
}

// A registry saved by a process that loaded it while the folder was still
// there (a running VM's process saves it all the time) does not make the
// folder again: an abandoned VM must not look like one that has its folder.
TEST_F(Teardown, SavingTheRegistryDoesNotBringADeletedFolderBack) {
  make_vm("vm1", kIdle);
  {
    emu::Session loaded_before(home);  // holds the registry's lock
    ASSERT_NE(loaded_before.find("vm1"), nullptr);
    emu::remove_tree(dir + "/vm1");
    loaded_before.save();
  }
  EXPECT_FALSE(emu::is_dir(dir + "/vm1"));
  emu::Session after(home);
  EXPECT_EQ(after.find("vm1"), nullptr);
  EXPECT_EQ(after.inaccessible.size(), 1u);
}

TEST_F(Teardown, VmPowersItselfOffWhenItsHomeIsDeleted) {
  SecondHome second{dir + "/home2"};
  std::string mine = home;
  home = dir + "/home2";
  make_vm("vm2", kIdle);
  ASSERT_EQ(vbm({"startvm", "vm2", "--type", "headless"}).status, 0);
  int pid2 = vm_pid("vm2");
  emu::remove_tree(home);
  EXPECT_TRUE(gone_within(pid2, 20)) << "hypervisor home deleted";
  home = mine;
}

}  // namespace
}  // namespace emu_test

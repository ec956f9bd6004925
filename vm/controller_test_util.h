// Test support for the controller's tests against the hypervisor stand-in:
// a slot with a job file as a project writes it, a controller set up the way
// the driver sets it up, the stand-in's call log, and a check that a test
// leaves no VM registered and no VM process running. Header-only, for the
// *_test.cc files of vm/.
//
// The controller's waits run on the program's clock, whose scale is read
// once per process; each test therefore runs its body in a fresh copy of
// the test program with a fast clock (GK_RUN_SCALED at the top of a test).
#ifndef VM_CONTROLLER_TEST_UTIL_H_
#define VM_CONTROLLER_TEST_UTIL_H_

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "emulator/hypervisor/emu_util.h"
#include "emulator/hypervisor/registry.h"
#include "emulator/hypervisor/vm_process.h"
#include "formats/app_init_data.h"
#include "lib/lib_test_util.h"
#include "lib/spawn_process.h"
#include "lib/str_util.h"
#include "vm/vbox_base.h"
#include "vm/vm_test_util.h"

namespace vm_test {

// Scale of the clock in the copies that run the bodies: the start wait of
// 46 rounds lasts about a real second, the 300-second stop wait six.
constexpr const char* kScaledClock = "50";
constexpr const char* kScaledChildEnv = "GK_VM_SCALED_CHILD";

inline bool in_scaled_child() { return getenv(kScaledChildEnv) != nullptr; }

// Runs the current test alone in a copy of this program with the fast
// clock; its output goes where ours goes. Returns the copy's exit status.
inline int rerun_current_test_scaled(const char* scale = kScaledClock) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("GUESTKEEPER_TIME_SCALE", scale, 1);
    setenv(kScaledChildEnv, "1", 1);
    execl("/proc/self/exe", "gk_vm_tests", filter.c_str(), static_cast<char*>(nullptr));
    _exit(126);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#define GK_RUN_SCALED_AT(scale)                                \
  do {                                                         \
    if (!vm_test::in_scaled_child()) {                         \
      ASSERT_EQ(vm_test::rerun_current_test_scaled(scale), 0); \
      return;                                                  \
    }                                                          \
  } while (0)
#define GK_RUN_SCALED() GK_RUN_SCALED_AT(vm_test::kScaledClock)

// Runs the stand-in's VBoxManage with `args` (after "-q") in the current
// directory, as a test's own hand on the hypervisor; `out` receives both
// streams. Returns the tool's exit status (-1 when it did not run).
inline int run_tool(const std::vector<std::string>& args, std::string& out) {
  std::vector<std::string> argv = {std::string(GK_EMULATOR_BIN) + "/VBoxManage", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  return lib_test::run_program(argv, out);
}

// One call as the stand-in logs it: every argument in brackets.
inline std::string call_line(const std::vector<std::string>& args) {
  std::string line = "[VBoxManage] [-q]";
  for (const std::string& a : args) {
    line += " [";
    for (char ch : a) {
      if (ch == '\\' || ch == ']') line += '\\';
      if (ch == '\n') {
        line += "\\n";
        continue;
      }
      line += ch;
    }
    line += "]";
  }
  return line;
}

// A controller in a fresh slot, under the stand-in with its own home, set
// up as the driver sets it up for a job named like a real one.
class ControllerTest : public ::testing::Test {
 protected:
  static constexpr const char* kVm = "tavix_0123456789abcdef";

  void SetUp() override {
    if (!in_scaled_child()) return;
    ASSERT_TRUE(hv.ok());
    ASSERT_TRUE(slot.ok());
    dir = slot.dir();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    dir = cwd;
    ASSERT_EQ(mkdir((dir + "/shared").c_str(), 0700), 0);
    additions = hv.dir() + "/VBoxGuestAdditions.iso";
    ASSERT_TRUE(lib_test::write_file(additions, "additions"));
    settings = "set additions-iso " + additions + "\n";
    hv.rules(settings);

    init_data.slot = 3;
    init_data.major_version = 7;
    init_data.minor_version = 4;
    init_data.release = 0;
    bounded_copy(init_data.host_info.p_features, "fpu vme sse2 vmx", 1024);
    set_up_like_the_driver(vm);
  }

  // The fields the driver fills before it reads the job file. A second
  // controller set up this way is what a restarted job has.
  void set_up_like_the_driver(vboxmanage::VBOX_VM& c) {
    c.init_data_source = [this]() -> const APP_INIT_DATA& { return init_data; };
    c.hypervisor_home = hv.home();
    c.hypervisor_version = "7.1.4";
    c.guest_additions_iso = additions;
    c.scratch_dir = hv.dir() + "/scratch";
    c.master_name = kVm;
    c.master_description = "job_result_0";
    c.cpu_count_text = "2";
    c.disk_image_file = "vm_image.vdi";
    c.floppy_image_file = "vm_floppy_3.img";
    c.iso_image_file = "vm_isocontext.iso";
    c.cache_disk_file = "vm_cache.vdi";
  }

  // Every test ends with no VM registered in its hypervisor home and no VM
  // process of that home left, registered or not (a process outlives its
  // registration when the VM is removed before it is powered off).
  void TearDown() override {
    if (!in_scaled_child()) return;
    for (int pid : emu::stop_home_vms(hv.home()))
      ADD_FAILURE() << "VM process left running: " << pid;
    emu::Session s(hv.home());
    for (const emu::Machine& m : s.machines) ADD_FAILURE() << "VM left registered: " << m.name;
    for (const emu::InaccessibleMachine& m : s.inaccessible)
      ADD_FAILURE() << "VM left registered, inaccessible: " << m.uuid;
  }

  // vbox_job.xml as a project writes it (operating system and memory set)
  // with `extra` elements, read into the controller.
  void job(const std::string& extra, const std::string& os = "Linux26",
           const std::string& memory = "<memory_size_mb>256</memory_size_mb>\n") {
    slot.write("vbox_job.xml",
               "<vbox_job>\n<os_name>" + os + "</os_name>\n" + memory + extra + "</vbox_job>\n");
    ASSERT_EQ(vm.parse(), 0);
  }

  // The guest: the job's disk holds the stand-in's guest program.
  void guest(const std::string& program, const std::string& file = "vm_image.vdi") {
    slot.write(file, "#!emu-guest\n" + program);
  }

  // Adds rules or settings to the stand-in's (after the fixture's own).
  void rules(const std::string& text) { hv.rules(settings + text); }

  // The stand-in's calls since the last forget_calls().
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::string text = lib_test::read_file(hv.home() + "/emu-calls.log");
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }
  void forget_calls() { lib_test::write_file(hv.home() + "/emu-calls.log", ""); }

  // The calls that include every word of `words` (in order), as call lines.
  std::vector<std::string> calls_with(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const std::string& c : calls()) {
      size_t at = 0;
      bool all = true;
      for (const std::string& w : words) {
        at = c.find("[" + w + "]", at);
        if (at == std::string::npos) {
          all = false;
          break;
        }
      }
      if (all) out.push_back(c);
    }
    return out;
  }

  bool called(const std::vector<std::string>& args) {
    std::vector<std::string> all = calls();
    return std::find(all.begin(), all.end(), call_line(args)) != all.end();
  }

  std::string state() {
    emu::Session s(hv.home());
    emu::Machine* m = s.find(kVm);
    return m ? m->state : "";
  }

  // The hypervisor's media registry holds the file (a query of a file it
  // does not hold still answers, so the controller's own check cannot tell).
  bool medium_registered(const std::string& path) {
    emu::Session s(hv.home());
    return s.find_medium(path) != nullptr;
  }

  int machine_pid() {
    emu::Session s(hv.home());
    emu::Machine* m = s.find(kVm);
    return m ? m->pid : 0;
  }

  // Waits (real time, generously) for a file the guest writes.
  bool wait_for(const std::string& path, double seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (access(path.c_str(), F_OK) == 0) return true;
      usleep(50000);
    }
    return false;
  }

  StandIn hv;
  lib_test::ScopedSlot slot;
  std::string dir, additions, settings;
  APP_INIT_DATA init_data;
  vboxmanage::VBOX_VM vm;
};

}  // namespace vm_test

#endif  // VM_CONTROLLER_TEST_UTIL_H_

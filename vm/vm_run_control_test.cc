// Run control against the hypervisor stand-in: run's paths, start and its
// process id, the state flags of poll, stop and power-off with their kill
// fallback, clean-up of VMs whose process outlives them, priorities of
// every thread, and the VM's CPU time.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "lib/error_codes.h"
#include "lib/proc_util.h"
#include "vm/controller_test_util.h"

namespace {

using vm_test::call_line;

double own_cpu_seconds_or_zero() {
  double seconds = 0;
  own_cpu_seconds(seconds);
  return seconds;
}

class RunControlTest : public vm_test::ControllerTest {
 protected:
  // A job that builds a small VM whose guest boots and idles.
  void idle_job(const std::string& program = "boot 1\nidle\n") {
    job("<enable_floppyio/>\n<enable_shared_directory/>\n");
    guest(program);
  }

  bool wait_state(const std::string& want, double seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (state() == want) return true;
      usleep(50000);
    }
    return false;
  }

  static std::vector<int> thread_nice_values(int pid) { return nice_values(pid); }

 public:
  // Nice value of every thread of pid, from /proc.
  static std::vector<int> nice_values(int pid) {
    std::vector<int> out;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task.c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string stat = lib_test::read_file(task + "/" + e->d_name + "/stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // Fields after the command: state is field 3, nice field 19.
      std::istringstream fields(stat.substr(close + 2));
      std::string f;
      for (int i = 3; i <= 19 && fields >> f; ++i) {
        if (i == 19) out.push_back(atoi(f.c_str()));
      }
    }
    closedir(d);
    return out;
  }
};

TEST_F(RunControlTest, RunCreatesStartsAndCleanupRemovesEverything) {
  GK_RUN_SCALED();
  idle_job();
  lib_test::StderrCapture log;
  ASSERT_EQ(vm.run(false), 0);
  int pid = machine_pid();
  ASSERT_GT(pid, 1);
  EXPECT_EQ(vm.vm_process_pid, pid);
  EXPECT_TRUE(vm.is_started);
  EXPECT_TRUE(called({"startvm", kVm, "--type", "headless"}));
  ASSERT_EQ(vm.poll(true), 0);
  EXPECT_TRUE(vm.is_online);

  vm.cleanup();
  std::string text = log.text();
  EXPECT_NE(text.find("Successfully started VM. (PID = '" + std::to_string(pid) + "')"),
            std::string::npos);
  EXPECT_NE(text.find("VM state change detected. (old = 'poweroff', new = 'running')"),
            std::string::npos);
  EXPECT_FALSE(emu::process_alive(pid));
  EXPECT_FALSE(slot.exists("vm_image.vdi")) << "cleanup deletes the media";
}

TEST_F(RunControlTest, RunStopsBeforeStartingWhenAskedTo) {
  GK_RUN_SCALED();
  struct Case {
    const char* name;
    bool register_only, quit;
    int rc;
  } cases[] = {
      {"register only", true, false, E_FOPEN},
      {"client asked to quit", false, true, -1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idle_job();
    vm.register_only_mode = c.register_only;
    vm.client_wants_stop = [&c] { return c.quit; };
    forget_calls();
    EXPECT_EQ(vm.run(false), c.rc);
    EXPECT_TRUE(calls_with({"startvm"}).empty());
    EXPECT_FALSE(calls_with({"createvm"}).empty());
    EXPECT_EQ(vm.check_registration(), 0) << "the VM was built all the same";
    vm.cleanup();
  }
}

// A VM already running when run() begins is powered off first; when that
// fails (the command refused and no process id to signal) run gives -149.
TEST_F(RunControlTest, RunPowersOffARunningVmFirst) {
  GK_RUN_SCALED();
  idle_job();
  ASSERT_EQ(vm.run(false), 0);
  int first_pid = machine_pid();

  vboxmanage::VBOX_VM again;
  again.init_data_source = vm.init_data_source;
  again.hypervisor_version = vm.hypervisor_version;
  again.master_name = vm.master_name;
  again.disk_image_file = vm.disk_image_file;
  again.floppy_image_file = vm.floppy_image_file;
  again.enable_floppyio = true;
  lib_test::StderrCapture log;
  ASSERT_EQ(again.run(false), 0);
  EXPECT_NE(log.text().find("Powering off VM."), std::string::npos);
  for (int i = 0; i < 200 && emu::process_alive(first_pid); ++i) usleep(50000);
  EXPECT_FALSE(emu::process_alive(first_pid));
  EXPECT_NE(machine_pid(), first_pid);
  EXPECT_EQ(again.vm_process_pid, machine_pid()) << "the new VM process, not the old one";
  again.cleanup();
}

TEST_F(RunControlTest, StartWithoutProcessIdTimesOutAndPowerOffCannotKill) {
  GK_RUN_SCALED();
  idle_job();
  rules("always startvm => no-pid\n");
  lib_test::StderrCapture log;
  EXPECT_EQ(vm.run(false), E_TIMEOUT);
  EXPECT_NE(log.text().find("VM failed to start."), std::string::npos);
  EXPECT_FALSE(vm.is_started);
  ASSERT_EQ(vm.vm_process_pid, 0);
  ASSERT_TRUE(wait_state("running"));
  int pid = machine_pid();

  // The VM runs although start gave up. A power-off that the hypervisor
  // refuses leaves it online, and without a process id nothing can be
  // killed: never reported as stopped.
  rules(
      "always startvm => no-pid\nalways controlvm poweroff => error VBOX_E_INVALID_OBJECT_STATE\n");
  vm.is_online = false;  // stale: start never polled
  lib_test::StderrCapture log2;
  EXPECT_EQ(vm.poweroff(), E_KILL);
  std::string text = log2.text();
  EXPECT_NE(text.find("VM did not power off when requested."), std::string::npos);
  EXPECT_NE(text.find("VM was NOT successfully terminated."), std::string::npos);
  EXPECT_TRUE(emu::process_alive(pid));

  // So run() on such a VM refuses to go on.
  EXPECT_EQ(vm.run(false), E_PROCESS_NOT_EXITED);
  EXPECT_TRUE(emu::process_alive(pid));

  rules("");
  vm.cleanup();
  EXPECT_FALSE(emu::process_alive(pid));
}

TEST_F(RunControlTest, StartWithAWindowAndPauseOfAStoppedVm) {
  GK_RUN_SCALED();
  idle_job();
  vm.run_headless = false;
  forget_calls();
  ASSERT_EQ(vm.run(false), 0);
  EXPECT_TRUE(called({"startvm", kVm}));
  EXPECT_TRUE(calls_with({"startvm", kVm, "--type"}).empty());
  ASSERT_EQ(vm.poweroff(), 0);

  // pause is retried like every failure: one run and five more.
  forget_calls();
  lib_test::StderrCapture log;
  EXPECT_EQ(vm.pause(), static_cast<int>(0x80bb0002u));
  EXPECT_FALSE(vm.is_paused);
  EXPECT_EQ(calls_with({"controlvm", kVm, "pause"}).size(), 6u);
  std::string text = log.text();
  EXPECT_NE(text.find("Error in pause VM for VM: -2135228414"), std::string::npos);
  EXPECT_EQ(text.find("Error in"), text.rfind("Error in")) << "one error entry";
  vm.cleanup();
}

TEST_F(RunControlTest, PollSetsTheFlagsOfEveryState) {
  GK_RUN_SCALED();
  vm.machine_name = kVm;
  struct Case {
    const char* state;
    bool online, paused, saving, restoring, crashed;
  } cases[] = {
      {"running", true, false, false, false, false},
      {"paused", true, true, false, false, false},
      {"starting", true, false, false, false, false},
      {"stopping", true, false, false, false, false},
      {"saving", true, false, true, false, false},
      {"restoring", true, false, false, true, false},
      {"livesnapshotting", true, false, false, false, false},
      {"onlinesnapshotting", true, false, false, false, false},
      {"deletingsnapshotlive", true, false, false, false, false},
      {"deletingsnapshotlivepaused", true, false, false, false, false},
      {"aborted", false, false, false, false, true},
      {"aborted-saved", false, false, false, false, true},
      {"gurumeditation", false, false, false, false, true},
      {"poweroff", false, false, false, false, false},
      {"saved", false, false, false, false, false},
  };
  std::string previous = "poweroff";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    rules(std::string("always showvminfo => stdout \"name=\\\"") + kVm + "\\\"\\nVMState=\\\"" +
          c.state + "\\\"\\n\"\n");
    // The opposite of what is expected, so every flag must be written.
    vm.is_online = !c.online, vm.is_paused = !c.paused, vm.is_saving = !c.saving;
    vm.is_restoring = !c.restoring, vm.is_crashed = !c.crashed;
    lib_test::StderrCapture log;
    ASSERT_EQ(vm.poll(true), 0);
    std::string text = log.text();
    EXPECT_EQ(vm.is_online, c.online);
    EXPECT_EQ(vm.is_paused, c.paused);
    EXPECT_EQ(vm.is_saving, c.saving);
    EXPECT_EQ(vm.is_restoring, c.restoring);
    EXPECT_EQ(vm.is_crashed, c.crashed);
    bool known = c.online || c.crashed;
    EXPECT_EQ(text.find("VM is no longer is a running state. It is in '" + std::string(c.state) +
                        "'.") != std::string::npos,
              !known);
    bool change = previous != c.state;
    EXPECT_EQ(text.find("VM state change detected. (old = '" + previous + "', new = '" + c.state +
                        "')") != std::string::npos,
              change);
    previous = c.state;
  }
  // Without logging the remembered state stays.
  rules("always showvminfo => stdout \"VMState=\\\"running\\\"\\n\"\n");
  ASSERT_EQ(vm.poll(false), 0);
  rules("always showvminfo => stdout \"VMState=\\\"paused\\\"\\n\"\n");
  lib_test::StderrCapture log;
  ASSERT_EQ(vm.poll(true), 0);
  EXPECT_NE(log.text().find("(old = 'saved', new = 'paused')"), std::string::npos);

  // A failed query or one without a state leaves the flags alone.
  for (const char* rule : {"always showvminfo => error VBOX_E_OBJECT_NOT_FOUND\n",
                           "always showvminfo => stdout \"name=\\\"x\\\"\\n\"\n"}) {
    rules(rule);
    EXPECT_EQ(vm.poll(false), E_EXEC) << rule;
    EXPECT_TRUE(vm.is_online && vm.is_paused);
  }
}

// The line about a VM process that is gone: one that was reaped, and one
// that ended unreaped (a zombie) once the hypervisor reports the VM down.
TEST_F(RunControlTest, PollReportsAVmProcessThatIsGone) {
  GK_RUN_SCALED();
  vm.machine_name = kVm;
  vm.is_started = true;
  pid_t reaped = fork();
  if (reaped == 0) _exit(0);
  ASSERT_EQ(reaped, waitpid(reaped, nullptr, 0));
  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  siginfo_t info;
  ASSERT_EQ(0, waitid(P_PID, zombie, &info, WEXITED | WNOWAIT));  // ended, not reaped
  const struct {
    const char* what;
    int pid;
    bool online;
    bool logged;
  } cases[] = {
      {"running process", getpid(), true, false},
      {"reaped, VM online", reaped, true, true},
      {"reaped, VM down", reaped, false, true},
      {"zombie, VM down", zombie, false, true},
  };
  for (const auto& c : cases) {
    rules(std::string("always showvminfo => stdout \"VMState=\\\"") +
          (c.online ? "running" : "poweroff") + "\\\"\\n\"\n");
    vm.vm_process_pid = c.pid;
    vm.is_online = c.online;
    lib_test::StderrCapture log;
    ASSERT_EQ(vm.poll(false), 0) << c.what;
    EXPECT_EQ(log.text().find("Status Report: virtualbox/vboxheadless is no longer running.") !=
                  std::string::npos,
              c.logged)
        << c.what;
  }
  waitpid(zombie, nullptr, 0);
}

TEST_F(RunControlTest, StopAndPowerOffKillAVmThatIgnoresThem) {
  // The 300-second wait runs out: a faster clock.
  GK_RUN_SCALED_AT("250");
  struct Case {
    const char* name;
    const char* rule;
    int (vboxmanage::VBOX_VM::*operation)();
    const char* failure_line;
  } cases[] = {
      {"savestate never ends", "always controlvm savestate => stuck pass\n",
       &vboxmanage::VBOX_VM::stop, "VM did not stop when requested."},
      {"poweroff never ends", "always controlvm poweroff => stuck pass\n",
       &vboxmanage::VBOX_VM::poweroff, "VM did not power off when requested."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idle_job();
    ASSERT_EQ(vm.run(false), 0);
    int pid = vm.vm_process_pid;
    rules(c.rule);
    lib_test::StderrCapture log;
    EXPECT_EQ((vm.*c.operation)(), 0);
    std::string text = log.text();
    EXPECT_NE(text.find(c.failure_line), std::string::npos);
    EXPECT_NE(text.find("VM was successfully terminated."), std::string::npos);
    for (int i = 0; i < 200 && emu::process_alive(pid); ++i) usleep(50000);
    EXPECT_FALSE(emu::process_alive(pid));
    rules("");
    vm.cleanup();
  }
}

TEST_F(RunControlTest, StopSavesTheStateAndPowerOffOfAStoppedVmDoesNothing) {
  GK_RUN_SCALED();
  idle_job();
  ASSERT_EQ(vm.run(false), 0);
  lib_test::StderrCapture log;
  EXPECT_EQ(vm.stop(), 0);
  EXPECT_EQ(state(), "saved");
  forget_calls();
  EXPECT_EQ(vm.poweroff(), 0);
  std::string text = log.text();
  EXPECT_NE(text.find("Successfully stopped VM."), std::string::npos);
  EXPECT_TRUE(calls_with({"controlvm"}).empty()) << "a saved VM is not online";
  vm.cleanup();
}

// cleanup leaves no VM process behind, whatever state the VM is in.
TEST_F(RunControlTest, CleanupEndsVmsWhoseProcessStillRuns) {
  // The 300-second wait runs out: a faster clock.
  GK_RUN_SCALED_AT("250");
  struct Case {
    const char* name;
    const char* program;
    const char* rule;
    const char* wait_for;
  } cases[] = {
      {"guru meditation", "boot 1\ncrash gurumeditation\n", "", "gurumeditation"},
      {"power-off ignored", "boot 1\nidle\n", "always controlvm poweroff => stuck pass\n",
       "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idle_job(c.program);
    ASSERT_EQ(vm.run(false), 0);
    ASSERT_TRUE(wait_state(c.wait_for));
    int pid = machine_pid();
    ASSERT_TRUE(emu::process_alive(pid));
    rules(c.rule);
    vm.cleanup();
    for (int i = 0; i < 200 && emu::process_alive(pid); ++i) usleep(50000);
    EXPECT_FALSE(emu::process_alive(pid));
    EXPECT_EQ(vm.check_registration(), E_NOT_FOUND);
    rules("");
  }
}

TEST_F(RunControlTest, PauseAndResumeSetThePriorityOfTheVmProcess) {
  GK_RUN_SCALED();
  idle_job();
  ASSERT_EQ(vm.run(false), 0);
  int pid = vm.vm_process_pid;
  // The driver lowers the priority once the VM runs.
  ASSERT_EQ(vm.lower_vm_priority(), 0);
  for (int nice : thread_nice_values(pid)) EXPECT_EQ(nice, 10);
  ASSERT_EQ(vm.pause(), 0);
  EXPECT_TRUE(vm.is_paused);
  EXPECT_TRUE(wait_state("paused"));
  for (int nice : thread_nice_values(pid)) EXPECT_EQ(nice, 0);
  ASSERT_EQ(vm.resume(), 0);
  EXPECT_FALSE(vm.is_paused);
  EXPECT_TRUE(wait_state("running"));
  std::vector<int> values = thread_nice_values(pid);
  ASSERT_FALSE(values.empty());
  for (int nice : values) EXPECT_EQ(nice, 10);
  vm.cleanup();
}

// The body of ThreadedProcess: a fresh copy of this program (threads made
// right after a fork are not supported everywhere, the thread sanitizer's
// runtime among them). Its argument is "THREADS READY_FILE"; the file is
// made once every thread runs.
const bool threaded_process_started = [] {
  if (!lib_test::child_case_requested("threaded_process")) return false;
  std::istringstream arg(lib_test::child_arg());
  int threads = 0;
  std::string ready;
  arg >> threads >> ready;
  static std::atomic<int> running{0};
  for (int i = 0; i < threads; ++i) {
    std::thread([] {
      ++running;
      for (;;) pause();
    }).detach();
  }
  while (running < threads) usleep(1000);
  lib_test::write_file(ready, "");
  for (;;) pause();
}();

// A process with several threads, like a VM process with its virtual-CPU
// threads, whose command line names the VM as a real VM process's does
// (--comment NAME). It ends with the object, or with the process that made
// it.
class ThreadedProcess {
 public:
  ThreadedProcess(int threads, const char* vm_name)
      : ready_("/tmp/gk_vm_threads_" + std::to_string(getpid()) + "_" + std::to_string(threads)) {
    unlink(ready_.c_str());
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setenv("GK_LIB_CHILD_CASE", "threaded_process", 1);
      setenv("GK_LIB_CHILD_ARG", (std::to_string(threads) + " " + ready_).c_str(), 1);
      execl("/proc/self/exe", "gk_vm_threaded", "--comment", vm_name, static_cast<char*>(nullptr));
      _exit(126);
    }
  }
  ~ThreadedProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(ready_.c_str());
  }
  ThreadedProcess(const ThreadedProcess&) = delete;
  ThreadedProcess& operator=(const ThreadedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits (real time, generously) until every thread runs.
  bool ready() const {
    for (int i = 0; pid_ > 0 && i < 3000; ++i) {
      if (access(ready_.c_str(), F_OK) == 0) return true;
      usleep(10000);
    }
    return false;
  }

 private:
  std::string ready_;
  pid_t pid_ = -1;
};

// The VM's log holds the guest's lines too: only the hypervisor's header
// line gives the process id, and only a process that is this VM's (its
// command line names the VM, this user's, started after the start command)
// is reniced or told to the client. A bystander is left alone.
TEST_F(RunControlTest, OnlyThisVmsProcessIsRenicedOrTaken) {
  GK_RUN_SCALED();
  vm.machine_name = "tavix_threads";
  ThreadedProcess vm_process(1, "tavix_threads");
  ThreadedProcess bystander(1, "tavix_other");
  ASSERT_TRUE(vm_process.ready() && bystander.ready());
  ASSERT_EQ(mkdir(vm.machine_name.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((vm.machine_name + "/Logs").c_str(), 0700), 0);
  vm.master_name = vm.machine_name;
  static const struct {
    const char* what;
    int header_pid;  // 0: the bystander's, -1: the VM's
    bool taken;
  } cases[] = {
      {"the VM's own process", -1, true},
      {"a bystander named by the header", 0, false},
  };
  lib_test::StderrCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int header = c.header_pid == -1 ? vm_process.pid() : bystander.pid();
    lib_test::write_file(vm.machine_name + "/Logs/VBox.log",
                         "00:00:00.036139 Process ID: " + std::to_string(header) +
                             "\n00:00:14.521032 VMMDev: Guest Log: Process ID: " +
                             std::to_string(bystander.pid()) + "\n");
    vm.vm_process_pid = 0;
    EXPECT_EQ(vm.vm_process_id() == 0, c.taken);
    EXPECT_EQ(vm.vm_process_pid, c.taken ? vm_process.pid() : 0);
    // Told a bystander's id all the same: no priority change reaches it.
    vm.vm_process_pid = bystander.pid();
    EXPECT_EQ(vm.lower_vm_priority(), 0);
    for (int nice : thread_nice_values(bystander.pid())) EXPECT_EQ(nice, 0);
  }
  // Logged once for the bystander, however often it was refused.
  EXPECT_EQ(log.after("WARNING: Process "),
            std::vector<std::string>{std::to_string(bystander.pid()) +
                                     " is not this VM's process (its command line does not name "
                                     "this VM); leaving it alone."});
  // The VM's own process is reniced.
  vm.vm_process_pid = vm_process.pid();
  EXPECT_EQ(vm.lower_vm_priority(), 0);
  const std::vector<int> reniced = thread_nice_values(vm_process.pid());
  ASSERT_FALSE(reniced.empty());
  for (int nice : reniced) EXPECT_EQ(nice, 10);
  vm.reset_vm_priority();
}

// In the aborted states the VM's process has already ended: the id it had
// may name any process by now, so nothing is killed, even a process that
// would pass for the VM's. In guru meditation the process stays, and power
// off ends it.
TEST_F(RunControlTest, PowerOffKillsOnlyInGuruMeditation) {
  GK_RUN_SCALED();
  vm.machine_name = kVm;
  static const struct {
    const char* state;
    bool killed;
  } cases[] = {
      {"aborted", false},
      {"aborted-saved", false},
      {"gurumeditation", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    rules(std::string("always showvminfo => stdout \"name=\\\"") + kVm + "\\\"\\nVMState=\\\"" +
          c.state + "\\\"\\n\"\n");
    ThreadedProcess lookalike(1, kVm);
    ASSERT_TRUE(lookalike.ready());
    vm.vm_process_pid = lookalike.pid();
    lib_test::StderrCapture log;
    vm.poweroff();
    // Killed: a zombie, or already reaped by the controller. A kill takes
    // a moment to land: the same wait whatever is expected.
    for (int i = 0; i < 50 && emu::process_alive(lookalike.pid()); ++i) usleep(10000);
    EXPECT_EQ(!emu::process_alive(lookalike.pid()), c.killed) << log.text();
    vm.vm_process_pid = 0;
  }
  rules("");
}

TEST_F(RunControlTest, PriorityReachesEveryThread) {
  GK_RUN_SCALED();
  {
    vm.machine_name = "tavix_threads";
    ThreadedProcess process(3, "tavix_threads");
    ASSERT_TRUE(process.ready());
    vm.vm_process_pid = process.pid();
    // A sanitizer's runtime may add a thread of its own.
    const size_t threads = thread_nice_values(process.pid()).size();
    ASSERT_GE(threads, 4u);
    EXPECT_EQ(vm.lower_vm_priority(), 0);
    EXPECT_EQ(thread_nice_values(process.pid()), std::vector<int>(threads, 10));
    EXPECT_EQ(vm.reset_vm_priority(), 0);
    EXPECT_EQ(thread_nice_values(process.pid()), std::vector<int>(threads, 0));
  }

  vm.vm_process_pid = 0;
  EXPECT_EQ(vm.lower_vm_priority(), 0) << "nothing to do while the process is unknown";
}

// An unprivileged user may lower a priority but not raise it back: the
// refusal is logged once and counts as done.
TEST_F(RunControlTest, RefusedRaiseBackToNormalIsLoggedOnceAndIgnored) {
  GK_RUN_SCALED();
  pid_t child = fork();
  if (child == 0) {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_NICE, &none);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    int status = 0;
    {
      ThreadedProcess target(2, "tavix_threads");
      if (!target.ready()) status = 11;
      vboxmanage::VBOX_VM unprivileged;
      unprivileged.machine_name = "tavix_threads";
      unprivileged.vm_process_pid = target.pid();
      lib_test::StderrCapture log;
      if (!status && unprivileged.lower_vm_priority() != 0) status = 12;
      if (!status && unprivileged.reset_vm_priority() != 0) status = 13;
      if (!status && unprivileged.reset_vm_priority() != 0) status = 14;
      std::vector<std::string> notes = log.after("stays at its lower priority");
      if (!status && notes.size() != 1) status = 15;
      std::vector<int> nice = thread_nice_values(target.pid());
      if (!status && (nice.size() < 3 || nice != std::vector<int>(nice.size(), 10))) status = 16;
    }
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The VM's CPU time is that of its whole process tree, and the reported
// value never goes down, also when a process of the tree ends.
TEST_F(RunControlTest, CpuTimeOfTheTreeNeverDecreases) {
  GK_RUN_SCALED();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Both end at the latest with their parent, whatever the test's outcome.
  pid_t parent = fork();
  if (parent == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    pid_t worker = fork();
    if (worker == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Burn about a third of a second of CPU, then wait to be told to end.
      double end = own_cpu_seconds_or_zero() + 0.3;
      while (own_cpu_seconds_or_zero() < end) {
      }
      if (write(ready[1], "x", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    waitpid(worker, nullptr, 0);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  vm.vm_process_pid = parent;
  double with_worker = vm.vm_cpu_time();
  EXPECT_GE(with_worker, 0.2);
  EXPECT_DOUBLE_EQ(vm.peak_cpu_time, with_worker);

  std::vector<int> below;
  list_descendants(parent, below);
  ASSERT_EQ(below.size(), 1u);
  kill(below[0], SIGKILL);
  for (int i = 0; i < 400 && tree_cpu_seconds(parent) >= with_worker; ++i) usleep(10000);
  ASSERT_LT(tree_cpu_seconds(parent), with_worker) << "the worker's time left the tree";
  EXPECT_GE(vm.vm_cpu_time(), with_worker);
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
}

TEST_F(RunControlTest, CpuTimeOfTheEmulatedVm) {
  GK_RUN_SCALED();
  idle_job("boot 1\ncompute 20\nwrite shared/done \"1\"\nidle\n");
  ASSERT_EQ(vm.run(false), 0);
  ASSERT_TRUE(wait_for(dir + "/shared/done"));
  double cpu = vm.vm_cpu_time();
  // compute 20 at a clock scale of 50: 0.4 real seconds of CPU.
  EXPECT_GE(cpu, 0.3);
  EXPECT_GE(cpu, stat_cpu_seconds(vm.vm_process_pid));
  EXPECT_GE(vm.vm_cpu_time(), cpu);
  vm.cleanup();
  EXPECT_GE(vm.vm_cpu_time(), cpu) << "the process is gone, the time stays";
}

}  // namespace

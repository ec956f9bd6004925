// Commands that run machines: startvm, controlvm, snapshot.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emulator/hypervisor/commands.h"
#include "emulator/hypervisor/emu_util.h"
#include "emulator/hypervisor/vm_process.h"
#include "lib/clock.h"

namespace emu {

namespace {

// Starts a machine in a process of its own and steers it afterwards through the machine's stored
// record. A start launches the process, releases the session lock and polls the machine file until
// the power-up has been reported. A control command checks the current state, writes the wanted
// one, calls touch and, for state changes, waits for the process to react or exit. Record pointers
// don't outlive such a wait: the code copies the UUID first and looks the machine up again
// afterwards. A machine without readable settings takes a separate path that can only kill its
// process.
constexpr double kAckSeconds = 15;  // real seconds a VM process gets to react

// Starts the VM process detached: a new session, reparented away from the
// caller, with no inherited descriptors but the standard three on /dev/null.
pid_t launch(const Machine& m, const std::string& home, const std::vector<std::string>& extra) {
  // The caller can only learn the id of its direct child from fork, so the VM's id, known to the
  // middle process, travels back through this pipe.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // As the real front end is started: the name as a comment, then the UUID.
  std::vector<std::string> argv = {"VBoxHeadless", "--comment",        m.name, "--startvm", m.uuid,
                                   "--home",       absolute_path(home)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string exe = self_dir() + "/VBoxHeadless";
  // Two forks detach the VM: the middle process opens a new session, forks the VM and exits, so
  // the orphan is adopted elsewhere and the caller never has to reap it. The VM is also not the
  // session leader, so it can't pick up a controlling terminal by opening one.
  pid_t child = fork();
  if (child == 0) {
    setsid();
    pid_t vm = fork();
    if (vm == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
      // The real VM process is the service's child and holds nothing of the
      // caller: an inherited pipe end would keep the caller's reader from
      // ever seeing the end of VBoxManage's output.
      if (close_range(3, ~0U, 0) != 0) {
        // Fallback where close_range fails. With a limit of 1024 the loop closes 3 to 1023; an
        // unknown limit (-1) or one of 65536 and more makes it stop at 65535.
        long max = sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) {
          close(static_cast<int>(fd));
        }
      }
      // The directory changes here, which is why the home path went through absolute_path earlier:
      // a relative one would now point elsewhere. _exit rather than exit keeps the forked copy
      // from flushing the caller's stdio buffers or running its exit handlers.
      if (chdir(m.dir().c_str()) != 0) _exit(127);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
      cargv.push_back(nullptr);
      execv(exe.c_str(), cargv.data());
      _exit(127);
    }
    // If the second fork failed, vm is -1 and is sent as it stands, so launch returns -1 without a
    // separate error path.
    ssize_t n = write(fds[1], &vm, sizeof(vm));
    _exit(n == sizeof(vm) ? 0 : 1);
  }
  // Must come before the read. While the caller holds a write end itself, a middle process that
  // died without writing would leave the read blocked instead of giving end of file, which turns
  // into -1 below.
  close(fds[1]);
  pid_t vm = -1;
  if (child > 0) {
    if (read(fds[0], &vm, sizeof(vm)) != sizeof(vm)) vm = -1;
    int st;
    // Reaps the middle process, so no zombie stays behind; a signal during the wait only repeats
    // the call.
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
  }
  close(fds[0]);
  // A positive id proves only that the fork worked. A failed chdir or exec ends the process with
  // 127 later, and cmd_startvm notices that as a dead process in its polling loop.
  return vm;
}

void invalid_state(Call& c, const Machine& m, const std::string& context,
                   const std::string& extra = "") {
  c.reply.error(std::string("Invalid machine state: ") + camel_state(m.state) + extra,
                kInvalidVmState, "ConsoleWrap", "IConsole", true, context, 233,
                "VBoxManageControlVM.cpp");
}

}  // namespace

void cmd_startvm(Call& c) {
  Machine* m = vm_argument(c, "startvm");
  if (!m) return;
  // Options start at index 2, after the command and the machine. A final "--type" without a value
  // fails the first test and is reported as an invalid parameter.
  for (size_t i = 2; i < c.args.size(); ++i) {
    if (c.args[i] == "--type" && i + 1 < c.args.size()) {
      const std::string& t = c.args[++i];
      if (t != "headless" && t != "gui" && t != "sdl" && t != "separate") {
        return c.reply.syntax_error("Invalid session type '" + t + "'");
      }
    } else {
      return c.reply.syntax_error("Invalid parameter '" + c.args[i] + "'");
    }
  }
  if (machine_locked(*m) || state_online(m->state)) {
    c.reply.error("The machine '" + m->name +
                      "' is already locked by a session (or being locked or unlocked)",
                  kInvalidObjectState, "MachineWrap", "IMachine", true,
                  "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
                  "progress.asOutParam())",
                  727, "VBoxManageMisc.cpp");
    return;
  }
  std::vector<std::string> extra = {"--host-version", c.settings.version};
  if (!c.settings.extpack) extra.push_back("--no-extpack");
  // Restoring needs both the state and a file to restore from; with the file name empty the
  // machine boots afresh.
  if (m->state == "saved" && !m->state_file.empty()) extra.push_back("--restore");
  // Only a delay of 0 lets the VM process fail by itself. With a positive delay it starts
  // normally, and the failure is carried out by cmd_showvminfo once that many queries have been
  // made.
  if (!c.fault.powerup_fail.empty() && c.fault.powerup_fail_after == 0) {
    extra.push_back("--powerup-fail");
    extra.push_back(c.fault.powerup_fail);
    if (c.fault.powerup_fail_late) extra.push_back("--powerup-fail-late");
  }
  if (c.fault.start_stuck) extra.push_back("--start-stuck");
  if (c.fault.no_pid) extra.push_back("--no-pid");
  // Negative means off, so 0 is a real value and is passed on.
  if (c.fault.abort_no_memory >= 0) {
    extra.push_back("--abort-no-memory");
    extra.push_back(std::to_string(c.fault.abort_no_memory));
  }
  c.reply.out += "Waiting for VM \"" + m->name + "\" to power on...\n";
  c.reply.flush();
  // The VM process opens every medium first; one whose file is gone is
  // inaccessible and the power-up fails before any process is seen.
  for (const auto& a : m->attachments) {
    // Returning here leaves the machine record as it was, because the state is changed only
    // further down.
    if (a.medium == "emptydrive" || file_exists(a.medium)) continue;
    c.reply.error(medium_access_error(a.medium), kFailure, "MediumWrap", "IMedium", false);
    return;
  }
  // cmd_showvminfo counts this down; the marker stays empty unless a delayed failure is set, so
  // text from an earlier start can't survive.
  m->late_fail_queries = c.fault.powerup_fail_after;
  m->late_fail_marker = c.fault.powerup_fail_after > 0 ? c.fault.powerup_fail : "";
  std::string uuid = m->uuid, name = m->name;
  m->state = "starting";
  m->state_time = wall_now();
  // The polling below stops at the first non-empty result. An "ok" left from the previous run
  // would end it before the new process had reported anything.
  m->start_result.clear();
  m->start_marker.clear();
  m->stuck = false;
  make_dirs(m->dir() + "/Logs");
  rotate_vm_logs(m->dir() + "/Logs");
  unlink(m->guest_state_path().c_str());
  pid_t pid = launch(*m, c.session.home(), extra);
  if (pid <= 0) {
    m->state = "poweroff";
    c.session.save();
    c.reply.error("Failed to launch the VM process", kFailure, "MachineWrap", "IMachine", false);
    return;
  }
  m->pid = pid;
  touch(c.session, *m);
  // The VM process reports how its power-up went in the machine file, which
  // can be read without the lock (it is always replaced whole).
  std::string cfg = m->cfg_file;
  // The lock is given up for the wait, which can last 30 scaled seconds. The file name was copied
  // before, since the record must not be used from here until it has been looked up again.
  c.session.unlock();
  double deadline = now_seconds() + 30 * time_scale();
  for (;;) {
    Machine seen;
    // The report is tested before liveness and the deadline. Whichever ends the loop, the outcome
    // is judged from the reloaded record, so a report written just before the process died still
    // counts.
    if (load_machine_file(cfg, seen) && !seen.start_result.empty()) break;
    if (!process_alive(pid) || now_seconds() > deadline) break;
    sleep_seconds(0.005 * time_scale());
  }
  c.session.relock();
  c.session.load();
  // Loading may replace the records, so the old pointer is dropped. A machine removed in the
  // meantime gives null and ends in the last branch, together with a silent death and a timeout.
  m = c.session.find(uuid);
  if (m && m->start_result == "ok") {
    c.reply.out += "VM \"" + name + "\" has been successfully started.\n";
  } else if (m && m->start_result == "fail") {
    c.reply.error(powerup_text(m->start_marker), kFailure, "ConsoleWrap", "IConsole", false);
  } else {
    c.reply.error("The virtual machine '" + name +
                      "' has terminated unexpectedly during startup with exit code 1 (0x1)",
                  kFailure, "MachineWrap", "IMachine", false);
  }
}

namespace {

// True when pid is the VM process of the machine `uuid` (ids are reused).
bool is_vm_process_of(int pid, const std::string& uuid) {
  // The kernel separates the arguments in this file with zero bytes. Searching for option, zero,
  // UUID, zero matches whole arguments, and it relies on launch placing the UUID directly after
  // "--startvm"; moving either there would make this test fail.
  std::string cmdline;
  if (pid <= 1 || !read_file("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) return false;
  return cmdline.find(std::string("--startvm") + '\0' + uuid + '\0') != std::string::npos;
}

// The service still knows the machine's session: its VM process can be
// powered off; nothing else can be done to a machine without settings.
void control_inaccessible(Call& c, InaccessibleMachine& m) {
  // A copy, because the reference points into session data that is loaded anew below.
  const std::string uuid = m.uuid;
  if (c.args[2] != "poweroff") {
    return c.reply.error("The machine '" + uuid + "' is inaccessible", kInvalidObjectState,
                         "MachineWrap", "IMachine", true);
  }
  // The recorded id may by now belong to an unrelated process, so its command line is compared
  // before the kill.
  if (!m.pid || !is_vm_process_of(m.pid, uuid)) {
    return c.reply.error("Invalid machine state: PoweredOff (must be Running, Paused or Stuck)",
                         kInvalidVmState, "SessionWrap", "ISession", true,
                         "LockMachine(a->session, LockType_Shared)", 62, "VBoxManageControlVM.cpp");
  }
  const int pid = m.pid;
  kill(pid, SIGKILL);
  // SIGKILL takes effect asynchronously, so the end is awaited, with the lock free for others in
  // the meantime.
  c.session.unlock();
  const double deadline = now_seconds() + kAckSeconds * time_scale();
  while (process_alive(pid) && now_seconds() < deadline) sleep_seconds(0.005 * time_scale());
  c.session.relock();
  c.session.load();
  InaccessibleMachine* after = c.session.find_inaccessible(uuid);
  // The id is cleared only once the process is gone. If it outlives the deadline, the record keeps
  // the id and a later poweroff can try again.
  if (after && !process_alive(pid)) after->pid = 0;
  c.session.save();
  if (process_alive(pid)) {
    return c.reply.error("The VM process " + std::to_string(pid) + " did not end", kFailure,
                         "ConsoleWrap", "IConsole", false);
  }
  c.reply.progress();
}

}  // namespace

void cmd_controlvm(Call& c) {
  // Asks for a third word first, because control_inaccessible reads it without a check of its own.
  if (c.args.size() > 2 && c.session.find_inaccessible(c.args[1])) {
    return control_inaccessible(c, *c.session.find_inaccessible(c.args[1]));
  }
  Machine* m = vm_argument(c, "controlvm");
  if (!m) return;
  if (c.args.size() < 3) return c.reply.syntax_error("Not enough parameters");
  const std::string sub = c.args[2];
  const std::string uuid = m->uuid;
  // Tested before the subcommand is looked at, so even an unknown word gets the state error when
  // the machine has no session.
  if (!machine_locked(*m)) {
    return invalid_state(c, *m, "LockMachine(a->session, LockType_Shared)",
                         " (must be Running, Paused or Stuck)");
  }
  if (sub == "pause") {
    if (m->state != "running") return invalid_state(c, *m, "Pause()");
    m->state = "paused";
    wait_for_vm(c.session, uuid, touch(c.session, *m), kAckSeconds);
  } else if (sub == "resume") {
    if (m->state != "paused") {
      return c.reply.error(
          std::string("Cannot resume the machine as it is not paused (machine state: ") +
              camel_state(m->state) + ")",
          kInvalidVmState, "ConsoleWrap", "IConsole", true, "Resume()", 247,
          "VBoxManageControlVM.cpp");
    }
    m->state = "running";
    wait_for_vm(c.session, uuid, touch(c.session, *m), kAckSeconds);
  } else if (sub == "savestate") {
    if (m->state != "running" && m->state != "paused")
      return invalid_state(c, *m, "SaveState(progress.asOutParam())");
    m->state = "saving";
    // Read before the wait, after which m may be stale. A stuck machine is not waited for and goes
    // straight to the progress output.
    bool stuck = m->stuck;
    touch(c.session, *m);
    if (!stuck && !wait_for_exit(c.session, uuid, kAckSeconds)) {
      return c.reply.error("Failed to save the machine state", kFailure, "ConsoleWrap", "IConsole",
                           false);
    }
    Machine* after = c.session.find(uuid);
    // An exit alone is no success: the process must also have left the state at "saved".
    if (!stuck && (!after || after->state != "saved")) {
      // The VM process died before it wrote the saved state.
      refresh_liveness(c.session);
      c.reply.err += "0%...10%...20%...\nProgress state: NS_ERROR_FAILURE\n";
      c.reply.plain_error("Failed to save machine state");
      c.reply.error("The VM process terminated unexpectedly while saving the machine state",
                    kFailure, "ConsoleWrap", "IConsole", false);
      return;
    }
    c.reply.progress();
  } else if (sub == "poweroff" || sub == "acpipowerbutton") {
    // A paused guest cannot see the power button.
    if (sub == "acpipowerbutton" && m->state == "paused") {
      return c.reply.error("Invalid machine state: Paused", kInvalidVmState, "ConsoleWrap",
                           "IConsole", true, "PowerButton()", 285, "VBoxManageControlVM.cpp");
    }
    m->state = "stopping";
    bool stuck = m->stuck;
    touch(c.session, *m);
    if (!stuck && !wait_for_exit(c.session, uuid, kAckSeconds)) {
      // A VM process that does not react is ended the hard way.
      if (Machine* mm = c.session.find(uuid)) {
        // The guard matters because kill gives 0 and -1 special meanings, the caller's process
        // group and everything it may signal, and 1 is init.
        if (mm->pid > 1) kill(mm->pid, SIGKILL);
        mm->state = "poweroff";
        mm->pid = 0;
        touch(c.session, *mm);
      }
    }
    if (sub == "poweroff") c.reply.progress();
  } else if (sub == "cpuexecutioncap") {
    // A missing value and a word such as "abc" both give 0, which the range check below refuses.
    int cap = c.args.size() > 3 ? atoi(c.args[3].c_str()) : 0;
    if (cap < 1 || cap > 100) {
      return c.reply.error(
          "Invalid CPU execution cap value: " + (c.args.size() > 3 ? c.args[3] : std::string()),
          kInvalidArg, "MachineWrap", "IMachine", true, "COMSETTER(CPUExecutionCap)(n)", 1056,
          "VBoxManageControlVM.cpp");
    }
    m->props["cpuexecutioncap"] = std::to_string(cap);
    touch(c.session, *m);
  } else if (sub == "setlinkstate1") {
    if (c.args.size() < 4 || (c.args[3] != "on" && c.args[3] != "off"))
      return c.reply.syntax_error("Invalid link state");
    m->props["cableconnected1"] = c.args[3];
    touch(c.session, *m);
  } else {
    c.reply.syntax_error("Invalid parameter '" + sub + "'");
  }
}

}  // namespace emu

// Starting the QEMU process, following its state through QMP, pausing,
// resuming and ending it, and the process's id, CPU time and priority.
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "formats/app_init_data.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/proc_util.h"
#include "lib/spawn_process.h"
#include "lib/wrapper_log.h"
#include "qemu/json_fields.h"
#include "qemu/pseudo_file.h"
#include "qemu/qemu_command_line.h"
#include "qemu/qemu_host.h"
#include "qemu/qemu_vm.h"
#include "vm/recorded_vms.h"
#include "vm/vm_priority.h"

namespace qemu {

namespace {

struct STATE_FLAGS {
  const char* state;
  bool online, paused, saving, restoring, crashed;
};

// QEMU's run states (query-status), plus "gone" for a QEMU process that
// ended while nobody asked it to: with -no-shutdown a guest that powers
// off leaves QEMU running in "shutdown", so an ended process is a crash or
// a kill. Any other state clears all five flags.
const STATE_FLAGS kStates[] = {
    {"running", true, false, false, false, false},
    {"paused", true, true, false, false, false},
    {"prelaunch", true, true, false, false, false},
    {"debug", true, true, false, false, false},
    {"postmigrate", true, true, false, false, false},
    {"suspended", true, false, false, false, false},
    {"colo", true, false, false, false, false},
    {"save-vm", true, false, true, false, false},
    {"finish-migrate", true, false, true, false, false},
    {"restore-vm", true, false, false, true, false},
    {"inmigrate", true, false, false, true, false},
    {"guest-panicked", false, false, false, false, true},
    {"internal-error", false, false, false, false, true},
    {"io-error", false, false, false, false, true},
    {"watchdog", false, false, false, false, true},
    {"gone", false, false, false, false, true},
};

// How long QEMU may take to open its QMP socket after it was started.
constexpr double kQmpStartSeconds = 30;
// How long stop and poweroff wait for QEMU to end after "quit".
constexpr double kQuitWaitSeconds = 300;
// What QEMU needs beyond the guest's memory, for the start's memory check.
constexpr double kQemuOverheadMb = 256;
// Snapshot load and save move the guest's memory: minutes for a big guest.
constexpr double kLoadSeconds = 1800;

// The target of /proc/PID/cwd, "" when it cannot be read.
std::string process_directory(int pid) {
  char buf[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// /proc/PID/cmdline with its NULs as blanks.
std::string process_command_line(int pid) {
  std::string text = read_pseudo_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// Entries of a directory (0 when it cannot be read).
int entry_count(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return 0;
  int n = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) ++n;
  }
  closedir(d);
  return n;
}

double file_size(const std::string& path) {
  double size = 0;
  return file_bytes(path.c_str(), size) == 0 ? size : 0;
}

}  // namespace

bool QEMU_VM::qemu_running() {
  if (child_pid_ > 0) {
    int status = 0;
    pid_t collected = waitpid(child_pid_, &status, WNOHANG);
    // Dead but not collectable yet (still being torn down): it will be at
    // once, and its status must not be lost.
    if (collected == 0 && !process_alive(child_pid_)) collected = waitpid(child_pid_, &status, 0);
    if (collected == child_pid_ || collected < 0) {
      exit_status_ = status;
      child_pid_ = 0;
      return false;
    }
  }
  if (!vm_process_pid) vm_process_id();
  const int pid = vm_process_pid;
  if (pid <= 0 || !process_alive(pid)) return false;
  // The id may have been reused since: it must be this VM's QEMU, started
  // in this slot with this VM's socket.
  std::string slot;
  slot_directory(slot);
  if (process_directory(pid) != slot) return false;
  return process_command_line(pid).find("unix:" + files().qmp_socket + ",") != std::string::npos;
}

bool QEMU_VM::qmp_ready(double timeout) {
  if (qmp_.connected()) return true;
  if (!qemu_running()) return false;
  return qmp_.connect(files().qmp_socket, timeout) == 0;
}

int QEMU_VM::qmp(const char* command, const nlohmann::json& arguments, nlohmann::json& reply,
                 const char* item, bool quiet, double timeout) {
  int rc = qmp_ready() ? qmp_.execute(command, arguments, reply, timeout) : E_SOCKET;
  if (rc && !quiet) {
    wrapper_log("Error in %s for VM: %d", item, rc);
    wrapper_log("Command: QMP %s", command);
    wrapper_log("Output: %s", log_safe(qmp_.error_text()).c_str());
  }
  return rc;
}

void QEMU_VM::note_qemu_gone() {
  qmp_.close();
  const QEMU_FILES f = files();
  if (entry_exists(f.qmp_socket.c_str())) remove_file(f.qmp_socket.c_str());
  if (exit_status_ != 0) {
    if (WIFSIGNALED(exit_status_)) {
      wrapper_log("QEMU was ended by signal %d.", WTERMSIG(exit_status_));
    } else if (WIFEXITED(exit_status_)) {
      wrapper_log("QEMU exited with status %d.", WEXITSTATUS(exit_status_));
    }
    exit_status_ = 0;
  }
}

int QEMU_VM::poll(bool log_state) {
  if (is_started && vm_process_pid && !process_alive(vm_process_pid)) {
    wrapper_log("Status Report: qemu-system-x86_64 is no longer running.");
  }
  int rc = 0;
  std::string state;
  if (!qemu_running()) {
    note_qemu_gone();
    state = is_started && !quit_requested_ ? "gone" : "poweroff";
  } else {
    nlohmann::json reply;
    rc = qmp("query-status", nullptr, reply, "VM state", true, 10);
    state = json_string(reply, "status");
    if (rc == 0 && state.empty()) rc = E_EXEC;
    for (const nlohmann::json& e : qmp_.take_events()) {
      if (json_string(e, "event") == "GUEST_PANICKED" && !panic_logged_) {
        panic_logged_ = true;
        wrapper_log("The guest reported a kernel panic (pvpanic).");
      }
    }
  }
  if (rc == 0) {
    const STATE_FLAGS* flags = nullptr;
    for (const STATE_FLAGS& s : kStates) {
      if (state == s.state) flags = &s;
    }
    is_online = flags && flags->online;
    is_paused = flags && flags->paused;
    is_saving = flags && flags->saving;
    is_restoring = flags && flags->restoring;
    is_crashed = flags && flags->crashed;
    if (!is_online && log_state) {
      wrapper_log("VM is no longer is a running state. It is in '%s'.", state.c_str());
    }
    if (log_state && state != last_logged_state_) {
      wrapper_log("VM state change detected. (old = '%s', new = '%s')", last_logged_state_.c_str(),
                  state.c_str());
      last_logged_state_ = state;
    }
  }
  std::string tail;
  if (read_vm_log(tail, true, 8192) == 0) vm_log_tail = tail;
  return rc;
}

int QEMU_VM::start() {
  const APP_INIT_DATA& aid = init_data();
  wrapper_log("Starting VM. (%s, slot#%d)", machine_name.c_str(), aid.slot);
  if (command_line_.empty()) check_registration();
  const QEMU_FILES f = files();
  const double available = host_available_memory_mb();
  const double needed = memory_size_mb + kQemuOverheadMb;
  if (available >= 0 && available < needed) {
    // QEMU itself starts with far more memory than the host has and fails
    // only when the guest touches it; the check must come first.
    memory_short_ = true;
    wrapper_log("ERROR: The host has %.0f MB of memory available; the VM needs about %.0f MB.",
                available, needed);
    wrapper_log("VM failed to start.");
    return E_EXEC;
  }
  if (command_line_.empty()) {
    wrapper_log("ERROR: The VM record %s holds no command line.", f.record.c_str());
    wrapper_log("VM failed to start.");
    return E_FILE_MISSING;
  }
  // A QEMU of this VM that the state query did not reach (a QMP that gave
  // no answer) is this VM all the same, and holds its disk: it ends before
  // another starts, never to run on beside it.
  if (qemu_running()) {
    wrapper_log("A QEMU of this VM still runs (PID %d); powering it off before the start.",
                vm_process_pid);
    if (int rc = end_qemu("Powering off VM.", "VM did not power off when requested.")) {
      wrapper_log("VM failed to start.");
      return rc;
    }
  }
  for (const std::string& file : {f.qmp_socket, f.pid_file}) {
    if (entry_exists(file.c_str())) remove_file(file.c_str());
  }
  make_directory_path(".", (f.logs + "/").c_str());
  const int shared_entries = enable_shared_directory ? entry_count("shared") : 0;

  std::vector<std::string> argv = command_line_;
  argv[0] = qemu_program_;
  SPAWN_OPTIONS options;
  options.new_session = true;
  options.output_file = f.qemu_log;
  SPAWNED_CHILD child;
  int error_number = 0;
  if (spawn_process(argv, options, child, error_number)) {
    wrapper_log("Status Report: Launching qemu-system-x86_64 failed!.");
    wrapper_log("        Error: %s (%d)", strerror(error_number), error_number);
    wrapper_log("VM failed to start.");
    return E_EXEC;
  }
  child_pid_ = vm_process_pid = child.pid;
  quit_requested_ = false;
  cpu_limited_ = false;  // a new process, in guestkeeper's own group
  save_record();
  record_this_vm(recorded_entry());
  if (!cpu_limit_pending_ && cpu_limit_ < 100) cpu_limit_pending_ = true;
  if (cpu_limit_pending_) set_cpu_usage(cpu_limit_);

  // QEMU's start and the guest's boot take real time, whatever the clock
  // scale (a testing aid) says: both bounds are real seconds.
  const double deadline = monotonic_seconds() + kQmpStartSeconds * time_scale();
  while (!qmp_.connected() && qemu_running() && monotonic_seconds() < deadline) {
    if (qmp_.connect(f.qmp_socket, 1) != 0) sleep_seconds(0.2);
  }
  if (!qmp_.connected()) {
    const bool ended = !qemu_running();
    std::string log;
    read_vm_log(log, true, 4096);
    wrapper_log("ERROR: QEMU %s:\n%s", ended ? "ended at once" : "opened no QMP socket in time",
                log_safe_block(log).c_str());
    if (!ended) end_qemu("Powering off VM.", "VM did not power off when requested.");
    note_qemu_gone();
    wrapper_log("VM failed to start.");
    std::string reason;
    // QEMU refusing KVM is the host's condition, not the job's.
    // ("Could not access KVM kernel module: ...", "failed to initialize kvm: ...")
    if (log.find("KVM kernel module") != std::string::npos ||
        log.find("failed to initialize kvm") != std::string::npos) {
      qemu_accelerator_usable("kvm", reason, true, kvm_device);
      return E_TIMEOUT;
    }
    return E_EXEC;
  }

  nlohmann::json reply;
  const bool fresh_boot = restore_tag_.empty();
  if (!fresh_boot) {
    std::string error;
    int rc = run_snapshot_job("snapshot-load",
                              {{"tag", restore_tag_},
                               {"vmstate", kDiskNode},
                               {"devices", nlohmann::json::array({kDiskNode})}},
                              error);
    if (rc) {
      wrapper_log("ERROR: The snapshot %s could not be loaded: %s", restore_tag_.c_str(),
                  log_safe(error).c_str());
      end_qemu("Powering off VM.", "VM did not power off when requested.");
      wrapper_log("VM failed to start.");
      return rc;
    }
    wrapper_log("Restore completed.");
    restore_tag_.clear();
  }
  int rc = qmp("cont", nullptr, reply, "start VM");
  if (rc == 0 && fresh_boot) rc = wait_for_first_sign_of_life_after(shared_entries);
  if (rc) {
    if (rc != E_TIMEOUT) end_qemu("Powering off VM.", "VM did not power off when requested.");
    wrapper_log("VM failed to start.");
    return rc;
  }
  is_started = true;
  wrapper_log("Successfully started VM. (PID = '%d')", vm_process_pid);
  return 0;
}

int QEMU_VM::wait_for_first_sign_of_life_after(int shared_entries) {
  const std::string serial = files().serial_log;
  if (first_sign_of_life_seconds <= 0) return 0;
  const double deadline = monotonic_seconds() + first_sign_of_life_seconds * time_scale();
  while (monotonic_seconds() < deadline) {
    if (file_size(serial) > 0) return 0;
    if (enable_shared_directory && entry_count("shared") != shared_entries) return 0;
    // A guest that ended, panicked or stopped is the loop's to handle.
    nlohmann::json reply;
    if (!qemu_running() || qmp("query-status", nullptr, reply, "VM state", true, 10) != 0 ||
        json_string(reply, "status") != "running") {
      return 0;
    }
    if (client_wants_stop && client_wants_stop()) return 0;
    sleep_seconds(0.5);
  }
  wrapper_log(
      "ERROR: The VM showed no sign of life within %d seconds of its start (nothing on its "
      "serial console, nothing new in its shared folder).",
      static_cast<int>(first_sign_of_life_seconds));
  wrapper_log(
      "\n   NOTE: QEMU started the virtual machine, but its guest never ran. With KVM this "
      "means that KVM opens on this\n"
      "    computer but cannot run a guest: another hypervisor may hold the processor's "
      "virtualisation, or it is\n"
      "    disabled in the BIOS. Please stop other virtual machine software, enable Intel "
      "VT-x or AMD-V in the\n"
      "    BIOS, and keep the kernel and QEMU up to date. This job will be retried later.\n");
  end_qemu("Powering off VM.", "VM did not power off when requested.");
  return E_TIMEOUT;
}

int QEMU_VM::end_qemu(const char* first_line, const char* failure_line) {
  wrapper_log("%s", first_line);
  if (!qemu_running()) {
    note_qemu_gone();
    return 0;
  }
  quit_requested_ = true;
  nlohmann::json reply;
  bool asked = qmp("quit", nullptr, reply, "poweroff VM", true, 10) == 0;
  const double deadline = monotonic_seconds() + kQuitWaitSeconds;
  while (asked && qemu_running() && monotonic_seconds() < deadline) sleep_seconds(0.1);
  int rc = 0;
  if (qemu_running()) {
    wrapper_log("%s", failure_line);
    rc = force_kill(vm_process_pid);
    for (int i = 0; rc == 0 && i < 100 && qemu_running(); ++i) sleep_seconds(0.05);
    if (rc == 0 && !qemu_running()) {
      wrapper_log("VM was successfully terminated.");
    } else {
      wrapper_log("VM was NOT successfully terminated.");
      rc = E_KILL;
    }
  } else {
    wrapper_log("Successfully stopped VM.");
  }
  if (rc == 0) {
    note_qemu_gone();
    is_online = is_paused = is_saving = is_restoring = false;
    cpu_group().remove();
  }
  return rc;
}

// The saved state is the snapshot the driver takes just before; stopping
// is ending QEMU.
int QEMU_VM::stop() { return end_qemu("Stopping VM.", "VM did not stop when requested."); }

int QEMU_VM::poweroff() {
  return end_qemu("Powering off VM.", "VM did not power off when requested.");
}

int QEMU_VM::pause() {
  reset_vm_priority();
  nlohmann::json reply;
  int rc = qmp("stop", nullptr, reply, "pause VM");
  if (rc == 0) is_paused = true;
  return rc;
}

int QEMU_VM::resume() {
  lower_vm_priority();
  nlohmann::json reply;
  int rc = qmp("cont", nullptr, reply, "resume VM");
  if (rc == 0) is_paused = false;
  return rc;
}

int QEMU_VM::vm_process_id() {
  if (vm_process_pid) return 0;
  std::string text;
  if (read_file_text(files().pid_file.c_str(), text, 64, false)) return E_NOT_FOUND;
  const int pid = atoi(text.c_str());
  if (pid <= 1) return E_NOT_FOUND;
  vm_process_pid = pid;
  return 0;
}

// QEMU's own exit status is logged when it is collected; the job's status
// never comes from it (a status above 255 would reach the client as 0).
int QEMU_VM::vm_exit_code(int& wait_status) {
  qemu_running();
  wait_status = 0;
  return 0;
}

double QEMU_VM::vm_cpu_time() {
  if (vm_process_pid) {
    const double t = tree_cpu_seconds(vm_process_pid);
    if (t > peak_cpu_time) peak_cpu_time = t;
  }
  return peak_cpu_time;
}

int QEMU_VM::lower_vm_priority() {
  return vm_process_pid && qemu_running() ? set_nice_of_every_thread(vm_process_pid, 10, false) : 0;
}

int QEMU_VM::reset_vm_priority() {
  return vm_process_pid && qemu_running() ? set_nice_of_every_thread(vm_process_pid, 0, true) : 0;
}

}  // namespace qemu

// Starting the VM, following its state, pausing, resuming, saving or
// powering it off, and the process that runs it. The VM process is started
// by the hypervisor, not by guestkeeper: its id comes from the VM's log.
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "formats/app_init_data.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/proc_identity.h"
#include "lib/proc_util.h"
#include "lib/str_util.h"
#include "lib/wrapper_log.h"
#include "vm/hypervisor_logs.h"
#include "vm/vbox_base.h"
#include "vm/vm_priority.h"

namespace vboxmanage {

namespace {

struct STATE_FLAGS {
  const char* state;
  bool online, paused, saving, restoring, crashed;
};

// Every state the hypervisor reports while the VM process exists or has
// just died; any other state (poweroff, saved...) clears all five flags.
const STATE_FLAGS kKnownStates[] = {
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
};

// How long stop and poweroff wait for the VM to leave its running states.
constexpr double kStopWaitSeconds = 300;
// How many one-second rounds start waits for the VM process to show up.
constexpr int kStartWaitRounds = 46;

}  // namespace

bool VBOX_VM::is_this_vms_process(int pid) {
  static int refused_pid = 0;
  PROCESS_IDENTITY id;
  const char* why = nullptr;
  if (!read_process_identity(pid, id)) {
    why = "its /proc entry cannot be read";
  } else if (id.owner != getuid()) {
    why = "another user's process";
  } else if (start_command_epoch > 0 && id.start_epoch < start_command_epoch - 1) {
    // The kernel's start times are rounded to its boot second: a second
    // of slack.
    why = "it started before the VM's start command";
  } else {
    bool named = false;
    for (const std::string& a : id.arguments) {
      named = named || (!machine_name.empty() && a == machine_name) ||
              (!vm_uuid.empty() && a == vm_uuid);
    }
    if (!named) why = "its command line does not name this VM";
  }
  if (!why) return true;
  if (refused_pid != pid) {
    refused_pid = pid;
    wrapper_log("WARNING: Process %d is not this VM's process (%s); leaving it alone.", pid, why);
  }
  return false;
}

int VBOX_VM::lower_vm_priority() {
  if (!vm_process_pid || !is_this_vms_process(vm_process_pid)) return 0;
  return set_nice_of_every_thread(vm_process_pid, 10, false);
}

int VBOX_VM::reset_vm_priority() {
  if (!vm_process_pid || !is_this_vms_process(vm_process_pid)) return 0;
  return set_nice_of_every_thread(vm_process_pid, 0, true);
}

int VBOX_VM::poll(bool log_state) {
  // Only poll may change it, and only when asked to log.
  static std::string last_logged_state = "poweroff";

  // Every pass: signal 0 alone while the hypervisor last said the VM runs.
  // A process that ended but is not reaped still answers it; that matters
  // once the VM is reported down, and only then is its state read.
  if (is_started && vm_process_pid &&
      !(is_online ? process_exists(vm_process_pid) : process_alive(vm_process_pid)))
    wrapper_log("Status Report: virtualbox/vboxheadless is no longer running.");

  std::string output;
  int rc = vbm("showvminfo \"{}\" --machinereadable ", {machine_name}, output, "VM state", false,
               false, false);
  static const char kLabel[] = "VMState=\"";
  size_t at = rc ? std::string::npos : output.find(kLabel);
  if (at == std::string::npos) {
    rc = E_EXEC;
  } else {
    at += sizeof(kLabel) - 1;
    size_t end = output.find('"', at);
    std::string state = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const STATE_FLAGS* flags = nullptr;
    for (const STATE_FLAGS& s : kKnownStates) {
      if (state == s.state) flags = &s;
    }
    is_online = flags && flags->online;
    is_paused = flags && flags->paused;
    is_saving = flags && flags->saving;
    is_restoring = flags && flags->restoring;
    is_crashed = flags && flags->crashed;
    vm_state = state;
    is_saved = state == "saved";
    is_state_known = flags || is_saved || state == "poweroff";
    // aborted and aborted-saved: the process has already ended, and its id
    // may be another process's by now.
    crashed_process_runs = state == "gurumeditation";
    static const char kUuid[] = "\nUUID=\"";
    size_t uuid_at = output.find(kUuid);
    if (uuid_at != std::string::npos) {
      uuid_at += sizeof(kUuid) - 1;
      size_t uuid_end = output.find('"', uuid_at);
      if (uuid_end != std::string::npos) vm_uuid = output.substr(uuid_at, uuid_end - uuid_at);
    }
    if (!flags && log_state)
      wrapper_log("VM is no longer is a running state. It is in '%s'.", log_safe(state).c_str());
    if (log_state && state != last_logged_state) {
      wrapper_log("VM state change detected. (old = '%s', new = '%s')",
                  log_safe(last_logged_state).c_str(), log_safe(state).c_str());
      last_logged_state = state;
    }
  }

  // One read of the log for both its tail and the guest's new lines.
  std::string guest_lines;
  read_vm_log_tails(vm_log_tail, 8192, guest_lines, GUEST_LOG_BYTES);
  // Before this process started the VM, VBox.log is the log of an earlier
  // process, which has already reported its guest lines.
  if (is_started) report_guest_lines(guest_lines);
  return rc;
}

int VBOX_VM::start() {
  const APP_INIT_DATA& aid = init_data();
  wrapper_log("Starting VM. (%s, slot#%d)", log_safe(machine_name).c_str(), aid.slot);
  std::string output;
  start_command_epoch = real_epoch_seconds();
  int rc = vbm(run_headless ? "startvm \"{}\" --type headless" : "startvm \"{}\"", {machine_name},
               output, "start VM", true, false);
  if (rc == 0) {
    // A new VM process: an id known from before (an earlier start, or a VM
    // powered off by run) names a process that is gone.
    vm_process_pid = 0;
    for (int round = 0; round < kStartWaitRounds && !vm_process_pid; ++round) {
      sleep_seconds(1);
      vm_process_id();
    }
    if (!vm_process_pid) rc = E_TIMEOUT;
  }
  if (rc == 0) {
    wrapper_log("Successfully started VM. (PID = '%d')", vm_process_pid);
    is_started = true;
    // A new VM process writes a new log whose times start again from 0.
    for (int& part : last_guest_log_time) part = 0;
  } else {
    wrapper_log("VM failed to start.");
  }
  return rc;
}

bool VBOX_VM::vm_process_running() {
  // The log names the process of the VM's newest start; it is only worth
  // asking while the hypervisor says a process runs.
  if (!vm_process_pid && (is_online || is_crashed)) vm_process_id();
  return vm_process_pid && process_alive(vm_process_pid);
}

int VBOX_VM::end_vm(const char* first_line, const char* command_template, const char* item,
                    const char* failure_line, bool power_off) {
  wrapper_log("%s", first_line);
  // A fresh look: is_online may be stale, for instance after a start that
  // timed out while the VM came up after all.
  poll(false);
  // A VM stopped by a fatal error (guru meditation) keeps its process until
  // it is powered off.
  bool crashed_with_process =
      power_off && is_crashed && crashed_process_runs && vm_process_running();
  // A state the controller does not know clears is_online, yet the VM's
  // process may run on: it is ended like a crashed one.
  bool unknown_with_process = !is_state_known && vm_process_running();
  bool watch_process = crashed_with_process || unknown_with_process;
  if (!is_online && !watch_process) return 0;

  std::string output;
  int rc = vbm(command_template, {machine_name}, output, item, true, false);
  if (rc == 0) {
    double deadline = now_seconds() + kStopWaitSeconds;
    do {
      poll(false);
      bool process_left = watch_process && vm_process_running();
      if (!is_online && !is_saving && !process_left) break;
      sleep_seconds(1);
    } while (now_seconds() <= deadline);
  }

  bool still_there = is_online || (watch_process && vm_process_running());
  if (!still_there) {
    wrapper_log("Successfully stopped VM.");
    return 0;
  }
  wrapper_log("%s", failure_line);
  if (is_online && !vm_process_pid) vm_process_id();
  // Without a process id nothing can be signalled, and a VM that did not
  // stop must never be reported as stopped.
  rc = vm_process_pid && is_this_vms_process(vm_process_pid) ? force_kill(vm_process_pid) : E_KILL;
  if (rc == 0) {
    wrapper_log("VM was successfully terminated.");
    return 0;
  }
  wrapper_log("VM was NOT successfully terminated.");
  return rc;
}

int VBOX_VM::stop() {
  return end_vm("Stopping VM.", "controlvm \"{}\" savestate", "stop VM",
                "VM did not stop when requested.", false);
}

int VBOX_VM::poweroff() {
  return end_vm("Powering off VM.", "controlvm \"{}\" poweroff", "poweroff VM",
                "VM did not power off when requested.", true);
}

int VBOX_VM::pause() {
  reset_vm_priority();
  std::string output;
  int rc = vbm("controlvm \"{}\" pause", {machine_name}, output, "pause VM", true, true);
  if (rc == 0) is_paused = true;
  return rc;
}

int VBOX_VM::resume() {
  lower_vm_priority();
  std::string output;
  int rc = vbm("controlvm \"{}\" resume", {machine_name}, output, "resume VM", true, true);
  if (rc == 0) is_paused = false;
  return rc;
}

int VBOX_VM::vm_process_id() {
  std::string log;
  read_vm_log(log, false, 0);
  int pid = 0;
  if (!hypervisor_process_id(log, pid)) return E_NOT_FOUND;
  // The client is told this id, and priorities and signals reach it: a
  // living process must be this VM's. One already gone (a VM that failed
  // right after its start) cannot be harmed, and every signal or priority
  // change checks again.
  if (process_alive(pid) && !is_this_vms_process(pid)) return E_NOT_FOUND;
  vm_process_pid = pid;
  return 0;
}

int VBOX_VM::vm_exit_code(int& wait_status) {
  wait_status = 0;
  int status = 0;
  if (vm_process_pid > 0 && waitpid(vm_process_pid, &status, WNOHANG) > 0) wait_status = status;
  return 0;
}

double VBOX_VM::vm_cpu_time() {
  double seconds = vm_process_pid ? tree_cpu_seconds(vm_process_pid) : 0;
  if (seconds > peak_cpu_time) peak_cpu_time = seconds;
  return peak_cpu_time;
}

}  // namespace vboxmanage

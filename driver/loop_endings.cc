#include "driver/loop_endings.h"

#include <stdio.h>

#include "driver/decision_lines.h"
#include "driver/driver_env.h"
#include "driver/failure_policy.h"
#include "driver/guest_exchange.h"
#include "driver/guest_trickles.h"
#include "driver/termination_signals.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "runtime/tavix.h"
#include "vm/vbox_base.h"

namespace {

constexpr double kTrickleDrainSeconds = 60;
constexpr double kUnknownStateSeconds = 30;
// How much of an unusable completion file's first line the log shows.
constexpr size_t kShownLineChars = 80;

// The guest's message as its log line shows it: the line end that closes
// the file is not part of what the guest said (the client still gets the
// message as written); line ends inside stay escaped.
std::string logged_message(const std::string& message) {
  size_t n = message.size();
  while (n > 0 && (message[n - 1] == '\n' || message[n - 1] == '\r')) n--;
  return log_safe(std::string_view(message).substr(0, n));
}

// The loop samples the CPU time every tenth pass only. A checkpoint taken
// before the first sample would record none, and the next start, which
// restores only a job with CPU time, would ignore the snapshot and boot the
// guest afresh (a guest that asks for its temporary exit early would then
// never get past it).
void sample_cpu_time(DRIVER_STATE& st, VBOX_BASE& vm) {
  double now = vm.vm_cpu_time() + st.restored_cpu_time;
  if (now > st.cpu_time) st.cpu_time = now;
}

// Powered off or crashed: nothing writes the guest's files any more. A
// saved VM will go on when it is resumed, and one in a state the
// controller does not know may still run.
bool vm_stopped(const VBOX_BASE& vm) { return !vm.is_online && vm.is_state_known && !vm.is_saved; }

// The snapshot before the process ends; false when it was postponed, and
// then the VM must be powered off: the next start resumes from the last
// snapshot that was taken.
bool take_last_snapshot(DRIVER_STATE& st, VBOX_BASE& vm) {
  const int rc = vm.create_snapshot(st.elapsed_time);
  if (rc == 0) save_checkpoint(st);
  if (rc != SNAPSHOT_POSTPONED) return true;
  wrapper_log(
      "No snapshot can be taken while the guest has a shared folder mounted: powering the VM "
      "off; the restart resumes from the last snapshot taken.");
  return false;
}

bool end_on_completion_text(DRIVER_STATE& st, VBOX_BASE& vm, const std::string& text) {
  wrapper_log("VM Completion File Detected.");
  // A trickle the guest wrote just before its completion file would be
  // lost with the slot: send what is left, giving the client a minute to
  // collect each one.
  send_remaining_trickles(vm, kTrickleDrainSeconds);
  parse_completion_text(text, st.completion_status, st.notice, st.message);
  if (!st.message.empty())
    wrapper_log("VM Completion Message: %s.", logged_message(st.message).c_str());
  vm.reset_vm_priority();
  vm.cleanup();
  if (st.notice) {
    end_with_finish_message(finish_ending(END_GUEST_COMPLETED, st.completion_status), st.message,
                            true);
  } else {
    end_with_finish(finish_ending(END_GUEST_COMPLETED, st.completion_status));
  }
  return true;
}

// The guest's verdict cannot be read: a failure of the job, never a 0.
bool end_on_unusable_completion_file(VBOX_BASE& vm, const std::string& text) {
  wrapper_log("VM Completion File Detected.");
  wrapper_log(
      "ERROR: VM Completion File has no exit status on its first line ('%s'); the job ends with "
      "status %d.",
      log_safe(first_line_of(text, kShownLineChars)).c_str(), FINISH_COMPLETION_FILE_UNUSABLE);
  send_remaining_trickles(vm, kTrickleDrainSeconds);
  vm.reset_vm_priority();
  vm.cleanup();
  end_with_finish(finish_ending(END_COMPLETION_FILE_UNREADABLE, FINISH_COMPLETION_FILE_UNUSABLE));
  return true;
}

bool end_on_temporary_exit_text(DRIVER_STATE& st, VBOX_BASE& vm, const std::string& text) {
  wrapper_log("VM Temporary Exit File Detected.");
  parse_temporary_exit_text(text, st.retry_delay, st.notice, st.message);
  if (!st.message.empty()) {
    wrapper_log("VM Temporary Exit Message: %s.", logged_message(st.message).c_str());
  }
  remove_temporary_exit_file(vm);
  vm.reset_vm_priority();
  sample_cpu_time(st, vm);
  take_last_snapshot(st, vm);
  vm.poweroff();
  end_temporarily(temporary_ending(END_GUEST_TEMPORARY_EXIT, st.retry_delay,
                                   st.notice ? st.message : std::string()),
                  st.notice);
  return true;
}

// Someone else saved the VM (a host that saves its VMs when it shuts
// down): its saved state holds the guest's work up to now, so it is kept,
// and the next start resumes it.
bool end_on_saved_vm(DRIVER_STATE& st, VBOX_BASE& vm) {
  wrapper_log(
      "NOTE: VM was saved by another application. Its saved state is kept and the job will "
      "resume from it when it is restarted.");
  sample_cpu_time(st, vm);
  save_checkpoint(st);
  end_temporarily(temporary_ending(END_VM_UNMANAGEABLE, DEFAULT_RETRY_DELAY,
                                   "VM was saved by another application, resuming later."),
                  false);
  return true;
}

// A state the controller does not know (a migration, an answer it cannot
// read): looked at again every pass; only a state that persists ends the
// job, for later.
bool end_on_unknown_state(DRIVER_STATE& st, VBOX_BASE& vm) {
  const double now = driver_env().monotonic();
  if (st.unknown_state_since < 0) st.unknown_state_since = now;
  if (now - st.unknown_state_since < kUnknownStateSeconds) return false;
  wrapper_log(
      "ERROR: VM has stayed in a state guestkeeper cannot manage ('%s') for %d seconds, "
      "rescheduling task for a later time.",
      log_safe(vm.vm_state).c_str(), static_cast<int>(kUnknownStateSeconds));
  vm.reset_vm_priority();
  vm.poweroff();
  end_temporarily(temporary_ending(END_VM_UNMANAGEABLE, DEFAULT_RETRY_DELAY, UNMANAGEABLE_REASON),
                  false);
  return true;
}

}  // namespace

const char* const UNMANAGEABLE_REASON = "VM job unmanageable, restarting later.";

void end_unmanageable(JOB_ENDING ending, const char* line, VBOX_BASE& vm) {
  wrapper_log("%s", line);
  vm.poweroff();
  end_temporarily(with_code(temporary_ending(ending, DEFAULT_RETRY_DELAY, UNMANAGEABLE_REASON),
                            VBOX_SESSION_LOCKED),
                  false);
}

bool end_on_client_request(DRIVER_STATE& st, VBOX_BASE& vm) {
  const bool signalled = quit_for_signal();  // its own line names the signal
  if (signalled || tavix_status.no_heartbeat || tavix_status.quit_request) {
    if (!signalled) log_quit_request(tavix_status.no_heartbeat, vm.enable_vm_savestate_usage);
    vm.reset_vm_priority();
    if (vm.enable_vm_savestate_usage) {
      sample_cpu_time(st, vm);
      if (take_last_snapshot(st, vm)) {
        vm.stop();
      } else {
        vm.poweroff();
      }
    } else {
      vm.poweroff();
    }
    end_temporarily(temporary_ending(END_CLIENT_QUIT, DEFAULT_RETRY_DELAY, std::string()), false);
    return true;
  }
  if (tavix_status.abort_request) {
    log_abort_request();
    vm.reset_vm_priority();
    // cleanup deletes the logs with the VM: attach them first.
    vm.report_hypervisor_logs(true);
    vm.cleanup();
    end_with_finish(finish_ending(END_CLIENT_ABORT, FINISH_ABORTED));
    return true;
  }
  return false;
}

bool end_on_guest_request(DRIVER_STATE& st, VBOX_BASE& vm) {
  const bool stopped = vm_stopped(vm);
  const double now = driver_env().monotonic();
  std::string text;
  switch (st.completion_watch.look(vm.completion_trigger_file, stopped, now, text)) {
    case TRIGGER_READY:
      return end_on_completion_text(st, vm, text);
    case TRIGGER_UNPARSEABLE:
      return end_on_unusable_completion_file(vm, text);
    case TRIGGER_WAIT:
      return false;  // the guest's verdict comes first, once it is written
    case TRIGGER_ABSENT:
      break;
  }
  if (st.temporary_exit_watch.look(vm.temporary_exit_trigger_file, stopped, now, text) ==
      TRIGGER_READY) {
    return end_on_temporary_exit_text(st, vm, text);
  }
  return false;
}

bool end_on_vm_state(DRIVER_STATE& st, VBOX_BASE& vm) {
  if (vm.is_online || vm.is_state_known) st.unknown_state_since = -1;
  if (!vm.is_online) {
    if (!vm.is_state_known) return end_on_unknown_state(st, vm);
    if (vm.is_saved) return end_on_saved_vm(st, vm);
    if (vm.is_out_of_memory()) {
      wrapper_log("NOTE: VirtualBox has failed to allocate enough memory to continue.");
      wrapper_log(
          "  This might be a temporary problem and so this job will be rescheduled for another "
          "time.");
      vm.reset_vm_priority();
      vm.poweroff();
      end_temporarily(temporary_ending(END_HOST_OUT_OF_MEMORY, DEFAULT_RETRY_DELAY,
                                       "VM Hypervisor was unable to allocate enough memory."),
                      false);
      return true;
    }
    const bool awaits_completion_file = !vm.completion_trigger_file.empty();
    if (awaits_completion_file && !st.stopped_before_completion_file) {
      // A guest that writes its file and powers off at once is the normal
      // end: give the file one more pass to show.
      st.stopped_before_completion_file = true;
      return false;
    }
    if (vm.is_crashed || vm.job_duration > st.elapsed_time || awaits_completion_file) {
      wrapper_log("VM Premature Shutdown Detected.");
      vm.report_hypervisor_logs(true);
      vm.cleanup();
      int exit_status = 0;
      vm.vm_exit_code(exit_status);
      end_with_finish(
          finish_ending(END_PREMATURE_SHUTDOWN, exit_status ? exit_status : FINISH_ABORTED));
      return true;
    }
    wrapper_log("Virtual machine exited.");
    vm.report_hypervisor_logs(false);
    vm.cleanup();
    end_with_finish(finish_ending(END_VM_EXITED, 0));
    return true;
  }
  if (vm.is_guest_out_of_memory()) {
    wrapper_log("ERROR: VM reports there is not enough memory to finish the task.");
    vm.reset_vm_priority();
    vm.report_hypervisor_logs(true);
    // The job is over: nothing of its VM may stay in the hypervisor.
    vm.cleanup();
    end_with_finish(finish_ending(END_GUEST_OUT_OF_MEMORY, FINISH_GUEST_OUT_OF_MEMORY));
    return true;
  }
  return false;
}

bool end_on_no_progress(DRIVER_STATE& st, VBOX_BASE& vm) {
  if (!(vm.progress_timeout > 0) || vm.job_duration != 0 || vm.fraction_done_filename.empty()) {
    return false;
  }
  if (st.fraction_changed_at < 0 || st.fraction_done != st.watched_fraction) {
    st.watched_fraction = st.fraction_done;
    st.fraction_changed_at = st.elapsed_time;
    return false;
  }
  if (st.elapsed_time - st.fraction_changed_at < vm.progress_timeout) return false;
  wrapper_log("ERROR: No progress from the guest for %d seconds.",
              static_cast<int>(st.elapsed_time - st.fraction_changed_at));
  vm.reset_vm_priority();
  // cleanup deletes the logs with the VM: attach them first.
  vm.report_hypervisor_logs(true);
  vm.cleanup();
  end_with_finish(finish_ending(END_NO_PROGRESS, NO_PROGRESS_STATUS));
  return true;
}

bool end_on_duration(DRIVER_STATE& st, VBOX_BASE& vm) {
  if (vm.job_duration == 0 || st.elapsed_time <= vm.job_duration) return false;
  vm.cleanup();
  if (vm.enable_cern_dataformat) {
    if (FILE* f = fopen("output", "w")) {
      fputs("Work Unit completed!\n", f);
      fclose(f);
    }
  }
  end_with_finish(finish_ending(END_DURATION_REACHED, 0));
  return true;
}

#include "driver/failure_policy.h"

#include "driver/driver_env.h"
#include "driver/loop_endings.h"
#include "lib/code_names.h"
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

namespace {

constexpr int kMarkerAttempts = 3;
// How long an ending waits for the client to take its last report, and
// how often it tries: the client reads the slot several times a second.
constexpr double kTotalsWaitSeconds = 3;
constexpr double kTotalsRetrySeconds = 0.1;

// See keep_unsent_totals.
struct UNSENT_TOTALS {
  bool unsent = false;
  double cpu = 0, checkpoint_cpu = 0, fraction = 0, sent = 0, received = 0;
  int pid = 0;
};

UNSENT_TOTALS& unsent_totals() {
  static UNSENT_TOTALS totals;
  return totals;
}

void hand_over_unsent_totals() {
  UNSENT_TOTALS& t = unsent_totals();
  if (!t.unsent) return;
  t.unsent = false;
  DRIVER_ENV& env = driver_env();
  for (double waited = 0;; waited += kTotalsRetrySeconds) {
    if (env.report_progress_ex(t.cpu, t.checkpoint_cpu, t.fraction, t.pid, t.sent, t.received) ==
        0) {
      return;
    }
    if (waited >= kTotalsWaitSeconds) break;
    env.sleep(kTotalsRetrySeconds);
  }
  wrapper_log(
      "WARNING: The client did not take the last network byte totals (sent %.0f, "
      "received %.0f).",
      t.sent, t.received);
}
constexpr unsigned kVmLogTailBytes = 8192;

const char* const kCleanUpReason = "VM environment needed to be cleaned up.";

const char* const kHwaccelDisabledNote =
    "   NOTE: TAVIX has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";

EXIT_PLAN temporary(JOB_ENDING ending, const char* reason, const char* note = "") {
  EXIT_PLAN p;
  p.ending = ending;
  p.fatal = false;
  p.reason = reason;
  p.note = note;
  return p;
}

EXIT_PLAN fatal(JOB_ENDING ending, int status, const char* note = "") {
  EXIT_PLAN p;
  p.ending = ending;
  p.status = status;
  p.note = note;
  return p;
}

// The four classifiers that read the VM log: true when one matched.
bool classify_by_vm_log(VBOX_BASE& vm, EXIT_PLAN& plan) {
  if (vm.is_hwaccel_disabled()) {
    plan = fatal(END_HWACCEL_DISABLED, E_EXEC, kHwaccelDisabledNote);
    return true;
  }
  if (vm.is_hwaccel_unsupported()) {
    // A failure must never reach the project as success, so this ends with
    // the status of every other unrecoverable start.
    plan = fatal(END_HWACCEL_UNSUPPORTED, E_EXEC,
                 "   NOTE: VirtualBox has reported an improperly configured virtual machine. It "
                 "was configured to require\n"
                 "    hardware acceleration for virtual machines, but your processor does not "
                 "support the required feature.\n"
                 "    Please report this issue to the project so that it can be addresssed.\n");
    return true;
  }
  if (vm.is_hwaccel_in_use()) {
    plan =
        temporary(END_HWACCEL_IN_USE, "Forign VM Hypervisor locked hardware acceleration features.",
                  "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked "
                  "the hardware acceleration\n"
                  "    for virtual machines feature in exclusive mode.\n");
    return true;
  }
  if (vm.is_out_of_memory()) {
    plan = temporary(END_HOST_OUT_OF_MEMORY_AT_START,
                     "VM Hypervisor was unable to allocate enough memory to start VM.",
                     "   NOTE: VirtualBox has failed to allocate enough memory to start the "
                     "configured virtual machine.\n"
                     "    This might be a temporary problem and so this job will be rescheduled "
                     "for another time.\n");
    return true;
  }
  return false;
}

}  // namespace

const char* const LOST_HYPERVISOR_LINE =
    "ERROR: Guestkeeper lost communication with VirtualBox, rescheduling task for a later time.";
EXIT_PLAN classify_run_failure(int rc, VBOX_BASE& vm) {
  const RUN_STEP step = vm.run_failed_step;
  if (step == RUN_STEP_REGISTRATION_CHECK ||
      (rc == VBOX_SERVICE_UNAVAILABLE && step != RUN_STEP_RESTORE)) {
    // The service is gone, but nothing of the VM is lost with it: the VM
    // may well be registered, and tomorrow's start finds out.
    EXIT_PLAN p = temporary(END_HYPERVISOR_LOST, UNMANAGEABLE_REASON);
    p.line = LOST_HYPERVISOR_LINE;
    p.has_code = true;
    p.code = rc;
    return p;
  }
  switch (rc) {
    case RUN_CLIENT_STOPPED:
      return temporary(END_START_CLIENT_STOPPED, kCleanUpReason,
                       "    TAVIX will be notified that it needs to clean up the environment.\n"
                       "    This is a temporary problem and so this job will be rescheduled for "
                       "another time.\n");
    case E_PROCESS_NOT_EXITED:
      return temporary(END_START_VM_ALREADY_RUNNING, kCleanUpReason,
                       "   NOTE: VM was already running.\n"
                       "    TAVIX will be notified that it needs to clean up the environment.\n"
                       "    This might be a temporary problem and so this job will be "
                       "rescheduled for another time.\n");
    case E_INVALID_PARAMETER:
      return temporary(END_START_UPGRADE_NEEDED, "Please upgrade TAVIX to the latest version.");
    case VBOX_SERVICE_UNAVAILABLE: {
      EXIT_PLAN p = fatal(END_RESTORE_SERVICE_LOST, E_EXEC,
                          "    VboxSvc crashed while attempting to restore the current snapshot.  "
                          "This is a critical\n"
                          "    operation and this job cannot be recovered.\n");
      p.keep_vm = true;
      p.has_code = true;
      p.code = rc;
      return p;
    }
    case VBOX_SESSION_LOCKED: {
      EXIT_PLAN p = temporary(END_START_SESSION_LOCKED, kCleanUpReason,
                              "   NOTE: VM session lock error encountered.\n"
                              "    TAVIX will be notified that it needs to clean up the "
                              "environment.\n"
                              "    This might be a temporary problem and so this job will be "
                              "rescheduled for another time.\n");
      p.has_code = true;
      p.code = rc;
      return p;
    }
    case E_TIMEOUT:
      // No process id, or a tool killed at the runner's limit: the runner
      // or start has already said why, so no note.
      return temporary(END_START_TIMED_OUT, kCleanUpReason);
    default:
      break;
  }
  if (vm.register_only_mode && rc == E_FOPEN) {
    // What --register_only registered is what it was asked for: keep it.
    EXIT_PLAN p = fatal(END_REGISTER_ONLY, rc);
    p.keep_vm = true;
    p.attach_logs = true;
    return p;
  }
  EXIT_PLAN plan;
  if (step == RUN_STEP_START && vm.start_wrote_vm_log) {
    // run() does not poll after a failed start, so the tail it left is
    // from before the start; the classifiers must see the start's own
    // lines.
    std::string tail;
    if (vm.read_vm_log(tail, true, kVmLogTailBytes) == 0) vm.vm_log_tail = tail;
    if (classify_by_vm_log(vm, plan)) return plan;
  }
  plan = fatal(END_START_FAILED, rc);
  plan.attach_logs = true;
  plan.has_code = true;
  plan.code = rc;
  return plan;
}

EXIT_PLAN classify_not_online(VBOX_BASE& vm, bool deadline_passed) {
  EXIT_PLAN plan;
  if (classify_by_vm_log(vm, plan)) return plan;
  if (deadline_passed) {
    plan = temporary(END_ONLINE_TIMEOUT,
                     "VM Hypervisor failed to enter an online state in a timely fashion.",
                     "   NOTE: VM failed to enter an online state within the timeout period.\n"
                     "    This might be a temporary problem and so this job will be rescheduled "
                     "for another time.\n");
    plan.attach_logs = true;
    return plan;
  }
  // Not online for no reason we know: a failure, never a success.
  return fatal(END_NOT_ONLINE, E_EXEC);
}

void leave(const EXIT_PLAN& plan, DRIVER_STATE& st, VBOX_BASE& vm) {
  DRIVER_ENV& env = driver_env();
  if (!plan.line.empty()) wrapper_log("%s", plan.line.c_str());
  if (plan.fatal) {
    // cleanup deletes the VM's logs with the VM: attach them first.
    if (plan.attach_logs) vm.report_hypervisor_logs(true);
    if (!plan.keep_vm) vm.cleanup();
    st.checkpoint.update(st.elapsed_time, st.cpu_time);
    if (!plan.note.empty()) wrapper_log("\n%s", plan.note.c_str());
    JOB_END end = finish_ending(plan.ending, plan.status);
    end_with_finish(plan.has_code ? with_code(end, plan.code) : end);
    return;
  }
  if (vm.vm_process_pid) {
    env.report_progress_ex(st.cpu_time, st.checkpoint_cpu_time, st.fraction_done, vm.vm_process_pid,
                           st.bytes_sent, st.bytes_received);
  }
  env.sleep(5);
  if (!plan.note.empty()) wrapper_log("\n%s", plan.note.c_str());
  if (plan.attach_logs) vm.report_hypervisor_logs(true);
  JOB_END end = temporary_ending(plan.ending, plan.delay, plan.reason);
  end_temporarily(plan.has_code ? with_code(end, plan.code) : end, false);
}

void keep_unsent_totals(bool unsent, const DRIVER_STATE& st, int vm_process_pid) {
  UNSENT_TOTALS& t = unsent_totals();
  t.unsent = unsent;
  if (!unsent) return;
  t.cpu = st.cpu_time;
  t.checkpoint_cpu = st.checkpoint_cpu_time;
  t.fraction = st.fraction_done;
  t.pid = vm_process_pid;
  t.sent = st.bytes_sent;
  t.received = st.bytes_received;
}

void log_ending(const JOB_END& end) {
  wrapper_log("%s", closing_line(end).c_str());
  if (end.has_code) log_code_name(end.code);
}

void end_temporarily(const JOB_END& end, bool is_notice) {
  hand_over_unsent_totals();
  DRIVER_ENV& env = driver_env();
  log_ending(end);
  const char* r = end.reason.empty() ? nullptr : end.reason.c_str();
  for (int attempt = 1; attempt <= kMarkerAttempts; attempt++) {
    if (env.temporary_exit(end.delay, r, is_notice) == 0) return;
    wrapper_log("ERROR: Could not write the temporary exit file (attempt %d of %d): %s", attempt,
                kMarkerAttempts, sys_error_text("fopen", "tavix_temporary_exit").c_str());
    if (attempt < kMarkerAttempts) env.sleep(1);
  }
  // Without the marker the client sees an exit without a result and starts
  // the job again, from the checkpoint and the VM state left behind. A
  // finish would lose all the volunteer's work on this job for a file
  // that could not be written; going on would ignore the reason to stop.
  wrapper_log(
      "ERROR: Exiting without the temporary exit file; the client will restart the job from "
      "its last checkpoint.");
  log_ending(exit_ending(END_TEMPORARY_EXIT_UNRECORDED, 0));
  env.exit_process(0);
}

void end_with_finish(const JOB_END& end) {
  hand_over_unsent_totals();
  log_ending(end);
  driver_env().finish(end.status, nullptr, false);
}

void end_with_finish_message(const JOB_END& end, const std::string& message, bool is_notice) {
  hand_over_unsent_totals();
  log_ending(end);
  driver_env().finish(end.status, message.c_str(), is_notice);
}

void save_checkpoint(DRIVER_STATE& st) {
  st.checkpoint.update(st.elapsed_time, st.cpu_time);
  driver_env().checkpoint_done();
}

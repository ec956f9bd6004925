// How the driver leaves: the classification of start failures (a `run`
// that failed, a VM not online after the start wait) and the two ways out,
// finish and temporary exit, with the steps each takes on the way.
//
// Every function here ends the process in the program; with a test's
// environment (driver_env.h) they return once the ending call was made.
#ifndef DRIVER_FAILURE_POLICY_H_
#define DRIVER_FAILURE_POLICY_H_

#include <string>

#include "driver/driver_state.h"
#include "lib/job_endings.h"

class VBOX_BASE;

// Hypervisor status codes the policy tells apart.
constexpr int VBOX_SESSION_LOCKED = static_cast<int>(0x80BB0007u);
constexpr int VBOX_SERVICE_UNAVAILABLE = static_cast<int>(0x800706BAu);  // RPC_S_SERVER_UNAVAILABLE
// `run` returns this when the client asked to quit or was lost meanwhile.
constexpr int RUN_CLIENT_STOPPED = -1000;

// What a classification decided.
struct EXIT_PLAN {
  std::string line;          // logged as one line first (empty: none)
  std::string note;          // logged with "\n%s" before leaving
  bool fatal = true;         // finish (true) or temporary exit
  bool keep_vm = false;      // on finish, leave the VM as it is
  bool attach_logs = false;  // report_hypervisor_logs(true) on the way out
  int status = 0;            // finish status
  std::string reason;        // temporary exit reason (empty: none)
  int delay = DEFAULT_RETRY_DELAY;
  JOB_ENDING ending = END_START_FAILED;  // for the closing line
  bool has_code = false;                 // the closing line names `code`
  int code = 0;
};

// `run` returned rc != 0 at the step it recorded (vm.run_failed_step).
// The hypervisor service lost at any step but the restore, and a
// registration check that never got an answer, leave as lost contact in
// the loop does (temporary). A start that failed is told apart by the VM
// log, read again first, but only when that start wrote it: an older log
// tells about an earlier start.
EXIT_PLAN classify_run_failure(int rc, VBOX_BASE& vm);

// The line the driver logs when it lost contact with the hypervisor.
extern const char* const LOST_HYPERVISOR_LINE;
// The VM is not online after the start wait; deadline_passed when the
// wait ran out.
EXIT_PLAN classify_not_online(VBOX_BASE& vm, bool deadline_passed);

// Carries the plan out.
void leave(const EXIT_PLAN& plan, DRIVER_STATE& st, VBOX_BASE& vm);

// The ways out. Each writes the job's closing line (log_ending) first.
// The runtime's temporary exit with end.delay and end.reason (empty: none).
// A marker file that cannot be written is tried again a few times; then
// the process ends without one (see the .cc for why).
void end_temporarily(const JOB_END& end, bool is_notice);
void end_with_finish(const JOB_END& end);
void end_with_finish_message(const JOB_END& end, const std::string& message, bool is_notice);

// The closing line: which ending this is, with its status or its delay and
// reason. Written once by every way out, as its last line before the
// runtime's exit call (the exit status 197 of start-up included), so that a
// reader of stderr.txt never has to guess how the process ended.
void log_ending(const JOB_END& end);

// Writes vbox_checkpoint.xml with the current times and tells the runtime.
void save_checkpoint(DRIVER_STATE& st);

// The network byte totals that have not reached the client yet (their
// report found the status slot still full), kept for the end: every ending
// above hands them over before the process goes, waiting a little for the
// client to take the slot's last report. Called by the main loop after each
// pass's report; `unsent` false forgets them.
void keep_unsent_totals(bool unsent, const DRIVER_STATE& st, int vm_process_pid);

#endif  // DRIVER_FAILURE_POLICY_H_

// The driver's values for the whole run: the job's clocks, progress, the
// command-line options, the init data copy and the restart record. One
// object, created by the main routine and handed to start-up, the main
// loop and the failure policy.
#ifndef DRIVER_DRIVER_STATE_H_
#define DRIVER_DRIVER_STATE_H_

#include <string>

#include "driver/command_line.h"
#include "driver/trigger_watch.h"
#include "formats/app_init_data.h"
#include "job/vbox_checkpoint.h"

constexpr int DEFAULT_RETRY_DELAY = 86400;  // one day
// The first checkpoint of a start waits a random 0 to 599 seconds beyond
// the interval, so that jobs started together do not checkpoint together.
constexpr int CHECKPOINT_OFFSET_RANGE = 600;

// Finish statuses the driver chooses itself. Every other status comes from
// the job file parser, from `run`, from the VM process or from the guest's
// completion file (0 means done).
// The client aborted the job, or the VM stopped before the job was done
// and its process left no exit status.
constexpr int FINISH_ABORTED = 194;
// The guest reported that it has not enough memory to finish.
constexpr int FINISH_GUEST_OUT_OF_MEMORY = 205;
// The guest's completion file has no exit status on its first line: for a
// minute while the guest ran, or when the VM had stopped.
constexpr int FINISH_COMPLETION_FILE_UNUSABLE = 207;

struct DRIVER_STATE {
  double elapsed_time = 0;
  double cpu_time = 0;
  double restored_cpu_time = 0;
  double checkpoint_elapsed_time = 0;
  double checkpoint_cpu_time = 0;
  double fraction_done = 0;
  // The progress file's last value and the elapsed time at which it last
  // changed (or this start began), for progress_timeout.
  double watched_fraction = -1;
  double fraction_changed_at = -1;
  double snapshot_interval = 0;
  double checkpoint_offset = 0;
  double trickle_interval = 0;
  double last_status_report = 0;
  double bytes_sent = 0;
  double bytes_received = 0;
  double network_poll_countdown = 600;
  bool network_totals_changed = false;
  int pass_count = 0;
  int retry_delay = DEFAULT_RETRY_DELAY;
  int completion_status = 0;
  bool notice = false;
  std::string message;

  COMMAND_LINE options;
  APP_INIT_DATA init_data;
  VBOX_CHECKPOINT checkpoint;

  // The report that gives the client the VM's process id has not been
  // taken yet (the status slot was still full); it is repeated each pass.
  bool pid_report_pending = false;
  // The client's suspension as last seen, so that a change is logged once.
  bool client_suspended = false;
  // The monotonic time at which the next pass starts: the end of the one
  // before, so that no time falls between two passes. Negative before the
  // first pass.
  double next_pass_start = -1;

  // What the guest's trigger files looked like at the last pass.
  TRIGGER_WATCH completion_watch{true};
  TRIGGER_WATCH temporary_exit_watch{false};
  // Monotonic time since which the VM has been in a state the controller
  // does not know; negative while its state is known.
  double unknown_state_since = -1;
  // The VM was found stopped while the job waits for its completion file:
  // the next pass looks for the file once more before the job ends.
  bool stopped_before_completion_file = false;
  // The last periodic checkpoint was postponed (SNAPSHOT_POSTPONED).
  bool checkpoint_postponed = false;
  // The hypervisor the main routine chose and why, logged at start-up.
  std::string hypervisor_choice;
};

#endif  // DRIVER_DRIVER_STATE_H_

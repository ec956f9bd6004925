// Lines that say which decision the driver took and why, beside the lines
// each step logs of itself: a project team reading stderr.txt sees which
// build ran, what the client asked for, whether a restart resumed work or
// started afresh, when checkpoints come, and which limits are in force.
#ifndef DRIVER_DECISION_LINES_H_
#define DRIVER_DECISION_LINES_H_

#include "driver/driver_state.h"

class VBOX_BASE;

// "Release: guestkeeper 0.1.0, source revision COMMIT" (--version's words).
void log_release();

// Before `run`: resumed from the checkpoint of elapsed time T, or no
// checkpoint and a guest that starts afresh.
void log_restart_plan(const DRIVER_STATE& st);

// After the offset is chosen: what it does to the first checkpoint.
void log_checkpoint_offset(const DRIVER_STATE& st);

// After the interval is set: the earliest elapsed time of the next
// checkpoint (the first one of the run while the offset is still owed).
void log_next_checkpoint(const DRIVER_STATE& st, const VBOX_BASE& vm);

// After a preference change: the CPU and network limits now in force.
void log_limits(const DRIVER_STATE& st);

// The client's suspension changed (suspended is the new state).
void log_suspension_request(bool suspended);

// The client asked to quit (or stopped sending heartbeats) or to abort;
// called before the VM is stopped.
void log_quit_request(bool lost_client, bool saves_state);
void log_abort_request();

#endif  // DRIVER_DECISION_LINES_H_

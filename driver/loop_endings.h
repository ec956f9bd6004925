// The main loop's steps that end the job: the client's quit and abort, the
// guest's completion and temporary-exit files, a VM that stopped or ran out
// of memory, and the job's duration reached.
#ifndef DRIVER_LOOP_ENDINGS_H_
#define DRIVER_LOOP_ENDINGS_H_

#include "driver/driver_state.h"
#include "lib/job_endings.h"

class VBOX_BASE;

// Each returns true when it ended the process.
bool end_on_client_request(DRIVER_STATE& st, VBOX_BASE& vm);  // quit, lost client, abort
// The trigger files, acted on once the guest has finished writing them
// (trigger_watch.h); a completion file without an exit status ends the job
// with FINISH_COMPLETION_FILE_UNUSABLE.
bool end_on_guest_request(DRIVER_STATE& st, VBOX_BASE& vm);
// A VM that stopped, was saved by another application, ran out of memory,
// or stays in a state the controller does not know. False with the VM not
// online when the state is to be looked at again next pass (a state not
// known yet for 30 seconds; a stop while the job waits for its completion
// file, whose next pass looks for the file once more).
bool end_on_vm_state(DRIVER_STATE& st, VBOX_BASE& vm);
bool end_on_duration(DRIVER_STATE& st, VBOX_BASE& vm);  // job_duration reached
// The progress file stood still for progress_timeout seconds of elapsed
// time (which only runs while the VM runs unpaused). Call after the pass
// read the progress.
bool end_on_no_progress(DRIVER_STATE& st, VBOX_BASE& vm);

// The finish status of a guest that stopped making progress.
constexpr int NO_PROGRESS_STATUS = 206;

// The reason of the temporary exits of a VM the driver can no longer manage.
extern const char* const UNMANAGEABLE_REASON;

// The temporary exit of a VM the driver can no longer manage (a pause or
// resume refused with the session lock): log the line, power the VM off,
// come back tomorrow.
void end_unmanageable(JOB_ENDING ending, const char* line, VBOX_BASE& vm);

#endif  // DRIVER_LOOP_ENDINGS_H_

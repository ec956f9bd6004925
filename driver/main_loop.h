// The main loop: one pass about every second from the moment the VM is
// online until the process ends. Each pass polls the VM, obeys the client,
// watches the guest's trigger files, follows suspension, charges time,
// reports progress, checkpoints, and ends the job when it is done.
#ifndef DRIVER_MAIN_LOOP_H_
#define DRIVER_MAIN_LOOP_H_

#include "driver/driver_state.h"

class VBOX_BASE;

// One pass. False when the process was ended (a test's environment returns
// from the ending call; in the program the process is gone by then).
bool main_loop_pass(DRIVER_STATE& st, VBOX_BASE& vm);

// Passes until the process ends; returns only with a test's environment.
void run_main_loop(DRIVER_STATE& st, VBOX_BASE& vm);

#endif  // DRIVER_MAIN_LOOP_H_

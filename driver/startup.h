// guestkeeper's start-up: from the banner to a VM that is online, with the
// init data handed to the guest and the first checkpoint written.
#ifndef DRIVER_STARTUP_H_
#define DRIVER_STARTUP_H_

#include "driver/driver_state.h"

class VBOX_BASE;

enum START_RESULT {
  START_MAIN_LOOP,  // the VM is online: run the main loop
  START_ENDED,      // the process was ended (only seen by tests)
  START_TIME_UP,    // the job had run its full duration before: exit 197
};

constexpr int EXIT_TIME_LIMIT_EXCEEDED = 197;

// The runtime has been started. Runs every start-up step on `vm`, which
// has just been constructed; failures end the process through the failure
// policy (failure_policy.h).
START_RESULT start_job(int argc, const char* const* argv, VBOX_BASE& vm, DRIVER_STATE& st);

// "Detected:" and "Feature:" lines that only report (steps 8 to 13).
void log_detections(VBOX_BASE& vm, DRIVER_STATE& st, bool standalone);

#endif  // DRIVER_STARTUP_H_

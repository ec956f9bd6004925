// One run of the client stand-in from slot preparation to the report: the
// library entry point that tavix-client and the end-to-end tests call.
//
// The run uses the program's clock (lib/clock.h), so GUESTKEEPER_TIME_SCALE
// speeds up the client's heartbeats, schedule and restart delays exactly as
// it speeds up the job's runtime.
#ifndef EMULATOR_CLIENT_CLIENT_SESSION_H_
#define EMULATOR_CLIENT_CLIENT_SESSION_H_

#include <signal.h>
#include <stdio.h>

#include "emulator/client/client_options.h"
#include "emulator/client/client_report.h"

// Exit statuses of a run (and of tavix-client).
constexpr int CLIENT_JOB_SUCCEEDED = 0;  // finished with status 0
constexpr int CLIENT_JOB_FAILED = 1;     // any other end of the job
constexpr int CLIENT_SETUP_FAILED = 2;   // bad options, job, program or work dir
// The client lost what the job sent or the run produced (a trickle or an
// upload not stored, the report not written), whatever the job's end.
constexpr int CLIENT_LOST_DATA = 3;

// Prepares the slot, creates the segment, starts the job program and
// serves it until the run ends (finish; quit or abort sent and the job
// gone; crash without restart; restart limit; timeout; interruption).
// Fills `report` and writes the report file (when its path is known).
// Returns one of the statuses above; data lost (report.lost) makes it
// CLIENT_LOST_DATA unless the run could not start at all.
// Setup failures leave no slot behind. `interrupted`, when given, is polled:
// a nonzero value sends <quit/> and ends the run once the job has gone
// (or kills it after 30 client seconds). Event lines and the live display
// go to `out`.
// Not reentrant within one process for the same work directory and slot.
int run_client(const CLIENT_OPTIONS& opts, CLIENT_REPORT& report,
               const volatile sig_atomic_t* interrupted = nullptr, FILE* out = stdout);

#endif  // EMULATOR_CLIENT_CLIENT_SESSION_H_

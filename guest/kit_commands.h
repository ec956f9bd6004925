// The commands of guestkeeper-guest. Each writes the file guestkeeper reads
// from the shared folder in the form guestkeeper reads it:
//   completion file      "STATUS\nNOTICE\n" then the message as given
//   temporary-exit file  "DELAY\nNOTICE\n" then the message as given
//   progress file        "FRACTION\n"
//   trickle file         the message body, named after its variety
//   upload file          the file's bytes, under the upload's name
// NOTICE is 1 with --notice, else 0. Every file is written to NAME.tmp in
// the same directory, synced and renamed over NAME.
#ifndef GUEST_KIT_COMMANDS_H_
#define GUEST_KIT_COMMANDS_H_

#include "guest/kit_options.h"

// Exit statuses.
constexpr int KIT_OK = 0;
constexpr int KIT_FAILED = 1;  // the reason went to standard error
constexpr int KIT_USAGE_ERROR = 2;

// Runs options.command; returns the exit status.
int run_kit_command(const KIT_OPTIONS& options);

#endif  // GUEST_KIT_COMMANDS_H_

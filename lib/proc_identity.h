// Who a process is, from /proc: its owner, when it started and its
// arguments. Used before a signal or a priority change reaches a process
// whose id came from outside (a log file): the id may name a bystander.
#ifndef LIB_PROC_IDENTITY_H_
#define LIB_PROC_IDENTITY_H_

#include <sys/types.h>

#include <string>
#include <vector>

struct PROCESS_IDENTITY {
  uid_t owner = 0;                     // the owner of /proc/PID (the real user)
  double start_epoch = 0;              // wall-clock seconds (real, unscaled)
  std::vector<std::string> arguments;  // /proc/PID/cmdline, argv[0] first
};

// False when the process does not exist or one of its files cannot be read
// (a zombie has an empty command line: false too).
bool read_process_identity(int pid, PROCESS_IDENTITY& out);

// The real wall clock in seconds, as the kernel's process start times are
// counted (never scaled for tests: it is compared with those times).
double real_epoch_seconds();

#endif  // LIB_PROC_IDENTITY_H_

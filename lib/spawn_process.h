// The one way the program starts another program: an argument vector (never
// a shell), standard input from /dev/null, every descriptor above 2 closed
// in the child, and an exec failure reported to the caller with its errno.
// Safe in a threaded process: between fork and exec the child makes only
// async-signal-safe calls.
#ifndef LIB_SPAWN_PROCESS_H_
#define LIB_SPAWN_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

struct SPAWN_OPTIONS {
  // Directory the child changes to; empty: the caller's.
  std::string dir;
  // Look the program (argv[0]) up on PATH when it holds no '/'. The lookup
  // is done in the parent, before fork.
  bool search_path = false;
  // The file to execute, when the caller found it already (argv[0] is
  // still the name the program sees); search_path is then not used.
  std::string program;
  // Standard output and standard error of the child joined into one pipe
  // whose read end (close-on-exec) is returned in SPAWNED_CHILD::output_fd.
  // Otherwise the child keeps the caller's descriptors 1 and 2.
  bool capture_output = false;
  // Standard output and standard error appended to this file instead
  // (ignored with capture_output; empty: inherited).
  std::string output_file;
  // Put the child in a process group of its own.
  bool new_process_group = false;
  // Put the child in a session of its own (setsid): no signal sent to this
  // program's group or session, and no hang-up of its terminal, reaches it.
  // Takes precedence over new_process_group (a new session is a new group).
  bool new_session = false;
};

struct SPAWNED_CHILD {
  pid_t pid = -1;      // the child, for the caller to wait for or kill
  int output_fd = -1;  // read end of the output pipe (capture_output), owned by the caller
};

// Returns 0 with child filled in once the child has executed the program.
// E_FORK: a pipe or fork failed (error_number = errno; nothing started).
// E_EXEC: the program could not be executed (not found, not executable,
// the directory missing, the output file not writable, argv empty):
// error_number = the errno of the failed step (ENOENT, EACCES...), the
// child has been reaped and no descriptor is left open.
// The child starts with default signal handling and no signal blocked. A
// relative program path is taken from `dir` when one is given.
int spawn_process(const std::vector<std::string>& argv, const SPAWN_OPTIONS& options,
                  SPAWNED_CHILD& child, int& error_number);

// First executable file named name in the directories of PATH (a name
// holding '/' is returned as it is); empty when there is none. Without
// PATH: /bin and /usr/bin, never the current directory.
std::string find_on_path(const std::string& name);

// waitpid retried on EINTR; the raw wait status, or -1 (errno set).
int wait_child(pid_t pid);

#endif  // LIB_SPAWN_PROCESS_H_

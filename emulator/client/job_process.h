// The job program as the client runs it: started with an argument vector
// (never through a shell) in the slot directory, its standard output and
// error appended to the slot's stderr.txt, watched without blocking.
#ifndef EMULATOR_CLIENT_JOB_PROCESS_H_
#define EMULATOR_CLIENT_JOB_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

// The program to run: `given` when not empty (it must be an executable
// file), else "guestkeeper" beside this executable, else the first
// executable "guestkeeper" on PATH. The result is an absolute path, since
// the program runs in the slot directory. False with a message in error.
bool find_job_program(const std::string& given, std::string& path, std::string& error);

class JOB_PROCESS {
 public:
  JOB_PROCESS() = default;
  // A process still running is killed (SIGKILL) and reaped, so that no
  // job outlives the client that started it.
  ~JOB_PROCESS();
  JOB_PROCESS(const JOB_PROCESS&) = delete;
  JOB_PROCESS& operator=(const JOB_PROCESS&) = delete;

  // REQUIRES: not running. argv[0] is the program path. Returns 0, E_FORK,
  // or E_EXEC when the program could not be executed (error says why; the
  // child is reaped).
  int start(const std::string& program, const std::vector<std::string>& args,
            const std::string& dir, std::string& error);

  // True once the process has ended (reaped); wait_status as waitpid gives.
  bool poll_exit(int& wait_status);
  // Waits for the end. REQUIRES: running.
  void wait_exit(int& wait_status);

  // SIGKILL to the process (not its group). False when not running.
  bool kill_hard();
  // SIGTERM, for a polite end on the user's interrupt.
  bool terminate();
  // Any signal to the process. False when not running.
  bool send_signal(int signal);

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// "exit status N" or "killed by signal N".
std::string wait_status_text(int wait_status);

#endif  // EMULATOR_CLIENT_JOB_PROCESS_H_

// One run of the example job through the client stand-in, with the
// hypervisor stand-in in a home of its own, in a temporary tree that goes
// with the object. The benchmarks watch the run from outside: the
// guestkeeper process, its call log, its slot files.
#ifndef BENCH_JOB_RUN_H_
#define BENCH_JOB_RUN_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

struct JOB_RUN_OPTIONS {
  std::string program;                   // the job program (guestkeeper by default)
  long compute = 120;                    // guest seconds of each half of the computation
  long boot = 10;                        // guest seconds of the guest's boot
  std::vector<std::string> client_args;  // more tavix-client options (--at ...)
  std::vector<std::string> env;          // more environment for the client
  std::string comm;  // the job's command name when it differs from the program's
};

class JOB_RUN {
 public:
  explicit JOB_RUN(const std::string& prefix);
  ~JOB_RUN();
  JOB_RUN(const JOB_RUN&) = delete;
  JOB_RUN& operator=(const JOB_RUN&) = delete;

  // Writes the job and starts the client; false when that failed.
  bool start(const JOB_RUN_OPTIONS& options);
  // The guestkeeper process once the client has started it (0 before,
  // and after it has ended). Looked up until found once.
  pid_t job_pid();
  // Waits for the client; its exit status.
  int wait();
  bool running() const { return client_ > 0; }
  // True once the client has ended (reaped here; its status in `status`).
  bool ended(int& status);

  std::string root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string slot() const { return root_ + "/work/slots/0"; }
  std::string calls_log() const { return home() + "/emu-calls.log"; }
  double started_mono() const { return started_; }

 private:
  std::string root_;
  std::string program_name_;
  pid_t client_ = 0;
  pid_t job_ = 0;
  bool found_once_ = false;  // the job is looked up once, not after it ended
  double started_ = 0;
};

// The environment every benchmark child gets: the stand-ins first on PATH.
std::string path_with_emulator();

}  // namespace bench

#endif  // BENCH_JOB_RUN_H_

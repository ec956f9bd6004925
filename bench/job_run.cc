/*
 * Runs one client process in a temporary tree and tracks it by two pids, client_ and job_, where 0
 * means none. start must succeed first; then job_pid can be polled for the client's child, and
 * either ended or wait reaps the client and clears client_. The destructor cleans up whatever is
 * still there.
 */
#include "bench/job_run.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_util.h"

namespace bench {

// The emulator directory comes first so that its tools win over installed ones of the same name.
std::string path_with_emulator() {
  const char* path = getenv("PATH");
  return emulator_dir() + ":" + (path ? path : "/usr/bin:/bin");
}

JOB_RUN::JOB_RUN(const std::string& prefix) : root_(make_temp_dir(prefix)) {}

JOB_RUN::~JOB_RUN() {
  if (client_ > 0) {
    kill(client_, SIGTERM);
    wait();
  }
  // A VM the run left behind (a benchmark stopped half-way) goes too.
  const pid_t vm = vm_process(home());
  // Comes before the tree is removed, and only after the client has ended.
  if (vm > 0) kill(vm, SIGKILL);
  if (!getenv("GK_BENCH_KEEP")) remove_tree(root_);
}

bool JOB_RUN::start(const JOB_RUN_OPTIONS& options) {
  if (root_.empty()) return false;
  const std::string job = root_ + "/job";
  mkdir(job.c_str(), 0755);
  mkdir(home().c_str(), 0755);
  if (!write_stretched_example_job(job, options.compute, options.boot)) return false;
  const std::string program =
      options.program.empty() ? bin_dir() + "/guestkeeper" : options.program;
  // Cut to the 15 characters Linux keeps of a command name, since find_child compares exactly:
  // bench-exec-stamp is looked up as bench-exec-stam.
  program_name_ =
      options.comm.empty() ? program.substr(program.rfind('/') + 1).substr(0, 15) : options.comm;
  std::vector<std::string> argv = {bin_dir() + "/tavix-client",
                                   "--job",
                                   job,
                                   "--work",
                                   root_ + "/work",
                                   "--program",
                                   program,
                                   "--display",
                                   "quiet"};
  argv.insert(argv.end(), options.client_args.begin(), options.client_args.end());
  std::vector<std::string> env = {"VBOX_USER_HOME=" + home(), "PATH=" + path_with_emulator()};
  env.insert(env.end(), options.env.begin(), options.env.end());
  started_ = mono_now();
  client_ = start_program(argv, env, root_ + "/client.log");
  return client_ > 0;
}

pid_t JOB_RUN::job_pid() {
  // Signal 0 only tests that the pid exists, which a zombie still passes; sample_process rules
  // that out.
  if (job_ > 0 && kill(job_, 0) == 0) {
    PROC_SAMPLE s;
    if (sample_process(job_, s)) return job_;
    job_ = 0;
    return 0;
  }
  if (job_ > 0) {
    job_ = 0;
    return 0;
  }
  if (client_ <= 0 || found_once_) return 0;
  job_ = find_child(client_, program_name_);
  found_once_ = job_ > 0;
  return job_;
}

// Does not block. status is set only by the call that reaps the client; a later call returns true
// and leaves it alone.
bool JOB_RUN::ended(int& status) {
  if (client_ <= 0) return true;
  int raw = 0;
  if (waitpid(client_, &raw, WNOHANG) != client_) return false;
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  client_ = 0;
  job_ = 0;
  return true;
}

int JOB_RUN::wait() {
  if (client_ <= 0) return -1;
  const int status = wait_program(client_);
  // The reaped pid may be reused, so it is forgotten before the destructor could signal it.
  client_ = 0;
  return status;
}

}  // namespace bench

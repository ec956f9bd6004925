/*
 * Finds the job program and carries one child process from its start to its reaping. pid_ is the
 * only state: start sets it after a successful spawn, the signal calls act only while it is
 * positive, and poll_exit and wait_exit reset it to -1. Without that reset a later signal could
 * reach a stranger, since the system may reuse the pid of a reaped process.
 */
#include "emulator/client/job_process.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/spawn_process.h"

namespace {

// A directory can carry the execute bit too, hence the test for a regular file; stat follows
// links, so a link to a program passes.
bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string absolute(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}

std::string own_directory() {
  char buf[PATH_MAX];
  // readlink does not terminate what it writes, so one byte is kept back for the null added below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  std::string self = buf;
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? "" : self.substr(0, slash);
}

}  // namespace

bool find_job_program(const std::string& given, std::string& path, std::string& error) {
  if (!given.empty()) {
    if (!is_executable_file(given)) {
      error = "job program " + given + " is not an executable file";
      return false;
    }
    path = absolute(given);
    return true;
  }
  const std::string beside = own_directory() + "/guestkeeper";
  if (is_executable_file(beside)) {
    path = beside;
    return true;
  }
  const char* env = getenv("PATH");
  std::string dirs = env ? env : "";
  size_t start = 0;
  // The bound is inclusive so that the last entry, which no colon follows, is handled like the
  // others. For "/a:/b" the entries start at 0 and 3, then start becomes 6, past the size of 5,
  // and the loop ends. Empty entries are skipped.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/guestkeeper";
      if (is_executable_file(candidate)) {
        path = absolute(candidate);
        return true;
      }
    }
    start = end + 1;
  }
  error =
      "guestkeeper not found beside tavix-client or on PATH; "
      "give it with --program";
  return false;
}

JOB_PROCESS::~JOB_PROCESS() {
  if (running()) {
    int status = 0;
    // The kill has to come first, because wait_exit blocks until the child has ended.
    kill_hard();
    wait_exit(status);
  }
}

int JOB_PROCESS::start(const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir, std::string& error) {
  std::vector<std::string> argv;
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  SPAWN_OPTIONS options;
  options.dir = dir;
  options.output_file = dir + "/stderr.txt";
  // A group of its own: a Ctrl-C at the terminal reaches the client, which
  // asks the job to quit, instead of killing the job outright.
  options.new_process_group = true;
  SPAWNED_CHILD child;
  int error_number = 0;
  const int rc = spawn_process(argv, options, child, error_number);
  if (rc) {
    error = "cannot run " + program + ": " + strerror(error_number);
    return rc;
  }
  pid_ = child.pid;
  return 0;
}

bool JOB_PROCESS::poll_exit(int& wait_status) {
  if (!running()) return false;
  pid_t r;
  do {
    // With WNOHANG the result is 0 while the child still runs, and pid_ must then stay as it is
    // for the next poll.
    r = waitpid(pid_, &wait_status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  pid_ = -1;  // ended, or (r < 0) not our child any more
  if (r < 0) wait_status = 0;
  return true;
}

void JOB_PROCESS::wait_exit(int& wait_status) {
  pid_t r;
  do {
    r = waitpid(pid_, &wait_status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) wait_status = 0;
  pid_ = -1;
}

// The running() test also keeps pid_ == -1 away from kill, which would take it as every process
// the user may signal.
bool JOB_PROCESS::kill_hard() { return running() && kill(pid_, SIGKILL) == 0; }

bool JOB_PROCESS::terminate() { return send_signal(SIGTERM); }

bool JOB_PROCESS::send_signal(int signal) { return running() && kill(pid_, signal) == 0; }

std::string wait_status_text(int wait_status) {
  // WEXITSTATUS means something only after a normal exit, so death by a signal is tested first.
  if (WIFSIGNALED(wait_status)) return "killed by signal " + std::to_string(WTERMSIG(wait_status));
  return "exit status " + std::to_string(WEXITSTATUS(wait_status));
}

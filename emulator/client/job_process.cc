#include "emulator/client/job_process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_codes.h"

namespace {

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
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  std::string self = buf;
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? "" : self.substr(0, slash);
}

// Everything between fork and exec uses async-signal-safe calls only: the
// library may run inside a threaded test program.
[[noreturn]] void run_child(const char* program, char* const* argv, const char* dir,
                            int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // A group of its own: a Ctrl-C at the terminal reaches the client, which
  // asks the job to quit, instead of killing the job outright.
  setpgid(0, 0);
  int err = 0;
  if (chdir(dir) != 0) err = errno;
  if (!err) {
    int in = open("/dev/null", O_RDONLY);
    int log = open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || log < 0) {
      err = errno;
    } else {
      dup2(in, 0);
      dup2(log, 1);
      dup2(log, 2);
      if (in > 2) close(in);
      if (log > 2) close(log);
      execv(program, argv);
      err = errno;
    }
  }
  ssize_t ignored = write(report_fd, &err, sizeof(err));
  (void)ignored;
  _exit(127);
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
    kill_hard();
    wait_exit(status);
  }
}

int JOB_PROCESS::start(const std::string& program, const std::vector<std::string>& args,
                       const std::string& dir, std::string& error) {
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + strerror(errno);
    return E_FORK;
  }
  pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return E_FORK;
  }
  if (pid == 0) run_child(program.c_str(), argv.data(), dir.c_str(), fds[1]);
  ::close(fds[1]);
  // The pipe closes on a successful exec; four bytes mean exec failed.
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(fds[0], &child_errno, sizeof(child_errno));
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  pid_ = pid;
  if (n == static_cast<ssize_t>(sizeof(child_errno))) {
    int status = 0;
    wait_exit(status);
    error = "cannot run " + program + ": " + strerror(child_errno);
    return E_EXEC;
  }
  return 0;
}

bool JOB_PROCESS::poll_exit(int& wait_status) {
  if (!running()) return false;
  pid_t r;
  do {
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

bool JOB_PROCESS::kill_hard() { return running() && kill(pid_, SIGKILL) == 0; }

bool JOB_PROCESS::terminate() { return running() && kill(pid_, SIGTERM) == 0; }

std::string wait_status_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "killed by signal " + std::to_string(WTERMSIG(wait_status));
  return "exit status " + std::to_string(WEXITSTATUS(wait_status));
}

#include "lib/spawn_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_codes.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Marks every descriptor from 3 up close-on-exec, so that they are gone in
// the program while the error pipe still works until exec.
void mark_descriptors_cloexec() {
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void write_errno(int fd, int err) {
  ssize_t ignored;
  do {
    ignored = write(fd, &err, sizeof(err));
  } while (ignored < 0 && errno == EINTR);
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_child(const char* program, char* const* argv, const SPAWN_OPTIONS& o,
                            int out_fd, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGCHLD, SIGQUIT}) signal(sig, SIG_DFL);
  if (o.new_process_group) setpgid(0, 0);
  int err = 0;
  if (!o.dir.empty() && chdir(o.dir.c_str()) != 0) err = errno;
  if (!err) {
    int in = open("/dev/null", O_RDONLY);
    if (in < 0) {
      err = errno;
    } else {
      dup2(in, 0);
      if (in > 2) close(in);
    }
  }
  if (!err && out_fd >= 0) {
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    if (out_fd > 2) close(out_fd);
  }
  if (!err) {
    mark_descriptors_cloexec();
    execv(program, argv);
    err = errno;
  }
  write_errno(report_fd, err);
  _exit(127);
}

}  // namespace

std::string find_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = getenv("PATH");
  std::string dirs = env ? env : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

int wait_child(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : status;
}

int spawn_process(const std::vector<std::string>& argv, const SPAWN_OPTIONS& options,
                  SPAWNED_CHILD& child, int& error_number) {
  child = SPAWNED_CHILD();
  error_number = 0;
  std::string program = argv.empty() ? "" : argv[0];
  if (options.search_path) {
    program = find_on_path(program);
    if (program.empty()) {
      error_number = ENOENT;
      return E_EXEC;
    }
  }
  std::vector<std::string> words(argv);
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(&w[0]);
  args.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error_number = errno;
    return E_FORK;
  }
  int out[2] = {-1, -1};
  if (options.capture_output) {
    if (pipe2(out, O_CLOEXEC) != 0) {
      error_number = errno;
      close(report[0]);
      close(report[1]);
      return E_FORK;
    }
  } else if (!options.output_file.empty()) {
    out[1] = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out[1] < 0) {
      error_number = errno;
      close(report[0]);
      close(report[1]);
      return E_EXEC;
    }
  }
  pid_t pid = fork();
  if (pid < 0) {
    error_number = errno;
    for (int fd : {report[0], report[1], out[0], out[1]})
      if (fd >= 0) close(fd);
    return E_FORK;
  }
  if (pid == 0) run_child(program.c_str(), args.data(), options, out[1], report[1]);
  close(report[1]);
  if (out[1] >= 0) close(out[1]);
  // The report pipe closes on a successful exec; four bytes mean it failed.
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_errno, sizeof(child_errno));
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof(child_errno))) {
    if (out[0] >= 0) close(out[0]);
    wait_child(pid);
    error_number = child_errno;
    return E_EXEC;
  }
  child.pid = pid;
  child.output_fd = out[0];
  return 0;
}

#include "lib/spawn_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/error_codes.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

// What execvp searches when PATH is not set: never the current directory.
const char kDefaultPath[] = "/bin:/usr/bin";

// 0 when path is an executable regular file; else the errno exec would
// give (EACCES for a file that may not be executed).
int executable_error(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) return EACCES;
  return 0;
}

// The first executable file named name on PATH; empty with error ENOENT
// when there is none, or EACCES when only files that may not be executed
// were found (as execvp reports it).
std::string search_path(const std::string& name, int& error) {
  error = 0;
  if (name.find('/') != std::string::npos) return name;
  error = ENOENT;
  if (name.empty()) return "";
  const char* env = getenv("PATH");
  const std::string dirs = env ? env : kDefaultPath;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    int e = executable_error(candidate);
    if (e == 0) {
      error = 0;
      return candidate;
    }
    if (e == EACCES) error = EACCES;
    start = end + 1;
  }
  return "";
}

// Marks every descriptor from 3 up close-on-exec, so that they are gone in
// the program while the error pipe still works until exec.
void mark_descriptors_cloexec() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Older kernels: every descriptor the limit allows.
  struct rlimit rl;
  int max = 65536;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    max = rl.rlim_cur > static_cast<rlim_t>(1 << 30) ? 1 << 30 : static_cast<int>(rl.rlim_cur);
  }
  for (int fd = 3; fd < max; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// A descriptor that may be 0, 1 or 2 (the caller started without them)
// would be overwritten by the dup2 calls below: move it out of the way.
int above_standard(int fd, bool cloexec) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
  return moved < 0 ? fd : moved;
}

// Between fork and exec: async-signal-safe calls only (no stdio, no
// allocation: another thread of the caller may have held those locks at
// the fork, and they stay held for ever in the child).
// The child runs on the caller's memory until exec (vfork), so a failure
// is reported by storing its errno in `report`, which the caller reads once
// vfork returns: no pipe to make, read and close for every start.
[[noreturn]] void run_child(const char* program, char* const* argv, const SPAWN_OPTIONS& o,
                            int out_fd, volatile int* report) {
  // Every signal is blocked (the caller blocked them around fork): the
  // caller's handlers must not run here. Give the program default
  // dispositions for the caller's handlers and for the signals the caller
  // may ignore, then unblock.
  struct sigaction dfl;
  dfl.sa_handler = SIG_DFL;
  dfl.sa_flags = 0;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) continue;
    bool reset_ignored = sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGHUP ||
                         sig == SIGALRM || sig == SIGCHLD || sig == SIGQUIT;
    if (old.sa_handler == SIG_DFL || (old.sa_handler == SIG_IGN && !reset_ignored)) continue;
    sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  out_fd = above_standard(out_fd, false);
  if (o.new_session) {
    setsid();
  } else if (o.new_process_group) {
    setpgid(0, 0);
  }
  int err = 0;
  if (!o.dir.empty() && chdir(o.dir.c_str()) != 0) err = errno;
  if (!err) {
    int in = open("/dev/null", O_RDONLY);
    if (in < 0) {
      err = errno;
    } else if (in != 0) {
      if (dup2(in, 0) < 0) err = errno;
      close(in);
    }
  }
  if (!err && out_fd >= 0) {
    if (dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0) err = errno;
    close(out_fd);
  }
  if (!err) {
    mark_descriptors_cloexec();
    execv(program, argv);
    err = errno;
  }
  *report = err;
  _exit(127);
}

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace

std::string find_on_path(const std::string& name) {
  int ignored;
  return search_path(name, ignored);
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
  if (argv.empty()) {
    error_number = EINVAL;
    return E_EXEC;
  }
  std::string program = options.program.empty() ? argv[0] : options.program;
  if (options.search_path && options.program.empty()) {
    program = search_path(program, error_number);
    if (program.empty()) return E_EXEC;
  }
  // Built before fork: the child may not allocate.
  std::vector<char*> args;
  for (const std::string& w : argv) args.push_back(const_cast<char*>(w.c_str()));
  args.push_back(nullptr);

  int out[2] = {-1, -1};
  if (options.capture_output) {
    if (pipe2(out, O_CLOEXEC) != 0) {
      error_number = errno;
      return E_FORK;
    }
  } else if (!options.output_file.empty()) {
    out[1] = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out[1] < 0) {
      error_number = errno;
      return E_EXEC;
    }
  }
  // No handler of this process may run in the child before exec.
  sigset_t all, old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  // vfork: the parent's page tables are neither copied nor made
  // copy-on-write, which fork made the larger part of a state query's cost
  // once a second. The child runs on the caller's memory until exec, so
  // run_child keeps to its own stack and async-signal-safe calls, and
  // resets the handlers in its own copy of the signal table.
  volatile int child_errno = 0;
  pid_t pid = vfork();
  if (pid == 0) run_child(program.c_str(), args.data(), options, out[1], &child_errno);
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) {
    error_number = fork_errno;
    close_all({out[0], out[1]});
    return E_FORK;
  }
  // Also here, so that the group exists before the caller can signal it.
  if (options.new_process_group && !options.new_session) setpgid(pid, pid);
  close_all({out[1]});
  // vfork returned: the child has executed the program, or stored why not.
  if (child_errno != 0) {
    close_all({out[0]});
    wait_child(pid);
    error_number = child_errno;
    return E_EXEC;
  }
  child.pid = pid;
  child.output_fd = out[0];
  return 0;
}

// The floor guestkeeper's running cost is measured against: the least a
// supervisor of one VM can do and still notice a state change within a
// second. One thread ticks every 0.1 s (as the runtime's timer thread does);
// the main thread runs the state query once a second through posix_spawn,
// reads its output to the end and finds the state line. Nothing else.
//   bench-reference-supervisor VBOXMANAGE VM_NAME [--with-alarm]
// Runs on the scaled clock (GUESTKEEPER_TIME_SCALE) until SIGTERM; prints
// the number of queries and ticks when it ends.
// --with-alarm adds what the client runtime prescribes on top: an interval
// timer sending SIGALRM to the main thread every 0.1 s, whose handler
// samples the process's CPU time. It shows how much of guestkeeper's cost
// that signal alone accounts for.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "lib/clock.h"

extern char** environ;

namespace {

std::atomic<bool> stop_requested{false};

void on_term(int) { stop_requested = true; }

volatile double cpu_sample = 0;

void on_alarm(int) {
  const int saved_errno = errno;
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    cpu_sample = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
  }
  errno = saved_errno;
}

void start_alarm() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_alarm;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, nullptr);
  const double real = 0.1 / time_scale();
  struct itimerval value;
  value.it_interval.tv_sec = static_cast<time_t>(real);
  value.it_interval.tv_usec = static_cast<suseconds_t>((real - value.it_interval.tv_sec) * 1e6);
  value.it_value = value.it_interval;
  setitimer(ITIMER_REAL, &value, nullptr);
}

// One state query; true when the output held the state line.
bool query_state(const char* vboxmanage, const char* vm_name) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  char* argv[] = {const_cast<char*>(vboxmanage),          const_cast<char*>("-q"),
                  const_cast<char*>("showvminfo"),        const_cast<char*>(vm_name),
                  const_cast<char*>("--machinereadable"), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, vboxmanage, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  bool found = false;
  if (rc == 0) {
    char buf[4096];
    std::string out;
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out.append(buf, n);
    }
    found = out.find("VMState=\"") != std::string::npos;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(fds[0]);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const bool with_alarm = argc == 4 && strcmp(argv[3], "--with-alarm") == 0;
  if (argc != 3 && !with_alarm) {
    fprintf(stderr, "usage: bench-reference-supervisor VBOXMANAGE VM_NAME [--with-alarm]\n");
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);

  std::atomic<long> ticks{0};
  std::thread ticker([&] {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    while (!stop_requested) {
      sleep_seconds(0.1);
      ++ticks;
    }
  });
  if (with_alarm) start_alarm();
  long queries = 0, answered = 0;
  while (!stop_requested) {
    const double start = monotonic_seconds();
    answered += query_state(argv[1], argv[2]) ? 1 : 0;
    ++queries;
    sleep_seconds(1 - (monotonic_seconds() - start));
  }
  ticker.join();
  printf("queries %ld answered %ld ticks %ld\n", queries, answered, ticks.load());
  return 0;
}

// The floor guestkeeper's running cost is measured against: the least a
// supervisor of one VM can do and still notice a state change within a
// second. One thread ticks every 0.1 s (as the runtime's timer thread does);
// the main thread runs the state query once a second through posix_spawn,
// reads its output to the end and finds the state line. Nothing else.
//   bench-reference-supervisor VBOXMANAGE VM_NAME
// Runs on the scaled clock (GUESTKEEPER_TIME_SCALE) until SIGTERM; prints
// the number of queries and ticks when it ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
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
  if (argc != 3) {
    fprintf(stderr, "usage: bench-reference-supervisor VBOXMANAGE VM_NAME\n");
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);

  std::atomic<long> ticks{0};
  std::thread ticker([&] {
    while (!stop_requested) {
      sleep_seconds(0.1);
      ++ticks;
    }
  });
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

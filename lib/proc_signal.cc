#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/proc_util.h"

namespace {

// kill() with 0, -1 or a negative id reaches whole groups or every process,
// and 1 is init; none of them is ever a descendant to signal.
bool safe_target(int pid) { return pid > 1 && pid != getpid(); }

void signal_each(const std::vector<int>& ids, int sig) {
  for (int id : ids) {
    if (safe_target(id)) kill(id, sig);
  }
}

// True when a non-blocking waitpid on one of the ids succeeds, i.e. one of
// them is still (or was until just now) a child of this process.
bool any_waitable(const std::vector<int>& ids) {
  for (int id : ids) {
    if (!safe_target(id)) continue;
    int status;
    if (waitpid(id, &status, WNOHANG) >= 0) return true;
  }
  return false;
}

}  // namespace

void pause_descendants(bool resume) {
  std::vector<int> ids;
  list_descendants(getpid(), ids);
  signal_each(ids, resume ? SIGCONT : SIGSTOP);
}

void terminate_descendants(int child_pid) {
  std::vector<int> ids;
  list_descendants(getpid(), ids);
  if (child_pid == 0) {
    signal_each(ids, SIGTERM);
    return;
  }
  if (std::find(ids.begin(), ids.end(), child_pid) != ids.end() && safe_target(child_pid)) {
    kill(child_pid, SIGTERM);
  }
  for (int i = 0; i < 10; i++) {
    if (!any_waitable(ids)) return;
    sleep_seconds(1);
  }
  signal_each(ids, SIGTERM);
  list_descendants(getpid(), ids);
  signal_each(ids, SIGTERM);
}

bool process_exists(int pid) {
  // Signal 0 to 0 or a negative id would probe a whole group.
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno != ESRCH;
}

bool process_alive(int pid) {
  if (!process_exists(pid)) return false;
  // An ended process still answers the probe until its parent reaps it; a
  // powered-off VM whose parent never waits must not count as running.
  const char state = process_run_state(pid);
  return state != 'Z' && state != 'X';
}

int force_kill(int pid) {
  if (pid <= 1) return E_KILL;
  if (kill(pid, SIGKILL) == 0) return 0;
  return errno == ESRCH ? 0 : E_KILL;
}

int own_cpu_seconds(double& seconds) {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return E_GETRUSAGE;
  seconds = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
            ru.ru_stime.tv_usec / 1e6;
  return 0;
}

int wait_for_exit(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

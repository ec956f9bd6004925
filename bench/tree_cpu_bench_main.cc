// CPU time of the VM's process tree on a crowded host: the full /proc scan
// beside the walk through each thread's children files, in the same run.
//   bench-tree-cpu [--idle N] [--rounds R]
// N idle processes (default 2000) stand for the rest of the host; the tree
// is small: a root with three children, one of them with a child of its
// own, every member having burnt some CPU first so the sums are not zero.
// Both paths are timed alternately, R calls each, and every pair of results
// must agree: first among the host's own processes alone, then with the N
// idle ones added.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "lib/proc_util.h"

using namespace bench;

namespace {

void burn(double seconds) {
  struct timespec start, now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  volatile double x = 0;
  do {
    for (int i = 0; i < 10000; ++i) x = x + std::sqrt(static_cast<double>(i));
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 < seconds);
}

// A child that burns `cpu` seconds, starts `children` children of its own
// (each burning too, `grandchildren` below the first), then waits for a
// signal. Ends with its parent.
pid_t start_member(double cpu, int children, int grandchildren) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  burn(cpu);
  for (int i = 0; i < children; ++i) start_member(cpu, i == 0 ? grandchildren : 0, 0);
  for (;;) pause();
}

pid_t start_idle() {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) pause();
}

double thread_cpu() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Processes on the host now (numeric entries of /proc).
int host_processes() {
  int n = 0;
  DIR* d = opendir("/proc");
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
  }
  if (d) closedir(d);
  return n;
}

struct TIMING {
  double scan_wall = 0, scan_cpu = 0, walk_wall = 0, walk_cpu = 0, value = 0;
  int mismatches = 0, walk_unavailable = 0;
};

// Both paths alternately, `rounds` calls each, on the tree under root.
TIMING time_both(pid_t root, int rounds) {
  TIMING t;
  for (int r = 0; r < rounds; ++r) {
    double w = mono_now(), c = thread_cpu();
    const double scanned = tree_cpu_seconds_full_scan(root);
    t.scan_wall += mono_now() - w;
    t.scan_cpu += thread_cpu() - c;
    w = mono_now();
    c = thread_cpu();
    double walked = -1;
    if (!tree_cpu_seconds_from_children(root, walked)) ++t.walk_unavailable;
    t.walk_wall += mono_now() - w;
    t.walk_cpu += thread_cpu() - c;
    if (std::fabs(scanned - walked) > 1e-9) ++t.mismatches;
    t.value = scanned;
  }
  return t;
}

void print_timing(const std::string& host, const TIMING& t, int rounds, const char* goal,
                  bool judged) {
  print_row("tree_cpu_seconds: full scan / tree-only, CPU per call (" + host + ")",
            fmt("%.0f / %.1f us (%.0fx)", 1e6 * t.scan_cpu / rounds, 1e6 * t.walk_cpu / rounds,
                t.scan_cpu / t.walk_cpu),
            fmt("wall %.0f / %.1f us (%.0fx)", 1e6 * t.scan_wall / rounds,
                1e6 * t.walk_wall / rounds, t.scan_wall / t.walk_wall),
            goal, judged ? (t.scan_cpu >= 50 * t.walk_cpu ? "ok" : "MISS") : "-");
}

}  // namespace

int main(int argc, char** argv) {
  int idle = 2000, rounds = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--idle") idle = atoi(argv[i + 1]);
    if (arg == "--rounds") rounds = atoi(argv[i + 1]);
  }
  const pid_t root = start_member(0.05, 3, 1);
  // The tree is complete once all five members are there and its CPU time
  // stands still: every member has burnt its share and sleeps.
  std::vector<int> members;
  double before = -1;
  for (int wait = 0; wait < 100; ++wait) {
    sleep_real(0.1);
    list_descendants(root, members);
    const double now = tree_cpu_seconds_full_scan(root);
    if (members.size() >= 4 && now == before) break;
    before = now;
  }
  const int own = host_processes();
  const TIMING alone = time_both(root, rounds);

  std::vector<pid_t> crowd;
  for (int i = 0; i < idle; ++i) {
    const pid_t pid = start_idle();
    if (pid < 0) {
      perror("fork");
      break;
    }
    crowd.push_back(pid);
  }
  const TIMING crowded = time_both(root, rounds);
  kill(root, SIGKILL);
  waitpid(root, nullptr, 0);
  for (pid_t pid : crowd) kill(pid, SIGKILL);
  for (pid_t pid : crowd) waitpid(pid, nullptr, 0);

  print_timing(fmt("%zu idle processes + %zu in the tree, %d rounds", crowd.size(),
                   members.size() + 1, rounds),
               crowded, rounds, ">= 50x cheaper", true);
  print_timing(fmt("the host's own %d processes, the tree among them, %d rounds", own, rounds),
               alone, rounds, "-", false);
  const int mismatches = alone.mismatches + crowded.mismatches;
  const int unavailable = alone.walk_unavailable + crowded.walk_unavailable;
  print_row(
      "tree_cpu_seconds: both paths agree", fmt("%d of %d differ", mismatches, 2 * rounds),
      fmt("tree total %.2f s%s", crowded.value, unavailable ? ", children files missing" : ""),
      "same result", mismatches == 0 && unavailable == 0 ? "ok" : "MISS");
  return mismatches == 0 && unavailable == 0 ? 0 : 1;
}

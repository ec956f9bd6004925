// runtime_probe: runs the runtime in a process of its own, in the current
// (slot) directory, for the tests of exits, signals, the slot lock and the
// real timer thread. One scenario per run:
//
//   hold [MARKER]                start with guestkeeper's options, create
//                                MARKER ("holding"), then wait until killed
//                                or until "release" exists (runtime_exit(0))
//   wait_lock OPTIONS SECONDS    as watch, but between the two lock attempts
//                                create "lock_waiting" and wait for
//                                "lock_retry" instead of 35 seconds
//   idle OPTIONS                 start with OPTIONS, create "ready", and
//                                never look at the flags: only the
//                                runtime's own exit ends it
//   stdout_held OPTIONS          as idle, while another thread holds the
//                                lock of standard output for ever
//   slow_hook OPTIONS            start with OPTIONS and a timer hook that
//                                takes 20 seconds; finish(0) while it runs
//   watch OPTIONS SECONDS        start with OPTIONS (eight 0/1 digits), poll
//                                the status flags like the driver until
//                                quit_request or SECONDS (scaled) pass, then
//                                tavix_finish(flags seen, see below)
//   finish MAIN STATUS MESSAGE NOTICE
//   temporary DELAY REASON NOTICE
//                                MESSAGE / REASON "-" means none
//   segv | segv_in_exit          a segmentation fault, plain or inside
//                                runtime_exit(194)
//   sigpipe IGNORE               write to a pipe without reader; exit 0 when
//                                the write failed with EPIPE
//   flags WORD [HOME]            two set-ups with WORD (HOME set to HOME when
//                                given); "rc1 rc2" into result.txt
//   append                       set up with 0x227 and write one line
//   diag                         set up with 0x227, trace, cycle the log, and
//                                write the init data settings to result.txt
//   worker [signal]              forked-worker start; the worker finishes
//                                with 3 (or dies of SIGTERM) unless "hold"
//                                marks it to wait
//   alarm OPTIONS                start with OPTIONS, burn 0.3 s of CPU, and
//                                write to result.txt whether a SIGALRM
//                                handler and an interval timer are set,
//                                the CPU seconds burnt (getrusage) and
//                                process_cpu_seconds()
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "lib/clock.h"
#include "runtime/diagnostics.h"
#include "runtime/runtime_state.h"
#include "runtime/tavix.h"

namespace {

// Flags seen by `watch`, as its finish status.
constexpr int kSawSuspended = 1;
constexpr int kSawReread = 2;
constexpr int kSawNoHeartbeat = 4;
constexpr int kSawNetworkSuspended = 8;
constexpr int kStandalone = 16;

RUNTIME_OPTIONS parse_options(const char* digits) {
  int32_t w[8] = {0};
  for (int i = 0; i < 8 && digits[i]; i++) w[i] = digits[i] == '1';
  RUNTIME_OPTIONS o;
  o.normal_priority = w[0];
  o.is_main_program = w[1];
  o.watch_heartbeat = w[2];
  o.process_control = w[3];
  o.report_status = w[4];
  o.act_directly = w[5];
  o.fork_worker = w[6];
  o.child_processes = w[7];
  return o;
}

RUNTIME_OPTIONS guestkeeper_options() { return parse_options("01110000"); }

const char* text_or_null(const char* arg) { return strcmp(arg, "-") == 0 ? nullptr : arg; }

void touch(const char* path) {
  if (FILE* f = fopen(path, "w")) fclose(f);
}

void wait_for(const char* path) {
  while (access(path, F_OK) != 0) sleep_seconds(0.01);
}

int hold(const char* marker) {
  tavix_start_runtime(guestkeeper_options());
  touch(marker);
  wait_for("release");
  runtime_exit(0);
}

void gather(int& seen) {
  if (tavix_status.suspended) seen |= kSawSuspended;
  if (tavix_status.reread_app_info) {
    seen |= kSawReread;
    tavix_status.reread_app_info = 0;
  }
  if (tavix_status.no_heartbeat) seen |= kSawNoHeartbeat;
  if (tavix_status.network_suspended) seen |= kSawNetworkSuspended;
}

int watch(const char* options, double seconds) {
  tavix_start_runtime(parse_options(options));
  touch("ready");
  int seen = tavix_standalone_mode() ? kStandalone : 0;
  const double end = now_seconds() + seconds;
  while (now_seconds() < end && !tavix_status.quit_request) {
    gather(seen);
    sleep_seconds(0.05);
  }
  // Flags that came just before the quit still count.
  gather(seen);
  tavix_finish(seen);
}

int wait_lock(const char* options, double seconds) {
  runtime_state().lock_retry_wait = [] {
    touch("lock_waiting");
    wait_for("lock_retry");
  };
  return watch(options, seconds);
}

[[noreturn]] void idle(const char* options) {
  tavix_start_runtime(parse_options(options));
  touch("ready");
  // The main thread never looks at the flags: were it to see a quit and
  // finish by itself, the runtime's own exit would go untested.
  for (;;) sleep_seconds(1);
}

// The main thread's own flush would wait for the held lock: only an exit
// that needs no stream lock can end this process.
[[noreturn]] void stdout_held(const char* options) {
  std::atomic<bool> held{false};
  std::thread holder([&held] {
    flockfile(stdout);
    held = true;
    for (;;) sleep_seconds(1);
  });
  holder.detach();
  while (!held) sleep_seconds(0.01);
  idle(options);
}

std::atomic<bool> g_in_hook{false};

int slow_hook(const char* options) {
  tavix_set_timer_hook([] {
    g_in_hook = true;
    sleep_seconds(20);
  });
  tavix_start_runtime(parse_options(options));
  touch("ready");
  while (!g_in_hook) sleep_seconds(0.01);
  tavix_finish(0);
}

int finish(char** argv) {
  RUNTIME_OPTIONS o = guestkeeper_options();
  o.is_main_program = atoi(argv[0]);
  tavix_start_runtime(o);
  tavix_finish_with_message(atoi(argv[1]), text_or_null(argv[2]), atoi(argv[3]) != 0);
}

int temporary(char** argv) {
  tavix_start_runtime(guestkeeper_options());
  tavix_temporary_exit(atoi(argv[0]), text_or_null(argv[1]), atoi(argv[2]) != 0);
  return 99;  // only when the marker could not be written
}

// A store into a page without access rights: a real segmentation fault,
// which the sanitizers do not intercept as a null store.
void fault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) _exit(97);
  *static_cast<volatile int*>(page) = 1;
}

int segv_in_exit() {
  tavix_setup_diagnostics(0x227);
  atexit(fault);
  runtime_exit(194);
}

int sigpipe(bool ignore) {
  if (ignore) signal(SIGPIPE, SIG_IGN);
  tavix_setup_diagnostics(0x227);
  int fds[2];
  if (pipe(fds) != 0) return 2;
  close(fds[0]);
  const bool failed = write(fds[1], "x", 1) < 0 && errno == EPIPE;
  fprintf(stderr, "after the write\n");
  return failed ? 0 : 1;
}

int flags(const char* word, const char* home) {
  if (home) setenv("HOME", home, 1);
  int value = static_cast<int>(strtol(word, nullptr, 0));
  int rc1 = tavix_setup_diagnostics(value);
  int rc2 = tavix_setup_diagnostics(value);
  fprintf(stderr, "probe line\n");
  FILE* f = fopen("result.txt", "w");
  if (!f) return 2;
  fprintf(f, "%d %d\n", rc1, rc2);
  fclose(f);
  return 0;
}

int diag() {
  tavix_setup_diagnostics(0x227);
  diag_trace("first %d", 1);
  diagnostics_set_max_sizes(0, 10);
  int rc = cycle_logs();
  diag_trace("second %d", 2);
  FILE* f = fopen("result.txt", "w");
  if (!f) return 2;
  fprintf(f, "%d|%s|%d|%s|%x\n", rc, diagnostics_client_dir(), diagnostics_proxy_enabled(),
          diagnostics_proxy(), diagnostics_flags(0xffff));
  fclose(f);
  return 0;
}

int worker(bool die_of_signal) {
  RUNTIME_OPTIONS o = guestkeeper_options();
  o.fork_worker = 1;
  tavix_start_runtime(o);
  // Only the worker child gets here.
  touch("worker");
  while (access("hold", F_OK) == 0) sleep_seconds(0.1);
  if (die_of_signal) raise(SIGTERM);
  tavix_finish(3);
}

double own_cpu() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

int alarm_probe(const char* options) {
  tavix_start_runtime(parse_options(options));
  volatile unsigned long spin = 0;
  while (own_cpu() < 0.3) spin = spin + 1;
  // Two alarm periods, so that a running alarm has sampled the CPU burnt.
  sleep_seconds(0.25);
  const double burnt = own_cpu();
  const double reported = process_cpu_seconds();
  struct sigaction sa;
  sigaction(SIGALRM, nullptr, &sa);
  struct itimerval timer;
  getitimer(ITIMER_REAL, &timer);
  const bool timer_set = timer.it_interval.tv_sec || timer.it_interval.tv_usec;
  FILE* f = fopen("result.txt", "w");
  if (!f) return 2;
  fprintf(f, "%d %d %.3f %.3f\n", sa.sa_handler != SIG_DFL, timer_set, burnt, reported);
  fclose(f);
  runtime_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* what = argv[1];
  if (!strcmp(what, "hold")) return hold(argc >= 3 ? argv[2] : "holding");
  if (!strcmp(what, "watch") && argc >= 4) return watch(argv[2], atof(argv[3]));
  if (!strcmp(what, "wait_lock") && argc >= 4) return wait_lock(argv[2], atof(argv[3]));
  if (!strcmp(what, "idle") && argc >= 3) idle(argv[2]);
  if (!strcmp(what, "stdout_held") && argc >= 3) stdout_held(argv[2]);
  if (!strcmp(what, "slow_hook") && argc >= 3) return slow_hook(argv[2]);
  if (!strcmp(what, "finish") && argc >= 6) return finish(argv + 2);
  if (!strcmp(what, "temporary") && argc >= 5) return temporary(argv + 2);
  if (!strcmp(what, "segv")) {
    tavix_setup_diagnostics(0x227);
    fault();
    return 98;
  }
  if (!strcmp(what, "segv_in_exit")) return segv_in_exit();
  if (!strcmp(what, "sigpipe") && argc >= 3) return sigpipe(atoi(argv[2]) != 0);
  if (!strcmp(what, "flags") && argc >= 3) return flags(argv[2], argc >= 4 ? argv[3] : nullptr);
  if (!strcmp(what, "append")) {
    tavix_setup_diagnostics(0x227);
    fprintf(stderr, "after\n");
    return 0;
  }
  if (!strcmp(what, "diag")) return diag();
  if (!strcmp(what, "alarm") && argc >= 3) return alarm_probe(argv[2]);
  if (!strcmp(what, "worker")) return worker(argc >= 3 && !strcmp(argv[2], "signal"));
  return 100;
}

// The timer thread (client messages ten times a second, housekeeping once a
// second) and the SIGALRM handler on the main thread.
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include "formats/xml_parser.h"
#include "lib/clock.h"
#include "lib/proc_util.h"
#include "runtime/runtime_state.h"

namespace {

constexpr size_t kTimerStackBytes = 32768;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RUNTIME_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(RUNTIME_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Number right after `tag` in the message; the old value stays unless the
// conversion is clean and finite.
void read_size(const char* message, const char* tag, SHARED_WORD<double>& out) {
  const char* p = strstr(message, tag);
  if (!p) return;
  errno = 0;
  double v = strtod(p + strlen(tag), nullptr);
  if (errno == 0 && std::isfinite(v)) out = v;
}

void* timer_thread_main(void*) {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);

  RUNTIME_STATE& rt = runtime_state();
  double due = monotonic_seconds();
  for (;;) {
    due = next_tick_due(due, monotonic_seconds());
    const double wait = due - monotonic_seconds();
    if (wait > 0) sleep_seconds(wait);
    if (rt.timer_paused) continue;
    if (rt.finish_requested) {
      if (rt.options.report_status) send_timer_status_report();
      rt.timer_paused = true;  // the answer finish waits for
      continue;
    }
    if (!timer_tick()) break;
  }
  rt.timer_running = false;
  return nullptr;
}

// The exit the timer thread handed over (exit_pending seen set).
[[noreturn]] void exit_as_requested() {
  runtime_exit_from_signal(runtime_state().pending_exit_status);
}

// Standard output may hold buffered lines, and the alarm handler cannot
// flush it. Skipped when another thread holds the stream: waiting for it
// here could keep the exit from ever being handed over.
void flush_standard_output() {
  if (ftrylockfile(stdout) != 0) return;
  fflush_unlocked(stdout);
  funlockfile(stdout);
}

}  // namespace

double next_tick_due(double due, double now) {
  const double next = due + 1.0 / TICKS_PER_SECOND;
  return now - next > 1.0 ? now : next;
}

bool timer_tick() {
  RUNTIME_STATE& rt = runtime_state();
  const int32_t tick = rt.tick_count + 1;
  rt.tick_count = tick;
  if (!tavix_status.suspended) rt.running_ticks = rt.running_ticks + 1;

  if (rt.segment) {
    char message[SLOT_BYTES];
    if (rt.options.watch_heartbeat && slot_receive(rt.segment->heartbeat, message)) {
      handle_heartbeat_message(message);
    }
    if (rt.watch_trickle_down && slot_receive(rt.segment->trickle_down, message)) {
      if (strstr(message, "<have_trickle_down/>")) rt.have_trickle_down = true;
      if (strstr(message, "<upload_file_status/>")) handle_upload_file_status();
    }
    if (rt.options.process_control && slot_receive(rt.segment->control, message)) {
      if (!handle_control_message(message)) return false;
    }
  }

  if (tick % TICKS_PER_SECOND != 0) return true;

  {
    std::lock_guard<std::mutex> lock(rt.checkpoint_mutex);
    if (!rt.checkpoint_ready) {
      rt.checkpoint_countdown = rt.checkpoint_countdown - 1;
      if (rt.checkpoint_countdown <= 0) rt.checkpoint_ready = true;
    }
  }
  if (rt.options.watch_heartbeat && client_dead()) {
    runtime_message("timer handler: client dead, exiting\n");
    std::lock_guard<std::mutex> lock(rt.control_mutex);
    if (rt.options.act_directly && rt.critical_depth == 0) {
      request_exit(0);
      return false;
    }
    tavix_status.no_heartbeat = 1;
  }
  if (rt.options.report_status && !tavix_status.suspended) send_timer_status_report();
  if ((rt.have_new_trickle_up || rt.have_new_upload_file) && !rt.standalone) {
    send_trickle_notices();
  }
  if (void (*hook)() = rt.timer_hook.load()) hook();
  send_graphics_addresses();
  return true;
}

void handle_heartbeat_message(const char* message) {
  RUNTIME_STATE& rt = runtime_state();
  tavix_status.network_suspended = 0;
  if (strstr(message, "<heartbeat/>")) rt.heartbeat_deadline = rt.tick_count + HEARTBEAT_TICKS;
  read_size(message, "<wss>", tavix_status.wss);
  read_size(message, "<max_wss>", tavix_status.max_wss);
  bool suspend_network = false;
  if (line_flag(message, "suspend_network", suspend_network)) {
    tavix_status.network_suspended = suspend_network ? 1 : 0;
  }
}

bool handle_control_message(const char* message) {
  RUNTIME_STATE& rt = runtime_state();
  const bool act = rt.options.act_directly != 0;
  std::lock_guard<std::mutex> lock(rt.control_mutex);
  if (strstr(message, "<suspend/>")) {
    if (!act) {
      tavix_status.suspended = 1;
    } else if (rt.critical_depth > 0) {
      rt.deferred_suspend = true;
    } else {
      tavix_status.suspended = 1;
      rt.deferred_suspend = false;
      suspend_activities(false);
    }
  }
  if (strstr(message, "<resume/>")) {
    if (act) {
      if (tavix_status.suspended && rt.options.child_processes) pause_descendants(true);
      if (!tavix_status.suspended && rt.deferred_suspend) rt.deferred_suspend = false;
    }
    tavix_status.suspended = 0;
  }
  if (tavix_status.quit_request || strstr(message, "<quit/>")) {
    tavix_status.quit_request = 1;
    if (rt.critical_depth == 0 && act) {
      request_exit(0);
      return false;
    }
  }
  if (tavix_status.abort_request || strstr(message, "<abort/>")) {
    tavix_status.abort_request = 1;
    if (rt.critical_depth == 0 && act) {
      request_exit(194);
      return false;
    }
  }
  if (strstr(message, "<reread_app_info/>")) tavix_status.reread_app_info = 1;
  if (strstr(message, "<network_available/>")) rt.network_available = 1;
  return true;
}

bool client_dead() {
  RUNTIME_STATE& rt = runtime_state();
  const int32_t pid = rt.client_pid;
  if (pid) {
    if (rt.tick_count % CLIENT_PROBE_TICKS != 0) return false;
    if (kill(pid, 0) == 0 || errno != ESRCH) return false;
    runtime_message("TAVIX client no longer exists - exiting\n");
    return true;
  }
  if (rt.tick_count <= rt.heartbeat_deadline) return false;
  runtime_message("No heartbeat from client for 30 sec - exiting\n");
  return true;
}

void request_exit(int status) {
  RUNTIME_STATE& rt = runtime_state();
  if (rt.options.child_processes) terminate_descendants(0);
  flush_standard_output();
  rt.pending_exit_status = status;
  rt.exit_pending = true;
}

void suspend_activities(bool wait) {
  RUNTIME_STATE& rt = runtime_state();
  if (rt.options.child_processes) pause_descendants(false);
  if (wait) {
    while (tavix_status.suspended) sleep_seconds(1);
  }
}

int start_timer_thread() {
  RUNTIME_STATE& rt = runtime_state();
  rt.main_thread = pthread_self();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Sanitizer builds need far more stack than the thread's own work does:
  // they keep the default.
  if (!kSanitized) pthread_attr_setstacksize(&attr, kTimerStackBytes);
  pthread_t thread;
  rt.timer_running = true;
  int rc = pthread_create(&thread, &attr, timer_thread_main, nullptr);
  pthread_attr_destroy(&attr);
  if (rc) {
    rt.timer_running = false;
    char prefix[256];
    fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d", message_prefix(prefix, 256),
            rc);
    return rc;
  }
  pthread_detach(thread);
  return 0;
}

bool uses_alarm(const RUNTIME_OPTIONS& options) {
  return options.act_directly || options.report_status;
}

int start_interval_timer() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_alarm_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGALRM, &sa, nullptr) != 0) {
    perror("tavix start_timer_thread() sigaction");
    return -1;
  }
  // The interval follows the program's clock, so that ticks counted here
  // match scaled seconds like every other wait.
  const double real = 1.0 / TICKS_PER_SECOND / time_scale();
  struct itimerval value;
  value.it_interval.tv_sec = static_cast<time_t>(real);
  value.it_interval.tv_usec = static_cast<suseconds_t>((real - value.it_interval.tv_sec) * 1e6);
  if (value.it_interval.tv_sec == 0 && value.it_interval.tv_usec == 0) {
    value.it_interval.tv_usec = 1;
  }
  value.it_value = value.it_interval;
  // Set before the first signal can come: the handler's sample is the one
  // process_cpu_seconds gives from now on.
  runtime_state().alarm_running = true;
  if (setitimer(ITIMER_REAL, &value, nullptr) != 0) {
    runtime_state().alarm_running = false;
    perror("tavix start_timer_thread() setitimer");
    return -1;
  }
  return 0;
}

void on_alarm_signal(int) {
  RUNTIME_STATE& rt = runtime_state();
  const int saved_errno = errno;
  // The signal goes to the process: while the main thread holds it off, or
  // to a thread of the application's own, it may land elsewhere. What it
  // does (hold a suspended worker, end the process) belongs on the main
  // thread, where it waits until the main thread takes it.
  if (!pthread_equal(pthread_self(), rt.main_thread)) {
    pthread_kill(rt.main_thread, SIGALRM);
    errno = saved_errno;
    return;
  }
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    rt.cpu_sample = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                    usage.ru_stime.tv_usec / 1e6;
  }
  // Inside a critical section the exit waits for its end: the main thread
  // carries it out in tavix_leave_critical.
  if (rt.exit_pending && rt.critical_depth == 0) exit_as_requested();
  if (rt.options.act_directly) {
    // The worker is held here while suspended. A quit, abort or lost client
    // arriving meanwhile must still end the process: this handler cannot
    // run again until the loop ends.
    while (tavix_status.suspended && rt.critical_depth == 0) {
      sleep_seconds(1);
      if (rt.exit_pending) exit_as_requested();
    }
  }
  errno = saved_errno;
}

#include "driver/termination_signals.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "driver/failure_policy.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "runtime/tavix.h"

namespace {

const int kTerminatingSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler (any thread), read by the main and timer threads.
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void on_terminating_signal(int signal) {
  int none = 0;
  received.compare_exchange_strong(none, signal);
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a terminating signal";
  }
}

// Timer thread, once a second: the limit counts from the first second
// that sees the signal.
void enforce_quit_limit() {
  static double seen_at = -1;
  const int signal = received.load();
  if (signal == 0) return;
  const double now = monotonic_seconds();
  if (seen_at < 0) seen_at = now;
  if (now - seen_at < QUIT_AFTER_SIGNAL_LIMIT) return;
  static bool requested = false;
  if (requested) return;
  requested = true;
  wrapper_log("ERROR: The quit after %s did not end within %.0f seconds; exiting now.",
              signal_name(signal), QUIT_AFTER_SIGNAL_LIMIT);
  // The main thread is held in a hypervisor call that may never return, and
  // no alarm would hand it an exit: this thread ends the process itself, as
  // the quit does (a temporary exit: the restarted job finds its VM and
  // goes on from its checkpoint).
  log_ending(temporary_ending(END_CLIENT_QUIT, DEFAULT_RETRY_DELAY, std::string()));
  if (tavix_temporary_exit(DEFAULT_RETRY_DELAY, nullptr, false) != 0) {
    log_ending(exit_ending(END_TEMPORARY_EXIT_UNRECORDED, 0));
    exit(0);
  }
}

}  // namespace

int install_termination_handlers() {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = on_terminating_signal;
  sigemptyset(&action.sa_mask);
  // Restarted: the main thread's system calls go on; it looks at the flag
  // at its next pass or wait.
  action.sa_flags = SA_RESTART;
  for (int signal : kTerminatingSignals) {
    if (sigaction(signal, &action, nullptr) != 0) {
      wrapper_log("ERROR: %s", sys_error_text("sigaction", signal_name(signal)).c_str());
      return E_SIGNAL_OP;
    }
  }
  tavix_set_timer_hook(enforce_quit_limit);
  return 0;
}

int termination_signal() { return received.load(); }

bool quit_for_signal() {
  const int signal = received.load();
  if (signal == 0) return false;
  static bool logged = false;
  if (!logged) {
    logged = true;
    wrapper_log("Received %s: quitting.", signal_name(signal));
  }
  return true;
}

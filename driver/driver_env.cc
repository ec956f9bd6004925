/*
 * Passes the driver's outside calls on to the clock and the runtime, and holds the pointer that
 * selects which environment driver_env() returns.
 */
#include "driver/driver_env.h"

#include "formats/app_init_data.h"
#include "lib/clock.h"
#include "runtime/tavix.h"

double RUNTIME_ENV::now() { return now_seconds(); }
double RUNTIME_ENV::monotonic() { return monotonic_seconds(); }
void RUNTIME_ENV::sleep(double seconds) { sleep_seconds(seconds); }

void RUNTIME_ENV::load_init_data(APP_INIT_DATA& out) {
  // A file that cannot be read again leaves the runtime's copy as it was.
  tavix_load_init_data();
  // Copied after the reload, so that out receives the new values when the file could be read.
  tavix_copy_init_data(out);
}

bool RUNTIME_ENV::standalone_mode() { return tavix_standalone_mode(); }

int RUNTIME_ENV::report_progress(double cpu, double checkpoint_cpu, double fraction) {
  return tavix_report_progress(cpu, checkpoint_cpu, fraction);
}

int RUNTIME_ENV::report_progress_ex(double cpu, double checkpoint_cpu, double fraction, int pid,
                                    double bytes_sent, double bytes_received) {
  return tavix_report_progress_ex(cpu, checkpoint_cpu, fraction, pid, bytes_sent, bytes_received);
}

bool RUNTIME_ENV::checkpoint_due() { return tavix_checkpoint_due(); }
void RUNTIME_ENV::checkpoint_done() { tavix_checkpoint_done(); }

int RUNTIME_ENV::send_trickle_up(const char* variety, const char* text) {
  return tavix_send_trickle_up(variety, text);
}

void RUNTIME_ENV::update_graphics_status(double cpu, double elapsed, double fraction) {
  tavix_update_graphics_status(cpu, elapsed, fraction);
}

void RUNTIME_ENV::finish(int status, const char* message, bool is_notice) {
  tavix_finish_with_message(status, message, is_notice);
}

int RUNTIME_ENV::temporary_exit(int delay, const char* reason, bool is_notice) {
  return tavix_temporary_exit(delay, reason, is_notice);
}

void RUNTIME_ENV::exit_process(int status) { runtime_exit(status); }

namespace {

// Null stands for the real runtime, so the program needs no set-up call before it first uses
// driver_env().
DRIVER_ENV* current_env = nullptr;

}  // namespace

DRIVER_ENV& driver_env() {
  static RUNTIME_ENV runtime_env;
  // Chosen anew at each call; a reference kept from before a set_driver_env() still names the
  // earlier environment.
  return current_env ? *current_env : runtime_env;
}

// Only the pointer is stored, so a test must set null or another environment before its own is
// destroyed.
void set_driver_env(DRIVER_ENV* env) { current_env = env; }

// What the application calls around the timer machinery: status reports,
// checkpoint timing, critical sections and the small getters and setters.
#include <stdio.h>

#include "lib/error_codes.h"
#include "lib/str_util.h"
#include "runtime/runtime_state.h"

namespace {

void append_format(char* buf, size_t size, const char* format, double value) {
  char line[128];
  snprintf(line, sizeof(line), format, value);
  bounded_append(buf, line, size);
}

}  // namespace

int tavix_report_progress(double cpu, double checkpoint_cpu, double fraction) {
  return tavix_report_progress_ex(cpu, checkpoint_cpu, fraction, 0, 0, 0);
}

int tavix_report_progress_ex(double cpu, double checkpoint_cpu, double fraction, int other_pid,
                             double bytes_sent, double bytes_received) {
  RUNTIME_STATE& rt = runtime_state();
  if (rt.standalone || !rt.segment) return 0;
  char report[SLOT_BYTES];
  snprintf(report, sizeof(report),
           "<current_cpu_time>%e</current_cpu_time>\n"
           "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
           "<fraction_done>%e</fraction_done>\n",
           cpu, checkpoint_cpu, fraction);
  if (other_pid) {
    char line[64];
    snprintf(line, sizeof(line), "<other_pid>%d</other_pid>\n", other_pid);
    bounded_append(report, line, sizeof(report));
  }
  // A count of zero leaves its line out of the report.
  if (bytes_sent)
    append_format(report, sizeof(report), "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
  if (bytes_received) {
    append_format(report, sizeof(report), "<bytes_received>%f</bytes_received>\n", bytes_received);
  }
  return slot_send(rt.segment->status_report, report) ? 0 : E_WRITE;
}

// Runs on the timer thread, once a second and once more when finish is requested. The result of
// slot_send is not looked at: a report that finds the slot still full is dropped, and a later one
// carries newer totals.
void send_timer_status_report() {
  RUNTIME_STATE& rt = runtime_state();
  if (rt.standalone || !rt.segment) return;
  rt.total_cpu_time = process_cpu_seconds() + rt.prior_cpu_time;
  char report[SLOT_BYTES];
  snprintf(report, sizeof(report),
           "<current_cpu_time>%e</current_cpu_time>\n"
           "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
           rt.total_cpu_time.load(), rt.checkpoint_cpu_time.load());
  if (rt.want_network) bounded_append(report, "<want_network>1</want_network>\n", sizeof(report));
  const double fraction = rt.fraction_done;
  // A negative fraction leaves the line out. Otherwise it is scaled into the start..end range:
  // with start 0.25, end 0.75 and fraction 0.5 the client gets 0.5.
  if (fraction >= 0) {
    const double start = rt.fraction_done_start;
    const double end = rt.fraction_done_end;
    append_format(report, sizeof(report), "<fraction_done>%e</fraction_done>\n",
                  start + fraction * (end - start));
  }
  // Read once, so that the value tested is the value printed even if the main thread changes it in
  // between.
  if (const double sent = rt.bytes_sent) {
    append_format(report, sizeof(report), "<bytes_sent>%f</bytes_sent>\n", sent);
  }
  if (const double received = rt.bytes_received) {
    append_format(report, sizeof(report), "<bytes_received>%f</bytes_received>\n", received);
  }
  slot_send(rt.segment->status_report, report);
}

// The flag is not cleared here: asking again before tavix_checkpoint_done answers true again and
// enters one more level.
bool tavix_checkpoint_due() {
  RUNTIME_STATE& rt = runtime_state();
  {
    MAIN_THREAD_LOCK lock(rt.checkpoint_mutex);
    if (!rt.checkpoint_ready) return false;
  }
  tavix_enter_critical();
  return true;
}

int tavix_checkpoint_done() {
  RUNTIME_STATE& rt = runtime_state();
  rt.total_cpu_time = process_cpu_seconds() + rt.prior_cpu_time;
  rt.checkpoint_cpu_time = rt.total_cpu_time.load();
  {
    MAIN_THREAD_LOCK lock(rt.checkpoint_mutex);
    rt.checkpoint_countdown = checkpoint_interval();
  }
  tavix_leave_critical();
  MAIN_THREAD_LOCK lock(rt.checkpoint_mutex);
  // Cleared last: while the flag is set, timer_tick leaves the countdown alone, so a suspension
  // waited out in tavix_leave_critical does not use up the new interval.
  rt.checkpoint_ready = false;
  return 0;
}

void tavix_enter_critical() {
  RUNTIME_STATE& rt = runtime_state();
  // handle_control_message holds this mutex from testing the depth to acting on it, so a depth of
  // 0 stays true for its whole decision.
  MAIN_THREAD_LOCK lock(rt.control_mutex);
  rt.critical_depth = rt.critical_depth + 1;
}

void tavix_leave_critical() {
  RUNTIME_STATE& rt = runtime_state();
  {
    MAIN_THREAD_LOCK lock(rt.control_mutex);
    // An unmatched call leaves the depth at 0 but still goes on to the pending work below.
    if (rt.critical_depth > 0) rt.critical_depth = rt.critical_depth - 1;
    if (rt.critical_depth != 0 || !rt.options.act_directly) return;
  }
  // An exit the timer thread handed over while the section ran.
  if (rt.exit_pending) runtime_exit(rt.pending_exit_status);
  // The order decides the status when several flags are set: quit and abort together exit with 0.
  if (tavix_status.no_heartbeat) runtime_exit(0);
  if (tavix_status.quit_request) runtime_exit(0);
  if (tavix_status.abort_request) runtime_exit(194);
  bool suspend_now = false;
  {
    // Taken under the lock so that a resume message either cancels the deferred suspend before
    // this, or clears the suspended flag afterwards and ends the wait.
    MAIN_THREAD_LOCK lock(rt.control_mutex);
    if (rt.deferred_suspend) {
      rt.deferred_suspend = false;
      tavix_status.suspended = 1;
      suspend_now = true;
    }
  }
  // Called with the mutex released: it sleeps until handle_control_message clears the suspended
  // flag, which needs that mutex.
  if (suspend_now) suspend_activities(true);
}

int tavix_copy_status(TAVIX_STATUS& out) {
  // Copied word by word: no word is torn, but the words may come from different moments.
  out = tavix_status;
  return 0;
}

void tavix_request_network() {
  RUNTIME_STATE& rt = runtime_state();
  rt.want_network = 1;
  // Drops an earlier answer, so tavix_check_network gives 1 until a new network_available message
  // arrives.
  rt.network_available = 0;
}

int tavix_check_network() { return runtime_state().network_available ? 0 : 1; }

void tavix_release_network() { runtime_state().want_network = 0; }

void tavix_set_network_bytes(double sent, double received) {
  RUNTIME_STATE& rt = runtime_state();
  rt.bytes_sent = sent;
  rt.bytes_received = received;
}

int tavix_set_fraction_done(double fraction) {
  runtime_state().fraction_done = fraction;
  return 0;
}

double tavix_fraction_done() { return runtime_state().fraction_done; }

void tavix_set_timer_hook(void (*hook)()) { runtime_state().timer_hook = hook; }

void tavix_request_exit(int status) { request_exit(status); }

// Ticks are not counted while suspended; 25 ticks give 2.5 seconds.
double tavix_run_seconds() { return runtime_state().running_ticks * 0.1; }

int tavix_total_cpu_time(double& out) {
  out = runtime_state().total_cpu_time;
  return 0;
}

int tavix_set_checkpoint_floor(int seconds) {
  RUNTIME_STATE& rt = runtime_state();
  MAIN_THREAD_LOCK lock(rt.checkpoint_mutex);
  rt.checkpoint_floor = seconds;
  // Only ever lengthens the running countdown: at 40, a floor of 60 makes it 60 and a floor of 20
  // leaves it. The lock keeps a timer step from overwriting the raise.
  if (seconds > rt.checkpoint_countdown) rt.checkpoint_countdown = seconds;
  return 0;
}

/*
 * Compares each report with the highest times kept so far and describes the first rule it breaks,
 * testing the checkpoint before the current time.
 */
#include "emulator/client/report_times.h"

#include <stdio.h>

namespace {

// Reports carry the times as %e (seven significant digits): a difference
// below that is the format's, not the job's.
bool below(double value, double floor) { return value < floor - 1e-6 * (floor > 1 ? floor : 1); }

std::string text(const char* format, double at, double a, double b) {
  char line[160];
  snprintf(line, sizeof(line), format, at, a, b);
  return line;
}

}  // namespace

std::string REPORT_TIMES::check(const STATUS_REPORT& r, double at) {
  std::string back;
  // The tolerance grows with the mark: at 100 it is 0.0001, so 99.99995 passes and 99.9998 does
  // not.
  if (below(r.checkpoint_cpu_time, checkpoint_)) {
    back = text("at %.1f s: checkpoint CPU time %.3f after %.3f", at, r.checkpoint_cpu_time,
                checkpoint_);
  } else if (below(r.current_cpu_time, checkpoint_)) {
    back = text("at %.1f s: CPU time %.3f below the checkpoint's %.3f", at, r.current_cpu_time,
                checkpoint_);
  } else if (current_ >= 0 && below(r.current_cpu_time, current_)) {
    back = text("at %.1f s: CPU time %.3f after %.3f in the same start", at, r.current_cpu_time,
                current_);
  }
  // The marks move only after the comparisons, which need the earlier values, and a lower report
  // never pulls them down.
  if (r.checkpoint_cpu_time > checkpoint_) checkpoint_ = r.checkpoint_cpu_time;
  if (r.current_cpu_time > current_) current_ = r.current_cpu_time;
  return back;
}

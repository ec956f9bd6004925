#include "driver/throttles.h"

#include <math.h>

#include "formats/app_init_data.h"
#include "vm/vbox_base.h"

namespace {

// A rate that is not a positive number is no limit.
double limit_value(double v) { return isfinite(v) && v > 0 ? v : 0; }

}  // namespace

int cpu_limit_percent(const GLOBAL_PREFS& prefs) {
  double cpu = prefs.cpu_usage_limit;
  if (!isfinite(cpu) || cpu == 0 || cpu > 100) cpu = 100;
  if (cpu < 1) cpu = 1;
  return static_cast<int>(cpu);
}

int network_limit_kilobytes(const GLOBAL_PREFS& prefs) {
  double rate = limit_value(prefs.max_bytes_sec_up);
  const double down = limit_value(prefs.max_bytes_sec_down);
  if (down != 0 && (rate == 0 || rate > down)) rate = down;
  if (rate == 0) return 0;
  double kilobytes = floor(rate / 1024);
  if (kilobytes < 1) kilobytes = 1;
  if (kilobytes > 2147483647.0) kilobytes = 2147483647.0;
  return static_cast<int>(kilobytes);
}

void apply_throttles(const APP_INIT_DATA& init_data, VBOX_BASE& vm) {
  const GLOBAL_PREFS& prefs = init_data.global_preferences;
  vm.set_cpu_usage(cpu_limit_percent(prefs));
  // 0 lifts a limit an earlier preference set; harmless when there was none.
  vm.set_network_usage(network_limit_kilobytes(prefs));
}

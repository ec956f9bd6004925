#include "driver/throttles.h"

#include <math.h>

#include "formats/app_init_data.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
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
  const int kilobytes = network_limit_kilobytes(prefs);
  // No limit wanted and none to lift: nothing to set.
  if (kilobytes == 0 && !vm.network_limit_in_force()) return;
  if (!vm.version_newer_than(4, 2, 0) && vm.is_online) {
    // The limit is a setting of the VM there, which a running VM refuses
    // (six tries, half a minute of the loop, for nothing).
    if (kilobytes != 0 && kilobytes == vm.applied_network_limit) return;  // in force already
    if (vm.network_limit_at_start == kilobytes) return;                   // said already
    vm.network_limit_at_start = kilobytes;
    wrapper_log(
        "Network limit: VirtualBox %s cannot change it while the VM runs; the new limit applies "
        "from the next start.",
        log_safe(vm.hypervisor_version).c_str());
    return;
  }
  vm.set_network_usage(kilobytes);
}

void prepare_network_limit_for_start(const APP_INIT_DATA& init_data, VBOX_BASE& vm) {
  vm.network_limit_at_start = network_limit_kilobytes(init_data.global_preferences);
}

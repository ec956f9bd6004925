// The user's CPU and network limits, from the init data's preferences,
// applied to the VM.
#ifndef DRIVER_THROTTLES_H_
#define DRIVER_THROTTLES_H_

struct APP_INIT_DATA;
struct GLOBAL_PREFS;
class VBOX_BASE;

// The CPU cap in percent, 1 to 100, from cpu_usage_limit (0 means 100).
int cpu_limit_percent(const GLOBAL_PREFS& prefs);
// The network limit in KB/s (at least 1); 0 when there is none.
int network_limit_kilobytes(const GLOBAL_PREFS& prefs);

// CPU: cpu_usage_limit percent (0 means 100), clamped to 1..100. Network:
// the smaller non-zero one of max_bytes_sec_up and max_bytes_sec_down, in
// KB/s, at least 1; both 0 lift a limit in force (set_network_usage(0))
// and call nothing when there is none. On hosts not newer than 4.2.0 a
// running VM's limit is left as it is: a new one is kept for the next
// start (logged once per new limit).
void apply_throttles(const APP_INIT_DATA& init_data, VBOX_BASE& vm);

// The network limit run() sets before it starts the VM, where the VM's
// settings hold it (hosts not newer than 4.2.0).
void prepare_network_limit_for_start(const APP_INIT_DATA& init_data, VBOX_BASE& vm);

#endif  // DRIVER_THROTTLES_H_

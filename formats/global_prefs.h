// The user's computing preferences (element global_preferences of
// init_data.xml), with per-venue sections of which only the one matching
// the host's venue is applied.
#ifndef FORMATS_GLOBAL_PREFS_H_
#define FORMATS_GLOBAL_PREFS_H_

struct XML_PARSER;

// Hours of the day during which an activity is allowed, with optional
// per-day overrides from day_prefs elements.
struct HOUR_WINDOW {
  struct DAY {
    bool present;
    double start_hour;
    double end_hour;
  };
  double start_hour;
  double end_hour;
  DAY days[7];  // index = day_of_week

  HOUR_WINDOW() { clear(); }
  void clear();  // hours 0, no day present
  // Ignored when start equals end, so an empty window never hides the
  // all-days hours.
  void set_day(int day, double start, double end);
};

struct GLOBAL_PREFS {
  double mod_time;
  double battery_charge_min_pct;
  double battery_max_temperature;
  bool confirm_before_connecting;
  double cpu_scheduling_period_minutes;
  HOUR_WINDOW cpu_hours;
  double cpu_usage_limit;
  double daily_xfer_limit_mb;
  int daily_xfer_period_days;
  double disk_interval;
  double disk_max_used_gb;
  double disk_max_used_pct;
  double disk_min_free_gb;
  bool dont_verify_images;
  bool hangup_if_dialed;
  double idle_time_to_run;
  bool leave_apps_in_memory;
  double max_bytes_sec_down;
  double max_bytes_sec_up;
  int max_cpus;
  double max_ncpus_pct;
  HOUR_WINDOW net_hours;
  bool network_wifi_only;
  double ram_max_used_busy_fraction;
  double ram_max_used_idle_fraction;
  bool run_gpu_if_user_active;
  bool run_if_user_active;
  bool run_on_batteries;
  double suspend_cpu_usage;
  double suspend_if_no_recent_input;
  double vm_max_used_fraction;
  double work_buf_additional_days;
  double work_buf_min_days;
  char source_project[256];
  char source_scheduler[256];
  bool host_specific;

  GLOBAL_PREFS() { init(); }
  // Every preference to its default; mod_time and the source fields stay.
  void defaults();
  // defaults(), and mod_time 0, sources empty, host_specific false.
  void init();
  // The booleans a client leaves out when false become false
  // (network_wifi_only, left out when true, becomes true).
  void clear_flags();
  // After the global_preferences start tag. Runs init and clear_flags, then
  // reads the overrides of the element and of the venue named host_venue.
  // Returns 0 or E_XML_SYNTAX (end of input inside the element).
  int parse(XML_PARSER& xp, const char* host_venue);
  // The day_prefs element, after its start tag. E_XML_SYNTAX for a day
  // outside 0 to 6 or end of input.
  int parse_day(XML_PARSER& xp);
};

#endif  // FORMATS_GLOBAL_PREFS_H_

/*
 * Turns a global_preferences element into a GLOBAL_PREFS, one tag at a time. GLOBAL_PREFS::parse
 * resets the object, works out which venue section applies, and offers each tag that counts to
 * read_setting, which passes day_prefs to parse_day and the numbers to read_limit. A reader
 * returns true once it has taken the tag, even if it refused the value, and a tag nobody takes is
 * skipped. General and venue settings land in the same fields, so a matching venue resets them
 * before its own values are read.
 */
#include "formats/global_prefs.h"

#include <string.h>

#include "formats/xml_parser.h"
#include "lib/clock.h"
#include "lib/error_codes.h"

void HOUR_WINDOW::clear() {
  start_hour = 0;
  end_hour = 0;
  for (DAY& d : days) d = DAY{false, 0, 0};
}

void HOUR_WINDOW::set_day(int day, double start, double end) {
  // The range test keeps the index inside days[7]. A start later than the end, such as 22 to 6, is
  // stored as given.
  if (day < 0 || day > 6 || start == end) return;
  days[day] = DAY{true, start, end};
}

void GLOBAL_PREFS::defaults() {
  battery_charge_min_pct = 90;
  battery_max_temperature = 40;
  confirm_before_connecting = true;
  cpu_scheduling_period_minutes = 60;
  cpu_hours.clear();
  cpu_usage_limit = 100;
  daily_xfer_limit_mb = 0;
  daily_xfer_period_days = 0;
  disk_interval = 60;
  disk_max_used_gb = 0;
  disk_max_used_pct = 90;
  disk_min_free_gb = 0.1;
  dont_verify_images = false;
  hangup_if_dialed = false;
  idle_time_to_run = 3;
  leave_apps_in_memory = false;
  max_bytes_sec_down = 0;
  max_bytes_sec_up = 0;
  max_cpus = 0;
  max_ncpus_pct = 0;
  net_hours.clear();
  network_wifi_only = false;
  ram_max_used_busy_fraction = 0.5;
  ram_max_used_idle_fraction = 0.9;
  run_gpu_if_user_active = false;
  // Seen on an object that was never parsed; parse runs clear_flags afterwards, which turns it
  // false until the element says otherwise.
  run_if_user_active = true;
  run_on_batteries = false;
  suspend_cpu_usage = 25;
  suspend_if_no_recent_input = 0;
  vm_max_used_fraction = 0.75;
  work_buf_additional_days = 0.5;
  work_buf_min_days = 0.1;
}

void GLOBAL_PREFS::init() {
  defaults();
  mod_time = 0;
  source_project[0] = 0;
  source_scheduler[0] = 0;
  host_specific = false;
}

// Relies on defaults having run just before: run_gpu_if_user_active is not touched here because
// defaults already made it false.
void GLOBAL_PREFS::clear_flags() {
  run_on_batteries = false;
  run_if_user_active = false;
  leave_apps_in_memory = false;
  confirm_before_connecting = false;
  hangup_if_dialed = false;
  dont_verify_images = false;
  network_wifi_only = true;
}

int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
  int day = -1;
  // Values wait in locals until the end tag because day_of_week may come after the hours. An error
  // return therefore leaves both windows as they were.
  double start = 0, end = 0, net_start = 0, net_end = 0;
  bool have_cpu = false, have_net = false;
  while (xp.next_tag()) {
    if (!xp.item_is_tag) continue;
    if (!strcmp(xp.item, "/day_prefs")) {
      // A missing day_of_week leaves day at -1 and fails here as well.
      if (day < 0 || day > 6) return E_XML_SYNTAX;
      if (have_cpu) cpu_hours.set_day(day, start, end);
      if (have_net) net_hours.set_day(day, net_start, net_end);
      return 0;
    }
    if (xp.elem_int("day_of_week", day)) continue;
    // One bound is enough to set the window, and the other stays 0: a lone end_hour of 17 gives 0
    // to 17.
    if (xp.elem_double("start_hour", start) || xp.elem_double("end_hour", end)) {
      have_cpu = true;
      continue;
    }
    if (xp.elem_double("net_start_hour", net_start) || xp.elem_double("net_end_hour", net_end)) {
      have_net = true;
      continue;
    }
    xp.skip_element(xp.item, true, "GLOBAL_PREFS::parse_day");
  }
  return E_XML_SYNTAX;
}

namespace {

// Clamps and conversions of the limits; true when the tag was taken.
bool read_limit(XML_PARSER& xp, GLOBAL_PREFS& p) {
  double d;
  int i;
  if (xp.elem_double("work_buf_min_days", d)) {
    p.work_buf_min_days = d < 0 ? 0 : d;
    return true;
  }
  if (xp.elem_double("work_buf_additional_days", d)) {
    p.work_buf_additional_days = d < 0 ? 0 : d;
    return true;
  }
  if (xp.elem_double("max_ncpus_pct", d)) {
    // Held to 0 through 100: -5 becomes 0 and 250 becomes 100.
    p.max_ncpus_pct = d < 0 ? 0 : (d > 100 ? 100 : d);
    return true;
  }
  if (xp.elem_int("max_cpus", i)) {
    p.max_cpus = i < 0 ? 0 : i;
    return true;
  }
  if (xp.elem_double("disk_interval", d)) {
    p.disk_interval = d < 0 ? 0 : d;
    return true;
  }
  if (xp.elem_double("cpu_scheduling_period_minutes", d)) {
    // Zero, negative and tiny periods fall back to 60, the same value defaults gives, rather than
    // to the nearest bound.
    p.cpu_scheduling_period_minutes = d < 0.0001 ? 60 : d;
    return true;
  }
  // The three disk limits are stored unchecked, so a disk_max_used_pct of -3 stays -3.
  if (xp.elem_double("disk_max_used_gb", p.disk_max_used_gb)) return true;
  if (xp.elem_double("disk_max_used_pct", p.disk_max_used_pct)) return true;
  if (xp.elem_double("disk_min_free_gb", p.disk_min_free_gb)) return true;
  if (xp.elem_double("vm_max_used_pct", d)) {
    // Percent in the file, fraction in memory: 50 becomes 0.5. Unlike the two RAM limits below, 0
    // stays 0 here.
    p.vm_max_used_fraction = d / 100;
    return true;
  }
  if (xp.elem_double("ram_max_used_busy_pct", d)) {
    // Zero is read as 100 percent and gives 1.0, while 40 gives 0.4.
    p.ram_max_used_busy_fraction = (d == 0 ? 100 : d) / 100;
    return true;
  }
  if (xp.elem_double("ram_max_used_idle_pct", d)) {
    p.ram_max_used_idle_fraction = (d == 0 ? 100 : d) / 100;
    return true;
  }
  if (xp.elem_double("max_bytes_sec_up", d)) {
    p.max_bytes_sec_up = d < 0 ? 0 : d;
    return true;
  }
  if (xp.elem_double("max_bytes_sec_down", d)) {
    p.max_bytes_sec_down = d < 0 ? 0 : d;
    return true;
  }
  if (xp.elem_double("cpu_usage_limit", d)) {
    // An out-of-range value is dropped, not clamped: after 0 or 150 the field keeps what it had,
    // 100 by default. The tag still counts as taken.
    if (d > 0 && d <= 100) p.cpu_usage_limit = d;
    return true;
  }
  if (xp.elem_double("daily_xfer_limit_mb", d)) {
    if (d >= 0) p.daily_xfer_limit_mb = d;
    return true;
  }
  if (xp.elem_int("daily_xfer_period_days", i)) {
    if (i >= 0) p.daily_xfer_period_days = i;
    return true;
  }
  return false;
}

// Every other element of the preferences; true when the tag was taken.
bool read_setting(XML_PARSER& xp, GLOBAL_PREFS& p) {
  if (xp.elem_text("source_project", p.source_project, sizeof(p.source_project))) return true;
  if (xp.elem_text("source_scheduler", p.source_scheduler, sizeof(p.source_scheduler))) return true;
  if (xp.elem_double("mod_time", p.mod_time)) {
    double now = now_seconds();
    // A time in the future is pulled back to the present, so mod_time never ends up later than the
    // local clock at the moment of reading.
    if (p.mod_time > now) p.mod_time = now;
    return true;
  }
  if (xp.elem_double("battery_charge_min_pct", p.battery_charge_min_pct)) return true;
  if (xp.elem_double("battery_max_temperature", p.battery_max_temperature)) return true;
  if (xp.elem_bool("run_on_batteries", p.run_on_batteries)) return true;
  if (xp.elem_bool("run_if_user_active", p.run_if_user_active)) return true;
  if (xp.elem_bool("run_gpu_if_user_active", p.run_gpu_if_user_active)) return true;
  if (xp.elem_double("idle_time_to_run", p.idle_time_to_run)) return true;
  if (xp.elem_double("suspend_if_no_recent_input", p.suspend_if_no_recent_input)) return true;
  if (xp.elem_double("suspend_cpu_usage", p.suspend_cpu_usage)) return true;
  // These four are the all-days hours. The same tag names inside day_prefs do not reach this
  // point, since parse_day consumes them.
  if (xp.elem_double("start_hour", p.cpu_hours.start_hour)) return true;
  if (xp.elem_double("end_hour", p.cpu_hours.end_hour)) return true;
  if (xp.elem_double("net_start_hour", p.net_hours.start_hour)) return true;
  if (xp.elem_double("net_end_hour", p.net_hours.end_hour)) return true;
  if (!strcmp(xp.item, "day_prefs")) {
    // A bad day costs just its own element: parse_day has read through /day_prefs by then, and
    // parse carries on with the next tag.
    p.parse_day(xp);
    return true;
  }
  if (xp.elem_bool("leave_apps_in_memory", p.leave_apps_in_memory)) return true;
  if (xp.elem_bool("confirm_before_connecting", p.confirm_before_connecting)) return true;
  if (xp.elem_bool("hangup_if_dialed", p.hangup_if_dialed)) return true;
  if (xp.elem_bool("dont_verify_images", p.dont_verify_images)) return true;
  if (read_limit(xp, p)) return true;
  if (xp.elem_bool("network_wifi_only", p.network_wifi_only)) return true;
  if (xp.elem_bool("host_specific", p.host_specific)) return true;
  return false;
}

}  // namespace

int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue) {
  init();
  // Must follow init, whose defaults set run_if_user_active to true.
  clear_flags();
  // A null venue is treated as the empty name, which matches a venue section that has no name.
  if (!host_venue) host_venue = "";
  bool in_venue = false;
  bool in_matching_venue = false;
  char attrs[256];
  while (xp.next_tag(attrs, sizeof(attrs))) {
    if (!xp.item_is_tag) continue;
    if (!strcmp(xp.item, "global_preferences")) continue;
    if (!strcmp(xp.item, "/global_preferences")) return 0;
    if (in_venue) {
      if (!strcmp(xp.item, "/venue")) {
        // The matching venue ends the reading. Settings after it are left unread, so an
        // idle_time_to_run of 9 placed there leaves the default 3.
        if (in_matching_venue) return 0;
        in_venue = false;
        continue;
      }
      // Tags inside another venue are passed over one by one until its /venue.
      if (!in_matching_venue) continue;
    } else if (strstr(xp.item, "venue")) {
      char name[256];
      line_attr(attrs, "name", name, sizeof(name));
      in_venue = true;
      in_matching_venue = !strcmp(name, host_venue);
      if (in_matching_venue) {
        // Drops the general settings read so far: a max_cpus of 2 before the venue goes back to 0
        // unless the venue sets it. Calling defaults instead of init lets mod_time, the source
        // fields and host_specific survive.
        defaults();
        clear_flags();
      }
      continue;
    }
    if (read_setting(xp, *this)) continue;
    xp.skip_element(xp.item, false, "GLOBAL_PREFS::parse_override");
  }
  // Input ended before the closing tag. The values read up to then stay in the object.
  return E_XML_SYNTAX;
}

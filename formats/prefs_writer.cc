/*
 * Writes the proxy settings and the global preferences as XML elements, one child to a line, on a
 * stream that the caller has opened and that stays open. Single fields go through the put_
 * helpers: texts are escaped there, and fractional numbers are printed with six decimals. The
 * per-day hours are the exception, being nested blocks that day_prefs prints itself from inside
 * the preferences element.
 */
#include "formats/record_writers.h"

namespace {

// Writes one block for each day that has CPU or network hours of its own, and nothing at all when
// no day has. The index into both arrays, 0 to 6, is also the number written as day_of_week.
void day_prefs(FILE* f, const GLOBAL_PREFS& p) {
  for (int day = 0; day < 7; day++) {
    const HOUR_WINDOW::DAY& cpu = p.cpu_hours.days[day];
    const HOUR_WINDOW::DAY& net = p.net_hours.days[day];
    // A day is left out only when both flags are false, so no empty block is ever written.
    if (!cpu.present && !net.present) continue;
    fprintf(f, "    <day_prefs>\n        <day_of_week>%d</day_of_week>\n", day);
    if (cpu.present) {
      fprintf(f,
              "        <start_hour>%f</start_hour>\n"
              "        <end_hour>%f</end_hour>\n",
              cpu.start_hour, cpu.end_hour);
    }
    // The two windows are independent: a day with network hours alone gets a block with just the
    // net_ pair, and no hours are written for the window that is not present.
    if (net.present) {
      fprintf(f,
              "        <net_start_hour>%f</net_start_hour>\n"
              "        <net_end_hour>%f</net_end_hour>\n",
              net.start_hour, net.end_hour);
    }
    fputs("    </day_prefs>\n", f);
  }
}

}  // namespace

// The present flag is not written, since PROXY_INFO::parse works it out again from the server
// names. Both ports are written whatever their value: parse starts them at 0, so a port of 80 left
// out here would come back as 0.
void write_proxy_info(FILE* f, const PROXY_INFO& p) {
  fputs("<proxy_info>\n", f);
  // The flags are bool and convert to 0 or 1, so a false one appears as an explicit 0.
  put_int(f, "use_http_proxy", p.use_http_proxy);
  put_int(f, "use_socks_proxy", p.use_socks_proxy);
  put_int(f, "use_http_auth", p.use_http_auth);
  put_text(f, "socks_server_name", p.socks_server_name);
  put_int(f, "socks_server_port", p.socks_server_port);
  put_text(f, "http_server_name", p.http_server_name);
  put_int(f, "http_server_port", p.http_server_port);
  put_text(f, "socks5_user_name", p.socks5_user_name);
  // put_text writes markup characters as references, so a password that holds a '<' cannot end its
  // element early.
  put_text(f, "socks5_user_passwd", p.socks5_user_passwd);
  put_text(f, "http_user_name", p.http_user_name);
  put_text(f, "http_user_passwd", p.http_user_passwd);
  put_text(f, "no_proxy", p.no_proxy);
  fputs("</proxy_info>\n", f);
}

// Every flag is written out, false ones included: the reader takes a
// missing flag as false (network_wifi_only as true).
void write_global_prefs(FILE* f, const GLOBAL_PREFS& p) {
  fputs("<global_preferences>\n", f);
  put_text(f, "source_project", p.source_project);
  put_text(f, "source_scheduler", p.source_scheduler);
  put_number(f, "mod_time", p.mod_time);
  put_number(f, "battery_charge_min_pct", p.battery_charge_min_pct);
  put_number(f, "battery_max_temperature", p.battery_max_temperature);
  put_int(f, "run_on_batteries", p.run_on_batteries);
  put_int(f, "run_if_user_active", p.run_if_user_active);
  put_int(f, "run_gpu_if_user_active", p.run_gpu_if_user_active);
  put_number(f, "idle_time_to_run", p.idle_time_to_run);
  put_number(f, "suspend_if_no_recent_input", p.suspend_if_no_recent_input);
  put_number(f, "suspend_cpu_usage", p.suspend_cpu_usage);
  put_number(f, "start_hour", p.cpu_hours.start_hour);
  put_number(f, "end_hour", p.cpu_hours.end_hour);
  put_number(f, "net_start_hour", p.net_hours.start_hour);
  put_number(f, "net_end_hour", p.net_hours.end_hour);
  // The day blocks use the names start_hour and net_start_hour again, as the general hours above
  // do. Only the day_prefs element around them tells the two apart.
  day_prefs(f, p);
  put_int(f, "leave_apps_in_memory", p.leave_apps_in_memory);
  put_int(f, "confirm_before_connecting", p.confirm_before_connecting);
  put_int(f, "hangup_if_dialed", p.hangup_if_dialed);
  put_int(f, "dont_verify_images", p.dont_verify_images);
  put_number(f, "work_buf_min_days", p.work_buf_min_days);
  put_number(f, "work_buf_additional_days", p.work_buf_additional_days);
  put_number(f, "max_ncpus_pct", p.max_ncpus_pct);
  put_int(f, "max_cpus", p.max_cpus);
  put_number(f, "disk_interval", p.disk_interval);
  put_number(f, "cpu_scheduling_period_minutes", p.cpu_scheduling_period_minutes);
  put_number(f, "disk_max_used_gb", p.disk_max_used_gb);
  put_number(f, "disk_max_used_pct", p.disk_max_used_pct);
  put_number(f, "disk_min_free_gb", p.disk_min_free_gb);
  // The record keeps these three limits as fractions while the elements hold percentages: 0.75 is
  // written as 75.000000.
  put_number(f, "vm_max_used_pct", p.vm_max_used_fraction * 100);
  put_number(f, "ram_max_used_busy_pct", p.ram_max_used_busy_fraction * 100);
  put_number(f, "ram_max_used_idle_pct", p.ram_max_used_idle_fraction * 100);
  put_number(f, "max_bytes_sec_up", p.max_bytes_sec_up);
  put_number(f, "max_bytes_sec_down", p.max_bytes_sec_down);
  put_number(f, "cpu_usage_limit", p.cpu_usage_limit);
  put_number(f, "daily_xfer_limit_mb", p.daily_xfer_limit_mb);
  put_int(f, "daily_xfer_period_days", p.daily_xfer_period_days);
  put_int(f, "network_wifi_only", p.network_wifi_only);
  put_int(f, "host_specific", p.host_specific);
  fputs("</global_preferences>\n", f);
}

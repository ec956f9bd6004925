#include "formats/record_writers.h"

namespace {

void text(FILE* f, const char* name, const char* value) {
  fprintf(f, "    <%s>%s</%s>\n", name, xml_escape(value).c_str(), name);
}
void number(FILE* f, const char* name, double value) {
  fprintf(f, "    <%s>%f</%s>\n", name, value, name);
}
void integer(FILE* f, const char* name, int value) {
  fprintf(f, "    <%s>%d</%s>\n", name, value, name);
}

void day_prefs(FILE* f, const GLOBAL_PREFS& p) {
  for (int day = 0; day < 7; day++) {
    const HOUR_WINDOW::DAY& cpu = p.cpu_hours.days[day];
    const HOUR_WINDOW::DAY& net = p.net_hours.days[day];
    if (!cpu.present && !net.present) continue;
    fprintf(f, "    <day_prefs>\n        <day_of_week>%d</day_of_week>\n", day);
    if (cpu.present) {
      fprintf(f,
              "        <start_hour>%f</start_hour>\n"
              "        <end_hour>%f</end_hour>\n",
              cpu.start_hour, cpu.end_hour);
    }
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

void write_proxy_info(FILE* f, const PROXY_INFO& p) {
  fputs("<proxy_info>\n", f);
  integer(f, "use_http_proxy", p.use_http_proxy);
  integer(f, "use_socks_proxy", p.use_socks_proxy);
  integer(f, "use_http_auth", p.use_http_auth);
  text(f, "socks_server_name", p.socks_server_name);
  integer(f, "socks_server_port", p.socks_server_port);
  text(f, "http_server_name", p.http_server_name);
  integer(f, "http_server_port", p.http_server_port);
  text(f, "socks5_user_name", p.socks5_user_name);
  text(f, "socks5_user_passwd", p.socks5_user_passwd);
  text(f, "http_user_name", p.http_user_name);
  text(f, "http_user_passwd", p.http_user_passwd);
  text(f, "no_proxy", p.no_proxy);
  fputs("</proxy_info>\n", f);
}

// Every flag is written out, false ones included: the reader takes a
// missing flag as false (network_wifi_only as true).
void write_global_prefs(FILE* f, const GLOBAL_PREFS& p) {
  fputs("<global_preferences>\n", f);
  text(f, "source_project", p.source_project);
  text(f, "source_scheduler", p.source_scheduler);
  number(f, "mod_time", p.mod_time);
  number(f, "battery_charge_min_pct", p.battery_charge_min_pct);
  number(f, "battery_max_temperature", p.battery_max_temperature);
  integer(f, "run_on_batteries", p.run_on_batteries);
  integer(f, "run_if_user_active", p.run_if_user_active);
  integer(f, "run_gpu_if_user_active", p.run_gpu_if_user_active);
  number(f, "idle_time_to_run", p.idle_time_to_run);
  number(f, "suspend_if_no_recent_input", p.suspend_if_no_recent_input);
  number(f, "suspend_cpu_usage", p.suspend_cpu_usage);
  number(f, "start_hour", p.cpu_hours.start_hour);
  number(f, "end_hour", p.cpu_hours.end_hour);
  number(f, "net_start_hour", p.net_hours.start_hour);
  number(f, "net_end_hour", p.net_hours.end_hour);
  day_prefs(f, p);
  integer(f, "leave_apps_in_memory", p.leave_apps_in_memory);
  integer(f, "confirm_before_connecting", p.confirm_before_connecting);
  integer(f, "hangup_if_dialed", p.hangup_if_dialed);
  integer(f, "dont_verify_images", p.dont_verify_images);
  number(f, "work_buf_min_days", p.work_buf_min_days);
  number(f, "work_buf_additional_days", p.work_buf_additional_days);
  number(f, "max_ncpus_pct", p.max_ncpus_pct);
  integer(f, "max_cpus", p.max_cpus);
  number(f, "disk_interval", p.disk_interval);
  number(f, "cpu_scheduling_period_minutes", p.cpu_scheduling_period_minutes);
  number(f, "disk_max_used_gb", p.disk_max_used_gb);
  number(f, "disk_max_used_pct", p.disk_max_used_pct);
  number(f, "disk_min_free_gb", p.disk_min_free_gb);
  number(f, "vm_max_used_pct", p.vm_max_used_fraction * 100);
  number(f, "ram_max_used_busy_pct", p.ram_max_used_busy_fraction * 100);
  number(f, "ram_max_used_idle_pct", p.ram_max_used_idle_fraction * 100);
  number(f, "max_bytes_sec_up", p.max_bytes_sec_up);
  number(f, "max_bytes_sec_down", p.max_bytes_sec_down);
  number(f, "cpu_usage_limit", p.cpu_usage_limit);
  number(f, "daily_xfer_limit_mb", p.daily_xfer_limit_mb);
  integer(f, "daily_xfer_period_days", p.daily_xfer_period_days);
  integer(f, "network_wifi_only", p.network_wifi_only);
  integer(f, "host_specific", p.host_specific);
  fputs("</global_preferences>\n", f);
}

/*
 * Sets members of APP_INIT_DATA from name and value text, and fills the structure with defaults
 * for a made-up user and host. A table ties each name to a kind and to a function returning the
 * member's address; lookup, checking, assignment and the help text all work from it.
 * apply_init_setting() finds the entry, converts the text by kind and stores it only if it is
 * valid. client_version is handled outside the table because it sets three members at once.
 * fill_client_defaults() belongs before any settings, as it clears the structure and would wipe
 * them out.
 */
#include "emulator/client/init_data_settings.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>

namespace {

// Selects both the text conversion and the pointer type used for storing, so each kind stands for
// exactly one C++ type: int, double, bool or a char array.
enum class KIND { INT, DOUBLE, BOOL, TEXT };

// The address comes back untyped and apply_init_setting() casts it by `kind`. An entry whose kind
// does not match its member would compile and then write the wrong number of bytes.
struct FIELD {
  const char* name;
  KIND kind;
  size_t size;  // TEXT only: the array's size
  void* (*get)(APP_INIT_DATA&);
};

// The lambda captures nothing, so it converts to the plain function pointer in FIELD. `path` may
// reach into a nested structure, as in host_info.p_ncpus.
#define GK_FIELD(kind, name, path)                                   \
  {                                                                  \
    name, kind, 0, [](APP_INIT_DATA& a) -> void* { return &a.path; } \
  }
// sizeof does not evaluate its operand, so the null pointer is never followed; only the array's
// type is used. The member must be a real char array, since for a pointer the size would be that
// of the pointer.
#define GK_TEXT(name, path)                                               \
  {                                                                       \
    name, KIND::TEXT, sizeof(static_cast<APP_INIT_DATA*>(nullptr)->path), \
        [](APP_INIT_DATA& a) -> void* { return a.path; }                  \
  }
#define GK_INT(name, path) GK_FIELD(KIND::INT, name, path)
#define GK_DOUBLE(name, path) GK_FIELD(KIND::DOUBLE, name, path)
#define GK_BOOL(name, path) GK_FIELD(KIND::BOOL, name, path)

// Names are flat even for members of nested structures, so they must be unique: the search returns
// the first match. They must be spelled with underscores, because dashes are turned into
// underscores before comparing. The order here is also the order in the help text.
const FIELD kFields[] = {
    GK_INT("major_version", major_version),
    GK_INT("minor_version", minor_version),
    GK_INT("release", release),
    GK_INT("app_version", app_version),
    GK_TEXT("app_name", app_name),
    GK_TEXT("symstore", symstore),
    GK_TEXT("acct_mgr_url", acct_mgr_url),
    GK_INT("userid", userid),
    GK_INT("teamid", teamid),
    GK_INT("hostid", hostid),
    GK_TEXT("user_name", user_name),
    GK_TEXT("team_name", team_name),
    GK_TEXT("project_dir", project_dir),
    GK_TEXT("tavix_dir", tavix_dir),
    GK_TEXT("wu_name", wu_name),
    GK_TEXT("result_name", result_name),
    GK_TEXT("authenticator", authenticator),
    GK_INT("client_pid", client_pid),
    GK_DOUBLE("user_total_credit", user_total_credit),
    GK_DOUBLE("user_expavg_credit", user_expavg_credit),
    GK_DOUBLE("host_total_credit", host_total_credit),
    GK_DOUBLE("host_expavg_credit", host_expavg_credit),
    GK_DOUBLE("resource_share_fraction", resource_share_fraction),
    GK_DOUBLE("starting_elapsed_time", starting_elapsed_time),
    GK_BOOL("using_sandbox", using_sandbox),
    GK_BOOL("vm_extensions_disabled", vm_extensions_disabled),
    GK_DOUBLE("rsc_fpops_est", rsc_fpops_est),
    GK_DOUBLE("rsc_fpops_bound", rsc_fpops_bound),
    GK_DOUBLE("rsc_memory_bound", rsc_memory_bound),
    GK_DOUBLE("rsc_disk_bound", rsc_disk_bound),
    GK_DOUBLE("computation_deadline", computation_deadline),
    GK_DOUBLE("fraction_done_start", fraction_done_start),
    GK_DOUBLE("fraction_done_end", fraction_done_end),
    GK_TEXT("gpu_type", gpu_type),
    GK_INT("gpu_device_num", gpu_device_num),
    GK_INT("gpu_opencl_dev_index", gpu_opencl_dev_index),
    GK_DOUBLE("gpu_usage", gpu_usage),
    GK_DOUBLE("ncpus", ncpus),
    GK_BOOL("vbox_window", vbox_window),
    GK_DOUBLE("checkpoint_period", checkpoint_period),
    GK_DOUBLE("wu_cpu_time", wu_cpu_time),
    // host_info
    GK_INT("timezone", host_info.timezone),
    GK_TEXT("domain_name", host_info.domain_name),
    GK_TEXT("ip_addr", host_info.ip_addr),
    GK_TEXT("host_cpid", host_info.host_cpid),
    GK_INT("p_ncpus", host_info.p_ncpus),
    GK_TEXT("p_vendor", host_info.p_vendor),
    GK_TEXT("p_model", host_info.p_model),
    GK_TEXT("p_features", host_info.p_features),
    GK_DOUBLE("p_fpops", host_info.p_fpops),
    GK_DOUBLE("p_iops", host_info.p_iops),
    GK_DOUBLE("p_membw", host_info.p_membw),
    GK_DOUBLE("p_calculated", host_info.p_calculated),
    GK_BOOL("p_vm_extensions_disabled", host_info.p_vm_extensions_disabled),
    GK_DOUBLE("m_nbytes", host_info.m_nbytes),
    GK_DOUBLE("m_cache", host_info.m_cache),
    GK_DOUBLE("m_swap", host_info.m_swap),
    GK_DOUBLE("d_total", host_info.d_total),
    GK_DOUBLE("d_free", host_info.d_free),
    GK_TEXT("os_name", host_info.os_name),
    GK_TEXT("os_version", host_info.os_version),
    GK_TEXT("virtualbox_version", host_info.virtualbox_version),
    // global_preferences
    GK_DOUBLE("cpu_usage_limit", global_preferences.cpu_usage_limit),
    GK_DOUBLE("max_bytes_sec_up", global_preferences.max_bytes_sec_up),
    GK_DOUBLE("max_bytes_sec_down", global_preferences.max_bytes_sec_down),
    GK_DOUBLE("daily_xfer_limit_mb", global_preferences.daily_xfer_limit_mb),
    GK_INT("daily_xfer_period_days", global_preferences.daily_xfer_period_days),
    GK_DOUBLE("max_ncpus_pct", global_preferences.max_ncpus_pct),
    GK_INT("max_cpus", global_preferences.max_cpus),
    GK_DOUBLE("disk_interval", global_preferences.disk_interval),
    GK_DOUBLE("disk_max_used_gb", global_preferences.disk_max_used_gb),
    GK_DOUBLE("disk_max_used_pct", global_preferences.disk_max_used_pct),
    GK_DOUBLE("disk_min_free_gb", global_preferences.disk_min_free_gb),
    GK_DOUBLE("vm_max_used_fraction", global_preferences.vm_max_used_fraction),
    GK_DOUBLE("ram_max_used_busy_fraction", global_preferences.ram_max_used_busy_fraction),
    GK_DOUBLE("ram_max_used_idle_fraction", global_preferences.ram_max_used_idle_fraction),
    GK_DOUBLE("suspend_cpu_usage", global_preferences.suspend_cpu_usage),
    GK_DOUBLE("idle_time_to_run", global_preferences.idle_time_to_run),
    GK_BOOL("run_on_batteries", global_preferences.run_on_batteries),
    GK_BOOL("run_if_user_active", global_preferences.run_if_user_active),
    GK_BOOL("leave_apps_in_memory", global_preferences.leave_apps_in_memory),
    GK_BOOL("network_wifi_only", global_preferences.network_wifi_only),
    GK_DOUBLE("work_buf_min_days", global_preferences.work_buf_min_days),
    GK_DOUBLE("work_buf_additional_days", global_preferences.work_buf_additional_days),
    // proxy_info
    GK_BOOL("use_http_proxy", proxy_info.use_http_proxy),
    GK_BOOL("use_http_auth", proxy_info.use_http_auth),
    GK_TEXT("http_server_name", proxy_info.http_server_name),
    GK_INT("http_server_port", proxy_info.http_server_port),
    GK_TEXT("http_user_name", proxy_info.http_user_name),
    GK_TEXT("http_user_passwd", proxy_info.http_user_passwd),
    GK_BOOL("use_socks_proxy", proxy_info.use_socks_proxy),
    GK_TEXT("socks_server_name", proxy_info.socks_server_name),
    GK_INT("socks_server_port", proxy_info.socks_server_port),
    GK_TEXT("socks5_user_name", proxy_info.socks5_user_name),
    GK_TEXT("socks5_user_passwd", proxy_info.socks5_user_passwd),
    GK_TEXT("no_proxy", proxy_info.no_proxy),
};

#undef GK_FIELD
#undef GK_TEXT
#undef GK_INT
#undef GK_DOUBLE
#undef GK_BOOL

// Lets option-style spellings work: "cpu-usage-limit" and "cpu_usage_limit" name the same field.
// Upper and lower case still differ.
std::string normal_name(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

// Returns null for an unknown name. Otherwise the pointer refers to the constant table and stays
// valid for the life of the program.
const FIELD* find_field(const std::string& name) {
  const std::string n = normal_name(name);
  for (const FIELD& f : kFields) {
    if (n == f.name) return &f;
  }
  return nullptr;
}

// Accepts what fits a 32-bit int. Base 0 lets the prefix choose the notation: "0x10" is 16 and
// "010" is 8. `out` may be changed even when the result is false, so callers pass a local
// variable.
bool to_long(const std::string& v, long& out) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  out = strtol(v.c_str(), &end, 0);
  // The end check refuses trailing text such as "5x". The range check matters where long is wider
  // than int: 2147483648 converts without an error but would not survive the cast to int. The
  // lower bound is written as a subtraction because 2147483648 itself may not fit a long.
  return errno == 0 && *end == '\0' && out >= -2147483647L - 1 && out <= 2147483647L;
}

bool to_double(const std::string& v, double& out) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  out = strtod(v.c_str(), &end);
  // strtod() accepts "inf" and "nan" as numbers, so isfinite() is needed to refuse them; a value
  // too large, such as 1e999, already sets errno.
  return errno == 0 && *end == '\0' && std::isfinite(out);
}

// Matches whole lower-case words only, so "True" is refused. Unlike the number conversions it
// leaves `out` alone on failure, which lets the caller pass the member itself.
bool to_bool(const std::string& v, bool& out) {
  static const char* const kTrue[] = {"1", "true", "yes", "on"};
  static const char* const kFalse[] = {"0", "false", "no", "off"};
  for (const char* t : kTrue) {
    if (v == t) {
      out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (v == f) {
      out = false;
      return true;
    }
  }
  return false;
}

bool apply_version(APP_INIT_DATA& aid, const std::string& value) {
  int major = 0, minor = 0, release = 0;
  char extra = 0;
  // The extra %c catches trailing text: "8.0.2" converts three items and passes, "8.0.2x" converts
  // four and "8.0" only two, and both are refused. The members are set after this test, so a bad
  // value changes none of them.
  if (sscanf(value.c_str(), "%d.%d.%d%c", &major, &minor, &release, &extra) != 3) return false;
  aid.major_version = major;
  aid.minor_version = minor;
  aid.release = release;
  return true;
}

}  // namespace

// Uses the same name tests as apply_init_setting(), so a name accepted here can fail there only
// because of its value.
bool is_init_setting(const std::string& name) {
  return normal_name(name) == "client_version" || find_field(name) != nullptr;
}

// On failure returns false with the reason in `error` and leaves `aid` as it was. On success
// `error` is not touched, so the result has to be tested rather than the text.
bool apply_init_setting(APP_INIT_DATA& aid, const std::string& name, const std::string& value,
                        std::string& error) {
  if (normal_name(name) == "client_version") {
    if (apply_version(aid, value)) return true;
    error = "client_version needs MAJOR.MINOR.RELEASE, got '" + value + "'";
    return false;
  }
  const FIELD* f = find_field(name);
  if (!f) {
    error = "unknown init data field '" + name + "'";
    return false;
  }
  void* p = f->get(aid);
  bool ok = false;
  switch (f->kind) {
    case KIND::INT: {
      // Converted into a local first, because to_long() may write to its output even when it
      // refuses the value.
      long v = 0;
      ok = to_long(value, v);
      if (ok) *static_cast<int*>(p) = static_cast<int>(v);
      break;
    }
    case KIND::DOUBLE: {
      // The test for ncpus compares the table's name, not the caller's, so it works for any
      // accepted spelling.
      double v = 0;
      // A negative processor count would be passed on to the job as is.
      ok = to_double(value, v) && !(v < 0 && strcmp(f->name, "ncpus") == 0);
      if (ok) *static_cast<double*>(p) = v;
      break;
    }
    case KIND::BOOL:
      ok = to_bool(value, *static_cast<bool*>(p));
      break;
    case KIND::TEXT:
      // Strictly less, to leave room for the terminating zero that the copy includes: an array of
      // 256 takes at most 255 characters. Longer text is refused, not cut.
      ok = value.size() < f->size;
      if (ok) memcpy(p, value.c_str(), value.size() + 1);
      break;
  }
  if (!ok) error = "bad value '" + value + "' for " + f->name;
  return ok;
}

// Builds the indented name list for a help text, wrapped at 78 columns. client_version is put in
// by hand because it has no table entry.
std::string init_setting_names_text() {
  std::string out;
  std::string line = "    client_version";
  for (const FIELD& f : kFields) {
    // The 1 is for the space before the name. A line of 70 characters still takes a name of 7,
    // giving 78, while a name of 8 starts a new line.
    if (line.size() + 1 + strlen(f.name) > 78) {
      out += line + "\n";
      // Three spaces, because the one added before each name completes the indent of four.
      line = "   ";
    }
    line += " ";
    line += f.name;
  }
  // The loop writes a line out only when the next name does not fit, so the last one is still
  // pending here.
  return out + line + "\n";
}

void fill_client_defaults(APP_INIT_DATA& aid) {
  aid.clear();
  aid.major_version = 8;
  aid.minor_version = 0;
  aid.release = 2;
  aid.app_version = 100;
  snprintf(aid.app_name, sizeof(aid.app_name), "%s", "vm_job");
  aid.userid = 1;
  aid.teamid = 0;
  aid.hostid = 1;
  snprintf(aid.user_name, sizeof(aid.user_name), "%s", "Test User");
  snprintf(aid.authenticator, sizeof(aid.authenticator), "%s", "0123456789abcdef0123456789abcdef");
  // The id of the process running this code, so it names a live process; a client_pid setting can
  // replace it.
  aid.client_pid = static_cast<int>(getpid());
  aid.user_total_credit = 1000;
  aid.user_expavg_credit = 10;
  aid.host_total_credit = 500;
  aid.host_expavg_credit = 5;
  aid.resource_share_fraction = 1;
  aid.checkpoint_period = 60;
  aid.ncpus = 1;
  aid.fraction_done_start = 0;
  aid.fraction_done_end = 1;
  // The bound is 100 times the estimate. Divided by the p_fpops of 4e9 set below, they give 9000
  // and 900000.
  aid.rsc_fpops_est = 3.6e13;
  aid.rsc_fpops_bound = 3.6e15;
  aid.rsc_memory_bound = 2e9;
  aid.rsc_disk_bound = 1e10;

  HOST_INFO& h = aid.host_info;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf() returns -1 when it cannot tell, so the count falls back to 1. This is the host's
  // count; aid.ncpus above stays 1 whatever the machine has.
  h.p_ncpus = cpus > 0 ? static_cast<int>(cpus) : 1;
  snprintf(h.p_vendor, sizeof(h.p_vendor), "%s", "GenuineIntel");
  snprintf(h.p_model, sizeof(h.p_model), "%s", "Stand-in CPU");
  // A fixed list, not read from the machine. It includes vmx, the flag for Intel's hardware
  // virtualization, in keeping with the vendor above. snprintf() cuts the text if the array is
  // shorter.
  snprintf(h.p_features, sizeof(h.p_features), "%s",
           "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat "
           "pse36 clflush mmx fxsr sse sse2 ht syscall nx lm vmx sse3 ssse3 "
           "sse4_1 sse4_2 popcnt aes avx");
  h.p_fpops = 4e9;
  h.p_iops = 1.5e10;
  h.p_membw = 1e9;
  // The leading 8.0 makes the product a double; in int arithmetic 8 * 1024 * 1024 * 1024 would
  // overflow.
  h.m_nbytes = 8.0 * 1024 * 1024 * 1024;
  h.m_swap = 2.0 * 1024 * 1024 * 1024;
  h.d_total = 500e9;
  h.d_free = 200e9;
  snprintf(h.os_name, sizeof(h.os_name), "%s", "Linux");
  struct utsname u;
  // The kernel release and host name are the real ones. If uname() fails, both fields stay as
  // clear() left them.
  if (uname(&u) == 0) {
    snprintf(h.os_version, sizeof(h.os_version), "%s", u.release);
    snprintf(h.domain_name, sizeof(h.domain_name), "%s", u.nodename);
  }
  snprintf(h.ip_addr, sizeof(h.ip_addr), "%s", "127.0.0.1");
  snprintf(h.host_cpid, sizeof(h.host_cpid), "%s", "fedcba9876543210fedcba9876543210");
}

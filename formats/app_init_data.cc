#include "formats/app_init_data.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "formats/xml_parser.h"
#include "lib/error_codes.h"
#include "lib/str_util.h"

namespace {

char* duplicate(const char* s) { return s ? strdup(s) : nullptr; }

// Messages carry the real local time, not the job's (possibly scaled) clock.
const char* log_time() { return timestamp_text(static_cast<double>(time(nullptr))); }

// Offers the current tag to the readers of the plain fields, in the order
// of the format; true when one took it.
bool read_field(XML_PARSER& xp, APP_INIT_DATA& a) {
  if (xp.elem_int("major_version", a.major_version)) return true;
  if (xp.elem_int("minor_version", a.minor_version)) return true;
  if (xp.elem_int("release", a.release)) return true;
  if (xp.elem_int("app_version", a.app_version)) return true;
  if (xp.elem_text("app_name", a.app_name, sizeof(a.app_name))) return true;
  if (xp.elem_text("symstore", a.symstore, sizeof(a.symstore))) return true;
  if (xp.elem_text("acct_mgr_url", a.acct_mgr_url, sizeof(a.acct_mgr_url))) return true;
  if (xp.elem_int("userid", a.userid)) return true;
  if (xp.elem_int("teamid", a.teamid)) return true;
  if (xp.elem_int("hostid", a.hostid)) return true;
  // The client escapes these two once more than the file format needs.
  if (xp.elem_text("user_name", a.user_name, sizeof(a.user_name))) {
    decode_entities(a.user_name);
    return true;
  }
  if (xp.elem_text("team_name", a.team_name, sizeof(a.team_name))) {
    decode_entities(a.team_name);
    return true;
  }
  if (xp.elem_text("project_dir", a.project_dir, sizeof(a.project_dir))) return true;
  if (xp.elem_text("tavix_dir", a.tavix_dir, sizeof(a.tavix_dir))) return true;
  if (xp.elem_text("authenticator", a.authenticator, sizeof(a.authenticator))) return true;
  if (xp.elem_text("wu_name", a.wu_name, sizeof(a.wu_name))) return true;
  if (xp.elem_text("result_name", a.result_name, sizeof(a.result_name))) return true;
  if (xp.elem_int("shm_key", a.shm_key)) return true;
  if (xp.elem_int("slot", a.slot)) return true;
  if (xp.elem_int("client_pid", a.client_pid)) return true;

  static const struct {
    const char* name;
    double APP_INIT_DATA::*field;
  } doubles[] = {
      {"user_total_credit", &APP_INIT_DATA::user_total_credit},
      {"user_expavg_credit", &APP_INIT_DATA::user_expavg_credit},
      {"host_total_credit", &APP_INIT_DATA::host_total_credit},
      {"host_expavg_credit", &APP_INIT_DATA::host_expavg_credit},
      {"resource_share_fraction", &APP_INIT_DATA::resource_share_fraction},
      {"rsc_fpops_est", &APP_INIT_DATA::rsc_fpops_est},
      {"rsc_fpops_bound", &APP_INIT_DATA::rsc_fpops_bound},
      {"rsc_memory_bound", &APP_INIT_DATA::rsc_memory_bound},
      {"rsc_disk_bound", &APP_INIT_DATA::rsc_disk_bound},
      {"computation_deadline", &APP_INIT_DATA::computation_deadline},
      {"wu_cpu_time", &APP_INIT_DATA::wu_cpu_time},
      {"starting_elapsed_time", &APP_INIT_DATA::starting_elapsed_time},
  };
  for (const auto& d : doubles) {
    if (xp.elem_double(d.name, a.*d.field)) return true;
  }
  if (xp.elem_bool("using_sandbox", a.using_sandbox)) return true;
  if (xp.elem_bool("vm_extensions_disabled", a.vm_extensions_disabled)) return true;
  if (xp.elem_double("checkpoint_period", a.checkpoint_period)) return true;
  if (xp.elem_text("gpu_type", a.gpu_type, sizeof(a.gpu_type))) return true;
  if (xp.elem_int("gpu_device_num", a.gpu_device_num)) return true;
  if (xp.elem_int("gpu_opencl_dev_index", a.gpu_opencl_dev_index)) return true;
  if (xp.elem_double("gpu_usage", a.gpu_usage)) return true;
  if (xp.elem_double("ncpus", a.ncpus)) return true;
  if (xp.elem_double("fraction_done_start", a.fraction_done_start)) return true;
  if (xp.elem_double("fraction_done_end", a.fraction_done_end)) return true;
  if (xp.elem_bool("vbox_window", a.vbox_window)) return true;
  return false;
}

}  // namespace

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) { clear(); }

APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
  clear();
  *this = other;
}

APP_INIT_DATA::~APP_INIT_DATA() { free(project_preferences); }

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& o) {
  if (this == &o) return *this;
  // Duplicate first, so that a failed copy leaves this record whole.
  char* prefs = duplicate(o.project_preferences);
  free(project_preferences);
  project_preferences = prefs;

  major_version = o.major_version;
  minor_version = o.minor_version;
  release = o.release;
  app_version = o.app_version;
  bounded_copy(app_name, o.app_name, sizeof(app_name));
  bounded_copy(symstore, o.symstore, sizeof(symstore));
  bounded_copy(acct_mgr_url, o.acct_mgr_url, sizeof(acct_mgr_url));
  userid = o.userid;
  teamid = o.teamid;
  hostid = o.hostid;
  bounded_copy(user_name, o.user_name, sizeof(user_name));
  bounded_copy(team_name, o.team_name, sizeof(team_name));
  bounded_copy(project_dir, o.project_dir, sizeof(project_dir));
  bounded_copy(tavix_dir, o.tavix_dir, sizeof(tavix_dir));
  bounded_copy(wu_name, o.wu_name, sizeof(wu_name));
  bounded_copy(result_name, o.result_name, sizeof(result_name));
  bounded_copy(authenticator, o.authenticator, sizeof(authenticator));
  slot = o.slot;
  client_pid = o.client_pid;
  user_total_credit = o.user_total_credit;
  user_expavg_credit = o.user_expavg_credit;
  host_total_credit = o.host_total_credit;
  host_expavg_credit = o.host_expavg_credit;
  resource_share_fraction = o.resource_share_fraction;
  host_info = o.host_info;
  proxy_info = o.proxy_info;
  global_preferences = o.global_preferences;
  starting_elapsed_time = o.starting_elapsed_time;
  using_sandbox = o.using_sandbox;
  vm_extensions_disabled = o.vm_extensions_disabled;
  rsc_fpops_est = o.rsc_fpops_est;
  rsc_fpops_bound = o.rsc_fpops_bound;
  rsc_memory_bound = o.rsc_memory_bound;
  rsc_disk_bound = o.rsc_disk_bound;
  computation_deadline = o.computation_deadline;
  fraction_done_start = o.fraction_done_start;
  fraction_done_end = o.fraction_done_end;
  bounded_copy(gpu_type, o.gpu_type, sizeof(gpu_type));
  gpu_device_num = o.gpu_device_num;
  gpu_opencl_dev_index = o.gpu_opencl_dev_index;
  gpu_usage = o.gpu_usage;
  ncpus = o.ncpus;
  vbox_window = o.vbox_window;
  app_file_names = o.app_file_names;
  checkpoint_period = o.checkpoint_period;
  shm_key = o.shm_key;
  wu_cpu_time = o.wu_cpu_time;
  return *this;
}

void APP_INIT_DATA::clear() {
  major_version = 0;
  minor_version = 0;
  release = 0;
  app_version = 0;
  app_name[0] = 0;
  symstore[0] = 0;
  acct_mgr_url[0] = 0;
  // Freed here rather than left to every caller: a record cleared with its
  // preferences still attached would otherwise leak them on each re-read.
  free(project_preferences);
  project_preferences = nullptr;
  userid = 0;
  teamid = 0;
  hostid = 0;
  user_name[0] = 0;
  team_name[0] = 0;
  project_dir[0] = 0;
  tavix_dir[0] = 0;
  wu_name[0] = 0;
  result_name[0] = 0;
  authenticator[0] = 0;
  slot = 0;
  client_pid = 0;
  user_total_credit = 0;
  user_expavg_credit = 0;
  host_total_credit = 0;
  host_expavg_credit = 0;
  resource_share_fraction = 0;
  host_info.clear();
  proxy_info.clear();
  global_preferences.defaults();
  starting_elapsed_time = 0;
  using_sandbox = false;
  vm_extensions_disabled = false;
  rsc_fpops_est = 0;
  rsc_fpops_bound = 0;
  rsc_memory_bound = 0;
  rsc_disk_bound = 0;
  computation_deadline = 0;
  fraction_done_start = 0;
  fraction_done_end = 0;
  gpu_type[0] = 0;
  gpu_device_num = -1;
  gpu_opencl_dev_index = -1;
  gpu_usage = 0;
  ncpus = 0;
  vbox_window = false;
  checkpoint_period = 0;
  shm_key = 0;
  wu_cpu_time = 0;
}

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
  IO_STREAM stream;
  stream.attach(f);
  XML_PARSER xp;
  xp.attach(&stream);
  if (!xp.match_start("app_init_data")) {
    fprintf(stderr, "%s: no start tag in app init data\n", log_time());
    return E_XML_SYNTAX;
  }
  // The caller's checkpoint_period is the default for a file that leaves
  // it out (the runtime's loader presets 300 s); clearing must not drop it.
  const double preset_checkpoint_period = aid.checkpoint_period;
  aid.clear();
  aid.checkpoint_period = preset_checkpoint_period;
  aid.fraction_done_start = 0;
  aid.fraction_done_end = 1;

  while (xp.next_tag()) {
    if (!xp.item_is_tag) {
      fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n", log_time(), xp.item);
      continue;
    }
    if (!strcmp(xp.item, "/app_init_data")) return 0;
    if (!strcmp(xp.item, "project_preferences")) {
      char* prefs = nullptr;
      int rc = dup_element(f, "project_preferences", &prefs);
      if (rc) return rc;
      free(aid.project_preferences);
      aid.project_preferences = prefs;
      continue;
    }
    if (!strcmp(xp.item, "global_preferences")) {
      int rc = aid.global_preferences.parse(xp, "");
      if (rc) return rc;
      continue;
    }
    if (!strcmp(xp.item, "host_info")) {
      aid.host_info.parse(xp, false);
      continue;
    }
    if (!strcmp(xp.item, "proxy_info")) {
      aid.proxy_info.parse(xp);
      continue;
    }
    if (read_field(xp, aid)) continue;
    xp.skip_element(xp.item, false, "parse_init_data_file");
  }
  fprintf(stderr, "%s: parse_init_data_file: no end tag\n", log_time());
  return E_XML_SYNTAX;
}

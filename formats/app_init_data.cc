/*
 * Loads init_data.xml into an APP_INIT_DATA record. Both public entry points, one for an open FILE
 * and one for a path, bring an XML_FILE_READER past the root tag and pass it to parse_init_data,
 * which resets the record and then has the tags walked up to the end tag. Nested blocks go to
 * their own parsers, plain fields to read_field, and unknown elements are skipped. A failure
 * before the reset leaves the record alone; a later one leaves it partly filled.
 */
#include "formats/app_init_data.h"

#include <string.h>
#include <time.h>

#include <new>
#include <string>
#include <vector>

#include "formats/xml_file_reader.h"
#include "formats/xml_parser.h"
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/str_util.h"

namespace {

// Messages carry the real local time, not the job's (possibly scaled) clock.
const char* log_time() { return timestamp_text(static_cast<double>(time(nullptr))); }

// Offers the current tag to the readers of the plain fields, in the order
// of the format; true when one took it.
bool read_field(XML_PARSER& xp, APP_INIT_DATA& a) {
  if (xp.elem_int("major_version", a.major_version)) return true;
  if (xp.elem_int("minor_version", a.minor_version)) return true;
  if (xp.elem_int("release", a.release)) return true;
  if (xp.elem_int("app_version", a.app_version)) return true;
  // The sizeof limits work only while these fields are char arrays; for a pointer they would give
  // the pointer's size.
  if (xp.elem_text("app_name", a.app_name, sizeof(a.app_name))) return true;
  if (xp.elem_text("symstore", a.symstore, sizeof(a.symstore))) return true;
  if (xp.elem_text("acct_mgr_url", a.acct_mgr_url, sizeof(a.acct_mgr_url))) return true;
  if (xp.elem_int("userid", a.userid)) return true;
  if (xp.elem_int("teamid", a.teamid)) return true;
  if (xp.elem_int("hostid", a.hostid)) return true;
  // The client escapes these two once more than the file format needs.
  if (xp.elem_text("user_name", a.user_name, sizeof(a.user_name))) {
    // Works in place on the field's own buffer, after elem_text has taken the text.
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

  // Pointers to members let one loop serve these fields; a further plain double needs only a new
  // row.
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
  // Makes the caller skip the whole element.
  return false;
}

}  // namespace

void APP_INIT_DATA::clear() {
  // The file names outlive the reset: swapped out here, they are not freed by the destructor call
  // below, and the swap copies no strings.
  std::vector<std::string> names;
  names.swap(app_file_names);
  // Copied while the old record still exists.
  GLOBAL_PREFS prefs = global_preferences;
  // Rebuilt in place from its defaults: a temporary would put 57 KB on the
  // stack at every call, and a default record to copy from stayed resident
  // for the life of the process.
  this->~APP_INIT_DATA();
  // Between the destructor and this line there is no live object, so nothing may use the record
  // there. The object must be exactly an APP_INIT_DATA, not a derived type.
  new (this) APP_INIT_DATA();
  // The old preferences go back before defaults() runs, so whatever defaults() does not set keeps
  // its earlier value.
  global_preferences = prefs;
  global_preferences.defaults();
  app_file_names.swap(names);
}

namespace {

// The body of init_data.xml after its root tag, from the parser over f.
int read_init_data(XML_PARSER& xp, FILE* f, APP_INIT_DATA& aid) {
  while (xp.next_tag()) {
    if (!xp.item_is_tag) {
      // Items refused here are not lost: parse_init_data reports their number at the end.
      if (xp.log_unexpected()) {
        fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n", log_time(),
                log_safe(xp.item).c_str());
      }
      continue;
    }
    // The only successful way out; whatever follows the end tag is not looked at.
    if (!strcmp(xp.item, "/app_init_data")) return 0;
    if (!strcmp(xp.item, "project_preferences")) {
      // Reads on from the same FILE the parser uses, so f must be the file behind xp.
      int rc = dup_element(f, "project_preferences", aid.project_preferences);
      if (rc) return rc;
      continue;
    }
    if (!strcmp(xp.item, "global_preferences")) {
      int rc = aid.global_preferences.parse(xp, "");
      if (rc) return rc;
      continue;
    }
    if (!strcmp(xp.item, "host_info")) {
      // Unlike the two blocks above, this one and proxy_info cannot end the load with an error.
      aid.host_info.parse(xp, false);
      continue;
    }
    if (!strcmp(xp.item, "proxy_info")) {
      aid.proxy_info.parse(xp);
      continue;
    }
    if (read_field(xp, aid)) continue;
    // Passing over the element as a whole keeps tags nested in it from being taken for fields of
    // the record.
    xp.skip_element(xp.item, false, "parse_init_data_file");
  }
  // Reached when the tags run out early, as in a file cut short: an error even if every field was
  // read.
  fprintf(stderr, "%s: parse_init_data_file: no end tag\n", log_time());
  return E_XML_SYNTAX;
}

int parse_init_data(XML_FILE_READER& reader, APP_INIT_DATA& aid) {
  // The caller's checkpoint_period is the default for a file that leaves
  // it out (the runtime's loader presets 300 s); clearing must not drop it.
  const double preset_checkpoint_period = aid.checkpoint_period;
  // Resetting first means that a field absent from the file does not keep a value from an earlier
  // load.
  aid.clear();
  aid.checkpoint_period = preset_checkpoint_period;
  // Without these tags in the file the job covers the whole range from 0 to 1.
  aid.fraction_done_start = 0;
  aid.fraction_done_end = 1;
  int rc = read_init_data(reader.xp, reader.file(), aid);
  // Runs before rc is returned, so the count is logged for a failed parse too.
  if (long n = reader.xp.unexpected_not_logged()) {
    fprintf(stderr, "%s: %ld more unexpected items in init_data.xml not logged\n", log_time(), n);
  }
  return rc;
}

}  // namespace

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
  XML_FILE_READER reader;
  // Any failure to attach is returned as E_XML_SYNTAX, with the caller's record untouched.
  if (reader.attach(f, "app_init_data")) {
    fprintf(stderr, "%s: no start tag in app init data\n", log_time());
    return E_XML_SYNTAX;
  }
  return parse_init_data(reader, aid);
}

int parse_init_data_file(const char* path, APP_INIT_DATA& aid) {
  XML_FILE_READER reader;
  int rc = reader.open(path, "app_init_data");
  if (rc == E_FOPEN) {
    // A missing file is returned as E_FOPEN without a message, leaving it to the caller; other
    // open failures are logged with their reason.
    if (!reader.missing()) fprintf(stderr, "%s: %s\n", log_time(), reader.failure().c_str());
    return rc;
  }
  if (rc) {
    fprintf(stderr, "%s: no start tag in app init data\n", log_time());
    return rc;
  }
  return parse_init_data(reader, aid);
}

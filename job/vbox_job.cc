/*
 * Turns the job description into a VBOX_JOB record. parse() resolves the logical name, opens the
 * file and hands the parser to read_settings(), which pulls one item after another and offers each
 * tag to read_setting(); whatever is not taken there is logged or counted. The parser is the
 * shared state: a reader that takes a tag also moves past its content, so the order of calls
 * matters. read_hypervisor_key() makes a separate, silent pass over the same file for a single
 * key.
 */
#include "job/vbox_job.h"

#include <stdio.h>
#include <string.h>

#include "formats/app_init_data.h"
#include "formats/xml_file_reader.h"
#include "formats/xml_parser.h"
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"

namespace {

// Offers the current tag to the readers of every key in the order the job
// format defines; true when one of them took it.
bool read_setting(XML_PARSER& xp, VBOX_JOB& job, bool& rules_dropped) {
  if (xp.elem_string("vm_disk_controller_type", job.vm_disk_controller_type)) return true;
  if (xp.elem_string("vm_disk_controller_model", job.vm_disk_controller_model)) return true;
  if (xp.elem_string("os_name", job.os_name)) return true;

  // A number that does not convert is not taken: for "lots" in memory_size_mb the field keeps its
  // value, and read_settings() then logs the start tag and the end tag.
  if (xp.elem_double("memory_size_mb", job.memory_size_mb)) return true;
  if (xp.elem_double("job_duration", job.job_duration)) return true;
  if (xp.elem_double("minimum_checkpoint_interval", job.minimum_checkpoint_interval)) return true;
  if (xp.elem_double("progress_timeout", job.progress_timeout)) return true;
  if (xp.elem_double("intermediate_upload_limit_mb", job.intermediate_upload_limit_mb)) {
    return true;
  }

  if (xp.elem_string("fraction_done_filename", job.fraction_done_filename)) return true;
  if (xp.elem_string("hypervisor", job.hypervisor)) return true;

  // Pairs each flag's element name with its member, so one loop serves them all. A new flag needs
  // a row here, a default in clear() and an entry in vbox_job_keys().
  static const struct {
    const char* name;
    bool VBOX_JOB::*field;
  } flags[] = {
      {"enable_cern_dataformat", &VBOX_JOB::enable_cern_dataformat},
      {"enable_network", &VBOX_JOB::enable_network},
      {"network_bridged_mode", &VBOX_JOB::network_bridged_mode},
      {"enable_shared_directory", &VBOX_JOB::enable_shared_directory},
      {"enable_scratch_directory", &VBOX_JOB::enable_scratch_directory},
      {"enable_floppyio", &VBOX_JOB::enable_floppyio},
      {"enable_cache_disk", &VBOX_JOB::enable_cache_disk},
      {"enable_isocontextualization", &VBOX_JOB::enable_isocontextualization},
      {"enable_remotedesktop", &VBOX_JOB::enable_remotedesktop},
      {"enable_zuno", &VBOX_JOB::enable_zuno},
      {"enable_graphics_support", &VBOX_JOB::enable_graphics_support},
      {"enable_vm_savestate_usage", &VBOX_JOB::enable_vm_savestate_usage},
      {"disable_automatic_checkpoints", &VBOX_JOB::disable_automatic_checkpoints},
  };
  for (const auto& f : flags) {
    if (xp.elem_bool(f.name, job.*f.field)) return true;
  }

  if (xp.elem_int("pf_guest_port", job.pf_guest_port)) return true;
  if (xp.elem_int("pf_host_port", job.pf_host_port)) return true;

  // Scratch value for the elements below. Lists append it, so they keep file order; the single
  // trigger files are overwritten, so the last occurrence wins.
  std::string text;
  if (xp.elem_string("copy_to_shared", text)) {
    job.copy_to_shared.push_back(text);
    return true;
  }
  if (xp.elem_string("trickle_trigger_file", text)) {
    job.trickle_trigger_files.push_back(text);
    return true;
  }
  if (xp.elem_string("completion_trigger_file", text)) {
    job.completion_trigger_file = text;
    return true;
  }
  if (xp.elem_string("temporary_exit_trigger_file", text)) {
    job.temporary_exit_trigger_file = text;
    return true;
  }
  if (xp.elem_string("intermediate_upload_file", text)) {
    INTERMEDIATE_UPLOAD upload;
    upload.file_name = text;
    job.intermediate_upload_files.push_back(upload);
    return true;
  }

  // A rule has elements of its own, so VBOX_PORT_FORWARD reads them from the same parser, and the
  // main loop goes on behind the rule.
  if (!strcmp(xp.item, "port_forward")) {
    // A rule with a missing port is still installed as written; its parse
    // has already said what is wrong with it.
    VBOX_PORT_FORWARD pf;
    pf.parse(xp);
    if (!port_forward_in_range(pf)) {
      wrapper_log(
          "VBOX_JOB::parse(): port forwarding rule from host port %d to guest port %d is "
          "outside 0-65535; refused",
          pf.host_port, pf.guest_port);
      // A refused rule still counts as taken; returning false would log its tag as unexpected text
      // too.
      return true;
    }
    // rules_dropped belongs to read_settings(), so the limit is reported once per file however
    // many rules run over it.
    if (expand_port_forward(pf, job.port_forwards) && !rules_dropped) {
      rules_dropped = true;
      wrapper_log("VBOX_JOB::parse(): more than %zu port forwarding rules; the rest are dropped",
                  MAX_PORT_FORWARDS);
    }
    return true;
  }
  return false;
}

// The items after the root's start tag, up to its end tag.
int read_settings(XML_PARSER& xp, VBOX_JOB& job) {
  bool rules_dropped = false;
  while (xp.next_tag()) {
    if (xp.item_is_tag) {
      // The root's end tag is the only successful way out. If the items run out first, the result
      // is E_XML_SYNTAX.
      if (!strcmp(xp.item, "/vbox_job")) return 0;
      if (read_setting(xp, job, rules_dropped)) continue;
    }
    // An unknown element is not skipped: its content and end tag arrive as
    // further items and are reported the same way.
    if (xp.log_unexpected()) {
      wrapper_log("VBOX_JOB::parse(): unexpected text %s", log_safe(xp.item).c_str());
    }
  }
  return E_XML_SYNTAX;
}

}  // namespace

VBOX_JOB::VBOX_JOB() { clear(); }

// The numbers and flags have no initialisers in the class, so the constructor relies on this for
// their first values. A field added to the class must be set here, or it starts out indeterminate.
void VBOX_JOB::clear() {
  os_name.clear();
  vm_disk_controller_type = "ide";
  vm_disk_controller_model = "PIIX4";
  memory_size_mb = 0;
  enable_cern_dataformat = false;
  enable_isocontextualization = false;
  enable_cache_disk = false;
  enable_network = false;
  network_bridged_mode = false;
  enable_shared_directory = false;
  enable_scratch_directory = false;
  enable_floppyio = false;
  enable_remotedesktop = false;
  enable_zuno = false;
  enable_graphics_support = false;
  enable_vm_savestate_usage = false;
  disable_automatic_checkpoints = false;
  job_duration = 0;
  fraction_done_filename.clear();
  pf_guest_port = 0;
  pf_host_port = 0;
  port_forwards.clear();
  minimum_checkpoint_interval = 600;
  intermediate_upload_files.clear();
  completion_trigger_file.clear();
  temporary_exit_trigger_file.clear();
  progress_timeout = 0;
  intermediate_upload_limit_mb = 256;
  hypervisor.clear();
}

int VBOX_JOB::parse(const char* logical_name, XML_ITEM_WATCH* watch) {
  std::string path;
  resolve_logical_name(logical_name, path);
  if (path.size() > 1023) path.resize(1023);

  XML_FILE_READER reader;
  // Set before open(), which already reads as far as the root element, so that the watcher hears
  // of those items too.
  reader.xp.watch = watch;
  int rc = reader.open(path.c_str(), "vbox_job");
  if (rc == E_FOPEN) {
    wrapper_log("VBOX_JOB::parse(): can't open job file %s", log_safe(path).c_str());
    wrapper_log("VBOX_JOB::parse(): %s", reader.failure().c_str());
    return rc;
  }
  if (rc) return rc;
  rc = read_settings(reader.xp, *this);
  // Reported after a failed read as well, and without changing rc, so a truncated file still gets
  // its count.
  if (long n = reader.xp.unexpected_not_logged()) {
    wrapper_log("VBOX_JOB::parse(): %ld more unexpected items not logged", n);
  }
  return rc;
}

std::string read_hypervisor_key(const char* logical_name) {
  std::string path;
  resolve_logical_name(logical_name, path);
  XML_FILE_READER reader;
  if (reader.open(path.c_str(), "vbox_job")) return "";
  std::string value;
  while (reader.xp.next_tag()) {
    // Other elements are not read here, so their content arrives as text items. Skipping these
    // keeps the word "hypervisor" inside os_name from passing for the key.
    if (!reader.xp.item_is_tag) continue;
    // A key placed behind the root's end tag does not count.
    if (!strcmp(reader.xp.item, "/vbox_job")) break;
    if (reader.xp.elem_string("hypervisor", value)) return value;
  }
  return "";
}

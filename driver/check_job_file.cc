/*
 * Parses the job file while recording where in the captured log each item was read, then joins the
 * two records so that each log line gets a file line. The parser calls ITEM_PLACES as it goes, and
 * line_at is asked only after the capture has been finished, when the places are complete. The
 * settings table is independent of this: it compares a parsed job with a freshly constructed one,
 * and so marks defaults by value.
 */
#include "driver/check_job_file.h"

#include <unistd.h>

#include "driver/check_job_capture.h"
#include "formats/xml_parser.h"
#include "job/vbox_job.h"
#include "lib/log_text.h"

namespace {

// The capture offset at each item the parser reads: a log line starting
// at offset X is about the last item read before X.
class ITEM_PLACES : public XML_ITEM_WATCH {
 public:
  explicit ITEM_PLACES(const LOG_CAPTURE& capture) : capture_(capture) {}
  // Places are added in reading order while the capture only grows, so their offsets are sorted;
  // line_at relies on this to stop early.
  void item_read(long line) override { places_.push_back({capture_.offset(), line}); }

  long line_at(long offset) const {
    long line = 0;
    for (const PLACE& p : places_) {
      if (p.offset > offset) break;
      line = p.line;
    }
    return line;
  }

 private:
  struct PLACE {
    long offset;
    long line;
  };
  const LOG_CAPTURE& capture_;
  std::vector<PLACE> places_;
};

std::string number(double v) {
  char buf[64];
  // %g drops needless zeros, so 600.0 is shown as 600.
  snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

void row(FILE* out, const char* key, const std::string& value, bool is_default) {
  // Text from the file may hold anything; the table stays one line a key.
  fprintf(out, "  %-30s %s%s\n", key, value.empty() ? "\"\"" : log_safe(value).c_str(),
          is_default ? " *" : "");
}

void list_rows(FILE* out, const char* key, const std::vector<std::string>& values) {
  // An empty list is marked as the default, and elements of a list never are, since there is no
  // single default value to compare them with.
  if (values.empty()) row(out, key, "(none)", true);
  for (const std::string& v : values) row(out, key, v, false);
}

}  // namespace

int read_job_file(VBOX_JOB& job, std::vector<PARSER_NOTE>& notes) {
  LOG_CAPTURE capture;
  // Holds a reference to capture, so capture has to be declared first and outlive it.
  ITEM_PLACES places(capture);
  // Without a working capture there are no offsets to match, so the parser runs unwatched; its
  // lines then go to standard error and notes stays empty.
  int rc = job.parse("vbox_job.xml", capture.ok() ? &places : nullptr);
  for (const CAPTURED_LINE& l : capture.finish()) {
    notes.push_back({places.line_at(l.offset), l.message});
  }
  return rc;
}

void print_settings(const VBOX_JOB& job, FILE* out) {
  // The defaults come from the class itself, so a changed default in VBOX_JOB needs no change
  // here. A key written out with its default value still gets the star.
  const VBOX_JOB d;
  auto text = [&](const char* key, const std::string& v, const std::string& dv) {
    row(out, key, v, v == dv);
  };
  auto num = [&](const char* key, double v, double dv) { row(out, key, number(v), v == dv); };
  auto flag = [&](const char* key, bool v, bool dv) { row(out, key, v ? "yes" : "no", v == dv); };

  text("os_name", job.os_name, d.os_name);
  text("vm_disk_controller_type", job.vm_disk_controller_type, d.vm_disk_controller_type);
  text("vm_disk_controller_model", job.vm_disk_controller_model, d.vm_disk_controller_model);
  num("memory_size_mb", job.memory_size_mb, d.memory_size_mb);
  flag("enable_cern_dataformat", job.enable_cern_dataformat, d.enable_cern_dataformat);
  flag("enable_isocontextualization", job.enable_isocontextualization,
       d.enable_isocontextualization);
  flag("enable_cache_disk", job.enable_cache_disk, d.enable_cache_disk);
  flag("enable_network", job.enable_network, d.enable_network);
  flag("network_bridged_mode", job.network_bridged_mode, d.network_bridged_mode);
  flag("enable_shared_directory", job.enable_shared_directory, d.enable_shared_directory);
  flag("enable_scratch_directory", job.enable_scratch_directory, d.enable_scratch_directory);
  flag("enable_floppyio", job.enable_floppyio, d.enable_floppyio);
  flag("enable_remotedesktop", job.enable_remotedesktop, d.enable_remotedesktop);
  flag("enable_zuno", job.enable_zuno, d.enable_zuno);
  flag("enable_graphics_support", job.enable_graphics_support, d.enable_graphics_support);
  flag("enable_vm_savestate_usage", job.enable_vm_savestate_usage, d.enable_vm_savestate_usage);
  flag("disable_automatic_checkpoints", job.disable_automatic_checkpoints,
       d.disable_automatic_checkpoints);
  num("job_duration", job.job_duration, d.job_duration);
  text("fraction_done_filename", job.fraction_done_filename, d.fraction_done_filename);
  num("pf_guest_port", job.pf_guest_port, d.pf_guest_port);
  num("pf_host_port", job.pf_host_port, d.pf_host_port);
  std::vector<std::string> rules;
  for (const VBOX_PORT_FORWARD& r : job.port_forwards) {
    rules.push_back("host " + std::to_string(r.host_port) + " -> guest " +
                    std::to_string(r.guest_port) + (r.is_remote ? " (every address)" : ""));
  }
  list_rows(out, "port_forward", rules);
  num("minimum_checkpoint_interval", job.minimum_checkpoint_interval,
      d.minimum_checkpoint_interval);
  list_rows(out, "copy_to_shared", job.copy_to_shared);
  list_rows(out, "trickle_trigger_file", job.trickle_trigger_files);
  std::vector<std::string> uploads;
  for (const INTERMEDIATE_UPLOAD& u : job.intermediate_upload_files) uploads.push_back(u.file_name);
  list_rows(out, "intermediate_upload_file", uploads);
  text("completion_trigger_file", job.completion_trigger_file, d.completion_trigger_file);
  text("temporary_exit_trigger_file", job.temporary_exit_trigger_file,
       d.temporary_exit_trigger_file);
  num("progress_timeout", job.progress_timeout, d.progress_timeout);
  num("intermediate_upload_limit_mb", job.intermediate_upload_limit_mb,
      d.intermediate_upload_limit_mb);
  // An empty setting is shown as "virtualbox", so leaving the key out and writing that name give
  // the same starred row.
  text("hypervisor", job.hypervisor.empty() ? "virtualbox" : job.hypervisor, "virtualbox");
}

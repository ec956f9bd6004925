/*
 * Names are handled in two stages: load_kit_names fills a KIT_NAMES from the job file or from the
 * options, then the two pick functions accept or refuse a single name when it is needed. Emptiness
 * and safety are judged only in the second stage, so one unusable name in a job does not block the
 * other roles. KIT_NAMES::source goes along with the names so that each refusal can say where they
 * came from.
 */
#include "guest/kit_names.h"

#include <algorithm>

#include "job/vbox_job.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/relative_name.h"

namespace {

bool has_name_options(const KIT_OPTIONS& o) {
  return !o.completion_file.empty() || !o.temporary_exit_file.empty() || !o.progress_file.empty() ||
         !o.trickle_files.empty() || !o.upload_files.empty();
}

bool check_safe(const std::string& name, const KIT_NAMES& names, std::string& error) {
  if (is_safe_relative_name(name)) return true;
  error = "the name '" + name + "' from " + names.source + " leaves the shared folder";
  return false;
}

}  // namespace

bool load_kit_names(const KIT_OPTIONS& options, KIT_NAMES& names, std::string& error) {
  names = KIT_NAMES();
  std::string job_path = options.job_file;
  // Only the default path is probed for existence. A path given in options.job_file is used as it
  // stands, so a missing file there is an error and never a fall back to the options.
  if (job_path.empty()) {
    std::string in_share = options.shared_dir + "/vbox_job.xml";
    if (path_exists(in_share.c_str())) job_path = in_share;
  }
  if (job_path.empty()) {
    names.source = "the command line (no vbox_job.xml in " + options.shared_dir + ")";
    names.completion_file = options.completion_file;
    names.temporary_exit_file = options.temporary_exit_file;
    names.progress_file = options.progress_file;
    names.trickle_files = options.trickle_files;
    names.upload_files = options.upload_files;
    return true;
  }
  names.source = "the job file " + job_path;
  // One name option is enough for the refusal, even if it equals the job's own name.
  if (has_name_options(options)) {
    error = "file names come from " + job_path + "; drop the name options";
    return false;
  }
  VBOX_JOB job;
  int rc = job.parse(job_path.c_str());
  if (rc) {
    error = "cannot read " + job_path + ": " + error_text(rc);
    return false;
  }
  names.completion_file = job.completion_trigger_file;
  names.temporary_exit_file = job.temporary_exit_trigger_file;
  names.progress_file = job.fraction_done_filename;
  names.trickle_files = job.trickle_trigger_files;
  for (const INTERMEDIATE_UPLOAD& upload : job.intermediate_upload_files) {
    names.upload_files.push_back(upload.file_name);
  }
  return true;
}

bool pick_single_name(const std::string& name, const char* job_key, const KIT_NAMES& names,
                      std::string& error) {
  if (name.empty()) {
    error = std::string("no ") + job_key + " in " + names.source;
    return false;
  }
  return check_safe(name, names, error);
}

bool pick_listed_name(const std::string& wanted, const std::vector<std::string>& defined,
                      const char* job_key, const KIT_NAMES& names, std::string& error) {
  // The match is on the exact text: with t1.xml defined, ./t1.xml is refused.
  if (std::find(defined.begin(), defined.end(), wanted) == defined.end()) {
    error = "'" + wanted + "' is no " + job_key + " of " + names.source;
    return false;
  }
  return check_safe(wanted, names, error);
}

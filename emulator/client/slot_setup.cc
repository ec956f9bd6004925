/*
 * Builds the directory tree a job runs in and the init_data.xml that describes it. prepare_slot
 * has to come first, because it fills in the SLOT_PATHS that the other functions read.
 * build_init_data turns those paths and the options into a record, and write_slot_init_data stores
 * it in the slot. Failures travel as false or a nonzero code with a message in error.
 */
#include "emulator/client/slot_setup.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emulator/client/init_data_settings.h"
#include "formats/init_data_writer.h"
#include "lib/dir_walker.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"

const char kSlotMarker[] = ".tavix_client_slot";

namespace {

bool fail(std::string& error, const std::string& text) {
  error = text;
  return false;
}

// mkdir -p with the usual 0755 (the umask applies).
bool make_dirs(const std::string& path, std::string& error) {
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // The search starts one past the last slash, so a leading slash is not cut off as an empty
    // part: /a/b gives /a, then the whole path once find returns npos.
    pos = path.find('/', pos + 1);
    part = path.substr(0, pos);
    if (part.empty()) continue;
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(error, "cannot create " + part + ": " + strerror(errno));
  }
  // mkdir reports EEXIST for a regular file as well, so it takes this check to show that the path
  // ends in a directory.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(error, path + " exists and is not a directory");
  return true;
}

// Trailing slashes go first, so jobs/demo/ gives demo and not an empty name.
std::string base_name(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool check_job_dir(const std::string& dir, std::string& error) {
  if (dir.empty()) return fail(error, "no job directory given (--job DIR)");
  if (!is_directory_following_links(dir.c_str()))
    return fail(error, "job directory " + dir + " does not exist or is not a directory");
  const std::string job = dir + "/vbox_job.xml";
  if (!is_regular_file_following_links(job.c_str()))
    return fail(error, "job directory " + dir + " holds no vbox_job.xml");
  return true;
}

// Makes slot an empty directory that carries the marker.
bool fresh_slot(const std::string& slot, std::string& error) {
  const std::string marker = slot + "/" + kSlotMarker;
  if (is_directory(slot.c_str())) {
    // Without the marker only an empty directory is accepted, because emptying any other would
    // delete files the client did not put there.
    if (path_exists(marker.c_str())) {
      if (empty_directory(slot.c_str()) != 0)
        return fail(error, "cannot empty the old slot " + slot);
    } else if (!directory_is_empty(slot.c_str())) {
      return fail(error,
                  "slot directory " + slot + " is not empty and was not made by tavix-client");
    }
  } else if (!make_dirs(slot, error)) {
    return false;
  }
  // Emptying an old slot removed its marker too. Writing it before the job files are copied lets
  // the next run recognise a slot that was left half filled.
  if (touch_empty_file(marker.c_str()) != 0) return fail(error, "cannot write in the slot " + slot);
  return true;
}

bool copy_job_files(const std::string& job_dir, const std::string& slot, std::string& error) {
  DIR_WALKER walker(job_dir.c_str());
  std::string name;
  while (walker.next(name)) {
    const std::string from = job_dir + "/" + name;
    // Only the top level is copied; subdirectories are skipped without an error.
    if (!is_regular_file_following_links(from.c_str())) continue;
    const std::string to = slot + "/" + name;
    if (copy_file_contents(from.c_str(), to.c_str()) != 0)
      return fail(error, "cannot copy " + from + " to " + to);
  }
  return true;
}

}  // namespace

bool prepare_slot(const CLIENT_OPTIONS& opts, SLOT_PATHS& paths, std::string& error) {
  if (!check_job_dir(opts.job_dir, error)) return false;
  if (!make_dirs(opts.work_dir, error)) return false;
  char real[PATH_MAX];
  // realpath needs an existing directory, hence make_dirs before it. Its absolute result keeps the
  // derived paths valid for a process with another current directory.
  if (!realpath(opts.work_dir.c_str(), real) || access(real, W_OK) != 0)
    return fail(error, "work directory " + opts.work_dir + " is not writable");
  paths.work = real;
  paths.slot = paths.work + "/slots/" + std::to_string(opts.slot);
  paths.project = paths.work + "/projects/" + opts.project_name;
  paths.outbox = opts.outbox_dir.empty() ? paths.work + "/outbox" : opts.outbox_dir;
  paths.report = opts.report_path.empty() ? paths.work + "/report.json" : opts.report_path;
  if (!make_dirs(paths.project + "/scratch", error) || !make_dirs(paths.outbox, error))
    return false;
  if (!fresh_slot(paths.slot, error)) return false;
  // Only a failed copy removes the slot. Doing so after fresh_slot refused a directory would
  // delete the very files that the refusal protects.
  if (!copy_job_files(opts.job_dir, paths.slot, error)) {
    remove_slot(paths);
    return false;
  }
  return true;
}

bool build_init_data(const CLIENT_OPTIONS& opts, const SLOT_PATHS& paths, APP_INIT_DATA& aid,
                     std::string& error) {
  fill_client_defaults(aid);
  const std::string wu = base_name(opts.job_dir);
  const std::string result = wu + "_0";
  snprintf(aid.wu_name, sizeof(aid.wu_name), "%s", wu.c_str());
  snprintf(aid.result_name, sizeof(aid.result_name), "%s", result.c_str());
  snprintf(aid.project_dir, sizeof(aid.project_dir), "%s", paths.project.c_str());
  snprintf(aid.tavix_dir, sizeof(aid.tavix_dir), "%s", paths.work.c_str());
  // snprintf cuts a string that does not fit, so a shorter stored length means a cut path, which
  // would name a different directory.
  if (strlen(aid.project_dir) != paths.project.size())
    return fail(error, "project directory path too long: " + paths.project);
  aid.slot = opts.slot;
  aid.shm_key = opts.shm_key;
  // Settings come last so that the values above do not overwrite them. A failing one leaves aid
  // partly filled.
  for (const auto& s : opts.init_settings) {
    if (!apply_init_setting(aid, s.first, s.second, error)) return false;
  }
  return true;
}

int write_slot_init_data(const SLOT_PATHS& paths, const APP_INIT_DATA& aid, std::string& error) {
  const std::string path = paths.slot + "/init_data.xml";
  int rc = write_init_data_file(path.c_str(), aid);
  if (rc) error = "cannot write " + path + ": " + error_text(rc);
  return rc;
}

void remove_slot(const SLOT_PATHS& paths) {
  // The path is still empty if prepare_slot failed before setting it.
  if (paths.slot.empty()) return;
  empty_directory(paths.slot.c_str());
  remove_directory(paths.slot.c_str());
}

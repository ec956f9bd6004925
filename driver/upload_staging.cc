/*
 * Checks the name, makes the staging directory, copies the guest's file under a byte limit and
 * rewrites the link file last. Each step runs only if the one before it succeeded, so a file that
 * could not be copied is not linked to.
 */
#include "driver/upload_staging.h"

#include <errno.h>
#include <sys/stat.h>

#include <cmath>

#include "driver/guest_files.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/replace_file.h"
#include "lib/wrapper_log.h"

namespace {

std::string staged_path(const std::string& name) {
  return std::string(UPLOAD_STAGING_DIR) + "/" + name;
}

// The limit in bytes; anything not a positive number means none may go.
size_t limit_bytes(double limit_mb) {
  // Written as a negation so that NaN, which fails every comparison, gives 0 as well.
  if (!(limit_mb > 0)) return 0;
  double bytes = std::floor(limit_mb * 1024 * 1024);
  // Converting a double too large for size_t is undefined, so it is capped first; 0.5 MB gives
  // 524288.
  return bytes >= static_cast<double>(SIZE_MAX) ? SIZE_MAX : static_cast<size_t>(bytes);
}

int make_staging_dir() {
  // EEXIST is normal from the second upload on, but a plain file of that name gives it too, hence
  // the directory check.
  if (mkdir(UPLOAD_STAGING_DIR, 0700) == 0 ||
      (errno == EEXIST && is_directory(UPLOAD_STAGING_DIR))) {
    return 0;
  }
  wrapper_log("ERROR: Cannot stage intermediate uploads: %s",
              sys_error_text("mkdir", UPLOAD_STAGING_DIR).c_str());
  return E_MKDIR;
}

}  // namespace

int stage_intermediate_upload(const std::string& name, double limit_mb) {
  // The request names one entry of the slot, and the name goes into the
  // link file's element as it is.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/<>&") != std::string::npos) {
    wrapper_log(
        "ERROR: Intermediate file '%s' cannot be uploaded: its name holds '/', '<', '>' "
        "or '&'.",
        log_safe(name).c_str());
    return E_INVALID_PARAMETER;
  }
  int rc = make_staging_dir();
  if (!rc) rc = copy_guest_file_out(name, staged_path(name), limit_bytes(limit_mb));
  if (rc == E_BUFFER_OVERFLOW) {
    wrapper_log(
        "ERROR: Intermediate file '%s' is larger than intermediate_upload_limit_mb (%g "
        "MB); not uploaded.",
        log_safe(name).c_str(), limit_mb);
  }
  if (rc) return rc;
  rc = replace_file_contents(name, "<soft_link>" + staged_path(name) + "</soft_link>\n");
  if (rc) {
    wrapper_log("ERROR: Cannot point %s at the staged upload: %s", log_safe(name).c_str(),
                error_text(rc));
    // No link names the copy, so it goes; rc keeps the link file's error, not the result of the
    // removal.
    remove_staged_upload(name);
  }
  return rc;
}

int remove_staged_upload(const std::string& name) { return remove_file(staged_path(name).c_str()); }

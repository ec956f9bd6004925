// Names from the job file (and the upload names handed to the runtime) are
// relative names inside their directory; these checks keep them there.
#include "driver/guest_exchange.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"

bool check_job_file_name(const char* key, const std::string& value) {
  if (is_safe_relative_name(value)) return true;
  if (!value.empty()) {
    wrapper_log("ERROR: Ignoring unsafe file name for %s: '%s'", key, log_safe(value).c_str());
  }
  return false;
}

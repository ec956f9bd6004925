// Names from the job file (and the upload names handed to the runtime) are
// relative names inside their directory; these checks keep them there.
#include "driver/guest_exchange.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"

bool is_safe_relative_name(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  bool names_something = false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") names_something = true;
    start = end + 1;
  }
  return names_something;
}

bool check_job_file_name(const char* key, const std::string& value) {
  if (is_safe_relative_name(value)) return true;
  if (!value.empty()) {
    wrapper_log("ERROR: Ignoring unsafe file name for %s: '%s'", key, log_safe(value).c_str());
  }
  return false;
}

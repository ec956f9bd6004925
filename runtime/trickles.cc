// Trickle-up messages, early uploads and trickle-down files: files in the
// slot directory, announced through the trickle_up slot.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "formats/app_init_data.h"
#include "lib/dir_walker.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/replace_file.h"
#include "lib/str_util.h"
#include "runtime/runtime_state.h"

namespace {

const char* const kTrickleUpFile = "trickle_up.xml";
const char* const kUploadRequestPrefix = "tavix_ufr_";
const char* const kUploadStatusPrefix = "tavix_ufs_";
constexpr size_t kUploadStatusPrefixLength = 10;
constexpr size_t kNameBytes = 256;

// One tavix_ufs_ file: its <status> value, or false with a message.
bool read_upload_status(const char* file, int& status) {
  FILE* f = open_with_retry(file, "r");
  if (!f) {
    const std::string reason = sys_error_text("fopen", file);
    runtime_message("handle_file_upload_status: can't open %s\n", file);
    runtime_message("%s\n", reason.c_str());
    return false;
  }
  char line[256];
  const bool have_line = fgets(line, sizeof(line), f) != nullptr;
  fclose(f);
  if (have_line) {
    if (const char* tag = strstr(line, "<status>")) {
      errno = 0;
      long value = strtol(tag + strlen("<status>"), nullptr, 0);
      if (errno == 0) {
        status = static_cast<int>(value);
        return true;
      }
    }
  }
  runtime_message("handle_upload_file_status: can't parse %s\n", have_line ? line : file);
  return false;
}

}  // namespace

int tavix_send_trickle_up(const char* variety, const char* text) {
  RUNTIME_STATE& rt = runtime_state();
  // Replaced whole, so that the client never collects half a trickle.
  std::string bytes = std::string("<variety>") + variety + "</variety>\n" + text;
  const int rc = replace_file_contents(kTrickleUpFile, bytes);
  if (rc) {
    const std::string tmp = std::string(kTrickleUpFile) + ".tmp";
    const char* call = rc == E_FOPEN ? "open" : rc == E_RENAME ? "rename" : "write";
    const std::string reason = sys_error_text(call, rc == E_RENAME ? kTrickleUpFile : tmp);
    runtime_message("Can't write %s (%d): %s\n", kTrickleUpFile, rc, reason.c_str());
    // Created or not is what the caller needs to know: a file that could
    // not be put in place was not created, one that could not be filled
    // was not written.
    return rc == E_FWRITE ? E_WRITE : E_FOPEN;
  }
  rt.have_new_trickle_up = true;
  return 0;
}

int tavix_upload_file(const std::string& name) {
  RUNTIME_STATE& rt = runtime_state();
  std::string path;
  int rc = resolve_logical_name(name.c_str(), path);
  if (rc) return rc;
  std::string request = kUploadRequestPrefix + name;
  FILE* f = open_with_retry(request.c_str(), "w");
  if (!f) return E_FOPEN;
  rt.have_new_upload_file = true;
  fclose(f);
  rt.watch_trickle_down = true;
  return 0;
}

int tavix_upload_result(const std::string& name) {
  RUNTIME_STATE& rt = runtime_state();
  std::lock_guard<std::mutex> lock(rt.upload_mutex);
  for (const UPLOAD_RESULT& r : rt.upload_results) {
    if (r.name == name) return r.status;
  }
  return E_NOT_FOUND;
}

void handle_upload_file_status() {
  RUNTIME_STATE& rt = runtime_state();
  char dir[PATH_BUFFER_SIZE];
  to_absolute_path("", dir);
  DIR_WALKER walker(dir);
  std::string entry;
  while (walker.next(entry)) {
    char file[kNameBytes];
    bounded_copy(file, entry.c_str(), sizeof(file));
    if (strncmp(file, kUploadStatusPrefix, kUploadStatusPrefixLength) != 0) continue;
    char logical[kNameBytes];
    bounded_copy(logical, file + kUploadStatusPrefixLength, sizeof(logical));
    int status = 0;
    if (!read_upload_status(file, status)) continue;
    std::lock_guard<std::mutex> lock(rt.upload_mutex);
    rt.upload_results.push_back(UPLOAD_RESULT{logical, status});
  }
}

void send_trickle_notices() {
  RUNTIME_STATE& rt = runtime_state();
  if (!rt.segment) return;
  // Clear only what this notice announced: a flag the main thread sets
  // meanwhile must survive to the next second.
  const bool trickle = rt.have_new_trickle_up;
  const bool upload = rt.have_new_upload_file;
  char text[SLOT_BYTES] = "";
  if (trickle) bounded_append(text, "<have_new_trickle_up/>\n", sizeof(text));
  if (upload) bounded_append(text, "<have_new_upload_file/>\n", sizeof(text));
  if (text[0] && slot_send(rt.segment->trickle_up, text)) {
    if (trickle) rt.have_new_trickle_up = false;
    if (upload) rt.have_new_upload_file = false;
  }
}

bool tavix_next_trickle_down(char* buf, int size) {
  RUNTIME_STATE& rt = runtime_state();
  rt.watch_trickle_down = true;
  if (!rt.have_trickle_down) return false;
  char dir[PATH_BUFFER_SIZE];
  to_absolute_path("", dir);
  DIR_WALKER walker(dir);
  std::string entry;
  while (walker.next(entry)) {
    if (entry.find("trickle_down") == std::string::npos) continue;
    if (size > 0) bounded_copy(buf, entry.c_str(), static_cast<size_t>(size));
    return true;
  }
  rt.have_trickle_down = false;
  return false;
}

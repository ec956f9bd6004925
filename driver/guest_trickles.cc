// The guest's trickle and intermediate-upload files.
//
// The runtime holds one trickle at a time (trickle_up.xml in the slot);
// a second one written before the client collected the first replaces it.
// So the trickles go out one per scan, only while nothing waits, and a
// trigger file is deleted only once its trickle was handed to the runtime:
// a trickle the runtime could not take stays in shared/ for a later scan.
// A trigger file that cannot be read is deleted.
#include "driver/guest_trickles.h"

#include "driver/guest_exchange.h"
#include "driver/guest_files.h"
#include "driver/upload_staging.h"
#include "lib/clock.h"
#include "lib/code_names.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "runtime/tavix.h"
#include "vm/vbox_base.h"

namespace {

const char kTrickleFile[] = "trickle_up.xml";

// A trickle_up.xml left by an earlier process (killed or exited before the
// client collected it) was never announced by this process's runtime, so
// no client would ever take it and every later trickle would wait for
// ever. Writing it again through the runtime announces it.
void announce_leftover_trickle() {
  std::string text;
  if (read_file_text(kTrickleFile, text, GUEST_FILE_READ_LIMIT) != 0) return;
  const std::string open_tag = "<variety>";
  const std::string close_tag = "</variety>\n";
  size_t close_at = text.find(close_tag);
  if (text.compare(0, open_tag.size(), open_tag) == 0 && close_at != std::string::npos) {
    std::string variety = text.substr(open_tag.size(), close_at - open_tag.size());
    std::string body = text.substr(close_at + close_tag.size());
    wrapper_log("Reporting a trickle left by an earlier run. (%s)", log_safe(variety).c_str());
    int rc = tavix_send_trickle_up(variety.c_str(), body.c_str());
    if (rc) {
      wrapper_log("tavix_send_trickle_up() failed: %s (%d)", error_text(rc), rc);
      log_code_name(rc);
    }
    return;
  }
  // Torn by a crash while being written: nothing to announce.
  wrapper_log("WARNING: Removing an unreadable %s left by an earlier run.", kTrickleFile);
  remove_file(kTrickleFile);
}

int waiting_trigger_files(VBOX_BASE& vm) {
  int count = 0;
  for (const std::string& name : vm.trickle_trigger_files) {
    if (guest_file_kind(name) == GUEST_FILE_REGULAR) ++count;
  }
  return count;
}

}  // namespace

bool trickle_waiting_for_client() {
  // The first question of a process comes before its first trickle.
  static bool looked_for_leftover = false;
  if (!looked_for_leftover) {
    looked_for_leftover = true;
    if (entry_exists(kTrickleFile)) announce_leftover_trickle();
  }
  return entry_exists(kTrickleFile);
}

void check_trickle_files(VBOX_BASE& vm) {
  if (trickle_waiting_for_client()) return;
  for (const std::string& name : vm.trickle_trigger_files) {
    if (guest_file_kind(name) != GUEST_FILE_REGULAR) continue;
    wrapper_log("Reporting a trickle. (%s)", log_safe(name).c_str());
    std::string body;
    if (read_guest_file(name, body) != 0) {
      wrapper_log("ERROR: can't read trickle trigger file %s", log_safe(name).c_str());
      // Kept, it would be met again every scan, and the job's end would
      // wait for it to go out.
      delete_guest_file(name);
      continue;
    }
    int rc = tavix_send_trickle_up(name.c_str(), body.c_str());
    if (rc) {
      wrapper_log("tavix_send_trickle_up() failed: %s (%d)", error_text(rc), rc);
      log_code_name(rc);
      return;  // kept for a later scan; the next one would fail the same way
    }
    delete_guest_file(name);
    return;  // the next one waits until the client has collected this one
  }
}

int send_remaining_trickles(VBOX_BASE& vm, double max_wait_seconds) {
  const double deadline = monotonic_seconds() + max_wait_seconds;
  for (;;) {
    check_trickle_files(vm);
    int left = waiting_trigger_files(vm);
    if (left == 0 || tavix_standalone_mode() || monotonic_seconds() >= deadline) return left;
    sleep_seconds(0.25);
  }
}

void check_intermediate_uploads(VBOX_BASE& vm) {
  for (INTERMEDIATE_UPLOAD& upload : vm.intermediate_upload_files) {
    if (upload.ignore) continue;
    const std::string& name = upload.file_name;
    if (!upload.reported && !check_job_file_name("intermediate_upload_file", name)) {
      upload.ignore = true;
      continue;
    }
    if (guest_file_kind(name) != GUEST_FILE_REGULAR) continue;
    if (!upload.reported) {
      int rc = stage_intermediate_upload(name, vm.intermediate_upload_limit_mb);
      if (rc == E_NOT_FOUND || rc == E_OPEN) continue;  // gone again, or refused: looked at later
      if (rc) {
        upload.ignore = true;
        continue;
      }
      wrapper_log("Reporting an intermediate file. (%s)", log_safe(name).c_str());
      rc = tavix_upload_file(name);
      if (rc) {
        wrapper_log("tavix_upload_file() failed: %s", error_text(rc));
        upload.ignore = true;
        remove_staged_upload(name);
      } else {
        upload.reported = true;
      }
      continue;
    }
    int rc = tavix_upload_result(name);
    if (rc != E_NOT_FOUND) remove_staged_upload(name);  // the client has answered
    if (rc == 0) {
      wrapper_log("Intermediate file uploaded. (%s)", log_safe(name).c_str());
      upload.ignore = true;
    } else if (rc != E_NOT_FOUND) {
      // The runtime keeps the first answer for a name: asking again would
      // only read the same failure every ten seconds until the job ends.
      wrapper_log("ERROR: Intermediate file upload failed. (%s): %s (%d)", log_safe(name).c_str(),
                  error_text(rc), rc);
      log_code_name(rc);
      upload.ignore = true;
    }
  }
}

// The two ways a job ends: finish (done, with a status) and temporary exit
// (restart later). Each leaves a marker file for the client, then exits.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/clock.h"
#include "lib/code_names.h"
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/replace_file.h"
#include "runtime/runtime_state.h"

namespace {

const char* const kTemporaryExitFile = "tavix_temporary_exit";
const char* const kFinishFile = "tavix_finish_called";

// How long finish waits for the timer thread's answer: only a timer hook
// that never returns keeps it waiting that long.
constexpr double kFinishHandshakeSeconds = 30;

// The failed step of replace_file_contents, for the log line.
const char* replace_call(int rc) {
  if (rc == E_FOPEN) return "open";
  if (rc == E_RENAME) return "rename";
  return "write";
}

// Pushes what the process has logged so far to the files: a client that
// finds the marker reads the log next and must find it whole.
void flush_logs() {
  fflush(nullptr);
  for (FILE* stream : {stdout, stderr}) {
    struct stat st;
    const int fd = fileno(stream);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) fdatasync(fd);
  }
}

// Asks the timer thread for its last report and waits until it has paused
// itself. Without a running timer thread (it ended after handing over an
// exit, or this process never started one) there is nobody to wait for.
void stop_timer_thread() {
  RUNTIME_STATE& rt = runtime_state();
  rt.finish_requested = true;
  const double limit = monotonic_seconds() + kFinishHandshakeSeconds;
  while (rt.timer_running && !rt.timer_paused && monotonic_seconds() < limit) {
    sleep_seconds(0.01);
  }
  rt.timer_paused = true;
}

}  // namespace

int write_marker_file(const char* name, const std::string& bytes) {
  flush_logs();
  const int rc = replace_file_contents(name, bytes);
  if (rc) {
    const std::string tmp = std::string(name) + ".tmp";
    const std::string reason = sys_error_text(replace_call(rc), rc == E_RENAME ? name : tmp);
    runtime_message("Can't write %s (%d): %s\n", name, rc, reason.c_str());
  }
  return rc;
}

int tavix_temporary_exit(int delay, const char* reason, bool is_notice) {
  std::string bytes = std::to_string(delay) + "\n";
  if (reason) {
    bytes += std::string(reason) + "\n";
    if (is_notice) bytes += "notice\n";
  }
  // The marker was not created; the caller decides whether to go on.
  if (write_marker_file(kTemporaryExitFile, bytes) != 0) return E_FOPEN;
  runtime_exit(0);
}

void tavix_finish_with_message(int status, const char* message, bool is_notice) {
  RUNTIME_STATE& rt = runtime_state();
  rt.fraction_done = 1.0;
  runtime_message("called tavix_finish(%d)\n", status);
  // A status that is a code (a failed hypervisor call) is named for the
  // project team reading the log.
  const std::string code = code_name_line(status);
  if (!code.empty()) runtime_message("%s\n", code.c_str());
  stop_timer_thread();
  if (rt.options.is_main_program) {
    std::string bytes = std::to_string(status) + "\n";
    if (message) bytes += std::string(message) + "\n" + (is_notice ? "notice" : "") + "\n";
    // A marker that cannot be written is logged; the exit status still
    // tells the client how the job ended.
    write_marker_file(kFinishFile, bytes);
  }
  runtime_exit(status);
}

void tavix_finish(int status) { tavix_finish_with_message(status, nullptr, false); }

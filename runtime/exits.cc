// The two ways a job ends: finish (done, with a status) and temporary exit
// (restart later). Each leaves a marker file for the client, then exits.
#include <stdio.h>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "runtime/runtime_state.h"

namespace {

const char* const kTemporaryExitFile = "tavix_temporary_exit";
const char* const kFinishFile = "tavix_finish_called";

}  // namespace

int tavix_temporary_exit(int delay, const char* reason, bool is_notice) {
  FILE* f = fopen(kTemporaryExitFile, "w");
  if (!f) return E_FOPEN;
  fprintf(f, "%d\n", delay);
  if (reason) {
    fprintf(f, "%s\n", reason);
    if (is_notice) fputs("notice\n", f);
  }
  fclose(f);
  runtime_exit(0);
}

void tavix_finish_with_message(int status, const char* message, bool is_notice) {
  RUNTIME_STATE& rt = runtime_state();
  rt.fraction_done = 1.0;
  runtime_message("called tavix_finish(%d)\n", status);
  rt.finish_requested = true;
  // Gives the timer thread time to send its last report and pause itself.
  sleep_seconds(2);
  rt.timer_paused = true;
  if (rt.options.is_main_program) {
    if (FILE* f = fopen(kFinishFile, "w")) {
      fprintf(f, "%d\n", status);
      if (message) fprintf(f, "%s\n%s\n", message, is_notice ? "notice" : "");
      fclose(f);
    }
  }
  runtime_exit(status);
}

void tavix_finish(int status) { tavix_finish_with_message(status, nullptr, false); }

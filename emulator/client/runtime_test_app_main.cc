// runtime-test-app: a job built on the application runtime alone (no VM),
// for testing the client stand-in. It starts the runtime as guestkeeper
// does and then carries out its arguments in order:
//
//   run:S                 run S seconds (standing still while suspended),
//                         reporting progress every second
//   until-quit            run until quit, abort or a lost client
//   progress:F            fraction done to report from now on
//   trickle:VARIETY:TEXT  send a trickle-up message
//   upload:NAME           write the file NAME, ask for its upload and wait
//                         (up to 60 s) for the client's status
//   url:URL, rdp:ADDR     announce a web URL / remote desktop address
//   finish:N[:MESSAGE[:notice]]           finish with status N
//   temporary-exit:D[:REASON[:notice]]    temporary exit with delay D
//   exit:N                exit with status N without any marker file
//   first-run-STEP        STEP, but only in the first run in this slot
//
// While running it reacts to the status flags as guestkeeper would: quit
// and a lost client end in a temporary exit, abort in exit status 194.
// Everything it sees goes, one line each, to app_events.txt in the slot:
// "run R: TEXT" (R counts the starts in this slot).
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "formats/app_init_data.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "runtime/tavix.h"

namespace {

int g_run = 0;
double g_fraction = 0;
double g_seconds_run = 0;

void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  FILE* f = fopen("app_events.txt", "ae");
  if (!f) return;
  fprintf(f, "run %d: %s\n", g_run, text);
  fclose(f);
}

int count_run() {
  int runs = 0;
  FILE* f = fopen("app_runs.txt", "re");
  if (f) {
    if (fscanf(f, "%d", &runs) != 1) runs = 0;
    fclose(f);
  }
  f = fopen("app_runs.txt", "we");
  if (f) {
    fprintf(f, "%d\n", runs + 1);
    fclose(f);
  }
  return runs + 1;
}

std::vector<std::string> split(const std::string& s, size_t max_parts) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    size_t colon = s.find(':', start);
    if (colon == std::string::npos) break;
    parts.push_back(s.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(s.substr(start));
  return parts;
}

struct SEEN {
  int suspended = 0, quit = 0, abort = 0, network = 0, no_heartbeat = 0;
};

// Logs the flags that changed and reacts to the ones that end the job.
void check_flags(SEEN& seen) {
  int v = tavix_status.suspended;
  if (v != seen.suspended) note("suspended %d", seen.suspended = v);
  v = tavix_status.network_suspended;
  if (v != seen.network) note("network_suspended %d", seen.network = v);
  if (tavix_status.reread_app_info) {
    tavix_status.reread_app_info = 0;
    tavix_load_init_data();
    APP_INIT_DATA aid;
    tavix_copy_init_data(aid);
    note("reread_app_info cpu_usage_limit=%g max_bytes_sec_up=%g",
         aid.global_preferences.cpu_usage_limit, aid.global_preferences.max_bytes_sec_up);
  }
  if (tavix_status.quit_request && !seen.quit) {
    note("quit_request 1");
    seen.quit = 1;
    tavix_temporary_exit(1, "quit requested", false);
  }
  if (tavix_status.abort_request && !seen.abort) {
    note("abort_request 1");
    seen.abort = 1;
    runtime_exit(194);
  }
  if (tavix_status.no_heartbeat && !seen.no_heartbeat) {
    note("no_heartbeat 1");
    seen.no_heartbeat = 1;
    tavix_temporary_exit(0, "client lost", false);
  }
}

void report() {
  double cpu = process_cpu_seconds();
  tavix_report_progress_ex(cpu, cpu, g_fraction, static_cast<int>(getpid()), 100 * g_seconds_run,
                           200 * g_seconds_run);
}

// Runs `seconds` of unsuspended time (forever when negative).
void run_for(double seconds, SEEN& seen) {
  double since_report = 1;  // the first report goes out at once
  double ran = 0;
  while (seconds < 0 || ran < seconds) {
    check_flags(seen);
    if (!tavix_status.suspended) {
      if (since_report >= 1) {
        report();
        since_report = 0;
      }
      ran += 0.1;
      g_seconds_run += 0.1;
      since_report += 0.1;
    }
    sleep_seconds(0.1);
  }
}

void upload(const std::string& name, SEEN& seen) {
  FILE* f = fopen(name.c_str(), "we");
  if (f) {
    fprintf(f, "intermediate output of %s\n", name.c_str());
    fclose(f);
  }
  int rc = tavix_upload_file(name);
  note("upload_file %s: %d", name.c_str(), rc);
  for (int i = 0; i < 600 && rc == 0; ++i) {
    int result = tavix_upload_result(name);
    if (result != E_NOT_FOUND) {
      note("upload_result %s: %d", name.c_str(), result);
      return;
    }
    check_flags(seen);
    sleep_seconds(0.1);
  }
  note("upload_result %s: none", name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  RUNTIME_OPTIONS options;
  options.is_main_program = 1;
  options.watch_heartbeat = 1;
  options.process_control = 1;
  tavix_start_runtime(options);
  g_run = count_run();
  note("started standalone=%d", tavix_standalone_mode() ? 1 : 0);
  SEEN seen;
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    const std::string kFirstRun = "first-run-";
    if (step.compare(0, kFirstRun.size(), kFirstRun) == 0) {
      if (g_run != 1) continue;
      step = step.substr(kFirstRun.size());
    }
    std::vector<std::string> p = split(step, 4);
    const std::string& verb = p[0];
    note("step %s", step.c_str());
    if (verb == "run" && p.size() > 1) {
      run_for(atof(p[1].c_str()), seen);
    } else if (verb == "until-quit") {
      run_for(-1, seen);
    } else if (verb == "progress" && p.size() > 1) {
      g_fraction = atof(p[1].c_str());
      report();
    } else if (verb == "trickle" && p.size() > 1) {
      std::vector<std::string> t = split(step, 3);
      int rc = tavix_send_trickle_up(t[1].c_str(), t.size() > 2 ? t[2].c_str() : "");
      note("trickle %s: %d", t[1].c_str(), rc);
    } else if (verb == "upload" && p.size() > 1) {
      upload(split(step, 2)[1], seen);
    } else if (verb == "url" && p.size() > 1) {
      tavix_set_web_graphics_url(split(step, 2)[1].c_str());
    } else if (verb == "rdp" && p.size() > 1) {
      tavix_set_remote_desktop_addr(split(step, 2)[1].c_str());
    } else if (verb == "finish" && p.size() > 1) {
      const char* message = p.size() > 2 ? p[2].c_str() : nullptr;
      tavix_finish_with_message(atoi(p[1].c_str()), message, p.size() > 3 && p[3] == "notice");
    } else if (verb == "temporary-exit" && p.size() > 1) {
      const char* reason = p.size() > 2 ? p[2].c_str() : nullptr;
      tavix_temporary_exit(atoi(p[1].c_str()), reason, p.size() > 3 && p[3] == "notice");
      note("temporary exit failed");
    } else if (verb == "exit" && p.size() > 1) {
      fflush(nullptr);
      _exit(atoi(p[1].c_str()));
    } else {
      note("unknown step %s", step.c_str());
    }
  }
  note("steps done");
  tavix_finish(0);
}

// tavix-client: runs one job in a slot the way the TAVIX client does.
// See emulator/client/README.md.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "emulator/client/client_options.h"
#include "emulator/client/client_report.h"
#include "emulator/client/client_session.h"

namespace {

// Set by the handler and passed by pointer to run_client. The C++ standard allows a signal handler
// to write a volatile sig_atomic_t.
volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

}  // namespace

int main(int argc, char** argv) {
  CLIENT_OPTIONS opts;
  std::string error;
  if (!parse_client_command_line(argc, argv, opts, error)) {
    fprintf(stderr, "tavix-client: %s\n(see tavix-client --help)\n", error.c_str());
    return CLIENT_SETUP_FAILED;
  }
  if (opts.help) {
    fputs(client_usage_text().c_str(), stdout);
    return 0;
  }
  struct sigaction sa;
  // Zeroed flags leave SA_RESTART off, so a blocking read or wait returns with EINTR after a
  // signal and is not restarted.
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE and does not end the process.
  signal(SIGPIPE, SIG_IGN);

  CLIENT_REPORT report;
  int rc = run_client(opts, report, &g_interrupted, stdout);
  if (rc == CLIENT_SETUP_FAILED) fprintf(stderr, "tavix-client: %s\n", report.error.c_str());
  if (rc == CLIENT_LOST_DATA) {
    for (const std::string& what : report.lost)
      fprintf(stderr, "tavix-client: lost: %s\n", what.c_str());
  }
  return rc;
}

/*
 * Starts a tool, collects its output through a pipe until end of file or the deadline, then reaps
 * it and turns its exit status into an error code.
 */
#include "qemu/qemu_tool.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/spawn_process.h"

namespace {
constexpr size_t kKeptOutput = 1 << 20;
}  // namespace

int run_qemu_tool(const std::vector<std::string>& argv, std::string& output, double limit) {
  output.clear();
  SPAWN_OPTIONS options;
  options.search_path = true;
  options.capture_output = true;
  SPAWNED_CHILD child;
  int error_number = 0;
  if (spawn_process(argv, options, child, error_number)) {
    output = argv.empty() ? "no program" : argv[0] + ": " + strerror(error_number) + "\n";
    return E_EXEC;
  }
  const double deadline = monotonic_seconds() + limit;
  bool timed_out = false;
  for (;;) {
    double left = (deadline - monotonic_seconds()) / time_scale();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd p = {child.output_fd, POLLIN, 0};
    // Waits at most a second per turn, so the deadline is checked again. The added 1 keeps a short
    // rest from becoming a zero wait that spins: 0.0004 s left gives 1 ms.
    int ready = poll(&p, 1, left > 1 ? 1000 : static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char chunk[4096];
    ssize_t n = read(child.output_fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the cap, output is still read but dropped; a tool left with a full pipe would block and
    // never finish.
    if (output.size() < kKeptOutput) output.append(chunk, static_cast<size_t>(n));
  }
  close(child.output_fd);
  // Must come before wait_child, which would otherwise wait on a tool that is still running.
  if (timed_out) kill(child.pid, SIGKILL);
  const int status = wait_child(child.pid);
  if (timed_out) {
    output += argv[0] + ": killed after " + std::to_string(static_cast<int>(limit)) + " s\n";
    return E_TIMEOUT;
  }
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : E_EXEC;
}

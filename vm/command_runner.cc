#include "vm/command_runner.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "lib/clock.h"
#include "lib/code_names.h"
#include "lib/error_codes.h"
#include "lib/log_text.h"
#include "lib/spawn_process.h"
#include "lib/wrapper_log.h"

namespace {

constexpr int kSessionLocked = static_cast<int>(0x80BB0007u);
constexpr int kServiceUnreachable = static_cast<int>(0x80080005u);
constexpr int kRpcServerUnavailable = static_cast<int>(0x800706BAu);

std::string joined_command(const std::vector<std::string>& args) {
  std::string text = "VBoxManage -q";
  for (const std::string& a : args) text += " " + a;
  return text;
}

// Reaps the tool after its output closed. A tool that closed its output but
// keeps running still counts against the attempt's deadline.
// exit_status receives the tool's exit status (0 when it was not collected
// or the tool did not exit normally).
bool reap_before(pid_t pid, double deadline, int& exit_status) {
  exit_status = 0;
  for (;;) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid && WIFEXITED(status)) exit_status = WEXITSTATUS(status);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    double left = deadline - monotonic_seconds();
    if (left <= 0) return false;
    sleep_seconds(std::min(left, 0.002 * time_scale()));
  }
}

// Reads the tool's output until end of stream or the deadline. False when
// the deadline passed first.
bool read_until(int fd, double deadline, std::string& output) {
  // A state query's whole answer in one read, not a poll and a read per
  // 256 bytes: the query runs every pass.
  char piece[8192];
  for (;;) {
    double left = deadline - monotonic_seconds();
    if (left <= 0) return false;
    // Wake at least once a real second so a clock read decides, not poll.
    double real_ms = left / time_scale() * 1000.0;
    int timeout_ms = static_cast<int>(std::min(1000.0, std::max(1.0, real_ms)));
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno != EINTR) return true;
    if (n <= 0) continue;
    ssize_t got = read(fd, piece, sizeof(piece));
    if (got > 0) {
      output.append(piece, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      return true;
    }
  }
}

void default_retry_sleep(double seconds) { sleep_seconds(seconds); }

// Where the tool was found, and under which PATH: searching PATH costs a
// system call or two per directory, and the state query runs every pass.
// A changed PATH, or a start that finds no file there (the tool was moved
// or reinstalled elsewhere), searches again.
struct TOOL_LOCATION {
  bool known = false;
  bool path_set = false;
  std::string path_env;
  std::string program;

  bool current() const {
    const char* env = getenv("PATH");
    return known && path_set == (env != nullptr) && (!env || path_env == env);
  }
  void find() {
    const char* env = getenv("PATH");
    path_set = env != nullptr;
    path_env = env ? env : "";
    program = find_on_path("VBoxManage");
    known = !program.empty();
  }
};

TOOL_LOCATION& tool_location() {
  static TOOL_LOCATION tool;
  return tool;
}

// spawn_process for the tool, from where it was found last, searching again
// once when that file is gone.
int spawn_tool(const std::vector<std::string>& argv, SPAWN_OPTIONS& options, SPAWNED_CHILD& child,
               int& error_number) {
  TOOL_LOCATION& tool = tool_location();
  const bool searched = !tool.current();
  if (searched) tool.find();
  options.search_path = !tool.known;  // nothing found: the search's own error
  options.program = tool.known ? tool.program : "";
  int rc = spawn_process(argv, options, child, error_number);
  if (rc != E_EXEC || error_number != ENOENT || searched) return rc;
  tool.find();
  options.search_path = !tool.known;
  options.program = tool.known ? tool.program : "";
  return spawn_process(argv, options, child, error_number);
}

// Answers that exit with a non-zero status and name no code, yet are the
// outcome the operation asked about, not a failure of the tool.
const char* const kOutcomeAnswers[] = {
    "does not have any snapshots",
};

bool is_outcome_answer(const std::string& output) {
  for (const char* answer : kOutcomeAnswers) {
    if (output.find(answer) != std::string::npos) return true;
  }
  return false;
}

void append_note_once(std::string& notes, const char* key, const char* text) {
  if (notes.find(key) == std::string::npos) notes += text;
}

}  // namespace

void (*vbm_retry_sleep)(double seconds) = default_retry_sleep;

int vbm_output_code(const std::string& output) {
  int code = 0;
  size_t marker = output.find("(0x");
  if (marker != std::string::npos) {
    size_t end = output.find(')', marker);
    std::string number =
        output.substr(marker + 1, end == std::string::npos ? std::string::npos : end - marker - 1);
    char* digits_end = nullptr;
    const unsigned long value = strtoul(number.c_str(), &digits_end, 16);
    if (digits_end != number.c_str()) code = static_cast<int>(static_cast<unsigned int>(value));
  }
  if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) code = kRpcServerUnavailable;
  return code;
}

int vbm_result_code(const std::string& output, int exit_status) {
  int code = vbm_output_code(output);
  if (code == 0 && exit_status != 0 && !is_outcome_answer(output)) code = VBM_E_FAIL;
  return code;
}

int vbm_popen(const std::vector<std::string>& args, std::string& output, int* exit_status) {
  output.clear();
  if (exit_status) *exit_status = 0;
  std::vector<std::string> argv = {"VBoxManage", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  SPAWN_OPTIONS options;
  options.capture_output = true;
  SPAWNED_CHILD child;
  int error_number = 0;
  int rc = spawn_tool(argv, options, child, error_number);
  if (rc == E_FORK) {
    wrapper_log("vbm_popen popen failed! (%d).", error_number);
    return E_FOPEN;
  }
  if (rc != 0) {
    // The tool could not be executed: its one line is the attempt's output,
    // as if the child had written it, and callers find no data in it.
    output = "VBoxManage: ";
    output += strerror(error_number);
    output += "\n";
    return vbm_output_code(output);
  }
  double deadline = monotonic_seconds() + VBM_ATTEMPT_LIMIT_SECONDS;
  bool finished = read_until(child.output_fd, deadline, output);
  close(child.output_fd);
  int status = 0;
  if (finished) finished = reap_before(child.pid, deadline, status);
  if (!finished) {
    kill(child.pid, SIGKILL);
    wait_child(child.pid);
    wrapper_log("VBoxManage did not finish within %.0f seconds and was stopped: %s",
                VBM_ATTEMPT_LIMIT_SECONDS, log_safe(joined_command(args)).c_str());
    return E_TIMEOUT;
  }
  if (exit_status) *exit_status = status;
  return vbm_result_code(output, status);
}

void vbm_trace(const std::string& command, const std::string& output, int code) {
  if (FILE* replay = fopen("vbox_replay.txt", "ae")) {
    fprintf(replay, "%s\n", command.c_str());
    fclose(replay);
  }
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[256];
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  FILE* trace = fopen("vbox_trace.txt", "ae");
  if (!trace) return;
  fprintf(trace, "%s (%d): ", stamp, static_cast<int>(getpid()));
  fprintf(trace, "\nCommand: %s\nExit Code: %d\nOutput:\n", command.c_str(), code);
  // The output may hold zero bytes; the record keeps them.
  size_t kept = std::min(output.size(), VBM_TRACE_OUTPUT_LIMIT);
  fwrite(output.data(), 1, kept, trace);
  fputc('\n', trace);
  if (kept < output.size()) {
    fprintf(trace, "[%zu more bytes of output left out]\n", output.size() - kept);
  }
  fclose(trace);
}

void vbm_log_failure(const char* item, int code, const std::string& command,
                     const std::string& output) {
  wrapper_log("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item ? item : "", code,
              log_safe(command).c_str(), log_safe_block(output).c_str());
  log_code_name(code);
}

int vbm_run_command(std::string& command, const std::vector<std::string>& args, std::string& output,
                    const char* item, bool log_error, bool retry_failures, bool log_trace) {
  command = "VBoxManage -q " + command;
  std::string notes;
  int attempt = 0;
  double delay = 1.0;
  int code = 0;
  int exit_status = 0;
  for (;;) {
    code = vbm_popen(args, output, &exit_status);
    if (log_trace) vbm_trace(command, output, code);
    if (code == 0) break;
    if (code == kSessionLocked) {
      append_note_once(notes, "Another VirtualBox management",
                       "Another VirtualBox management application has locked the session for\n"
                       "this VM. TAVIX cannot properly monitor this VM\n"
                       "and so this job will be aborted.\n\n");
      if (attempt != 0) delay *= 2;
    }
    if (code == kServiceUnreachable) {
      append_note_once(notes, "Unable to communicate with VirtualBox",
                       "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                       "be reinstalled.\n\n");
      if (attempt != 0) delay *= 2;
    }
    bool special = code == kSessionLocked || code == kServiceUnreachable;
    if ((!retry_failures && !special) || attempt > 4) break;
    ++attempt;
    vbm_retry_sleep(delay);
  }
  if (code != 0 && log_error) {
    if (!notes.empty()) output += "\nNotes:\n\n" + notes;
    if (code == VBM_E_FAIL && exit_status != 0 && vbm_output_code(output) == 0) {
      // Nothing in the text says what failed: the status is all there is.
      std::string logged = output;
      logged +=
          "\nExit status: " + std::to_string(exit_status) + " (no error code in the output)\n";
      vbm_log_failure(item, code, command, logged);
    } else {
      vbm_log_failure(item, code, command, output);
    }
  }
  return code;
}

int VBM_PROCESS_RUNNER::run_command(std::string& command, const std::vector<std::string>& args,
                                    std::string& output, const char* item, bool log_error,
                                    bool retry_failures, bool log_trace) {
  return vbm_run_command(command, args, output, item, log_error, retry_failures, log_trace);
}

VBM_RUNNER& default_vbm_runner() {
  static VBM_PROCESS_RUNNER runner;
  return runner;
}

// The single path through which every VBoxManage command goes: the command
// line is formed from a template, the tool runs without a shell with its
// standard error joined to standard output, the result code comes from the
// output text alone, busy or unreachable hypervisors are retried, every
// attempt is traced, and a final failure is logged once.
#ifndef VM_COMMAND_RUNNER_H_
#define VM_COMMAND_RUNNER_H_

#include <string>
#include <vector>

// Splits a command template into the command text and the argument list,
// substituting values in order for each "{}" of the template.
// Blanks outside double quotes separate arguments (runs of blanks and
// trailing blanks give no empty argument); a double-quoted part, quotes
// removed, belongs to one argument, also when empty (`--setuuid ""`); every
// value is taken whole into the argument it stands in, whatever it holds.
// The command text is the template with the values put in, quotes kept:
//   build_vbm_command("modifyvm \"{}\" --memory {} ", {"tavix_1", "512"}, ...)
//   command: modifyvm "tavix_1" --memory 512
//   args:    {"modifyvm", "tavix_1", "--memory", "512"}
// REQUIRES: as many values as "{}" in the template.
void build_vbm_command(const char* command_template, const std::vector<std::string>& values,
                       std::string& command, std::vector<std::string>& args);

// The code that an attempt's output stands for: the hexadecimal number of
// the first "(0x...)" marker (0 when there is none or it holds no digits),
// 0x800706BA when the output mentions RPC_S_SERVER_UNAVAILABLE anywhere.
int vbm_output_code(const std::string& output);

// The hypervisor's generic failure, E_FAIL: what a tool that exits with a
// non-zero status without naming a code in its output failed with.
constexpr int VBM_E_FAIL = static_cast<int>(0x80004005u);

// The code of a finished attempt: the output's code when it names one;
// otherwise VBM_E_FAIL when the tool exited with a non-zero status, unless
// the output is an answer an operation reads as its outcome ("This machine
// does not have any snapshots" exits 1 without a code); else 0.
int vbm_result_code(const std::string& output, int exit_status);

// How long one attempt may take, in seconds of the scaled clock, before the
// tool is killed and the attempt yields E_TIMEOUT: a wedged hypervisor
// service must not stall the job while the client is told all is well.
constexpr double VBM_ATTEMPT_LIMIT_SECONDS = 30 * 60;

// One attempt: runs "VBoxManage -q ARGS..." found through PATH, reads all
// output, returns the code derived from it and from the tool's exit status
// (vbm_result_code; -108 when the process or pipe could not be started;
// -182 when the attempt passed the runner's time limit and the tool was
// killed). A tool that cannot be found leaves one line naming it and the
// error text in output, and yields 0. exit_status, when given, receives the
// tool's exit status (0 when it did not exit normally with one).
int vbm_popen(const std::vector<std::string>& args, std::string& output,
              int* exit_status = nullptr);

// The most bytes of one attempt's output that its trace record keeps: a
// tool answering megabytes (a long snapshot list, a chatty failure) would
// otherwise grow vbox_trace.txt by that much every pass.
constexpr size_t VBM_TRACE_OUTPUT_LIMIT = 64 * 1024;

// Appends one record to vbox_replay.txt and one to vbox_trace.txt in the
// current (slot) directory; files that cannot be opened are skipped. An
// output longer than VBM_TRACE_OUTPUT_LIMIT is cut there, followed by the
// line "[N more bytes of output left out]".
void vbm_trace(const std::string& command, const std::string& output, int code);

// Rewrites command to "VBoxManage -q " + command, runs it (with the
// retries), leaves the last attempt's output in output and returns the
// code. A failure known only from the exit status has the status in its
// error entry. Called only from the main thread.
int vbm_run_command(std::string& command, const std::vector<std::string>& args, std::string& output,
                    const char* item, bool log_error, bool retry_failures, bool log_trace);

// The single error entry of a failed command, in the wrapper log:
// "Error in ITEM for VM: CODE", then the command line and its output.
void vbm_log_failure(const char* item, int code, const std::string& command,
                     const std::string& output);

// How the runner waits between attempts: sleep_seconds. Tests replace it
// to see the back-off without waiting for it.
extern void (*vbm_retry_sleep)(double seconds);

// The controller reaches the runner only through this interface, so that a
// recording runner can stand in for it in tests and in the job checker
// (neither may start a process).
class VBM_RUNNER {
 public:
  virtual ~VBM_RUNNER() = default;
  // Same contract as vbm_run_command.
  virtual int run_command(std::string& command, const std::vector<std::string>& args,
                          std::string& output, const char* item, bool log_error,
                          bool retry_failures, bool log_trace) = 0;
};

// The runner that really runs VBoxManage (vbm_run_command).
class VBM_PROCESS_RUNNER : public VBM_RUNNER {
 public:
  int run_command(std::string& command, const std::vector<std::string>& args, std::string& output,
                  const char* item, bool log_error, bool retry_failures, bool log_trace) override;
};

// A process-wide real runner, the controller's default.
VBM_RUNNER& default_vbm_runner();

#endif  // VM_COMMAND_RUNNER_H_

// A VBM_RUNNER that starts no process: it records every command (line and
// argument vector) and answers from a script. The driver's unit tests put it
// under a controller; the job checker uses it to print the command lines
// that VM creation would run.
//
//   RECORDING_RUNNER r;
//   r.answer("--version", "7.1.4r165100\n")
//    .answer("showvminfo", "VMState=\"running\"\n")
//    .answer("controlvm pause", kLockedOutput, VBM_CODE_FROM_OUTPUT, 2);
//   vm.runner = &r;
//   ... EXPECT_EQ(r.count("controlvm pause"), 3);
//
// Threads: like the real runner, main thread only.
#ifndef VM_RECORDING_RUNNER_H_
#define VM_RECORDING_RUNNER_H_

#include <stdio.h>

#include <string>
#include <vector>

#include "vm/command_runner.h"

// An answer whose code is read from its output as the real runner reads
// it (vbm_output_code). VBoxManage status codes are 0x8xxxxxxx values and
// the program's own codes negative, so 1 never stands for a real answer.
constexpr int VBM_CODE_FROM_OUTPUT = 1;

struct RECORDED_COMMAND {
  std::string command;            // the full line, "VBoxManage -q ..."
  std::vector<std::string> args;  // what the tool would receive after "-q"
  std::string item;
  bool log_error = false;
  bool retry_failures = false;
  bool log_trace = false;
  int code = 0;  // what the runner answered
};

class RECORDING_RUNNER : public VBM_RUNNER {
 public:
  // Commands whose arguments hold every word of `match` (split at blanks),
  // in that order, are answered with output and code; "*" matches every
  // command. The first rule added that still has uses left wins; `times`
  // limits its uses (0: unlimited). Unmatched commands get the default
  // answer (empty output, code 0, unless set_default changed it).
  RECORDING_RUNNER& answer(const std::string& match, const std::string& output,
                           int code = VBM_CODE_FROM_OUTPUT, int times = 0);
  RECORDING_RUNNER& set_default(const std::string& output, int code = VBM_CODE_FROM_OUTPUT);

  // Each command line is also written to this stream, one per line (not
  // owned; null: nowhere).
  FILE* echo = nullptr;
  // A failed command with log_error writes the real runner's error entry
  // (without retries, sleeps or notes).
  bool log_failures = true;

  int run_command(std::string& command, const std::vector<std::string>& args, std::string& output,
                  const char* item, bool log_error, bool retry_failures, bool log_trace) override;

  const std::vector<RECORDED_COMMAND>& commands() const { return commands_; }
  // The full command lines, in the order run.
  std::vector<std::string> lines() const;
  // How many recorded commands `match` (as in answer) selects.
  int count(const std::string& match) const;
  // Forgets the recorded commands; the script stays.
  void clear() { commands_.clear(); }

  // True when the arguments hold the words of `match` in order.
  static bool matches(const std::string& match, const std::vector<std::string>& args);

 private:
  struct RULE {
    std::string match, output;
    int code;
    int times_left;  // -1: unlimited
  };
  std::vector<RULE> rules_;
  std::string default_output_;
  int default_code_ = VBM_CODE_FROM_OUTPUT;
  std::vector<RECORDED_COMMAND> commands_;
};

#endif  // VM_RECORDING_RUNNER_H_

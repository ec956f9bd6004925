/*
 * Answers each command from the scripted rules, tried in the order they were added, or else from
 * the default, and appends it to commands_ with the code it gave. count() selects from that record
 * with the same matches() that picks a rule, so script and checks read a pattern alike.
 */
#include "vm/recording_runner.h"

#include "lib/str_util.h"

RECORDING_RUNNER& RECORDING_RUNNER::answer(const std::string& match, const std::string& output,
                                           int code, int times) {
  // A use count of 0 in a rule means used up, so "unlimited" is stored as -1.
  rules_.push_back({match, output, code, times > 0 ? times : -1});
  return *this;
}

RECORDING_RUNNER& RECORDING_RUNNER::set_default(const std::string& output, int code) {
  default_output_ = output;
  default_code_ = code;
  return *this;
}

// Scans forward once and never goes back: for "controlvm pause" against controlvm, vm, pause it
// takes index 0, skips vm and takes index 2.
bool RECORDING_RUNNER::matches(const std::string& match, const std::vector<std::string>& args) {
  size_t at = 0;
  for (const std::string& word : split_words(match)) {
    if (word == "*") continue;
    while (at < args.size() && args[at] != word) ++at;
    if (at == args.size()) return false;
    ++at;
  }
  return true;
}

int RECORDING_RUNNER::run_command(std::string& command, const std::vector<std::string>& args,
                                  std::string& output, const char* item, bool log_error,
                                  bool retry_failures, bool log_trace) {
  command = "VBoxManage -q " + command;
  output = default_output_;
  int code = default_code_;
  for (RULE& rule : rules_) {
    // A used-up rule is passed over, which lets a later rule answer the same command.
    if (rule.times_left == 0 || !matches(rule.match, args)) continue;
    if (rule.times_left > 0) --rule.times_left;
    output = rule.output;
    code = rule.code;
    break;
  }
  // Resolved before the command is stored, so the record, the log and the caller get the same
  // code.
  if (code == VBM_CODE_FROM_OUTPUT) code = vbm_output_code(output);
  commands_.push_back(
      {command, args, item ? item : "", log_error, retry_failures, log_trace, code});
  if (echo) fprintf(echo, "%s\n", command.c_str());
  if (code != 0 && log_error && log_failures) vbm_log_failure(item, code, command, output);
  return code;
}

std::vector<std::string> RECORDING_RUNNER::lines() const {
  std::vector<std::string> out;
  for (const RECORDED_COMMAND& c : commands_) out.push_back(c.command);
  return out;
}

int RECORDING_RUNNER::count(const std::string& match) const {
  int n = 0;
  for (const RECORDED_COMMAND& c : commands_) n += matches(match, c.args) ? 1 : 0;
  return n;
}

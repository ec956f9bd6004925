#include "vm/vbox_base.h"

int VBOX_BASE::vbm(const char* command_template, const std::vector<std::string>& values,
                   std::string& output, const char* item, bool log_error, bool retry_failures,
                   bool log_trace) {
  std::string command;
  std::vector<std::string> args;
  build_vbm_command(command_template, values, command, args);
  return runner->run_command(command, args, output, item, log_error, retry_failures, log_trace);
}

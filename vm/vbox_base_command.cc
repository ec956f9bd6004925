#include "formats/app_init_data.h"
#include "vm/vbox_base.h"

int VBOX_BASE::vbm(const char* command_template, const std::vector<std::string>& values,
                   std::string& output, const char* item, bool log_error, bool retry_failures,
                   bool log_trace) {
  std::string command;
  return vbm(command, command_template, values, output, item, log_error, retry_failures, log_trace);
}

int VBOX_BASE::vbm(std::string& command, const char* command_template,
                   const std::vector<std::string>& values, std::string& output, const char* item,
                   bool log_error, bool retry_failures, bool log_trace) {
  std::vector<std::string> args;
  build_vbm_command(command_template, values, command, args);
  return runner->run_command(command, args, output, item, log_error, retry_failures, log_trace);
}

void VBOX_BASE::read_init_data(APP_INIT_DATA& out) {
  out.clear();
  if (copy_init_data) copy_init_data(out);
}

std::string VBOX_BASE::slot_path() {
  std::string dir;
  slot_directory(dir);
  return dir;
}

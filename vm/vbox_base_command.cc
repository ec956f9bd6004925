/*
 * Turns a command template and its values into one call on the controller's runner, and supplies
 * the init data and slot directory.
 */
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
  // Fills both forms the runner takes: the full line and the separate arguments.
  build_vbm_command(command_template, values, command, args);
  return runner->run_command(command, args, output, item, log_error, retry_failures, log_trace);
}

const APP_INIT_DATA& VBOX_BASE::init_data() const {
  if (init_data_source) return init_data_source();
  // Built on first use and never deleted, so the returned reference stays valid even during static
  // destruction at exit.
  static const APP_INIT_DATA* const cleared = new APP_INIT_DATA();
  return *cleared;
}

std::string VBOX_BASE::slot_path() {
  std::string dir;
  // The result is dropped, so an empty string is a caller's only sign of failure.
  slot_directory(dir);
  return dir;
}

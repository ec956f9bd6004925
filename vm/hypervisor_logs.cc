#include "vm/hypervisor_logs.h"

#include <stdio.h>

#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

namespace {

constexpr unsigned kReportBytes = 8192;
constexpr unsigned kGuestLogBytes = 16384;

// True when a is strictly later than b (hours, minutes, seconds, fraction).
bool later(const int a[4], const int b[4]) {
  for (int i = 0; i < 4; ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return false;
}

// A trace tail starts inside some command's record: the section begins
// with the next whole record (its time stamp line, then "Command: ").
void start_at_a_record(std::string& trace) {
  const size_t command = trace.find("\nCommand: ");
  if (command == std::string::npos || command == 0) return;
  const size_t record = trace.rfind('\n', command - 1);
  trace.erase(0, record == std::string::npos ? 0 : record + 1);
}

// Each section ends with a line end, so that the next section's title, or
// the next log line, starts at the beginning of a line.
std::string section(const std::string& text) {
  std::string out = log_safe_block(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

int read_log_file(const std::string& path, std::string& out, bool tail, unsigned max_bytes,
                  int missing_result) {
  if (!path_exists(path.c_str())) return missing_result;
  out.clear();
  double file_size = 0;
  if (tail) {
    read_file_text(path.c_str(), out, max_bytes, true);
    file_bytes(path.c_str(), file_size);
  } else {
    read_file_text(path.c_str(), out);
  }
  unsigned threshold = max_bytes > 115 ? max_bytes - 115 : 0;
  // A tail taken from the middle of the file starts inside a line even
  // when the text is short (it ends at a zero byte): cut it there too.
  if (tail && (out.size() >= threshold || file_size > max_bytes)) {
    size_t line_end = out.find('\n');
    if (line_end != std::string::npos) out.erase(0, line_end + 1);
  }
  return 0;
}

void escape_percent_signs(std::string& text) {
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 2)) {
    text.insert(at, 1, '%');
  }
}

int VBOX_BASE::read_trace_log(std::string& out, bool tail, unsigned max_bytes) {
  return read_log_file("vbox_trace.txt", out, tail, max_bytes, E_NOT_FOUND);
}

void VBOX_BASE::report_hypervisor_logs(bool include_logs) {
  std::string service, execution, startup, trace;
  read_vboxsvc_log(service, true, kReportBytes);
  read_vm_log(execution, true, kReportBytes);
  read_vm_startup_log(startup, true, kReportBytes);
  read_trace_log(trace, true, kReportBytes);
  start_at_a_record(trace);
  int status = 0;
  vm_exit_code(status);
  if (include_logs) {
    // The logs hold outside text: line ends stay, other control bytes are
    // escaped so they cannot reach a reader's terminal.
    fprintf(stderr,
            "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
            "    VM Startup Log:\n\n%s\n    VM Trace Log:\n\n%s",
            section(service).c_str(), section(execution).c_str(), section(startup).c_str(),
            section(trace).c_str());
  }
  if (status != 0) {
    fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", status, static_cast<unsigned>(status));
  }
}

void VBOX_BASE::report_guest_log() {
  std::string log;
  read_vm_log(log, true, kGuestLogBytes);
  size_t start = 0;
  for (size_t end = log.find('\n'); end != std::string::npos;
       start = end + 1, end = log.find('\n', start)) {
    std::string line = log.substr(start, end - start);
    size_t guest = line.find("Guest Log:");
    if (guest == std::string::npos) continue;
    int stamp[4];
    // A line without a readable time cannot be placed among the others.
    if (sscanf(line.c_str(), "%d:%d:%d.%d", &stamp[0], &stamp[1], &stamp[2], &stamp[3]) != 4)
      continue;
    if (!later(stamp, last_guest_log_time)) continue;
    for (int i = 0; i < 4; ++i) last_guest_log_time[i] = stamp[i];
    // Passed as an argument, never as the format: the guest wrote this text.
    wrapper_log("%s", log_safe(line.substr(guest)).c_str());
  }
}

int VBOX_BASE::read_vboxsvc_log(std::string& out, bool tail, unsigned max_bytes) {
  return read_log_file(hypervisor_home + "/VBoxSVC.log", out, tail, max_bytes, 0);
}

int VBOX_BASE::read_vm_log(std::string& out, bool tail, unsigned max_bytes) {
  // Before the VM has a name its log path would start at the root.
  if (master_name.empty()) {
    out.clear();
    return 0;
  }
  return read_log_file(master_name + "/Logs/VBox.log", out, tail, max_bytes, 0);
}

int VBOX_BASE::read_vm_startup_log(std::string& out, bool tail, unsigned max_bytes) {
  if (master_name.empty()) {
    out.clear();
    return 0;
  }
  return read_log_file(master_name + "/Logs/VBoxStartup.log", out, tail, max_bytes, 0);
}

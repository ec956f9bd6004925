#include "vm/hypervisor_logs.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/log_text.h"
#include "lib/str_util.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

namespace {

constexpr unsigned kReportBytes = 8192;

// True when a is strictly later than b (hours, minutes, seconds, fraction).
bool later(const int a[4], const int b[4]) {
  for (int i = 0; i < 4; ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return false;
}

bool all_of_class(const std::string& line, size_t from, size_t to, int (*is_class)(int)) {
  if (from >= to || to > line.size()) return false;
  for (size_t i = from; i < to; ++i) {
    if (!is_class(static_cast<unsigned char>(line[i]))) return false;
  }
  return true;
}

// "H:MM:SS.F " with one or more digits of hours and fraction.
bool starts_with_elapsed_stamp(const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos || !all_of_class(line, 0, colon, isdigit)) return false;
  if (line.size() < colon + 7 || line[colon + 3] != ':' || line[colon + 6] != '.') return false;
  if (!all_of_class(line, colon + 1, colon + 3, isdigit)) return false;
  if (!all_of_class(line, colon + 4, colon + 6, isdigit)) return false;
  size_t blank = line.find(' ', colon + 7);
  return blank != std::string::npos && all_of_class(line, colon + 7, blank, isdigit);
}

// "HEX.HEX: ".
bool starts_with_startup_stamp(const std::string& line) {
  size_t dot = line.find('.');
  size_t colon = line.find(": ");
  return dot != std::string::npos && colon != std::string::npos && dot < colon &&
         all_of_class(line, 0, dot, isxdigit) && all_of_class(line, dot + 1, colon, isxdigit);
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
std::string section(const std::string& text, LOG_STAMP stamp) {
  std::string out = quoted_log_section(text, stamp);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

std::string quoted_log_section(const std::string& text, LOG_STAMP stamp) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, next - start);
    bool stamped = (stamp == LOG_STAMP::ELAPSED && starts_with_elapsed_stamp(line)) ||
                   (stamp == LOG_STAMP::STARTUP && starts_with_startup_stamp(line));
    if (!stamped) out += "  > ";
    out += log_safe_block(line);
    start = next;
  }
  return out;
}

bool hypervisor_process_id(const std::string& log, int& pid) {
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a log from Windows
    // The header ends where the guest's lines may begin.
    if (line.find("Guest Log:") != std::string::npos) return false;
    // "00:00:00.036139 Process ID: 8216", the whole line.
    static constexpr char kMarker[] = " Process ID: ";
    int stamp[4];
    size_t at = 0;
    if (!leading_ints(line, "::.", stamp, &at) || line.compare(at, strlen(kMarker), kMarker) != 0)
      continue;
    at += strlen(kMarker);
    if (!all_of_class(line, at, line.size(), isdigit)) continue;  // also: no digits
    long value = strtol(line.c_str() + at, nullptr, 10);
    if (value <= 1 || value > 0x3fffffff) return false;
    pid = static_cast<int>(value);
    return true;
  }
  return false;
}

namespace {

// The last max_bytes of the file (all of it when shorter) as they are, zero
// bytes included, and the file's size: open, fstat, one read, close.
// E_NOT_FOUND when there is no such file (path_exists), E_FOPEN when it is
// there but cannot be opened.
int read_last_bytes(const std::string& path, unsigned max_bytes, std::string& raw,
                    double& file_size) {
  raw.clear();
  file_size = 0;
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return path_exists(path.c_str()) ? E_FOPEN : E_NOT_FOUND;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return E_FOPEN;
  }
  file_size = static_cast<double>(st.st_size);
  const off_t size = st.st_size;
  const off_t from = max_bytes && size > static_cast<off_t>(max_bytes) ? size - max_bytes : 0;
  raw.resize(static_cast<size_t>(size - from));
  size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = pread(fd, &raw[got], raw.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // The file may have shrunk since it was measured.
  raw.resize(got);
  return 0;
}

// The tail of at most max_bytes taken from `raw` (the file's last bytes, at
// least max_bytes of them when the file has as many): the text ends at its
// first zero byte, and a tail from the middle of the file, or one of at
// least max_bytes - 115 bytes, starts after its first line feed.
void tail_from(const std::string& raw, double file_size, unsigned max_bytes, std::string& out) {
  const size_t from = raw.size() > max_bytes ? raw.size() - max_bytes : 0;
  out.assign(raw.c_str() + from);
  const unsigned threshold = max_bytes > 115 ? max_bytes - 115 : 0;
  if (out.size() >= threshold || file_size > max_bytes) {
    size_t line_end = out.find('\n');
    if (line_end != std::string::npos) out.erase(0, line_end + 1);
  }
}

}  // namespace

int read_log_file(const std::string& path, std::string& out, bool tail, unsigned max_bytes,
                  int missing_result) {
  if (!tail) {
    if (!path_exists(path.c_str())) return missing_result;
    read_file_text(path.c_str(), out);
    return 0;
  }
  std::string ignored;
  return read_log_tails(path, out, max_bytes, ignored, max_bytes, missing_result);
}

int read_log_tails(const std::string& path, std::string& tail, unsigned tail_bytes,
                   std::string& wide, unsigned wide_bytes, int missing_result) {
  std::string raw;
  double file_size = 0;
  const int rc = read_last_bytes(path, std::max(tail_bytes, wide_bytes), raw, file_size);
  if (rc == E_NOT_FOUND) return missing_result;
  // A file that is there but cannot be read gives empty text.
  tail_from(raw, file_size, tail_bytes, tail);
  tail_from(raw, file_size, wide_bytes, wide);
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
    // The logs hold outside text (the guest's lines in the VM's log, tool
    // output in the trace): see quoted_log_section.
    fprintf(stderr,
            "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
            "    VM Startup Log:\n\n%s\n    VM Trace Log:\n\n%s",
            section(service, LOG_STAMP::ELAPSED).c_str(),
            section(execution, LOG_STAMP::ELAPSED).c_str(),
            section(startup, LOG_STAMP::STARTUP).c_str(), section(trace, LOG_STAMP::NONE).c_str());
  }
  if (status != 0) {
    fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", status, static_cast<unsigned>(status));
  }
}

void VBOX_BASE::report_guest_log() {
  std::string log;
  read_vm_log(log, true, GUEST_LOG_BYTES);
  report_guest_lines(log);
}

void VBOX_BASE::report_guest_lines(const std::string& log) {
  size_t start = 0;
  for (size_t end = log.find('\n'); end != std::string::npos;
       start = end + 1, end = log.find('\n', start)) {
    std::string line = log.substr(start, end - start);
    size_t guest = line.find("Guest Log:");
    if (guest == std::string::npos) continue;
    int stamp[4];
    // A line without a readable time cannot be placed among the others.
    if (!leading_ints(line, "::.", stamp)) continue;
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

int VBOX_BASE::read_vm_log_tails(std::string& tail, unsigned tail_bytes, std::string& wide,
                                 unsigned wide_bytes) {
  if (master_name.empty()) {
    tail.clear();
    wide.clear();
    return 0;
  }
  return read_log_tails(master_name + "/Logs/VBox.log", tail, tail_bytes, wide, wide_bytes, 0);
}

int VBOX_BASE::read_vm_startup_log(std::string& out, bool tail, unsigned max_bytes) {
  if (master_name.empty()) {
    out.clear();
    return 0;
  }
  return read_log_file(master_name + "/Logs/VBoxStartup.log", out, tail, max_bytes, 0);
}

/*
 * Turns a log's bytes into a verdict. feed cuts lines and hands them to take_line, which sorts
 * them into the start's own lines, lines of other processes and raw lines without a prefix. The
 * facts found gather in start_, which a new start replaces whole. At the end, place reads start_,
 * preferring the closing line over an ending's own line, and that over a bare finish call. The
 * release and hypervisor version sit outside start_, so they carry over from one start to the
 * next. read_log drives all this from a file descriptor.
 */
#include "explain/log_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "lib/log_text.h"
#include "lib/str_util.h"

namespace {

// Longer lines are no line guestkeeper writes: they are not looked at.
constexpr size_t kLongestLine = 64 * 1024;
constexpr size_t kKeptLineBytes = 300;
constexpr size_t kReadBytes = 256 * 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool digits_at(std::string_view s, size_t pos, size_t count) {
  if (s.size() < pos + count) return false;
  for (size_t i = pos; i < pos + count; i++) {
    if (!is_digit(s[i])) return false;
  }
  return true;
}

// "YYYY-MM-DD HH:MM:SS (PID): " (guestkeeper's own lines) or
// "HH:MM:SS (PID): " (the runtime's). Sets pid and the message after it.
bool split_prefix(std::string_view line, bool& runtime_line, int& pid, std::string_view& message) {
  size_t pos;
  // The size test comes before single characters are indexed, and digits_at checks its own range,
  // so a short line just falls through to the next shape.
  if (digits_at(line, 0, 4) && line.size() > 20 && line[4] == '-' && digits_at(line, 5, 2) &&
      line[7] == '-' && digits_at(line, 8, 2) && line[10] == ' ' && digits_at(line, 11, 2) &&
      line[13] == ':' && digits_at(line, 14, 2) && line[16] == ':' && digits_at(line, 17, 2)) {
    pos = 19;
    runtime_line = false;
  } else if (digits_at(line, 0, 2) && line.size() > 9 && line[2] == ':' && digits_at(line, 3, 2) &&
             line[5] == ':' && digits_at(line, 6, 2)) {
    pos = 8;
    runtime_line = true;
  } else {
    return false;
  }
  if (line.substr(pos, 2) != " (") return false;
  pos += 2;
  long value = 0;
  size_t digits = 0;
  // At most ten digits are taken. An eleventh stays where "):" must stand, so such a line counts
  // as having no prefix.
  while (pos < line.size() && is_digit(line[pos]) && digits < 10) {
    value = value * 10 + (line[pos] - '0');
    pos++;
    digits++;
  }
  if (digits == 0 || line.substr(pos, 2) != "):") return false;
  pos += 2;
  // The runtime's prefix has no blank after the colon when its message
  // starts with one; guestkeeper's always has one.
  if (pos < line.size() && line[pos] == ' ') pos++;
  pid = static_cast<int>(value);
  message = line.substr(pos);
  return true;
}

bool starts_with(std::string_view s, std::string_view start) {
  return s.substr(0, start.size()) == start;
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// An int after `start` in s; false when s does not begin so.
bool int_after(std::string_view s, std::string_view start, int& out) {
  return starts_with(s, start) && leading_int(s.substr(start.size()), out);
}

}  // namespace

void LOG_READER::feed(const char* data, size_t size) {
  while (size > 0) {
    const char* nl = static_cast<const char*>(memchr(data, '\n', size));
    const size_t piece = nl ? static_cast<size_t>(nl - data) : size;
    // Once the limit is passed, further pieces are dropped until the newline, which keeps partial_
    // at 64 KiB at most. The count includes what earlier pieces left, so it does not matter where
    // the bytes were split.
    if (!partial_too_long_) {
      if (partial_.size() + piece > kLongestLine) {
        partial_too_long_ = true;
        partial_.clear();
      } else if (nl && partial_.empty()) {
        take_line(std::string_view(data, piece));  // the common case: no copy
      } else {
        partial_.append(data, piece);
      }
    }
    if (!nl) return;
    if (!partial_.empty()) take_line(partial_);
    // partial_ was cleared, so the line itself was not taken; this note holds its place among the
    // last lines.
    if (partial_too_long_) remember("(a line of more than 64 KiB)");
    partial_.clear();
    partial_too_long_ = false;
    data = nl + 1;
    size -= piece + 1;
  }
}

// Runs for every line: copies into strings that keep their capacity, and
// makes the text log-safe only for the verdict.
void LOG_READER::remember(std::string_view line) {
  last_lines_[next_line_].assign(line.data(), std::min(line.size(), kKeptLineBytes));
  next_line_ = (next_line_ + 1) % LAST_LINES;
  if (kept_lines_ < LAST_LINES) kept_lines_++;
}

// Only a start opened without a banner can be joined by a banner of the same pid. A second banner
// with that pid opens a new start, since process ids can repeat.
void LOG_READER::begin_start(int pid, bool banner) {
  if (banner && !start_.has_banner && start_.pid == pid) {
    // The runtime's lines before the banner belong to the same process.
    start_.has_banner = true;
    return;
  }
  start_ = START();
  start_.pid = pid;
  start_.has_banner = banner;
  starts_++;
}

void LOG_READER::take_line(std::string_view line) {
  // A log that went through a system with other line ends reads the same.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  remember(line);
  bool runtime_line = false;
  int pid = 0;
  std::string_view message;
  if (!split_prefix(line, runtime_line, pid, message)) {
    take_raw_line(line);
    return;
  }
  if (!runtime_line && starts_with(message, "guestkeeper (") && ends_with(message, "): starting")) {
    begin_start(pid, true);
    return;
  }
  // A log whose beginning is lost still counts one start: the pid of its first prefixed line opens
  // it.
  if (start_.pid < 0) begin_start(pid, false);
  if (pid != start_.pid) {
    // A line of another process: a copied trace of an earlier start.
    start_.in_note = false;
    return;
  }
  take_own_line(message, runtime_line);
}

void LOG_READER::take_own_line(std::string_view message, bool runtime_line) {
  // An own line with an empty message opens a note, whose raw lines may carry the ending. The next
  // own line closes it, unless that one is empty too.
  start_.in_note = !runtime_line && message.empty();
  if (runtime_line) {
    int status = 0;
    if (int_after(message, "called tavix_finish(", status)) {
      start_.has_finish_call = true;
      start_.finish_status = status;
    }
    return;
  }
  JOB_END end;
  if (parse_closing_line(message, end)) {
    start_.has_closing = true;
    start_.closing = end;
    return;
  }
  if (take_ending_line(message, false)) return;
  constexpr std::string_view kRelease = "Release: guestkeeper ";
  if (starts_with(message, kRelease)) {
    release_ = std::string(message.substr(kRelease.size()));
    return;
  }
  if (starts_with(message, "Setting checkpoint interval to ")) {
    start_.in_main_loop = true;
    return;
  }
  constexpr std::string_view kVersion = "Detected: VirtualBox VboxManage Interface (Version: ";
  if (starts_with(message, kVersion) && ends_with(message, ")")) {
    // The extra 1 drops the closing ")": "(Version: 7.1.4)" leaves "7.1.4".
    hypervisor_version_ =
        std::string(message.substr(kVersion.size(), message.size() - kVersion.size() - 1));
    if (hypervisor_version_ == "Unknown") hypervisor_version_.clear();
    return;
  }
}

void LOG_READER::take_raw_line(std::string_view line) {
  if (start_.pid < 0) return;
  int code = 0;
  // Accepted outside a note as well, hence tested before in_note.
  if (int_after(line, "    VM Exit Code: ", code)) {
    start_.has_vm_exit_code = true;
    start_.vm_exit_code = code;
    return;
  }
  if (!start_.in_note) return;
  // What follows is a copied log, whose text must not be matched as an ending.
  if (line == "    Hypervisor System Log:") {
    start_.in_note = false;
    return;
  }
  take_ending_line(line, true);
}

bool LOG_READER::take_ending_line(std::string_view text, bool note_line) {
  LINE_ENDING line_ending;
  // A later match overwrites an earlier one, so the last ending line of the start stands.
  if (!match_ending_line(text, note_line, line_ending)) return false;
  start_.has_line_ending = true;
  start_.line_ending = line_ending;
  return true;
}

// Fills v from the strongest evidence in start_; when there is none it returns false and leaves v
// as it was.
bool LOG_READER::place(LOG_VERDICT& v) const {
  const START& s = start_;
  if (s.has_closing) {
    const JOB_END& e = s.closing;
    const ENDING_KIND kind = job_ending_info(e.ending).kind;
    v.ending = e.ending;
    v.from_closing_line = true;
    v.has_status = kind != ENDING_TEMPORARY;
    v.status = e.status;
    v.has_delay = kind == ENDING_TEMPORARY;
    v.delay = e.delay;
    v.has_reason = kind == ENDING_TEMPORARY && !e.reason.empty();
    v.reason = e.reason;
    v.has_code = e.has_code;
    v.code = e.code;
    return true;
  }
  if (s.has_line_ending) {
    const LINE_ENDING& e = s.line_ending;
    v.ending = e.ending;
    v.has_status = e.has_status;
    v.status = e.status;
    // An ending's own line may lack the status of a finish. The runtime's finish call supplies it;
    // failing that, a premature shutdown takes the VM's exit code.
    if (!v.has_status && job_ending_info(e.ending).kind == ENDING_FINISH) {
      if (s.has_finish_call) {
        v.has_status = true;
        v.status = s.finish_status;
      } else if (e.ending == END_PREMATURE_SHUTDOWN && s.has_vm_exit_code) {
        v.has_status = true;
        v.status = s.vm_exit_code;
      }
    }
    v.has_delay = e.has_delay;
    v.delay = e.delay;
    v.has_reason = e.reason != nullptr;
    v.reason = e.reason ? e.reason : "";
    v.has_code = e.has_code;
    v.code = e.code;
    return true;
  }
  // The two finishes of the main loop that write no line of their own: the
  // client's abort (194) and the job's duration reached (0).
  if (s.has_finish_call && s.in_main_loop && (s.finish_status == 194 || s.finish_status == 0)) {
    v.ending = s.finish_status == 194 ? END_CLIENT_ABORT : END_DURATION_REACHED;
    v.has_status = true;
    v.status = s.finish_status;
    return true;
  }
  return false;
}

LOG_VERDICT LOG_READER::verdict() {
  // A last line without a newline still counts, as a log cut short can end in one.
  if (!partial_.empty()) take_line(partial_);
  partial_.clear();
  LOG_VERDICT v;
  v.starts = starts_;
  v.release = release_;
  v.hypervisor_version = hypervisor_version_;
  v.placed = place(v);
  if (!v.placed) {
    for (size_t i = 0; i < kept_lines_; i++) {
      // Walks from the oldest line to the newest. With 3 lines kept and next_line_ at 3, i = 0
      // gives (3 + 8 - 3) % 8 = 0; with the ring full it gives 3, the slot that would be
      // overwritten next.
      const size_t at = (next_line_ + LAST_LINES - kept_lines_ + i) % LAST_LINES;
      v.last_lines.push_back(log_safe(last_lines_[at]));
    }
  }
  return v;
}

LOG_VERDICT read_log(const std::string& path) {
  LOG_VERDICT v;
  int fd = 0;
  if (path != "-") {
    // O_NOATIME: reading a log changes nothing about it, its access time
    // included, where the file's owner allows it.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    // Linux refuses O_NOATIME with EPERM to a caller that does not own the file, so a plain open
    // is tried next.
    if (fd < 0 && errno == EPERM) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      v.file = path;
      v.read_error = sys_error_text("open", path);
      return v;
    }
  }
  LOG_READER reader;
  std::string buffer(kReadBytes, '\0');
  std::string error;
  for (;;) {
    const ssize_t n = read(fd, &buffer[0], buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = sys_error_text("read", path);
      break;
    }
    if (n == 0) break;
    reader.feed(buffer.data(), static_cast<size_t>(n));
  }
  if (fd != 0) close(fd);
  v = reader.verdict();
  v.file = path;
  // A read that failed midway discards the verdict: the part already read could stop at an earlier
  // start and name the wrong ending.
  if (!error.empty()) {
    v = LOG_VERDICT();
    v.file = path;
    v.read_error = error;
  }
  return v;
}

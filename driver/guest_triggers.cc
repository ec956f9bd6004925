// The guest's trigger files for the end of the job (completion, temporary
// exit) and its progress file, read through the safe guest-file access.
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "driver/guest_exchange.h"
#include "driver/guest_files.h"
#include "lib/str_util.h"
#include "vm/vbox_base.h"

namespace {

// Cuts text into the lines a line reader with a buffer of max_chars + 1
// bytes would return: each up to and including its line end, a longer line
// in pieces of max_chars. Each piece is a C string (ends at a NUL byte),
// as the reader would hand it on.
class LINE_PIECES {
 public:
  LINE_PIECES(const std::string& text, size_t max_chars) : text_(text), max_(max_chars) {}
  bool next(std::string& piece) {
    if (at_ >= text_.size()) return false;
    size_t end = text_.find('\n', at_);
    end = end == std::string::npos ? text_.size() : end + 1;
    if (end - at_ > max_) end = at_ + max_;
    const char* start = text_.data() + at_;
    const void* nul = memchr(start, '\0', end - at_);
    piece.assign(start, nul ? static_cast<const char*>(nul) : start + (end - at_));
    at_ = end;
    return true;
  }

 private:
  const std::string& text_;
  size_t max_;
  size_t at_ = 0;
};

// The leading decimal integer, as atoi reads it, but defined for values
// beyond int: they are clamped.
int leading_int(const std::string& text) {
  long v = strtol(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The number at the start of text as sscanf's "%lf" reads it, without
// sscanf (its code would stay resident for this one read a pass). strtod
// agrees with it but for a "0x" without hexadecimal digits, which "%lf"
// takes as the start of a number and then fails on, and strtod reads as 0.
bool leading_double(const char* text, double& out) {
  const char* start = text;
  while (is_ascii_space(static_cast<unsigned char>(*start))) ++start;
  const char* digits = start + (*start == '+' || *start == '-');
  char* end = nullptr;
  const double v = strtod(start, &end);
  if (end == start) return false;
  if (end == digits + 1 && *digits == '0' && (*end == 'x' || *end == 'X')) return false;
  out = v;
  return true;
}

// Line 1 into first, line 2 into notice, the rest into message.
void parse_trigger_text(const std::string& text, int& first, bool& notice, std::string& message) {
  first = 0;
  message.clear();
  LINE_PIECES lines(text, 1023);
  std::string line;
  if (lines.next(line)) first = leading_int(line);
  if (lines.next(line)) notice = leading_int(line) != 0;
  while (lines.next(line)) message += line;
}

void read_trigger_file(const std::string& name, int& first, bool& notice, std::string& message) {
  std::string text;
  if (name.empty() || read_guest_file(name, text) != 0) text.clear();
  parse_trigger_text(text, first, notice, message);
}

void clamp_delay(int& delay) {
  if (delay < 0) delay = 0;
  if (delay > MAX_TEMPORARY_EXIT_DELAY) delay = MAX_TEMPORARY_EXIT_DELAY;
}

bool has_trigger_file(const std::string& name) {
  return !name.empty() && guest_file_kind(name) == GUEST_FILE_REGULAR;
}

}  // namespace

bool has_completion_file(VBOX_BASE& vm) { return has_trigger_file(vm.completion_trigger_file); }

bool has_temporary_exit_file(VBOX_BASE& vm) {
  return has_trigger_file(vm.temporary_exit_trigger_file);
}

int remove_temporary_exit_file(VBOX_BASE& vm) {
  if (vm.temporary_exit_trigger_file.empty()) return 0;
  return delete_guest_file(vm.temporary_exit_trigger_file);
}

void read_completion_file(int& status, bool& notice, std::string& message, VBOX_BASE& vm) {
  read_trigger_file(vm.completion_trigger_file, status, notice, message);
}

void read_temporary_exit_file(int& delay, bool& notice, std::string& message, VBOX_BASE& vm) {
  read_trigger_file(vm.temporary_exit_trigger_file, delay, notice, message);
  clamp_delay(delay);
}

void parse_completion_text(const std::string& text, int& status, bool& notice,
                           std::string& message) {
  parse_trigger_text(text, status, notice, message);
}

void parse_temporary_exit_text(const std::string& text, int& delay, bool& notice,
                               std::string& message) {
  parse_trigger_text(text, delay, notice, message);
  clamp_delay(delay);
}

std::string first_line_of(const std::string& text, size_t max_chars) {
  LINE_PIECES lines(text, max_chars);
  std::string line;
  if (!lines.next(line)) return std::string();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

bool completion_status_parses(const std::string& text) {
  // The line as the reader takes it (up to 1023 bytes, a NUL ends it).
  const std::string line = first_line_of(text, 1023);
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos) return false;
  if (line[at] == '+' || line[at] == '-') at++;
  const size_t digits = at;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') at++;
  if (at == digits) return false;
  return line.find_first_not_of(" \t\r", at) == std::string::npos;
}

bool read_fraction_done_file(double& fraction, VBOX_BASE& vm) {
  std::string text;
  if (vm.fraction_done_filename.empty()) return false;
  // Only the end matters (the last number counts) and the file may grow
  // for days: the last 32 bytes hold the last line the guest writes.
  if (read_guest_file(vm.fraction_done_filename, text, 32) != 0) return false;
  double value = 0;
  LINE_PIECES lines(text, 255);
  std::string line;
  while (lines.next(line)) {
    double v;
    if (leading_double(line.c_str(), v)) value = v;
  }
  if (isnan(value)) value = 0;  // "nan" converts, but is no progress
  if (value < 0) value = 0;
  if (value > 1) value = 1;
  fraction = value;
  return true;
}

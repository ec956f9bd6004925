/*
 * Diverts descriptor 2 into a temporary file and later cuts the file's text into lines with their
 * starting offsets. A non-null file_ marks an active capture; finish clears it, so a second
 * finish, or the destructor after it, does nothing.
 */
#include "driver/check_job_capture.h"

#include <unistd.h>

LOG_CAPTURE::LOG_CAPTURE() {
  // Text already buffered belongs to the old destination, so it is pushed out before the switch.
  fflush(stderr);
  file_ = tmpfile();
  if (!file_) return;
  saved_fd_ = dup(2);
  if (saved_fd_ < 0 || dup2(fileno(file_), 2) < 0) {
    if (saved_fd_ >= 0) close(saved_fd_);
    saved_fd_ = -1;
    fclose(file_);
    file_ = nullptr;
  }
}

LOG_CAPTURE::~LOG_CAPTURE() { finish(); }

long LOG_CAPTURE::offset() const {
  if (!file_) return 0;
  // The descriptor shares its offset with descriptor 2, which every
  // captured write advances.
  off_t at = lseek(fileno(file_), 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<long>(at);
}

std::vector<CAPTURED_LINE> LOG_CAPTURE::finish() {
  std::vector<CAPTURED_LINE> lines;
  if (!file_) return lines;
  // Flushed while descriptor 2 still points at the capture; after the dup2 below, buffered text
  // would land on the real standard error.
  fflush(stderr);
  dup2(saved_fd_, 2);
  close(saved_fd_);
  saved_fd_ = -1;
  std::string text;
  rewind(file_);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), file_)) > 0) text.append(buf, n);
  fclose(file_);
  file_ = nullptr;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back({static_cast<long>(start), log_message(text.substr(start, end - start))});
    start = end + 1;
  }
  return lines;
}

std::string log_message(const std::string& line) {
  // "2026-01-31 12:00:00 (1234): " is 20 characters of time and a
  // parenthesised number.
  if (line.size() < 24 || line[4] != '-' || line[10] != ' ' || line[20] != '(') return line;
  // In the example the digits fill 21 to 24, close is 25 and the message starts at 28.
  size_t close = line.find("): ", 21);
  if (close == std::string::npos) return line;
  for (size_t i = 21; i < close; ++i) {
    if (line[i] < '0' || line[i] > '9') return line;
  }
  return line.substr(close + 3);
}

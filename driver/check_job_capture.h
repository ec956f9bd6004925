// The job checker runs the program's own readers and creation code, which
// report through wrapper_log on standard error; it shows those lines itself,
// next to what they are about. LOG_CAPTURE takes descriptor 2 into an
// unnamed temporary file while a step runs and hands back each line with
// the place in the capture where it starts, so that a line can be matched
// with what the step was doing when it was written (wrapper_log writes each
// line with one write).
//
// Threads: the checker is single-threaded; nothing else may write to
// descriptor 2 while a capture is active.
#ifndef DRIVER_CHECK_JOB_CAPTURE_H_
#define DRIVER_CHECK_JOB_CAPTURE_H_

#include <stdio.h>

#include <string>
#include <vector>

struct CAPTURED_LINE {
  long offset;          // where the line starts in the capture
  std::string message;  // the line without its time and process id prefix
};

class LOG_CAPTURE {
 public:
  // Starts capturing; ok() is false (and nothing is captured) when the
  // temporary file or the descriptor change failed.
  LOG_CAPTURE();
  // Ends the capture if finish was not called.
  ~LOG_CAPTURE();
  LOG_CAPTURE(const LOG_CAPTURE&) = delete;
  LOG_CAPTURE& operator=(const LOG_CAPTURE&) = delete;

  bool ok() const { return file_ != nullptr; }
  // Bytes captured so far (0 when not ok).
  long offset() const;
  // Restores descriptor 2 and returns the captured lines in order.
  std::vector<CAPTURED_LINE> finish();

 private:
  FILE* file_ = nullptr;
  int saved_fd_ = -1;
};

// A wrapper_log line's message: the text after "YYYY-MM-DD HH:MM:SS (PID): ";
// other lines are returned whole.
std::string log_message(const std::string& line);

#endif  // DRIVER_CHECK_JOB_CAPTURE_H_

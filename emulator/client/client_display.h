// What a person watching the stand-in sees: on a terminal one progress line
// redrawn in place (bar of fraction done, elapsed time, CPU time, state),
// elsewhere one plain line per event.
#ifndef EMULATOR_CLIENT_CLIENT_DISPLAY_H_
#define EMULATOR_CLIENT_CLIENT_DISPLAY_H_

#include <stdio.h>

#include <string>

#include "emulator/client/client_options.h"

class CLIENT_DISPLAY {
 public:
  // AUTO becomes LIVE when out is a terminal, else LINES.
  CLIENT_DISPLAY(DISPLAY_MODE mode, FILE* out);
  CLIENT_DISPLAY(const CLIENT_DISPLAY&) = delete;
  CLIENT_DISPLAY& operator=(const CLIENT_DISPLAY&) = delete;

  // "[  12.3s] text" (LIVE: above the progress line).
  void event(double at, const std::string& text);
  // Redraws the progress line (LIVE only).
  void progress(double elapsed, double cpu, double fraction, const char* state);
  // Ends the progress line and prints text as is (not in QUIET mode).
  void print(const std::string& text);

  DISPLAY_MODE mode() const { return mode_; }

 private:
  void clear_line();

  DISPLAY_MODE mode_;
  FILE* out_;
  bool line_drawn_ = false;
  std::string last_line_;
};

// "HH:MM:SS" of a number of seconds (negative counts as 0).
std::string clock_text(double seconds);

// The progress line without terminal controls, width fixed by the bar.
std::string progress_line(double elapsed, double cpu, double fraction, const char* state);

#endif  // EMULATOR_CLIENT_CLIENT_DISPLAY_H_

/*
 * Writes events and a progress line to one stream. In LIVE mode the progress line stays at the
 * bottom without a newline, so whatever is printed next must first erase or end it; line_drawn_
 * tells whether it is there and last_line_ holds its text for redrawing.
 */
#include "emulator/client/client_display.h"

#include <unistd.h>

#include <cmath>

namespace {

constexpr int kBarWidth = 30;

}  // namespace

std::string clock_text(double seconds) {
  // Hours are not wrapped into days: 3725.9 gives 01:02:05 and 360000 gives 100:00:00.
  long s = std::isfinite(seconds) && seconds > 0 ? static_cast<long>(seconds) : 0;
  char buf[32];
  snprintf(buf, sizeof(buf), "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

std::string progress_line(double elapsed, double cpu, double fraction, const char* state) {
  // The clamping keeps filled within 0 to kBarWidth; otherwise a string length below would be
  // negative. A fraction of 0.25 gives 7.5 + 0.5, so 8 marks.
  double f = std::isfinite(fraction) ? fraction : 0;
  if (f < 0) f = 0;
  if (f > 1) f = 1;
  int filled = static_cast<int>(f * kBarWidth + 0.5);
  std::string bar(filled, '#');
  bar += std::string(kBarWidth - filled, '.');
  char buf[160];
  snprintf(buf, sizeof(buf), "[%s] %5.1f%%  elapsed %s  cpu %s  %s", bar.c_str(), f * 100,
           clock_text(elapsed).c_str(), clock_text(cpu).c_str(), state);
  return buf;
}

CLIENT_DISPLAY::CLIENT_DISPLAY(DISPLAY_MODE mode, FILE* out) : mode_(mode), out_(out) {
  if (mode_ == DISPLAY_MODE::AUTO)
    mode_ = isatty(fileno(out)) ? DISPLAY_MODE::LIVE : DISPLAY_MODE::LINES;
}

void CLIENT_DISPLAY::clear_line() {
  if (line_drawn_) {
    // Back to the first column, then erase to the end of the line.
    fputs("\r\033[K", out_);
    line_drawn_ = false;
  }
}

void CLIENT_DISPLAY::event(double at, const std::string& text) {
  if (mode_ == DISPLAY_MODE::QUIET) return;
  clear_line();
  fprintf(out_, "[%7.1fs] %s\n", at, text.c_str());
  if (mode_ == DISPLAY_MODE::LIVE && !last_line_.empty()) {
    fputs(last_line_.c_str(), out_);
    line_drawn_ = true;
  }
  fflush(out_);
}

void CLIENT_DISPLAY::progress(double elapsed, double cpu, double fraction, const char* state) {
  if (mode_ != DISPLAY_MODE::LIVE) return;
  clear_line();
  last_line_ = progress_line(elapsed, cpu, fraction, state);
  fputs(last_line_.c_str(), out_);
  line_drawn_ = true;
  fflush(out_);
}

void CLIENT_DISPLAY::print(const std::string& text) {
  if (mode_ == DISPLAY_MODE::QUIET) return;
  if (line_drawn_) {
    fputs("\n", out_);
    line_drawn_ = false;
  }
  // The finished line stays on screen, and forgetting its text keeps a later event() from drawing
  // it again.
  last_line_.clear();
  fputs(text.c_str(), out_);
  fflush(out_);
}

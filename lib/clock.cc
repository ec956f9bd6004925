#include "lib/clock.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace {

// Added to the wall clock; only tests set it.
std::atomic<double> wall_step{0};

double wall_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6 + wall_step.load(std::memory_order_relaxed);
}

double monotonic_real_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double read_scale() {
  const char* text = getenv("GUESTKEEPER_TIME_SCALE");
  if (!text || !*text) return 1;
  char* end = nullptr;
  double v = strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 1) || v > 1e6) return 1;
  return v;
}

struct Clock {
  double scale;
  double origin;  // real seconds at process start
  Clock() : scale(read_scale()), origin(wall_seconds()) {}
};

// Function-local static: initialised on first use from any thread, and also
// safe when called from other static initialisers.
const Clock& clock_state() {
  static const Clock c;
  return c;
}

// Sleeps real seconds, resuming after signals.
void sleep_real(double s) {
  if (s <= 0) return;
  struct timespec req;
  req.tv_sec = static_cast<time_t>(s);
  req.tv_nsec = static_cast<long>((s - req.tv_sec) * 1e9);
  while (nanosleep(&req, &req) == -1 && errno == EINTR) {
  }
}

}  // namespace

double monotonic_seconds() { return monotonic_real_seconds() * time_scale(); }

double time_scale() { return clock_state().scale; }

double now_seconds() {
  const Clock& c = clock_state();
  double real = wall_seconds();
  if (c.scale == 1) return real;
  return c.origin + (real - c.origin) * c.scale;
}

void sleep_seconds(double s) {
  if (!(s > 0)) return;
  const double scale = time_scale();
  // Measured on the monotonic clock: a wall clock set back (NTP, a resumed
  // laptop, the volunteer correcting the time) must not stretch the sleep,
  // nor one set forward cut it short. Ends up to 10 ms (scaled) early and
  // resumes after interruptions until the time is used up.
  const double end = monotonic_seconds() + s - 0.01;
  double remaining = s;
  do {
    double chunk = remaining >= 1 ? static_cast<double>(static_cast<long>(remaining)) : remaining;
    sleep_real(chunk / scale);
    remaining = end - monotonic_seconds();
  } while (remaining > 0);
}

void step_wall_clock_for_testing(double seconds) { wall_step.store(wall_step.load() + seconds); }

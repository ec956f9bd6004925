#include "lib/clock.h"

#include <time.h>

#include "gtest/gtest.h"
#include "lib/lib_test_util.h"

namespace {

double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Child side of ScaledClockRunsFaster, in a fresh process so that the scale
// is read from the environment it was given. Exit status 0 means passed.
int scaled_clock_child() {
  if (time_scale() != 20) return 1;
  double real0 = monotonic_seconds();
  double t0 = now_seconds();
  sleep_seconds(2);
  double scaled = now_seconds() - t0;
  double real = monotonic_seconds() - real0;
  if (scaled < 1.99 || scaled > 20) return 2;
  // Unscaled the sleep would take 2 real seconds.
  if (real > 1.5) return 3;
  return 0;
}

const bool kChildHook =
    lib_test::child_case_requested("scaled_clock") ? (_exit(scaled_clock_child()), true) : false;

TEST(ClockTest, SleepLastsAtLeastAlmostTheTimeAsked) {
  const double scale = time_scale();
  double real0 = monotonic_seconds();
  double t0 = now_seconds();
  sleep_seconds(0.1);
  // It may end up to 10 ms (scaled) early, never earlier.
  EXPECT_GE(now_seconds() - t0, 0.09);
  EXPECT_GE(monotonic_seconds() - real0, 0.09 / scale);
}

TEST(ClockTest, ScaledClockRunsFaster) {
  (void)kChildHook;
  EXPECT_EQ(0, lib_test::run_self("scaled_clock", "20", ""));
}

}  // namespace

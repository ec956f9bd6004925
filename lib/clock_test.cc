#include "lib/clock.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "gtest/gtest.h"
#include "lib/lib_test_util.h"

namespace {

// Unscaled, for checking what the scaled functions do.
double real_monotonic() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Both clocks measure one sleep: the monotonic interval lies inside the
// wall-clock one, and neither is shorter than the sleep asked for (less
// the 10 ms it may end early). 0 when that holds.
int check_nested_sleep(double s) {
  double t0 = now_seconds();
  double m0 = monotonic_seconds();
  sleep_seconds(s);
  double m1 = monotonic_seconds();
  double t1 = now_seconds();
  if (m1 - m0 < s - 0.01) return 10;
  if (m1 - m0 > t1 - t0 + 0.01) return 11;
  return 0;
}

// Child side of ScaledClockRunsFaster, in a fresh process so that the scale
// is read from the environment it was given. Exit status 0 means passed.
int scaled_clock_child() {
  if (time_scale() != 20) return 1;
  double real0 = real_monotonic();
  double t0 = now_seconds();
  double m0 = monotonic_seconds();
  sleep_seconds(2);
  double scaled = now_seconds() - t0;
  double scaled_monotonic = monotonic_seconds() - m0;
  double real = real_monotonic() - real0;
  if (scaled < 1.99 || scaled > 20) return 2;
  if (scaled_monotonic < 1.99 || scaled_monotonic > 20) return 4;
  // Unscaled the sleep would take 2 real seconds.
  if (real > 1.5) return 3;
  return check_nested_sleep(1.5);
}

// Child side of WallClockStepsNeitherStretchNorShortenASleep: sleeps while
// another thread steps the wall clock again and again, so that steps land
// inside the sleep whatever the scheduling. 0 when the sleep lasted what
// was asked for on the monotonic clock.
int sleep_through_steps(double step) {
  // Over a second, so that the sleep is taken in more than one piece.
  const double sleep_for = 2.5;
  std::atomic<bool> done{false};
  std::thread stepper([&] {
    while (!done) {
      step_wall_clock_for_testing(step);
      usleep(20000);
    }
  });
  double m0 = monotonic_seconds();
  sleep_seconds(sleep_for);
  double slept = monotonic_seconds() - m0;
  done = true;
  stepper.join();
  return slept >= sleep_for - 0.01 ? 0 : 1;
}

const bool kChildHook =
    lib_test::child_case_requested("scaled_clock") ? (_exit(scaled_clock_child()), true) : false;
const bool kStepsHook =
    lib_test::child_case_requested("wall_steps")
        ? (_exit(sleep_through_steps(atof(lib_test::child_arg().c_str()))), true)
        : false;

TEST(ClockTest, SleepLastsAtLeastAlmostTheTimeAsked) {
  const double scale = time_scale();
  double real0 = real_monotonic();
  double t0 = now_seconds();
  sleep_seconds(0.1);
  // It may end up to 10 ms (scaled) early, never earlier.
  EXPECT_GE(now_seconds() - t0, 0.09);
  EXPECT_GE(real_monotonic() - real0, 0.09 / scale);
  EXPECT_EQ(0, check_nested_sleep(0.1));
}

TEST(ClockTest, ScaledClockRunsFaster) {
  (void)kChildHook;
  EXPECT_EQ(0, lib_test::run_self("scaled_clock", "20", ""));
}

TEST(ClockTest, WallClockStepMovesNowButNotMonotonic) {
  double w0 = now_seconds();
  double m0 = monotonic_seconds();
  step_wall_clock_for_testing(-1000);
  double w1 = now_seconds();
  double m1 = monotonic_seconds();
  step_wall_clock_for_testing(1000);
  double w2 = now_seconds();
  EXPECT_LT(w1 - w0, -999);
  EXPECT_GE(m1, m0);
  EXPECT_GE(w2, w0);
}

// A sleep that followed the wall clock would never end when the clock goes
// back and end early when it goes forward. The sleep runs in a child
// process on a fast clock, so that a stretched one can be killed instead of
// hanging here.
TEST(ClockTest, WallClockStepsNeitherStretchNorShortenASleep) {
  (void)kStepsHook;
  for (const char* step : {"-1000", "1000"}) {
    SCOPED_TRACE(step[0] == '-' ? "clock set back" : "clock set forward");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("GK_LIB_CHILD_CASE", "wall_steps", 1);
      setenv("GK_LIB_CHILD_ARG", step, 1);
      setenv("GUESTKEEPER_TIME_SCALE", "20", 1);
      execl("/proc/self/exe", "gk_lib_child", static_cast<char*>(nullptr));
      _exit(126);
    }
    int status = 0;
    bool ended = false;
    const double give_up = real_monotonic() + 20;
    while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && real_monotonic() < give_up) {
      usleep(10000);
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "the sleep did not end within 20 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cut short";
  }
}

}  // namespace

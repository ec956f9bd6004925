// The main thread and the timer thread at the same time: the state both
// change, and the decisions the timer thread takes on the main thread's
// behalf. Run under ThreadSanitizer too (build with GK_SANITIZE=thread).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "lib/clock.h"
#include "runtime/runtime_state.h"
#include "runtime/runtime_test_support.h"
#include "runtime/tavix.h"

namespace {

using runtime_test::RUNTIME_FIXTURE;

class TimerRaceTest : public RUNTIME_FIXTURE {
 protected:
  static int32_t countdown() {
    RUNTIME_STATE& rt = runtime_state();
    std::lock_guard<std::mutex> lock(rt.checkpoint_mutex);
    return rt.checkpoint_countdown;
  }
};

// The timer thread counts down once a second while the main thread restarts
// the countdown and raises it with a floor. A raise must never be undone by
// a countdown step that read the value before it.
TEST_F(TimerRaceTest, CountdownRaisedByTheMainThreadIsNeverLost) {
  start(guestkeeper_options());
  RUNTIME_STATE& rt = runtime_state();
  rt.init_data.checkpoint_period = 1;
  std::atomic<bool> stop{false};
  std::atomic<long> steps{0};
  std::thread timer([&] {
    while (!stop) {
      rt.tick_count = TICKS_PER_SECOND - 1;  // every tick is a once-a-second step
      timer_tick();
      steps++;
    }
  });
  constexpr int32_t kRaised = 1000000000;
  int lost = 0;
  for (int i = 0; i < 100000 && !lost; i++) {
    rt.checkpoint_floor = 0;
    tavix_checkpoint_done();  // countdown 1: the timer is about to reach 0
    const long before = steps;
    tavix_set_checkpoint_floor(kRaised);
    const int32_t now = countdown();
    // Each step after the raise takes one second off (one more for the step
    // under way, not counted yet); none may take the raise back.
    if (now < kRaised - (steps - before) - 1) lost = now;
  }
  stop = true;
  timer.join();
  EXPECT_EQ(lost, 0) << "a raised countdown came back as " << lost;
}

// The timer thread decides "outside a critical section" under the control
// mutex; entering one must wait for such a decision to be complete.
TEST_F(TimerRaceTest, EnteringACriticalSectionWaitsForAControlMessageInProgress) {
  start(guestkeeper_options());
  RUNTIME_STATE& rt = runtime_state();
  std::thread worker;
  {
    std::lock_guard<std::mutex> handling(rt.control_mutex);
    worker = std::thread([] { tavix_enter_critical(); });
    // Given time to run, the entry still waits (a correct entry waits for
    // ever; the pause only gives a wrong one the chance to show).
    sleep_seconds(0.05);
    EXPECT_EQ(rt.critical_depth, 0);
  }
  worker.join();
  EXPECT_EQ(rt.critical_depth, 1);
  tavix_leave_critical();
}

// An exit handed over outside a critical section, with the main thread
// entering one before the next alarm: the alarm leaves it alone, and the
// end of the section carries it out.
TEST_F(TimerRaceTest, HandedOverExitWaitsForTheCriticalSectionTheMainThreadEntered) {
  RUNTIME_OPTIONS o = guestkeeper_options();
  o.act_directly = 1;
  start(o);
  runtime_state().main_thread = pthread_self();  // the alarm's thread, as at start
  {
    std::lock_guard<std::mutex> handling(runtime_state().control_mutex);
    request_exit(194);
  }
  tavix_enter_critical();
  on_alarm_signal(SIGALRM);  // returns: the section is not interrupted
  EXPECT_TRUE(runtime_state().exit_pending);
  EXPECT_EXIT(tavix_leave_critical(), ::testing::ExitedWithCode(194), "");
  reset_runtime_state();
}

// Checkpoints asked for and done on the main thread while the timer thread
// ticks and handles control messages: a workout for ThreadSanitizer.
TEST_F(TimerRaceTest, CheckpointsAndControlMessagesBesideTheTimerThread) {
  CLIENT_SEGMENT& s = make_client_segment(runtime_test::MAPPED_FILE);
  start(guestkeeper_options());
  RUNTIME_STATE& rt = runtime_state();
  rt.init_data.checkpoint_period = 1;
  std::atomic<bool> stop{false};
  std::thread timer([&] {
    while (!stop) {
      timer_tick();
      slot_send(s.control, "<suspend/><resume/>");
      slot_send(s.heartbeat, "<heartbeat/>");
    }
  });
  // At least 20,000 rounds, and on until checkpoints came: the timer's
  // countdown follows the clock, and the rounds alone may take less than
  // a checkpoint period.
  int checkpoints = 0;
  const double give_up = monotonic_seconds() + 30;
  for (int i = 0; i < 20000 || (checkpoints < 2 && monotonic_seconds() < give_up); i++) {
    tavix_enter_critical();
    if (tavix_checkpoint_due()) {
      tavix_checkpoint_done();
      checkpoints++;
    }
    tavix_leave_critical();
  }
  stop = true;
  timer.join();
  EXPECT_EQ(rt.critical_depth, 0);
  EXPECT_GT(checkpoints, 0);
  EXPECT_EQ(tavix_status.no_heartbeat, 0);
}

}  // namespace

// The timer thread's work, one tick at a time, driven from the client's side
// of a real segment (mapped file and System V) in this process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "lib/error_codes.h"
#include "lib/proc_util.h"
#include "runtime/runtime_state.h"
#include "runtime/runtime_test_support.h"
#include "runtime/tavix.h"

namespace {

using runtime_test::count_of;
using runtime_test::MAPPED_FILE;
using runtime_test::RUNTIME_FIXTURE;
using runtime_test::SEGMENT_KIND;
using runtime_test::SYSTEM_V;

// Plays the client of a runtime in this same process, with the tests written as TEST_P run once on
// a mapped file and once on System V memory. A test puts messages into the segment's slots,
// advances time by a chosen number of ticks, then checks tavix_status, the runtime state, the log,
// or what client_receive takes back out. The segment has to exist before start(), which is why
// begin() makes it first. A message sits in its slot until a tick or client_receive takes it, so
// the order of sends, ticks and receives decides what the tests see.
class TimerTickTest : public RUNTIME_FIXTURE, public ::testing::WithParamInterface<SEGMENT_KIND> {
 protected:
  // With client_pid 0 the client's life is judged by heartbeats; a real pid is probed instead.
  // Tests that need init data call make_client_segment() and start() themselves, in that order.
  CLIENT_SEGMENT& begin(int client_pid = 0, RUNTIME_OPTIONS o = guestkeeper_options()) {
    CLIENT_SEGMENT& s = make_client_segment(GetParam(), client_pid);
    start(o);
    EXPECT_FALSE(tavix_standalone_mode());
    return s;
  }
};

INSTANTIATE_TEST_SUITE_P(Segments, TimerTickTest, ::testing::Values(MAPPED_FILE, SYSTEM_V),
                         [](const auto& info) { return runtime_test::kind_name(info.param); });

// The thread's cadence, on a made-up clock: ticks are due every 0.1 s
// whenever the thread wakes; more than a second behind, it starts afresh.
TEST(TimerPacingTest, TicksKeepTheirCadenceAndAStallStartsAfresh) {
  // The lag that counts as a stall is not a plain second from the old due time: at 11.05 a tick
  // due at 10.0 is 1.05 s late, yet only 0.95 s past the next due time of 10.1, and is still
  // caught up.
  static const struct {
    double due, now, next;
  } cases[] = {
      {10.0, 10.0, 10.1},   // on time
      {10.1, 10.15, 10.2},  // woken late: the next is not put off
      {10.0, 10.6, 10.1},   // behind: due at once, until caught up
      {10.0, 11.05, 10.1},  // a second behind still catches up
      {10.0, 15.0, 15.0},   // stalled: no burst of missed ticks
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(c.next, next_tick_due(c.due, c.now), 1e-9) << c.due << " " << c.now;
  }
  // A thread that is always woken 30 ms late (a busy host) still runs 300
  // ticks in 30 seconds, not 39: the 30 seconds of the heartbeat limit.
  double due = 0, now = 0;
  // The first pass gives due 0.1 and now 0.13, the second 0.2 and 0.23: lateness does not add up,
  // so pass 300 ends at 30.0 + 0.03. Counting from the wake-up instead would cost 0.13 s a tick,
  // 39 s in all.
  for (int i = 0; i < 300; i++) {
    due = next_tick_due(due, now);
    now = std::max(now, due) + 0.03;
  }
  EXPECT_NEAR(30.03, now, 1e-6);
}

TEST_P(TimerTickTest, HeartbeatsKeepTheClientAliveFor300Ticks) {
  CLIENT_SEGMENT& s = begin();
  // Stopping at 99 puts each heartbeat in the slot just before a hundredth tick: they are read at
  // ticks 100, 200 and so on to 1000, and the loop leaves the count at 1099.
  ticks(99);
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(slot_send(s.heartbeat, "<heartbeat/>"));
    ticks(100);
  }
  EXPECT_EQ(tavix_status.no_heartbeat, 0);
  EXPECT_EQ(log().find("heartbeat"), std::string::npos);

  // The last heartbeat was read at tick 1000: at tick 1300 the client is
  // still in time, and the next once-a-second step (1310) finds it dead.
  ticks(201);
  // Exactly 300 ticks since the last heartbeat is still in time; the limit has to be exceeded, and
  // that is noticed only at a once-a-second step.
  EXPECT_EQ(runtime_state().tick_count, 1300);
  EXPECT_EQ(tavix_status.no_heartbeat, 0);
  ticks(9);
  EXPECT_EQ(tavix_status.no_heartbeat, 0);
  ticks(1);
  EXPECT_EQ(tavix_status.no_heartbeat, 1);
  const std::string lines = log();
  EXPECT_EQ(count_of(lines, " No heartbeat from client for 30 sec - exiting\n"), 1) << lines;
  EXPECT_EQ(count_of(lines, " timer handler: client dead, exiting\n"), 1) << lines;

  // A heartbeat that comes too late does not revive the client: no_heartbeat stays set once it has
  // been raised.
  ASSERT_TRUE(slot_send(s.heartbeat, "<heartbeat/>"));
  ticks(10);
  EXPECT_EQ(tavix_status.no_heartbeat, 1);
}

TEST_P(TimerTickTest, ClientProcessIdIsProbedEveryTenSeconds) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  // Until it is reaped, an exited child remains as a zombie whose pid still exists, and a probe
  // would find it.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // a pid that is surely gone
  CLIENT_SEGMENT& s = begin(child);

  // Heartbeats do not matter when the client's pid is known.
  slot_send(s.heartbeat, "<heartbeat/>");
  // The probe falls on tick 100, ten seconds at 0.1 s a tick, so 99 ticks must pass without a
  // verdict although the process is gone from the start.
  ticks(99);
  EXPECT_EQ(tavix_status.no_heartbeat, 0);
  ticks(1);
  EXPECT_EQ(tavix_status.no_heartbeat, 1);
  EXPECT_EQ(count_of(log(), " TAVIX client no longer exists - exiting\n"), 1);
}

TEST_P(TimerTickTest, LivingClientProcessIsNotDeadWithoutHeartbeats) {
  begin(getpid());
  // 65 seconds is more than twice the heartbeat limit and spans several probes of this process's
  // own pid.
  ticks(650);
  EXPECT_EQ(tavix_status.no_heartbeat, 0);
}

TEST_P(TimerTickTest, ControlMessagesReachTheStatusFlags) {
  CLIENT_SEGMENT& s = begin();
  tavix_request_network();
  EXPECT_EQ(tavix_check_network(), 1);
  // The rows build on each other, so their order matters. Quit, abort and reread stay set once
  // raised; suspended follows the latest suspend or resume, also within one message;
  // network_waiting starts at 1 from the request above and drops with network_available.
  const struct {
    const char* message;
    int suspended, quit, abort, reread, network_waiting;
  } steps[] = {
      {"<suspend/>", 1, 0, 0, 0, 1},
      {"<resume/>", 0, 0, 0, 0, 1},
      {"<suspend/><resume/>", 0, 0, 0, 0, 1},
      {"<reread_app_info/>", 0, 0, 0, 1, 1},
      {"<network_available/>", 0, 0, 0, 1, 0},
      {"<suspend/>", 1, 0, 0, 1, 0},
      {"<quit/>", 1, 1, 0, 1, 0},
      {"<abort/><resume/>", 0, 1, 1, 1, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.message);
    ASSERT_TRUE(slot_send(s.control, step.message));
    ticks(1);
    // The tick must empty the slot, or the next row's slot_send would be refused.
    EXPECT_FALSE(slot_full(s.control));
    EXPECT_EQ(tavix_status.suspended, step.suspended);
    EXPECT_EQ(tavix_status.quit_request, step.quit);
    EXPECT_EQ(tavix_status.abort_request, step.abort);
    EXPECT_EQ(tavix_status.reread_app_info, step.reread);
    EXPECT_EQ(tavix_check_network(), step.network_waiting);
  }
}

TEST_P(TimerTickTest, ControlSlotIsLeftAloneWithoutProcessControl) {
  RUNTIME_OPTIONS o = guestkeeper_options();
  o.process_control = 0;
  CLIENT_SEGMENT& s = begin(0, o);
  slot_send(s.control, "<quit/>");
  ticks(10);
  EXPECT_TRUE(slot_full(s.control));
  EXPECT_EQ(tavix_status.quit_request, 0);
}

TEST_P(TimerTickTest, HeartbeatMessageContents) {
  CLIENT_SEGMENT& s = begin();
  // State carries over from row to row. A missing or out-of-range wss or max_wss keeps the earlier
  // value, while text that is no number gives 0, which the last row still shows. network_suspended
  // is set anew by each message, so one without the tag clears it.
  const struct {
    const char* message;
    double wss, max_wss;
    int network_suspended;
  } steps[] = {
      {"<heartbeat/><wss>1234.5</wss><max_wss>2e9</max_wss>", 1234.5, 2e9, 0},
      {"<heartbeat/><suspend_network>1</suspend_network>", 1234.5, 2e9, 1},
      {"<heartbeat/>", 1234.5, 2e9, 0},
      {"<suspend_network/>", 1234.5, 2e9, 1},
      {"<wss>1e999</wss><max_wss>inf</max_wss>", 1234.5, 2e9, 0},  // kept
      {"<wss>lots</wss>", 0, 2e9, 0},                              // no number: 0
      {"<heartbeat/><suspend_network>0</suspend_network>", 0, 2e9, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.message);
    ASSERT_TRUE(slot_send(s.heartbeat, step.message));
    ticks(1);
    EXPECT_EQ(tavix_status.wss, step.wss);
    EXPECT_EQ(tavix_status.max_wss, step.max_wss);
    EXPECT_EQ(tavix_status.network_suspended, step.network_suspended);
  }
}

TEST_P(TimerTickTest, StatusReportsCarryTheExactTextAndAFullSlotIsRefused) {
  CLIENT_SEGMENT& s = begin();
  EXPECT_EQ(tavix_report_progress_ex(12.5, 10, 0.25, 4711, 1024, 0), 0);
  // The first report is still unread, so this one is refused and must not overwrite it: the client
  // then receives the values of the first call. Arguments that are 0, here the bytes received,
  // leave no line in the text.
  EXPECT_EQ(tavix_report_progress(1, 2, 0.5), E_WRITE);
  EXPECT_EQ(client_receive(s.status_report),
            "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
            "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
            "<fraction_done>2.500000e-01</fraction_done>\n"
            "<other_pid>4711</other_pid>\n"
            "<bytes_sent>1024.000000</bytes_sent>\n");
  EXPECT_EQ(tavix_report_progress_ex(1, 2, 0.5, 0, 0, 7.5), 0);
  EXPECT_EQ(client_receive(s.status_report),
            "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
            "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
            "<fraction_done>5.000000e-01</fraction_done>\n"
            "<bytes_received>7.500000</bytes_received>\n");
}

TEST_P(TimerTickTest, TimerReportScalesTheFractionIntoTheClientsRange) {
  RUNTIME_OPTIONS o = guestkeeper_options();
  o.report_status = 1;
  // The reported fraction is 0.5 + 0.5 * (0.7 - 0.5) = 0.6, and the CPU time is the earlier 100 s
  // plus the sample of 5. With no checkpoint done yet, the checkpoint time is just the 100.
  CLIENT_SEGMENT& s = make_client_segment(
      GetParam(), 0,
      "<wu_cpu_time>100</wu_cpu_time>\n<fraction_done_start>0.5</fraction_done_start>\n"
      "<fraction_done_end>0.7</fraction_done_end>\n");
  start(o);
  runtime_state().alarm_running = true;  // the timer's report runs with the alarm
  runtime_state().cpu_sample = 5;
  tavix_set_fraction_done(0.5);
  tavix_request_network();
  tavix_set_network_bytes(10, 0);
  ticks(10);
  EXPECT_EQ(client_receive(s.status_report),
            "<current_cpu_time>1.050000e+02</current_cpu_time>\n"
            "<checkpoint_cpu_time>1.000000e+02</checkpoint_cpu_time>\n"
            "<want_network>1</want_network>\n"
            "<fraction_done>6.000000e-01</fraction_done>\n"
            "<bytes_sent>10.000000</bytes_sent>\n");
  // Nothing while suspended.
  slot_send(s.control, "<suspend/>");
  ticks(10);
  // The slot was emptied by the receive before the suspend, so an empty answer means that no
  // report was sent, not that one was refused.
  EXPECT_EQ(client_receive(s.status_report), "");
}

TEST_P(TimerTickTest, CheckpointCountdownDueAndDone) {
  make_client_segment(GetParam(), 0, "<checkpoint_period>3.9</checkpoint_period>\n");
  start(guestkeeper_options());
  RUNTIME_STATE& rt = runtime_state();
  // The period is cut to whole seconds, 3.9 to 3, and counted down once a second, so the
  // checkpoint falls due on tick 30 and not on 29.
  EXPECT_EQ(rt.checkpoint_countdown, 3);
  ticks(29);
  EXPECT_FALSE(tavix_checkpoint_due());
  ticks(1);
  // A true answer also enters a critical section, so three of them leave a depth of 3.
  // tavix_checkpoint_done() leaves just one, hence the 2 below; callers must pair the two.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(tavix_checkpoint_due());
  EXPECT_EQ(rt.critical_depth, 3);

  rt.alarm_running = true;  // as if the alarm had sampled 42 seconds
  rt.cpu_sample = 42;
  EXPECT_EQ(tavix_checkpoint_done(), 0);
  EXPECT_EQ(rt.critical_depth, 2);
  EXPECT_FALSE(tavix_checkpoint_due());
  EXPECT_EQ(rt.checkpoint_countdown, 3);
  EXPECT_EQ(rt.checkpoint_cpu_time, 42);
  double total = 0;
  tavix_total_cpu_time(total);
  EXPECT_EQ(total, 42);

  // A floor above the period lengthens this countdown and the next.
  tavix_set_checkpoint_floor(10);
  EXPECT_EQ(rt.checkpoint_countdown, 10);
  EXPECT_EQ(checkpoint_interval(), 10);
}

// guestkeeper's options run no alarm: a checkpoint still records the CPU
// time of the process, taken when it is done (a stale sample is not used).
TEST_P(TimerTickTest, CheckpointWithoutTheAlarmTakesTheCpuTimeThen) {
  make_client_segment(GetParam(), 0, "<wu_cpu_time>100</wu_cpu_time>\n");
  start(guestkeeper_options());
  RUNTIME_STATE& rt = runtime_state();
  rt.cpu_sample = 1e6;  // never the answer without the alarm
  double before = 0, after = 0;
  ASSERT_EQ(own_cpu_seconds(before), 0);
  // CPU time advances only while the process works, so the loop spins rather than sleeps; volatile
  // keeps the compiler from dropping the work.
  volatile unsigned long spin = 0;
  while (after < before + 0.05) {
    spin = spin + 1;
    own_cpu_seconds(after);
  }
  // tavix_checkpoint_done() leaves a critical section, and no tavix_checkpoint_due() has entered
  // one here.
  tavix_enter_critical();
  EXPECT_EQ(tavix_checkpoint_done(), 0);
  ASSERT_EQ(own_cpu_seconds(after), 0);
  // The recorded time must lie between the two readings taken around the checkpoint, each on top
  // of the 100 s from the init data.
  EXPECT_GE(rt.checkpoint_cpu_time, 100 + before + 0.05);
  EXPECT_LE(rt.checkpoint_cpu_time, 100 + after);
}

TEST_P(TimerTickTest, RunSecondsCountOnlyUnsuspendedTicks) {
  CLIENT_SEGMENT& s = begin();
  // Counted ticks are 20, the one that reads the suspend, and the last 9 after the resume: 30
  // ticks, or 3.0 s.
  ticks(20);
  slot_send(s.control, "<suspend/>");
  ticks(30);
  slot_send(s.control, "<resume/>");
  ticks(10);
  // The tick that reads the suspend still counts, the one that reads the
  // resume does not.
  EXPECT_DOUBLE_EQ(tavix_run_seconds(), 3.0);
}

TEST_P(TimerTickTest, TimerHookRunsOnceASecond) {
  begin();
  static int calls;
  // The counter is static so that a lambda without captures can reach it; it therefore outlives
  // the run for the first segment kind and has to be cleared for the second.
  calls = 0;
  tavix_set_timer_hook([] { calls++; });
  ticks(35);
  EXPECT_EQ(calls, 3);
}

TEST_P(TimerTickTest, NoticesWaitWhileTheirSlotIsFull) {
  CLIENT_SEGMENT& s = begin();
  // This text stands for a notice the client has not collected. send_trickle_notices() clears its
  // flags only after slot_send succeeds, so the trickle's flag survives the 30 ticks and later
  // goes out together with the upload's.
  slot_send(s.trickle_up, "unread");
  ASSERT_EQ(tavix_send_trickle_up("status", "<x>1</x>"), 0);
  ticks(30);
  EXPECT_EQ(client_receive(s.trickle_up), "unread");
  ASSERT_EQ(tavix_upload_file("result.dat"), 0);
  ticks(10);
  EXPECT_EQ(client_receive(s.trickle_up), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
  ticks(30);
  EXPECT_EQ(client_receive(s.trickle_up), "");

  ASSERT_EQ(tavix_send_trickle_up("status", ""), 0);
  ticks(10);
  EXPECT_EQ(client_receive(s.trickle_up), "<have_new_trickle_up/>\n");
}

TEST_P(TimerTickTest, AddressesGoOneAtATimeAndWaitForTheClient) {
  CLIENT_SEGMENT& s = begin();
  tavix_set_web_graphics_url("http://localhost:8080/");
  tavix_set_remote_desktop_addr("localhost:5901");
  ticks(10);
  ticks(20);  // the client has not read the URL yet
  EXPECT_EQ(client_receive(s.graphics_info),
            "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
  // The address follows only once the URL has been taken out of the shared slot, and neither is
  // sent a second time.
  ticks(10);
  EXPECT_EQ(client_receive(s.graphics_info),
            "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
  ticks(30);
  EXPECT_EQ(client_receive(s.graphics_info), "");

  tavix_set_web_graphics_url(std::string(300, 'u').c_str());
  ticks(10);
  EXPECT_EQ(client_receive(s.graphics_info),
            "<web_graphics_url>" + std::string(255, 'u') + "</web_graphics_url>");
}

TEST_P(TimerTickTest, UploadResultIsTheFirstValueRecorded) {
  CLIENT_SEGMENT& s = begin();
  EXPECT_EQ(tavix_upload_result("out.dat"), E_NOT_FOUND);
  ASSERT_EQ(tavix_upload_file("out.dat"), 0);
  EXPECT_TRUE(slot_.exists("tavix_ufr_out.dat"));
  EXPECT_EQ(slot_.read("tavix_ufr_out.dat"), "");

  // The status is parsed with strtol in base 0, so the hexadecimal 0x10 is read as 16.
  slot_.write("tavix_ufs_out.dat", "<status>0x10</status>\n");
  slot_.write("tavix_ufs_bad.dat", "no status here\n");
  ASSERT_TRUE(slot_send(s.trickle_down, "<upload_file_status/>"));
  ticks(1);
  EXPECT_EQ(tavix_upload_result("out.dat"), 16);
  EXPECT_EQ(tavix_upload_result("bad.dat"), E_NOT_FOUND);
  EXPECT_EQ(count_of(log(), " handle_upload_file_status: can't parse no status here\n"), 1);

  // The second notice scans the directory again and appends another entry for out.dat. The lookup
  // returns the first match, so -161 is recorded but 16 remains the answer.
  slot_.write("tavix_ufs_out.dat", "<status>-161</status>\n");
  ASSERT_TRUE(slot_send(s.trickle_down, "<upload_file_status/>"));
  ticks(1);
  EXPECT_EQ(tavix_upload_result("out.dat"), 16);
  EXPECT_EQ(tavix_upload_result("out"), E_NOT_FOUND);
}

TEST_P(TimerTickTest, TrickleDownFilesAreFoundAfterTheClientsNotice) {
  CLIENT_SEGMENT& s = begin();
  char name[64];
  EXPECT_FALSE(tavix_next_trickle_down(name, sizeof(name)));  // none yet: flag drops
  // With the flag down, the next call returns before it looks in the directory, so the file goes
  // unseen until the client's notice raises the flag again.
  slot_.write("job_trickle_down_1", "<msg/>");
  EXPECT_FALSE(tavix_next_trickle_down(name, sizeof(name)));
  ASSERT_TRUE(slot_send(s.trickle_down, "<have_trickle_down/>"));
  ticks(1);
  // Finding a file leaves the flag up and the file in place; a caller that does not remove it
  // would be given the same name again.
  ASSERT_TRUE(tavix_next_trickle_down(name, sizeof(name)));
  EXPECT_STREQ(name, "job_trickle_down_1");
}

TEST_P(TimerTickTest, ActDirectlyDefersAnAbortUntilTheCriticalSectionEnds) {
  RUNTIME_OPTIONS o = guestkeeper_options();
  o.act_directly = 1;
  CLIENT_SEGMENT& s = begin(0, o);
  tavix_enter_critical();
  ASSERT_TRUE(slot_send(s.control, "<abort/>"));
  ticks(1);
  EXPECT_EQ(tavix_status.abort_request, 1);
  EXPECT_FALSE(runtime_state().exit_pending);
  // The deferred exit ends the process inside the call, so it runs in the child process of a gtest
  // death test, which must end with status 194.
  EXPECT_EXIT(tavix_leave_critical(), ::testing::ExitedWithCode(194), "");
}

TEST_P(TimerTickTest, ActDirectlyHandsQuitAndAbortToTheMainThread) {
  make_client_segment(GetParam());
  const struct {
    const char* message;
    int status;
  } cases[] = {{"<quit/>", 0}, {"<abort/>", 194}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Without a fresh state, exit_pending left by the quit case would make the abort case pass its
    // check for the wrong reason.
    reset_runtime_state();
    RUNTIME_OPTIONS o = guestkeeper_options();
    o.act_directly = 1;
    start(o);
    ASSERT_TRUE(slot_send(runtime_state().segment->control, c.message));
    EXPECT_FALSE(timer_tick());  // the timer thread ends here
    EXPECT_TRUE(runtime_state().exit_pending);
    EXPECT_EQ(runtime_state().pending_exit_status, c.status);
  }
}

TEST_P(TimerTickTest, ActDirectlyDefersASuspendToTheEndOfTheCriticalSection) {
  RUNTIME_OPTIONS o = guestkeeper_options();
  o.act_directly = 1;
  CLIENT_SEGMENT& s = begin(0, o);
  tavix_enter_critical();
  slot_send(s.control, "<suspend/>");
  ticks(1);
  // Unlike an abort, whose status flag shows at once even in a critical section, a suspend is kept
  // out of tavix_status and noted only in deferred_suspend.
  EXPECT_EQ(tavix_status.suspended, 0);
  EXPECT_TRUE(runtime_state().deferred_suspend);
  // A resume before the end cancels it, so leaving does not block.
  slot_send(s.control, "<resume/>");
  ticks(1);
  EXPECT_FALSE(runtime_state().deferred_suspend);
  tavix_leave_critical();
  EXPECT_EQ(tavix_status.suspended, 0);
}

}  // namespace

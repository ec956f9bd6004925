#include "driver/main_loop.h"

#include <math.h>

#include "driver/driver_test_support.h"
#include "driver/failure_policy.h"
#include "lib/lib_test_util.h"

namespace driver_test {
namespace {

class MainLoopTest : public DriverTest {};

TEST_F(MainLoopTest, DurationJobFinishesZeroAfterCleanupAndWritesOutput) {
  vm_.job_duration = 60;
  vm_.enable_cern_dataformat = true;
  EXPECT_EQ(run_passes(1000), 62);
  EXPECT_EQ(env_.ending.kind, ENDING::FINISH);
  EXPECT_EQ(env_.ending.status, 0);
  EXPECT_TRUE(vm_.called("cleanup"));
  EXPECT_EQ(slot_.read("output"), "Work Unit completed!\n");
  // The VM's CPU time is sampled every tenth pass only.
  EXPECT_EQ(vm_.count_of("vm_cpu_time"), 6);
}

// Sleeps that end early must not make the job end early: the time credited
// is the time measured, whatever the sleeps did.
TEST_F(MainLoopTest, ElapsedTimeFollowsTheMonotonicClock) {
  static const struct {
    double shortfall, poll_cost, credit_per_pass;
  } cases[] = {
      {0.010, 0, 0.990},  // early wake-ups: credit what really passed
      {0, 0, 1},          // exact passes: one second each
      {0, 2.5, 2.5},      // a slow pass: its real length
      {0, 75, 1},         // a hung command: one second, not 75
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "shortfall " << c.shortfall << " poll " << c.poll_cost);
    DRIVER_STATE st;
    env_.sleep_shortfall = c.shortfall;
    vm_.poll_seconds = [&](int) { return c.poll_cost; };
    for (int i = 0; i < 100; i++) ASSERT_TRUE(main_loop_pass(st, vm_));
    EXPECT_NEAR(st.elapsed_time, 100 * c.credit_per_pass, 1e-6);
  }
}

TEST_F(MainLoopTest, SuspensionPausesStopsTheClockAndResumes) {
  for (int i = 0; i < 5; i++) ASSERT_TRUE(main_loop_pass(st_, vm_));
  const double before = st_.elapsed_time;
  const int reports = env_.progress_reports;
  env_.checkpoint_is_due = true;
  st_.checkpoint_offset = 0;
  tavix_status.suspended = 1;
  for (int i = 0; i < 1200; i++) ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(st_.elapsed_time, before);
  EXPECT_EQ(env_.progress_reports, reports);
  EXPECT_EQ(vm_.count_of("pause"), 1);
  EXPECT_FALSE(vm_.called("create_snapshot"));
  tavix_status.suspended = 0;
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(vm_.count_of("resume"), 1);
  EXPECT_GT(st_.elapsed_time, before);
  // Each change of the client's mind is logged once, not once per pass.
  const std::string text = log();
  EXPECT_EQ(1, lib_test::count_of(text,
                                  "Client request: suspend; pausing the VM, the elapsed "
                                  "time stands still.\n"))
      << text;
  EXPECT_EQ(1, lib_test::count_of(text, "Client request: resume; resuming the VM.\n")) << text;
  EXPECT_LT(text.find("Client request: suspend"), text.find("Client request: resume"));
}

// Every exit of the loop: what it logs, what it calls (in order) and how
// the process ends.
TEST_F(MainLoopTest, LoopExits) {
  struct CASE {
    const char* name;
    std::function<void(SCRIPTED_VM&, DRIVER_STATE&)> setup;
    std::vector<std::string> calls;  // in this order (others may fall between)
    ENDING::KIND kind;
    int status;
    const char* reason;
    const char* line;
  };
  const CASE cases[] = {
      {"poll fails",
       [](SCRIPTED_VM& vm, DRIVER_STATE&) { vm.results["poll"] = E_EXEC; },
       {"reset_vm_priority", "poweroff"},
       ENDING::TEMPORARY,
       86400,
       "VM job unmanageable, restarting later.",
       "ERROR: Guestkeeper lost communication with VirtualBox"},
      {"quit",
       [](SCRIPTED_VM&, DRIVER_STATE&) { tavix_status.quit_request = 1; },
       {"reset_vm_priority", "poweroff"},
       ENDING::TEMPORARY,
       86400,
       nullptr,
       "Client request: quit; powering the VM off and exiting until restarted (the job resumes "
       "from its last checkpoint)."},
      {"lost client, savestate",
       [](SCRIPTED_VM& vm, DRIVER_STATE&) {
         vm.enable_vm_savestate_usage = true;
         tavix_status.no_heartbeat = 1;
       },
       {"reset_vm_priority", "create_snapshot", "stop"},
       ENDING::TEMPORARY,
       86400,
       nullptr,
       "Client lost: no heartbeat from the client; taking a checkpoint, saving the VM's state and "
       "exiting until restarted."},
      {"abort",
       [](SCRIPTED_VM&, DRIVER_STATE&) { tavix_status.abort_request = 1; },
       {"reset_vm_priority", "report_hypervisor_logs", "cleanup"},
       ENDING::FINISH,
       194,
       nullptr,
       "Client request: abort; removing the VM and finishing with status 194."},
      {"host out of memory",
       [](SCRIPTED_VM& vm, DRIVER_STATE&) {
         vm.is_online = false;
         vm.host_oom = true;
       },
       {"reset_vm_priority", "poweroff"},
       ENDING::TEMPORARY,
       86400,
       "VM Hypervisor was unable to allocate enough memory.",
       "NOTE: VirtualBox has failed to allocate enough memory to continue."},
      {"crashed",
       [](SCRIPTED_VM& vm, DRIVER_STATE&) {
         vm.is_online = false;
         vm.is_crashed = true;
         vm.exit_status = 3;
       },
       {"report_hypervisor_logs", "cleanup", "vm_exit_code"},
       ENDING::FINISH,
       3,
       nullptr,
       "VM Premature Shutdown Detected."},
      {"stopped before its duration",
       [](SCRIPTED_VM& vm, DRIVER_STATE&) {
         vm.is_online = false;
         vm.job_duration = 3600;
       },
       {"report_hypervisor_logs", "cleanup"},
       ENDING::FINISH,
       194,
       nullptr,
       "VM Premature Shutdown Detected."},
      {"exited",
       [](SCRIPTED_VM& vm, DRIVER_STATE&) { vm.is_online = false; },
       {"report_hypervisor_logs quiet", "cleanup"},
       ENDING::FINISH,
       0,
       nullptr,
       "Virtual machine exited."},
      {"guest out of memory",
       [](SCRIPTED_VM& vm, DRIVER_STATE&) { vm.guest_oom = true; },
       {"reset_vm_priority", "report_hypervisor_logs", "cleanup"},
       ENDING::FINISH,
       205,
       nullptr,
       "ERROR: VM reports there is not enough memory to finish the task."},
      {"pause locked",
       [](SCRIPTED_VM& vm, DRIVER_STATE&) {
         tavix_status.suspended = 1;
         vm.results["pause"] = VBOX_SESSION_LOCKED;
       },
       {"pause", "poweroff"},
       ENDING::TEMPORARY,
       86400,
       "VM job unmanageable, restarting later.",
       "ERROR: VM task failed to pause, rescheduling task for a later time."},
      {"resume locked",
       [](SCRIPTED_VM& vm, DRIVER_STATE&) {
         vm.is_paused = true;
         vm.results["resume"] = VBOX_SESSION_LOCKED;
       },
       {"resume", "poweroff"},
       ENDING::TEMPORARY,
       86400,
       "VM job unmanageable, restarting later.",
       "ERROR: VM task failed to resume, rescheduling task for a later time."},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    clear_status();
    env_.ending = ENDING();
    SCRIPTED_VM vm;
    vm.is_online = true;
    DRIVER_STATE st;
    c.setup(vm, st);
    lib_test::StderrCapture capture;
    EXPECT_FALSE(main_loop_pass(st, vm));
    const std::string text = capture.text();
    expect_ending(env_.ending, c.kind, c.status, c.reason);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    expect_calls_in_order(vm, c.calls);
  }
}

TEST_F(MainLoopTest, PeriodicCheckpointWaitsForOffsetAndInterval) {
  env_.init_data.checkpoint_period = 60;
  vm_.minimum_checkpoint_interval = 600;
  st_.checkpoint_offset = 250;
  env_.checkpoint_is_due = true;
  tavix_status.reread_app_info = 1;
  std::vector<double> taken_at;
  for (int i = 0; i < 1500; i++) {
    const int before = vm_.count_of("create_snapshot");
    ASSERT_TRUE(main_loop_pass(st_, vm_));
    if (vm_.count_of("create_snapshot") > before) taken_at.push_back(st_.checkpoint_elapsed_time);
  }
  ASSERT_EQ(taken_at.size(), 2u);
  EXPECT_EQ(taken_at[0], 850);
  EXPECT_EQ(taken_at[1], 1450);
  EXPECT_EQ(env_.checkpoints_done, 2);
  EXPECT_EQ(st_.checkpoint.elapsed_time, 1450);
  EXPECT_NE(log().find("Setting checkpoint interval to 600 seconds. (Higher value of "
                       "(Preference: 60 seconds) or (Vbox_job.xml: 600 seconds))\n"),
            std::string::npos);
  EXPECT_NE(log().find("Checkpoints: the first one of this run at elapsed time 850 seconds at the "
                       "earliest (0 + interval 600 + offset 250), when the client also asks for "
                       "one.\n"),
            std::string::npos)
      << log();
}

TEST_F(MainLoopTest, FailedPeriodicSnapshotEndsTemporarily) {
  env_.checkpoint_is_due = true;
  vm_.disable_automatic_checkpoints = true;
  vm_.results["create_snapshot"] = VBOX_SESSION_LOCKED;
  EXPECT_FALSE(main_loop_pass(st_, vm_));
  EXPECT_EQ(env_.ending.kind, ENDING::TEMPORARY);
  EXPECT_EQ(env_.ending.text, "VM job unmanageable, restarting later.");
  EXPECT_TRUE(vm_.called("poweroff"));
  EXPECT_EQ(env_.checkpoints_done, 0);
  EXPECT_NE(log().find("ERROR: Checkpoint maintenance failed, rescheduling task for a later "
                       "time. (-2135228409)"),
            std::string::npos);
}

TEST_F(MainLoopTest, NetworkLinkFollowsTheClientFromTheFirstPass) {
  vm_.enable_network = true;
  // The first pass sets the link whatever the controller believes it is.
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(vm_.calls.back(), "link on");
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(vm_.count_of("link on"), 1);
  tavix_status.network_suspended = 1;
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(vm_.count_of("link off"), 1);
  tavix_status.network_suspended = 0;
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(vm_.count_of("link on"), 2);
}

TEST_F(MainLoopTest, ByteTotalsAreQueriedEvery600PassesAndReported) {
  vm_.enable_network = true;
  env_.init_data.global_preferences.daily_xfer_limit_mb = 100;
  st_.init_data = env_.init_data;
  vm_.bytes_sent = 5000;
  for (int i = 0; i < 599; i++) ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_FALSE(vm_.called("network_bytes_sent"));
  env_.progress_ex_results = {E_WRITE};  // the client has not read the last report
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(st_.bytes_sent, 5000);
  EXPECT_TRUE(st_.network_totals_changed);
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_FALSE(st_.network_totals_changed);
  EXPECT_EQ(env_.reported_pids.size(), 2u);
}

// Byte totals whose report found the slot full, then a pass that ends the
// job: the ending hands them over first, waiting for the client to take the
// slot, whatever way the job ends.
TEST_F(MainLoopTest, LastByteTotalsReachTheClientBeforeTheEnd) {
  static const struct {
    const char* name;
    std::function<void(SCRIPTED_VM&)> ending;
    ENDING::KIND kind;
  } cases[] = {
      {"abort", [](SCRIPTED_VM&) { tavix_status.abort_request = 1; }, ENDING::FINISH},
      {"quit", [](SCRIPTED_VM&) { tavix_status.quit_request = 1; }, ENDING::TEMPORARY},
      {"lost contact", [](SCRIPTED_VM& vm) { vm.results["poll"] = E_EXEC; }, ENDING::TEMPORARY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_status();
    env_.ending = ENDING();
    env_.reported_bytes.clear();
    SCRIPTED_VM vm;
    vm.env = &env_;
    vm.is_online = true;
    vm.enable_network = true;
    vm.bytes_sent = 5000;
    vm.bytes_received = 7000;
    DRIVER_STATE st;
    env_.init_data.global_preferences.daily_xfer_limit_mb = 100;
    st.init_data = env_.init_data;
    st.network_poll_countdown = 1;
    // The client has not read the report before, nor for a while after.
    env_.progress_ex_results = {E_WRITE, E_WRITE, E_WRITE, 0};
    ASSERT_TRUE(main_loop_pass(st, vm));
    ASSERT_TRUE(st.network_totals_changed);
    c.ending(vm);
    EXPECT_FALSE(main_loop_pass(st, vm));
    EXPECT_EQ(env_.ending.kind, c.kind);
    ASSERT_EQ(env_.reported_bytes.size(), 4u);
    EXPECT_EQ(env_.reported_bytes.back(), std::make_pair(5000.0, 7000.0));
  }
}

TEST_F(MainLoopTest, ProcessIdReportIsRepeatedUntilTaken) {
  vm_.vm_process_pid = 777;
  st_.pid_report_pending = true;
  env_.progress_ex_results = {E_WRITE, E_WRITE, 0};
  for (int i = 0; i < 5; i++) ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(env_.reported_pids, std::vector<int>({777, 777, 777}));
  EXPECT_FALSE(st_.pid_report_pending);
}

TEST_F(MainLoopTest, StatusTrickleEveryIntervalHeldWhileGuestTrickleWaits) {
  st_.trickle_interval = 100;
  for (int i = 0; i < 250; i++) ASSERT_TRUE(main_loop_pass(st_, vm_));
  ASSERT_EQ(env_.trickles.size(), 2u);
  EXPECT_EQ(env_.trickles[0], "cpu_time:<cpu_time>100.000000</cpu_time>");
  EXPECT_EQ(env_.trickles[1], "cpu_time:<cpu_time>200.000000</cpu_time>");
  // A guest trickle not yet collected holds the next one back.
  slot_.write("trickle_up.xml", "<variety>guest</variety>\nx");
  for (int i = 0; i < 60; i++) ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(env_.trickles.size(), 2u);
  unlink(slot_.path("trickle_up.xml").c_str());
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  ASSERT_EQ(env_.trickles.size(), 3u);
}

TEST_F(MainLoopTest, PreferencesReappliedOnReread) {
  env_.init_data.global_preferences.cpu_usage_limit = 50;
  env_.init_data.global_preferences.max_bytes_sec_down = 102400;
  tavix_status.reread_app_info = 1;
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_TRUE(vm_.called("set_cpu_usage 50"));
  EXPECT_TRUE(vm_.called("set_network_usage 100"));
  EXPECT_EQ(tavix_status.reread_app_info, 0);
  EXPECT_NE(log().find("Limits: CPU 50%, network 100 KB/s.\n"), std::string::npos) << log();
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(env_.init_data_loads, 1);
}

// Intervals beyond an integer's range are logged as the bounds they are
// clamped to, never as whatever a conversion makes of them.
TEST_F(MainLoopTest, CheckpointIntervalsAreLoggedClamped) {
  env_.init_data.checkpoint_period = 1e300;
  vm_.minimum_checkpoint_interval = -1e308;
  tavix_status.reread_app_info = 1;
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(st_.snapshot_interval, 2147483647);
  EXPECT_NE(log().find("Setting checkpoint interval to 2147483647 seconds. (Higher value of "
                       "(Preference: 2147483647 seconds) or (Vbox_job.xml: 0 seconds))"),
            std::string::npos)
      << log();
}

// The guest's trigger files, through the real guest exchange.
TEST_F(MainLoopTest, CompletionFileWithNoticeFinishesWithTheMessage) {
  vm_.completion_trigger_file = "done";
  ASSERT_EQ(mkdir(slot_.path("shared").c_str(), 0755), 0);
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  slot_.write("shared/done", "7\n1\nAll done\n");
  // The guest may still be writing it: acted on once a pass later it is
  // unchanged.
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_FALSE(main_loop_pass(st_, vm_));
  EXPECT_EQ(env_.ending.kind, ENDING::FINISH);
  EXPECT_EQ(env_.ending.status, 7);
  EXPECT_TRUE(env_.ending.notice);
  EXPECT_EQ(env_.ending.text, "All done\n");
  EXPECT_LT(vm_.index_of("reset_vm_priority"), vm_.index_of("cleanup"));
  EXPECT_NE(log().find("VM Completion Message: All done.\n"), std::string::npos) << log();
}

// The guest's message in the log: without the line end that closes its
// file, other line ends escaped; the client gets it as written.
TEST_F(MainLoopTest, GuestMessagesAreLoggedWithoutTheirClosingLineEnd) {
  static const struct {
    const char* file;     // "done" or "later"
    const char* content;  // after the two number lines
    const char* line;
  } cases[] = {
      {"done", "All done\n", "VM Completion Message: All done.\n"},
      {"done", "All done\r\n", "VM Completion Message: All done.\n"},
      {"done", "two\nlines\n\n", "VM Completion Message: two\\x0alines.\n"},
      {"done", "no line end", "VM Completion Message: no line end.\n"},
      {"later", "Come back later\n", "VM Temporary Exit Message: Come back later.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    clear_status();
    env_.ending = ENDING();
    SCRIPTED_VM vm;
    vm.is_online = true;
    vm.completion_trigger_file = "done";
    vm.temporary_exit_trigger_file = "later";
    mkdir(slot_.path("shared").c_str(), 0755);
    remove(slot_.path("shared/done").c_str());
    remove(slot_.path("shared/later").c_str());
    slot_.write(std::string("shared/") + c.file, std::string("0\n1\n") + c.content);
    DRIVER_STATE st;
    lib_test::StderrCapture capture;
    ASSERT_TRUE(main_loop_pass(st, vm));  // acted on once seen unchanged a pass later
    EXPECT_FALSE(main_loop_pass(st, vm));
    EXPECT_NE(capture.text().find(c.line), std::string::npos) << capture.text();
    EXPECT_EQ(env_.ending.text, c.content);
  }
}

TEST_F(MainLoopTest, TemporaryExitFileSnapshotsPowersOffAndLeaves) {
  vm_.temporary_exit_trigger_file = "later";
  ASSERT_EQ(mkdir(slot_.path("shared").c_str(), 0755), 0);
  slot_.write("shared/later", "600\n1\nCome back later\n");
  // Before the first CPU sample of the loop: the checkpoint has it anyway,
  // so that the restart restores the snapshot.
  vm_.cpu = 7;
  st_.restored_cpu_time = 3;
  ASSERT_TRUE(main_loop_pass(st_, vm_));  // seen once: it may still change
  EXPECT_FALSE(vm_.called("create_snapshot"));
  EXPECT_FALSE(main_loop_pass(st_, vm_));
  EXPECT_EQ(env_.ending.kind, ENDING::TEMPORARY);
  EXPECT_EQ(env_.ending.status, 600);
  EXPECT_EQ(env_.ending.text, "Come back later\n");
  EXPECT_TRUE(env_.ending.notice);
  EXPECT_FALSE(slot_.exists("shared/later"));
  EXPECT_LT(vm_.index_of("create_snapshot"), vm_.index_of("poweroff"));
  EXPECT_EQ(env_.checkpoints_done, 1);
  VBOX_CHECKPOINT saved;
  ASSERT_EQ(saved.parse(), 0);
  EXPECT_EQ(saved.cpu_time, 10);
}

TEST_F(MainLoopTest, ProgressFromFileOrDuration) {
  vm_.fraction_done_filename = "progress";
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(st_.fraction_done, 0.001);  // no file yet
  ASSERT_EQ(mkdir(slot_.path("shared").c_str(), 0755), 0);
  slot_.write("shared/progress", "0.25\n");
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(st_.fraction_done, 0.25);
  vm_.job_duration = 4;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(st_.fraction_done, 1);  // 5 s of a 4 s job: capped
}

// A hypervisor that cannot take a snapshot for now (QEMU while the guest
// has its shared folder mounted): the periodic checkpoint waits for the
// next pass, logged once, and the VM runs on.
TEST_F(MainLoopTest, PostponedPeriodicSnapshotIsTriedAgainNextPass) {
  const char kLine[] =
      "Checkpoint postponed: no snapshot can be taken while the guest has a shared folder "
      "mounted; trying again at the next pass.";
  env_.checkpoint_is_due = true;
  vm_.disable_automatic_checkpoints = true;
  vm_.results["create_snapshot"] = SNAPSHOT_POSTPONED;
  for (int pass = 0; pass < 3; pass++) ASSERT_TRUE(main_loop_pass(st_, vm_)) << pass;
  EXPECT_EQ(vm_.count_of("create_snapshot"), 3);
  EXPECT_FALSE(vm_.called("poweroff"));
  EXPECT_EQ(env_.checkpoints_done, 0);
  EXPECT_EQ(env_.ending.kind, ENDING::NONE);
  const std::string text = log();
  ASSERT_NE(text.find(kLine), std::string::npos) << text;
  EXPECT_EQ(text.find(kLine), text.rfind(kLine)) << "logged once";

  vm_.results["create_snapshot"] = 0;
  ASSERT_TRUE(main_loop_pass(st_, vm_));
  EXPECT_EQ(env_.checkpoints_done, 1);
}

// Where the process ends (quit with saved state, the guest's temporary
// exit) a postponed snapshot cannot wait: the VM is powered off, no
// checkpoint is recorded, and the restart resumes from the last snapshot
// that was taken.
TEST_F(MainLoopTest, PostponedLastSnapshotPowersOffWithoutCheckpoint) {
  const char kLine[] =
      "No snapshot can be taken while the guest has a shared folder mounted: powering the VM "
      "off; the restart resumes from the last snapshot taken.";
  for (const char* ending : {"quit with saved state", "temporary exit file"}) {
    SCOPED_TRACE(ending);
    SCRIPTED_VM vm;
    vm.is_online = true;
    vm.results["create_snapshot"] = SNAPSHOT_POSTPONED;
    env_.checkpoints_done = 0;
    env_.ending = ENDING();
    if (std::string(ending) == "quit with saved state") {
      vm.enable_vm_savestate_usage = true;
      tavix_status.quit_request = 1;
    } else {
      vm.temporary_exit_trigger_file = "later";
      mkdir(slot_.path("shared").c_str(), 0755);
      slot_.write("shared/later", "600\n");
      ASSERT_TRUE(main_loop_pass(st_, vm));  // seen once: it may still change
    }
    EXPECT_FALSE(main_loop_pass(st_, vm));
    tavix_status.quit_request = 0;
    EXPECT_EQ(env_.ending.kind, ENDING::TEMPORARY);
    EXPECT_LT(vm.index_of("create_snapshot"), vm.index_of("poweroff"));
    EXPECT_FALSE(vm.called("stop"));
    EXPECT_EQ(env_.checkpoints_done, 0);
  }
  const std::string text = log();
  const size_t first = text.find(kLine);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(kLine, first + 1), std::string::npos) << "logged at each ending: " << text;
}

}  // namespace
}  // namespace driver_test

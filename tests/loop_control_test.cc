// What the running job does at the client's bidding and on its own: suspend
// and resume, changed preferences, network suspension, byte totals, status
// trickles, periodic checkpoints and a restart from one after a host crash.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "emulator/hypervisor/registry.h"
#include "tests/e2e_support.h"

namespace e2e {
namespace {

class LoopControlTest : public E2ETest {
 protected:
  // Nice value of a process (field 19 of /proc/PID/stat); -100 when gone.
  static int nice_of(int pid) {
    std::string stat = lib_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return -100;
    // Fields after the command: state is field 3, nice field 19.
    int field = 3;
    size_t pos = at + 1;
    while (field < 19 && pos < stat.size()) {
      pos = stat.find(' ', pos + 1);
      if (pos == std::string::npos) return -100;
      field++;
    }
    return atoi(stat.c_str() + pos + 1);
  }
};

TEST_F(LoopControlTest, SuspendStopsTheClockPausesTheVmAndResumeRestoresIt) {
  write_job("  <job_duration>60</job_duration>\n", "boot 2\ncompute 300\nidle\n");
  // Samples the VM process's priority and the hypervisor's view of the
  // VM while the job runs.
  std::atomic<bool> done{false};
  std::vector<std::pair<std::string, int>> samples;  // state, nice
  std::thread sampler([&] {
    while (!done) {
      std::vector<int> pids = vm_processes(home_);
      if (pids.size() == 1) {
        std::string state;
        {
          emu::Session s(home_);
          if (s.machines.size() == 1) state = s.machines[0].state;
        }
        samples.push_back({state, nice_of(pids[0])});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Suspended once the VM runs, resumed 110 seconds later: had the clock
  // not stood still, the 60-second job would have ended before the resume.
  CLIENT_REPORT r = run(options({"vm+10:suspend", "vm+120:resume"}));
  done = true;
  sampler.join();

  EXPECT_EQ(r.final_status, "finished") << stderr_txt();
  EXPECT_EQ(r.finish_status, 0);
  EXPECT_GE(r.elapsed, 170);
  const std::string calls = calls_log();
  ASSERT_NE(calls.find("[pause]"), std::string::npos);
  EXPECT_NE(calls.find("[resume]", calls.find("[pause]")), std::string::npos);
  // Paused at normal priority; running at the lower one before and after.
  // A resume lowers the priority just before the VM runs again, so a paused
  // sample at the lower priority may come only at the end of the pause.
  int paused = 0, low_before = 0, low_after = 0;
  bool resuming = false;
  for (const auto& s : samples) {
    if (s.first == "paused") {
      if (s.second == 10) {
        resuming = true;
        continue;
      }
      paused++;
      EXPECT_EQ(s.second, 0) << "paused VM process at nice " << s.second;
      EXPECT_FALSE(resuming) << "priority lowered in the middle of the pause";
    } else if (s.first == "running" && s.second == 10) {
      (paused ? low_after : low_before)++;
    }
  }
  EXPECT_GT(paused, 0);
  EXPECT_GT(low_before, 0);
  EXPECT_GT(low_after, 0);
  // The log says why the VM was paused and resumed, once each, beside the
  // hypervisor's state changes.
  const std::string log = stderr_txt();
  EXPECT_EQ(count(log, "Client request: suspend; pausing the VM, the elapsed time stands still."),
            1)
      << log;
  EXPECT_EQ(count(log, "Client request: resume; resuming the VM."), 1) << log;
  EXPECT_LT(log.find("Client request: suspend"), log.find("Client request: resume")) << log;
}

TEST_F(LoopControlTest, ChangedPreferencesAreAppliedAgain) {
  write_job(
      "  <enable_network>1</enable_network>\n"
      "  <minimum_checkpoint_interval>600</minimum_checkpoint_interval>\n"
      "  <job_duration>40</job_duration>\n",
      "boot 2\nidle\n");
  CLIENT_OPTIONS o = options(
      {"vm+10:reread_app_info:cpu_usage_limit=40,max_bytes_sec_down=102400,checkpoint_period=900"});
  CLIENT_REPORT r = run(o);
  EXPECT_EQ(r.finish_status, 0) << stderr_txt();
  const std::string calls = calls_log();
  // First pass: the defaults; after the change: the new limits.
  size_t first = calls.find("[cpuexecutioncap] [100]");
  ASSERT_NE(first, std::string::npos) << calls;
  EXPECT_NE(calls.find("[cpuexecutioncap] [40]", first), std::string::npos) << calls;
  EXPECT_NE(calls.find("[--limit] [100K]", first), std::string::npos) << calls;
  const std::string log = stderr_txt();
  EXPECT_EQ(count(log, "Preference change detected"), 2) << log;
  EXPECT_NE(log.find("Limits: CPU 100%, network unlimited.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Limits: CPU 40%, network 100 KB/s.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Setting checkpoint interval to 600 seconds. (Higher value of (Preference: "
                     "60 seconds) or (Vbox_job.xml: 600 seconds))"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Setting checkpoint interval to 900 seconds. (Higher value of (Preference: "
                     "900 seconds) or (Vbox_job.xml: 600 seconds))"),
            std::string::npos)
      << log;
}

// No network limit wanted and none in force: nothing is set, on a current
// host or on 4.2.0. There a running VM refuses the change, so a new limit
// waits for the next start, which sets it before the VM runs.
TEST_F(LoopControlTest, NetworkLimitOnlyWhereItChangesSomething) {
  for (const char* version : {"7.1.4", "4.2.0"}) {
    SCOPED_TRACE(version);
    write_job(
        "  <enable_network>1</enable_network>\n"
        "  <job_duration>30</job_duration>\n",
        "boot 2\nidle\n");
    write_rules(std::string("set version ") + version + "\n");
    CLIENT_REPORT r = run(options({"vm+10:reread_app_info:max_bytes_sec_down=102400"}));
    EXPECT_EQ(r.finish_status, 0) << stderr_txt();
    const std::string log = stderr_txt();
    const std::string calls = calls_log();
    EXPECT_EQ(log.find("Setting network throttle for VM. (1024GB)"), std::string::npos) << log;
    EXPECT_EQ(calls.find("[1024G]", calls.find("[startvm]")), std::string::npos) << calls;
    if (std::string(version) == "4.2.0") {
      EXPECT_EQ(calls.find("[--nicspeed1]"), std::string::npos) << calls;
      EXPECT_EQ(count(log,
                      "Network limit: VirtualBox 4.2.0 cannot change it while the VM runs; "
                      "the new limit applies from the next start."),
                1)
          << log;
    } else {
      EXPECT_NE(calls.find("[--limit] [100K]"), std::string::npos) << calls;
    }
  }
}

TEST_F(LoopControlTest, NetworkSuspensionSwitchesTheLinkOfTheRunningVm) {
  write_job("  <enable_network>1</enable_network>\n  <job_duration>60</job_duration>\n",
            "boot 2\nidle\n");
  CLIENT_REPORT r = run(options({"vm+10:network-off", "vm+30:network-on"}));
  EXPECT_EQ(r.finish_status, 0) << stderr_txt();
  const std::string calls = calls_log();
  // The first pass sets the link to the client's state, then it follows.
  size_t first_on = calls.find("[setlinkstate1] [on]");
  ASSERT_NE(first_on, std::string::npos) << calls;
  size_t off = calls.find("[setlinkstate1] [off]", first_on);
  ASSERT_NE(off, std::string::npos) << calls;
  EXPECT_NE(calls.find("[setlinkstate1] [on]", off), std::string::npos) << calls;
  EXPECT_EQ(count(calls, "[setlinkstate1] [off]"), 1);
}

TEST_F(LoopControlTest, ByteTotalsReachTheClient) {
  write_job(
      "  <enable_network>1</enable_network>\n"
      "  <enable_shared_directory>1</enable_shared_directory>\n"
      "  <completion_trigger_file>done</completion_trigger_file>\n",
      "boot 2\nsleep 20\nsend 300000\nrecv 200000\nidle\n");
  CLIENT_OPTIONS o = options();
  o.init_settings.push_back({"daily_xfer_limit_mb", "100"});
  // The counters are read at the 600th pass; the job ends once the client
  // has read a report carrying them.
  const std::string events = root_ / "client-events.txt";
  std::thread finisher([&] {
    wait_for_text(events, "network bytes: sent ", 1, 300);
    write_whole(slot_dir() + "/shared/done", "0\n0\n");
  });
  CLIENT_REPORT r = run(o, events);
  finisher.join();
  EXPECT_EQ(r.finish_status, 0) << stderr_txt();
  // Reported with the extended report.
  EXPECT_GE(r.last_report.bytes_sent, 300000);
  EXPECT_GE(r.last_report.bytes_received, 200000);
  EXPECT_EQ(count(calls_log(), "[debugvm]"), 2) << calls_log();
}

TEST_F(LoopControlTest, StatusTricklesCarryTheElapsedTime) {
  write_job("  <job_duration>70</job_duration>\n", "boot 2\nidle\n");
  CLIENT_OPTIONS o = options();
  o.program_args = {"--trickle", "30"};
  CLIENT_REPORT r = run(o);
  EXPECT_EQ(r.finish_status, 0) << stderr_txt();
  ASSERT_EQ(r.trickles.size(), 2u) << stderr_txt();
  double last = 0;
  for (const std::string& path : r.trickles) {
    const std::string text = lib_test::read_file(path);
    EXPECT_NE(text.find("<variety>cpu_time</variety>"), std::string::npos) << text;
    const double elapsed = xml_number(text, "cpu_time");
    EXPECT_GE(elapsed, last + 30) << text;
    last = elapsed;
  }
  const std::string log = stderr_txt();
  EXPECT_NE(log.find("Feature: Enabling trickle-ups (Interval: 30.000000)"), std::string::npos);
  EXPECT_EQ(count(log, "Status Report: Trickle-Up Event."), 2);
}

// Checkpoints every 10 seconds (after the first one's offset); the job is
// killed with the host after its second checkpoint and restarted from it.
TEST_F(LoopControlTest, PeriodicCheckpointAndRestartAfterAKill) {
  write_job(
      "  <enable_shared_directory>1</enable_shared_directory>\n"
      "  <minimum_checkpoint_interval>10</minimum_checkpoint_interval>\n"
      "  <completion_trigger_file>done</completion_trigger_file>\n"
      "  <fraction_done_filename>progress</fraction_done_filename>\n",
      "boot 2\nlog \"program started\"\nprogress shared/progress\ncompute 1200\nidle\n");
  CLIENT_OPTIONS o = options();
  o.init_settings.push_back({"checkpoint_period", "10"});
  o.restart_on_crash = true;
  o.max_restarts = 1;

  const std::string slot = slot_dir();
  const std::string log_file = slot + "/stderr.txt";
  const std::string checkpoint_file = slot + "/vbox_checkpoint.xml";
  double killed_elapsed = -1, killed_cpu = -1, killed_progress = -1;
  double min_elapsed_after = 1e9, min_progress_after = 2;
  bool killed = false, restarted = false;
  std::thread monitor([&] {
    // A second checkpoint replaces the first snapshot.
    if (!wait_for_text(log_file, "Deleting stale snapshot.", 1, 120)) return;
    if (!wait_for_text(log_file, "Checkpoint completed.", 2, 30)) return;
    // The checkpoint file is written after the snapshot: wait until it
    // holds the times of the snapshot taken last, whose name carries them.
    const std::string calls = calls_log();
    const size_t take = calls.rfind("[take] [tavix_");
    if (take == std::string::npos) return;
    const long long taken_at = atoll(calls.c_str() + take + strlen("[take] [tavix_"));
    std::string checkpoint;
    for (int i = 0; i < 600; i++) {
      checkpoint = lib_test::read_file(checkpoint_file);
      if (static_cast<long long>(xml_number(checkpoint, "elapsed_time")) == taken_at) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    killed_elapsed = xml_number(checkpoint, "elapsed_time");
    killed_cpu = xml_number(checkpoint, "cpu_time");
    killed_progress = atof(lib_test::read_file(slot + "/shared/progress").c_str());
    for (int pid : guestkeeper_processes(slot)) killed = kill(pid, SIGKILL) == 0 || killed;
    if (!killed) return;
    // The second start restores the snapshot and starts the VM again.
    restarted = wait_for_text(log_file, "Restore completed.", 1, 120) &&
                wait_for_text(log_file, "Successfully started VM.", 2, 120);
    if (restarted) {
      for (int i = 0; i < 40; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double e = xml_number(lib_test::read_file(checkpoint_file), "elapsed_time");
        if (e >= 0 && e < min_elapsed_after) min_elapsed_after = e;
        const std::string p = lib_test::read_file(slot + "/shared/progress");
        if (!p.empty() && atof(p.c_str()) < min_progress_after)
          min_progress_after = atof(p.c_str());
      }
    }
    write_whole(slot + "/shared/done", "0\n0\n");
  });
  CLIENT_REPORT r = run(o);
  monitor.join();

  ASSERT_TRUE(killed) << stderr_txt();
  ASSERT_TRUE(restarted) << stderr_txt();
  EXPECT_EQ(r.starts, 2);
  EXPECT_EQ(r.final_status, "finished") << stderr_txt();
  EXPECT_EQ(r.finish_status, 0);
  const std::string calls = calls_log();
  // Each new snapshot replaced the one before.
  EXPECT_GE(count(calls, "[take]"), 2);
  EXPECT_GE(count(calls, "[delete]"), 1);
  EXPECT_NE(calls.find("[restorecurrent]"), std::string::npos);
  // The times and the guest's place come back from the checkpoint.
  EXPECT_GT(killed_elapsed, 10);
  EXPECT_GT(killed_cpu, 0);
  EXPECT_GE(min_elapsed_after, killed_elapsed);
  // The first start had nothing to resume; the second says which
  // checkpoint it resumed from.
  const std::string log = stderr_txt();
  EXPECT_EQ(count(log, "Restart: no checkpoint to resume from; the guest starts afresh."), 1)
      << log;
  char resumed[128];
  snprintf(resumed, sizeof resumed,
           "Restart: resuming from the checkpoint of elapsed time %.0f seconds (CPU time %.0f "
           "seconds)",
           killed_elapsed, killed_cpu);
  EXPECT_EQ(count(log, resumed), 1) << resumed << "\n" << log;
  EXPECT_GE(r.last_report.current_cpu_time, killed_cpu);
  for (const std::string& back : r.times_back) ADD_FAILURE() << "status report " << back;
  EXPECT_GT(killed_progress, 0);
  EXPECT_GE(min_progress_after, killed_progress / 2) << "the guest started its program again";
  // The restored guest goes on where it was: the program started once,
  // and its log line is not repeated by the second process.
  EXPECT_EQ(count(stderr_txt(), "Guest Log: program started"), 1) << stderr_txt();
}

}  // namespace
}  // namespace e2e

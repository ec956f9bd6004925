// How a job ends: by its duration, by the guest's verdict, by the client,
// or by the VM stopping.
#include <signal.h>

#include "emulator/hypervisor/registry.h"
#include "emulator/hypervisor/vm_process.h"
#include "lib/build_info.h"
#include "tests/e2e_support.h"

namespace e2e {
namespace {

class JobEndTest : public E2ETest {
 protected:
  // The VM Execution Log section of the attached hypervisor logs.
  static std::string execution_log(const std::string& log) {
    size_t start = log.find("    VM Execution Log:");
    if (start == std::string::npos) return "";
    size_t end = log.find("    VM Startup Log:", start);
    return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
};

TEST_F(JobEndTest, DurationJobFinishesZeroAfterCleanup) {
  write_job(
      "  <job_duration>60</job_duration>\n  <enable_cern_dataformat>1</enable_cern_dataformat>\n",
      "boot 2\nidle\n");
  CLIENT_REPORT r = run();
  EXPECT_EQ(r.final_status, "finished");
  EXPECT_EQ(r.finish_status, 0);
  EXPECT_EQ(slot_file("output"), "Work Unit completed!\n");
  EXPECT_GE(r.elapsed, 60);
  EXPECT_NE(stderr_txt().find("Deregistering VM."), std::string::npos) << stderr_txt();
  EXPECT_NE(r.last_report.other_pid, 0);
  // The banner's line is followed by the build's release and revision.
  const std::string log = stderr_txt();
  const size_t banner = log.find("guestkeeper (7.7.26182): starting\n");
  ASSERT_NE(banner, std::string::npos) << log;
  const std::string next = log.substr(banner, log.find('\n', log.find('\n', banner) + 1) - banner);
  EXPECT_NE(next.find(std::string("Release: guestkeeper ") + program_version() +
                      ", source revision " + source_revision()),
            std::string::npos)
      << next;
}

TEST_F(JobEndTest, CompletionFileWithNotice) {
  write_job(
      "  <enable_shared_directory>1</enable_shared_directory>\n"
      "  <completion_trigger_file>done</completion_trigger_file>\n",
      "boot 2\ncompute 5\nwrite shared/done \"3\\n1\\nAll done\\n\"\nidle\n");
  CLIENT_REPORT r = run();
  EXPECT_EQ(r.final_status, "finished");
  EXPECT_EQ(r.finish_status, 3);
  EXPECT_TRUE(r.finish_notice);
  EXPECT_EQ(r.finish_message, "All done\n");
  std::string log = stderr_txt();
  EXPECT_NE(log.find("VM Completion File Detected."), std::string::npos) << log;
  EXPECT_NE(log.find("VM Completion Message: All done.\n"), std::string::npos) << log;
}

// The guest asks to be restarted, then waits (the VM is snapshotted and
// powered off meanwhile) and completes once resumed from the snapshot.
TEST_F(JobEndTest, TemporaryExitFileThenResumeFromSnapshot) {
  write_job(
      "  <enable_shared_directory>1</enable_shared_directory>\n"
      "  <completion_trigger_file>done</completion_trigger_file>\n"
      "  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n",
      "boot 2\ncompute 20\nwrite shared/later \"30\\n1\\nBack soon\\n\"\nwait-resume\n"
      "write shared/done \"0\\n0\\n\"\nidle\n");
  CLIENT_OPTIONS o = options();
  o.max_restarts = 1;
  CLIENT_REPORT r = run(o);
  ASSERT_EQ(r.temporary_exits.size(), 1u);
  EXPECT_EQ(r.temporary_exits[0].delay, 30);
  EXPECT_EQ(r.temporary_exits[0].reason, "Back soon\n");
  EXPECT_TRUE(r.temporary_exits[0].notice);
  // The second start resumed the guest after its temporary exit.
  EXPECT_EQ(r.final_status, "finished");
  EXPECT_EQ(r.finish_status, 0);
  EXPECT_EQ(r.starts, 2);
  EXPECT_GE(count(calls_log(), "[snapshot]"), 2);  // taken, then restored
  EXPECT_NE(calls_log().find("[restorecurrent]"), std::string::npos)
      << slot_file("vbox_checkpoint.xml") << stderr_txt();
}

// A restart whose VM has no snapshot boots the guest from its start: the
// job's clock starts again with it (a job of a set duration runs its whole
// duration), while the CPU time reported before stays reported.
TEST_F(JobEndTest, RestartWithoutASnapshotStartsTheJobClockAgain) {
  write_job("  <job_duration>20</job_duration>\n",
            "boot 1\nsleep 10\nlog \"ten seconds in\"\nidle\n");
  write_job_file("vbox_checkpoint.xml",
                 "<vbox_checkpoint>\n    <elapsed_time>15.000000</elapsed_time>\n"
                 "    <cpu_time>100.000000</cpu_time>\n    <webapi_port>0</webapi_port>\n"
                 "    <remote_desktop_port>0</remote_desktop_port>\n</vbox_checkpoint>\n");
  CLIENT_REPORT r = run();
  EXPECT_EQ(r.final_status, "finished");
  EXPECT_EQ(r.finish_status, 0);
  const std::string log = stderr_txt();
  EXPECT_NE(log.find("Restore found no snapshot: the VM starts afresh."), std::string::npos) << log;
  EXPECT_EQ(log.find("Restore completed."), std::string::npos) << log;
  EXPECT_NE(log.find("The job's elapsed time starts again from 0 (was 15.000000 seconds)"),
            std::string::npos)
      << log;
  // The guest had its time: 20 seconds, not the 5 left of the old clock.
  EXPECT_NE(log.find("Guest Log: ten seconds in"), std::string::npos) << log;
  const std::string checkpoint = slot_file("vbox_checkpoint.xml");
  EXPECT_LT(xml_number(checkpoint, "elapsed_time"), 15) << checkpoint;
  EXPECT_EQ(xml_number(checkpoint, "cpu_time"), 100) << checkpoint;
  EXPECT_GE(r.last_report.current_cpu_time, 100);
}

TEST_F(JobEndTest, GuestShutdowns) {
  static const struct {
    const char* settings;
    const char* line;
    int status;
  } cases[] = {
      {"  <job_duration>3600</job_duration>\n", "VM Premature Shutdown Detected.", 194},
      {"", "Virtual machine exited.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    write_job(c.settings, "boot 2\ncompute 3\nshutdown\n");
    CLIENT_REPORT r = run();
    EXPECT_EQ(r.final_status, "finished");
    EXPECT_EQ(r.finish_status, c.status);
    EXPECT_NE(stderr_txt().find(c.line), std::string::npos) << stderr_txt();
    // A premature shutdown attaches the VM's own log before cleanup
    // deletes it; a clean one attaches none.
    EXPECT_EQ(execution_log(stderr_txt()).find("Guest boot completed") != std::string::npos,
              c.status != 0)
        << stderr_txt();
  }
}

// The guest's verdict as real guests write it: the job ends with what the
// finished file says, never with a 0 read from a file still being written,
// and a job waiting for its file never ends with 0 because the VM stopped.
TEST_F(JobEndTest, CompletionFileAsTheGuestWritesIt) {
  static const struct {
    const char* name;
    const char* guest;
    int status;
    const char* message;  // "" for none
    const char* line;
  } cases[] = {
      {"truncated, then written",
       "write shared/done \"\"\nsleep 3\n"
       "write shared/done \"1\\n1\\nThe job FAILED\"\nidle\n",
       1, "The job FAILED", "VM Completion Message: The job FAILED."},
      {"written, then powered off at once", "write shared/done \"3\\n\"\nshutdown\n", 3, "",
       "VM Completion File Detected."},
      {"no status on its first line", "write shared/done \"done\\n\"\nidle\n", 207, "",
       "ERROR: VM Completion File has no exit status on its first line ('done'); the job ends "
       "with status 207."},
      {"empty, then powered off", "write shared/done \"\"\nshutdown\n", 207, "",
       "the job ends with status 207."},
      {"powered off without it", "shutdown\n", 194, "", "VM Premature Shutdown Detected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_job(
        "  <enable_shared_directory>1</enable_shared_directory>\n"
        "  <completion_trigger_file>done</completion_trigger_file>\n",
        // Long enough that guestkeeper has seen the VM run before the
        // guest powers off, on a slow machine too: a VM already off at the
        // first look after its start is a start failure.
        std::string("boot 2\ncompute 12\n") + c.guest);
    CLIENT_REPORT r = run();
    EXPECT_EQ(r.final_status, "finished");
    EXPECT_EQ(r.finish_status, c.status) << stderr_txt();
    EXPECT_EQ(r.finish_message, c.message);
    EXPECT_NE(stderr_txt().find(c.line), std::string::npos) << stderr_txt();
  }
}

TEST_F(JobEndTest, GuestOutOfMemoryCleansUp) {
  write_job("", "boot 2\ncompute 2\noom\nidle\n");
  CLIENT_REPORT r = run();
  EXPECT_EQ(r.finish_status, 205);
  EXPECT_NE(stderr_txt().find("ERROR: VM reports there is not enough memory to finish the task."),
            std::string::npos);
}

TEST_F(JobEndTest, AbortFinishes194WithLogsAttached) {
  write_job("", "boot 2\nidle\n");
  CLIENT_REPORT r = run(options({"vm+10:abort"}));
  EXPECT_EQ(r.final_status, "finished");
  EXPECT_EQ(r.finish_status, 194);
  EXPECT_NE(stderr_txt().find("Client request: abort; removing the VM and finishing with status "
                              "194.\n"),
            std::string::npos)
      << stderr_txt();
  // The VM's own log was still there to attach.
  EXPECT_NE(execution_log(stderr_txt()).find("Guest boot completed"), std::string::npos)
      << stderr_txt();
}

TEST_F(JobEndTest, QuitPowersOffOrSavesState) {
  for (bool savestate : {false, true}) {
    SCOPED_TRACE(savestate);
    write_job(savestate ? "  <enable_vm_savestate_usage>1</enable_vm_savestate_usage>\n" : "",
              "boot 2\nidle\n");
    CLIENT_REPORT r = run(options({"vm+10:quit"}));
    EXPECT_EQ(r.final_status, "quit");
    std::string calls = calls_log();
    EXPECT_EQ(calls.find("[savestate]") != std::string::npos, savestate);
    EXPECT_EQ(calls.find("[take]") != std::string::npos, savestate);
    EXPECT_EQ(slot_file("vbox_checkpoint.xml").find("<elapsed_time>0.000000") == std::string::npos,
              savestate);
    EXPECT_NE(stderr_txt().find(savestate ? "Client request: quit; taking a checkpoint, saving "
                                            "the VM's state and exiting until restarted.\n"
                                          : "Client request: quit; powering the VM off and "
                                            "exiting until restarted"),
              std::string::npos)
        << stderr_txt();
  }
  expect_vm_kept();
}

// A host shutting down or a person pressing Ctrl-C: the VM is not left
// running, and the job ends as for the client's quit.
TEST_F(JobEndTest, TerminatingSignalIsTheClientsQuit) {
  static const struct {
    const char* action;
    const char* logged;
    bool savestate;
  } cases[] = {
      {"vm+10:sigterm", "Received SIGTERM: quitting.", false},
      {"vm+10:sigint", "Received SIGINT: quitting.", true},
      {"vm+10:sighup", "Received SIGHUP: quitting.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    write_job(c.savestate ? "  <enable_vm_savestate_usage>1</enable_vm_savestate_usage>\n" : "",
              "boot 2\nidle\n");
    const size_t calls_before = calls_log().size();
    CLIENT_REPORT r = run(options({c.action}));
    ASSERT_EQ(r.temporary_exits.size(), 1u) << stderr_txt();
    EXPECT_EQ(r.temporary_exits[0].delay, 86400);
    const std::string log = stderr_txt();  // a fresh slot each run
    EXPECT_EQ(count(log, c.logged), 1) << log;
    EXPECT_NE(log.find("Ending: client-quit; temporary exit"), std::string::npos) << log;
    const std::string calls = calls_log().substr(calls_before);
    EXPECT_EQ(calls.find("[savestate]") != std::string::npos, c.savestate) << calls;
    EXPECT_EQ(calls.find("[poweroff]") != std::string::npos, !c.savestate) << calls;
    EXPECT_TRUE(vm_processes(home_).empty());
  }
  expect_vm_kept();
}

// The quit after a terminating signal is bounded so that a host's shutdown
// is not held up: with the hypervisor's poweroff and savestate hanging,
// guestkeeper still ends 60 seconds after the signal, with its lines.
TEST_F(JobEndTest, SignalQuitEndsWithinItsBoundWhenTheHypervisorHangs) {
  for (bool savestate : {false, true}) {
    SCOPED_TRACE(savestate ? "savestate hangs" : "poweroff hangs");
    write_job(savestate ? "  <enable_vm_savestate_usage>1</enable_vm_savestate_usage>\n" : "",
              "boot 2\nidle\n");
    write_rules(std::string("always controlvm ") + (savestate ? "savestate" : "poweroff") +
                " => hang 100000\n");
    CLIENT_OPTIONS o = options({"vm+10:sigterm"});
    o.timeout = 600;  // without the bound the job would hang until here
    CLIENT_REPORT r = run(o);
    ASSERT_EQ(r.temporary_exits.size(), 1u) << stderr_txt();
    EXPECT_EQ(r.temporary_exits[0].delay, 86400);
    const std::string log = stderr_txt();
    EXPECT_NE(log.find("Ending: client-quit; temporary exit"), std::string::npos) << log;
    EXPECT_EQ(count(log, "Received SIGTERM: quitting."), 1) << log;
    EXPECT_EQ(count(log,
                    "ERROR: The quit after SIGTERM did not end within 60 seconds; exiting "
                    "now."),
              1)
        << log;
    // The call still hangs and its VM still runs: both are the test's to
    // end, and the VM to remove before the next case builds it again.
    for (int pid : slot_processes(slot_dir(), "/VBoxManage")) kill(pid, SIGKILL);
    emu::stop_home_vms(home_);
    emu::Session s(home_);
    s.machines.clear();
    s.media.clear();
    ASSERT_TRUE(s.save());
  }
  expect_vm_kept();
}

// A guest whose progress stands still for progress_timeout seconds of
// running time is ended with status 206; one that keeps computing, or
// stands still only while suspended, is not.
TEST_F(JobEndTest, ProgressTimeoutEndsAGuestThatStandsStill) {
  static const struct {
    const char* guest;
    std::vector<std::string> actions;
    int finish_status;
  } cases[] = {
      {"boot 2\nprogress shared/progress\ncompute 3\nidle\n", {}, 206},
      {"boot 2\nprogress shared/progress\ncompute 50\nwrite shared/done \"0\\n0\\n\"\nidle\n",
       {},
       0},
      // 40 seconds suspended with no progress: not running time.
      {"boot 2\nprogress shared/progress\ncompute 10\nwrite shared/done \"0\\n0\\n\"\nidle\n",
       {"vm+4:suspend", "vm+44:resume"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest);
    write_job(
        "  <enable_shared_directory>1</enable_shared_directory>\n"
        "  <completion_trigger_file>done</completion_trigger_file>\n"
        "  <fraction_done_filename>progress</fraction_done_filename>\n"
        "  <progress_timeout>20</progress_timeout>\n",
        c.guest);
    CLIENT_REPORT r = run(options(c.actions));
    EXPECT_EQ(r.final_status, "finished");
    EXPECT_EQ(r.finish_status, c.finish_status) << stderr_txt();
    const std::string log = stderr_txt();
    const bool ended = c.finish_status == 206;
    EXPECT_EQ(log.find("ERROR: No progress from the guest for 20 seconds.") != std::string::npos,
              ended)
        << log;
    if (ended) {
      EXPECT_NE(execution_log(log).find("Guest boot completed"), std::string::npos) << log;
      EXPECT_NE(log.find("Ending: no-progress; finish, status 206"), std::string::npos) << log;
    }
  }
}

TEST_F(JobEndTest, LostHeartbeatEndsTemporarily) {
  write_job("", "boot 2\nidle\n");
  CLIENT_OPTIONS o = options({"report=5:stop-heartbeats"});
  o.init_settings.push_back({"client_pid", "0"});
  CLIENT_REPORT r = run(o);
  ASSERT_EQ(r.temporary_exits.size(), 1u);
  EXPECT_EQ(r.temporary_exits[0].delay, 86400);
  EXPECT_NE(calls_log().find("[poweroff]"), std::string::npos);
  EXPECT_NE(stderr_txt().find("Client lost: no heartbeat from the client; powering the VM off"),
            std::string::npos)
      << stderr_txt();
  expect_vm_kept();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Trickles the guest writes just before its completion file all reach the
// client, one after the other, before the job ends.
TEST_F(JobEndTest, TricklesWrittenJustBeforeCompletionAreNotLost) {
  write_job(
      "  <enable_shared_directory>1</enable_shared_directory>\n"
      "  <completion_trigger_file>done</completion_trigger_file>\n"
      "  <trickle_trigger_file>a.xml</trickle_trigger_file>\n"
      "  <trickle_trigger_file>b.xml</trickle_trigger_file>\n"
      "  <trickle_trigger_file>c.xml</trickle_trigger_file>\n",
      "boot 2\ncompute 3\nwrite shared/a.xml \"<n>1</n>\"\nwrite shared/b.xml \"<n>2</n>\"\n"
      "write shared/c.xml \"<n>3</n>\"\nwrite shared/done \"0\\n0\\n\"\nidle\n");
  CLIENT_REPORT r = run();
  EXPECT_EQ(r.finish_status, 0) << stderr_txt();
  ASSERT_EQ(r.trickles.size(), 3u) << stderr_txt();
  std::string bodies;
  for (const std::string& path : r.trickles) bodies += lib_test::read_file(path);
  for (const char* part : {"<n>1</n>", "<n>2</n>", "<n>3</n>"}) {
    EXPECT_EQ(count(bodies, part), 1) << part << "\n" << bodies;
  }
}

}  // namespace
}  // namespace e2e

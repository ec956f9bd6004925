/*
 * Checks the failure policy in two halves against a scripted controller and a fake runtime. The
 * first half feeds a result code, the failed step and VM log text to the classifiers and compares
 * the plan they return. The second carries plans out and checks what was logged, reported and
 * saved, and which ending call was made. Controller, runtime and state are fixture members, new
 * for each test but shared by the rows of a case table, so a loop must set again whatever
 * classification changes. The fake runtime fails a test that ends twice without resetting the
 * ending.
 */
#include "driver/failure_policy.h"

#include <algorithm>

#include "driver/driver_test_support.h"

namespace driver_test {
namespace {

class FailurePolicyTest : public DriverTest {
 protected:
  // Runs the plan and returns the log it wrote.
  std::string leave_with(const EXIT_PLAN& plan) {
    lib_test::StderrCapture capture;
    leave(plan, st_, vm_);
    return capture.text();
  }
};

// The step decides as much as the code. VBOX_SERVICE_UNAVAILABLE stands here with four steps, and
// only the restore gives a finish, with the VM kept. At the registration check even E_EXEC becomes
// lost contact, because that step is tested before the switch on the code.
TEST_F(FailurePolicyTest, RunFailures) {
  static const struct {
    int rc;
    RUN_STEP step;
    bool fatal, keep_vm, attach_logs;
    int status;
    const char* reason;
    const char* note_part;
    const char* line;
  } cases[] = {
      {-1000, RUN_STEP_CLIENT_STOPPED, false, false, false, 0,
       "VM environment needed to be cleaned up.", "    This is a temporary problem", ""},
      {-149, RUN_STEP_POWEROFF, false, false, false, 0, "VM environment needed to be cleaned up.",
       "   NOTE: VM was already running.\n", ""},
      {-178, RUN_STEP_CREATE, false, false, false, 0, "Please upgrade TAVIX to the latest version.",
       "", ""},
      {VBOX_SERVICE_UNAVAILABLE, RUN_STEP_RESTORE, true, true, false, E_EXEC, "",
       "    VboxSvc crashed while attempting to restore the current snapshot.", ""},
      // The service lost anywhere else loses no state: lost contact.
      {VBOX_SERVICE_UNAVAILABLE, RUN_STEP_START, false, false, false, 0,
       "VM job unmanageable, restarting later.", "", LOST_HYPERVISOR_LINE},
      {VBOX_SERVICE_UNAVAILABLE, RUN_STEP_CREATE, false, false, false, 0,
       "VM job unmanageable, restarting later.", "", LOST_HYPERVISOR_LINE},
      // No answer whether the VM is registered, whatever the code.
      {VBOX_SERVICE_UNAVAILABLE, RUN_STEP_REGISTRATION_CHECK, false, false, false, 0,
       "VM job unmanageable, restarting later.", "", LOST_HYPERVISOR_LINE},
      {E_EXEC, RUN_STEP_REGISTRATION_CHECK, false, false, false, 0,
       "VM job unmanageable, restarting later.", "", LOST_HYPERVISOR_LINE},
      {VBOX_SESSION_LOCKED, RUN_STEP_START, false, false, false, 0,
       "VM environment needed to be cleaned up.", "   NOTE: VM session lock error encountered.\n",
       ""},
      {E_TIMEOUT, RUN_STEP_START, false, false, false, 0, "VM environment needed to be cleaned up.",
       "", ""},
      {static_cast<int>(0x80004005u), RUN_STEP_START, true, false, true,
       static_cast<int>(0x80004005u), "", "", ""},
      {E_FOPEN, RUN_STEP_CREATE, true, false, true, E_FOPEN, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rc << " at step " << c.step);
    vm_.run_failed_step = c.step;
    EXIT_PLAN p = classify_run_failure(c.rc, vm_);
    EXPECT_EQ(p.line, c.line);
    EXPECT_EQ(p.fatal, c.fatal);
    EXPECT_EQ(p.keep_vm, c.keep_vm);
    EXPECT_EQ(p.attach_logs, c.attach_logs);
    // A temporary plan keeps the default status 0, which leave does not read on that path.
    if (c.fatal) {
      EXPECT_EQ(p.status, c.status);
    }
    EXPECT_EQ(p.reason, c.reason);
    // No classification sets a delay, so finish plans carry the default of one day too, though
    // only a temporary exit uses it.
    EXPECT_EQ(p.delay, 86400);
    // A filled note_part needs to occur somewhere in the note; an empty one demands that there is
    // no note.
    if (*c.note_part) {
      EXPECT_NE(p.note.find(c.note_part), std::string::npos) << p.note;
    } else {
      EXPECT_EQ(p.note, "");
    }
  }
}

// E_FOPEN has no case in the switch, so it reaches the register_only_mode test. Without that mode
// the same code is an ordinary start failure and the VM is cleaned up, as the last row of
// RunFailures shows.
TEST_F(FailurePolicyTest, RegisterOnlyKeepsTheVm) {
  vm_.register_only_mode = true;
  EXIT_PLAN p = classify_run_failure(E_FOPEN, vm_);
  EXPECT_TRUE(p.fatal);
  EXPECT_TRUE(p.keep_vm);
  EXPECT_EQ(p.status, E_FOPEN);
  leave_with(p);
  EXPECT_FALSE(vm_.called("cleanup"));
  EXPECT_EQ(env_.ending.kind, ENDING::FINISH);
  EXPECT_EQ(env_.ending.status, E_FOPEN);
}

// A start the tool itself reports failed (0x80004005) is told apart by the
// VM log of that start, read afresh: the tail the controller holds is from
// before it.
TEST_F(FailurePolicyTest, StartFailuresAreClassifiedByTheFreshLogTail) {
  static const struct {
    const char* marker;
    bool fatal;
    int status;
    const char* reason;
  } cases[] = {
      {"VERR_VMX_MSR_ALL_VMX_DISABLED", true, E_EXEC, ""},
      {"VERR_VMX_NO_VMX", true, E_EXEC, ""},
      {"VERR_VMX_IN_VMX_ROOT_MODE", false, 0,
       "Forign VM Hypervisor locked hardware acceleration features."},
      {"VERR_EM_NO_MEMORY", false, 0,
       "VM Hypervisor was unable to allocate enough memory to start VM."},
  };
  // The high bit makes this a negative int, -2147467259; the plan must carry it unchanged.
  const int rc = static_cast<int>(0x80004005u);
  vm_.run_failed_step = RUN_STEP_START;
  vm_.start_wrote_vm_log = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    // Classification overwrites the tail with vm_log, so the stale text is put back for each row.
    // It holds no marker: if the classifiers read it, the plan would be a plain start failure with
    // status rc and no note.
    vm_.vm_log_tail = "stale lines of the run before\n";
    vm_.vm_log = std::string("Power up failed (vrc=") + c.marker + ", rc=NS_ERROR_FAILURE)\n";
    EXIT_PLAN p = classify_run_failure(rc, vm_);
    EXPECT_EQ(p.fatal, c.fatal);
    if (c.fatal) {
      EXPECT_EQ(p.status, c.status);
    }
    EXPECT_EQ(p.reason, c.reason);
    EXPECT_FALSE(p.note.empty());
    EXPECT_FALSE(p.keep_vm);
  }
}

// The VM log's markers speak only for a start that wrote it: a failed
// restore, or a start refused before it began a log, finds the log of an
// earlier start (a host that ran out of memory yesterday) and must not
// take its verdict.
TEST_F(FailurePolicyTest, AnOlderVmLogDecidesNothing) {
  // The first two rows are kept from the log by their step, the third by start_wrote_vm_log alone.
  static const struct {
    const char* name;
    RUN_STEP step;
    bool wrote_log;
  } cases[] = {
      {"restore failed", RUN_STEP_RESTORE, false},
      {"creation failed", RUN_STEP_CREATE, false},
      {"start refused before its log", RUN_STEP_START, false},
  };
  const int rc = static_cast<int>(0x80bb0004u);  // VBOX_E_FILE_ERROR
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the log and the held tail carry a marker, so consulting either would give E_EXEC and
    // the hardware acceleration note. Status rc with an empty note shows that neither was used.
    vm_.vm_log = vm_.vm_log_tail =
        "PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY\n"
        "Power up failed (vrc=VERR_VMX_MSR_ALL_VMX_DISABLED, rc=NS_ERROR_FAILURE)\n";
    vm_.run_failed_step = c.step;
    vm_.start_wrote_vm_log = c.wrote_log;
    EXIT_PLAN p = classify_run_failure(rc, vm_);
    EXPECT_TRUE(p.fatal);
    EXPECT_EQ(p.status, rc);
    EXPECT_TRUE(p.attach_logs);
    EXPECT_FALSE(p.keep_vm);
    EXPECT_EQ(p.note, "");
  }
}

TEST_F(FailurePolicyTest, NotOnlineAfterTheStartWait) {
  // classify_not_online does not read the log again, so the marker goes straight into the tail.
  vm_.vm_log_tail = "VERR_VMX_MSR_ALL_VMX_DISABLED";
  EXIT_PLAN p = classify_not_online(vm_, false);
  EXPECT_TRUE(p.fatal);
  EXPECT_EQ(p.status, E_EXEC);
  EXPECT_NE(p.note.find("    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"), std::string::npos);
  // One newline for each of the note's eight lines, which catches a line lost or joined when the
  // string pieces are edited.
  EXPECT_EQ(std::count(p.note.begin(), p.note.end(), '\n'), 8);

  // The log is judged before the deadline, so a marker left here would hide the timeout.
  vm_.vm_log_tail = "";
  p = classify_not_online(vm_, true);
  EXPECT_FALSE(p.fatal);
  EXPECT_TRUE(p.attach_logs);
  EXPECT_EQ(p.reason, "VM Hypervisor failed to enter an online state in a timely fashion.");

  // No reason known and time left: a failure, never the last report's result.
  p = classify_not_online(vm_, false);
  EXPECT_TRUE(p.fatal);
  // A plan's status starts at 0, which would finish the job as a success.
  EXPECT_EQ(p.status, E_EXEC);
}

TEST_F(FailurePolicyTest, FatalAttachesLogsBeforeCleanupAndSavesCheckpoint) {
  st_.elapsed_time = 12;
  EXIT_PLAN p = classify_run_failure(-5, vm_);
  std::string text = leave_with(p);
  EXPECT_LT(vm_.index_of("report_hypervisor_logs"), vm_.index_of("cleanup"));
  EXPECT_EQ(env_.ending.kind, ENDING::FINISH);
  EXPECT_EQ(env_.ending.status, -5);
  // Read back from disk into a new object, so the 12 comes from the file leave wrote.
  VBOX_CHECKPOINT saved;
  EXPECT_EQ(saved.parse(), 0);
  EXPECT_EQ(saved.elapsed_time, 12);
  // leave updates the checkpoint file directly; save_checkpoint would also have raised this count.
  EXPECT_EQ(env_.checkpoints_done, 0);  // the runtime is not told
}

TEST_F(FailurePolicyTest, TemporaryReportsPidWaitsAndLogsNote) {
  vm_.vm_process_pid = 55;
  EXIT_PLAN p = classify_run_failure(VBOX_SESSION_LOCKED, vm_);
  std::string text = leave_with(p);
  // SetUp forgets unsent totals, so the ending hands over nothing and this single report is
  // leave's own.
  EXPECT_EQ(env_.reported_pids, std::vector<int>({55}));
  // Just the wait in leave, on the virtual clock; a failed marker attempt would have added a
  // second.
  EXPECT_EQ(env_.slept, 5);
  // The note is logged after a newline, so the log prefix ends its own line and the note's
  // indentation survives.
  EXPECT_NE(text.find("): \n   NOTE: VM session lock error encountered.\n"), std::string::npos)
      << text;
  EXPECT_FALSE(vm_.called("cleanup"));
  EXPECT_EQ(env_.ending.kind, ENDING::TEMPORARY);
  // For a temporary ending the fake stores the delay in status.
  EXPECT_EQ(env_.ending.status, 86400);
  EXPECT_FALSE(env_.ending.notice);
}

TEST_F(FailurePolicyTest, TemporaryExitMarkerFailure) {
  // Written on the second try: the exit goes on normally.
  env_.temporary_exit_failures = 1;
  end_temporarily(temporary_ending(END_GUEST_TEMPORARY_EXIT, 600, "why"), true);
  EXPECT_EQ(env_.ending.kind, ENDING::TEMPORARY);
  EXPECT_EQ(env_.temporary_exit_calls, 2);

  // Never written: the process ends without a marker, for a restart.
  env_.ending = ENDING();
  env_.temporary_exit_calls = 0;
  // Any number from 3 up outlasts the attempts.
  env_.temporary_exit_failures = 100;
  lib_test::StderrCapture capture;
  end_temporarily(temporary_ending(END_GUEST_TEMPORARY_EXIT, 600, "why"), true);
  std::string text = capture.text();
  EXPECT_EQ(env_.ending.kind, ENDING::EXIT);
  EXPECT_EQ(env_.ending.status, 0);
  EXPECT_EQ(env_.temporary_exit_calls, 3);
  EXPECT_NE(text.find("ERROR: Exiting without the temporary exit file"), std::string::npos);
}

}  // namespace
}  // namespace driver_test

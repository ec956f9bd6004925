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

TEST_F(FailurePolicyTest, RunFailures) {
  static const struct {
    int rc;
    bool fatal, keep_vm, attach_logs;
    int status;
    const char* reason;
    const char* note_part;
  } cases[] = {
      {-1000, false, false, false, 0, "VM environment needed to be cleaned up.",
       "    This is a temporary problem"},
      {-149, false, false, false, 0, "VM environment needed to be cleaned up.",
       "   NOTE: VM was already running.\n"},
      {-178, false, false, false, 0, "Please upgrade TAVIX to the latest version.", ""},
      {VBOX_SERVICE_UNAVAILABLE, true, true, false, E_EXEC, "",
       "    VboxSvc crashed while attempting to restore the current snapshot."},
      {VBOX_SESSION_LOCKED, false, false, false, 0, "VM environment needed to be cleaned up.",
       "   NOTE: VM session lock error encountered.\n"},
      {E_TIMEOUT, false, false, false, 0, "VM environment needed to be cleaned up.", ""},
      {static_cast<int>(0x80004005u), true, false, true, static_cast<int>(0x80004005u), "", ""},
      {E_FOPEN, true, false, true, E_FOPEN, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rc);
    EXIT_PLAN p = classify_run_failure(c.rc, vm_);
    EXPECT_EQ(p.fatal, c.fatal);
    EXPECT_EQ(p.keep_vm, c.keep_vm);
    EXPECT_EQ(p.attach_logs, c.attach_logs);
    if (c.fatal) {
      EXPECT_EQ(p.status, c.status);
    }
    EXPECT_EQ(p.reason, c.reason);
    EXPECT_EQ(p.delay, 86400);
    if (*c.note_part) {
      EXPECT_NE(p.note.find(c.note_part), std::string::npos) << p.note;
    } else {
      EXPECT_EQ(p.note, "");
    }
  }
}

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
  const int rc = static_cast<int>(0x80004005u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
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

TEST_F(FailurePolicyTest, NotOnlineAfterTheStartWait) {
  vm_.vm_log_tail = "VERR_VMX_MSR_ALL_VMX_DISABLED";
  EXIT_PLAN p = classify_not_online(vm_, false);
  EXPECT_TRUE(p.fatal);
  EXPECT_EQ(p.status, E_EXEC);
  EXPECT_NE(p.note.find("    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"), std::string::npos);
  EXPECT_EQ(std::count(p.note.begin(), p.note.end(), '\n'), 8);

  vm_.vm_log_tail = "";
  p = classify_not_online(vm_, true);
  EXPECT_FALSE(p.fatal);
  EXPECT_TRUE(p.attach_logs);
  EXPECT_EQ(p.reason, "VM Hypervisor failed to enter an online state in a timely fashion.");

  // No reason known and time left: a failure, never the last report's result.
  p = classify_not_online(vm_, false);
  EXPECT_TRUE(p.fatal);
  EXPECT_EQ(p.status, E_EXEC);
}

TEST_F(FailurePolicyTest, FatalAttachesLogsBeforeCleanupAndSavesCheckpoint) {
  st_.elapsed_time = 12;
  EXIT_PLAN p = classify_run_failure(-5, vm_);
  std::string text = leave_with(p);
  EXPECT_LT(vm_.index_of("report_hypervisor_logs"), vm_.index_of("cleanup"));
  EXPECT_EQ(env_.ending.kind, ENDING::FINISH);
  EXPECT_EQ(env_.ending.status, -5);
  VBOX_CHECKPOINT saved;
  EXPECT_EQ(saved.parse(), 0);
  EXPECT_EQ(saved.elapsed_time, 12);
  EXPECT_EQ(env_.checkpoints_done, 0);  // the runtime is not told
}

TEST_F(FailurePolicyTest, TemporaryReportsPidWaitsAndLogsNote) {
  vm_.vm_process_pid = 55;
  EXIT_PLAN p = classify_run_failure(VBOX_SESSION_LOCKED, vm_);
  std::string text = leave_with(p);
  EXPECT_EQ(env_.reported_pids, std::vector<int>({55}));
  EXPECT_EQ(env_.slept, 5);
  EXPECT_NE(text.find("): \n   NOTE: VM session lock error encountered.\n"), std::string::npos)
      << text;
  EXPECT_FALSE(vm_.called("cleanup"));
  EXPECT_EQ(env_.ending.kind, ENDING::TEMPORARY);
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

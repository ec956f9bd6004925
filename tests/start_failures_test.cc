// Start-up exits: the checks before the VM is built, the failures of run,
// and a VM that does not come online.
#include <signal.h>

#include <thread>

#include "emulator/hypervisor/commands.h"
#include "emulator/hypervisor/registry.h"
#include "emulator/hypervisor/vm_process.h"
#include "lib/error_codes.h"
#include "tests/e2e_support.h"

namespace e2e {
namespace {

class StartFailuresTest : public E2ETest {
 protected:
  struct EXPECTED {
    bool temporary;
    int code;  // finish status or temporary delay
    const char* reason_or_message;
    bool notice;
  };
  void expect_end(const CLIENT_REPORT& r, const EXPECTED& e) {
    if (e.temporary) {
      ASSERT_EQ(r.temporary_exits.size(), 1u) << r.final_status << "\n" << stderr_txt();
      EXPECT_EQ(r.temporary_exits[0].delay, e.code);
      EXPECT_EQ(r.temporary_exits[0].reason, e.reason_or_message);
      EXPECT_EQ(r.temporary_exits[0].notice, e.notice);
    } else {
      EXPECT_EQ(r.final_status, "finished") << stderr_txt();
      EXPECT_EQ(r.finish_status, e.code) << stderr_txt();
    }
  }
};

TEST_F(StartFailuresTest, HypervisorAndConfigurationChecks) {
  struct CASE {
    const char* name;
    const char* rules;
    std::vector<std::pair<std::string, std::string>> init;
    EXPECTED expected;
    const char* line;
  };
  const CASE cases[] = {
      {"no hypervisor",
       "always --version => error 0x80004005\n",
       {},
       {true, 86400, "Detection of VM Hypervisor failed.", false},
       "Could not detect VM Hypervisor. Rescheduling execution for a later date."},
      {"old version",
       "set version 4.3.0\n",
       {},
       {true, 86400, "Incompatible version of VirtualBox detected; please upgrade.", true},
       "Incompatible version of VirtualBox detected. Please upgrade to a later version."},
      {"host not ready",
       "always list hostinfo => silent\n",
       {},
       {true, 86400, "", false},
       "Could not communicate with VM Hypervisor. Rescheduling execution for a later date."},
      {"sandbox and window",
       "",
       {{"using_sandbox", "1"}, {"vbox_window", "1"}},
       {true, 86400, "Incompatible configuration detected.", false},
       "Invalid configuration detected."},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    write_job("", "boot 2\nidle\n");
    write_rules(c.rules);
    CLIENT_OPTIONS o = options();
    o.init_settings = c.init;
    CLIENT_REPORT r = run(o);
    if (std::string(c.name) == "host not ready") {
      // The probe's own reason, whatever it says.
      ASSERT_EQ(r.temporary_exits.size(), 1u);
      EXPECT_EQ(r.temporary_exits[0].delay, 86400);
      EXPECT_FALSE(r.temporary_exits[0].notice);
    } else {
      expect_end(r, c.expected);
    }
    EXPECT_NE(stderr_txt().find(c.line), std::string::npos) << stderr_txt();
    EXPECT_EQ(calls_log().find("[createvm]"), std::string::npos);
  }
}

TEST_F(StartFailuresTest, BrokenJobFileFinishesWithTheParseError) {
  write_job_file("vbox_job.xml", "<vbox_job>\n  <os_name>Linux26_64</os_name>\n");
  write_job_file("vm_image.vdi", "#!emu-guest\nidle\n");
  CLIENT_REPORT r = run();
  EXPECT_EQ(r.finish_status, -112);
  EXPECT_NE(stderr_txt().find("ERROR: Cannot parse job file: -112"), std::string::npos);
}

// A code logged as a number is named on the line right after it: the
// failed command's error entry, the parse error and the runtime's finish.
TEST_F(StartFailuresTest, LoggedCodesAreNamedOnTheNextLine) {
  static const struct {
    const char* rules;  // "" for the broken job file
    int status;
    const char* numbered;  // the last line showing the code as a number
    const char* named;
  } cases[] = {
      {"always createvm => error VBOX_E_FILE_ERROR\n", -2135228412,
       "VBoxManage: error: Details: code VBOX_E_FILE_ERROR",
       "Code -2135228412 is VBOX_E_FILE_ERROR (0x80BB0004)."},
      {"", -112, "ERROR: Cannot parse job file: -112",
       "Code -112 is E_XML_SYNTAX (unexpected XML tag or syntax)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    if (*c.rules) {
      write_job("", "boot 2\nidle\n");
      write_rules(c.rules);
    } else {
      write_job_file("vbox_job.xml", "<vbox_job>\n  <os_name>Linux26_64</os_name>\n");
    }
    remove((slot_dir() + "/stderr.txt").c_str());
    CLIENT_REPORT r = run();
    EXPECT_EQ(r.finish_status, c.status) << stderr_txt();
    const std::string log = stderr_txt();
    EXPECT_NE(line_after(log, c.numbered).find(std::string("): ") + c.named), std::string::npos)
        << log;
    const std::string finish = "called tavix_finish(" + std::to_string(c.status) + ")";
    EXPECT_NE(line_after(log, finish).find(std::string("): ") + c.named), std::string::npos) << log;
  }
}

// A job without its disk image fails before the VM is created, on one line
// naming the file and the reason, and the status names the code.
TEST_F(StartFailuresTest, MissingDiskImageFailsBeforeCreation) {
  write_job("", "boot 2\nidle\n");
  ASSERT_EQ(unlink((job_ + "/vm_image.vdi").c_str()), 0);
  CLIENT_REPORT r = run();
  EXPECT_EQ(r.final_status, "finished") << stderr_txt();
  EXPECT_EQ(r.finish_status, E_FILE_MISSING);
  const std::string log = stderr_txt();
  EXPECT_NE(log.find("ERROR: The job's disk image vm_image.vdi cannot be read, so no VM is "
                     "created: open('" +
                     slot_dir() + "/vm_image.vdi'): No such file or directory.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(count(log, "Error in "), 0) << log;
  EXPECT_NE(log.find("Code -163 is E_FILE_MISSING (file missing)."), std::string::npos) << log;
  EXPECT_EQ(calls_log().find("[createvm]"), std::string::npos) << calls_log();
  EXPECT_EQ(calls_log().find("[storageattach]"), std::string::npos) << calls_log();
}

TEST_F(StartFailuresTest, DurationAlreadyReachedExits197WithoutTheVm) {
  write_job("  <job_duration>60</job_duration>\n", "boot 2\nidle\n");
  write_job_file("vbox_checkpoint.xml",
                 "<vbox_checkpoint>\n<elapsed_time>60.5</elapsed_time>\n<cpu_time>3</cpu_time>\n"
                 "</vbox_checkpoint>\n");
  CLIENT_REPORT r = run();
  EXPECT_EQ(r.last_exit_status, 197);
  EXPECT_EQ(r.final_status, "crashed");
  EXPECT_EQ(calls_log().find("[createvm]"), std::string::npos);
  EXPECT_EQ(calls_log().find("[startvm]"), std::string::npos);
}

struct START_CASE {
  const char* rules;
  bool temporary;
  int code;
  const char* reason;
  bool keeps_vm;
  const char* line;
};

// The case's name in test lists: its rules, one after the other, without
// their line ends (which would show as a literal "\n" in every name).
std::ostream& operator<<(std::ostream& os, const START_CASE& c) {
  std::string rules = c.rules;
  while (!rules.empty() && rules.back() == '\n') rules.pop_back();
  for (size_t at = rules.find('\n'); at != std::string::npos; at = rules.find('\n', at)) {
    rules.replace(at, 1, "; ");
  }
  return os << rules;
}

class StartCaseTest : public StartFailuresTest, public ::testing::WithParamInterface<START_CASE> {};

TEST_P(StartCaseTest, EndsAsTabled) {
  const START_CASE& c = GetParam();
  write_job("", "boot 2\nidle\n");
  write_rules(c.rules);
  CLIENT_REPORT r = run();
  expect_end(r, {c.temporary, c.code, c.reason, false});
  EXPECT_NE(stderr_txt().find(c.line), std::string::npos) << stderr_txt();
  if (c.keeps_vm) expect_vm_kept();
}

// run() failures (the tool's own startvm error, creation errors).
INSTANTIATE_TEST_SUITE_P(
    RunFailures, StartCaseTest,
    ::testing::Values(
        START_CASE{"always startvm => error 0x80bb0007\n", true, 86400,
                   "VM environment needed to be cleaned up.", true,
                   "NOTE: VM session lock error encountered."},
        START_CASE{"always startvm => powerup-fail VERR_VMX_MSR_ALL_VMX_DISABLED\n", false, -148,
                   "", false, "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"},
        START_CASE{"always startvm => powerup-fail VERR_VMX_NO_VMX\n", false, -148, "", false,
                   "NOTE: VirtualBox has reported an improperly configured virtual machine."},
        START_CASE{"always startvm => powerup-fail VERR_SVM_IN_USE\n", true, 86400,
                   "Forign VM Hypervisor locked hardware acceleration features.", true,
                   "another hypervisor has locked the hardware acceleration"},
        START_CASE{"always startvm => powerup-fail VERR_NO_MEMORY\n", true, 86400,
                   "VM Hypervisor was unable to allocate enough memory to start VM.", true,
                   "failed to allocate enough memory to start"},
        START_CASE{"always createvm => error 0x80004005\n", false, static_cast<int>(0x80004005u),
                   "", false, "Create VM."},
        // The registration check never answered: whether the VM exists is
        // not known, so nothing is built or removed.
        START_CASE{"always showvminfo => error RPC_S_SERVER_UNAVAILABLE\n", true, 86400,
                   "VM job unmanageable, restarting later.", true,
                   "ERROR: Guestkeeper lost communication with VirtualBox, rescheduling task for "
                   "a later time."}));

// The VM fails after a start that succeeded: found after the start wait.
INSTANTIATE_TEST_SUITE_P(
    NotOnline, StartCaseTest,
    ::testing::Values(
        START_CASE{"always startvm => powerup-fail-late VERR_VMX_MSR_ALL_VMX_DISABLED\n", false,
                   -148, "", false, "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"},
        START_CASE{"always startvm => powerup-fail-late VERR_SVM_NO_SVM\n", false, -148, "", false,
                   "improperly configured virtual machine"},
        START_CASE{"always startvm => powerup-fail-late VERR_VMX_IN_VMX_ROOT_MODE\n", true, 86400,
                   "Forign VM Hypervisor locked hardware acceleration features.", true,
                   "locked the hardware acceleration"},
        START_CASE{"always startvm => powerup-fail-late VERR_EM_NO_MEMORY\n", true, 86400,
                   "VM Hypervisor was unable to allocate enough memory to start VM.", true,
                   "failed to allocate enough memory to start"},
        START_CASE{"always startvm => powerup-fail-late VERR_UNKNOWN\n", true, 86400,
                   "VM Hypervisor failed to enter an online state in a timely fashion.", true,
                   "NOTE: VM failed to enter an online state within the timeout period."}));

TEST_F(StartFailuresTest, ServiceLostDuringRestoreKeepsTheVm) {
  write_job("", "boot 2\nidle\n");
  // A job that has run before: its CPU time asks for a restore.
  write_job_file("vbox_checkpoint.xml",
                 "<vbox_checkpoint>\n<elapsed_time>30</elapsed_time>\n<cpu_time>3</cpu_time>\n"
                 "</vbox_checkpoint>\n");
  write_rules("always snapshot restorecurrent => error RPC_S_SERVER_UNAVAILABLE\n");
  CLIENT_REPORT r = run();
  EXPECT_EQ(r.finish_status, -148);
  EXPECT_NE(stderr_txt().find("VboxSvc crashed while attempting to restore the current snapshot."),
            std::string::npos);
  expect_vm_kept();
}

// One lost answer to the registration check is no answer: asked again, the
// hypervisor says the VM is not there, and the job builds it and runs.
TEST_F(StartFailuresTest, OneLostAnswerToTheRegistrationCheckIsAskedAgain) {
  write_job("  <job_duration>20</job_duration>\n", "boot 2\nidle\n");
  write_rules("nth 1 showvminfo => error RPC_S_SERVER_UNAVAILABLE\n");
  CLIENT_REPORT r = run();
  EXPECT_EQ(r.final_status, "finished");
  EXPECT_EQ(r.finish_status, 0) << stderr_txt();
  EXPECT_EQ(count(calls_log(), "[createvm]"), 1);
}

// A host that ran out of memory leaves its marker in the VM log. A later
// start whose restore fails must not read that marker as its own: the
// restore's failure ends the job, where the old marker would have it retried
// every day for ever.
TEST_F(StartFailuresTest, AnOldVmLogDoesNotDecideAFailedRestore) {
  write_job(
      "  <enable_shared_directory>1</enable_shared_directory>\n"
      "  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n",
      "boot 2\ncompute 3\nwrite shared/later \"1\"\nidle\n");
  // First run: the guest asks for a restart (a snapshot and a checkpoint
  // with CPU time). Second: restored, then the host runs out of memory.
  // Third: the restore fails.
  write_rules(
      "from 2 startvm => abort-no-memory 3\n"
      "from 2 snapshot restorecurrent => error VBOX_E_FILE_ERROR\n");
  CLIENT_OPTIONS o = options();
  o.max_restarts = 2;
  CLIENT_REPORT r = run(o);
  ASSERT_EQ(r.temporary_exits.size(), 2u) << r.final_status << "\n" << stderr_txt();
  EXPECT_EQ(r.temporary_exits[1].reason, "VM Hypervisor was unable to allocate enough memory.");
  EXPECT_EQ(r.final_status, "finished") << stderr_txt();
  EXPECT_EQ(r.finish_status, static_cast<int>(0x80bb0004u)) << stderr_txt();
  EXPECT_EQ(count(calls_log(), "[restorecurrent]"), 2);
}

TEST_F(StartFailuresTest, RegisterOnlyKeepsWhatItRegistered) {
  write_job("", "boot 2\nidle\n");
  CLIENT_OPTIONS o = options();
  o.program_args = {"--register_only"};
  CLIENT_REPORT r = run(o);
  EXPECT_EQ(r.finish_status, -108);
  EXPECT_NE(calls_log().find("[createvm]"), std::string::npos);
  EXPECT_EQ(calls_log().find("[startvm]"), std::string::npos);
  EXPECT_EQ(calls_log().find("[unregistervm]"), std::string::npos);
  expect_vm_kept();
}

TEST_F(StartFailuresTest, MissingProcessIdIsRetriedLater) {
  write_job("  <job_duration>20</job_duration>\n", "boot 2\nidle\n");
  write_rules("first 1 startvm => no-pid\n");
  CLIENT_OPTIONS o = options();
  o.max_restarts = 1;
  CLIENT_REPORT r = run(o);
  ASSERT_EQ(r.temporary_exits.size(), 1u) << stderr_txt();
  EXPECT_EQ(r.temporary_exits[0].reason, "VM environment needed to be cleaned up.");
  // The restart found the VM running, powered it off and ran the job.
  EXPECT_EQ(r.final_status, "finished");
  EXPECT_EQ(r.finish_status, 0);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_F(StartFailuresTest, QuitWhileTheVmIsPreparedEndsTemporarily) {
  write_job("", "boot 2\nidle\n");
  // The creation takes a minute; the client asks to quit meanwhile.
  write_rules("always createvm => hang 60\n");
  CLIENT_REPORT r = run(options({"10:quit"}));
  ASSERT_EQ(r.temporary_exits.size(), 1u) << r.final_status << "\n" << stderr_txt();
  EXPECT_EQ(r.temporary_exits[0].delay, 86400);
  EXPECT_EQ(r.temporary_exits[0].reason, "VM environment needed to be cleaned up.");
  EXPECT_NE(stderr_txt().find("    TAVIX will be notified that it needs to clean up the "
                              "environment.\n    This is a temporary problem"),
            std::string::npos)
      << stderr_txt();
  EXPECT_EQ(calls_log().find("[startvm]"), std::string::npos);
  expect_vm_kept();
}

TEST_F(StartFailuresTest, VmStillRunningThatCannotBeEndedEndsTemporarily) {
  write_job("", "boot 2\nidle\n");
  // The first start leaves a running VM whose process id the log does not
  // name; at the restart that VM neither powers off nor can its process be
  // found to end it.
  write_rules("first 1 startvm => no-pid\nalways controlvm poweroff => error 0x80004005\n");
  CLIENT_OPTIONS o = options();
  o.max_restarts = 1;
  CLIENT_REPORT r = run(o);
  ASSERT_EQ(r.temporary_exits.size(), 2u) << r.final_status << "\n" << stderr_txt();
  EXPECT_EQ(r.temporary_exits[1].delay, 86400);
  EXPECT_EQ(r.temporary_exits[1].reason, "VM environment needed to be cleaned up.");
  EXPECT_NE(stderr_txt().find("   NOTE: VM was already running.\n    TAVIX will be notified"),
            std::string::npos)
      << stderr_txt();
  // The table leaves that VM as it is; the test ends it.
  emu::stop_home_vms(home_);
  emu::Session s(home_);
  emu::refresh_liveness(s);
  expect_vm_kept();
}

TEST_F(StartFailuresTest, HostWithoutAccelerationForA64BitGuestAsksForAnUpgrade) {
  write_job("", "boot 2\nidle\n");
  CLIENT_OPTIONS o = options();
  o.init_settings.push_back({"p_features", "fpu sse2"});
  CLIENT_REPORT r = run(o);
  ASSERT_EQ(r.temporary_exits.size(), 1u) << r.final_status << "\n" << stderr_txt();
  EXPECT_EQ(r.temporary_exits[0].delay, 86400);
  EXPECT_EQ(r.temporary_exits[0].reason, "Please upgrade TAVIX to the latest version.");
  EXPECT_EQ(calls_log().find("[startvm]"), std::string::npos);
  expect_vm_kept();
}

// Online at the end of the start wait, gone at the next look, with nothing
// in the log to say why: a failure, never a success.
TEST_F(StartFailuresTest, VmGoneRightAfterTheWaitFinishesWithAFailure) {
  write_job("", "boot 2\nidle\n");
  // The 4th state query: the one right after the wait.
  write_rules("nth 4 showvminfo => state poweroff pass\n");
  CLIENT_REPORT r = run();
  EXPECT_EQ(r.final_status, "finished") << stderr_txt();
  EXPECT_EQ(r.finish_status, -148) << stderr_txt();
  EXPECT_EQ(stderr_txt().find("NOTE:"), std::string::npos) << stderr_txt();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// No memory size in the job file: the hypervisor refuses the VM at its
// creation, and the job finishes with the tool's error in the log.
TEST_F(StartFailuresTest, JobWithoutMemorySizeIsRefusedAtCreation) {
  write_job_file("vbox_job.xml", "<vbox_job>\n  <os_name>Linux26_64</os_name>\n</vbox_job>\n");
  write_job_file("vm_image.vdi", "#!emu-guest\nidle\n");
  CLIENT_REPORT r = run();
  EXPECT_EQ(r.final_status, "finished") << stderr_txt();
  EXPECT_NE(r.finish_status, 0);
  const std::string log = stderr_txt();
  EXPECT_NE(log.find("Setting Memory Size for VM. (0MB)"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid RAM size: 0 MB"), std::string::npos) << log;
  EXPECT_EQ(calls_log().find("[startvm]"), std::string::npos);
}

TEST_F(StartFailuresTest, MemorySizeOptionOverridesTheJobFile) {
  write_job("  <job_duration>10</job_duration>\n", "boot 2\nidle\n");
  CLIENT_OPTIONS o = options();
  o.program_args = {"--memory_size_mb", "1000.5"};
  CLIENT_REPORT r = run(o);
  EXPECT_EQ(r.finish_status, 0) << stderr_txt();
  EXPECT_NE(stderr_txt().find("Setting Memory Size for VM. (1001MB)"), std::string::npos)
      << stderr_txt();
  EXPECT_NE(calls_log().find("[--memory] [1001]"), std::string::npos) << calls_log();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The host crashed with the job's VM running, and the checkpoint says the
// job had already run its full duration: the restart ends with exit status
// 197, and the VM the crash left behind is removed first, not kept for ever.
TEST_F(StartFailuresTest, DurationReachedAtRestartRemovesTheVmLeftBehind) {
  write_job("  <job_duration>60</job_duration>\n", "boot 2\nidle\n");
  CLIENT_OPTIONS o = options();
  o.restart_on_crash = true;
  o.max_restarts = 1;
  bool killed = false;
  std::thread crasher([&] {
    const std::string slot = slot_dir();
    // In the loop (its first checkpoint file written), the guest booted.
    if (!wait_for_text(slot + "/stderr.txt", "Preference change detected", 1, 60) ||
        !wait_for_text(slot + "/stderr.txt", "Guest Log: Guest boot completed", 1, 60)) {
      return;
    }
    ASSERT_TRUE(write_whole(slot + "/vbox_checkpoint.xml",
                            "<vbox_checkpoint>\n<elapsed_time>61</elapsed_time>\n"
                            "<cpu_time>1</cpu_time>\n</vbox_checkpoint>\n"));
    for (int pid : guestkeeper_processes(slot)) killed = kill(pid, SIGKILL) == 0 || killed;
  });
  CLIENT_REPORT r = run(o);
  crasher.join();
  ASSERT_TRUE(killed) << stderr_txt();
  EXPECT_EQ(r.starts, 2);
  EXPECT_EQ(r.last_exit_status, 197) << stderr_txt();
  EXPECT_NE(stderr_txt().find("Deregistering VM."), std::string::npos) << stderr_txt();
  // No start, no restore at the restart.
  EXPECT_EQ(count(calls_log(), "[startvm]"), 1);
  EXPECT_EQ(calls_log().find("[restorecurrent]"), std::string::npos);
}

}  // namespace
}  // namespace e2e

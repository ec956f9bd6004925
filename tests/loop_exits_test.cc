// The main loop's exits that come from the hypervisor: lost contact, a VM
// that cannot be paused or resumed, a failed periodic snapshot, a VM that
// stops by itself.
#include <thread>

#include "emulator/hypervisor/registry.h"
#include "tests/e2e_support.h"

namespace e2e {
namespace {

class LoopExitsTest : public E2ETest {};

struct LOOP_CASE {
  const char* name;
  const char* rules;
  std::vector<std::string> actions;
  bool temporary;
  int code;
  const char* line;
  bool keeps_vm;
};

std::ostream& operator<<(std::ostream& os, const LOOP_CASE& c) { return os << c.name; }

class LoopCaseTest : public LoopExitsTest, public ::testing::WithParamInterface<LOOP_CASE> {};

TEST_P(LoopCaseTest, EndsAsTabled) {
  const LOOP_CASE& c = GetParam();
  write_job("", "boot 2\nidle\n");
  write_rules(c.rules);
  CLIENT_REPORT r = run(options(c.actions));
  if (c.temporary) {
    ASSERT_EQ(r.temporary_exits.size(), 1u) << r.final_status << "\n" << stderr_txt();
    EXPECT_EQ(r.temporary_exits[0].delay, 86400);
    EXPECT_EQ(r.temporary_exits[0].reason, "VM job unmanageable, restarting later.");
  } else {
    EXPECT_EQ(r.final_status, "finished") << stderr_txt();
    EXPECT_EQ(r.finish_status, c.code) << stderr_txt();
  }
  EXPECT_NE(stderr_txt().find(c.line), std::string::npos) << stderr_txt();
  if (c.keeps_vm) expect_vm_kept();
}

INSTANTIATE_TEST_SUITE_P(
    Exits, LoopCaseTest,
    ::testing::Values(
        LOOP_CASE{"lost_contact",
                  "from 25 showvminfo => error 0x80004005\n",
                  {},
                  true,
                  0,
                  "ERROR: Guestkeeper lost communication with VirtualBox, rescheduling task for a "
                  "later time.",
                  true},
        LOOP_CASE{"pause_locked",
                  "always controlvm pause => error 0x80bb0007\n",
                  {"report=10:suspend"},
                  true,
                  0,
                  "ERROR: VM task failed to pause, rescheduling task for a later time.",
                  true},
        LOOP_CASE{"resume_locked",
                  "always controlvm resume => error 0x80bb0007\n",
                  {"report=10:suspend", "300:resume"},
                  true,
                  0,
                  "ERROR: VM task failed to resume, rescheduling task for a later time.",
                  true},
        // An answer the driver cannot read as a state, for good: looked
        // at again for 30 seconds, then retried later (never "exited").
        LOOP_CASE{"state_not_known",
                  "from 25 showvminfo => stdout \"VMState=\\\"teleporting\\\"\\n\"\n",
                  {},
                  true,
                  0,
                  "ERROR: VM has stayed in a state guestkeeper cannot manage ('teleporting') for "
                  "30 seconds",
                  true},
        LOOP_CASE{"vm_aborted",
                  "nth 25 showvminfo => state aborted pass\n",
                  {},
                  false,
                  194,
                  "VM Premature Shutdown Detected.",
                  false},
        LOOP_CASE{"guru_meditation",
                  "nth 25 showvminfo => state gurumeditation pass\n",
                  {},
                  false,
                  194,
                  "VM Premature Shutdown Detected.",
                  false}),
    [](const ::testing::TestParamInfo<LOOP_CASE>& info) { return info.param.name; });

// A host that saves its VMs when it shuts down saves the job's VM under
// the driver's feet. The saved state holds the guest's work: it is kept,
// the job comes back later and goes on from it (no snapshot restored).
TEST_F(LoopExitsTest, VmSavedByAnotherApplicationIsResumedLater) {
  write_job(
      "  <enable_shared_directory>1</enable_shared_directory>\n"
      "  <completion_trigger_file>done</completion_trigger_file>\n",
      "boot 2\ncompute 15\nwrite shared/waiting \"1\"\nwait-resume\n"
      "write shared/done \"0\\n1\\nresumed\\n\"\nidle\n");
  std::string saved_by_hand;
  std::thread other_application([&] {
    if (!wait_for_text(slot_dir() + "/shared/waiting", "1", 1, 120)) return;
    std::string name;
    {
      emu::Session s(home_);  // holds the registry lock while it lives
      if (s.machines.empty()) return;
      name = s.machines[0].name;
    }
    lib_test::run_program({GK_EMULATOR_BIN "/VBoxManage", "-q", "controlvm", name, "savestate"},
                          saved_by_hand);
  });
  CLIENT_OPTIONS o = options();
  o.max_restarts = 1;
  CLIENT_REPORT r = run(o);
  other_application.join();
  ASSERT_EQ(r.temporary_exits.size(), 1u) << saved_by_hand << r.final_status << "\n"
                                          << stderr_txt();
  EXPECT_EQ(r.temporary_exits[0].reason, "VM was saved by another application, resuming later.");
  EXPECT_NE(stderr_txt().find("NOTE: VM was saved by another application."), std::string::npos);
  // The restart resumed the guest where it was saved.
  EXPECT_EQ(r.final_status, "finished") << stderr_txt();
  EXPECT_EQ(r.finish_status, 0);
  EXPECT_EQ(r.finish_message, "resumed\n");
  EXPECT_NE(stderr_txt().find("Resuming VM from its saved state."), std::string::npos);
  EXPECT_EQ(count(calls_log(), "[restorecurrent]"), 0) << slot_file("vbox_checkpoint.xml");
  EXPECT_GT(xml_number(slot_file("vbox_checkpoint.xml"), "cpu_time"), 0);
}

TEST_F(LoopExitsTest, FailedPeriodicSnapshotEndsTemporarily) {
  write_job("  <minimum_checkpoint_interval>10</minimum_checkpoint_interval>\n", "boot 2\nidle\n");
  write_rules("always snapshot take => error 0x80bb0007\n");
  CLIENT_OPTIONS o = options();
  o.init_settings.push_back({"checkpoint_period", "10"});
  CLIENT_REPORT r = run(o);
  ASSERT_EQ(r.temporary_exits.size(), 1u) << stderr_txt();
  EXPECT_EQ(r.temporary_exits[0].reason, "VM job unmanageable, restarting later.");
  EXPECT_NE(stderr_txt().find("ERROR: Checkpoint maintenance failed, rescheduling task for a "
                              "later time. (-2135228409)"),
            std::string::npos)
      << stderr_txt();
  expect_vm_kept();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The hypervisor writes its allocation failure into the VM's log and the
// VM stops: come back another day, with the VM kept. A guest that logs the
// same words and then crashes is no host failure: its job is over.
TEST_F(LoopExitsTest, HostOutOfMemoryEndsTemporarily) {
  // A minute into the run: long past the start wait, also on a slow build.
  write_job("  <job_duration>600</job_duration>\n", "boot 2\ncompute 300\nidle\n");
  write_rules("always startvm => abort-no-memory 60\n");
  CLIENT_REPORT r = run();
  ASSERT_EQ(r.temporary_exits.size(), 1u) << r.final_status << "\n" << stderr_txt();
  EXPECT_EQ(r.temporary_exits[0].delay, 86400);
  EXPECT_EQ(r.temporary_exits[0].reason, "VM Hypervisor was unable to allocate enough memory.");
  EXPECT_NE(stderr_txt().find("NOTE: VirtualBox has failed to allocate enough memory to continue."),
            std::string::npos)
      << stderr_txt();
  expect_vm_kept();
}

TEST_F(LoopExitsTest, GuestWordsOfAHostFailureDoNotMakeOne) {
  write_job("  <job_duration>600</job_duration>\n",
            "boot 2\ncompute 3\nlog \"PGM: Failed to allocate guest RAM: VERR_NO_MEMORY\"\n"
            "crash aborted\n");
  CLIENT_REPORT r = run();
  EXPECT_TRUE(r.temporary_exits.empty()) << stderr_txt();
  EXPECT_EQ(r.final_status, "finished") << stderr_txt();
  EXPECT_EQ(r.finish_status, 194) << stderr_txt();
  EXPECT_NE(stderr_txt().find("VM Premature Shutdown Detected."), std::string::npos)
      << stderr_txt();
}

}  // namespace
}  // namespace e2e

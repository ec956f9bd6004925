// The main loop's exits that come from the hypervisor: lost contact, a VM
// that cannot be paused or resumed, a failed periodic snapshot, a VM that
// stops by itself.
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

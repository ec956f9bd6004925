// Snapshots against the hypervisor stand-in: names, which snapshots the
// listing walk deletes and in which order, a failed clean-up after a taken
// snapshot, a suspended VM, and a restored guest resuming its work.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "lib/error_codes.h"
#include "vm/controller_test_util.h"

namespace {

using vm_test::call_line;

class SnapshotTest : public vm_test::ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    vm.machine_name = kVm;
  }

  void running_vm(const std::string& program = "boot 1\nidle\n") {
    job("<enable_floppyio/>\n<enable_shared_directory/>\n");
    guest(program);
    ASSERT_EQ(vm.run(false), 0);
  }

  // The stand-in's snapshot names of the VM, current one last.
  std::vector<std::string> snapshot_names() {
    emu::Session s(hv.home());
    std::vector<std::string> out;
    if (emu::Machine* m = s.find(kVm)) {
      for (const emu::Snapshot& sn : m->snapshots) out.push_back(sn.name);
    }
    return out;
  }

  double fraction() { return atof(slot.read("shared/fraction_done").c_str()); }

  bool wait_fraction(double at_least, double seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (fraction() >= at_least) return true;
      usleep(50000);
    }
    return false;
  }
};

TEST_F(SnapshotTest, TakesTheNewestAndDeletesTheOlder) {
  GK_RUN_SCALED();
  running_vm();
  lib_test::StderrCapture log;
  ASSERT_EQ(vm.create_snapshot(59.9), 0);
  EXPECT_TRUE(called({"snapshot", kVm, "take", "tavix_59"}));
  ASSERT_EQ(vm.create_snapshot(3600.7), 0);
  EXPECT_EQ(snapshot_names(), std::vector<std::string>{"tavix_3600"});
  std::string text = log.text();
  EXPECT_NE(text.find("Deleting stale snapshot."), std::string::npos);
  EXPECT_NE(text.find("Checkpoint completed."), std::string::npos);
  EXPECT_EQ(state(), "running") << "paused for the snapshot, then resumed";
  vm.cleanup();
}

// The walk over a scripted listing: which identifiers are deleted, in
// which order.
TEST_F(SnapshotTest, ListingWalkFromTheLastLineBack) {
  GK_RUN_SCALED();
  const std::string older = "   Name: tavix_60 (UUID: 1111-aaaa)\n";
  const std::string current = "      Name: tavix_120 (UUID: 2222-bbbb) *\n";
  struct Case {
    const char* name;
    std::string listing;
    bool delete_all;
    std::vector<std::string> deleted;
  } cases[] = {
      {"keep the current one", older + current, false, {"1111-aaaa"}},
      {"delete all, last line first", older + current, true, {"2222-bbbb", "1111-aaaa"}},
      {"last line without its line feed",
       older + "   Name: tavix_120 (UUID: 3333-cccc)",
       true,
       {"1111-aaaa"}},
      {"no snapshots", "This machine does not have any snapshots\n", true, {}},
      {"description lines are passed over",
       older + "   Description:\n   notes (UUID: x\n",
       false,
       {"x", "1111-aaaa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Escaped for the stand-in's rule words.
    std::string text;
    for (char ch : c.listing) text += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    rules("always snapshot list => stdout \"" + text +
          "\"\nalways snapshot delete => stdout \"\"\n");
    forget_calls();
    EXPECT_EQ(vm.delete_stale_snapshots(c.delete_all), 0);
    std::vector<std::string> want, got;
    for (const std::string& id : c.deleted)
      want.push_back(call_line({"snapshot", kVm, "delete", id}));
    for (const std::string& l : calls()) {
      if (l.find("[delete]") != std::string::npos) got.push_back(l);
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(SnapshotTest, FailedCleanupAfterATakenSnapshotStillCompletes) {
  GK_RUN_SCALED();
  running_vm();
  ASSERT_EQ(vm.create_snapshot(60), 0);
  rules("always snapshot delete => error VBOX_E_INVALID_OBJECT_STATE\n");
  lib_test::StderrCapture log;
  EXPECT_EQ(vm.create_snapshot(120), 0);
  std::string text = log.text();
  EXPECT_NE(text.find("Older snapshot not deleted"), std::string::npos);
  EXPECT_NE(text.find("Checkpoint completed."), std::string::npos);
  EXPECT_EQ(snapshot_names(), (std::vector<std::string>{"tavix_60", "tavix_120"}));
  EXPECT_EQ(state(), "running");

  // A snapshot that cannot be taken is a failure, and the VM stays paused.
  rules("always snapshot take => error 0x80bb0007\n");
  EXPECT_LT(vm.create_snapshot(180), 0);
  EXPECT_EQ(state(), "paused");
  rules("");
  vm.cleanup();
}

// A checkpoint counts only when the snapshot it took is listed after it;
// the older snapshot (the only checkpoint then) stays.
TEST_F(SnapshotTest, CheckpointOnlyWhenTheNewSnapshotIsListed) {
  GK_RUN_SCALED();
  running_vm();
  ASSERT_EQ(vm.create_snapshot(60), 0);
  const struct {
    const char* name;
    const char* rules;
  } cases[] = {
      {"take that prints nothing", "always snapshot take => silent\n"},
      {"take that claims a snapshot it did not make",
       "always snapshot take => stdout \"Snapshot taken. UUID: 9999-not-there\\n\"\n"},
      {"listing that fails", "always snapshot list => error VBOX_E_INVALID_OBJECT_STATE\n"},
      {"listing that has no snapshot",
       "always snapshot list => stdout \"This machine does not have any snapshots\\n\" exit 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules(c.rules);
    lib_test::StderrCapture log;
    EXPECT_NE(vm.create_snapshot(120), 0);
    EXPECT_EQ(log.text().find("Checkpoint completed."), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("Deleting stale snapshot."), std::string::npos) << log.text();
    EXPECT_EQ(snapshot_names().front(), "tavix_60");
    rules("");
    if (state() == "paused") {
      ASSERT_EQ(vm.resume(), 0);
    }
  }
  vm.cleanup();
}

// Every older snapshot of the job goes once the new one is listed; a
// snapshot someone else took stays. Deletions that keep failing end the
// third checkpoint in a row as a failed one; one success starts the count
// again.
TEST_F(SnapshotTest, OlderSnapshotsGoAndPersistentCleanupFailureEndsTheThirdCheckpoint) {
  GK_RUN_SCALED();
  running_vm();
  std::string out;
  ASSERT_EQ(vm_test::run_tool({"snapshot", kVm, "take", "mine"}, out), 0) << out;
  ASSERT_EQ(vm.create_snapshot(60), 0);
  ASSERT_EQ(vm.create_snapshot(120), 0);
  EXPECT_EQ(snapshot_names(), (std::vector<std::string>{"mine", "tavix_120"}));

  rules("always snapshot delete => error VBOX_E_INVALID_OBJECT_STATE\n");
  EXPECT_EQ(vm.create_snapshot(180), 0);
  EXPECT_EQ(vm.create_snapshot(240), 0);
  rules("");
  ASSERT_EQ(vm.create_snapshot(300), 0);
  EXPECT_EQ(snapshot_names(), (std::vector<std::string>{"mine", "tavix_300"}));
  rules("always snapshot delete => error VBOX_E_INVALID_OBJECT_STATE\n");
  EXPECT_EQ(vm.create_snapshot(360), 0);
  EXPECT_EQ(vm.create_snapshot(420), 0);
  lib_test::StderrCapture log;
  EXPECT_EQ(vm.create_snapshot(480), static_cast<int>(0x80bb0007u));
  EXPECT_NE(log.text().find("ERROR: Older snapshots not deleted at 3 checkpoints in a row"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("Checkpoint completed."), std::string::npos);
  rules("");
  vm.cleanup();
}

// A restart whose VM has no snapshot boots the guest from its start: the
// restore says so instead of "Restore completed.", and run goes on.
TEST_F(SnapshotTest, RestoreWithoutASnapshotStartsAfresh) {
  GK_RUN_SCALED();
  running_vm();
  ASSERT_EQ(vm.poweroff(), 0);
  lib_test::StderrCapture log;
  ASSERT_EQ(vm.run(true), 0);
  EXPECT_TRUE(vm.restore_found_no_snapshot);
  EXPECT_NE(log.text().find("Restore found no snapshot: the VM starts afresh."), std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("Restore completed."), std::string::npos);
  EXPECT_EQ(log.text().find("Error in"), std::string::npos) << log.text();
  EXPECT_EQ(state(), "running");

  ASSERT_EQ(vm.create_snapshot(60), 0);
  ASSERT_EQ(vm.poweroff(), 0);
  ASSERT_EQ(vm.run(true), 0);
  EXPECT_FALSE(vm.restore_found_no_snapshot);
  vm.cleanup();
}

TEST_F(SnapshotTest, SuspendedVmStaysPaused) {
  GK_RUN_SCALED();
  running_vm();
  ASSERT_EQ(vm.pause(), 0);
  forget_calls();
  ASSERT_EQ(vm.create_snapshot(300), 0);
  EXPECT_TRUE(calls_with({"controlvm"}).empty());
  EXPECT_EQ(state(), "paused");
  EXPECT_TRUE(vm.is_paused);
  vm.cleanup();
}

TEST_F(SnapshotTest, DisabledCheckpointsDoNothing) {
  GK_RUN_SCALED();
  job("<disable_automatic_checkpoints/>\n");
  forget_calls();
  lib_test::StderrCapture log;
  EXPECT_EQ(vm.create_snapshot(60), 0);
  EXPECT_EQ(vm.restore_snapshot(), 0);
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(calls().empty());
}

// The hypervisor's service dying during the restore is told apart from
// other failures by its code.
TEST_F(SnapshotTest, RestoreWhileTheServiceDiesGivesItsCode) {
  GK_RUN_SCALED();
  running_vm();
  ASSERT_EQ(vm.create_snapshot(60), 0);
  ASSERT_EQ(vm.poweroff(), 0);
  rules("always snapshot restorecurrent => error RPC_S_SERVER_UNAVAILABLE\n");
  lib_test::StderrCapture log;
  EXPECT_EQ(vm.restore_snapshot(), static_cast<int>(0x800706BAu));
  std::string text = log.text();
  EXPECT_NE(text.find("Error in restore current snapshot for VM: -2147023174"), std::string::npos);
  EXPECT_EQ(text.find("Restore completed."), std::string::npos);
  rules("");
  vm.cleanup();
}

// Restoring the current snapshot and starting again resumes the guest's
// work where the snapshot caught it, not at its start nor where it was
// powered off.
TEST_F(SnapshotTest, RestoredGuestResumesItsProgress) {
  GK_RUN_SCALED();
  running_vm("boot 1\nprogress shared/fraction_done\ncompute 300\nidle\n");
  ASSERT_TRUE(wait_fraction(0.05));
  double before = fraction();
  ASSERT_EQ(vm.create_snapshot(100), 0);
  double after = fraction();
  ASSERT_TRUE(wait_fraction(after + 0.25));
  ASSERT_EQ(vm.poweroff(), 0);
  double at_poweroff = fraction();
  ASSERT_EQ(unlink(slot.path("shared/fraction_done").c_str()), 0);

  lib_test::StderrCapture log;
  ASSERT_EQ(vm.run(true), 0);
  EXPECT_NE(log.text().find("Restore completed."), std::string::npos);
  ASSERT_TRUE(wait_for(slot.path("shared/fraction_done")));
  double resumed = fraction();
  EXPECT_GE(resumed, before);
  EXPECT_LT(resumed, at_poweroff - 0.1);
  vm.cleanup();
}

}  // namespace

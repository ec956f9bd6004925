// Restarts that must resume the job: a guestkeeper killed (SIGKILL, as in
// a host crash) at the worst moments of its start and its end, and a
// temporary exit taken early. The restart still brings the job to the
// guest's own verdict, and nothing is left behind.
//
// Each kill lands while one VBoxManage call hangs: the stand-in holds that
// call long enough for the client's kill action to fall inside it, and then
// answers with an error, so the orphaned call changes nothing afterwards.
// During the build the call announces itself (a marker file) and the kill
// is due when the marker appears, however slow the machine.
#include "tests/e2e_support.h"

namespace e2e {
namespace {

class RestartAfterKillTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    write_job(
        "  <enable_shared_directory>1</enable_shared_directory>\n"
        "  <enable_floppyio>1</enable_floppyio>\n"
        "  <completion_trigger_file>done</completion_trigger_file>\n",
        "boot 2\nfloppy-read shared/init_data.xml 60\ncompute 5\n"
        "write shared/done \"3\\n1\\nAll done\\n\"\nidle\n");
  }

  // `when` as in the client's actions: "T", "vm+S" for a moment of the
  // running VM, or "file=PATH" for the moment a held call announces itself.
  CLIENT_OPTIONS killed_at(const std::string& when) {
    CLIENT_OPTIONS o = options({when + ":kill"});
    o.max_restarts = 2;
    o.timeout = 900;  // a job that never completes fails here, not in ctest
    return o;
  }

  void expect_guest_verdict(const CLIENT_REPORT& r) {
    EXPECT_EQ(r.kills, 1);
    EXPECT_EQ(r.final_status, "finished");
    EXPECT_EQ(r.finish_status, 3) << stderr_txt();
    EXPECT_EQ(r.finish_message, "All done\n");
  }
};

// Killed while building the VM: the VM is registered but has no floppy and
// no shared folder yet. The restart must not start that VM as it is (its
// guest would never see its init data nor be able to report).
TEST_F(RestartAfterKillTest, KilledWhileBuildingTheVm) {
  const std::string held = home_ + "/floppy-controller-held";
  write_rules("nth 1 storagectl --add floppy => hold " + held +
              " 300 error VBOX_E_INVALID_OBJECT_STATE\n");
  CLIENT_REPORT r = run(killed_at("file=" + held));
  expect_guest_verdict(r);
  EXPECT_NE(slot_file("shared/init_data.xml").find("<app_init_data"), std::string::npos);
  EXPECT_EQ(count(calls_log(), "[createvm]"), 2);
}

// Killed during the clean-up after the guest completed, once the disk has
// been deleted: the restart takes the guest's verdict from its completion
// file instead of failing to attach a disk that is gone.
TEST_F(RestartAfterKillTest, KilledAfterTheDiskWasDeleted) {
  write_rules("nth 1 closemedium floppy --delete => hang 300 error VBOX_E_INVALID_OBJECT_STATE\n");
  // The clean-up follows the guest's completion, some seconds into the run.
  CLIENT_REPORT r = run(killed_at("vm+60"));
  expect_guest_verdict(r);
  EXPECT_NE(stderr_txt().find("VM Completion File Detected."), std::string::npos);
  EXPECT_EQ(count(calls_log(), "[createvm]"), 1) << "no new VM for a completed job";
}

// A guest that asks for its temporary exit in its first seconds, before
// the loop has sampled any CPU time (it computes a moment first, so its VM
// has some): the restart still resumes it from the snapshot of that exit
// instead of booting it afresh (which would meet the same request again,
// start after start).
TEST_F(RestartAfterKillTest, EarlyTemporaryExitResumesFromItsSnapshot) {
  write_job(
      "  <enable_shared_directory>1</enable_shared_directory>\n"
      "  <completion_trigger_file>done</completion_trigger_file>\n"
      "  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n",
      "boot 1\ncompute 2\nwrite shared/later \"1\\n0\\n\"\nwait-resume\ncompute 3\n"
      "write shared/done \"3\\n1\\nAll done\\n\"\nidle\n");
  CLIENT_OPTIONS o = options();
  o.max_restarts = 3;
  CLIENT_REPORT r = run(o);
  EXPECT_EQ(r.temporary_exits.size(), 1u);
  EXPECT_EQ(r.final_status, "finished");
  EXPECT_EQ(r.finish_status, 3) << stderr_txt();
  EXPECT_NE(stderr_txt().find("Restore from previously saved snapshot."), std::string::npos)
      << stderr_txt();
}

}  // namespace
}  // namespace e2e

// Starting where a crashed run left things: its VM still running, a stale
// snapshot, the disk held by another VM, a VM built half-way without its
// disk, media left registered. guestkeeper recovers and the job completes
// with the guest's own verdict.
//
// A crash inside one job is a SIGKILL from the client (its kill action),
// landing while the stand-in holds one call long enough (due when the held
// call announces itself, where the moment matters); the hypervisor's
// registry outlives the slot, so what an earlier job left there is set up
// before the run.
#include <sys/stat.h>
#include <sys/wait.h>

#include "emulator/hypervisor/registry.h"
#include "lib/spawn_process.h"
#include "tests/e2e_support.h"

namespace e2e {
namespace {

const char* const kSettings =
    "  <enable_shared_directory>1</enable_shared_directory>\n"
    "  <enable_floppyio>1</enable_floppyio>\n"
    "  <completion_trigger_file>done</completion_trigger_file>\n"
    "  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n";

class DirtySlotTest : public E2ETest {
 protected:
  // The guest needs its init data (floppy) and reports through shared/.
  void write_guest(const std::string& middle = "compute 5\n") {
    write_job(kSettings, "boot 2\nfloppy-read shared/init_data.xml 60\n" + middle +
                             "write shared/done \"7\\n1\\nRecovered\\n\"\nidle\n");
  }

  CLIENT_OPTIONS opts(const std::vector<std::string>& actions = {}) {
    CLIENT_OPTIONS o = options(actions);
    o.max_restarts = 3;
    o.timeout = 900;  // a job that never completes fails here, not in ctest
    return o;
  }

  void expect_recovered(const CLIENT_REPORT& r) {
    EXPECT_EQ(r.final_status, "finished");
    EXPECT_EQ(r.finish_status, 7) << stderr_txt();
    EXPECT_EQ(r.finish_message, "Recovered\n");
    EXPECT_NE(slot_file("shared/init_data.xml").find("<app_init_data"), std::string::npos)
        << "the guest got its init data";
  }

  // The stand-in's VBoxManage, run by the test itself; its exit status.
  int vbm(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"VBoxManage", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    SPAWN_OPTIONS o;
    o.search_path = true;
    o.output_file = root_ / "setup-output.txt";
    SPAWNED_CHILD child;
    int error_number = 0;
    if (spawn_process(argv, o, child, error_number) != 0) return -1;
    int status = wait_child(child.pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The slot as the client leaves it for the next run in it, with one file.
  std::string prepare_slot_file(const std::string& name, const std::string& content) {
    mkdir(work_.c_str(), 0755);
    mkdir((work_ + "/slots").c_str(), 0755);
    mkdir(slot_dir().c_str(), 0755);
    EXPECT_TRUE(lib_test::write_file(slot_dir() + "/.tavix_client_slot", ""));
    EXPECT_TRUE(lib_test::write_file(slot_dir() + "/" + name, content));
    return slot_dir() + "/" + name;
  }
};

// Killed while the guest computes (timed from the VM's start, so surely
// after it): the restart finds the job's VM still running (no checkpoint
// yet), powers it off and starts the job again.
TEST_F(DirtySlotTest, VmOfTheJobStillRunning) {
  write_guest("compute 40\n");
  CLIENT_REPORT r = run(opts({"vm+10:kill"}));
  EXPECT_EQ(r.kills, 1);
  expect_recovered(r);
  EXPECT_NE(stderr_txt().find("Powering off VM."), std::string::npos);
  EXPECT_EQ(count(calls_log(), "[startvm]"), 2);
}

// Killed after a snapshot was taken and before the older one went: the
// restart meets a snapshot this start does not use; the next checkpoint
// removes it and the job resumes from the one it keeps.
TEST_F(DirtySlotTest, StaleSnapshotLeftByAKill) {
  write_job(kSettings,
            "boot 2\nfloppy-read shared/init_data.xml 60\ncompute 3\n"
            "write shared/later \"1\\n0\\n\"\nwait-resume\ncompute 60\n"
            "write shared/done \"7\\n1\\nRecovered\\n\"\nidle\n");
  // The listing after the first snapshot hangs; the kill lands inside it,
  // timed from the VM's start since the snapshot follows the guest's work.
  write_rules("nth 1 snapshot list => hang 300 error VBOX_E_INVALID_OBJECT_STATE\n");
  CLIENT_REPORT r = run(opts({"vm+100:kill"}));
  EXPECT_EQ(r.kills, 1);
  expect_recovered(r);
  std::string log = stderr_txt();
  EXPECT_NE(log.find("Deleting stale snapshot."), std::string::npos) << log;
  EXPECT_NE(calls_log().find("[restorecurrent]"), std::string::npos) << log;
}

// Killed while building the VM, before its disk was attached: the VM left
// registered has no disk; it is built again rather than started empty.
TEST_F(DirtySlotTest, HalfBuiltVmWithoutDisk) {
  write_guest();
  const std::string held = home_ + "/disk-attachment-held";
  write_rules("nth 1 storageattach => hold " + held + " 300 error VBOX_E_INVALID_OBJECT_STATE\n");
  CLIENT_REPORT r = run(opts({"file=" + held + ":kill"}));
  EXPECT_EQ(r.kills, 1);
  expect_recovered(r);
  EXPECT_NE(stderr_txt().find("Removing the VM left unfinished by an earlier start."),
            std::string::npos);
}

// An earlier job's VM (another name, the same layout) still holds this
// slot's disk and floppy image: the stale VM is removed without deleting
// them, the media are taken over, and the job runs.
TEST_F(DirtySlotTest, DiskHeldByAnotherVmAndMediaLeftRegistered) {
  write_guest();
  std::string disk = prepare_slot_file("vm_image.vdi", "#!emu-guest\nidle\n");
  std::string floppy = prepare_slot_file("vm_floppy_0.img", std::string(1474560, '\0'));
  std::string other = root_ / "other";
  mkdir(other.c_str(), 0755);
  ASSERT_EQ(vbm({"createvm", "--name", "tavix_earlier", "--basefolder", other, "--register"}), 0);
  ASSERT_EQ(vbm({"storagectl", "tavix_earlier", "--name", "Hard Disk Controller", "--add", "ide"}),
            0);
  ASSERT_EQ(vbm({"storageattach", "tavix_earlier", "--storagectl", "Hard Disk Controller", "--port",
                 "0", "--device", "0", "--type", "hdd", "--medium", disk}),
            0);
  ASSERT_EQ(vbm({"storagectl", "tavix_earlier", "--name", "Floppy Controller", "--add", "floppy"}),
            0);
  ASSERT_EQ(vbm({"storageattach", "tavix_earlier", "--storagectl", "Floppy Controller", "--port",
                 "0", "--device", "0", "--type", "fdd", "--medium", floppy}),
            0);
  CLIENT_REPORT r = run(opts());
  expect_recovered(r);
  EXPECT_NE(stderr_txt().find("Deregistering VM."), std::string::npos) << stderr_txt();
  emu::Session s(home_);
  for (const auto& m : s.machines) EXPECT_NE(m.name, "tavix_earlier") << "stale VM kept";
}

}  // namespace
}  // namespace e2e

// The controller's hypervisor-independent operations: the floppy channel to
// the guest (also for a VM an earlier run of the job built), and the
// direct launch of the hypervisor's front end.
#include "vm/vbox_base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "floppyio/floppy_io.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"
#include "vm/controller_test_util.h"

namespace {

using vm_test::call_line;

class FloppyChannelTest : public vm_test::ControllerTest {};

// A restarted job finds its VM registered, so create_vm, which makes the
// channel, never runs: the channel is opened on the image as it is, and the
// freshly booting guest still gets its init data.
TEST_F(FloppyChannelTest, RestartedJobReachesTheBootingGuest) {
  GK_RUN_SCALED();
  job("<enable_floppyio/>\n<enable_shared_directory/>\n");
  guest("boot 1\nfloppy-read shared/init_data.xml 6000\nidle\n");
  vm.register_only_mode = true;
  ASSERT_EQ(vm.run(false), E_FOPEN);
  // What the guest wrote before the job was interrupted.
  {
    FloppyIONS::FloppyIO guest_end("vm_floppy_3.img", FloppyIONS::F_GUEST_SIDE |
                                                          FloppyIONS::F_NOCREATE |
                                                          FloppyIONS::F_KEEP_CONTENTS);
    ASSERT_TRUE(guest_end.is_ready());
    ASSERT_EQ(guest_end.send_text("from the guest"), 14);
  }

  vboxmanage::VBOX_VM restarted;
  set_up_like_the_driver(restarted);
  ASSERT_EQ(restarted.parse(), 0);
  forget_calls();
  ASSERT_EQ(restarted.run(false), 0);
  EXPECT_TRUE(calls_with({"createvm"}).empty());

  std::string received;
  EXPECT_EQ(restarted.read_floppy(received), 0);
  EXPECT_EQ(received, "from the guest") << "the image was opened with its contents";
  EXPECT_EQ(restarted.write_floppy("<app_init_data>3</app_init_data>"), 0);
  ASSERT_TRUE(wait_for(dir + "/shared/init_data.xml"));
  EXPECT_EQ(slot.read("shared/init_data.xml"), "<app_init_data>3</app_init_data>");
  EXPECT_EQ(slot.read("vm_floppy_3.img").size(), 28672u);
  restarted.cleanup();
}

class DiskImageTest : public vm_test::ControllerTest {};

// A disk image the VM's layout attaches that cannot be read ends run
// before any VM is created, with one line naming the file and why.
TEST_F(DiskImageTest, MissingOrUnreadableImageStopsBeforeCreation) {
  GK_RUN_SCALED();
  static const struct {
    const char* settings;
    std::vector<const char*> present;  // files written; a name ending in '/' is a directory
    int rc;
    const char* line;  // after the file's path
  } cases[] = {
      {"", {}, E_FILE_MISSING, "vm_image.vdi cannot be read, so no VM is created: open('"},
      {"", {"vm_image.vdi/"}, E_FOPEN, "vm_image.vdi cannot be read, so no VM is created: '"},
      {"<enable_isocontextualization/>\n",
       {"vm_image.vdi"},
       E_FILE_MISSING,
       "vm_isocontext.iso cannot be read, so no VM is created: open('"},
      {"<enable_isocontextualization/>\n<enable_cache_disk/>\n",
       {"vm_isocontext.iso"},
       E_FILE_MISSING,
       "vm_cache.vdi cannot be read, so no VM is created: open('"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    job(c.settings);
    for (const char* f : {"vm_image.vdi", "vm_isocontext.iso", "vm_cache.vdi"}) {
      unlink(slot.path(f).c_str());
      rmdir(slot.path(f).c_str());
    }
    for (std::string f : c.present) {
      if (f.back() == '/') {
        ASSERT_EQ(mkdir(slot.path(f.substr(0, f.size() - 1)).c_str(), 0700), 0);
      } else {
        guest("idle\n", f);
      }
    }
    forget_calls();
    lib_test::StderrCapture log;
    EXPECT_EQ(vm.run(false), c.rc);
    const std::string text = log.text();
    EXPECT_NE(text.find(std::string("ERROR: The job's disk image ") + c.line), std::string::npos)
        << text;
    EXPECT_EQ(lib_test::count_of(text, "\n"), 1) << "one line: " << text;
    EXPECT_TRUE(calls_with({"createvm"}).empty());
    EXPECT_TRUE(calls_with({"storageattach"}).empty());
  }
}

TEST_F(FloppyChannelTest, NoChannelWithoutTheSettingOrTheVm) {
  GK_RUN_SCALED();
  std::string out = "kept";
  // The job does not use the floppy, even though an image lies in the slot.
  job("");
  slot.write("vm_floppy_3.img", std::string(28672, '\0'));
  EXPECT_EQ(vm.write_floppy("text"), 1);
  EXPECT_EQ(vm.read_floppy(out), 1);
  EXPECT_EQ(slot.read("vm_floppy_3.img"), std::string(28672, '\0'));
  // The job uses it, but there is no VM of this job in the slot (an image
  // left by something else is not the channel).
  job("<enable_floppyio/>\n");
  EXPECT_EQ(vm.write_floppy("text"), 1);
  EXPECT_EQ(vm.read_floppy(out), 1);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(slot.read("vm_floppy_3.img"), std::string(28672, '\0'));
  EXPECT_TRUE(calls().empty());
}

// The marker that tells a finished VM from one whose build was cut short:
// when it cannot be made the VM is not built, and when it cannot be removed
// the VM is not started (a restart would take the finished VM for an
// unfinished one and remove it, snapshots and all).
class BuildMarkerTest : public vm_test::ControllerTest {
 protected:
  int run_bound_to_file_modes(std::string& log_text) {
    lib_test::FileModesBind bound;
    EXPECT_TRUE(bound.ok());
    lib_test::StderrCapture log;
    int rc = vm.run(false);
    log_text = log.text();
    return rc;
  }
};

TEST_F(BuildMarkerTest, MarkerThatCannotBeRemovedEndsRunBeforeTheStart) {
  GK_RUN_SCALED();
  job("");
  guest("boot 1\nidle\n");
  // Left by a start killed before its VM was registered; the slot then
  // refuses deletions.
  slot.write("vbox_vm_building", "");
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  std::string text;
  int rc = run_bound_to_file_modes(text);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(rc, E_UNLINK);
  EXPECT_NE(text.find("ERROR: Cannot remove the build marker: unlink('" + dir +
                      "/vbox_vm_building'): Permission denied"),
            std::string::npos)
      << text;
  EXPECT_FALSE(calls_with({"createvm"}).empty());
  EXPECT_TRUE(calls_with({"startvm"}).empty());
  vm.cleanup();
}

TEST_F(BuildMarkerTest, MarkerThatCannotBeMadeStopsTheBuild) {
  GK_RUN_SCALED();
  job("");
  guest("boot 1\nidle\n");
  ASSERT_EQ(symlink((dir + "/gone/marker").c_str(), (dir + "/vbox_vm_building").c_str()), 0);
  lib_test::StderrCapture log;
  EXPECT_EQ(vm.run(false), E_FOPEN);
  EXPECT_NE(log.text().find("ERROR: Cannot create the build marker: open('" + dir +
                            "/vbox_vm_building'): No such file or directory"),
            std::string::npos);
  EXPECT_TRUE(calls_with({"createvm"}).empty());
}

class RunStepsTest : public vm_test::ControllerTest {
 protected:
  void idle_job() {
    job("<enable_floppyio/>\n<enable_shared_directory/>\n");
    guest("boot 1\nidle\n");
  }
};

// How run() ends at each of its steps: the code, the step it records, and
// whether a failed start left a log of its own. A registration check
// without an answer is asked again; only "not found" leads to creation.
TEST_F(RunStepsTest, RecordsTheStepThatFailed) {
  GK_RUN_SCALED();
  const int lost = static_cast<int>(0x800706BAu);
  struct Case {
    const char* name;
    bool built_before;  // the VM was built and started once (it has a log)
    const char* rules;
    bool restore;
    int rc;
    RUN_STEP step;
    bool wrote_log;
    int queries;  // "showvminfo" calls before the first createvm, restore or start
  } cases[] = {
      {"one lost answer to the registration check", false,
       "nth 1 showvminfo => error RPC_S_SERVER_UNAVAILABLE\n", false, 0, RUN_STEP_NONE, false, 2},
      {"an empty answer to the registration check", false, "nth 1 showvminfo => silent\n", false, 0,
       RUN_STEP_NONE, false, 2},
      {"the service stays lost", false, "always showvminfo => error RPC_S_SERVER_UNAVAILABLE\n",
       false, lost, RUN_STEP_REGISTRATION_CHECK, false, 6},
      {"the restore fails", true, "always snapshot restorecurrent => error VBOX_E_FILE_ERROR\n",
       true, static_cast<int>(0x80bb0004u), RUN_STEP_RESTORE, false, 2},
      {"the tool refuses the start", true, "always startvm => error VBOX_E_INVALID_VM_STATE\n",
       false, static_cast<int>(0x80bb0002u), RUN_STEP_START, false, 2},
      {"the power-up fails", true, "always startvm => powerup-fail VERR_NO_MEMORY\n", false,
       static_cast<int>(0x80004005u), RUN_STEP_START, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rules("");
    idle_job();
    if (c.built_before) {
      ASSERT_EQ(vm.run(false), 0);
      ASSERT_EQ(vm.poweroff(), 0);
      ASSERT_TRUE(slot.exists(std::string(kVm) + "/Logs/VBox.log"));
    }
    rules(c.rules);
    forget_calls();
    EXPECT_EQ(vm.run(c.restore), c.rc);
    EXPECT_EQ(vm.run_failed_step, c.step);
    EXPECT_EQ(vm.start_wrote_vm_log, c.wrote_log);
    int checks = 0;
    for (const std::string& call : calls()) {
      if (call.find("[createvm]") != std::string::npos ||
          call.find("[restorecurrent]") != std::string::npos ||
          call.find("[startvm]") != std::string::npos)
        break;
      if (call.find("[showvminfo]") != std::string::npos) checks++;
    }
    EXPECT_EQ(checks, c.queries);
    EXPECT_EQ(calls_with({"createvm"}).empty(), c.built_before || c.rc != 0);
    rules("");
    vm.cleanup();
  }
}

// A VM saved by someone else (a host that saves its VMs when it shuts
// down) goes on from its saved state: restoring the current snapshot would
// throw away the guest's work since then.
TEST_F(RunStepsTest, ASavedVmIsResumedNotRestored) {
  GK_RUN_SCALED();
  job("<enable_shared_directory/>\n");
  guest("boot 1\nwrite shared/before \"1\"\nwait-resume\nwrite shared/resumed \"1\"\nidle\n");
  ASSERT_EQ(vm.run(false), 0);
  ASSERT_TRUE(wait_for(dir + "/shared/before"));
  std::string out;
  ASSERT_EQ(vm_test::run_tool({"controlvm", kVm, "savestate"}, out), 0) << out;
  ASSERT_EQ(vm.poll(false), 0);
  EXPECT_TRUE(vm.is_saved);
  EXPECT_TRUE(vm.is_state_known);
  EXPECT_FALSE(vm.is_online);

  vboxmanage::VBOX_VM restarted;
  set_up_like_the_driver(restarted);
  ASSERT_EQ(restarted.parse(), 0);
  forget_calls();
  lib_test::StderrCapture log;
  ASSERT_EQ(restarted.run(true), 0);
  EXPECT_TRUE(calls_with({"restorecurrent"}).empty());
  EXPECT_NE(log.text().find("Resuming VM from its saved state."), std::string::npos);
  EXPECT_TRUE(wait_for(dir + "/shared/resumed")) << "the guest went on where it was saved";
  restarted.cleanup();
}

TEST(PlatformLaunch, NoneOnThisPlatform) {
  vboxmanage::VBOX_VM vm;
  EXPECT_EQ(vm.platform_launch(), E_EXEC);
}

// The front end started directly: its argument vector, the process id it
// leaves, the trace record, and a program that cannot be run.
TEST(LaunchVmProcess, StartsTheFrontEndOrSaysWhyNot) {
  lib_test::ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  lib_test::TempDir bin;
  // A front end that writes its arguments where the test can read them.
  const std::string front_end = bin.path() + "/VboxHeadless.exe";
  ASSERT_TRUE(lib_test::write_file(
      front_end, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > args\n"));
  ASSERT_EQ(chmod(front_end.c_str(), 0755), 0);
  vm_test::ScopedEnv path("PATH", bin.path() + ":/bin:/usr/bin");

  vboxmanage::VBOX_VM vm;
  vm.machine_name = "tavix_0123456789abcdef";
  ASSERT_EQ(vm.launch_vm_process(), 0);
  ASSERT_GT(vm.vm_process_pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(vm.vm_process_pid, &status, 0), vm.vm_process_pid);
  EXPECT_EQ(slot.read("args"), "[--startvm][tavix_0123456789abcdef][--vrde][config]");
  EXPECT_NE(slot.read("vbox_trace.txt")
                .find("\nCommand: VboxHeadless.exe --startvm tavix_0123456789abcdef --vrde config"
                      "\nExit Code: 0\nOutput:\n\n"),
            std::string::npos);

  // The windowed front end is not there: the failure is said and returned.
  vm.run_headless = false;
  vm.vm_process_pid = 0;
  lib_test::StderrCapture log;
  EXPECT_NE(vm.launch_vm_process(), 0);
  EXPECT_EQ(vm.vm_process_pid, 0);
  EXPECT_EQ(log.after("): "),
            (std::vector<std::string>{"Status Report: Launching virtualbox/vboxheadless failed!.",
                                      "        Error: No such file or directory (2)"}));
  EXPECT_NE(slot.read("vbox_replay.txt")
                .find("VirtualBox.exe --startvm tavix_0123456789abcdef --no-startvm-errormsgbox\n"),
            std::string::npos);
}

}  // namespace

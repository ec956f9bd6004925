// The controller's readers of tool output and of the VM log, fed with what
// real hosts printed (vm/testdata, names as captured) and with the files
// derived from the documented formats where no capture exists. A
// recording runner answers the commands, so nothing is started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/error_codes.h"
#include "lib/lib_test_util.h"
#include "vm/hypervisor_logs.h"
#include "vm/recording_runner.h"
#include "vm/vbox_base.h"
#include "vm/vm_test_util.h"

namespace {

using vm_test::sample;

class CapturedOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slot.ok());
    vm.runner = &runner;
    vm.hypervisor_version = "7.0.6";
  }

  // A controller for the VM named in the capture, answered with `file`.
  void answer(const std::string& match, const std::string& file, int code = VBM_CODE_FROM_OUTPUT) {
    std::string text = sample(file);
    ASSERT_FALSE(text.empty()) << file;
    runner.answer(match, text, code);
  }

  // The identifiers the recorded "snapshot ... delete" commands named, in
  // order.
  std::vector<std::string> deleted_snapshots() const {
    std::vector<std::string> out;
    for (const RECORDED_COMMAND& c : runner.commands()) {
      if (c.args.size() == 4 && c.args[0] == "snapshot" && c.args[2] == "delete")
        out.push_back(c.args[3]);
    }
    return out;
  }

  lib_test::ScopedSlot slot;
  RECORDING_RUNNER runner;
  vboxmanage::VBOX_VM vm;
};

// showvminfo --machinereadable: the state poll reads and the name line the
// registration check looks for.
TEST_F(CapturedOutputTest, MachineReadableInfo) {
  const struct {
    const char* file;
    const char* name;  // of the VM in the capture
    bool online, crashed;
  } cases[] = {
      {"showvminfo-mr-7.0-poweroff.txt", "manjaro-gnome-x64-full-clean", false, false},
      {"showvminfo-mr-6.x-running-windows-head.txt", "minikube", true, false},
      {"showvminfo-mr-7.0-onlinesnapshotting-derived.txt", "manjaro-gnome-x64-full-clean", true,
       false},
      {"showvminfo-mr-7.0-aborted-saved-derived.txt", "manjaro-gnome-x64-full-clean", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RECORDING_RUNNER fresh;
    runner = fresh;
    answer("showvminfo", c.file);
    vm.master_name = vm.machine_name = c.name;
    vm.is_online = !c.online;
    vm.is_crashed = !c.crashed;
    vm.is_paused = vm.is_saving = vm.is_restoring = true;
    EXPECT_EQ(vm.poll(false), 0);
    EXPECT_EQ(vm.is_online, c.online);
    EXPECT_EQ(vm.is_crashed, c.crashed);
    EXPECT_FALSE(vm.is_paused || vm.is_saving || vm.is_restoring);

    lib_test::StderrCapture log;
    EXPECT_EQ(vm.check_registration(), 0);
    EXPECT_EQ(log.text(), "") << "the name line was found";
  }
}

TEST_F(CapturedOutputTest, MachineNotFound) {
  answer("showvminfo", "showvminfo-notfound.txt");
  vm.master_name = vm.machine_name = "windows7";
  lib_test::StderrCapture log;
  EXPECT_EQ(vm.check_registration(), E_NOT_FOUND);
  vm.is_online = true;
  EXPECT_EQ(vm.poll(true), E_EXEC);
  EXPECT_TRUE(vm.is_online) << "a failed query leaves the flags";
  EXPECT_EQ(log.text(), "") << "a VM that is not registered is no error";
}

// snapshot list: which snapshots the walk deletes, in which order.
TEST_F(CapturedOutputTest, SnapshotListings) {
  const std::string one = "f1641156-7c15-4a98-9b5a-9567718e4d46";
  const std::string older = "31863d6f-8d58-4d58-aa2e-01aed147602c";
  const std::string s1 = "11111111-1111-1111-1111-111111111111",
                    s2 = "22222222-2222-2222-2222-222222222222",
                    s3 = "33333333-3333-3333-3333-333333333333";
  const struct {
    const char* file;
    bool delete_all;
    std::vector<std::string> deleted;
  } cases[] = {
      {"snapshot-list-7.2-one.txt", false, {}},
      {"snapshot-list-7.2-one.txt", true, {one}},
      {"snapshot-list-older-desc-newline.txt", false, {}},
      {"snapshot-list-older-desc-newline.txt", true, {older}},
      {"snapshot-list-none.txt", true, {}},
      {"snapshot-list-nested-derived.txt", false, {s2, s1}},
      {"snapshot-list-nested-derived.txt", true, {s3, s2, s1}},
  };
  vm.machine_name = "tavix_0123456789abcdef";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.delete_all ? " all" : " stale"));
    RECORDING_RUNNER fresh;
    runner = fresh;
    answer("snapshot list", c.file);
    EXPECT_EQ(vm.delete_stale_snapshots(c.delete_all), 0);
    EXPECT_EQ(deleted_snapshots(), c.deleted);
  }
}

// showhdinfo: is the job's disk known, and which VM holds it.
TEST_F(CapturedOutputTest, MediumInfo) {
  vm.disk_image_file = "vm_image.vdi";
  const struct {
    const char* file;
    int code;  // the answer's code; VBM_CODE_FROM_OUTPUT reads it from the text
    bool known;
  } cases[] = {
      {"showmediuminfo-in-use.txt", VBM_CODE_FROM_OUTPUT, true},
      {"showhdinfo-file-not-found.txt", VBM_CODE_FROM_OUTPUT, false},
      // The text alone rules the disk out, whatever the code.
      {"showhdinfo-file-not-found.txt", 0, false},
      {"startvm-medium-uuid-mismatch.txt", 0, false},
      {"showvminfo-notfound.txt", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.code));
    RECORDING_RUNNER fresh;
    runner = fresh;
    answer("showhdinfo", c.file, c.code);
    EXPECT_EQ(vm.check_hdd_registration(), c.known);
  }

  // The VM that uses the disk is removed by its UUID, its media kept.
  RECORDING_RUNNER fresh;
  runner = fresh;
  answer("showhdinfo", "showmediuminfo-in-use.txt");
  runner.answer("snapshot list", "This machine does not have any snapshots\n");
  EXPECT_EQ(vm.remove_stale_vm(), 0);
  const std::string uuid = "3338da73-9c7d-415d-b91d-a2046810f79b";
  EXPECT_EQ(vm.machine_name, uuid);
  EXPECT_EQ(runner.count("unregistervm " + uuid + " --delete"), 1);
  EXPECT_EQ(runner.count("closemedium disk"), 1);
  EXPECT_EQ(runner.count("closemedium --delete"), 0);
}

// The VM process's id from the header of VBox.log.
TEST_F(CapturedOutputTest, ProcessIdFromTheVmLog) {
  const struct {
    std::string text;
    int rc, pid;
  } cases[] = {
      {sample("vboxlog-header-5.2-linux-headless.txt"), 0, 8216},
      {sample("vboxlog-header-6.0-linux-gui.txt"), 0, 15062},
      {sample("vboxlog-header-7.2-linux-gui.txt"), 0, 12875},
      {"00:00:00.036139 Process ID: 4711\r\n", 0, 4711},
      {sample("vboxlog-guest-log-lines.txt"), E_NOT_FOUND, 0},
      {"00:00:00.036139 Process ID: \r\n", E_NOT_FOUND, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    ASSERT_FALSE(c.text.empty());
    // The parse alone: whether a living process of that id is this VM's
    // is the run-control tests' matter.
    int pid = 0;
    EXPECT_EQ(hypervisor_process_id(c.text, pid) ? 0 : E_NOT_FOUND, c.rc);
    EXPECT_EQ(pid, c.pid);
  }
}

// debugvm statistics: every counter of the pattern is summed.
TEST_F(CapturedOutputTest, NetworkCounters) {
  vm.machine_name = "tavix_0123456789abcdef";
  answer("debugvm statistics /Devices/*/ReceiveBytes", "debugvm-statistics-receive-derived.txt");
  answer("debugvm statistics /Devices/*/TransmitBytes",
         "debugvm-statistics-transmit-two-nics-derived.txt");
  double received = -1, sent = -1;
  EXPECT_EQ(vm.network_bytes_received(received), 0);
  EXPECT_EQ(vm.network_bytes_sent(sent), 0);
  EXPECT_EQ(received, 79582107);
  EXPECT_EQ(sent, 1647188 + 2048);
}

}  // namespace

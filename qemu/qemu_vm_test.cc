// The QEMU controller against the real qemu-system-x86_64, with TCG and a
// blank disk: QEMU runs its firmware, which finds nothing to boot, so
// everything the controller does to the VM process can be seen without a
// guest. What needs a guest is tested end to end (tests/).
#include "qemu/qemu_vm.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/lib_test_util.h"
#include "lib/proc_util.h"
#include "qemu/json_fields.h"
#include "qemu/pseudo_file.h"
#include "qemu/qemu_record.h"
#include "qemu/qemu_test_support.h"
#include "qemu/qemu_tool.h"
#include "vm/orphan_sweep.h"
#include "vm/recorded_vms.h"

namespace {

using qemu::QEMU_VM;

const char kVm[] = "tavix_qemutest";

class QemuVmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qemu_test::qemu_installed()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    setenv("GUESTKEEPER_QEMU_ACCEL", "tcg", 1);
    ASSERT_TRUE(slot_.ok());
    ASSERT_EQ(mkdir("shared", 0755), 0);
    // The record of guestkeeper's VMs goes there, not into the user's own.
    setenv("VBOX_USER_HOME", slot_.path("home").c_str(), 1);
  }

  // The record's entries, as a later guestkeeper's sweep reads them.
  std::vector<RECORDED_VM> recorded() {
    std::vector<RECORDED_VM> out;
    edit_recorded_vms(slot_.path("home"), [&out](std::vector<RECORDED_VM>& e) {
      out = e;
      return false;
    });
    return out;
  }
  void TearDown() override {
    // Whatever the test did: no QEMU of it may outlive it.
    QEMU_RECORD r;
    if (read_qemu_record(std::string(kVm) + "/qemu_vm.json", r) == 0) {
      qemu_test::KILL_AT_END(r.pid).kill_now();
    }
  }

  // A disk image of the given format, blank.
  void make_disk(const char* format, const char* name = "vm_image.vdi") {
    std::string out;
    ASSERT_EQ(run_qemu_tool({"qemu-img", "create", "-q", "-f", format, name, "16M"}, out, 60), 0)
        << out;
  }

  // Set up as the driver sets a controller up.
  void configure(QEMU_VM& vm) {
    vm.master_name = kVm;
    vm.disk_image_file = "vm_image.vdi";
    vm.floppy_image_file = "vm_floppy_0.img";
    vm.enable_floppyio = true;
    vm.enable_shared_directory = true;
    vm.memory_size_mb = 64;
    vm.cpu_count_text = "1";
    vm.first_sign_of_life_seconds = 0;
    ASSERT_EQ(vm.initialize(), 0);
  }

  std::vector<std::string> snapshots() {
    std::string out;
    EXPECT_EQ(
        run_qemu_tool({"qemu-img", "info", "-U", "--output=json", std::string(kVm) + "/disk.qcow2"},
                      out, 60),
        0)
        << out;
    std::vector<std::string> tags;
    const nlohmann::json info = nlohmann::json::parse(out, nullptr, false);
    const nlohmann::json& list = json_field(info, "snapshots");
    if (list.is_array()) {
      for (const auto& s : list) tags.push_back(json_string(s, "name"));
    }
    return tags;
  }

  lib_test::ScopedSlot slot_;
};

TEST_F(QemuVmTest, LifeCycleAcrossAKilledGuestkeeper) {
  make_disk("vdi");
  lib_test::StderrCapture capture;
  std::unique_ptr<QEMU_VM> vm(new QEMU_VM());
  configure(*vm);
  ASSERT_EQ(vm->run(false), 0);
  qemu_test::KILL_AT_END first(vm->vm_process_pid);
  const int pid = vm->vm_process_pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(getsid(pid), pid) << "QEMU leads a session of its own";
  QEMU_RECORD record;
  ASSERT_EQ(read_qemu_record(std::string(kVm) + "/qemu_vm.json", record), 0);
  EXPECT_EQ(record.pid, pid);
  EXPECT_EQ(record.disk_format, "vdi");
  EXPECT_EQ(record.qmp_socket, std::string(kVm) + "/qmp.sock");
  // Outside the slot too, with what a sweep needs to know it is this QEMU.
  std::vector<RECORDED_VM> outside = recorded();
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0].controller, "qemu");
  EXPECT_EQ(outside[0].name, kVm);
  EXPECT_EQ(outside[0].slot, slot_.dir());
  EXPECT_EQ(outside[0].pid, pid);
  EXPECT_TRUE(is_recorded_qemu_process(outside[0]));

  ASSERT_EQ(vm->poll(true), 0);
  EXPECT_TRUE(vm->is_online);
  EXPECT_FALSE(vm->is_paused);
  ASSERT_EQ(vm->pause(), 0);
  ASSERT_EQ(vm->poll(true), 0);
  EXPECT_TRUE(vm->is_online && vm->is_paused);
  ASSERT_EQ(vm->resume(), 0);
  ASSERT_EQ(vm->poll(true), 0);
  EXPECT_TRUE(vm->is_online && !vm->is_paused);

  ASSERT_EQ(vm->create_snapshot(12.7), 0);
  EXPECT_EQ(snapshots(), std::vector<std::string>{"tavix_12"});
  EXPECT_FALSE(vm->is_paused) << "running again after the snapshot";
  ASSERT_EQ(vm->create_snapshot(30.2), 0);
  EXPECT_EQ(snapshots(), std::vector<std::string>{"tavix_30"}) << "the older one deleted";
  EXPECT_EQ(vm->write_floppy("hello"), 0);
  EXPECT_GT(vm->vm_cpu_time(), 0);

  // guestkeeper killed: QEMU runs on. The next run of the job powers it off
  // and resumes from the snapshot.
  vm.reset();
  ASSERT_TRUE(process_alive(pid));
  QEMU_VM again;
  configure(again);
  ASSERT_EQ(again.run(true), 0);
  qemu_test::KILL_AT_END second(again.vm_process_pid);
  for (int i = 0; i < 100 && process_alive(pid); ++i) usleep(20000);
  EXPECT_FALSE(process_alive(pid)) << "the old QEMU was powered off";
  EXPECT_NE(again.vm_process_pid, pid);
  ASSERT_EQ(again.poll(false), 0);
  EXPECT_TRUE(again.is_online);

  const int second_pid = again.vm_process_pid;
  EXPECT_EQ(again.poweroff(), 0);
  EXPECT_FALSE(process_alive(second_pid));
  ASSERT_EQ(recorded().size(), 1u);
  EXPECT_EQ(recorded()[0].pid, second_pid) << "each start updates the entry";
  EXPECT_EQ(again.deregister_vm(true), 0);
  EXPECT_TRUE(recorded().empty());
  EXPECT_FALSE(entry_exists(kVm));
  EXPECT_FALSE(entry_exists("vm_image.vdi"));
  EXPECT_FALSE(entry_exists("vm_floppy_0.img"));
  const std::string log = capture.text();
  for (const char* line : {"Converting the disk image vm_image.vdi (vdi)", "Powering off VM.",
                           "Restore from previously saved snapshot.", "Restore completed.",
                           "Successfully stopped VM."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("Error in"), std::string::npos) << log;
}

// A QEMU of the VM left by a killed guestkeeper that the next start's
// state query did not see (its QMP answered nothing, or another command's
// answer) must not run on beside a second QEMU on the same disk.
TEST_F(QemuVmTest, StartEndsAQemuOfTheVmThatStillRuns) {
  make_disk("raw");
  lib_test::StderrCapture capture;
  std::unique_ptr<QEMU_VM> vm(new QEMU_VM());
  configure(*vm);
  ASSERT_EQ(vm->run(false), 0);
  const int pid = vm->vm_process_pid;
  qemu_test::KILL_AT_END first(pid);
  vm.reset();  // guestkeeper killed: QEMU runs on
  QEMU_VM again;
  configure(again);
  ASSERT_EQ(again.start(), 0);  // straight to the start: no state query, no power-off
  qemu_test::KILL_AT_END second(again.vm_process_pid);
  for (int i = 0; i < 100 && process_alive(pid); ++i) usleep(20000);
  EXPECT_FALSE(process_alive(pid)) << "the earlier QEMU was ended";
  EXPECT_NE(again.vm_process_pid, pid);
  ASSERT_EQ(again.poll(false), 0);
  EXPECT_TRUE(again.is_online) << "the new QEMU has the disk";
  EXPECT_EQ(again.poweroff(), 0);
  const std::string log = capture.text();
  EXPECT_NE(log.find("A QEMU of this VM still runs (PID " + std::to_string(pid) +
                     "); powering it off before the start."),
            std::string::npos)
      << log;
  again.deregister_vm(true);
}

TEST_F(QemuVmTest, AQemuThatDiesIsACrash) {
  make_disk("qcow2");
  lib_test::StderrCapture capture;
  QEMU_VM vm;
  configure(vm);
  ASSERT_EQ(vm.run(false), 0);
  qemu_test::KILL_AT_END guard(vm.vm_process_pid);
  ASSERT_EQ(vm.poll(true), 0);
  // Killed, not reaped: the controller collects it as its child.
  ASSERT_EQ(kill(vm.vm_process_pid, SIGKILL), 0);
  for (int i = 0; i < 100 && process_alive(vm.vm_process_pid); ++i) usleep(20000);
  ASSERT_EQ(vm.poll(true), 0);
  EXPECT_FALSE(vm.is_online);
  EXPECT_TRUE(vm.is_crashed);
  const std::string log = capture.text();
  EXPECT_NE(log.find("VM state change detected. (old = 'running', new = 'gone')"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("QEMU was ended by signal 9."), std::string::npos) << log;
}

TEST_F(QemuVmTest, StartFailures) {
  static const struct {
    const char* name;
    const char* disk_format;  // null: a qcow2 header QEMU cannot open
    double memory_mb;
    int rc;
    const char* log_line;
    bool out_of_memory;
  } cases[] = {
      {"disk QEMU cannot open", nullptr, 64, E_FILE_MISSING, "Could not open", false},
      {"too little host memory", "raw", 1e9, E_EXEC, "ERROR: The host has", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.disk_format) {
      make_disk(c.disk_format);
    } else {
      slot_.write("vm_image.vdi", std::string("QFI\xfb\0\0\0\3", 8) + std::string(4096, 'x'));
    }
    lib_test::StderrCapture capture;
    QEMU_VM vm;
    configure(vm);
    vm.memory_size_mb = c.memory_mb;
    EXPECT_EQ(vm.run(false), c.rc);
    EXPECT_EQ(vm.vm_process_pid, 0) << "no QEMU started";
    std::string qemu_log;
    vm.read_vm_log(qemu_log, false, 0);
    const std::string log = capture.text() + qemu_log;
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    vm.poll(false);
    EXPECT_EQ(vm.is_out_of_memory(), c.out_of_memory);
    vm.deregister_vm(true);
  }
}

TEST_F(QemuVmTest, DiskWithABackingFileIsRefused) {
  make_disk("raw", "base.img");
  std::string out;
  ASSERT_EQ(run_qemu_tool({"qemu-img", "create", "-q", "-f", "qcow2", "-b", "base.img", "-F", "raw",
                           "vm_image.vdi"},
                          out, 60),
            0)
      << out;
  lib_test::StderrCapture capture;
  QEMU_VM vm;
  configure(vm);
  EXPECT_EQ(vm.create_vm(), E_INVALID_PARAMETER);
  EXPECT_NE(capture.text().find("refers to a backing file"), std::string::npos);
}

TEST_F(QemuVmTest, CpuLimitThroughTheProcessesOwnGroupOrNotApplied) {
  make_disk("raw");
  lib_test::StderrCapture capture;
  QEMU_VM vm;
  configure(vm);
  ASSERT_EQ(vm.run(false), 0);
  qemu_test::KILL_AT_END guard(vm.vm_process_pid);
  const int rc = vm.set_cpu_usage(50);
  const int again = vm.set_cpu_usage(40);
  const std::string groups =
      read_pseudo_file("/proc/" + std::to_string(vm.vm_process_pid) + "/cgroup");
  const std::string group = std::string("guestkeeper_") + kVm;
  if (rc == 0) {
    EXPECT_EQ(again, 0);
    EXPECT_NE(groups.find("/" + group), std::string::npos) << groups;
  } else {
    EXPECT_EQ(groups.find(group), std::string::npos) << "not applied means not applied";
  }
  EXPECT_EQ(vm.poweroff(), 0);
  const std::string log = capture.text();
  const size_t note = log.find("NOTE: The CPU limit is not applied");
  if (rc == 0) {
    EXPECT_EQ(note, std::string::npos) << log;
  } else {
    ASSERT_NE(note, std::string::npos) << log;
    EXPECT_EQ(log.find("NOTE: The CPU limit is not applied", note + 1), std::string::npos)
        << "logged once";
  }
  vm.deregister_vm(true);
}

// How many descriptors of process `pid` are open on `path`.
int opens_of(int pid, const std::string& path) {
  char wanted[PATH_MAX];
  if (!realpath(path.c_str(), wanted)) return -1;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    char target[PATH_MAX];
    ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    n += len > 0 && std::string(target, static_cast<size_t>(len)) == wanted;
  }
  if (d) closedir(d);
  return n;
}

// A guest polls the floppy channel, so host writes land while it reads the
// drive. A medium change announced then loses the guest's read in flight
// for good (Linux's floppy driver under QEMU): the image is only rewritten.
// QEMU holds the drive's image open once; a medium change would open it
// again for the new medium.
TEST_F(QemuVmTest, FloppyWritesChangeNoMediumUnderTheGuest) {
  make_disk("raw");
  QEMU_VM vm;
  configure(vm);
  ASSERT_EQ(vm.run(false), 0);
  qemu_test::KILL_AT_END guard(vm.vm_process_pid);
  ASSERT_EQ(opens_of(vm.vm_process_pid, "vm_floppy_0.img"), 1);
  for (const char* text : {"first", "second"}) {
    ASSERT_EQ(vm.write_floppy(text), 0);
    EXPECT_NE(lib_test::read_file("vm_floppy_0.img").find(text), std::string::npos) << text;
    EXPECT_EQ(opens_of(vm.vm_process_pid, "vm_floppy_0.img"), 1) << "the medium changed";
  }
  EXPECT_EQ(vm.poweroff(), 0);
  vm.deregister_vm(true);
}

// KVM that opens but runs no guest shows only this: QEMU runs, the guest
// prints nothing and writes nothing. The blank disk's firmware does the
// same (it finds nothing to boot and prints nothing on the serial port).
TEST_F(QemuVmTest, AGuestWithoutSignOfLifeIsATemporaryFailureWithANote) {
  make_disk("raw");
  lib_test::StderrCapture capture;
  QEMU_VM vm;
  configure(vm);
  vm.first_sign_of_life_seconds = 2;
  EXPECT_EQ(vm.run(false), E_TIMEOUT);
  const int pid = vm.vm_process_pid;
  qemu_test::KILL_AT_END guard(pid);
  EXPECT_FALSE(process_alive(pid)) << "the silent VM is powered off";
  const std::string log = capture.text();
  for (const char* line : {"ERROR: The VM showed no sign of life within 2 seconds of its start",
                           "NOTE: QEMU started the virtual machine, but its guest never ran.",
                           "VM failed to start."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  vm.deregister_vm(true);
}

// A host without usable KVM (here: the controller pointed at a device
// that is missing) is not ready, and the volunteer reads what to do.
TEST_F(QemuVmTest, NoUsableKvmIsAHostNotReadyWithANote) {
  unsetenv("GUESTKEEPER_QEMU_ACCEL");  // KVM, as on a volunteer's host
  QEMU_VM vm;
  configure(vm);
  vm.kvm_device = slot_.path("no-kvm");
  lib_test::StderrCapture capture;
  std::string reason;
  EXPECT_FALSE(vm.check_host_ready(reason));
  EXPECT_NE(reason.find("open('" + vm.kvm_device + "'): No such file or directory"),
            std::string::npos)
      << reason;
  const std::string log = capture.text();
  for (const std::string& line :
       {std::string("NOTE: This job runs its virtual machine under QEMU with KVM"),
        "The KVM device " + vm.kvm_device + " does not exist.",
        std::string("This job will be retried later.")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(vm.vm_process_pid, 0) << "no QEMU started";
}

// On a host without a control group the VM may have (here: a mount table
// whose cgroup2 hierarchy is a plain directory), and under user-mode
// networking, the limits are not applied: said once, never pretended.
TEST_F(QemuVmTest, LimitsThatCannotBeAppliedAreLoggedOnceAndNotFaked) {
  make_disk("raw");
  ASSERT_EQ(mkdir("no-cgroup", 0755), 0);
  slot_.write("mounts", "cgroup2 " + slot_.path("no-cgroup") + " cgroup2 rw,nosuid 0 0\n");
  lib_test::StderrCapture capture;
  QEMU_VM vm;
  configure(vm);
  vm.cgroup_mounts = slot_.path("mounts");
  ASSERT_EQ(vm.run(false), 0);
  qemu_test::KILL_AT_END guard(vm.vm_process_pid);
  EXPECT_NE(vm.set_cpu_usage(50), 0);
  EXPECT_NE(vm.set_cpu_usage(40), 0);
  EXPECT_EQ(vm.set_cpu_usage(100), 0) << "no limit: nothing to apply, nothing refused";
  EXPECT_NE(vm.set_network_usage(100), 0);
  EXPECT_NE(vm.set_network_usage(200), 0);
  EXPECT_EQ(vm.set_network_usage(0), 0);
  double sent = -1, received = -1;
  EXPECT_EQ(vm.network_bytes_sent(sent), 0);
  EXPECT_EQ(vm.network_bytes_received(received), 0);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(received, 0);
  const std::string groups =
      read_pseudo_file("/proc/" + std::to_string(vm.vm_process_pid) + "/cgroup");
  EXPECT_EQ(groups.find("guestkeeper_"), std::string::npos) << groups;
  EXPECT_EQ(vm.poweroff(), 0);
  const std::string log = capture.text();
  const std::string notes[] = {
      {"NOTE: The CPU limit is not applied: no control group of its own for the VM (cgroup v2: "
       "open('" +
       slot_.path("no-cgroup") + "/cgroup.subtree_control'): No such file or directory"},
      {"NOTE: The network limit is not applied: QEMU's user-mode networking has no bandwidth "
       "limit."},
      {"NOTE: Network traffic is reported as 0 bytes: QEMU's user-mode networking does not count "
       "it."},
  };
  for (const std::string& note : notes) {
    EXPECT_EQ(lib_test::count_of(log, note), 1) << note << "\n" << log;
  }
  vm.deregister_vm(true);
}

// The disk controller and the cache disk of the job are VirtualBox's:
// under QEMU the disk is an IDE disk and there is no cache disk, which the
// log says once, when the VM is made (and in the job checker's plan).
TEST(QemuVmDisks, DiskChoicesQemuDoesNotApplyAreLoggedOnce) {
  const char kController[] = "NOTE: The disk controller of the job";
  const char kCache[] =
      "NOTE: The cache disk (enable_cache_disk) is not applied under QEMU; the VM has no cache "
      "disk.";
  const struct {
    const char* name;
    const char* type;
    const char* model;
    bool cache_disk;
    const char* controller_note;  // null: none
  } cases[] = {
      {"the defaults: what QEMU has", "ide", "PIIX4", false, nullptr},
      {"the defaults in other case", "IDE", "piix4", false, nullptr},
      {"SATA", "sata", "IntelAhci", false,
       "NOTE: The disk controller of the job (vm_disk_controller_type 'sata', "
       "vm_disk_controller_model 'IntelAhci') is not applied under QEMU; the disk is attached to "
       "the machine's IDE controller."},
      {"another IDE model", "ide", "ICH6", false, "vm_disk_controller_model 'ICH6'"},
      {"cache disk", "ide", "PIIX4", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib_test::ScopedSlot slot;
    ASSERT_TRUE(slot.ok());
    QEMU_VM vm;
    vm.master_name = kVm;
    vm.disk_image_file = "vm_image.vdi";
    vm.memory_size_mb = 64;
    vm.cpu_count_text = "1";
    vm.make_floppy_image = false;  // the plan: nothing is made
    vm.vm_disk_controller_type = c.type;
    vm.vm_disk_controller_model = c.model;
    vm.enable_cache_disk = c.cache_disk;
    lib_test::StderrCapture capture;
    EXPECT_EQ(vm.create_vm(), 0);
    const std::string log = capture.text();
    EXPECT_EQ(lib_test::count_of(log, kController), c.controller_note ? 1 : 0) << log;
    if (c.controller_note) {
      EXPECT_NE(log.find(c.controller_note), std::string::npos) << log;
    }
    EXPECT_EQ(lib_test::count_of(log, kCache), c.cache_disk ? 1 : 0) << log;
  }
}

}  // namespace

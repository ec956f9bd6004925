// The start-up sweep of orphaned VMs, on the controller's side: which QEMU
// process it may stop (stand-in processes whose command line carries a
// QMP argument, no guest booted), which recorded VMs it leaves alone, and
// the VirtualBox VM's entry over its life (created, cleaned up).
#include "vm/orphan_sweep.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "lib/proc_identity.h"
#include "vm/controller_test_util.h"

namespace {

// A stand-in for a QEMU process: a shell that loops, with QEMU's QMP
// argument among its own. The caller reaps it.
pid_t start_fake_qemu(const std::string& qmp_argument) {
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    execl("/bin/sh", "sh", "-c", "while :; do sleep 0.05; done", "qemu-system-x86_64", "-qmp",
          qmp_argument.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Alive and not a zombie.
bool running(pid_t pid) {
  PROCESS_IDENTITY id;
  return read_process_identity(pid, id);
}

void end_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

RECORDED_VM recorded_qemu(const std::string& name, const std::string& slot, pid_t pid) {
  RECORDED_VM vm;
  vm.controller = RECORDED_QEMU;
  vm.id = vm.name = name;
  vm.slot = slot;
  vm.pid = pid;
  PROCESS_IDENTITY id;
  // The shell has exec'd once /proc shows its arguments.
  for (int i = 0; i < 200; ++i) {
    if (read_process_identity(pid, id) && id.arguments.size() > 3) break;
    usleep(10000);
  }
  vm.start_epoch = id.start_epoch;
  vm.qmp_argument = "unix:" + name + "/qmp.sock,";
  return vm;
}

TEST(OrphanedQemu, OnlyTheRecordedProcessIsStopped) {
  const std::string socket_argument = "unix:tavix_q/qmp.sock,server=on,wait=off";
  const struct {
    const char* name;
    std::function<void(RECORDED_VM&)> change;  // from the true record
    bool signalled;
    const char* done;
  } cases[] = {
      {"the VM's own process", [](RECORDED_VM&) {}, true, " stopped"},
      {"another VM's QMP argument", [](RECORDED_VM& vm) { vm.qmp_argument = "unix:tavix_r/"; },
       false, " had ended"},
      {"a process started at another time (its id reused)",
       [](RECORDED_VM& vm) { vm.start_epoch -= 5; }, false, " had ended"},
      {"no argument recorded to check", [](RECORDED_VM& vm) { vm.qmp_argument.clear(); }, false,
       " had ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = start_fake_qemu(socket_argument);
    ASSERT_GT(pid, 0);
    RECORDED_VM vm = recorded_qemu("tavix_q", "/nowhere", pid);
    c.change(vm);
    EXPECT_EQ(is_recorded_qemu_process(vm), c.signalled);
    std::string done;
    EXPECT_TRUE(stop_orphaned_qemu(vm, done)) << "no such VM runs any more";
    EXPECT_EQ(done, "its QEMU process " + std::to_string(pid) + c.done);
    EXPECT_EQ(running(pid), !c.signalled);
    end_and_reap(pid);
  }
  RECORDED_VM never;
  std::string done;
  EXPECT_TRUE(stop_orphaned_qemu(never, done));
  EXPECT_EQ(done, "it never ran");
}

class OrphanSweepTest : public vm_test::ControllerTest {
 protected:
  std::vector<RECORDED_VM> recorded() {
    std::vector<RECORDED_VM> out;
    edit_recorded_vms(hv.home(), [&out](std::vector<RECORDED_VM>& e) {
      out = e;
      return false;
    });
    return out;
  }
};

// A QEMU VM whose slot is gone is stopped and forgotten; one whose folder
// is still there (another slot's job) keeps running and stays recorded.
TEST_F(OrphanSweepTest, QemuOrphanIsStoppedAndNeighbourLeftAlone) {
  GK_RUN_SCALED();
  const std::string gone_slot = hv.dir() + "/slot_gone", kept_slot = hv.dir() + "/slot_kept";
  ASSERT_EQ(mkdir(kept_slot.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((kept_slot + "/tavix_kept").c_str(), 0700), 0);
  const pid_t orphan = start_fake_qemu("unix:tavix_gone/qmp.sock,server=on,wait=off");
  const pid_t neighbour = start_fake_qemu("unix:tavix_kept/qmp.sock,server=on,wait=off");
  ASSERT_EQ(record_vm(hv.home(), recorded_qemu("tavix_gone", gone_slot, orphan)), 0);
  ASSERT_EQ(record_vm(hv.home(), recorded_qemu("tavix_kept", kept_slot, neighbour)), 0);

  lib_test::StderrCapture log;
  vm.sweep_orphaned_vms();
  const std::string text = log.text();
  EXPECT_EQ(lib_test::count_of(text, "Removed orphaned VM "), 1) << text;
  EXPECT_NE(
      text.find("Removed orphaned VM tavix_gone (qemu tavix_gone) whose folder " + gone_slot +
                "/tavix_gone is gone: its QEMU process " + std::to_string(orphan) + " stopped.\n"),
      std::string::npos)
      << text;
  EXPECT_FALSE(running(orphan));
  EXPECT_TRUE(running(neighbour));
  std::vector<RECORDED_VM> left = recorded();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "tavix_kept");
  EXPECT_EQ(left[0].sweeper_pid, 0);
  end_and_reap(orphan);
  end_and_reap(neighbour);
}

// A VirtualBox orphan (its folder deleted, so registered only as
// "<inaccessible>") is removed once the hypervisor has unregistered it or
// said it has no such VM; an answer that says neither, or a refusal, keeps
// the entry for the next start.
TEST_F(OrphanSweepTest, VirtualBoxOrphanIsForgottenOnlyOnceTheHypervisorLetsItGo) {
  GK_RUN_SCALED();
  const std::string gone = hv.dir() + "/slot_gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  std::string out;
  ASSERT_EQ(vm_test::run_tool(
                {"createvm", "--name", "tavix_orphan", "--basefolder", gone, "--register"}, out),
            0)
      << out;
  std::string uuid;
  {
    emu::Session s(hv.home());
    uuid = s.find("tavix_orphan")->uuid;
  }
  emu::remove_tree(gone);
  RECORDED_VM orphan;
  orphan.controller = RECORDED_VIRTUALBOX;
  orphan.id = uuid;
  orphan.name = "tavix_orphan";
  orphan.slot = gone;
  orphan.media = {{"disk", gone + "/vm_image.vdi"}};
  RECORDED_VM unknown = orphan;
  unknown.id = "00000000-0000-0000-0000-000000000000";
  const struct {
    const char* name;
    std::string rules;
    RECORDED_VM vm;
    const char* outcome;  // what the line says; "" when it stays recorded
  } cases[] = {
      {"an empty answer", "always showvminfo => silent\n", orphan, ""},
      {"unregistering refused", "always unregistervm => error 0x80bb0007\n", orphan, ""},
      {"the orphan", "", orphan, "powered off, deregistered, its media closed"},
      {"a VM the hypervisor does not know", "", unknown, "no longer registered, its media closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules(c.rules);
    ASSERT_EQ(record_vm(hv.home(), c.vm), 0);
    lib_test::StderrCapture log;
    vm.sweep_orphaned_vms();
    const std::string text = log.text();
    const std::string which = "orphaned VM tavix_orphan (virtualbox " + c.vm.id +
                              ") whose folder " + gone + "/tavix_orphan is gone: ";
    std::vector<RECORDED_VM> left = recorded();
    if (*c.outcome) {
      EXPECT_NE(text.find("Removed " + which + c.outcome + ".\n"), std::string::npos) << text;
      EXPECT_TRUE(left.empty());
    } else {
      EXPECT_NE(text.find("WARNING: Could not remove " + which), std::string::npos) << text;
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].sweeper_pid, 0) << "the claim is given up";
      forget_vms(hv.home(), [](const RECORDED_VM&) { return true; });
    }
    emu::Session s(hv.home());
    EXPECT_EQ(s.find_inaccessible(uuid) != nullptr,
              std::string(c.name) != "the orphan" &&
                  std::string(c.name) != "a VM the hypervisor does not know");
  }
}

// Created: entered with the hypervisor's UUID and the media to close.
// Cleaned up: gone; but a VM the hypervisor would not unregister stays.
TEST_F(OrphanSweepTest, VirtualBoxVmIsRecordedFromCreationUntilItIsUnregistered) {
  GK_RUN_SCALED();
  job("<enable_floppyio/>\n");
  guest("idle\n");
  ASSERT_EQ(vm.create_vm(), 0);
  std::string uuid;
  {
    emu::Session s(hv.home());
    uuid = s.find(kVm)->uuid;
  }
  std::vector<RECORDED_VM> e = recorded();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].controller, "virtualbox");
  EXPECT_EQ(e[0].id, uuid);
  EXPECT_EQ(e[0].name, kVm);
  EXPECT_EQ(e[0].slot, dir);
  const std::vector<std::pair<std::string, std::string>> media = {
      {"disk", dir + "/vm_image.vdi"}, {"floppy", dir + "/vm_floppy_3.img"}};
  EXPECT_EQ(e[0].media, media);

  rules("always unregistervm => error 0x80bb0007\n");
  vm.deregister_vm(false);
  EXPECT_EQ(recorded().size(), 1u) << "still registered, so still recorded";
  rules("");
  vm.deregister_vm(true);
  EXPECT_TRUE(recorded().empty());
}

}  // namespace

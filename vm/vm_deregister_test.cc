// Deregistration against the stand-in: the exact commands for each layout,
// with and without media deletion, and what stays in the slot.
#include <gtest/gtest.h>

#include "lib/error_codes.h"
#include "vm/controller_test_util.h"

namespace {

using vm_test::call_line;
using Args = std::vector<std::string>;

class DeregisterTest : public vm_test::ControllerTest {};

TEST_F(DeregisterTest, CommandsForEveryLayout) {
  GK_RUN_SCALED();
  const std::string n = kVm;
  auto in_slot = [this](const std::string& f) { return dir + "/" + f; };
  struct Case {
    const char* name;
    std::string job, version;
    bool delete_media;
    // The order matters: the controllers and the VM go first, as a medium still attached to a VM
    // cannot be closed.
    std::vector<Args> commands;  // after the snapshot listing
    std::vector<std::string> kept, gone;
  } cases[] = {
      {"disk layout with floppy, deleting media",
       "<enable_floppyio/>\n",
       "7.1.4",
       true,
       {{"bandwidthctl", n, "remove", n + "_net"},
        {"storagectl", n, "--name", "Hard Disk Controller", "--remove"},
        {"storagectl", n, "--name", "Floppy Controller", "--remove"},
        {"unregistervm", n, "--delete"},
        {"closemedium", "disk", in_slot("vm_image.vdi"), "--delete"},
        {"closemedium", "floppy", in_slot("vm_floppy_3.img"), "--delete"}},
       {},
       {"vm_image.vdi", "vm_floppy_3.img"}},
      {"disk layout keeping media",
       "<enable_floppyio/>\n",
       "7.1.4",
       false,
       {{"bandwidthctl", n, "remove", n + "_net"},
        {"storagectl", n, "--name", "Hard Disk Controller", "--remove"},
        {"storagectl", n, "--name", "Floppy Controller", "--remove"},
        {"unregistervm", n, "--delete"},
        {"closemedium", "disk", in_slot("vm_image.vdi")},
        {"closemedium", "floppy", in_slot("vm_floppy_3.img")}},
       {"vm_image.vdi", "vm_floppy_3.img"},
       {}},
      {"ISO layout with cache disk on 4.2.0",
       "<enable_isocontextualization/>\n<enable_cache_disk/>\n",
       "4.2.0",
       true,
       {{"storagectl", n, "--name", "Hard Disk Controller", "--remove"},
        {"unregistervm", n, "--delete"},
        {"closemedium", "dvd", in_slot("vm_isocontext.iso"), "--delete"},
        {"closemedium", "disk", in_slot("vm_cache.vdi"), "--delete"}},
       {"vm_image.vdi"},
       {"vm_isocontext.iso", "vm_cache.vdi"}},
      {"ISO layout without cache disk, keeping media",
       "<enable_isocontextualization/>\n",
       "7.1.4",
       false,
       {{"bandwidthctl", n, "remove", n + "_net"},
        {"storagectl", n, "--name", "Hard Disk Controller", "--remove"},
        {"unregistervm", n, "--delete"},
        {"closemedium", "dvd", in_slot("vm_isocontext.iso")}},
       {"vm_isocontext.iso", "vm_cache.vdi"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rules("set version " + c.version + "\n");
    vm.hypervisor_version = c.version;
    vm.clear();
    job(c.job);
    // All images are written for every row, whatever its layout, so that kept can show that a
    // removal leaves the other layout's files alone. The ISO row that deletes its media, for
    // instance, must still leave vm_image.vdi.
    guest("idle\n", "vm_image.vdi");
    guest("idle\n", "vm_isocontext.iso");
    slot.write("vm_cache.vdi", "cache");
    ASSERT_EQ(vm.create_vm(), 0);
    // Creation's own commands are dropped, so the list compared below starts with the removal.
    forget_calls();
    lib_test::StderrCapture log;
    EXPECT_EQ(vm.deregister_vm(c.delete_media), 0);
    EXPECT_NE(log.text().find("Deregistering VM. (" + n + ", slot#3)"), std::string::npos);
    // The removal starts by looking for snapshots. The new VM has none, so the listing is the only
    // snapshot command.
    std::vector<std::string> want = {call_line({"snapshot", n, "list"})};
    for (const Args& a : c.commands) want.push_back(call_line(a));
    // The calls are compared before check_registration, which runs a query of its own.
    EXPECT_EQ(calls(), want);
    EXPECT_EQ(vm.check_registration(), E_NOT_FOUND);
    for (const std::string& f : c.kept) EXPECT_TRUE(slot.exists(f)) << f;
    for (const std::string& f : c.gone) EXPECT_FALSE(slot.exists(f)) << f;
    // Keeping the files does not mean keeping their registration: no medium may stay known to the
    // hypervisor, with or without deletion.
    for (const char* f : {"vm_image.vdi", "vm_isocontext.iso", "vm_cache.vdi", "vm_floppy_3.img"})
      EXPECT_FALSE(medium_registered(in_slot(f))) << f;
  }
}

TEST_F(DeregisterTest, VmThatIsGoneStillGivesZero) {
  GK_RUN_SCALED();
  job("<enable_floppyio/>\n");
  // Nothing was created here, so the name is set by hand; every removal step then meets a VM or
  // medium the hypervisor does not know.
  vm.machine_name = kVm;
  lib_test::StderrCapture log;
  EXPECT_EQ(vm.deregister_vm(true), 0);
  std::string text = log.text();
  EXPECT_EQ(text.find("Error in"), std::string::npos) << "no error entries: " << text;
  // The floppy message belongs to the last step, so finding it shows that the earlier failures did
  // not end the removal.
  EXPECT_NE(text.find("Removing virtual floppy disk from VirtualBox."), std::string::npos);
}

}  // namespace

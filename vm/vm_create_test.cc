// VM creation and registration against the hypervisor stand-in: the exact
// argument vectors of every layout, the decisions about acceleration,
// network and remote desktop, and the registration checks.
#include <gtest/gtest.h>

#include "lib/error_codes.h"
#include "vm/controller_test_util.h"

namespace {

using vm_test::call_line;
using Args = std::vector<std::string>;

// The fixture keeps the commands of one creation apart from those of the setup before it and the
// cleanup after it, so a test can say both what creation ran and what it did not.
class CreateTest : public vm_test::ControllerTest {
 protected:
  // create_vm's calls alone; the VM is removed again afterwards.
  std::vector<std::string> create(int expected_rc = 0) {
    // The list is emptied first and copied before deregister_vm runs. Copied any later, it would
    // also hold the removal's own storagectl, unregistervm and closemedium calls.
    forget_calls();
    EXPECT_EQ(vm.create_vm(), expected_rc);
    std::vector<std::string> out = calls();
    // Passing true deletes the media files as well, so a test that creates again has to put the
    // guest's image back first.
    vm.deregister_vm(true);
    return out;
  }

  std::string slot_file(const std::string& name) { return dir + "/" + name; }
};

TEST_F(CreateTest, DiskLayoutRunsEveryCommandInOrder) {
  GK_RUN_SCALED();
  job("<enable_network/>\n<enable_floppyio/>\n<enable_shared_directory/>\n"
      "<pf_guest_port>80</pf_guest_port>\n");
  guest("idle\n");
  forget_calls();
  // create() would be of no use here: it deregisters with media deletion before returning, and the
  // floppy image has to be read while it still exists.
  ASSERT_EQ(vm.create_vm(), 0);
  std::vector<std::string> got = calls();
  // The floppy channel was made: a zeroed image of the channel's size.
  std::string image = slot.read("vm_floppy_3.img");
  // The size has to be checked as well, since an empty string also gives npos in the search for a
  // non-zero byte.
  EXPECT_EQ(image.size(), 28672u);
  EXPECT_EQ(image.find_first_not_of('\0'), std::string::npos);
  EXPECT_TRUE(vm.floppy != nullptr);
  vm.deregister_vm(true);
  // The job names a guest port but no host port, so creation has to pick one. Its number is not
  // known in advance, which is why the expected natpf1 rule below is built from the field.
  ASSERT_NE(vm.pf_host_port, 0);
  ASSERT_EQ(vm.port_forwards.size(), 1u);
  EXPECT_EQ(vm.port_forwards[0].guest_port, 80);
  EXPECT_EQ(vm.port_forwards[0].host_port, vm.pf_host_port);
  const std::string vm_name = kVm, port = std::to_string(vm.pf_host_port);
  // The list is in the order of execution. The NIC is made with its cable off and a separate
  // command plugs it in because the job enables the network. Both controllers come before the
  // media attached to them, and the bandwidth group is added before the NIC is put into it.
  const std::vector<Args> want = {
      {"createvm", "--name", vm_name, "--basefolder", dir, "--ostype", "Linux26", "--register"},
      {"modifyvm", vm_name, "--description", "job_result_0"},
      {"modifyvm", vm_name, "--memory", "256"},
      {"modifyvm", vm_name, "--cpus", "2"},
      {"modifyvm", vm_name, "--acpi", "on", "--ioapic", "on"},
      {"modifyvm", vm_name, "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4",
       "none"},
      {"modifyvm", vm_name, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
      {"modifyvm", vm_name, "--cableconnected1", "on"},
      {"modifyvm", vm_name, "--usb", "off"},
      {"modifyvm", vm_name, "--uart1", "off"},
      {"modifyvm", vm_name, "--uart2", "off"},
      {"modifyvm", vm_name, "--lpt1", "off"},
      {"modifyvm", vm_name, "--lpt2", "off"},
      {"modifyvm", vm_name, "--audio", "none"},
      {"modifyvm", vm_name, "--clipboard", "disabled"},
      {"modifyvm", vm_name, "--draganddrop", "disabled"},
      {"storagectl", vm_name, "--name", "Hard Disk Controller", "--add", "ide", "--controller",
       "PIIX4"},
      {"storagectl", vm_name, "--name", "Floppy Controller", "--add", "floppy"},
      {"storageattach", vm_name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
       "0", "--type", "hdd", "--setuuid", "", "--medium", slot_file("vm_image.vdi")},
      {"storageattach", vm_name, "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
       "0", "--type", "dvddrive", "--medium", additions},
      {"storageattach", vm_name, "--storagectl", "Floppy Controller", "--port", "0", "--device",
       "0", "--medium", slot_file("vm_floppy_3.img")},
      {"bandwidthctl", vm_name, "add", vm_name + "_net", "--type", "network", "--limit", "1024G"},
      {"modifyvm", vm_name, "--nicbandwidthgroup1", vm_name + "_net"},
      {"modifyvm", vm_name, "--natpf1", ",tcp,127.0.0.1," + port + ",,80"},
      {"sharedfolder", "add", vm_name, "--name", "shared", "--hostpath", slot_file("shared")},
  };
  // A difference in length ends the test here, because the loop indexes got by the positions of
  // want and would read past the end of a shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], call_line(want[i])) << i;
}

// The job names no controller, yet the commands must show SATA with IntelAHCI. Three ports are
// asked for and each has its medium: the ISO on 0, the cache disk on 1 and the additions on 2.
TEST_F(CreateTest, IsoLayoutSwitchesPiix4ToAhciWithItsPorts) {
  GK_RUN_SCALED();
  job("<enable_isocontextualization/>\n<enable_cache_disk/>\n");
  guest("idle\n", "vm_isocontext.iso");
  slot.write("vm_cache.vdi", "cache");
  std::vector<std::string> got = create();
  EXPECT_EQ(vm.vm_disk_controller_type, "sata");
  EXPECT_EQ(vm.vm_disk_controller_model, "IntelAHCI");
  const std::string n = kVm, c = "Hard Disk Controller";
  // Only the presence of each call is checked, not its place, so the attachments may be listed
  // here in another order than creation runs them.
  for (const Args& a : std::vector<Args>{
           {"storagectl", n, "--name", c, "--add", "sata", "--controller", "IntelAHCI",
            "--hostiocache", "off", "--portcount", "3"},
           {"storageattach", n, "--storagectl", c, "--port", "0", "--device", "0", "--type",
            "dvddrive", "--medium", slot_file("vm_isocontext.iso")},
           {"storageattach", n, "--storagectl", c, "--port", "2", "--device", "0", "--type",
            "dvddrive", "--medium", additions},
           {"storageattach", n, "--storagectl", c, "--port", "1", "--device", "0", "--type", "hdd",
            "--setuuid", "", "--medium", slot_file("vm_cache.vdi")},
       }) {
    EXPECT_NE(std::find(got.begin(), got.end(), call_line(a)), got.end()) << call_line(a);
  }
  // The disk image belongs to the other layout, so no attachment may name it.
  EXPECT_TRUE(calls_with({"storageattach", kVm, "vm_image.vdi"}).empty());
}

// The acceleration decision, the SATA port-count option and the network
// variants, each as the calls it must and must not run.
TEST_F(CreateTest, DecisionsShowInTheCommands) {
  GK_RUN_SCALED();
  const std::string n = kVm;
  const Args hwvirt_off = {"modifyvm", n, "--hwvirtex", "off"};
  static const char kSata[] =
      "<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
      "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n";
  // Each row sets the inputs of one decision and names whole calls that must or must not appear.
  // Several rows come in pairs around a limit: client release 16 with one CPU turns hwvirtex off
  // and 17 does not, and 4.3.0 takes --sataportcount where 4.3.1 takes --portcount. Version 4.2.0
  // itself still gets no bandwidth group, as only newer ones do.
  struct Case {
    const char* name;
    std::string job, os, version, features;
    int client_release;  // of client 7.2.x
    const char* cpus;
    bool extensions_disabled;
    int rc;
    std::vector<Args> present, absent;
  } cases[] = {
      {"64-bit guest without vmx or svm",
       "",
       "Ubuntu_64",
       "7.1.4",
       "fpu sse2",
       17,
       "2",
       false,
       E_INVALID_PARAMETER,
       {},
       {hwvirt_off}},
      {"32-bit guest without vmx or svm",
       "",
       "Linux26",
       "7.1.4",
       "fpu sse2",
       17,
       "2",
       false,
       0,
       {hwvirt_off},
       {}},
      {"running under a hypervisor",
       "",
       "Linux26",
       "7.1.4",
       "vmx hypervisor",
       17,
       "2",
       false,
       0,
       {hwvirt_off},
       {}},
      {"client 7.2.16 with one CPU",
       "",
       "Linux26",
       "7.1.4",
       "vmx",
       16,
       "1",
       false,
       0,
       {hwvirt_off},
       {}},
      {"client 7.2.17 with one CPU",
       "",
       "Linux26",
       "7.1.4",
       "vmx",
       17,
       "1",
       false,
       0,
       {},
       {hwvirt_off}},
      {"newer client, acceleration failed before",
       "",
       "Linux26",
       "7.1.4",
       "svm",
       17,
       "2",
       true,
       0,
       {hwvirt_off},
       {}},
      {"SATA on 4.3.0",
       kSata,
       "Linux26",
       "4.3.0",
       "vmx",
       17,
       "2",
       false,
       0,
       {{"storagectl", n, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
         "IntelAHCI", "--hostiocache", "off", "--sataportcount", "3"}},
       {}},
      {"SATA on 4.3.1",
       kSata,
       "Linux26",
       "4.3.1",
       "vmx",
       17,
       "2",
       false,
       0,
       {{"storagectl", n, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
         "IntelAHCI", "--hostiocache", "off", "--portcount", "3"}},
       {}},
      {"no bandwidth group on 4.2.0",
       "<enable_network/>\n",
       "Linux26",
       "4.2.0",
       "vmx",
       17,
       "2",
       false,
       0,
       {},
       {{"bandwidthctl", n, "add", n + "_net", "--type", "network", "--limit", "1024G"},
        {"modifyvm", n, "--nicbandwidthgroup1", n + "_net"}}},
      {"no network: no forwards",
       "<pf_guest_port>80</pf_guest_port>\n<pf_host_port>8080</pf_host_port>\n",
       "Linux26",
       "7.1.4",
       "vmx",
       17,
       "2",
       false,
       0,
       {{"modifyvm", n, "--cableconnected1", "off"}},
       {{"modifyvm", n, "--natpf1", ",tcp,127.0.0.1,8080,,80"}}},
      {"network with a given host port",
       "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n<pf_host_port>8080</pf_host_port>\n",
       "Linux26",
       "7.1.4",
       "vmx",
       17,
       "2",
       false,
       0,
       {{"modifyvm", n, "--natpf1", ",tcp,127.0.0.1,8080,,80"}},
       {}},
      {"scratch folder",
       "<enable_scratch_directory/>\n",
       "Linux26",
       "7.1.4",
       "vmx",
       17,
       "2",
       false,
       0,
       {{"sharedfolder", "add", n, "--name", "scratch", "--hostpath", ""}},  // path filled below
       {}},
  };
  // The rows are not const because the scratch row gets its host path in the loop.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Args& a : c.present) {
      // Seven arguments with "scratch" at index 4 fit only the sharedfolder call, whose last
      // argument, index 6, is the path.
      if (a.size() == 7 && a[4] == "scratch") a[6] = vm.scratch_dir;
    }
    rules("set version " + c.version + "\n");
    vm.hypervisor_version = c.version;
    init_data.minor_version = 2;
    init_data.release = c.client_release;
    init_data.vm_extensions_disabled = c.extensions_disabled;
    bounded_copy(init_data.host_info.p_features, c.features.c_str(), 1024);
    vm.cpu_count_text = c.cpus;
    vm.clear();
    // No host port of an earlier row may reach this one: the row with a given port and the one
    // without a network both look for 8080.
    vm.pf_host_port = 0;
    job(c.job, c.os);
    guest("idle\n");
    // create() checks the row's return code itself and removes the VM, so the next row can use the
    // same name, even after a creation that was refused.
    std::vector<std::string> got = create(c.rc);
    for (const Args& a : c.present)
      EXPECT_NE(std::find(got.begin(), got.end(), call_line(a)), got.end()) << call_line(a);
    for (const Args& a : c.absent)
      EXPECT_EQ(std::find(got.begin(), got.end(), call_line(a)), got.end()) << call_line(a);
    // This works because got holds creation's calls alone; the cleanup runs storagectl with
    // --remove and would match the same text.
    if (c.rc == E_INVALID_PARAMETER) {
      // Creation stops at the decision: no storage was added.
      for (const std::string& l : got) EXPECT_EQ(l.find("[storagectl]"), std::string::npos) << l;
    }
  }
}

// Bridged mode replaces the NAT setup of the NIC but keeps its order: the adapter is made with the
// cable off, bound to a host interface, and only then connected.
TEST_F(CreateTest, BridgedModeUsesTheFirstListedInterface) {
  GK_RUN_SCALED();
  job("<enable_network/>\n<network_bridged_mode/>\n");
  guest("idle\n");
  std::string interface_name;
  // The interface is asked of the controller, so the test holds whatever name is listed first. The
  // query comes before create(), which drops it from the recorded calls.
  ASSERT_EQ(vm.find_default_interface(interface_name), 0);
  std::vector<std::string> got = create();
  const std::string n = kVm;
  for (const Args& a :
       std::vector<Args>{{"modifyvm", n, "--nic1", "bridged", "--cableconnected1", "off"},
                         {"modifyvm", n, "--bridgeadapter1", interface_name},
                         {"modifyvm", n, "--cableconnected1", "on"}}) {
    EXPECT_NE(std::find(got.begin(), got.end(), call_line(a)), got.end()) << call_line(a);
  }
  EXPECT_TRUE(calls_with({"modifyvm", n, "--nic1", "nat"}).empty());
}

// A missing extension pack is not an error: creation still returns 0 in both turns, and the second
// one only leaves remote desktop out and says so in the log.
TEST_F(CreateTest, RemoteDesktopNeedsTheExtensionPack) {
  GK_RUN_SCALED();
  for (bool pack : {true, false}) {
    SCOPED_TRACE(pack ? "with the extension pack" : "without it");
    rules(pack ? "" : "set extpack no\n");
    vm.clear();
    // The turn with the pack leaves a port behind, which would spoil the second turn's check that
    // the port stays 0.
    vm.remote_desktop_port = 0;
    job("<enable_remotedesktop/>\n");
    guest("idle\n");
    lib_test::StderrCapture log;
    std::vector<std::string> got = create();
    std::string text = log.text();
    std::vector<std::string> vrde;
    for (const std::string& l : got) {
      // A call line shows each argument in brackets, so this text matches the option --vrde itself
      // and not --vrdeport or --vrdeauthtype.
      if (l.find("[--vrde]") != std::string::npos) vrde.push_back(l);
    }
    if (pack) {
      ASSERT_NE(vm.remote_desktop_port, 0);
      ASSERT_EQ(vrde.size(), 1u);
      // The port is chosen during creation, so the expected call takes it from the field. The
      // address keeps the desktop reachable from the host itself only.
      EXPECT_EQ(vrde[0],
                call_line({"modifyvm", kVm, "--vrde", "on", "--vrdeextpack", "default",
                           "--vrdeauthlibrary", "default", "--vrdeauthtype", "null", "--vrdeport",
                           std::to_string(vm.remote_desktop_port), "--vrdeaddress", "127.0.0.1"}));
    } else {
      EXPECT_TRUE(vrde.empty());
      EXPECT_EQ(vm.remote_desktop_port, 0);
      EXPECT_NE(text.find("Required extension pack not installed, remote desktop not enabled."),
                std::string::npos);
    }
  }
}

// What a real host refuses ends creation with the tool's own code.
TEST_F(CreateTest, RefusedSettingsEndCreationWithTheToolsCode) {
  GK_RUN_SCALED();
  // Each row leads creation to one command the tool refuses. A missing memory size is passed on as
  // 0, and 1e30 is held at 2147483647, the largest int. With the ICH6 model the controller stays
  // IDE, which has ports 0 and 1 only, so the attachment at port 2 fails.
  struct Case {
    const char* name;
    std::string job, memory, refused_call;
  } cases[] = {
      {"job without memory_size_mb", "", "", "[--memory] [0]"},
      {"memory_size_mb beyond an int", "", "<memory_size_mb>1e30</memory_size_mb>\n",
       "[--memory] [2147483647]"},
      {"ISO layout on an IDE controller of another model",
       "<enable_isocontextualization/>\n<vm_disk_controller_model>ICH6</"
       "vm_disk_controller_model>\n",
       "<memory_size_mb>256</memory_size_mb>\n", "[--port] [2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vm.clear();
    job(c.job, "Linux26", c.memory);
    // Both images are written for every row, since the rows differ in layout and a missing file
    // must not be what ends creation.
    guest("idle\n", "vm_image.vdi");
    guest("idle\n", "vm_isocontext.iso");
    forget_calls();
    lib_test::StderrCapture log;
    // The exact code is the tool's and not known here, so create() with its expected value does
    // not fit.
    int rc = vm.create_vm();
    std::string text = log.text();
    std::vector<std::string> got = calls();
    // A refused creation can leave a VM half made under the job's name. It is removed before the
    // checks, because the assertion below may leave the test, and after calls() was read, because
    // got.back() has to be creation's last command.
    vm.deregister_vm(true);
    EXPECT_NE(rc, 0);
    // Status codes with the top bit set are large negative numbers as an int: 0x80070057, for
    // example, is -2147024809.
    EXPECT_LT(rc, -1000000) << "a hypervisor status code, not one of the program's own";
    // The failing command is the last one creation ran, and its error entry
    // carries the code.
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got.back().find(c.refused_call), std::string::npos) << got.back();
    EXPECT_NE(text.find("for VM: " + std::to_string(rc)), std::string::npos);
  }
}

class RegistrationTest : public vm_test::ControllerTest {};

// Three answers are told apart: E_NOT_FOUND for a VM the hypervisor does not know, 0 for a
// registered one, and E_EXEC when the reply settles neither.
TEST_F(RegistrationTest, RegisteredNotRegisteredAndNoAnswer) {
  GK_RUN_SCALED();
  job("<enable_floppyio/>\n");
  guest("idle\n");
  EXPECT_EQ(vm.check_registration(), E_NOT_FOUND);
  EXPECT_FALSE(vm.has_machine_config());
  ASSERT_EQ(vm.create_vm(), 0);
  EXPECT_EQ(vm.check_registration(), 0);
  EXPECT_TRUE(vm.has_machine_config());

  // A query that works but shows no name line is no answer: not
  // "registered" (creation would be skipped and the start fail), with an
  // error entry.
  rules("always showvminfo => stdout \"UUID=\\\"x\\\"\\n\"\n");
  lib_test::StderrCapture log;
  // The log entry shows code 0 because the command itself succeeded; E_EXEC comes from reading its
  // output.
  EXPECT_EQ(vm.check_registration(), E_EXEC);
  EXPECT_NE(
      log.text().find("Error in registration for VM: 0\nArguments:\nVBoxManage -q showvminfo"),
      std::string::npos);
  // The forced answer is lifted before the cleanup, so that the tool behaves normally again.
  rules("");
  vm.deregister_vm(true);
}

TEST_F(RegistrationTest, RegistersFromTheConfigurationInTheSlot) {
  GK_RUN_SCALED();
  job("");
  guest("idle\n");
  ASSERT_EQ(vm.create_vm(), 0);
  // The hypervisor forgets the VM, the slot keeps its configuration.
  std::string out;
  // The tool is run directly and without --delete, which leaves the .vbox file in place.
  // deregister_vm would pass --delete and remove the configuration this test needs.
  ASSERT_EQ(vm_test::run_tool({"unregistervm", kVm}, out), 0) << out;
  ASSERT_EQ(vm.check_registration(), E_NOT_FOUND);
  ASSERT_TRUE(vm.has_machine_config());
  // run registers it and neither looks for a stale VM nor creates one;
  // register-only mode then stops before the VM is polled or started.
  forget_calls();
  vm.register_only_mode = true;
  // Register-only mode ends run with E_FOPEN even though the registration worked, as the query
  // further down confirms.
  EXPECT_EQ(vm.run(false), E_FOPEN);
  // Comparing the whole list also proves that nothing else ran: one query, then the registration
  // from the configuration file.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         call_line({"showvminfo", kVm, "--machinereadable"}),
                         call_line({"registervm", dir + "/" + kVm + "/" + kVm + ".vbox"})}));
  EXPECT_EQ(vm.check_registration(), 0);
  vm.deregister_vm(true);
}

TEST_F(RegistrationTest, StaleVmHoldingTheDiskIsDeregisteredKeepingTheMedia) {
  GK_RUN_SCALED();
  job("");
  guest("idle\n");
  // An earlier VM of another name holds the job's disk.
  vm.master_name = "tavix_older";
  // Creation under the other name registers the slot's disk with that VM. It is left in place on
  // purpose when the name is switched back.
  ASSERT_EQ(vm.create_vm(), 0);
  vm.master_name = kVm;
  std::string old_uuid;
  {
    emu::Session s(hv.home());
    ASSERT_NE(s.find("tavix_older"), nullptr);
    old_uuid = s.find("tavix_older")->uuid;
  }
  EXPECT_TRUE(vm.check_hdd_registration());
  forget_calls();
  EXPECT_EQ(vm.remove_stale_vm(), 0);
  // The stale VM is addressed by its id, since its name is not the job's, and machine_name is left
  // holding that id.
  EXPECT_EQ(vm.machine_name, old_uuid);
  EXPECT_TRUE(called({"unregistervm", old_uuid, "--delete"}));
  // The disk is closed without --delete: the stale VM holds the very image file the current job
  // needs.
  EXPECT_TRUE(called({"closemedium", "disk", dir + "/vm_image.vdi"}));
  EXPECT_TRUE(calls_with({"--delete"}).size() == 1) << "only the VM itself is deleted";
  EXPECT_TRUE(slot.exists("vm_image.vdi"));
  EXPECT_FALSE(medium_registered(dir + "/vm_image.vdi"));
}

TEST_F(RegistrationTest, DiskKnownToNoVmHasItsMediaClosed) {
  GK_RUN_SCALED();
  job("<enable_floppyio/>\n");
  guest("idle\n");
  vm.master_name = "tavix_older";
  ASSERT_EQ(vm.create_vm(), 0);
  std::string out;
  // The disk is detached and the VM then unregistered without --delete, so the image stays
  // registered with no VM owning it.
  ASSERT_EQ(
      vm_test::run_tool({"storageattach", "tavix_older", "--storagectl", "Hard Disk Controller",
                         "--port", "0", "--device", "0", "--medium", "none"},
                        out),
      0)
      << out;
  ASSERT_EQ(vm_test::run_tool({"unregistervm", "tavix_older"}, out), 0) << out;
  vm.master_name = kVm;
  ASSERT_TRUE(medium_registered(dir + "/vm_image.vdi")) << "the disk stays registered";
  ASSERT_TRUE(vm.check_hdd_registration());
  forget_calls();
  EXPECT_EQ(vm.remove_stale_vm(), 0);
  // With no VM to remove, only the media are closed, the floppy image included because the job
  // enables it.
  EXPECT_TRUE(calls_with({"unregistervm"}).empty());
  EXPECT_TRUE(called({"closemedium", "disk", dir + "/vm_image.vdi"}));
  EXPECT_TRUE(called({"closemedium", "floppy", dir + "/vm_floppy_3.img"}));
  EXPECT_FALSE(medium_registered(dir + "/vm_image.vdi"));
  EXPECT_FALSE(medium_registered(dir + "/vm_floppy_3.img"));
  EXPECT_TRUE(slot.exists("vm_image.vdi"));
}

}  // namespace

// What the real tool refuses: values out of range or of the wrong form,
// unknown words, controller models on the wrong bus, attachment slots that
// do not exist, a medium in two slots, a start with a medium gone; and the
// options of the command lines a job's VM is built with, which it accepts.
#include "emulator/hypervisor/emu_test_support.h"

namespace emu_test {
namespace {

// Disk content for tests that need a VM or an image file but no guest program; the checks are
// about what the tool answers.
const char kIdle[] = "not a program, just a disk\n";

// One command line and what it must give. The marker is looked for as a part of the output, so a
// case may quote the whole message or just the piece that tells it apart.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string marker;  // expected in the output ("" for a success without output)
};

class Validation : public EmuTest {
 protected:
  // Runs the cases in order against one home, so a case that succeeds changes what later ones
  // find, and the tables rely on that. EXPECT rather than ASSERT lets the rest run after a
  // mismatch.
  void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      Result r = vbm(c.args);
      std::string line;
      for (const auto& a : c.args) line += a + " ";
      EXPECT_EQ(r.status, c.status) << line << ": " << r.all();
      // An empty marker is a strict check, not a skipped one: the command must print nothing at
      // all, which catches a stray warning on a successful change.
      if (!c.marker.empty()) {
        EXPECT_NE(r.all().find(c.marker), std::string::npos) << line << ": " << r.all();
      } else {
        EXPECT_EQ(r.all(), "") << line;
      }
    }
  }
};

// The exit status tells two kinds of refusal apart. A value that cannot be read as its option's
// type ends with 2, as "12G" or "two" for a number and "yes" for an on/off switch. A value that
// can be read but is out of range, or is an unknown word, ends with 1, as 3 MB or 'wifi'.
TEST_F(Validation, ModifyvmValuesAreCheckedLikeTheRealTool) {
  make_vm("vm1", kIdle);
  // The guest CPU limit is the tool's, not the host's core count.
  write_rules("set processors 2\n");
  const std::string vm = "vm1";
  // Limits are tried on both sides: 3 and 2097153 MB are refused, 4 and 2097152 accepted, and
  // likewise 65 and 64 CPUs. The order matters, since the last accepted values, 2097152 MB and 64
  // CPUs, stay in the VM and are read back at the end of the test.
  check_cases({
      {{"modifyvm", vm, "--memory", "0"},
       1,
       "VBoxManage: error: Invalid RAM size: 0 MB (must be in range [4, 2097152] MB)\n"
       "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057), component "
       "SessionMachine, interface IMachine, callee nsISupports\n"},
      {{"modifyvm", vm, "--memory", "2097153"}, 1, "(must be in range [4, 2097152] MB)"},
      {{"modifyvm", vm, "--memory", "3"}, 1, "Invalid RAM size: 3 MB"},
      {{"modifyvm", vm, "--memory", "12G"},
       2,
       "VBoxManage: error: --memory: RTGetOpt: Command line option has argument with bad "
       "format.\n"},
      {{"modifyvm", vm, "--memory", "-5"}, 2, "bad format"},
      {{"modifyvm", vm, "--memory", "4"}, 0, ""},
      {{"modifyvm", vm, "--memory", "2097152"}, 0, ""},
      {{"modifyvm", vm, "--cpus", "0"},
       1,
       "Invalid virtual CPU count: 0 (must be in range [1, 64])"},
      {{"modifyvm", vm, "--cpus", "65"}, 1, "(0x80070057)"},
      {{"modifyvm", vm, "--cpus", "64"}, 0, ""},
      {{"modifyvm", vm, "--cpus", "two"}, 2, "--cpus: RTGetOpt"},
      {{"modifyvm", vm, "--cpuexecutioncap", "101"},
       1,
       "Invalid CPU execution cap value: 101 (must be in range [1, 100])"},
      {{"modifyvm", vm, "--cableconnected1", "maybe"}, 2, "--cableconnected1: RTGetOpt"},
      {{"modifyvm", vm, "--acpi", "yes"}, 2, "--acpi: RTGetOpt"},
      {{"modifyvm", vm, "--nic1", "wifi"},
       1,
       "VBoxManage: error: Invalid type 'wifi' specfied for NIC 1\n"},
      {{"modifyvm", vm, "--nictype1", "e1000"}, 1, "Invalid NIC type 'e1000'"},
      {{"modifyvm", vm, "--boot1", "usb"}, 1, "Invalid boot device 'usb'"},
      {{"modifyvm", vm, "--audio", "loud"}, 1, "Invalid --audio argument 'loud'"},
      {{"modifyvm", vm, "--clipboard", "everything"}, 1, "Invalid --clipboard argument"},
      {{"modifyvm", vm, "--draganddrop", "sideways"}, 1, "Invalid --draganddrop argument"},
      {{"modifyvm", vm, "--uart1", "on"}, 1, "Invalid argument 'on'"},
      {{"modifyvm", vm, "--uart1", "0x3f8", "4"}, 0, ""},
      {{"modifyvm", vm, "--bridgeadapter1", ""},
       1,
       "VBoxManage: error: Empty or null bridged interface name is not valid\n"
       "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057), component "
       "NetworkAdapterWrap, interface INetworkAdapter"},
      {{"modifyvm", vm, "--ostype", "Plan9"}, 1, "Guest OS type 'Plan9' is invalid"},
      {{"modifyvm", vm, "--nicbandwidthgroup1", "nosuch"},
       1,
       "Could not find a bandwidth group named 'nosuch'"},
      {{"modifyvm", vm, "--nicbandwidthgroup1", "vm1_net"}, 0, ""},
      {{"modifyvm", vm, "--vrde", "maybe"}, 2, "--vrde: RTGetOpt"},
      {{"modifyvm", vm, "--vrdeauthtype", "nobody"}, 1, "Invalid --vrdeauthtype argument"},
      {{"modifyvm", vm, "--vrdeport", "70000"},
       1,
       "VBoxManage: error: Code NS_ERROR_INVALID_ARG (0x80070057) - Invalid argument value "
       "(extended info not available)\n"
       "VBoxManage: error: Context: \"SetVRDEProperty(Bstr(\"TCP/Ports\").raw(), "
       "Bstr(ValueUnion.psz).raw())\""},
      {{"modifyvm", vm, "--vrdeport", "5000-4000"}, 1, "(extended info not available)"},
      {{"modifyvm", vm, "--vrdeport", "5000-5010,5020"}, 0, ""},
      {{"modifyvm", vm, "--vrdeextpack", "Some Pack"}, 1, "Extension pack 'Some Pack'"},
      // 7.1 renamed the pack: the old name is not installed on this host.
      {{"modifyvm", vm, "--vrdeextpack", "Oracle VM VirtualBox Extension Pack"},
       1,
       "VBoxManage: error: Extension pack 'Oracle VM VirtualBox Extension Pack' does not exist\n"
       "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
      {{"modifyvm", vm, "--vrdeextpack", "Oracle VirtualBox Extension Pack"}, 0, ""},
      {{"modifyvm", vm, "--vrdeproperty", "novalue"}, 1, "Invalid --vrdeproperty argument"},
  });
  // The limits are the ones the host lists.
  std::string props = vbm({"list", "systemproperties"}).out;
  // The four lines are searched as one string, so they must also stand next to each other in this
  // order.
  EXPECT_NE(props.find("Minimum guest RAM size:          4 Megabytes\n"
                       "Maximum guest RAM size:          2097152 Megabytes\n"
                       "Minimum guest CPU count:         1\n"
                       "Maximum guest CPU count:         64\n"),
            std::string::npos)
      << props;
  // A refused command changes nothing, not even the options before the bad one.
  EXPECT_EQ(vbm({"modifyvm", vm, "--memory", "512", "--cpus", "0"}).status, 1);
  // 512 is a valid memory size by itself, so memory=512 here would mean that options are stored
  // one by one before the whole command line is checked.
  Result info = vbm({"showvminfo", vm, "--machinereadable"});
  EXPECT_NE(info.out.find("memory=2097152\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("cpus=64\n"), std::string::npos);
}

// Takes one VM through its whole life, from createvm to unregistervm --delete, once for each tool
// version. The delete frees the name, so the second round can create a VM called the same.
TEST_F(Validation, TheJobsCommandLinesAreAccepted) {
  std::string disk = dir + "/vm_image.vdi", floppy = dir + "/floppy.img";
  const std::string vm = "tavix_1";
  for (const char* ext : {"7.1.4r165100", "6.1.50r161033"}) {
    SCOPED_TRACE(ext);
    ASSERT_TRUE(emu::write_file_atomic(disk, kIdle));  // unregistervm --delete removes it
    ASSERT_TRUE(emu::write_file_atomic(floppy, std::string(28672, '\0')));
    ASSERT_TRUE(emu::write_file_atomic(dir + "/additions.iso", "iso"));
    write_rules(std::string("set version ") + ext + "\n");
    // The pack's name depends on the version. The old name is good for 6.1.50, while the test
    // above expects it refused with no version set; for 7.1.4 the command says "default" instead
    // of a name.
    const std::string pack =
        std::string(ext) == "7.1.4r165100" ? "default" : "Oracle VM VirtualBox Extension Pack";
    // Rows follow the order in which things come to exist: the VM before its settings, a
    // controller before the media attached to it. Port count 3 gives ports 0 to 2, of which the
    // disk takes 0 and the additions image 1. The last row expects the end of a progress bar
    // instead of silence.
    std::vector<Case> cases = {
        {{"createvm", "--name", vm, "--basefolder", dir, "--ostype", "Ubuntu_64", "--register"},
         0,
         "Virtual machine 'tavix_1' is created and registered.\n"},
        {{"modifyvm", vm, "--description", "a job"}, 0, ""},
        {{"modifyvm", vm, "--memory", "2048"}, 0, ""},
        {{"modifyvm", vm, "--cpus", "1"}, 0, ""},
        {{"modifyvm", vm, "--acpi", "on", "--ioapic", "on"}, 0, ""},
        {{"modifyvm", vm, "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4",
          "none"},
         0,
         ""},
        {{"modifyvm", vm, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
         0,
         ""},
        {{"modifyvm", vm, "--nic1", "bridged", "--cableconnected1", "off"}, 0, ""},
        {{"modifyvm", vm, "--bridgeadapter1", "eth0"}, 0, ""},
        {{"modifyvm", vm, "--cableconnected1", "on"}, 0, ""},
        {{"modifyvm", vm, "--usb", "off"}, 0, ""},
        {{"modifyvm", vm, "--uart1", "off", "--uart2", "off"}, 0, ""},
        {{"modifyvm", vm, "--lpt1", "off", "--lpt2", "off"}, 0, ""},
        {{"modifyvm", vm, "--audio", "none"}, 0, ""},
        {{"modifyvm", vm, "--clipboard", "disabled"}, 0, ""},
        {{"modifyvm", vm, "--draganddrop", "disabled"}, 0, ""},
        {{"modifyvm", vm, "--hwvirtex", "off"}, 0, ""},
        {{"storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
          "IntelAHCI", "--hostiocache", "off", "--portcount", "3"},
         0,
         ""},
        {{"storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"}, 0, ""},
        {{"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
          "0", "--type", "hdd", "--setuuid", "", "--medium", disk},
         0,
         ""},
        {{"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
          "0", "--type", "dvddrive", "--medium", dir + "/additions.iso"},
         0,
         ""},
        {{"storageattach", vm, "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
          "--medium", floppy},
         0,
         ""},
        {{"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"}, 0, ""},
        {{"modifyvm", vm, "--natpf1", ",tcp,127.0.0.1,8080,,80"}, 0, ""},
        {{"modifyvm", vm, "--vrde", "on", "--vrdeextpack", pack, "--vrdeauthlibrary", "default",
          "--vrdeauthtype", "null", "--vrdeport", "3390", "--vrdeaddress", "127.0.0.1"},
         0,
         ""},
        {{"sharedfolder", "add", vm, "--name", "shared", "--hostpath", dir + "/shared"}, 0, ""},
        {{"unregistervm", vm, "--delete"}, 0, "100%"},
    };
    // A row that fails does not stop the table, so the closing unregistervm still runs and the
    // next version can start without a leftover VM.
    check_cases(cases);
  }
}

// An unknown guest type must be refused and leave nothing behind, an empty one is taken as Other,
// and a known one is matched whatever its case and shown in the tool's spelling: linux26_64 comes
// back as Linux26_64.
TEST_F(Validation, CreatevmKnowsTheGuestOsTypes) {
  Result bad =
      vbm({"createvm", "--name", "bad", "--basefolder", dir, "--ostype", "Plan9", "--register"});
  EXPECT_EQ(bad.status, 1);
  // Searching backwards from position 0 and getting 0 is a prefix test: the error has to begin
  // with these two lines, but more may follow, such as a Context line.
  EXPECT_EQ(bad.err.rfind("VBoxManage: error: Guest OS type 'Plan9' is invalid\n"
                          "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), "
                          "component VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n",
                          0),
            0u)
      << bad.err;
  EXPECT_EQ(vbm({"list", "vms"}).out, "");
  EXPECT_FALSE(emu::file_exists(dir + "/bad"));
  struct {
    const char* given;
    const char* shown;
  } ok[] = {{"", "Other"}, {"linux26_64", "Linux26_64"}, {"Windows10_64", "Windows10_64"}};
  int n = 0;
  for (const auto& o : ok) {
    // A new name for each type, os1 to os3, since the VMs stay registered until the test ends.
    std::string vm = "os" + std::to_string(++n);
    ASSERT_EQ(
        vbm({"createvm", "--name", vm, "--basefolder", dir, "--ostype", o.given, "--register"})
            .status,
        0)
        << o.given;
    EXPECT_NE(vbm({"showvminfo", vm, "--machinereadable"})
                  .out.find(std::string("ostype=\"") + o.shown + "\"\n"),
              std::string::npos)
        << o.given;
  }
}

TEST_F(Validation, StorageControllersAndSlots) {
  ASSERT_EQ(vbm({"createvm", "--name", "s1", "--basefolder", dir, "--register"}).status, 0);
  std::string disk = dir + "/d.vdi", iso = dir + "/job.iso";
  ASSERT_TRUE(emu::write_file_atomic(disk, kIdle));
  ASSERT_TRUE(emu::write_file_atomic(iso, "iso"));
  // An empty model leaves out --controller altogether instead of passing an empty word.
  auto ctl = [](const char* name, const char* bus, const char* model) {
    std::vector<std::string> a = {"storagectl", "s1", "--name", name, "--add", bus};
    if (*model) a.insert(a.end(), {"--controller", model});
    return a;
  };
  auto att = [&](const char* ctl_name, const char* port, const char* dev, const char* type,
                 const std::string& medium) {
    return std::vector<std::string>{"storageattach", "s1", "--storagectl", ctl_name,
                                    "--port",        port, "--device",     dev,
                                    "--type",        type, "--medium",     medium};
  };
  auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // The accepted controllers are added in the order SCSI, SAS, IDE, SATA, which gives them the
  // numbers 0 to 3 read back below. SATA gets 3 ports, so port 2 is its last and port 3 is
  // refused. The disk goes to SATA port 0; port 1 is then refused because the disk is already
  // attached, while naming port 0 again is accepted.
  check_cases({
      {ctl("A", "sata", "PIIX4"), 1,
       "VBoxManage: error: Invalid controller type 5\n"
       "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057), component "
       "StorageControllerWrap, interface IStorageController"},
      {ctl("A", "ide", "intelahci"), 1, "Invalid controller type 3"},
      {ctl("A", "scsi", "LSILogicSAS"), 1, "Invalid controller type 8"},
      {ctl("A", "sata", "NoSuch"), 1, "VBoxManage: error: Invalid --type argument 'NoSuch'\n"},
      {ctl("A", "nvme", ""), 1, "Invalid --add argument 'nvme'"},
      {with(ctl("A", "sata", "IntelAhci"), {"--portcount", "31"}), 1,
       "Invalid port count: 31 (must be in range [1, 30])"},
      {with(ctl("A", "sata", "IntelAhci"), {"--portcount", "0"}), 1, "Invalid port count: 0"},
      {with(ctl("A", "ide", ""), {"--portcount", "3"}), 1,
       "Invalid port count: 3 (must be in range [2, 2])"},
      {with(ctl("A", "sata", ""), {"--portcount", "three"}), 2, "--portcount: RTGetOpt"},
      {with(ctl("A", "sata", ""), {"--hostiocache", "no"}), 2, "--hostiocache: RTGetOpt"},
      {ctl("SCSI", "scsi", "BusLogic"), 0, ""},
      {ctl("SAS", "SAS", "lsilogicsas"), 0, ""},
      {ctl("IDE", "IDE", "ich6"), 0, ""},
      {with(ctl("SATA", "Sata", "intelAHCI"), {"--portcount", "3"}), 0, ""},
      // IDE: ports 0-1, devices 0-1; SATA: ports below the port count, device 0.
      {att("IDE", "2", "0", "dvddrive", iso), 1,
       "VBoxManage: error: The port and/or device parameter are out of range: port=2 (must be in "
       "range [0, 1]), device=0 (must be in range [0, 1])\n"},
      {att("IDE", "1", "2", "dvddrive", iso), 1, "device=2 (must be in range [0, 1])"},
      {att("SATA", "3", "0", "hdd", disk), 1, "port=3 (must be in range [0, 2])"},
      {att("SATA", "0", "1", "hdd", disk), 1, "device=1 (must be in range [0, 0])"},
      {att("SATA", "x", "0", "hdd", disk), 2, "--port: RTGetOpt"},
      {att("SATA", "0", "0", "hdd", disk), 0, ""},
      {att("SATA", "1", "0", "hdd", disk), 1,
       "Medium '" + disk + "' is already attached to this virtual machine"},
      {att("SATA", "0", "0", "hdd", disk), 0, ""},  // the same slot again replaces it
      {att("IDE", "0", "0", "dvddrive", iso), 0, ""},
      {att("IDE", "1", "1", "dvddrive", iso), 0, ""},  // a DVD image may sit in two drives
  });
  std::string info = vbm({"showvminfo", "s1", "--machinereadable"}).out;
  // Controllers are numbered in the order they were added and printed in the tool's own spelling:
  // "lsilogicsas" was given, "LsiLogicSas" is shown. A refused controller that had taken a number
  // would shift the rest and fail this check.
  for (const char* line :
       {"storagecontrollertype0=\"BusLogic\"", "storagecontrollertype1=\"LsiLogicSas\"",
        "storagecontrollertype2=\"ICH6\"", "storagecontrollertype3=\"IntelAhci\"",
        "storagecontrollerportcount3=\"3\""}) {
    EXPECT_NE(info.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << info;
  }
  // The refused storagectl rows share the name A, so this one search covers them.
  EXPECT_EQ(info.find("\"A\""), std::string::npos) << "no refused controller was added";
  // The SATA port-count option had its first name up to 4.3.0.
  for (const char* old : {"4.2.0", "4.3.0"}) {
    SCOPED_TRACE(old);
    write_rules(std::string("set version ") + old + "\n");
    std::string name = std::string("B") + old;
    // An unknown option ends with status 2, as a value of bad format does. The same controller
    // name is then used again with the old option, which must be accepted.
    check_cases({
        {with(ctl(name.c_str(), "sata", ""), {"--portcount", "3"}), 2,
         "Unknown option: --portcount"},
        {with(ctl(name.c_str(), "sata", ""), {"--sataportcount", "3"}), 0, ""},
    });
  }
  // 4.3.1 comes right after 4.3.0, so the two together pin the point where the option's name
  // switches.
  write_rules("set version 4.3.1\n");
  check_cases({{with(ctl("C", "sata", ""), {"--portcount", "3"}), 0, ""}});
}

// A job that boots from an ISO image puts its guest additions at port 2:
// an IDE controller (ports 0 and 1) cannot hold them, so creation fails
// there as on a real host.
TEST_F(Validation, IsoJobOnAnIdeControllerFailsAtTheAdditions) {
  std::string iso = dir + "/job.iso", cache = dir + "/cache.vdi", additions = dir + "/add.iso";
  for (const auto& f : {iso, cache, additions}) ASSERT_TRUE(emu::write_file_atomic(f, "x"));
  struct Layout {
    const char* bus;
    const char* model;
    // Expected exit status of the third attachment; the steps before it must succeed on both
    // buses.
    int status;
  } layouts[] = {{"ide", "ICH6", 1}, {"sata", "IntelAHCI", 0}};
  int n = 0;
  for (const auto& l : layouts) {
    std::string vm = "iso" + std::to_string(++n);
    ASSERT_EQ(vbm({"createvm", "--name", vm, "--basefolder", dir, "--register"}).status, 0);
    std::vector<std::string> add = {"storagectl", vm,    "--name",       "Hard Disk Controller",
                                    "--add",      l.bus, "--controller", l.model};
    // SATA needs three ports for the three media. IDE gets no port count, as it has a fixed 2 and
    // would refuse 3, which is the very limit tested here.
    if (std::string(l.bus) == "sata")
      add.insert(add.end(), {"--hostiocache", "off", "--portcount", "3"});
    ASSERT_EQ(vbm(add).status, 0) << l.bus;
    auto attach = [&](const char* port, const char* type, const std::string& medium) {
      return vbm({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", port,
                  "--device", "0", "--type", type, "--medium", medium});
    };
    EXPECT_EQ(attach("0", "dvddrive", iso).status, 0);
    // The same cache disk is attached in both rounds, to iso1 and then to iso2: the rule against a
    // disk in two slots is about one VM.
    EXPECT_EQ(attach("1", "hdd", cache).status, 0);
    // Port 2 is outside IDE's range [0, 1] and gives status 1, but it is the last of SATA's ports
    // 0 to 2 and gives 0.
    Result r = attach("2", "dvddrive", additions);
    EXPECT_EQ(r.status, l.status) << l.bus << ": " << r.all();
    if (l.status) {
      EXPECT_NE(r.err.find("(0x80070057)"), std::string::npos) << r.err;
    }
  }
}

// A medium whose file vanishes stays registered and attached. The start must fail with nothing
// left running, and must work again once the file is back, with no command to attach it anew.
TEST_F(Validation, StartFailsWhenAnAttachedMediumIsGone) {
  make_vm("vm1", kIdle);
  // This has to be the path where make_vm puts the disk of vm1; the unlink below stops the test if
  // the two do not agree.
  std::string disk = dir + "/vm1.vdi";
  ASSERT_EQ(unlink(disk.c_str()), 0);
  Result r = vbm({"startvm", "vm1", "--type", "headless"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Waiting for VM \"vm1\" to power on...\n");
  // The form is that of Reply::error: a message of two lines carries the prefix on both, then
  // comes the Details line, with no Context line after it.
  EXPECT_EQ(r.err, "VBoxManage: error: Could not open the medium '" + disk +
                       "'.\n"
                       "VBoxManage: error: VD: error VERR_FILE_NOT_FOUND opening image file '" +
                       disk +
                       "' (VERR_FILE_NOT_FOUND).\n"
                       "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
                       "component MediumWrap, interface IMedium\n");
  // A failed start must leave the VM powered off, not in a state that looks crashed or half
  // started.
  EXPECT_EQ(vm_state("vm1"), "poweroff");
  EXPECT_EQ(vm_pid("vm1"), 0) << "no VM process was started";
  // Asking about a medium whose file is gone is not an error: the command succeeds and reports the
  // trouble inside its output.
  Result hd = vbm({"showhdinfo", disk});
  EXPECT_EQ(hd.status, 0);
  EXPECT_NE(hd.out.find("State:          inaccessible\n"), std::string::npos) << hd.out;
  EXPECT_NE(hd.out.find("Access Error:   Could not open the medium '" + disk +
                        "'. VD: error "
                        "VERR_FILE_NOT_FOUND opening image file"),
            std::string::npos)
      << hd.out;
  // Writing the file back under the same path is enough: the inaccessible state must not stick to
  // the medium after its file returns.
  ASSERT_TRUE(emu::write_file_atomic(disk, kIdle));
  EXPECT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0) << "back when the file is";
}

}  // namespace
}  // namespace emu_test

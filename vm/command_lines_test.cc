// Every command line the controller runs, byte for byte as the logs and
// the replay file show it (trailing blanks included), with its item and the
// runner flags it is run with. A recording runner answers, so the lines
// are those of a host that accepts everything. The argument vectors the
// tool receives are checked against the hypervisor stand-in elsewhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "formats/app_init_data.h"
#include "lib/lib_test_util.h"
#include "lib/str_util.h"
#include "vm/controller_test_util.h"
#include "vm/host_probes.h"
#include "vm/recording_runner.h"
#include "vm/vbox_base.h"

namespace {

// "line|item|flags", the flags being E (log_error), R (retry_failures) and
// T (log_trace) or "-" for each that is off.
std::vector<std::string> described(const RECORDING_RUNNER& runner) {
  // One string for each recorded command, in the order the commands were run. A flag that is off
  // leaves a "-" in its own place, so a traced command with neither error logging nor retries ends
  // in "|--T", and one with all three in "|ERT".
  std::vector<std::string> out;
  for (const RECORDED_COMMAND& c : runner.commands()) {
    out.push_back(c.command + "|" + c.item + "|" + (c.log_error ? "E" : "-") +
                  (c.retry_failures ? "R" : "-") + (c.log_trace ? "T" : "-"));
  }
  return out;
}

// The comparison is of whole lists: an extra command fails as well as a missing one or a changed
// blank. Mismatches do not stop the loop, so one command inserted early shows up as a failure at
// each later index that no longer lines up; read the first one.
void expect_lines(const RECORDING_RUNNER& runner, const std::vector<std::string>& want) {
  std::vector<std::string> got = described(runner);
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    // The loop runs to the longer list, so the shorter one is padded with "(none)". With 5
    // recorded and 6 wanted commands, index 5 reports "(none)" against the wanted line.
    EXPECT_EQ(i < got.size() ? got[i] : "(none)", i < want.size() ? want[i] : "(none)")
        << "command " << i;
  }
}

// Fixture with a controller whose settings are filled in by hand, as a job would set them, and
// whose commands go to a recording runner. Each test switches features on, calls controller
// methods and compares what was recorded.
class CommandLinesTest : public ::testing::Test {
 protected:
  // The expected lines spell this name out in many places instead of using the constant, so a
  // change here has to be made there too.
  static constexpr const char* kVm = "tavix_0123456789abcdef";

  void SetUp() override {
    ASSERT_TRUE(slot.ok());
    char cwd[4096];
    // The controller passes files to the tool by absolute path, so the expected lines need the
    // working directory in front of each file name.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    dir = cwd;
    init_data.slot = 3;
    init_data.major_version = 7;
    init_data.minor_version = 4;
    // "vmx" marks a processor with hardware acceleration. With it the creation sends no --hwvirtex
    // command; the bridged test takes it out and expects "--hwvirtex off".
    bounded_copy(init_data.host_info.p_features, "fpu sse2 vmx", 1024);
    // The explicit return type makes the lambda return the fixture's own member, where a deduced
    // type would give a copy. A test can therefore still change init_data after SetUp and the
    // controller sees the new value.
    vm.init_data_source = [this]() -> const APP_INIT_DATA& { return init_data; };
    vm.runner = &runner;
    // The version picks between command forms. Tests lower it to reach the older ones: at 4.2.0
    // the network limit goes through modifyvm --nicspeed1 instead of a bandwidth group.
    vm.hypervisor_version = "7.1.4";
    vm.guest_additions_iso = "/opt/additions/VBoxGuestAdditions.iso";
    vm.scratch_dir = "/projects/p/scratch";
    vm.master_name = kVm;
    vm.master_description = "job_result_0";
    vm.cpu_count_text = "2";
    // All the image names are set here whatever the layout; the enable_ switches of each test
    // decide which of them reach a command. The first creation test, for instance, has no ISO or
    // cache disk line.
    vm.disk_image_file = "vm_image.vdi";
    vm.floppy_image_file = "vm_floppy_3.img";
    vm.iso_image_file = "vm_isocontext.iso";
    vm.cache_disk_file = "vm_cache.vdi";
    vm.os_name = "Linux26";
    // The fraction shows how the size is turned into an argument: 256.9 becomes "--memory 256",
    // cut off and not rounded to 257.
    vm.memory_size_mb = 256.9;
    // Creation reads these two listings: the first before it turns remote desktop on, the second
    // to find the adapter for bridged mode, which in this sample is "en1: Wi-Fi (AirPort)".
    runner.answer("list extpacks", vm_test::sample("list-extpacks-6.1.txt"));
    runner.answer("list bridgedifs", vm_test::sample("list-bridgedifs.txt"));
  }

  lib_test::ScopedSlot slot;
  std::string dir;
  APP_INIT_DATA init_data;
  // Declared before vm, which holds a pointer to it: members are destroyed in reverse order, so
  // the runner outlives the controller.
  RECORDING_RUNNER runner;
  vboxmanage::VBOX_VM vm;
};

// The disk layout uses an IDE controller, with the job's disk on port 0 and the guest additions on
// port 1, and a separate controller for the floppy. The network cable is first set off with the
// NAT mode and then on, as the network is enabled.
TEST_F(CommandLinesTest, CreationDiskLayoutWithEverySetting) {
  vm.enable_network = true;
  vm.enable_floppyio = true;
  vm.enable_remotedesktop = true;
  vm.enable_shared_directory = true;
  vm.enable_scratch_directory = true;
  vm.pf_guest_port = 80;
  vm.pf_host_port = 8080;
  ASSERT_EQ(vm.create_vm(), 0);
  const std::string m = "VBoxManage -q modifyvm \"" + std::string(kVm) + "\" ";
  // The port is chosen during create_vm, so it can be read only after that call.
  const std::string rdp = std::to_string(vm.remote_desktop_port);
  // Steps the VM depends on are run with all three flags. The description, the peripheral switches
  // and the extension pack query have "--T": their failure is neither logged as an error nor
  // retried.
  expect_lines(
      runner,
      {
          "VBoxManage -q createvm --name \"tavix_0123456789abcdef\" --basefolder \"" + dir +
              "\" --ostype \"Linux26\" --register|create|ERT",
          m + "--description \"job_result_0\" |modifydescription|--T",
          m + "--memory 256 |modifymem|ERT",
          m + "--cpus 2 |modifycpu|ERT",
          m + "--acpi on --ioapic on |modifychipset|ERT",
          m + "--boot1 disk --boot2 dvd --boot3 none --boot4 none |modifyboot|ERT",
          m + "--nic1 nat --natdnsproxy1 on --cableconnected1 off |set nat mode|ERT",
          m + "--cableconnected1 on |enable network|ERT",
          m + "--usb off |modifyusb|--T",
          m + "--uart1 off |modifycom|--T",
          m + "--uart2 off |modifycom|--T",
          m + "--lpt1 off |modifylpt|--T",
          m + "--lpt2 off |modifylpt|--T",
          m + "--audio none |modifyaudio|--T",
          m + "--clipboard disabled |modifyclipboard|--T",
          m + "--draganddrop disabled |modifydragdrop|--T",
          "VBoxManage -q storagectl \"tavix_0123456789abcdef\" --name \"Hard Disk Controller\" "
          "--add "
          "\"ide\" --controller \"PIIX4\" |add storage controller (fixed disk)|ERT",
          "VBoxManage -q storagectl \"tavix_0123456789abcdef\" --name \"Floppy Controller\" --add "
          "floppy |add storage controller (floppy)|ERT",
          "VBoxManage -q storageattach \"tavix_0123456789abcdef\" --storagectl \"Hard Disk "
          "Controller\" --port 0 --device 0 --type hdd --setuuid \"\" --medium \"" +
              dir + "/vm_image.vdi\" |storage attach (fixed disk)|ERT",
          "VBoxManage -q storageattach \"tavix_0123456789abcdef\" --storagectl \"Hard Disk "
          "Controller\" --port 1 --device 0 --type dvddrive --medium "
          "\"/opt/additions/VBoxGuestAdditions.iso\" |storage attach (guest additions image)|ERT",
          "VBoxManage -q storageattach \"tavix_0123456789abcdef\" --storagectl \"Floppy "
          "Controller\" "
          "--port 0 --device 0 --medium \"" +
              dir + "/vm_floppy_3.img\" |storage attach (floppy disk)|ERT",
          "VBoxManage -q bandwidthctl \"tavix_0123456789abcdef\" add "
          "\"tavix_0123456789abcdef_net\" "
          "--type network --limit 1024G |network throttle group (add)|ERT",
          m + "--nicbandwidthgroup1 \"tavix_0123456789abcdef_net\" |network throttle group "
              "(assign)|ERT",
          m + "--natpf1 \",tcp,127.0.0.1,8080,,80\" |add updated port forwarding rule|ERT",
          "VBoxManage -q list extpacks|extpack detection|--T",
          m +
              "--vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype null "
              "--vrdeport " +
              rdp + " --vrdeaddress 127.0.0.1 |remote desktop|ERT",
          "VBoxManage -q sharedfolder add \"tavix_0123456789abcdef\" --name \"shared\" --hostpath "
          "\"" +
              dir + "/shared\"|enable shared dir|ERT",
          "VBoxManage -q sharedfolder add \"tavix_0123456789abcdef\" --name \"scratch\" --hostpath "
          "\"/projects/p/scratch\"|enable scratch shared dir|ERT",
      });
  // The expected line above was built from this same value, so it would match with port 0 as well.
  // This check rules that out.
  EXPECT_NE(vm.remote_desktop_port, 0);
}

// The ISO layout uses one SATA controller with three ports: the ISO image on 0, the cache disk on
// 1 and the guest additions on 2, attached in the order 0, 2, 1. Networking is not enabled, so the
// cable stays off even though the bridged adapter is configured.
TEST_F(CommandLinesTest, CreationIsoLayoutBridgedWithoutAcceleration) {
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = true;
  vm.network_bridged_mode = true;
  vm.hypervisor_version = "4.3.0";
  bounded_copy(init_data.host_info.p_features, "fpu sse2", 1024);
  ASSERT_EQ(vm.create_vm(), 0);
  std::vector<std::string> got = described(runner);
  const std::string m = "VBoxManage -q modifyvm \"" + std::string(kVm) + "\" ";
  const std::string a = "VBoxManage -q storageattach \"" + std::string(kVm) +
                        "\" --storagectl \"Hard Disk Controller\" ";
  // A chosen part of the commands, which is why expect_lines, with its full comparison, is not
  // used here.
  const std::vector<std::string> want = {
      m + "--nic1 bridged --cableconnected1 off |set bridged mode|ERT",
      "VBoxManage -q list bridgedifs|default interface|ERT",
      m + "--bridgeadapter1 \"en1: Wi-Fi (AirPort)\" |set bridged interface|ERT",
      m + "--cableconnected1 off |disable network|ERT",
      m + "--hwvirtex off |VT-x/AMD-V support|ERT",
      "VBoxManage -q storagectl \"tavix_0123456789abcdef\" --name \"Hard Disk Controller\" --add "
      "\"sata\" --controller \"IntelAHCI\" --hostiocache off --sataportcount 3|add storage "
      "controller (fixed disk)|ERT",
      a + "--port 0 --device 0 --type dvddrive --medium \"" + dir +
          "/vm_isocontext.iso\" |storage attach (ISO 9660 image)|ERT",
      a + "--port 2 --device 0 --type dvddrive --medium "
          "\"/opt/additions/VBoxGuestAdditions.iso\" |storage attach (guest additions image)|ERT",
      a + "--port 1 --device 0 --type hdd --setuuid \"\" --medium \"" + dir +
          "/vm_cache.vdi\" |storage attach (cached disk)|ERT",
      "VBoxManage -q bandwidthctl \"tavix_0123456789abcdef\" add \"tavix_0123456789abcdef_net\" "
      "--type network --limit 1024G |network throttle group (add)|ERT",
      m + "--nicbandwidthgroup1 \"tavix_0123456789abcdef_net\" |network throttle group "
          "(assign)|ERT",
  };
  // In this order, with only the peripheral commands between the first four
  // and the rest, and nothing after the last.
  size_t at = 0;
  // Each search starts one past the previous match, so a command found out of order fails and no
  // recorded command can serve two wanted ones. A match at index 5 makes the next search start at
  // 6.
  for (const std::string& w : want) {
    auto found = std::find(got.begin() + at, got.end(), w);
    // This has to end the test: after a failed search the next start would lie beyond the end of
    // the list.
    ASSERT_NE(found, got.end()) << w;
    at = found - got.begin() + 1;
  }
  // The position equals the size only if the last wanted command was also the last one recorded.
  EXPECT_EQ(at, got.size());
}

// Five controller calls share one list of expected lines. Because the disk's answer names no VM
// that uses it, remove_stale_vm unregisters nothing and just closes the media, without --delete,
// so the files stay.
TEST_F(CommandLinesTest, RegistrationChecks) {
  vm.enable_floppyio = true;
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = true;
  runner.answer("showvminfo", "name=\"tavix_0123456789abcdef\"\nVMState=\"poweroff\"\n");
  // Known to the hypervisor and used by no VM.
  runner.answer("showhdinfo", "UUID:           1234\nState:          created\n");
  EXPECT_EQ(vm.check_registration(), 0);
  EXPECT_EQ(vm.register_vm(), 0);
  // One query is enough here although the cache disk is enabled, since the job's own disk is
  // already known.
  EXPECT_TRUE(vm.check_hdd_registration());
  // With the cache disk off, the clean-up closes the job's disk, the floppy and the ISO image.
  vm.enable_cache_disk = false;
  EXPECT_EQ(vm.remove_stale_vm(), 0);
  // Holds the opening quote of each path; the closing one is in the pieces that follow it.
  const std::string s = "\"" + dir + "/";
  expect_lines(
      runner,
      {
          "VBoxManage -q showvminfo \"tavix_0123456789abcdef\" --machinereadable |registration "
          "detection|--T",
          "VBoxManage -q registervm " + s +
              "tavix_0123456789abcdef/tavix_0123456789abcdef.vbox\" |register|ERT",
          "VBoxManage -q showhdinfo " + s + "vm_image.vdi\" |hdd registration|--T",
          "VBoxManage -q showhdinfo " + s + "vm_image.vdi\" |get HDD info|ERT",
          "VBoxManage -q closemedium disk " + s + "vm_image.vdi\" |remove virtual disk|--T",
          "VBoxManage -q closemedium floppy " + s +
              "vm_floppy_3.img\" |remove virtual floppy disk|--T",
          "VBoxManage -q closemedium dvd " + s +
              "vm_isocontext.iso\" |remove virtual ISO 9660 disk|-RT",
      });

  // The cache disk: asked about when the job's disk is unknown.
  vm.enable_cache_disk = true;
  RECORDING_RUNNER unknown;
  // The match text has no quotes, though the logged line shows the path in quotes. It covers the
  // job's disk alone, so the query for the cache disk gets the runner's accepting default and the
  // check succeeds.
  unknown.answer("showhdinfo " + dir + "/vm_image.vdi",
                 "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n");
  vm.runner = &unknown;
  EXPECT_TRUE(vm.check_hdd_registration());
  expect_lines(unknown, {"VBoxManage -q showhdinfo " + s + "vm_image.vdi\" |hdd registration|--T",
                         "VBoxManage -q showhdinfo " + s + "vm_cache.vdi\" |hdd registration|--T"});
}

TEST_F(CommandLinesTest, RunControlSnapshotsAndLimits) {
  // SetUp sets only master_name. Tests that begin with an existing VM, without creating or
  // registering it first, set the name used for its commands themselves.
  vm.machine_name = kVm;
  // The "*" marks the current snapshot. After a new one is taken, the walk over this list deletes
  // 1111-aa and leaves 2222-bb.
  runner.answer("showvminfo", "VMState=\"running\"\n")
      .answer("snapshot list",
              "   Name: tavix_1 (UUID: 1111-aa)\n   Name: tavix_59 (UUID: 2222-bb) *\n");
  EXPECT_EQ(vm.poll(false), 0);
  EXPECT_EQ(vm.pause(), 0);
  EXPECT_EQ(vm.resume(), 0);
  // This one call gives seven commands: state query, pause, take, resume, state query, list and
  // delete. The elapsed time is cut to whole seconds for the name, so 59.9 gives tavix_59.
  EXPECT_EQ(vm.create_snapshot(59.9), 0);
  EXPECT_EQ(vm.restore_snapshot(), 0);
  EXPECT_EQ(vm.set_cpu_usage(50), 0);
  EXPECT_EQ(vm.set_network_usage(300), 0);
  // Zero means no limit: it sets the group back to the 1024G it is created with, where 300 is sent
  // as "300K".
  EXPECT_EQ(vm.set_network_usage(0), 0);
  EXPECT_EQ(vm.set_network_access(false), 0);  // online
  // Set by hand, with no poll in between. An online VM has its link switched through controlvm
  // setlinkstate1, one that is off through modifyvm --cableconnected1.
  vm.is_online = false;
  EXPECT_EQ(vm.set_network_access(true), 0);
  EXPECT_EQ(vm.set_network_access(false), 0);
  double bytes = 0;
  // No counter output is prepared, so the value is not checked, just the two command lines.
  EXPECT_EQ(vm.network_bytes_received(bytes), 0);
  EXPECT_EQ(vm.network_bytes_sent(bytes), 0);
  vm.hypervisor_version = "4.2.0";
  EXPECT_EQ(vm.set_network_usage(300), 0);

  const std::string c = "VBoxManage -q controlvm \"tavix_0123456789abcdef\" ";
  const std::string sn = "VBoxManage -q snapshot \"tavix_0123456789abcdef\" ";
  // State queries carry no flag at all: they are repeated often and leave nothing in the log.
  const std::string state =
      "VBoxManage -q showvminfo \"tavix_0123456789abcdef\" "
      "--machinereadable |VM state|---";
  expect_lines(
      runner,
      {
          state,
          c + "pause|pause VM|ERT",
          c + "resume|resume VM|ERT",
          state,  // the snapshot asks whether the VM is paused already
          c + "pause|pause VM|ERT",
          sn + "take tavix_59|create new snapshot|ERT",
          c + "resume|resume VM|ERT",
          state,
          sn + "list |enumerate snapshot(s)|E-T",
          sn + "delete \"1111-aa\" |delete stale snapshot|E-T",
          sn + "restorecurrent |restore current snapshot|E-T",
          c + "cpuexecutioncap 50 |CPU throttle|ERT",
          "VBoxManage -q bandwidthctl \"tavix_0123456789abcdef\" set "
          "\"tavix_0123456789abcdef_net\" "
          "--limit 300K |network throttle (set)|ERT",
          "VBoxManage -q bandwidthctl \"tavix_0123456789abcdef\" set "
          "\"tavix_0123456789abcdef_net\" "
          "--limit 1024G |network throttle (set default value)|ERT",
          c + "setlinkstate1 off |disable network|ERT",
          "VBoxManage -q modifyvm \"tavix_0123456789abcdef\" --cableconnected1 on |enable "
          "network|ERT",
          "VBoxManage -q modifyvm \"tavix_0123456789abcdef\" --cableconnected1 off |disable "
          "network|ERT",
          "VBoxManage -q debugvm \"tavix_0123456789abcdef\" statistics --pattern "
          "\"/Devices/*/ReceiveBytes\" |get bytes received|ERT",
          "VBoxManage -q debugvm \"tavix_0123456789abcdef\" statistics --pattern "
          "\"/Devices/*/TransmitBytes\" |get bytes sent|ERT",
          "VBoxManage -q modifyvm \"tavix_0123456789abcdef\" --nicspeed1 300 |network throttle|ERT",
      });
}

// The start, stop and power-off lines, of a VM the recording runner says
// runs and then is off.
TEST_F(CommandLinesTest, StartStopAndPowerOff) {
  GK_RUN_SCALED();
  vm.machine_name = kVm;
  // No VM is created in this test, so the folder that holds its log is made by hand.
  ASSERT_EQ(mkdir(kVm, 0700), 0);
  ASSERT_EQ(mkdir((std::string(kVm) + "/Logs").c_str(), 0700), 0);
  // The VM process: a child that waits to be ended (at the latest with
  // this process).
  // Its command line names the VM, as a real VM process's does.
  pid_t process = fork();
  // The child runs this same test binary again through /proc/self/exe. The environment is set
  // before execl, which passes it on, and the parent-death signal stays in force across the exec.
  if (process == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setenv("GK_LIB_CHILD_CASE", "threaded_process", 1);
    setenv("GK_LIB_CHILD_ARG", "1 /dev/null", 1);
    execl("/proc/self/exe", "gk_vm_threaded", "--comment", kVm, static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit leaves without the exit handlers and buffered output the
    // child copied from the test process.
    _exit(126);
  }
  // A failed fork returns -1, and the kill at the end would then signal every process this user
  // may signal.
  ASSERT_GT(process, 0);
  slot.write(std::string(kVm) + "/Logs/VBox.log",
             "00:00:00.000001 Process ID: " + std::to_string(process) + "\r\n");
  const std::string running = "VMState=\"running\"\n", off = "VMState=\"poweroff\"\n";
  // The first three answers serve one query each, the last serves all later ones. The two starts
  // ask for no state, so stop sees running then off, and poweroff again running then off.
  runner.answer("showvminfo", running, 0, 1)
      .answer("showvminfo", off, 0, 1)
      .answer("showvminfo", running, 0, 1)
      .answer("showvminfo", off);
  EXPECT_EQ(vm.start(), 0);
  vm.run_headless = false;
  EXPECT_EQ(vm.start(), 0);
  // The id comes from the "Process ID:" entry in the log written above.
  EXPECT_EQ(vm.vm_process_pid, process);
  EXPECT_EQ(vm.stop(), 0);
  EXPECT_EQ(vm.poweroff(), 0);
  // The recorded power-off ends no real process, so the child is killed here and then reaped.
  kill(process, SIGKILL);
  waitpid(process, nullptr, 0);
  const std::string state =
      "VBoxManage -q showvminfo \"tavix_0123456789abcdef\" "
      "--machinereadable |VM state|---";
  // Stopping saves the VM's state, while poweroff discards it. None of these commands is retried
  // by the runner, and the start without --type is the one with run_headless off.
  expect_lines(runner,
               {
                   "VBoxManage -q startvm \"tavix_0123456789abcdef\" --type headless|start VM|E-T",
                   "VBoxManage -q startvm \"tavix_0123456789abcdef\"|start VM|E-T",
                   state,
                   "VBoxManage -q controlvm \"tavix_0123456789abcdef\" savestate|stop VM|E-T",
                   state,
                   state,
                   "VBoxManage -q controlvm \"tavix_0123456789abcdef\" poweroff|poweroff VM|E-T",
                   state,
               });
}

TEST_F(CommandLinesTest, DeregistrationAndProbes) {
  vm.machine_name = kVm;
  vm.enable_floppyio = true;
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = true;
  // Deregistration deletes this snapshot even though it is the current one, unlike the walk after
  // a new snapshot.
  runner.answer("snapshot list", "   Name: tavix_59 (UUID: 2222-bb) *\n");
  // With true, the images are deleted along with their registration. The media are closed last,
  // after unregistervm, because the hypervisor refuses to close a medium that is still attached to
  // a VM.
  EXPECT_EQ(vm.deregister_vm(true), 0);
  // enable_cache_disk stays on, yet the second pass closes no cache disk: it is handled only in
  // the ISO layout.
  vm.enable_isocontextualization = false;
  vm.hypervisor_version = "4.2.0";
  // With false, closemedium has no --delete, but unregistervm keeps it. At 4.2.0 there is also no
  // bandwidth group to remove.
  EXPECT_EQ(vm.deregister_vm(false), 0);
  const std::string n = "\"tavix_0123456789abcdef\"", s = "\"" + dir + "/";
  expect_lines(
      runner,
      {
          "VBoxManage -q snapshot " + n + " list |enumerate snapshot(s)|--T",
          "VBoxManage -q snapshot " + n + " delete \"2222-bb\" |delete stale snapshot|--T",
          "VBoxManage -q bandwidthctl " + n +
              " remove \"tavix_0123456789abcdef_net\" |network throttle group (remove)|--T",
          "VBoxManage -q storagectl " + n +
              " --name \"Hard Disk Controller\" --remove |deregister storage controller (fixed "
              "disk)|--T",
          "VBoxManage -q storagectl " + n +
              " --name \"Floppy Controller\" --remove |deregister storage controller (floppy "
              "disk)|--T",
          "VBoxManage -q unregistervm " + n + " --delete |delete VM|--T",
          "VBoxManage -q closemedium dvd " + s +
              "vm_isocontext.iso\" --delete |remove virtual ISO 9660 disk|--T",
          "VBoxManage -q closemedium disk " + s +
              "vm_cache.vdi\" --delete |remove virtual cache disk|--T",
          "VBoxManage -q closemedium floppy " + s +
              "vm_floppy_3.img\" --delete |remove virtual floppy disk|--T",
          // 4.2.0, disk layout, media kept.
          "VBoxManage -q snapshot " + n + " list |enumerate snapshot(s)|--T",
          "VBoxManage -q snapshot " + n + " delete \"2222-bb\" |delete stale snapshot|--T",
          "VBoxManage -q storagectl " + n +
              " --name \"Hard Disk Controller\" --remove |deregister storage controller (fixed "
              "disk)|--T",
          "VBoxManage -q storagectl " + n +
              " --name \"Floppy Controller\" --remove |deregister storage controller (floppy "
              "disk)|--T",
          "VBoxManage -q unregistervm " + n + " --delete |delete VM|--T",
          "VBoxManage -q closemedium disk " + s + "vm_image.vdi\" |remove virtual disk|--T",
          "VBoxManage -q closemedium floppy " + s +
              "vm_floppy_3.img\" |remove virtual floppy disk|--T",
      });

  // Drops the commands recorded so far, so the list below starts with the first probe.
  runner.clear();
  std::string text;
  // The results of the probes are ignored, as this test is about the commands they send. Each
  // sends exactly one.
  vm.has_extension_pack();
  vm.find_guest_additions(text);
  vm.find_default_interface(text);
  vm.check_host_ready(text);
  std::string version, banner;
  detect_version(*vm.runner, version, banner);
  expect_lines(runner, {
                           "VBoxManage -q list extpacks|extpack detection|--T",
                           "VBoxManage -q list systemproperties|guest additions|ERT",
                           "VBoxManage -q list bridgedifs|default interface|ERT",
                           "VBoxManage -q list hostinfo |host info|ERT",
                           "VBoxManage -q --version |version check|ERT",
                       });
}

}  // namespace

#include "vm/host_probes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "formats/app_init_data.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"
#include "vm/recording_runner.h"
#include "vm/vbox_base.h"
#include "vm/vm_test_util.h"

namespace {

void no_sleep(double) {}

// Retries of failing probes do not wait.
class NoRetrySleep {
 public:
  // vbm_retry_sleep is a global function pointer: the old value is kept here and put back by the
  // destructor, so one test's setting does not reach the next.
  NoRetrySleep() : saved_(vbm_retry_sleep) { vbm_retry_sleep = no_sleep; }
  ~NoRetrySleep() { vbm_retry_sleep = saved_; }

 private:
  void (*saved_)(double);
};

std::string hostinfo() { return vm_test::sample("list-hostinfo.txt"); }

// ---- Version.

TEST(DetectVersion, OutputsOfTheTool) {
  // "5.0" is Unknown because three numbers are required, and text after the third is dropped:
  // "5.0.10r104061" gives 5.0.10.
  const struct {
    std::string output;
    const char* version;
  } cases[] = {
      {"5.0.10r104061\n", "5.0.10"},
      {"5.0\n", "Unknown"},
      {"", "Unknown"},
      {"garbage\n", "Unknown"},
      {"\r\n4.2.0\r\n", "4.2.0"},
      {"6.1.50_Ubuntur161033\n", "6.1.50"},
      {vm_test::sample("version-6.1.txt"), "6.1.50"},
      {vm_test::sample("version-7.2.txt"), "7.2.20"},
      // The kernel-module warning comes first: no version at the start.
      {vm_test::sample("version-with-vboxdrv-warning.txt"), "Unknown"},
  };
  for (const auto& c : cases) {
    RECORDING_RUNNER r;
    r.answer("--version", c.output, 0);
    std::string version, banner;
    EXPECT_EQ(detect_version(r, version, banner), 0) << c.output;
    EXPECT_EQ(version, c.version) << c.output;
    EXPECT_EQ(banner, std::string("VirtualBox VboxManage Interface (Version: ") + c.version + ")");
    // One command even for unreadable text: with code 0 the question is not asked again.
    ASSERT_EQ(r.commands().size(), 1u);
    EXPECT_EQ(r.commands()[0].command, "VBoxManage -q --version ");
    EXPECT_EQ(r.commands()[0].item, "version check");
    EXPECT_TRUE(r.commands()[0].log_error && r.commands()[0].retry_failures);
  }
}

TEST(DetectVersion, FailureLeavesBothUnchanged) {
  RECORDING_RUNNER r;
  r.log_failures = false;
  r.answer("--version", "VBoxManage: error: (0x80004005)\n");
  std::string version = "old", banner = "old banner";
  EXPECT_EQ(detect_version(r, version, banner), static_cast<int>(0x80004005u));
  EXPECT_EQ(version, "old");
  EXPECT_EQ(banner, "old banner");
}

TEST(VersionNewerThan, StrictlyGreaterTriple) {
  vboxmanage::VBOX_VM vm;
  // 4.2.0 against 4.1.99 is settled by the minor number, 2 > 1, before the releases are compared.
  // "" against -1.0.0 is false though even 0.0.0 would be greater, and "5.0" against 4.0.0 is
  // false though 5 > 4: a version without three numbers is newer than nothing.
  const struct {
    const char* version;
    int major, minor, release;
    bool newer;
  } cases[] = {
      {"4.2.0", 4, 2, 0, false},  {"4.2.0", 4, 1, 99, true},   {"4.3.0", 4, 2, 0, true},
      {"4.3.1", 4, 3, 0, true},   {"4.3.0", 4, 3, 0, false},   {"7.1.4", 4, 2, 0, true},
      {"3.9.99", 4, 2, 0, false}, {"Unknown", 0, 0, 0, false}, {"", -1, 0, 0, false},
      {"5.0", 4, 0, 0, false},
  };
  for (const auto& c : cases) {
    vm.hypervisor_version = c.version;
    EXPECT_EQ(vm.version_newer_than(c.major, c.minor, c.release), c.newer)
        << c.version << " vs " << c.major << "." << c.minor << "." << c.release;
  }
}

// ---- check_host_ready on scripted outputs.

struct ReadyCase {
  std::string output;
  int code;
  bool ready;
  const char* reason;  // "unchanged": the reason stays as it was
  // The full list of expected warnings in order; an extra one fails the case.
  std::vector<std::string> warnings;
};

TEST(CheckHostReady, EachProblemInItsOrder) {
  const std::string modules = "WARNING: The VirtualBox kernel modules are not loaded.";
  const std::string please = "WARNING: Please update/recompile VirtualBox kernel drivers.";
  const std::string failed = "WARNING: Communication with VM Hypervisor failed.";
  // Problems add up in the order of the checks. Empty output sets off two warnings and keeps the
  // second reason; the vboxdrv text without a processor count sets off the communication warning
  // first and ends with the driver reason. A complete listing with code 0x80004005 is not ready,
  // yet gives no warning and leaves the reason alone.
  const ReadyCase cases[] = {
      {hostinfo(), 0, true, "unchanged", {}},
      {hostinfo(), static_cast<int>(0x80004005u), false, "unchanged", {}},
      {"",
       0,
       false,
       "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).", failed}},
      {"Host Information:\n\n", 0, false, "Communication with VM Hypervisor failed.", {failed}},
      {"Host Information:\n\nWARNING: The vboxdrv kernel module is not loaded. Either\n",
       0,
       false,
       "Please update/recompile VirtualBox kernel drivers.",
       {failed, modules, please}},
      {vm_test::sample("version-with-vboxdrv-warning.txt") + hostinfo(),
       0,
       false,
       "Please update/recompile VirtualBox kernel drivers.",
       {modules, please}},
      {modules + "\n" + hostinfo(),
       0,
       false,
       "Please update/recompile VirtualBox kernel drivers.",
       {modules, please}},
      {"Warning: program compiled against libxml 212 using older 209\n" + hostinfo(),
       0,
       false,
       "Please update/reinstall VirtualBox",
       {"WARNING: VirtualBox incompatible dependencies detected."}},
      // Only one half of the dependency warning: no problem.
      {"Warning: program compiled against libxml 212\n" + hostinfo(), 0, true, "unchanged", {}},
  };
  for (const ReadyCase& c : cases) {
    vboxmanage::VBOX_VM vm;
    RECORDING_RUNNER r;
    r.log_failures = false;
    r.answer("list hostinfo", c.output, c.code);
    vm.runner = &r;
    std::string reason = "unchanged";
    lib_test::StderrCapture log;
    EXPECT_EQ(vm.check_host_ready(reason), c.ready) << c.output;
    EXPECT_EQ(reason, c.reason) << c.output;
    EXPECT_EQ(log.after("): "), c.warnings) << c.output;
    ASSERT_EQ(r.commands().size(), 1u);
    EXPECT_EQ(r.commands()[0].command, "VBoxManage -q list hostinfo ");
    EXPECT_EQ(r.commands()[0].item, "host info");
  }
}

// ---- Extension pack, guest additions, default interface on samples.

TEST(HasExtensionPack, EitherNameWithTheRemoteDesktopModule) {
  std::string old_name = vm_test::sample("list-extpacks-6.1.txt");
  std::string new_name = vm_test::sample("list-extpacks-7.1-derived.txt");
  ASSERT_FALSE(new_name.empty());
  std::string no_vrdp = old_name;
  // Replaces the eight characters of the first VBoxVRDP and leaves the pack's name, so the case
  // turns on the module alone. If the sample lacked the word, replace would throw.
  no_vrdp.replace(no_vrdp.find("VBoxVRDP"), 8, "none");
  // The last case returns a full listing with a failing code: the code wins and the pack counts as
  // absent.
  const struct {
    std::string output;
    int code;
    bool present;
  } cases[] = {
      {old_name, 0, true},
      {new_name, 0, true},
      {vm_test::sample("list-extpacks-none-derived.txt"), 0, false},
      {no_vrdp, 0, false},
      {old_name, static_cast<int>(0x80bb0001u), false},
  };
  for (const auto& c : cases) {
    vboxmanage::VBOX_VM vm;
    RECORDING_RUNNER r;
    r.answer("list extpacks", c.output, c.code);
    vm.runner = &r;
    EXPECT_EQ(vm.has_extension_pack(), c.present) << c.output;
    ASSERT_EQ(r.commands().size(), 1u);
    EXPECT_EQ(r.commands()[0].command, "VBoxManage -q list extpacks");
    EXPECT_FALSE(r.commands()[0].log_error || r.commands()[0].retry_failures);
  }
}

TEST(FindGuestAdditions, ListedAndPresentListedAndMissingNotListed) {
  lib_test::TempDir dir;
  std::string iso = dir / "VBoxGuestAdditions.iso";
  ASSERT_TRUE(lib_test::write_file(iso, "iso"));
  std::string captured = vm_test::sample("list-systemproperties-7.0.txt");
  const std::string listed = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
  // std::string::replace throws for a position past the end, so the sample must contain the path
  // before it is swapped below.
  ASSERT_NE(captured.find(listed), std::string::npos);
  std::string present = captured;
  present.replace(present.find(listed), listed.size(), iso);
  std::string missing = captured;
  missing.replace(missing.find(listed), listed.size(), dir / "gone.iso");
  // A null path stands for iso, whose name is known only at run time. The last two cases differ in
  // what they leave behind: without the label the path stays "keep", while a blank value empties
  // it and does not run on into the Logging Level line.
  const struct {
    std::string output;
    int code;
    const char* path;  // "keep": the path as it was
  } cases[] = {
      {present, 0, nullptr},
      {missing, E_NOT_FOUND, ""},
      {"API version: 7_0\n", E_NOT_FOUND, "keep"},
      {"Default Guest Additions ISO:   \nLogging Level: all\n", E_NOT_FOUND, ""},
  };
  for (const auto& c : cases) {
    vboxmanage::VBOX_VM vm;
    RECORDING_RUNNER r;
    r.answer("list systemproperties", c.output, 0);
    vm.runner = &r;
    std::string path = "keep";
    EXPECT_EQ(vm.find_guest_additions(path), c.code) << c.output;
    EXPECT_EQ(path, c.path ? c.path : iso) << c.output;
  }
}

TEST(FindDefaultInterface, FirstListedName) {
  // A null name stands for the sample's first interface. The "eth0\r\n" case shows that the
  // carriage return is trimmed and that the later eth1 is ignored.
  const struct {
    std::string output;
    int code;
    const char* name;
  } cases[] = {
      {vm_test::sample("list-bridgedifs.txt"), 0, nullptr},
      {"Name:   eth0\r\nGUID: x\n\nName: eth1\n", 0, "eth0"},
      {"", E_NOT_FOUND, "keep"},
      {"Name:    \n", E_NOT_FOUND, ""},
  };
  std::string first;
  {
    std::string text = vm_test::sample("list-bridgedifs.txt");
    // Reads the expected name out of the sample without the code under test: 5 is the length of
    // "Name:", and the leading blanks are erased after the cut at the line end.
    size_t at = text.find("Name:") + 5;
    first = text.substr(at, text.find('\n', at) - at);
    first.erase(0, first.find_first_not_of(' '));
    ASSERT_FALSE(first.empty());
  }
  for (const auto& c : cases) {
    vboxmanage::VBOX_VM vm;
    RECORDING_RUNNER r;
    r.answer("list bridgedifs", c.output, 0);
    vm.runner = &r;
    std::string name = "keep";
    EXPECT_EQ(vm.find_default_interface(name), c.code) << c.output;
    EXPECT_EQ(name, c.name ? c.name : first) << c.output;
  }
}

// ---- The probes against the hypervisor stand-in.

class StandInProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hv.ok());
    ASSERT_TRUE(slot.ok());
  }
  vm_test::StandIn hv;
  lib_test::ScopedSlot slot;
  NoRetrySleep fast;
  vboxmanage::VBOX_VM vm;
};

TEST_F(StandInProbes, VersionTexts) {
  const struct {
    const char* setting;
    const char* version;
  } cases[] = {
      {"", "7.1.4"},
      {"set version 5.0.10r104061\n", "5.0.10"},
      {"set version 4.2.0\n", "4.2.0"},
      {"set version garbage\n", "Unknown"},
  };
  for (const auto& c : cases) {
    hv.rules(c.setting);
    std::string version, banner;
    EXPECT_EQ(detect_version(*vm.runner, version, banner), 0) << c.setting;
    EXPECT_EQ(version, c.version) << c.setting;
  }
  hv.rules("always --version => error 0x80004005\n");
  std::string version = "x", banner;
  lib_test::StderrCapture log;
  EXPECT_EQ(detect_version(*vm.runner, version, banner), static_cast<int>(0x80004005u));
  EXPECT_EQ(version, "x");
  // Retries are on for this command, yet a single error line is expected for the whole call.
  EXPECT_EQ(log.after("Error in version check for VM: ").size(), 1u);
}

TEST_F(StandInProbes, ReadinessWarnings) {
  // Only the final reason is compared. With silent output the out-of-memory text is set first and
  // then replaced, because empty output has no processor count either. The 0x80080005 case ends
  // with the same reason, since its output lacks the count as well.
  const struct {
    const char* rules;
    bool ready;
    const char* reason;
  } cases[] = {
      {"", true, ""},
      {"always list hostinfo => silent\n", false, "Communication with VM Hypervisor failed."},
      {"always list hostinfo => stdout \"Host Information:\\n\\n\"\n", false,
       "Communication with VM Hypervisor failed."},
      {"always list hostinfo => stdout \"Host Information:\\n\\n\" warn-vboxdrv\n", false,
       "Please update/recompile VirtualBox kernel drivers."},
      {"always list hostinfo => warn-modules pass\n", false,
       "Please update/recompile VirtualBox kernel drivers."},
      {"always list hostinfo => warn-compiled pass\n", false, "Please update/reinstall VirtualBox"},
      {"always list hostinfo => error 0x80080005\n", false,
       "Communication with VM Hypervisor failed."},
  };
  for (const auto& c : cases) {
    hv.rules(c.rules);
    std::string reason;
    lib_test::StderrCapture log;
    EXPECT_EQ(vm.check_host_ready(reason), c.ready) << c.rules;
    EXPECT_EQ(reason, c.reason) << c.rules << log.text();
  }
}

TEST_F(StandInProbes, ExtensionPackUnderEitherNameAndAbsent) {
  EXPECT_TRUE(vm.has_extension_pack());
  hv.rules(
      "always list extpacks => stdout \"Extension Packs: 1\\nPack no. 0:   Oracle "
      "VirtualBox Extension Pack\\nVRDE Module:  VBoxVRDP\\n\"\n");
  EXPECT_TRUE(vm.has_extension_pack());
  hv.rules("set extpack no\n");
  EXPECT_FALSE(vm.has_extension_pack());
}

TEST_F(StandInProbes, GuestAdditionsAndBridgedInterface) {
  std::string iso = slot.path("additions.iso");
  // The listing names a file that does not exist yet. Writing it is the only change between the
  // two calls, so the result turns from E_NOT_FOUND to 0 on the file check alone.
  hv.rules("set additions-iso " + iso + "\n");
  std::string path;
  EXPECT_EQ(vm.find_guest_additions(path), E_NOT_FOUND);
  EXPECT_EQ(path, "");
  slot.write("additions.iso", "iso");
  EXPECT_EQ(vm.find_guest_additions(path), 0);
  EXPECT_EQ(path, iso);

  std::string name;
  EXPECT_EQ(vm.find_default_interface(name), 0);
  EXPECT_FALSE(name.empty());
  hv.rules("always list bridgedifs => silent\n");
  name = "keep";
  EXPECT_EQ(vm.find_default_interface(name), E_NOT_FOUND);
  EXPECT_EQ(name, "keep");
}

// ---- initialize: search path, hypervisor home, version, additions.

class Initialize : public StandInProbes {
 protected:
  void SetUp() override {
    StandInProbes::SetUp();
    // The install directories are shared by the whole process, so the old value is kept for
    // TearDown.
    saved_dirs = vbm_install_dirs();
    local_bin = slot.path("local") + "/";
    system_bin = slot.path("system") + "/";
    ASSERT_EQ(mkdir(local_bin.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(system_bin.c_str(), 0700), 0);
    vbm_install_dirs().local_bin = local_bin;
    vbm_install_dirs().system_bin = system_bin;
    // This directory must exist, because the sandbox home is project + "/../virtualbox" and the
    // system resolves ".." only through an existing directory.
    ASSERT_EQ(mkdir(slot.path("project").c_str(), 0700), 0);
    // Fills aid anew at each call and reads sandbox then, so a test can switch the sandbox between
    // two initialize calls. The reference returned is to a fixture member and outlives the call.
    vm.init_data_source = [this]() -> const APP_INIT_DATA& {
      aid.clear();
      snprintf(aid.project_dir, sizeof(aid.project_dir), "%s", slot.path("project").c_str());
      aid.using_sandbox = sandbox;
      return aid;
    };
  }
  void TearDown() override { vbm_install_dirs() = saved_dirs; }

  // An install that is only a file: not executable, so the stand-in later
  // on PATH still answers.
  void install(const std::string& dir) { lib_test::write_file(dir + "VBoxManage", ""); }

  VBM_INSTALL_DIRS saved_dirs;
  std::string local_bin, system_bin;
  bool sandbox = false;
  APP_INIT_DATA aid;
};

TEST_F(Initialize, SearchPathForEachCombinationOfInstalls) {
  // Copied, since initialize changes PATH and the pointer from getenv may not survive that.
  const std::string inherited = getenv("PATH");
  struct Case {
    bool local, system;
    std::string path;
  };
  const Case cases[] = {
      {false, false, inherited},
      {true, false, local_bin + ":" + inherited},
      {false, true, system_bin + ":" + inherited},
      {true, true, system_bin + ":" + inherited},
  };
  for (const Case& c : cases) {
    unlink((local_bin + "VBoxManage").c_str());
    unlink((system_bin + "VBoxManage").c_str());
    if (c.local) install(local_bin);
    if (c.system) install(system_bin);
    // Starts each case from the inherited PATH; otherwise prefixes from earlier cases would pile
    // up in front.
    vm_test::ScopedEnv path("PATH", inherited);
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(getenv("PATH"), c.path) << c.local << c.system;
    EXPECT_EQ(vm.hypervisor_version, "7.1.4");
    EXPECT_EQ(vm.hypervisor_banner, "VirtualBox VboxManage Interface (Version: 7.1.4)");
  }
}

TEST_F(Initialize, SearchPathNeverEmptyNorEndingInAnEmptyEntry) {
  std::string path;
  VBM_INSTALL_DIRS dirs;
  dirs.local_bin = local_bin;
  dirs.system_bin = system_bin;
  EXPECT_FALSE(vbm_search_path(dirs, nullptr, path));
  EXPECT_FALSE(vbm_search_path(dirs, "", path));
  install(system_bin);
  ASSERT_TRUE(vbm_search_path(dirs, nullptr, path));
  EXPECT_EQ(path, system_bin);
  ASSERT_TRUE(vbm_search_path(dirs, "", path));
  EXPECT_EQ(path, system_bin);
  ASSERT_TRUE(vbm_search_path(dirs, "/bin", path));
  EXPECT_EQ(path, system_bin + ":/bin");
}

TEST_F(Initialize, HypervisorHomeAndSandbox) {
  const std::string project = slot.path("project");
  const std::string sandbox_home = project + "/../virtualbox";
  const std::string stand_in_home = hv.home();
  {
    // VBOX_USER_HOME set (the stand-in's): it is the home.
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.hypervisor_home, stand_in_home);
    // initialize forms this path without creating the directory.
    EXPECT_EQ(vm.scratch_dir, project + "/scratch");
    EXPECT_EQ(vm.hypervisor_install_dir, "");
  }
  {
    // Unset: HOME's .VirtualBox.
    vm_test::ScopedEnv user_home("VBOX_USER_HOME", nullptr);
    vm_test::ScopedEnv home("HOME", slot.dir());
    hv.rules("");  // (the stand-in now keeps its state under HOME)
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.hypervisor_home, slot.dir() + "/.VirtualBox");
    // Outside the sandbox and with HOME set, initialize works out the home but does not export it.
    EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr);
  }
  {
    // Sandbox: the project's virtualbox directory wins over VBOX_USER_HOME.
    sandbox = true;
    vm_test::ScopedEnv user_home("VBOX_USER_HOME", stand_in_home);
    EXPECT_EQ(vm.initialize(), 0);
    // The path keeps its ".." unresolved; on disk it is the virtualbox directory beside project,
    // which the exists check below finds in the slot.
    EXPECT_EQ(vm.hypervisor_home, sandbox_home);
    EXPECT_STREQ(getenv("VBOX_USER_HOME"), sandbox_home.c_str());
    EXPECT_TRUE(slot.exists("virtualbox"));
    // Reset so that in the next block the missing HOME alone brings in the sandbox rule.
    sandbox = false;
  }
  {
    // No HOME: the sandbox rule too.
    vm_test::ScopedEnv user_home("VBOX_USER_HOME", stand_in_home);
    vm_test::ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.hypervisor_home, sandbox_home);
    EXPECT_STREQ(getenv("VBOX_USER_HOME"), sandbox_home.c_str());
  }
}

TEST_F(Initialize, VersionFailureStopsBeforeTheAdditions) {
  RECORDING_RUNNER r;
  r.log_failures = false;
  r.answer("--version", "VBoxManage: error: (0x80004005)\n");
  vm.runner = &r;
  EXPECT_EQ(vm.initialize(), static_cast<int>(0x80004005u));
  EXPECT_EQ(r.count("list systemproperties"), 0);

  lib_test::TempDir dir;
  // The file has to exist, or find_guest_additions would clear the path while initialize still
  // returned 0.
  std::string iso = dir / "additions.iso";
  lib_test::write_file(iso, "iso");
  RECORDING_RUNNER ok;
  ok.answer("--version", "7.0.14r161095\n")
      .answer("list systemproperties", "Default Guest Additions ISO:     " + iso + "\n");
  vm.runner = &ok;
  EXPECT_EQ(vm.initialize(), 0);
  EXPECT_EQ(vm.guest_additions_iso, iso);
  // The whole command list: the version query comes first, and a successful initialize sends
  // nothing besides these two.
  EXPECT_EQ(ok.lines(), (std::vector<std::string>{"VBoxManage -q --version ",
                                                  "VBoxManage -q list systemproperties"}));
}

TEST(SlotDirectory, TheCurrentDirectory) {
  lib_test::ScopedSlot slot;
  vboxmanage::VBOX_VM vm;
  std::string dir;
  EXPECT_TRUE(vm.slot_directory(dir));
  // getcwd reports the path with symbolic links resolved, so the slot's path is resolved before
  // comparing. realpath needs a buffer of PATH_MAX bytes, which is 4096 on Linux.
  char real[4096];
  ASSERT_TRUE(realpath(slot.dir().c_str(), real));
  EXPECT_EQ(dir, real);
}

}  // namespace

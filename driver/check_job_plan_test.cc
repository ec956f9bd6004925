// The job checker's VM plan: create_vm's own commands for the stated host,
// with nothing created.
#include "driver/check_job_plan.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "driver/check_job_file.h"
#include "job/vbox_job.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"

namespace {

// Keeps one slot per test, where the job file is written and the plan is made. Jobs go through the
// real parser, so a test states its settings as XML.
class CheckJobPlanTest : public ::testing::Test {
 protected:
  // Plans for the default identity, which is why the commands name the VM tavix_standalone.
  // Replaces any vbox_job.xml already in the slot.
  VM_PLAN plan(const std::string& settings, const PLAN_HOST& host = PLAN_HOST()) {
    slot_.write("vbox_job.xml", "<vbox_job>\n" + settings + "</vbox_job>\n");
    VBOX_JOB job;
    std::vector<PARSER_NOTE> notes;
    EXPECT_EQ(read_job_file(job, notes), 0);
    PLAN_IDENTITY id;
    default_identity(id);
    VM_PLAN p;
    make_vm_plan(job, id, host, p);
    return p;
  }

  // The QEMU plan of the slot's job file as it is.
  void qemu_plan(VM_PLAN& p) {
    VBOX_JOB job;
    std::vector<PARSER_NOTE> notes;
    // ASSERT_EQ needs a function that returns void, so the plan goes back through p. The caller
    // carries on after a failure here, with p still as it was passed in.
    ASSERT_EQ(read_job_file(job, notes), 0);
    PLAN_IDENTITY id;
    default_identity(id);
    make_qemu_plan(job, id, p);
  }

  // Each command ends in a newline, so an expected text that ends in one must stand at the end of
  // its command: "--portcount 3\n" does not match a command that goes on after the 3.
  static std::string all(const VM_PLAN& p) {
    std::string s;
    for (const std::string& c : p.commands) s += c + "\n";
    return s;
  }

  // The names include "." and "..", which does no harm as the sets are compared with each other. A
  // directory that cannot be opened gives an empty set.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    DIR* d = opendir(slot_.dir().c_str());
    while (d) {
      dirent* e = readdir(d);
      if (!e) break;
      names.insert(e->d_name);
    }
    if (d) closedir(d);
    return names;
  }

  lib_test::ScopedSlot slot_;
};

TEST_F(CheckJobPlanTest, HostsAndJobsShowInTheCommands) {
  // The two jobs differ in the guest's width alone. Without hardware acceleration the 32-bit guest
  // is created with --hwvirtex off, while the 64-bit guest cannot be created.
  static const char k64[] = "<os_name>Linux26_64</os_name><memory_size_mb>256</memory_size_mb>\n";
  static const char k32[] = "<os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>\n";
  static const char kSata[] =
      "<vm_disk_controller_type>sata</vm_disk_controller_type>"
      "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n";
  struct Case {
    const char* name;
    std::string job;
    std::string version, features, interface_name;
    bool extpack;
    int code;
    // Texts that must, and must not, occur anywhere in the joined commands.
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"old host: SATA port count",
       std::string(k64) + kSata,
       "4.3.0",
       "fpu vmx sse2",
       "eth0",
       true,
       0,
       {"--hostiocache off --sataportcount 3\n"},
       {"--portcount"}},
      {"newer host: port count",
       std::string(k64) + kSata,
       "4.3.1",
       "fpu vmx",
       "eth0",
       true,
       0,
       {"--hostiocache off --portcount 3\n"},
       {"--sataportcount"}},
      {"4.2.0: no bandwidth group", k64, "4.2.0", "vmx", "eth0", true, 0, {}, {"bandwidthctl"}},
      {"4.2.1: bandwidth group",
       k64,
       "4.2.1",
       "vmx",
       "eth0",
       true,
       0,
       {"bandwidthctl \"tavix_standalone\" add \"tavix_standalone_net\""},
       {}},
      {"no acceleration, 32-bit guest",
       k32,
       "7.1.4",
       "fpu sse2",
       "eth0",
       true,
       0,
       {"modifyvm \"tavix_standalone\" --hwvirtex off \n"},
       {}},
      {"under a hypervisor, 32-bit guest",
       k32,
       "7.1.4",
       "FPU VMX Hypervisor",
       "eth0",
       true,
       0,
       {"--hwvirtex off"},
       {}},
      {"no acceleration, 64-bit guest",
       k64,
       "7.1.4",
       "fpu sse2",
       "eth0",
       true,
       E_INVALID_PARAMETER,
       {"--draganddrop disabled"},
       {"--hwvirtex", "storagectl"}},
      {"acceleration", k64, "7.1.4", "fpu svm", "eth0", true, 0, {"storagectl"}, {"--hwvirtex"}},
      {"bridged",
       std::string(k64) + "<network_bridged_mode/>",
       "7.1.4",
       "vmx",
       "enp3s0",
       true,
       0,
       {"list bridgedifs\n", "--bridgeadapter1 \"enp3s0\" \n"},
       {"--nic1 nat"}},
      {"allocated ports",
       std::string(k64) + "<enable_network/><pf_guest_port>80</pf_guest_port>"
                          "<enable_remotedesktop/>"
                          "<port_forward><host_port>65535</host_port>"
                          "<guest_port>22</guest_port></port_forward>",
       "7.1.4",
       "vmx",
       "eth0",
       true,
       0,
       {"--natpf1 \",tcp,127.0.0.1,65535,,22\" \n", "--natpf1 \",tcp,127.0.0.1,{port},,80\" \n",
        "list extpacks\n", "--vrdeport {port} --vrdeaddress 127.0.0.1 \n"},
       {"65536"}},
      {"fixed web port",
       std::string(k64) + "<enable_network/><pf_guest_port>80</pf_guest_port>"
                          "<pf_host_port>8080</pf_host_port>",
       "7.1.4",
       "vmx",
       "eth0",
       true,
       0,
       {",tcp,127.0.0.1,8080,,80"},
       {"{port}"}},
      {"no extension pack",
       std::string(k64) + "<enable_remotedesktop/>",
       "7.1.4",
       "vmx",
       "eth0",
       false,
       0,
       {"list extpacks\n"},
       {"--vrde"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PLAN_HOST host;
    host.version = c.version;
    host.features = c.features;
    host.bridged_interface = c.interface_name;
    host.extension_pack = c.extpack;
    VM_PLAN p = plan(c.job, host);
    const std::string text = all(p);
    EXPECT_EQ(p.code, c.code) << text;
    // Stops the test here, because the next check reads the first command.
    ASSERT_FALSE(p.commands.empty());
    // The 24 characters compared are the length of the expected start. It also shows that the
    // version probe made before creation is not part of the plan.
    EXPECT_EQ(p.commands[0].compare(0, 24, "VBoxManage -q createvm -"), 0) << text;
    for (const std::string& s : c.present) EXPECT_NE(text.find(s), std::string::npos) << s << text;
    for (const std::string& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << s << text;
    // The failing creation must log exactly one error. The size is asserted first because
    // errors[0] is read after it.
    if (c.code == E_INVALID_PARAMETER) {
      ASSERT_EQ(p.errors.size(), 1u);
      EXPECT_EQ(p.errors[0].compare(0, 29, "ERROR: Invalid configuration."), 0) << p.errors[0];
    }
  }
}

// Turns on the settings that would leave something in the slot, such as a floppy image, a scratch
// directory or a cache disk, and compares the directory's entries before and after.
TEST_F(CheckJobPlanTest, CreatesNothing) {
  // Put there by the test, so it belongs to the entries that must still be present afterwards.
  slot_.write("vm_isocontext.iso", "iso");
  const std::set<std::string> before = entries();
  VM_PLAN p = plan(
      "<os_name>Linux26_64</os_name><memory_size_mb>256</memory_size_mb>"
      "<enable_floppyio/><enable_shared_directory/><enable_scratch_directory/>"
      "<enable_isocontextualization/><enable_cache_disk/>"
      "<enable_network/><pf_guest_port>80</pf_guest_port>"
      "<copy_to_shared>vbox_job.xml</copy_to_shared>");
  std::set<std::string> after = entries();
  after.erase("vbox_job.xml");  // written by plan() itself
  // Taking the job file out of both sets makes the comparison independent of whether it was there
  // before plan() wrote it.
  std::set<std::string> want = before;
  want.erase("vbox_job.xml");
  EXPECT_EQ(after, want);
  ASSERT_EQ(p.code, 0);
  // The floppy step as it would run, on the image it would make.
  const std::string text = all(p);
  // The command names the image by its full path in the slot, although the comparison above has
  // shown that no such file was made.
  EXPECT_NE(text.find("--storagectl \"Floppy Controller\" --port 0 --device 0 --medium \"" +
                      p.slot_path + "/vm_floppy.img\" \n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("--hostpath \"" + p.slot_path + "/scratch\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--type hdd --setuuid \"\" --medium \"" + p.slot_path + "/vm_cache.vdi\""),
            std::string::npos)
      << text;
  // The media list keeps the bare file names, while the commands give them with the slot's path.
  EXPECT_EQ(p.media.iso_image_file, "vm_isocontext.iso");
  EXPECT_EQ(p.media.cache_disk_file, "vm_cache.vdi");
}

// Neither bad number stops creation, so the code stays 0 and the errors are the one trace of them.
// They are expected in the order the start-up check logs them, the duration before the port.
TEST_F(CheckJobPlanTest, StartUpNumberChecksAreReported) {
  VM_PLAN p = plan(
      "<os_name>Linux26_64</os_name><memory_size_mb>256</memory_size_mb>"
      "<job_duration>nan</job_duration><pf_guest_port>70000</pf_guest_port>");
  EXPECT_EQ(p.code, 0);
  ASSERT_EQ(p.errors.size(), 2u);
  EXPECT_NE(p.errors[0].find("job_duration is not a number"), std::string::npos) << p.errors[0];
  EXPECT_NE(p.errors[1].find("Ignoring port 70000 for pf_guest_port"), std::string::npos)
      << p.errors[1];
}

TEST_F(CheckJobPlanTest, QemuPlanIsTheCommandLineWithNothingCreated) {
  slot_.write("vbox_job.xml",
              "<vbox_job><os_name>Linux26_64</os_name><memory_size_mb>256</memory_size_mb>"
              "<hypervisor>qemu</hypervisor><enable_network/><pf_guest_port>80</pf_guest_port>"
              "<enable_remotedesktop/><enable_floppyio/><enable_shared_directory/></vbox_job>\n");
  slot_.write("vm_image.vdi", "");
  // Taken after both files are written, so the sets can be compared as they are, with nothing to
  // remove first.
  const std::set<std::string> before = entries();
  VM_PLAN p;
  qemu_plan(p);
  EXPECT_EQ(p.code, 0);
  // The whole QEMU plan is one line, in contrast to the list of VBoxManage commands. Asserted
  // because that line is read next.
  ASSERT_EQ(p.commands.size(), 1u);
  const std::string& line = p.commands[0];
  // The spaces around most of the parts make them match whole arguments: " -m 256 " would not
  // match -m 2560. The port and the display must both show their placeholder.
  for (const char* part :
       {"qemu-system-x86_64 -name tavix_standalone ", " -m 256 ",
        " -sandbox on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny ",
        " -netdev user,id=net0,hostfwd=tcp:127.0.0.1:{port}-:80 ", " -vnc 127.0.0.1:{display}",
        " -device floppy,id=fd0dev,drive=fl0 ", ",filename=vm_floppy.img "}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
  }
  EXPECT_EQ(entries(), before) << "no folder, disk, floppy image or record made";
}

// What the QEMU controller does not apply of a job reaches the plan, so
// that a project team reads it before the job ships.
TEST_F(CheckJobPlanTest, QemuPlanKeepsWhatQemuDoesNotApply) {
  const struct {
    const char* name;
    const char* settings;
    std::vector<std::string> notes;  // the start of each, in order
  } cases[] = {
      {"all applied", "", {}},
      {"SATA, a cache disk and bridged networking",
       "<vm_disk_controller_type>sata</vm_disk_controller_type>"
       "<vm_disk_controller_model>IntelAhci</vm_disk_controller_model>"
       "<enable_cache_disk/><enable_network/><network_bridged_mode/>",
       {"NOTE: The disk controller of the job (vm_disk_controller_type 'sata'",
        "NOTE: The cache disk (enable_cache_disk) is not applied under QEMU",
        "NOTE: Bridged networking is not applied under QEMU"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case in the same slot, with settings added to a job that on its own gives
    // no notes.
    slot_.write("vbox_job.xml",
                std::string("<vbox_job><os_name>Linux26_64</os_name><memory_size_mb>256"
                            "</memory_size_mb><hypervisor>qemu</hypervisor>") +
                    c.settings + "</vbox_job>\n");
    slot_.write("vm_image.vdi", "");
    VM_PLAN p;
    qemu_plan(p);
    // A setting that QEMU does not apply is a note and not a failure.
    EXPECT_EQ(p.code, 0);
    // Asserted so that the loop below indexes both lists within their size.
    ASSERT_EQ(p.notes.size(), c.notes.size());
    for (size_t i = 0; i < c.notes.size(); ++i) {
      // Compares the start of the note alone, so the rest of its wording may change without
      // failing here.
      EXPECT_EQ(p.notes[i].compare(0, c.notes[i].size(), c.notes[i]), 0) << p.notes[i];
    }
  }
}

// Covers the empty key, each hypervisor alone, both orders, and an unknown word with and without a
// known one. "xen" alone still plans VirtualBox, but "xen qemu" does not.
TEST(PlannedHypervisors, FollowTheKey) {
  static const struct {
    const char* key;
    bool virtualbox, qemu, virtualbox_first;
    size_t unknown;
  } cases[] = {
      {"", true, false, true, 0},
      {"qemu", false, true, false, 0},
      {"virtualbox qemu", true, true, true, 0},
      {"qemu virtualbox", true, true, false, 0},
      {"xen", true, false, true, 1},
      {"xen qemu", false, true, false, 1},
  };
  for (const auto& c : cases) {
    const PLANNED_HYPERVISORS p = planned_hypervisors(c.key);
    EXPECT_EQ(p.virtualbox, c.virtualbox) << c.key;
    EXPECT_EQ(p.qemu, c.qemu) << c.key;
    // The order means something when both are planned and is not compared otherwise, so its column
    // has no effect in the rows with a single hypervisor.
    if (p.virtualbox && p.qemu) {
      EXPECT_EQ(p.virtualbox_first, c.virtualbox_first) << c.key;
    }
    EXPECT_EQ(p.unknown.size(), c.unknown) << c.key;
  }
}

}  // namespace

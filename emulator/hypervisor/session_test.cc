// A VM's whole life through the VBoxManage executable, the registry it
// leaves behind, and the error forms of the real tool.
#include <poll.h>
#include <sys/wait.h>

#include "emulator/hypervisor/emu_test_support.h"

namespace emu_test {
namespace {

using Session = EmuTest;

// Disk content passed to make_vm() by the tests below, which look at the tool and the VM process
// and not at what a guest does.
const char kIdle[] = "not a program, just a disk\n";

// Takes one machine through poweroff, running, paused, running, saved, running, poweroff and saved
// again, then unregisters it. Each step relies on the state the step before it left, so the order
// matters.
TEST_F(Session, FullLifeOfOneVm) {
  make_vm("vm1", kIdle);
  std::string cfg = dir + "/vm1/vm1.vbox";
  EXPECT_TRUE(emu::file_exists(cfg));

  Result info = vbm({"showvminfo", "vm1", "--machinereadable"});
  ASSERT_EQ(info.status, 0);
  // rfind with position 0 can match only at the very start, which makes this a prefix check: the
  // name has to be the first line.
  EXPECT_EQ(info.out.rfind("name=\"vm1\"\n", 0), 0u) << info.out;
  // The newline added to each entry below pins the end of the value, so memory=256 does not match
  // memory=2560. The bandwidth limit is in bytes per second, and 1099511627776 is 1024 to the
  // fourth power.
  for (const char* line : {"VMState=\"poweroff\"", "memory=256", "cableconnected1=\"on\"",
                           "storagecontrollername0=\"Hard Disk Controller\"",
                           "SharedFolderNameMachineMapping1=\"shared\"",
                           "BandwidthGroup0=\"vm1_net\",Network,1099511627776"}) {
    EXPECT_NE(info.out.find(std::string(line) + "\n"), std::string::npos) << line;
  }
  // A disk's key is made of the controller name, the port and the device, here port 0 and device
  // 0.
  EXPECT_NE(info.out.find("\"Hard Disk Controller-0-0\"=\"" + dir + "/vm1.vdi\""),
            std::string::npos);

  Result start = vbm({"startvm", "vm1", "--type", "headless"});
  EXPECT_EQ(start.status, 0) << start.all();
  EXPECT_EQ(start.out,
            "Waiting for VM \"vm1\" to power on...\nVM \"vm1\" has been successfully started.\n");
  EXPECT_EQ(vm_state("vm1"), "running");
  // The log has to name the same process that vm_pid() reports, which ties the log to the VM now
  // running.
  std::string log = read(dir + "/vm1/Logs/VBox.log");
  EXPECT_NE(log.find("Process ID: " + std::to_string(vm_pid("vm1")) + "\n"), std::string::npos);
  EXPECT_FALSE(emu::file_exists(dir + "/vm1/Logs/VBoxStartup.log")) << "a Windows host's file";

  // A running machine is locked: no second start, no unregistering, no
  // restore over its current state.
  Result again = vbm({"startvm", "vm1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("(0x80bb0007)"), std::string::npos) << again.err;
  EXPECT_NE(vbm({"unregistervm", "vm1", "--delete"}).err.find("while it is locked"),
            std::string::npos);

  EXPECT_EQ(vbm({"controlvm", "vm1", "pause"}).status, 0);
  EXPECT_EQ(vm_state("vm1"), "paused");
  Result button = vbm({"controlvm", "vm1", "acpipowerbutton"});
  EXPECT_EQ(button.status, 1);
  // The whole text is compared and not just a marker, because callers may parse the message, the
  // details and the context lines.
  EXPECT_EQ(button.err,
            "VBoxManage: error: Invalid machine state: Paused\n"
            "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002), component "
            "ConsoleWrap, interface IConsole, callee nsISupports\n"
            "VBoxManage: error: Context: \"PowerButton()\" at line 285 of file "
            "VBoxManageControlVM.cpp\n");
  EXPECT_EQ(vm_state("vm1"), "paused") << "the button does nothing to a paused VM";
  Result take = vbm({"snapshot", "vm1", "take", "tavix_60"});
  EXPECT_EQ(take.status, 0) << take.all();
  std::string snap = between(take.out, "Snapshot taken. UUID: ", "\n");
  // A UUID has 32 hex digits and 4 hyphens. The test stops here on any other length, since the
  // later snapshot commands and messages are built from this value.
  ASSERT_EQ(snap.size(), 36u) << take.out;
  // The UUID goes to standard output and the progress to standard error, so each stream is
  // compared by itself.
  EXPECT_EQ(take.out, "Snapshot taken. UUID: " + snap + "\n");
  EXPECT_EQ(take.err, "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
  EXPECT_EQ(vm_state("vm1"), "paused") << "a snapshot leaves a paused VM paused";
  // The asterisk marks the current snapshot, the one restorecurrent goes back to.
  EXPECT_EQ(vbm({"snapshot", "vm1", "list"}).out, "   Name: tavix_60 (UUID: " + snap + ") *\n");

  // The machine is still paused here, not running, and that is enough for the restore to be
  // refused.
  Result restore_running = vbm({"snapshot", "vm1", "restorecurrent"});
  EXPECT_EQ(restore_running.status, 1);
  EXPECT_NE(restore_running.err.find("VBOX_E_INVALID_VM_STATE (0x80bb0002)"), std::string::npos);

  EXPECT_EQ(vbm({"controlvm", "vm1", "resume"}).status, 0);
  EXPECT_EQ(vm_state("vm1"), "running");
  // Saving ends the VM process but keeps the guest state, so the machine reports a state file and
  // refuses changes to its settings until it is started or the state is gone.
  EXPECT_EQ(vbm({"controlvm", "vm1", "savestate"}).status, 0);
  info = vbm({"showvminfo", "vm1", "--machinereadable"});
  EXPECT_NE(info.out.find("VMState=\"saved\""), std::string::npos);
  EXPECT_NE(info.out.find("VMStateFile=\""), std::string::npos);
  EXPECT_NE(vbm({"modifyvm", "vm1", "--memory", "512"}).err.find("not mutable (state is Saved)"),
            std::string::npos);

  // The next start resumes the saved machine.
  EXPECT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  EXPECT_EQ(vm_state("vm1"), "running");
  // Shows that the start picked up the saved state and did not boot afresh.
  EXPECT_NE(read(dir + "/vm1/Logs/VBox.log").find("'Restoring'"), std::string::npos);
  EXPECT_TRUE(emu::file_exists(dir + "/vm1/Logs/VBox.log.1")) << "logs rotate per start";
  Result off = vbm({"controlvm", "vm1", "poweroff"});
  EXPECT_EQ(off.status, 0) << off.all();
  EXPECT_EQ(vm_state("vm1"), "poweroff");

  // The snapshot was taken while the machine was paused, so it includes guest state. That is why
  // the machine goes from poweroff to saved and not back to poweroff.
  Result restore = vbm({"snapshot", "vm1", "restorecurrent"});
  EXPECT_EQ(restore.out, "Restoring snapshot 'tavix_60' (" + snap + ")\n");
  EXPECT_EQ(vm_state("vm1"), "saved") << "an online snapshot restores to a saved state";
  // The snapshot is named by its UUID this time. Deleting it does not change the saved state,
  // which the refused storagectl call below depends on.
  Result del = vbm({"snapshot", "vm1", "delete", snap});
  EXPECT_EQ(del.out, "Deleting snapshot 'tavix_60' (" + snap + ")\n");
  EXPECT_EQ(vbm({"snapshot", "vm1", "list"}).out, "This machine does not have any snapshots\n");

  // Deleting the machine removes its folder and the hard disk still
  // attached; the floppy image is only detached and stays registered.
  EXPECT_NE(vbm({"storagectl", "vm1", "--name", "Floppy Controller", "--remove"})
                .err.find("(0x80bb0002)"),
            std::string::npos)
      << "a saved machine is not mutable";
  // Unlike a running machine, a saved one can be unregistered.
  Result un = vbm({"unregistervm", "vm1", "--delete"});
  EXPECT_EQ(un.status, 0) << un.all();
  EXPECT_FALSE(emu::file_exists(dir + "/vm1"));
  EXPECT_FALSE(emu::file_exists(dir + "/vm1.vdi"));
  EXPECT_TRUE(emu::file_exists(dir + "/vm1.img"));
  Result gone = vbm({"showvminfo", "vm1", "--machinereadable"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err,
            "VBoxManage: error: Could not find a registered machine named 'vm1'\n"
            "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
            "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n"
            "VBoxManage: error: Context: \"FindMachine(Bstr(VMNameOrUuid).raw(), "
            "machine.asOutParam())\" at line 2719 of file VBoxManageInfo.cpp\n");
  // With the machine gone nothing attaches the floppy image, so it can be closed, and --delete
  // removes the file as well.
  EXPECT_EQ(vbm({"closemedium", "floppy", dir + "/vm1.img", "--delete"}).status, 0);
  EXPECT_FALSE(emu::file_exists(dir + "/vm1.img"));
}

// Arguments must be recoverable from the call log exactly, including empty ones and those with
// characters that mean something to a shell or to the log format.
TEST_F(Session, CallLogKeepsEveryArgumentWhole) {
  make_vm("vm1", kIdle);
  // Quotes, a dollar sign, backticks, a semicolon, a backslash and a closing bracket: expansion or
  // a missing escape anywhere on the way would change this text.
  std::string odd = "a \"quoted\" $HOME; `x` \\ ] end";
  EXPECT_EQ(vbm({"modifyvm", "vm1", "--description", odd}).status, 0);
  EXPECT_EQ(vbm({"storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "0",
                 "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", dir + "/vm1.vdi"})
                .status,
            0);
  std::string calls = read(home + "/emu-calls.log");
  // Each argument stands in brackets, with a backslash put before every backslash and closing
  // bracket inside it. After C++ unquoting, the expected text has two backslashes, a space, then a
  // backslash and the bracket.
  EXPECT_NE(calls.find("[VBoxManage] [-q] [modifyvm] [vm1] [--description] "
                       "[a \"quoted\" $HOME; `x` \\\\ \\] end]\n"),
            std::string::npos)
      << calls;
  // An empty argument still shows as an empty pair of brackets, so the number of arguments can be
  // read off the line.
  EXPECT_NE(calls.find("[--setuuid] [] [--medium]"), std::string::npos);
  // showvminfo escapes by other rules than the log: double quotes and backslashes get a backslash,
  // the closing bracket does not.
  std::string info = vbm({"showvminfo", "vm1", "--machinereadable"}).out;
  EXPECT_NE(info.find("description=\"a \\\"quoted\\\" $HOME; `x` \\\\ ] end\"\n"),
            std::string::npos)
      << info;
}

// Beside the call log, a second log gives each call's start and end on the
// real clock, in microseconds, and the same words.
TEST_F(Session, CallTimesLogTimesEveryCall) {
  make_vm("vm1", kIdle);
  scale = "20";
  // The list call hangs for two scaled seconds and then does its normal work. The rule comes after
  // make_vm(), so only the calls below are made with it in place.
  write_rules("always list vms => hang 2 pass\n");
  // The clock is read on both sides of the call, so its logged start and end must fall between the
  // two values.
  long long before = emu::realtime_us();
  ASSERT_EQ(vbm({"list", "vms"}).status, 0);
  long long after = emu::realtime_us();
  ASSERT_EQ(vbm({"modifyvm", "vm1", "--description", "two\nlines ]"}).status, 0);

  std::vector<std::string> calls = call_log();
  std::vector<std::string> times = emu::split(read(home + "/emu-call-times.log"), '\n');
  ASSERT_FALSE(times.empty());
  // The file ends in a newline, so split() gives one empty piece at the end. It is removed before
  // the lines are counted against the call log.
  ASSERT_EQ(times.back(), "");
  times.pop_back();
  ASSERT_EQ(times.size(), calls.size()) << "one line per call";
  struct Timed {
    long long start, end;
  };
  std::vector<Timed> stamps;
  for (size_t i = 0; i < times.size(); ++i) {
    // Calls made one after another: the same order as the call log.
    char* end = nullptr;
    // A line is the start, a space, the end, a space and the call's words. strtoll leaves its end
    // pointer on the first character it did not read, which must be the space each time.
    long long s = strtoll(times[i].c_str(), &end, 10);
    ASSERT_EQ(*end, ' ') << times[i];
    long long e = strtoll(end + 1, &end, 10);
    ASSERT_EQ(*end, ' ') << times[i];
    EXPECT_EQ(std::string(end + 1), calls[i]) << "the call log's words";
    EXPECT_LE(s, e) << times[i];
    // One call finishes before the next begins, so their time spans may touch but not overlap.
    if (!stamps.empty()) {
      EXPECT_LE(stamps.back().end, s) << times[i];
    }
    stamps.push_back({s, e});
  }
  // The last entry is the modifyvm call, so the hanging list call is the one before it.
  const Timed& hung = stamps[stamps.size() - 2];
  EXPECT_LE(before, hung.start);
  EXPECT_LE(hung.end, after);
  // Two scaled seconds at scale 20 are a tenth of a real second (the sleep
  // may end 10 scaled milliseconds early).
  EXPECT_GE(hung.end - hung.start, 99000) << "the end is taken when the call ends";
  // The newline in the description is logged as a backslash and an n. That keeps a call on one
  // line, which the line count above needs.
  EXPECT_EQ(calls.back(), "[VBoxManage] [-q] [modifyvm] [vm1] [--description] [two\\nlines \\]]");
}

// Starting one machine must not touch the other, and a disk must know which machine uses it,
// although both are kept in the same registry.
TEST_F(Session, TwoVmsShareOneHomeAndTheirMedia) {
  make_vm("vm1", kIdle);
  make_vm("vm2", kIdle);
  std::string vms = vbm({"list", "vms"}).out;
  EXPECT_NE(vms.find("\"vm1\" {"), std::string::npos);
  EXPECT_NE(vms.find("\"vm2\" {"), std::string::npos);
  ASSERT_EQ(vbm({"startvm", "vm2", "--type", "headless"}).status, 0);
  EXPECT_EQ(vm_state("vm1"), "poweroff");
  EXPECT_EQ(vm_state("vm2"), "running");

  // The full name is needed because plain Session is the test fixture here. The object takes the
  // home's lock, so it has to be released before the next VBoxManage call, which would otherwise
  // wait for it without end.
  emu::Session s(home);
  std::string uuid2 = s.find("vm2")->uuid;
  s.unlock();
  Result hd = vbm({"showhdinfo", dir + "/vm2.vdi"});
  EXPECT_NE(hd.out.find("In use by VMs:  vm2 (UUID: " + uuid2 + ")\n"), std::string::npos)
      << hd.out;
  // Closing is refused while an attachment exists. The error goes to the caller, and the same code
  // also has to appear in the service log.
  Result close = vbm({"closemedium", "disk", dir + "/vm2.vdi"});
  EXPECT_EQ(close.status, 1);
  EXPECT_NE(close.err.find("cannot be closed because it is still attached to 1 virtual machines"),
            std::string::npos);
  EXPECT_NE(close.err.find("(0x80bb000c)"), std::string::npos);
  EXPECT_NE(read(home + "/VBoxSVC.log").find("ERROR [COM]: aRC=VBOX_E_OBJECT_IN_USE (0x80bb000c)"),
            std::string::npos);

  // A VM process killed from outside shows as aborted at the next query.
  kill(vm_pid("vm2"), SIGKILL);
  EXPECT_TRUE(wait_state("vm2", "aborted"));
}

TEST_F(Session, VmProcessHoldsNoDescriptorOfTheCaller) {
  make_vm("vm1", kIdle);
  // The caller reads VBoxManage's output through a pipe until its end; a VM
  // process that kept a copy of any inherited descriptor would hold it open.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // inheritable on purpose
  pid_t pid = fork();
  if (pid == 0) {
    // Standard output and error go to /dev/null, so the pipe reaches VBoxManage only as extra
    // descriptors under their original numbers. Those are the ones the VM process must not keep.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1), dup2(null, 2);
    // The exit codes 126 and 127 tell a failed chdir from a failed exec. _exit leaves the child
    // without running the test program's own cleanup.
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    std::string exe = std::string(GK_EMULATOR_BIN) + "/VBoxManage";
    execl(exe.c_str(), "VBoxManage", "-q", "startvm", "vm1", "--type", "headless",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent's write end must be closed too, or the pipe would never reach its end whatever the
  // VM process does.
  close(fds[1]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The VM must still be alive here. Had it exited, its descriptors would be closed anyway and the
  // end of the pipe would prove nothing.
  ASSERT_EQ(vm_state("vm1"), "running");
  struct pollfd p = {fds[0], POLLIN, 0};
  // Generous bound: the end of the pipe is due as soon as VBoxManage exits.
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the VM process still holds the caller's pipe";
  char c;
  // A return of 0 is the end of the file; nobody writes to this pipe, so no byte may arrive. The
  // leading :: picks the system call over the fixture's read().
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  close(fds[0]);
}

// One machine that is never started serves every case. Status 1 stands for a request that was
// understood but refused, status 2 for a command line that is itself wrong, such as an unknown
// option or an impossible limit.
TEST_F(Session, WrongCallsFailLikeTheRealTool) {
  make_vm("vm1", kIdle);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* marker;  // expected in the output
  } cases[] = {
      {{"showvminfo", "nosuch", "--machinereadable"}, 1, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
      {{"modifyvm", "nosuch", "--memory", "1"}, 1, "line 547 of file VBoxManageModifyVM.cpp"},
      {{"controlvm", "vm1", "pause"}, 1, "VBOX_E_INVALID_VM_STATE (0x80bb0002)"},
      {{"controlvm", "vm1", "poweroff"}, 1, "Invalid machine state: PoweredOff"},
      {{"debugvm", "vm1", "statistics", "--pattern", "/Devices/*/ReceiveBytes"},
       1,
       "Machine 'vm1' is not currently running."},
      {{"snapshot", "vm1", "restorecurrent"}, 1, "This machine does not have any snapshots"},
      {{"snapshot", "vm1", "delete", "nosnap"}, 1, "(0x80bb0001)"},
      {{"showhdinfo", "/nonexistent/disk.vdi"}, 1, "VBOX_E_FILE_ERROR (0x80bb0004)"},
      {{"closemedium", "disk", "/nonexistent/disk.vdi"}, 1, "(VERR_FILE_NOT_FOUND)"},
      {{"storagectl", "vm1", "--name", "Floppy Controller", "--add", "floppy"}, 1, "(0x80bb000c)"},
      {{"storagectl", "vm1", "--name", "nosuch", "--remove"}, 1, "(0x80bb0001)"},
      {{"bandwidthctl", "vm1", "set", "nosuch", "--limit", "1K"}, 1, "(0x80bb0001)"},
      {{"bandwidthctl", "vm1", "set", "vm1_net", "--limit", "99999999999999G"},
       2,
       "Limit '99999999999999G' is invalid"},
      {{"frobnicate"}, 2, "Invalid command 'frobnicate'"},
      {{"modifyvm", "vm1", "--nosuchoption", "x"}, 2, "Unknown option: --nosuchoption"},
  };
  // The checks do not stop the loop, so one run reports every case that differs. The marker is
  // looked for in r.all(), so a case need not say which stream it is printed on.
  for (const auto& c : cases) {
    Result r = vbm(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.marker << ": " << r.all();
    EXPECT_NE(r.all().find(c.marker), std::string::npos) << c.marker << ": " << r.all();
  }
}

// Six processes each create and change four machines, 24 in all, in one home. Without a lock
// around the whole read, change and write, one process would overwrite what another had just
// saved.
TEST_F(Session, ConcurrentCallsDoNotCorruptTheRegistry) {
  const int kWriters = 6, kEach = 4;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string vm = "c" + std::to_string(w) + "_" + std::to_string(i);
        // Each comparison adds 1 for a failed call, so the child's exit status is its number of
        // failures, from 0 to 8.
        bad += vbm({"createvm", "--name", vm, "--basefolder", dir, "--register"}).status != 0;
        bad += vbm({"modifyvm", vm, "--memory", std::to_string(100 + i)}).status != 0;
      }
      // The child has to end here, or it would go on to fork writers of its own and run the checks
      // meant for the parent.
      _exit(bad);
    }
    kids.push_back(pid);
  }
  // All writers must be finished before the registry is read, as a machine still being created
  // would look like a lost one.
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::string vms = vbm({"list", "vms"}).out;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      std::string vm = "c" + std::to_string(w) + "_" + std::to_string(i);
      EXPECT_NE(vms.find("\"" + vm + "\""), std::string::npos) << vm;
      // The memory size shows that the second call's change survived as well: c0_3 must report
      // 103. A machine that is listed but has another size would mean a lost update.
      EXPECT_NE(vbm({"showvminfo", vm, "--machinereadable"})
                    .out.find("memory=" + std::to_string(100 + i) + "\n"),
                std::string::npos)
          << vm;
    }
  }
}

// The settings file alone must be enough to bring a machine back, with its identity and its disks.
TEST_F(Session, RegisterVmFromItsSettingsFile) {
  make_vm("vm1", kIdle);
  emu::Session s(home);
  std::string uuid = s.find("vm1")->uuid;
  // The lock is released so that the VBoxManage calls below can open the home.
  s.unlock();
  // Forget the machine but keep its folder, as a slot moved to a new home.
  emu::remove_tree(home);
  // This call finds no home and starts with an empty registry, so the machine is unknown although
  // its folder still exists.
  EXPECT_EQ(vbm({"showvminfo", "vm1", "--machinereadable"}).status, 1);
  Result reg = vbm({"registervm", dir + "/vm1/vm1.vbox"});
  EXPECT_EQ(reg.status, 0) << reg.all();
  // Success prints nothing on either stream.
  EXPECT_EQ(reg.all(), "");
  Result info = vbm({"showvminfo", "vm1", "--machinereadable"});
  EXPECT_NE(info.out.find("UUID=\"" + uuid + "\""), std::string::npos);
  // Registering the machine also makes its attached disk known again, with the machine as its
  // user.
  EXPECT_NE(vbm({"showhdinfo", dir + "/vm1.vdi"}).out.find("In use by VMs:  vm1"),
            std::string::npos);
  // The UUID comes from the file, so registering the same file twice is a conflict and not a
  // second machine.
  EXPECT_NE(vbm({"registervm", dir + "/vm1/vm1.vbox"}).err.find("same UUID"), std::string::npos);
}

}  // namespace
}  // namespace emu_test

namespace emu_test {
namespace {

using Output = EmuTest;

// Read through one pipe, the real tool's lines come in the order it writes
// them: what goes to standard output before the errors is flushed first.
TEST_F(Output, JoinedStreamsKeepTheToolsOrder) {
  make_vm("vm1", kIdle);
  // Makes the first startvm fail while powering up, with the given marker in its error line. The
  // waiting line goes to standard output and the error to standard error, so their order in one
  // pipe depends on flushing.
  write_rules("nth 1 startvm => powerup-fail VERR_SVM_NO_SVM\n");
  Result start = vbm_joined({"startvm", "vm1", "--type", "headless"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.out.rfind("Waiting for VM \"vm1\" to power on...\n"
                            "VBoxManage: error: AMD-V is not available (VERR_SVM_NO_SVM)\n",
                            0),
            0u)
      << start.out;
  // Takes the rule away so that the following calls behave normally.
  write_rules("");
  // Here the order is the other way round: the progress on standard error comes first, then the
  // UUID on standard output.
  Result take = vbm_joined({"snapshot", "vm1", "take", "tavix_1"});
  EXPECT_EQ(take.out.rfind("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"
                           "Snapshot taken. UUID: ",
                           0),
            0u)
      << take.out;
  Result restore = vbm_joined({"snapshot", "vm1", "restorecurrent"});
  EXPECT_EQ(restore.status, 0);
  EXPECT_EQ(restore.out.find("Restoring snapshot 'tavix_1' ("), 0u) << restore.out;
  EXPECT_LT(restore.out.find("Restoring snapshot"), restore.out.find("0%..."));
  // A restore that fails names the snapshot first, and the progress comes
  // before the error lines.
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  Result online = vbm({"snapshot", "vm1", "take", "tavix_2"});
  std::string snap = between(online.out, "Snapshot taken. UUID: ", "\n");
  ASSERT_EQ(snap.size(), 36u) << online.all();
  // restorecurrent names tavix_2, the newest snapshot, before it is refused because the machine is
  // running.
  Result locked = vbm_joined({"snapshot", "vm1", "restorecurrent"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.out.rfind("Restoring snapshot 'tavix_2' (" + snap +
                                 ")\n"
                                 "VBoxManage: error: Cannot delete the current state of the "
                                 "running machine (machine state: Running)\n",
                             0),
            0u)
      << locked.out;
  // Powering off removes the reason for the refusal above, so the next restore gets as far as the
  // saved state file.
  ASSERT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
  // An online snapshot keeps its guest state in a file named after its UUID in braces. Deleting it
  // makes the restore fail after the progress has begun.
  std::string sav = dir + "/vm1/Snapshots/{" + snap + "}.sav";
  ASSERT_EQ(unlink(sav.c_str()), 0);
  Result lost = vbm_joined({"snapshot", "vm1", "restorecurrent"});
  EXPECT_EQ(lost.status, 1);
  // Compared in full, so the line break after 0%... counts too: the progress line is ended before
  // the failure is reported.
  EXPECT_EQ(lost.out, "Restoring snapshot 'tavix_2' (" + snap +
                          ")\n"
                          "0%...\n"
                          "Progress state: VBOX_E_FILE_ERROR\n"
                          "VBoxManage: error: Snapshot operation failed\n"
                          "VBoxManage: error: Could not find file for the saved state '" +
                          sav +
                          "' (VERR_FILE_NOT_FOUND)\n"
                          "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), "
                          "component SessionMachine, interface IMachine\n");
  EXPECT_EQ(vm_state("vm1"), "poweroff") << "a failed restore leaves the machine as it was";
  // The rule's actions run from left to right: the warning, then the text on standard error, then
  // the normal output of the command. The two comparisons below check exactly that order in the
  // joined stream.
  write_rules("always list hostinfo => warn-vboxdrv stderr \"VBoxManage: error: late\\n\" pass\n");
  Result info = vbm_joined({"list", "hostinfo"});
  EXPECT_LT(info.out.find("WARNING: The vboxdrv kernel module"),
            info.out.find("VBoxManage: error: late"));
  EXPECT_LT(info.out.find("VBoxManage: error: late"), info.out.find("Host Information:"));
}

// A version such as 7.1.4r165100 has to show up in the same way in the command output, the service
// log and the VM log, while the extension pack's name and the form of the first log line depend on
// the release.
TEST_F(Output, HostVariantsFollowTheVersion) {
  struct Variant {
    const char* version;
    const char* number;
    const char* revision;
    const char* pack;
    bool stamped_banner;  // releases before 6.0 wrote the first VBox.log line bare
  } variants[] = {
      {"7.1.4r165100", "7.1.4", "165100", "Oracle VirtualBox Extension Pack", true},
      {"7.0.14r161095", "7.0.14", "161095", "Oracle VM VirtualBox Extension Pack", true},
      {"5.2.32r132073", "5.2.32", "132073", "Oracle VM VirtualBox Extension Pack", false},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.version);
    // An empty home per version means that the VBoxSVC.log read below was written under this
    // version and not the one before.
    emu::remove_tree(home);
    write_rules(std::string("set version ") + v.version + "\n");
    make_vm("vm1", kIdle);
    EXPECT_EQ(vbm({"--version"}).out, std::string(v.version) + "\n");
    EXPECT_NE(vbm({"list", "extpacks"})
                  .out.find(std::string("Pack no. 0:   ") + v.pack + "\nVersion:      " + v.number +
                            "\nRevision:     " + v.revision + "\n"),
              std::string::npos);
    EXPECT_NE(vbm({"list", "systemproperties"})
                  .out.find(std::string("Remote desktop ExtPack:          ") + v.pack + "\n"),
              std::string::npos);
    // The version and revision are joined by a space and an r here, as in 7.1.4 r165100, while
    // --version prints them without the space.
    std::string banner = std::string(v.number) + " r" + v.revision + " linux.amd64 (";
    std::string svc = read(home + "/VBoxSVC.log");
    EXPECT_NE(svc.find(" main     VirtualBox XPCOM Server " + banner), std::string::npos) << svc;
    ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
    std::string log = read(dir + "/vm1/Logs/VBox.log");
    size_t at = log.find("VirtualBox VM " + banner);
    // A time stamp such as 00:00:00.000000 with the space after it takes 16 characters, so the
    // banner begins at 16 when stamped and at 0 when bare.
    EXPECT_EQ(at, v.stamped_banner ? 16u : 0u) << log.substr(0, 120);
    EXPECT_NE(log.find(std::string("  ") + v.pack + " (Version: " + v.number + " r" + v.revision +
                       "; VRDE Module: VBoxVRDP)\n"),
              std::string::npos)
        << log;
    ASSERT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
    // Removes the machine and its disk, so the next round can create vm1 again in the same place.
    ASSERT_EQ(vbm({"unregistervm", "vm1", "--delete"}).status, 0);
  }
  // Without a pack the log still has the heading, followed by a line saying that none is
  // installed.
  write_rules("set extpack no\n");
  make_vm("vm2", kIdle);
  ASSERT_EQ(vbm({"startvm", "vm2", "--type", "headless"}).status, 0);
  EXPECT_NE(read(dir + "/vm2/Logs/VBox.log").find("Installed Extension Packs:\n"),
            std::string::npos);
  EXPECT_NE(read(dir + "/vm2/Logs/VBox.log").find("   None installed!\n"), std::string::npos);
}

// A VBoxManage killed while it wrote leaves "NAME.tmpPID"; the next call
// removes what dead writers left, and only that.
TEST_F(Output, TemporaryFilesOfDeadWritersAreRemoved) {
  make_vm("vm1", kIdle);
  // The child exits at once and is then waited for. Until it is reaped its process id still
  // exists, so without the wait its files could be taken for those of a live writer.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  // The test's own process id serves as the living writer, since it surely outlasts the call
  // below.
  std::string d = std::to_string(dead), alive = std::to_string(getpid());
  // One file in the home and one in the machine's folder, because the two places are cleaned in
  // separate steps, the second only once the registry has been loaded.
  std::vector<std::string> stale = {home + "/emu-registry.txt.tmp" + d,
                                    dir + "/vm1/vm1.vbox.tmp" + d};
  std::string live = dir + "/vm1/emu-guest.state.tmp" + alive;
  for (const auto& f : stale) ASSERT_TRUE(emu::write_file_atomic(f, "half"));
  ASSERT_TRUE(emu::write_file_atomic(live, "in progress"));
  // Listing machines is enough to set off the cleaning, as it happens whenever a home is opened.
  EXPECT_EQ(vbm({"list", "vms"}).status, 0);
  for (const auto& f : stale) EXPECT_FALSE(emu::file_exists(f)) << f;
  EXPECT_TRUE(emu::file_exists(live)) << "its writer still runs";
  // The real settings file next to the leftover must survive.
  EXPECT_TRUE(emu::file_exists(dir + "/vm1/vm1.vbox"));
}

}  // namespace
}  // namespace emu_test

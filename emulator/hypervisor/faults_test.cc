// Fault rules: their parsing and counting, and what each rule makes the
// VBoxManage executable and the VM process do.
#include "emulator/hypervisor/faults.h"

#include <signal.h>
#include <sys/wait.h>

#include "emulator/hypervisor/emu_test_support.h"

namespace emu_test {
namespace {

// Feeds the parser a mix of good and bad lines and checks that a bad line costs only itself: the
// settings and rules around it still take effect, and each bad line leaves one newline-ended note
// in `errors`.
TEST(FaultRules, ParsingSettingsAndBadLines) {
  std::vector<emu::FaultRule> rules;
  emu::HostSettings settings;
  std::string errors;
  // Only the last four lines are bad, each in its own way: an unknown frequency word, a count of
  // zero, an unknown action, and a rule without command words. That leaves the three rules and
  // four notes checked below.
  emu::parse_rules(
      "# comment\n"
      "set version 5.0.10r104061\n"
      "set extpack no\n"
      "set additions-iso \"/opt/my iso/VBoxGuestAdditions.iso\"\n"
      "nth 3 showvminfo => error 0x80bb0007\n"
      "first 2 controlvm pause => error VBOX_E_INVALID_OBJECT_STATE \"locked\" exit 0\n"
      "always list hostinfo => warn-vboxdrv\n"
      "sometimes showvminfo => silent\n"
      "nth 0 showvminfo => silent\n"
      "always showvminfo => explode\n"
      "always => silent\n",
      rules, settings, &errors);
  EXPECT_EQ(settings.version, "5.0.10r104061");
  EXPECT_FALSE(settings.extpack);
  EXPECT_EQ(settings.additions_iso, "/opt/my iso/VBoxGuestAdditions.iso");
  ASSERT_EQ(rules.size(), 3u);
  // The frequency and its count are split off, so `words` holds just the command part of "first 2
  // controlvm pause".
  EXPECT_EQ(rules[1].words, (std::vector<std::string>{"controlvm", "pause"}));
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 4) << errors;

  // Actions apply from left to right into one FaultAction. The quoted text takes the place of the
  // stock message for the code, and the trailing "exit 0" wins over the status 1 that an error
  // gives by itself, so the call prints an error yet reports success.
  emu::FaultAction a;
  ASSERT_TRUE(emu::apply_actions(rules[1].actions, a));
  EXPECT_TRUE(a.replace);
  EXPECT_EQ(a.exit_status, 0);
  EXPECT_NE(a.err.find("VBoxManage: error: locked\n"), std::string::npos);
  EXPECT_NE(a.err.find("VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"), std::string::npos);
}

TEST(FaultRules, MatchingAndCounting) {
  emu::FaultRule r;
  r.words = {"controlvm", "pause"};
  const std::vector<std::string> pause = {"controlvm", "tavix_1", "pause"};
  const std::vector<std::string> resume = {"controlvm", "tavix_1", "resume"};
  const std::vector<std::string> backwards = {"pause", "controlvm"};
  // The words need not be adjacent: the VM's name stands between "controlvm" and "pause" and is
  // skipped.
  EXPECT_TRUE(emu::rule_matches(r, pause));
  EXPECT_FALSE(emu::rule_matches(r, resume));
  EXPECT_FALSE(emu::rule_matches(r, backwards)) << "words must come in order";
  r.words = {"*"};
  EXPECT_TRUE(emu::rule_matches(r, resume));

  // Position n of `fires`, counted from 1, is the expected answer for the n-th match. "from 4"
  // gives 00011: matches 1 to 3 pass and every later one fires, whereas "nth 3" gives 00100 and
  // fires once. "always" takes no count, so its 0 is unused.
  struct Case {
    const char* when;
    long count;
    const char* fires;  // for matches 1..5
  } cases[] = {
      {"always", 0, "11111"}, {"first", 2, "11000"}, {"nth", 3, "00100"}, {"from", 4, "00011"}};
  for (const auto& c : cases) {
    r.when = c.when;
    r.count = c.count;
    std::string got;
    for (long n = 1; n <= 5; ++n) got += emu::rule_fires(r, n) ? '1' : '0';
    EXPECT_EQ(got, c.fires) << c.when << " " << c.count;
  }
}

using Faults = EmuTest;

// Both rules sit in one file but count apart, since the counter's key is the rule's whole line:
// the three showvminfo calls don't use up the "first 2" of list hostinfo.
TEST_F(Faults, NthAndFirstCountAcrossCalls) {
  make_vm("vm1", "idle");
  write_rules(
      "nth 2 showvminfo => error 0x80BB0007\nfirst 2 list hostinfo => stdout \"Host "
      "Information:\\n\\n\"\n");
  std::string got;
  for (int i = 0; i < 3; ++i) {
    Result r = vbm({"showvminfo", "vm1", "--machinereadable"});
    // One letter per call: E for the injected code, a dot for success, ? for some other failure. A
    // mismatch in the final string thus shows which call went wrong and how.
    got += r.all().find("(0x80bb0007)") != std::string::npos ? 'E' : r.status == 0 ? '.' : '?';
  }
  EXPECT_EQ(got, ".E.");
  for (int i = 0; i < 3; ++i) {
    // The injected text has no processor count, so finding one proves that the real command
    // answered. "first 2" covers i = 0 and 1, which leaves the real answer to i = 2.
    bool has = vbm({"list", "hostinfo"}).out.find("Processor count:") != std::string::npos;
    EXPECT_EQ(has, i == 2) << "call " << i + 1;
  }
}

// "nth K *" is a fault on the K-th call of a run, whatever its command:
// only that call fails, in each of the ways a sweep over the calls needs.
TEST_F(Faults, OneFaultOnTheKthCallOfARun) {
  make_vm("vm1", "idle");
  // The run's calls; all but modifyvm print something when they work.
  const std::vector<std::vector<std::string>> run = {
      {"--version"},
      {"list", "hostinfo"},
      {"showvminfo", "vm1", "--machinereadable"},
      {"modifyvm", "vm1", "--description", "changed"},
      {"list", "vms"},
  };
  // Counted from 1 like `k` and `i` below, so it names run[3], the modifyvm call.
  const size_t kSilentCall = 4;
  struct Outcome {
    const char* action;
    int status;
    const char* err;  // the whole answer starts with it ("" for none)
  } outcomes[] = {
      {"error VBOX_E_OBJECT_NOT_FOUND", 1,
       "VBoxManage: error: Object not found\n"
       "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
       "MachineWrap, interface IMachine, callee nsISupports\n"},
      {"error 0x80BB0007", 1,
       "VBoxManage: error: The machine is already locked by a session (or being locked or "
       "unlocked)\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"},
      {"error RPC_S_SERVER_UNAVAILABLE", 1,
       "VBoxManage: error: The RPC server is unavailable\n"
       "VBoxManage: error: Details: code RPC_S_SERVER_UNAVAILABLE (0x800706ba)"},
      {"silent", 0, ""},
  };
  for (const auto& o : outcomes) {
    // Puts the fault on each position in turn and replays the whole run, so every command is hit
    // once by every kind of answer, and the calls before and after it are checked to be untouched.
    for (size_t k = 1; k <= run.size(); ++k) {
      std::string rule = "nth " + std::to_string(k) + " * => " + o.action;
      SCOPED_TRACE(rule);
      write_rules(rule + "\n");
      // Starts the count at zero for this pass, so that the i-th call below is the i-th match of
      // "*".
      unlink((home + "/emu-faults.count").c_str());
      for (size_t i = 1; i <= run.size(); ++i) {
        Result r = vbm(run[i - 1]);
        if (i == k) {
          EXPECT_EQ(r.status, o.status) << "call " << i << ": " << r.all();
          EXPECT_EQ(r.out, "") << "call " << i;
          // rfind with position 0 is a starts-with test. It holds for any text when `o.err` is
          // empty, which is why the silent case needs the stricter check that follows.
          EXPECT_EQ(r.err.rfind(o.err, 0), 0u) << "call " << i << ": " << r.err;
          if (!*o.err) {
            EXPECT_EQ(r.err, "");
          }
        } else {
          EXPECT_EQ(r.status, 0) << "call " << i << ": " << r.all();
          // Checked in both directions: a working modifyvm must print nothing, and any other
          // working call must print something. A fault that silenced a neighbouring call would
          // otherwise pass as success.
          EXPECT_EQ(r.all().empty(), i == kSilentCall) << "call " << i;
          EXPECT_EQ(r.all().find("error"), std::string::npos) << "call " << i << ": " << r.all();
        }
      }
    }
  }
  // The answered modifyvm changed nothing; the others did.
  EXPECT_NE(vbm({"showvminfo", "vm1", "--machinereadable"}).out.find("description=\"changed\""),
            std::string::npos);

  // A hang holds only its own call: the calls after it are answered while it
  // still waits, and it answers nothing until it is killed.
  write_rules("nth 2 * => hang 100000\n");
  unlink((home + "/emu-faults.count").c_str());
  // The log must start empty too, because the wait below takes its second line as the sign that
  // the hung call has been counted.
  unlink((home + "/emu-calls.log").c_str());
  EXPECT_EQ(vbm(run[0]).status, 0);
  std::string hung_out = dir + "/hung.out";
  pid_t hung = vbm_background(run[1], hung_out);
  ASSERT_GT(hung, 0);
  // The log line is written under the lock that also counts the match. Once two lines are there,
  // the background call has taken match 2, and the calls that follow get 3 and up and can't be the
  // ones to hang. Gives up after about 10 seconds.
  for (int i = 0; i < 2000 && call_log().size() < 2; ++i) usleep(5000);
  ASSERT_EQ(call_log().size(), 2u);
  for (size_t i = 2; i < run.size(); ++i) {
    Result r = vbm(run[i]);
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.all().find("error"), std::string::npos) << r.all();
  }
  int st = 0;
  // With WNOHANG, waitpid returns 0 for a child that exists but hasn't ended; its process id here
  // would mean that the call had already answered.
  EXPECT_EQ(waitpid(hung, &st, WNOHANG), 0) << "the hung call is still waiting";
  kill(hung, SIGKILL);
  ASSERT_EQ(waitpid(hung, &st, 0), hung);
  EXPECT_EQ(read(hung_out), "");
}

// A held call announces itself: its marker (relative to the home, or an
// absolute path) holds its process id while it still waits.
TEST_F(Faults, HeldCallWritesItsMarkerAndWaits) {
  make_vm("vm1", "idle");
  const std::string absolute = dir + "/held-abs";
  // The relative marker is expected under the home and the absolute one exactly where it points,
  // outside the home.
  for (const std::string& marker : {std::string("held-rel"), absolute}) {
    SCOPED_TRACE(marker);
    // The hold is far longer than the test, so the error after it is never reached: the call is
    // killed while it waits.
    write_rules("nth 1 list hostinfo => hold " + marker + " 100000 error 0x80bb0007\n");
    unlink((home + "/emu-faults.count").c_str());
    const std::string path = marker[0] == '/' ? marker : home + "/" + marker;
    pid_t held = vbm_background({"list", "hostinfo"}, dir + "/held.out");
    ASSERT_GT(held, 0);
    std::string text;
    for (int i = 0; i < 2000 && !emu::read_file(path, text); ++i) usleep(5000);
    EXPECT_EQ(text, std::to_string(held) + "\n");
    // This is match 2, so "nth 1" lets it through. That it is answered at all also shows that a
    // held call doesn't keep the counting lock while it waits.
    EXPECT_EQ(vbm({"list", "hostinfo"}).status, 0) << "only the first call is held";
    int st = 0;
    EXPECT_EQ(waitpid(held, &st, WNOHANG), 0) << "the held call still waits";
    kill(held, SIGKILL);
    ASSERT_EQ(waitpid(held, &st, 0), held);
  }
}

// Concurrent calls are counted in the order of the call log, so "nth K *"
// hits the call on its K-th line.
TEST_F(Faults, KthCallIsTheKthLineOfTheCallLog) {
  make_vm("vm1", "idle");
  // Leaves only the ten calls below in the log, so that log[5] is the sixth call counted.
  unlink((home + "/emu-calls.log").c_str());
  write_rules("nth 6 * => error 0x80bb0007\n");
  const int kCallers = 10;
  std::vector<pid_t> kids;
  for (int n = 0; n < kCallers; ++n) {
    pid_t pid = fork();
    // _exit ends the forked copy at once, without running the rest of the test program or its exit
    // handlers. The status carries the call's result to the parent, and the description "d<n>"
    // ties each child to its line in the log.
    if (pid == 0) _exit(vbm({"modifyvm", "vm1", "--description", "d" + std::to_string(n)}).status);
    kids.push_back(pid);
  }
  std::vector<int> failed;
  for (int n = 0; n < kCallers; ++n) {
    int st = 0;
    ASSERT_EQ(waitpid(kids[static_cast<size_t>(n)], &st, 0), kids[static_cast<size_t>(n)]);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) != 0) failed.push_back(n);
  }
  // Which child fails depends on scheduling, but exactly one must. Its description is then looked
  // for on the sixth log line, so the test holds for any order of arrival.
  ASSERT_EQ(failed.size(), 1u);
  std::vector<std::string> log = call_log();
  ASSERT_EQ(log.size(), static_cast<size_t>(kCallers));
  EXPECT_NE(log[5].find("[--description] [d" + std::to_string(failed[0]) + "]"), std::string::npos)
      << log[5];
}

TEST_F(Faults, AnswersAndHostVariants) {
  make_vm("vm1", "idle");
  // Without "pass" an injected answer replaces the command; with it the real command runs as well.
  // So showhdinfo waits and then fails by itself on the missing disk, and list bridgedifs prints
  // EXTRA ahead of the real list. The warn- actions need no "pass": the real host information
  // still follows them.
  write_rules(
      "set additions-iso /opt/additions.iso\n"
      "always --version => stdout \"5.0.10r104061\\n\"\n"
      "always list hostinfo => warn-vboxdrv warn-compiled\n"
      "always list extpacks => stdout \"Extension Packs: 0\\n\"\n"
      "always controlvm => error 0x80bb0007 exit 0\n"
      "always modifyvm => silent exit 3\n"
      "always showhdinfo => hang 2 pass\n"
      "always snapshot restorecurrent => error RPC_S_SERVER_UNAVAILABLE\n"
      "always list vms => error 0x80080005\n"
      "always list bridgedifs => stdout \"EXTRA\\n\" pass\n");
  // Rules from the environment add to those of the file, so the table below can check both sources
  // in one go.
  setenv("GK_HV_EMU_RULES", "always list runningvms => stdout \"from env\\n\"", 1);
  scale = "20";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<const char*> markers;
  } cases[] = {
      {{"--version"}, 0, {"5.0.10r104061\n"}},
      {{"list", "hostinfo"},
       0,
       {"WARNING: The vboxdrv kernel module is not loaded.", "Warning: program compiled against ",
        " using older ", "Processor count: "}},
      {{"list", "extpacks"}, 0, {"Extension Packs: 0\n"}},
      {{"list", "systemproperties"}, 0, {"Default Guest Additions ISO:     /opt/additions.iso\n"}},
      {{"controlvm", "vm1", "pause"}, 0, {"(0x80bb0007)"}},
      {{"showhdinfo", "/no/such.vdi"}, 1, {"VBOX_E_FILE_ERROR"}},
      {{"snapshot", "vm1", "restorecurrent"}, 1, {"RPC_S_SERVER_UNAVAILABLE (0x800706ba)"}},
      {{"list", "vms"},
       1,
       {"Failed to create the VirtualBox object!\n",
        "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended info not "
        "available)"}},
      {{"list", "bridgedifs"}, 0, {"EXTRA\nName:  "}},
      {{"list", "runningvms"}, 0, {"from env\n"}},
  };
  for (const auto& c : cases) {
    Result r = vbm(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.all();
    for (const char* m : c.markers)
      EXPECT_NE(r.all().find(m), std::string::npos) << m << ": " << r.all();
  }
  // The variable belongs to the whole test process, so left set it would also reach the calls of
  // later tests.
  unsetenv("GK_HV_EMU_RULES");
  Result silent = vbm({"modifyvm", "vm1", "--memory", "999"});
  EXPECT_EQ(silent.status, 3);
  EXPECT_EQ(silent.all(), "");
  EXPECT_EQ(vbm({"showvminfo", "vm1", "--machinereadable"}).out.find("memory=999"),
            std::string::npos)
      << "a replaced call changes nothing";
}

// Three ways for a start to go wrong: startvm itself fails, startvm succeeds but the VM ends
// powered off, or the VM stays in "starting". Each must leave its trace in the VM's log as well as
// in its state.
TEST_F(Faults, PowerUpFailuresLeaveTheirMarkers) {
  struct Case {
    const char* rule;
    int start_status;
    const char* state;
    const char* in_log;
  } cases[] = {
      {"always startvm => powerup-fail VERR_VMX_MSR_ALL_VMX_DISABLED", 1, "poweroff",
       "Power up failed (vrc=VERR_VMX_MSR_ALL_VMX_DISABLED, rc=NS_ERROR_FAILURE (0X80004005))"},
      {"always startvm => powerup-fail-late VERR_VMX_IN_VMX_ROOT_MODE", 0, "poweroff",
       "aText={VT-x is being used by another hypervisor (VERR_VMX_IN_VMX_ROOT_MODE)}"},
      {"always startvm => start-stuck", 0, "starting", "'Starting'"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new VM for each case (pf1, pf2, pf3) keeps the lines of one start out of the log searched
    // for the next.
    std::string vm = "pf" + std::to_string(++n);
    make_vm(vm, "idle");
    write_rules(std::string(c.rule) + "\n");
    Result r = vbm({"startvm", vm, "--type", "headless"});
    EXPECT_EQ(r.status, c.start_status) << c.rule << ": " << r.all();
    if (c.start_status) {
      EXPECT_NE(r.err.find("VBoxManage: error: VT-x is disabled in the BIOS for all CPU modes "
                           "(VERR_VMX_MSR_ALL_VMX_DISABLED)\n"
                           "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), "
                           "component ConsoleWrap, interface IConsole\n"),
                std::string::npos)
          << r.err;
    }
    // With the rules emptied, the state and log checked below can only come from what startvm left
    // behind.
    write_rules("");
    // Decided when startvm returns: the first query already sees the end
    // state, and the log already holds the lines.
    EXPECT_EQ(vm_state(vm), c.state) << c.rule;
    std::string log = read(dir + "/" + vm + "/Logs/VBox.log");
    EXPECT_NE(log.find(c.in_log), std::string::npos) << c.rule << "\n" << log;
  }
}

// A late failure never shows the VM online, however the start and the
// first query fall in time: the same outcome on every start.
TEST_F(Faults, LatePowerUpFailureIsTheSameEveryTime) {
  make_vm("vm1", "idle");
  write_rules("always startvm => powerup-fail-late VERR_SVM_DISABLED\n");
  for (int i = 0; i < 4; ++i) {
    Result r = vbm({"startvm", "vm1", "--type", "headless"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.out,
              "Waiting for VM \"vm1\" to power on...\nVM \"vm1\" has been successfully started.\n");
    EXPECT_EQ(vm_state("vm1"), "poweroff") << "start " << i;
    std::string log = read(dir + "/vm1/Logs/VBox.log");
    EXPECT_NE(log.find(" Process ID: "), std::string::npos) << "the start wait finds the process";
    size_t off = log.find("Console: Machine state changed to 'PoweredOff'");
    size_t failed =
        log.find("Power up failed (vrc=VERR_SVM_DISABLED, rc=NS_ERROR_FAILURE (0X80004005))");
    ASSERT_NE(failed, std::string::npos) << log;
    // A missing PoweredOff line fails here too, since npos is larger than any offset.
    EXPECT_LT(off, failed);
    EXPECT_EQ(log.find("'Running'"), std::string::npos) << "never running";
  }
}

TEST_F(Faults, PowerUpFailureAfterAnExplicitNumberOfStateQueries) {
  make_vm("vm1", "idle");
  write_rules("nth 1 startvm => powerup-fail-after 3 VERR_VMX_NO_VMX\n");
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  // Read before the failure, so that the check after the third query is about this very process.
  int pid = vm_pid("vm1");
  EXPECT_TRUE(emu::process_alive(pid));
  EXPECT_EQ(vm_state("vm1"), "running");
  EXPECT_EQ(vm_state("vm1"), "running");
  EXPECT_EQ(vm_state("vm1"), "poweroff") << "the third query sees the failure";
  EXPECT_FALSE(emu::process_alive(pid));
  EXPECT_NE(read(dir + "/vm1/Logs/VBox.log")
                .find("Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))"),
            std::string::npos);
  // The next start is clean again.
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  // This start is match 2, so "nth 1" doesn't fire. Five queries go past the third, where the
  // first start failed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(vm_state("vm1"), "running");
}

TEST_F(Faults, VmRunsThenAbortsForLackOfHostMemory) {
  scale = "20";
  // The guest has far more to compute than the 10 guest seconds until the abort, so it can't
  // finish first.
  make_vm("vm1", "#!emu-guest\ncompute 100000\n");
  write_rules("always startvm => abort-no-memory 10\n");
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  int pid = vm_pid("vm1");
  EXPECT_EQ(vm_state("vm1"), "running") << "it runs first";
  EXPECT_TRUE(wait_state("vm1", "aborted"));
  // The state can change before the process is gone, so this allows it up to 4 seconds.
  for (int i = 0; i < 400 && emu::process_alive(pid); ++i) usleep(10000);
  EXPECT_FALSE(emu::process_alive(pid)) << "an aborted VM has no process";
  std::string log = read(dir + "/vm1/Logs/VBox.log");
  for (const char* line : {"PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY",
                           "VMSetError: Failed to procure handy pages; rc=VERR_NO_MEMORY",
                           "Console: VM runtime error: fatal=true, errorID=HostMemoryLow",
                           "Console: Machine state changed to 'Aborted'"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_LT(log.find("'Running'"), log.find("VERR_NO_MEMORY"));
}

TEST_F(Faults, SavestateWhoseVmProcessDiesFails) {
  make_vm("vm1", "idle");
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  int pid = vm_pid("vm1");
  // Held still, the VM process cannot save; it dies while savestate waits.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // The savestate call blocks until the VM process is gone, so it runs in a child, which sends the
  // exit status and error text back through this pipe.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    Result r = vbm({"controlvm", "vm1", "savestate"});
    std::string text = std::to_string(r.status) + "\n" + r.err;
    ssize_t w = write(fds[1], text.data(), text.size());
    _exit(w == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  // The parent has to drop its own write end, or the read loop below would never see the end of
  // the data.
  close(fds[1]);
  bool saving = false;
  for (int i = 0; i < 2000 && !saving; ++i, usleep(5000)) {
    emu::Machine m;
    // Reads the machine file directly, so no other command runs on the VM while savestate is
    // waiting.
    saving = emu::load_machine_file(dir + "/vm1/vm1.vbox", m) && m.state == "saving";
  }
  EXPECT_TRUE(saving);
  // SIGKILL also ends a stopped process. It is sent only after "saving" was seen, so the death
  // falls in the middle of the save.
  kill(pid, SIGKILL);
  std::string text;
  char buf[4096];
  // The `::` picks the system call; plain `read` in these tests is the helper that returns a
  // file's text.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(text.substr(0, 2), "1\n") << text;
  EXPECT_NE(text.find("VBoxManage: error: Failed to save machine state\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("100%"), std::string::npos) << "no finished progress";
  EXPECT_EQ(vm_state("vm1"), "aborted");
}

TEST_F(Faults, StateChangesAndLogWithoutProcessId) {
  make_vm("vm1", "idle");
  write_rules("always startvm => no-pid\n");
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  std::string log = read(dir + "/vm1/Logs/VBox.log");
  EXPECT_NE(log.find("Executable: "), std::string::npos);
  EXPECT_EQ(log.find("Process ID:"), std::string::npos);

  // The VM changes state by itself at the second query...
  write_rules("nth 2 showvminfo => state gurumeditation pass\n");
  EXPECT_EQ(vm_state("vm1"), "running");
  EXPECT_EQ(vm_state("vm1"), "gurumeditation");
  // The rule fired on the second query only, so the third shows that a forced state is kept and
  // isn't just part of one answer.
  EXPECT_EQ(vm_state("vm1"), "gurumeditation");
  // ...and a stuck VM stays in "stopping" after a power-off.
  write_rules("always controlvm poweroff => state running stuck pass\n");
  // "state running" first takes the VM out of the guru meditation left by the step above; then the
  // real poweroff runs and reports success although the VM never gets past "stopping".
  EXPECT_EQ(vbm({"controlvm", "vm1", "poweroff"}).status, 0);
  write_rules("");
  EXPECT_EQ(vm_state("vm1"), "stopping");
  int pid = vm_pid("vm1");
  EXPECT_TRUE(emu::process_alive(pid));
  write_rules("nth 1 showvminfo => state aborted pass\n");
  EXPECT_EQ(vm_state("vm1"), "aborted");
  for (int i = 0; i < 100 && emu::process_alive(pid); ++i) usleep(20000);
  EXPECT_FALSE(emu::process_alive(pid)) << "an aborted VM has no process";
}

TEST_F(Faults, HostSettingsAndRunningVmChanges) {
  make_vm("vm1", "idle");
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  // No settings are written yet, so this shows the default: a running VM refuses modifyvm. The
  // same command succeeds below once the rules file allows it.
  Result locked = vbm({"modifyvm", "vm1", "--cableconnected1", "off"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_NE(locked.err.find("is already locked for a session (or being unlocked)"),
            std::string::npos);
  EXPECT_NE(locked.err.find("(0x80bb0007)"), std::string::npos);

  write_rules(
      "set version 4.2.0\nset extpack no\nset processors 3\nset modifyvm-while-running allow\n"
      "always list bridgedifs => warn-modules\n");
  EXPECT_EQ(vbm({"--version"}).out, "4.2.0\n");
  EXPECT_EQ(vbm({"list", "extpacks"}).out, "Extension Packs: 0\n");
  EXPECT_NE(vbm({"list", "hostinfo"}).out.find("\nProcessor count: 3\n"), std::string::npos);
  EXPECT_NE(vbm({"list", "bridgedifs"})
                .out.find("WARNING: The VirtualBox kernel modules are not loaded."),
            std::string::npos);
  EXPECT_EQ(vbm({"modifyvm", "vm1", "--cableconnected1", "off"}).status, 0);
  EXPECT_NE(vbm({"showvminfo", "vm1", "--machinereadable"}).out.find("cableconnected1=\"off\""),
            std::string::npos);
}

TEST_F(Faults, AnsweredCallsStillChangeTheVmsState) {
  make_vm("vm1", "idle");
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  int pid = vm_pid("vm1");
  // There is no "pass", so the pause is never carried out, yet the state is still forced on the VM
  // that the call names. The caller sees an error and finds the VM changed.
  write_rules("nth 1 controlvm pause => state gurumeditation error 0x80bb0007\n");
  Result r = vbm({"controlvm", "vm1", "pause"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(0x80bb0007)"), std::string::npos) << r.err;
  write_rules("");
  EXPECT_EQ(vm_state("vm1"), "gurumeditation");
  EXPECT_TRUE(emu::process_alive(pid));

  write_rules("always snapshot => state aborted error RPC_S_SERVER_UNAVAILABLE\n");
  EXPECT_NE(vbm({"snapshot", "vm1", "restorecurrent"}).err.find("RPC_S_SERVER_UNAVAILABLE"),
            std::string::npos);
  write_rules("");
  EXPECT_EQ(vm_state("vm1"), "aborted");
  for (int i = 0; i < 100 && emu::process_alive(pid); ++i) usleep(20000);
  EXPECT_FALSE(emu::process_alive(pid)) << "an aborted VM has no process";
}

TEST_F(Faults, FailedStartFromSavedStateKeepsIt) {
  scale = "10";
  make_vm("vm1", "#!emu-guest\nprogress shared/fraction.txt\ncompute 1000\n");
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  std::string frac = dir + "/shared/fraction.txt";
  double before = 0;
  // Waits for measurable progress before saving. With `before` still at zero, the last check
  // couldn't tell a resumed guest from one that started over.
  for (int i = 0; i < 400 && before < 0.01; ++i, usleep(20000)) {
    std::string t;
    if (emu::read_file(frac, t)) before = atof(t.c_str());
  }
  ASSERT_GE(before, 0.01);
  ASSERT_EQ(vbm({"controlvm", "vm1", "savestate"}).status, 0);
  ASSERT_EQ(vm_state("vm1"), "saved");

  // The first startvm ran before this rule existed and wasn't counted, so the next start is match
  // 1 and the one after it works.
  write_rules("nth 1 startvm => powerup-fail VERR_EM_NO_MEMORY\n");
  Result r = vbm({"startvm", "vm1", "--type", "headless"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(VERR_EM_NO_MEMORY)"), std::string::npos) << r.err;
  Result info = vbm({"showvminfo", "vm1", "--machinereadable"});
  // The failed start must use up neither the saved state nor its file, as the later start resumes
  // from them.
  EXPECT_NE(info.out.find("VMState=\"saved\"\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("VMStateFile=\""), std::string::npos) << info.out;

  // Removes the fraction written before the save, so that wait_file can only be satisfied by the
  // resumed guest.
  unlink(frac.c_str());
  ASSERT_EQ(vbm({"startvm", "vm1", "--type", "headless"}).status, 0);
  ASSERT_TRUE(wait_file(frac));
  std::string t;
  ASSERT_TRUE(emu::read_file(frac, t));
  EXPECT_GE(atof(t.c_str()), before) << "the guest resumes from its saved state";
}

}  // namespace
}  // namespace emu_test

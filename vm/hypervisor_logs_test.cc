#include "vm/hypervisor_logs.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "emulator/hypervisor/emu_test_support.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"
#include "vm/vbox_base.h"
#include "vm/vm_test_util.h"

namespace {

// A controller whose VM exit status the test chooses.
class LogVM : public vboxmanage::VBOX_VM {
 public:
  // A raw wait status. The report prints it undecoded, and with 0 it writes no exit code section.
  int exit_status = 0;
  int vm_exit_code(int& wait_status) override {
    wait_status = exit_status;
    return 0;
  }
};

// Gives exactly `bytes` bytes of stamped lines. The loop overshoots and resize cuts back, so the
// text usually ends inside a line without a line feed. The stamp and its blank take 16 characters,
// so "line" stands at offset 16 of a whole line; a later test uses that to recognise a line that
// was not cut at the front.
std::string numbered_lines(size_t bytes) {
  std::string text;
  for (int n = 0; text.size() < bytes; ++n)
    text += "00:00:00.000000 line " + std::to_string(n) + "\n";
  text.resize(bytes);
  return text;
}

// A controller with empty log directories. The directories are made with relative names while the
// logs are written through the slot, so the two agree only as long as the slot is the current
// directory.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slot.ok());
    vm.master_name = "tavix_0123456789abcdef";
    vm.hypervisor_home = slot.path("home");
    ASSERT_EQ(mkdir(vm.hypervisor_home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(vm.master_name.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((vm.master_name + "/Logs").c_str(), 0700), 0);
  }
  void vm_log(const std::string& text) { slot.write(vm.master_name + "/Logs/VBox.log", text); }
  // Rewrites the file with its old text in front, as a growing log looks to a reader. The lines
  // copied earlier are therefore seen again and must be skipped by their time.
  void append_vm_log(const std::string& text) {
    vm_log(slot.read(vm.master_name + "/Logs/VBox.log") + text);
  }
  // What one report_guest_log call writes, cut after "): " so that the changing time and process
  // id of the prefix stay out of the comparison.
  std::vector<std::string> guest_lines() {
    lib_test::StderrCapture log;
    vm.report_guest_log();
    return log.after("): ");
  }

  // Declared before vm, so it is destroyed after it: the directory outlives the controller that
  // refers to it.
  lib_test::ScopedSlot slot;
  LogVM vm;
};

// The base reads the logs itself: a controller of another hypervisor
// tool need not.
TEST_F(LogTest, BaseReadsTheServiceVmAndStartupLogs) {
  vm_log("00:00:01.000000 vm line\n");
  slot.write("home/VBoxSVC.log", "00:00:01.000000 main     service line\n");
  slot.write(vm.master_name + "/Logs/VBoxStartup.log", "startup line\n");
  std::string service, execution, startup;
  // The qualified name switches off virtual dispatch. An override in VBOX_VM would otherwise
  // answer, and the base's own reader would go untested.
  EXPECT_EQ(vm.VBOX_BASE::read_vboxsvc_log(service, true, 8192), 0);
  EXPECT_EQ(vm.VBOX_BASE::read_vm_log(execution, false, 0), 0);
  EXPECT_EQ(vm.VBOX_BASE::read_vm_startup_log(startup, true, 8192), 0);
  EXPECT_EQ(service, "00:00:01.000000 main     service line\n");
  EXPECT_EQ(execution, "00:00:01.000000 vm line\n");
  EXPECT_EQ(startup, "startup line\n");
  // The file is gone but the result is still 0, so a caller can't tell a missing start-up log from
  // the result; only the unchanged text shows it.
  ASSERT_EQ(unlink((vm.master_name + "/Logs/VBoxStartup.log").c_str()), 0);
  EXPECT_EQ(vm.VBOX_BASE::read_vm_startup_log(startup, true, 8192), 0);
  EXPECT_EQ(startup, "startup line\n") << "a missing log leaves the text as it was";
}

TEST_F(LogTest, TailStartsOnALineBoundaryShortLogsWhole) {
  const std::string big = numbered_lines(20000), small = numbered_lines(5000);
  std::string out;
  vm_log(big);
  EXPECT_EQ(vm.read_vm_log(out, true, 8192), 0);
  // The expectation by hand: the last 8192 bytes, less everything up to and including the first
  // line feed, which is normally the rest of a cut line.
  std::string last = big.substr(big.size() - 8192);
  EXPECT_EQ(out, last.substr(last.find('\n') + 1));
  // Without tail the 8192 is ignored and all 20000 bytes come back.
  EXPECT_EQ(vm.read_vm_log(out, false, 8192), 0);
  EXPECT_EQ(out, big);
  vm_log(small);
  EXPECT_EQ(vm.read_vm_log(out, true, 8192), 0);
  EXPECT_EQ(out, small);
  // At the threshold (8192 - 115 bytes) the first line goes, below it not.
  for (size_t size : {8077u, 8076u}) {
    std::string text = numbered_lines(size);
    vm_log(text);
    EXPECT_EQ(vm.read_vm_log(out, true, 8192), 0);
    EXPECT_EQ(out, size == 8077 ? text.substr(text.find('\n') + 1) : text) << size;
  }
}

// Both tails a poll needs come from one read, each what its own read gives:
// the text ends at a zero byte, a tail from inside the file starts on a line
// boundary, and a missing file leaves both untouched.
TEST_F(LogTest, TwoTailsFromOneReadAreEachTheirOwnRead) {
  // The tail of at most `max` bytes of `file`, worked out by hand.
  auto tail_of = [](const std::string& file, size_t max) {
    std::string raw = file.size() > max ? file.substr(file.size() - max) : file;
    // Assigning from c_str() ends the copy at the first zero byte, as the readers' text does.
    raw = raw.c_str();  // up to the first zero byte
    // The second condition matters when a zero byte shortens the text. With 20000 bytes and a zero
    // at 15000, the 8192-byte tail starts at 11808 and holds 3192 bytes, far below 8077, yet it
    // still begins inside the file and must lose its first, partial line. If there is no line
    // feed, npos + 1 is 0 and nothing is erased.
    if (raw.size() >= max - 115 || file.size() > max) raw.erase(0, raw.find('\n') + 1);
    return raw;
  };
  std::string with_zero_near_end = numbered_lines(20000);
  with_zero_near_end[15000] = '\0';
  std::string with_zero_in_wide_part = numbered_lines(20000);
  with_zero_in_wide_part[5000] = '\0';
  // The sizes lie around both limits. 12000 bytes exceed the 8192 tail but stay whole in the wide
  // one, whose threshold is 16384 - 115 = 16269; at exactly that size the wide text loses its
  // first line. A zero at 5000 falls in the wide tail, which starts at 3616, but before the narrow
  // one, which starts at 11808.
  const struct {
    const char* what;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"short", numbered_lines(5000)},
      {"between the two", numbered_lines(12000)},
      {"wide threshold", numbered_lines(16384 - 115)},
      {"longer than both", numbered_lines(20000)},
      {"zero byte in both tails", with_zero_near_end},
      {"zero byte in the wide tail only", with_zero_in_wide_part},
  };
  for (const auto& c : cases) {
    vm_log(c.file);
    // Old text in both strings shows that they are replaced, not appended to, and that an empty
    // file empties them.
    std::string tail = "old", wide = "old";
    EXPECT_EQ(vm.read_vm_log_tails(tail, 8192, wide, GUEST_LOG_BYTES), 0) << c.what;
    EXPECT_EQ(tail, tail_of(c.file, 8192)) << c.what;
    EXPECT_EQ(wide, tail_of(c.file, GUEST_LOG_BYTES)) << c.what;
    // The pair reader must agree with the single reader, not just with the expectation computed
    // here.
    std::string single;
    EXPECT_EQ(vm.read_vm_log(single, true, 8192), 0) << c.what;
    EXPECT_EQ(single, tail) << c.what;
  }
  std::string tail = "kept", wide = "kept";
  // -7 is an arbitrary value: the caller's missing_result has to come back as given.
  EXPECT_EQ(read_log_tails(slot.path("missing.log"), tail, 8192, wide, GUEST_LOG_BYTES, -7), -7);
  EXPECT_EQ(tail + wide, "keptkept");
}

// A poll takes the tail for the classifiers and the guest's new lines from
// the same read of the log.
TEST_F(LogTest, PollFillsTheTailAndReportsGuestLinesOnce) {
  vm_test::ScopedEnv path("PATH", "/nonexistent");  // the state query fails: the log is read anyway
  vm.is_started = true;
  // The filler is longer than the 8192-byte tail and stops inside a line, hence the line feed
  // before the guest's line. Without it the guest's stamp would not stand at the start of a line.
  vm_log(numbered_lines(9000) + "\n01:00:00.000000 VMMDev: Guest Log: halfway\n" +
         "01:00:01.000000 VERR_VMX_NO_VMX\n");
  lib_test::StderrCapture log;
  vm.poll(false);
  // The file has not changed, so this poll reads the same guest line again and must not report it
  // a second time.
  vm.poll(false);
  EXPECT_NE(vm.vm_log_tail.find("VERR_VMX_NO_VMX"), std::string::npos);
  EXPECT_LE(vm.vm_log_tail.size(), 8192u);
  EXPECT_EQ(log.after("): "), (std::vector<std::string>{"Guest Log: halfway"}));
}

// Each file holds a different word, so a reader that opened the wrong file would show it at once.
TEST_F(LogTest, EachReaderItsFileAndMissingResult) {
  slot.write("home/VBoxSVC.log", "service\n");
  slot.write(vm.master_name + "/Logs/VBox.log", "execution\n");
  slot.write(vm.master_name + "/Logs/VBoxStartup.log", "startup\n");
  slot.write("vbox_trace.txt", "trace\n");
  std::string out;
  EXPECT_EQ(vm.read_vboxsvc_log(out, true, 8192), 0);
  EXPECT_EQ(out, "service\n");
  EXPECT_EQ(vm.read_vm_log(out, true, 8192), 0);
  EXPECT_EQ(out, "execution\n");
  EXPECT_EQ(vm.read_vm_startup_log(out, true, 8192), 0);
  EXPECT_EQ(out, "startup\n");
  EXPECT_EQ(vm.read_trace_log(out, true, 8192), 0);
  EXPECT_EQ(out, "trace\n");

  // Pointing the names at places that don't exist makes the VM and service logs missing without
  // deleting them. The trace has a fixed name in the current directory and has to be unlinked.
  vm.master_name = "tavix_other";
  vm.hypervisor_home = slot.path("nowhere");
  ASSERT_EQ(unlink("vbox_trace.txt"), 0);
  out = "kept";
  EXPECT_EQ(vm.read_vboxsvc_log(out, true, 8192), 0);
  EXPECT_EQ(vm.read_vm_log(out, true, 8192), 0);
  EXPECT_EQ(vm.read_vm_startup_log(out, false, 0), 0);
  // The trace reader alone reports a missing file as E_NOT_FOUND; the three hypervisor logs give
  // 0.
  EXPECT_EQ(vm.read_trace_log(out, true, 8192), E_NOT_FOUND);
  // One check covers the four reads above: had one of them cleared or replaced out, "kept" would
  // be lost.
  EXPECT_EQ(out, "kept");
}

TEST_F(LogTest, ReportHasFourSectionsAndTheExitCode) {
  const std::string service = vm_test::sample("vboxsvc-log-header-7.2.txt");
  const std::string execution = vm_test::sample("vboxlog-power-up-failed-no-vmx.txt");
  const std::string startup = vm_test::sample("vboxstartup-log-windows-head.txt");
  // An empty sample would drop out of both the report and the expected text, and the comparison
  // would pass without testing that section.
  ASSERT_FALSE(service.empty() || execution.empty() || startup.empty());
  slot.write("home/VBoxSVC.log", service);
  // A guest line carrying a line end and a terminal escape.
  vm_log(execution +
         "00:00:14.521032 VMMDev: Guest Log: one\n2026-12-22 08:00:00 (1): forged \x1b[2J\n");
  slot.write(vm.master_name + "/Logs/VBoxStartup.log", startup);
  // No trace file: an empty section.
  vm.exit_status = 256;
  lib_test::StderrCapture log;
  vm.report_hypervisor_logs(true);
  // The whole text is compared, so the order of the sections, their blank lines and the empty
  // trace section are fixed too. The forged line begins with a date instead of an elapsed-time
  // stamp and so gets "  > ", and its escape byte is spelled out. Status 256 appears as it is,
  // 0x100, not as the exit code 1 it encodes.
  EXPECT_EQ(log.text(), "\n    Hypervisor System Log:\n\n" + service +
                            "\n    VM Execution Log:\n\n" + execution +
                            "00:00:14.521032 VMMDev: Guest Log: one\n"
                            "  > 2026-12-22 08:00:00 (1): forged \\x1b[2J\n" +
                            "\n    VM Startup Log:\n\n" + startup + "\n    VM Trace Log:\n\n" +
                            "\n    VM Exit Code: 256 (0x100)\n\n");
}

// The process id comes from the hypervisor's header line alone: the
// guest's lines (any text after "Guest Log:") never give one.
TEST(HypervisorProcessId, OnlyTheHeaderLineCounts) {
  // The refused cases in turn: the words stand after "Guest Log:"; a header line comes only after
  // a guest line, where the search has stopped; the stamp is missing; a blank follows the number,
  // so the whole line doesn't match; the id is 1; there are no digits; the log is empty.
  static const struct {
    const char* log;
    int pid;  // 0: none
  } cases[] = {
      {"VirtualBox VM 7.2.8\n00:00:00.553884 Process ID: 12875\n00:00:01.0 x\n", 12875},
      {"00:00:14.521032 VMMDev: Guest Log: Process ID: 9531\n", 0},
      {"00:00:14.521032 VMMDev: Guest Log: x\n00:00:15.000000 Process ID: 9531\n", 0},
      {"Process ID: 9531\n", 0},
      {"00:00:00.553884 Process ID: 12875 \n", 0},
      {"00:00:00.553884 Process ID: 1\n", 0},
      {"00:00:00.553884 Process ID: \n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    int pid = 0;
    // pid is compared only on success, so what it holds after a false result is not fixed by this
    // test.
    EXPECT_EQ(hypervisor_process_id(c.log, pid), c.pid != 0) << c.log;
    if (c.pid) {
      EXPECT_EQ(pid, c.pid) << c.log;
    }
  }
}

TEST(QuotedLogSection, LinesWithoutTheLogsStampAreMarked) {
  // The hours may have more than two digits, as in 123:59:59.1, and the start-up stamp takes hex
  // digits, so "a78.780" passes and "a78.78g" doesn't. With NONE no line counts as stamped and all
  // are marked. A last line without a line feed gets none added, and empty text stays empty,
  // without a lone marker. The bytes c2 9b are the UTF-8 form of the control character U+009B and
  // are escaped as one character.
  static const struct {
    LOG_STAMP stamp;
    const char* in;
    const char* out;
  } cases[] = {
      {LOG_STAMP::ELAPSED, "00:00:00.036139 Process ID: 8216\n",
       "00:00:00.036139 Process ID: 8216\n"},
      {LOG_STAMP::ELAPSED, "123:59:59.1 x\nVirtualBox VM 5.2.32\n\n",
       "123:59:59.1 x\n  > VirtualBox VM 5.2.32\n  > \n"},
      // Not quite a stamp: letters, one minute digit, no blank, no fraction.
      {LOG_STAMP::ELAPSED, "0a:00:00.1 x\n0:0:00.1 x\n0:00:00.1\n0:00:00. x\n",
       "  > 0a:00:00.1 x\n  > 0:0:00.1 x\n  > 0:00:00.1\n  > 0:00:00. x\n"},
      {LOG_STAMP::ELAPSED, "2026-12-22 08:00:00 (1): forged",
       "  > 2026-12-22 08:00:00 (1): forged"},
      {LOG_STAMP::STARTUP, "a78.780: Log file opened\nno stamp\n",
       "a78.780: Log file opened\n  > no stamp\n"},
      {LOG_STAMP::STARTUP, "a78.78g: x\n", "  > a78.78g: x\n"},
      {LOG_STAMP::NONE, "2026-12-22 08:00:00 (1): \nCommand: list\n\x1b\xc2\x9b\n",
       "  > 2026-12-22 08:00:00 (1): \n  > Command: list\n  > \\x1b\\u009b\n"},
      {LOG_STAMP::NONE, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, quoted_log_section(c.in, c.stamp)) << c.in;
}

// Every attached section starts at the beginning of a line of its file (the
// trace at the beginning of a command's record), and the text after it
// starts on a line of its own.
TEST_F(LogTest, ReportSectionsStartAndEndAtLineBoundaries) {
  std::string trace;
  // More than 20000 bytes of records, to make the report cut the trace. A record's first line is
  // 29 bytes long with its line feed, which is where the expected text below splits it to put in
  // the second "  > ".
  for (int n = 0; trace.size() < 20000; ++n) {
    trace += "2026-12-25 15:02:15 (5863): \nCommand: VBoxManage -q showvminfo " +
             std::to_string(n) + "\nExit Code: 0\nOutput:\nname=\"vm\"\nstate=running\n\n";
  }
  slot.write("vbox_trace.txt", trace);
  // The tail of this log ends at a zero byte long before the threshold:
  // it still starts after its first line end.
  std::string execution = numbered_lines(12000);
  // Puts the zero at 4000. An 8192-byte tail starts at 3808, so only 192 bytes remain before the
  // zero.
  execution[execution.size() - 8000] = '\0';
  vm_log(execution);
  // A service log that stops inside a line.
  slot.write("home/VBoxSVC.log", "00:00:00.000001 main     Log opened\n00:00:00.0002 cut");
  lib_test::StderrCapture log;
  vm.report_hypervisor_logs(true);
  const std::string text = log.text();
  auto section = [&](const char* title) {
    // The text after a section's title, through to the end of the report; callers cut off what
    // they need. An absent title gives an empty string, which fails the comparisons.
    const size_t at = text.find(std::string("    ") + title + "\n\n");
    if (at == std::string::npos) return std::string();
    // The 6 is the four blanks before the title and the two line feeds after it.
    return text.substr(at + strlen(title) + 6);
  };
  // Every trace line is marked as quoted text.
  EXPECT_EQ(section("VM Trace Log:").substr(0, 48),
            "  > " + trace.substr(0, 29) + "  > " + trace.substr(29, 11))
      << text;
  const std::string exec = section("VM Execution Log:");
  EXPECT_EQ(exec.substr(0, 16), "00:00:00.000000 ") << exec.substr(0, 80);
  // A line cut inside its stamp would have "line" earlier than offset 16.
  EXPECT_EQ(exec.substr(0, exec.find('\n')).find("line"), 16u) << exec.substr(0, 80);
  // The service log ended without a line feed, so the report has to add one before the blank line
  // and the next title. Otherwise the title would run on from the cut line.
  EXPECT_NE(text.find("00:00:00.0002 cut\n\n    VM Execution Log:\n"), std::string::npos)
      << text.substr(0, 300);
}

TEST_F(LogTest, ReportWithoutLogsAndExitZeroWritesNothing) {
  vm_log("execution\n");
  {
    // The inner scope ends this capture before the next one starts.
    lib_test::StderrCapture log;
    vm.report_hypervisor_logs(false);
    EXPECT_EQ(log.text(), "");
  }
  vm.exit_status = 9;
  lib_test::StderrCapture log;
  // With false the logs are left out even though VBox.log exists, but a status other than 0 is
  // still reported.
  vm.report_hypervisor_logs(false);
  EXPECT_EQ(log.text(), "\n    VM Exit Code: 9 (0x9)\n\n");
}

TEST_F(LogTest, GuestLinesCopiedOnceInOrder) {
  const std::string sample = vm_test::sample("vboxlog-guest-log-lines.txt");
  std::vector<std::string> expected;
  {
    size_t start = 0;
    // Only lines closed by a line feed are expected, because the copier leaves an unfinished line
    // alone. Each is kept from "Guest Log:" on, without the hypervisor's stamp.
    for (size_t end = sample.find('\n'); end != std::string::npos;
         start = end + 1, end = sample.find('\n', start)) {
      std::string line = sample.substr(start, end - start);
      size_t at = line.find("Guest Log:");
      if (at != std::string::npos) expected.push_back(line.substr(at));
    }
  }
  ASSERT_GE(expected.size(), 3u);
  vm_log(sample);
  EXPECT_EQ(guest_lines(), expected);
  // Same file, second call: the times are no longer later than the last one copied, so nothing
  // comes out.
  EXPECT_EQ(guest_lines(), std::vector<std::string>{});  // nothing new

  // A line is copied only if its time can be read and is later than the last one copied. The first
  // line here moves that time to 23:59:59.000000, so the equal, earlier, missing and unreadable
  // times are dropped, and .000001 passes. The percent signs must arrive as written, neither
  // doubled nor taken as a printf format.
  append_vm_log(
      "23:59:59.000000 VMMDev: Guest Log: later %s %d %n line\n"
      "23:59:59.000000 VMMDev: Guest Log: same time\n"
      "00:00:01.000000 VMMDev: Guest Log: earlier\n"
      "VMMDev: Guest Log: no time at all\n"
      "xx:00:01.000000 VMMDev: Guest Log: unreadable time\n"
      "23:59:59.000001 VMMDev: Guest Log: a bell \x07 inside\n"
      "23:59:59.000002 VMMDev: Guest Log: unfinished, no line end");
  EXPECT_EQ(guest_lines(), (std::vector<std::string>{"Guest Log: later %s %d %n line",
                                                     "Guest Log: a bell \\x07 inside"}));
  EXPECT_EQ(vm.last_guest_log_time[0], 23);
  // Still 1 and not 2: the unfinished line must not move the time forward, or it would count as
  // old once its line end is written.
  EXPECT_EQ(vm.last_guest_log_time[3], 1);
}

// Signs that are already doubled are doubled again ("a%%b" gives four), so the function may be
// applied just once to a text.
TEST(EscapePercentSigns, DoublesEach) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"%", "%%"}, {"%s", "%%s"}, {"a%%b", "a%%%%b"}, {"no sign", "no sign"}};
  for (const auto& c : cases) {
    std::string text = c.in;
    escape_percent_signs(text);
    EXPECT_EQ(text, c.out) << c.in;
  }
}

// ---- Classifiers.

struct Verdicts {
  // The order is shared by classify, the constants and the printed form. A new verdict has to be
  // put in the same place in all of them, and in the comparison.
  bool disabled, in_use, unsupported, powerup, oom, guest_oom;
  bool operator==(const Verdicts& o) const {
    return disabled == o.disabled && in_use == o.in_use && unsupported == o.unsupported &&
           powerup == o.powerup && oom == o.oom && guest_oom == o.guest_oom;
  }
};

// Prints six digits in field order, so a failed check that expected kDisabled shows 100000.
std::ostream& operator<<(std::ostream& os, const Verdicts& v) {
  return os << v.disabled << v.in_use << v.unsupported << v.powerup << v.oom << v.guest_oom;
}

// Asks all the classifiers about the current vm_log_tail. Comparing the full set also catches a
// marker that sets off a second verdict by mistake.
Verdicts classify(VBOX_BASE& vm) {
  return {vm.is_hwaccel_disabled(), vm.is_hwaccel_in_use(), vm.is_hwaccel_unsupported(),
          vm.is_powerup_failed(),   vm.is_out_of_memory(),  vm.is_guest_out_of_memory()};
}

constexpr Verdicts kNone = {false, false, false, false, false, false};
constexpr Verdicts kDisabled = {true, false, false, false, false, false};
constexpr Verdicts kInUse = {false, true, false, false, false, false};
constexpr Verdicts kUnsupported = {false, false, true, false, false, false};
constexpr Verdicts kPowerup = {false, false, false, true, false, false};
constexpr Verdicts kOom = {false, false, false, false, true, false};
constexpr Verdicts kGuestOom = {false, false, false, false, false, true};

TEST(Classifiers, EveryMarker) {
  // Matching is case-sensitive: the power-up failure counts with "0X80004005" and not with
  // "0x80004005", and a marker in small letters counts for nothing.
  const struct {
    const char* text;
    Verdicts v;
  } cases[] = {
      {"", kNone},
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", kDisabled},
      {"VERR_SVM_DISABLED", kDisabled},
      {"VERR_VMX_MSR_VMXON_DISABLED", kDisabled},
      {"VERR_VMX_MSR_SMX_VMXON_DISABLED", kDisabled},
      {"VERR_VMX_MSR_VMX_DISABLED", kDisabled},
      {"VERR_VMX_MSR_ALL_VMX_DISABLED", kDisabled},
      {"VERR_VMX_MSR_LOCKING_FAILED", kDisabled},
      {"VERR_VMX_IN_VMX_ROOT_MODE", kInUse},
      {"VERR_SVM_IN_USE", kInUse},
      {"VERR_VMX_NO_VMX", kUnsupported},
      {"VERR_SVM_NO_SVM", kUnsupported},
      {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))", kPowerup},
      {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0x80004005))", kNone},
      {"VERR_EM_NO_MEMORY", kOom},
      {"VERR_NO_MEMORY", kOom},
      {"VERR_NO_LOW_MEMORY", kOom},
      {"verr_no_memory", kNone},
      // The guest's verdict counts on a line the guest wrote only (below).
      {"EXIT_OUT_OF_MEMORY", kNone},
  };
  vboxmanage::VBOX_VM vm;
  for (const auto& c : cases) {
    // The marker stands in the middle of a stamped host line, so it has to be found anywhere in
    // the line, not only at its end.
    vm.vm_log_tail = std::string("00:00:01.000000 some text ") + c.text + " more\n";
    EXPECT_EQ(classify(vm), c.v) << c.text;
  }
}

// A guest that logs a host marker and then crashes must not pass for a
// host failure; only the guest's own lines carry its verdict.
TEST(Classifiers, HostMarkersOnlyOnHostLinesGuestVerdictOnlyOnGuestLines) {
  // This sample alone gives no verdict, as the test of captured logs checks, so the result depends
  // on the added line only.
  const std::string guest_log = vm_test::sample("vboxlog-guest-log-lines.txt");
  ASSERT_FALSE(guest_log.empty());
  const struct {
    const char* line;
    Verdicts v;
  } cases[] = {
      {"00:00:15.000001 VMMDev: Guest Log: VERR_VMX_MSR_ALL_VMX_DISABLED", kNone},
      {"00:00:15.000001 VMMDev: Guest Log: 06:10:34.0 main     VERR_SVM_IN_USE", kNone},
      {"00:00:15.000001 VMMDev: Guest Log: VERR_VMX_NO_VMX", kNone},
      {"00:00:15.000001 VMMDev: Guest Log: VERR_NO_MEMORY", kNone},
      {"00:00:15.000001 VMMDev: Guest Log: PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY",
       kNone},
      {"00:00:15.000001 VMMDev: Guest Log: Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL "
       "(0X80004005))",
       kNone},
      {"00:00:15.000001 VMMDev: Guest Additions information report: Version 6.0.0 r1 "
       "'VERR_SVM_DISABLED'",
       kNone},
      {"00:00:15.000001 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY", kGuestOom},
      {"00:00:15.000001 VMMDev: Guest Log: 06:10:34.0 main     EXIT_OUT_OF_MEMORY", kGuestOom},
      // The same markers written by the hypervisor.
      {"00:00:15.000001 PGM: Failed to procure handy pages; rc=VERR_NO_MEMORY", kOom},
      {"00:00:15.000001 HM: HMR3Init: VERR_VMX_MSR_ALL_VMX_DISABLED", kDisabled},
      {"00:00:15.000001 EXIT_OUT_OF_MEMORY", kNone},
  };
  vboxmanage::VBOX_VM vm;
  for (const auto& c : cases) {
    // Between the sample's guest lines, as a line of its own, last without
    // its line end (the tail as poll may read it) and first.
    for (const std::string& tail : {guest_log + c.line + "\n" + guest_log, guest_log + c.line,
                                    std::string(c.line) + "\n" + guest_log}) {
      // The position must not matter. A classifier that looked only at the first match, or needed
      // a closing line feed, would fail one of the three tails.
      vm.vm_log_tail = tail;
      EXPECT_EQ(classify(vm), c.v) << c.line;
    }
  }
}

TEST(Classifiers, CapturedLogsAndConsoleErrors) {
  // The startvm files are put into vm_log_tail like a log. Since all six verdicts are compared, a
  // power-up failure with a known cause must give that cause alone, without powerup as well.
  const struct {
    const char* file;
    Verdicts v;
  } cases[] = {
      {"vboxlog-power-up-failed-no-vmx.txt", kUnsupported},
      {"vboxlog-power-up-failed-svm-disabled.txt", kDisabled},
      {"vboxlog-power-up-failed-vtx-disabled.txt", kDisabled},
      {"vboxlog-power-up-failed-nem-windows.txt", kNone},
      {"startvm-vtx-disabled-linux.txt", kDisabled},
      {"startvm-amdv-disabled-linux.txt", kDisabled},
      {"startvm-amdv-no-svm.txt", kUnsupported},
      {"startvm-no-low-memory.txt", kOom},
      // Logs of healthy runs hold no marker.
      {"vboxlog-header-5.2-linux-headless.txt", kNone},
      {"vboxlog-header-6.0-linux-gui.txt", kNone},
      {"vboxlog-header-7.2-linux-gui.txt", kNone},
      {"vboxlog-stats-dump-6.0-e1k.txt", kNone},
      {"vboxlog-stats-dump-6.1-e1000.txt", kNone},
      {"vboxsvc-log-com-error-lines.txt", kNone},
      {"vboxsvc-log-medium-still-attached.txt", kNone},
      {"vboxlog-guest-log-lines.txt", kNone},
  };
  vboxmanage::VBOX_VM vm;
  for (const auto& c : cases) {
    vm.vm_log_tail = vm_test::sample(c.file);
    // An empty text would pass all the kNone cases unnoticed.
    ASSERT_FALSE(vm.vm_log_tail.empty()) << c.file;
    EXPECT_EQ(classify(vm), c.v) << c.file;
  }
}

// The stand-in's power-up failures and guest, read back as poll reads them.
class StandInLogs : public emu_test::EmuTest {
 protected:
  // The base goes first, since dir and home are used right after it. The controller finds its logs
  // by relative names, so the test has to run inside dir.
  void SetUp() override {
    emu_test::EmuTest::SetUp();
    ASSERT_TRUE(getcwd(old_dir_, sizeof(old_dir_)));
    ASSERT_EQ(chdir(dir.c_str()), 0);
    vm.master_name = "tavix_logs";
    vm.hypervisor_home = home;
  }
  // Powers the VM off before the base is torn down, so that no guest is left running. The result
  // is ignored, as the VM may never have started. The old directory is restored last.
  void TearDown() override {
    vbm({"controlvm", vm.master_name, "poweroff"});
    emu_test::EmuTest::TearDown();
    if (chdir(old_dir_) != 0) perror("chdir back");
  }
  vboxmanage::VBOX_VM vm;
  vm_test::ScopedEnv path_{"PATH", vm_test::path_with_first(GK_EMULATOR_BIN)};
  char old_dir_[4096];
};

TEST_F(StandInLogs, PowerUpFailuresClassified) {
  vm_test::ScopedEnv user_home("VBOX_USER_HOME", home);
  make_vm(vm.master_name, "");
  const struct {
    const char* marker;
    Verdicts v;
  } cases[] = {
      {"VERR_VMX_MSR_ALL_VMX_DISABLED", kDisabled},
      {"VERR_SVM_DISABLED", kDisabled},
      {"VERR_VMX_NO_VMX", kUnsupported},
      {"VERR_SVM_NO_SVM", kUnsupported},
      {"VERR_VMX_IN_VMX_ROOT_MODE", kInUse},
      {"VERR_SVM_IN_USE", kInUse},
      {"VERR_EM_NO_MEMORY", kOom},
      {"VERR_NO_MEMORY", kOom},
      {"VERR_UNKNOWN", kNone},
  };
  for (const auto& c : cases) {
    write_rules(std::string("always startvm => powerup-fail ") + c.marker + "\n");
    emu_test::Result r = vbm({"startvm", vm.master_name, "--type", "headless"});
    // The console gives the code with a small "x", the spelling the power-up classifier doesn't
    // match; that is why VERR_UNKNOWN below ends as kNone.
    EXPECT_NE(r.all().find("(0x80004005)"), std::string::npos) << r.all();
    ASSERT_EQ(vm.read_vm_log(vm.vm_log_tail, true, 8192), 0);
    // Proves that the marker reached the log. Without this, the VERR_UNKNOWN case would also pass
    // on an empty or stale tail.
    EXPECT_NE(vm.vm_log_tail.find(c.marker), std::string::npos) << c.marker;
    EXPECT_EQ(classify(vm), c.v) << c.marker;
  }
}

TEST_F(StandInLogs, GuestOutOfMemoryAndGuestLines) {
  vm_test::ScopedEnv user_home("VBOX_USER_HOME", home);
  // The guest writes one line holding a percent sign, its out-of-memory verdict and a last line to
  // wait for, then idles so that the VM stays up.
  make_vm(vm.master_name, "#!emu-guest\nlog \"first 100%s\"\noom\nlog last\nidle\n");
  emu_test::Result r = vbm({"startvm", vm.master_name, "--type", "headless"});
  ASSERT_EQ(r.status, 0) << r.all();
  // Wait (generously) for the guest's last line.
  for (int i = 0; i < 400; ++i) {
    // At most 400 waits of 50 ms, about 20 seconds. Running out is not an error here; the checks
    // below then fail and show the tail.
    vm.read_vm_log(vm.vm_log_tail, true, 8192);
    if (vm.vm_log_tail.find("Guest Log: last") != std::string::npos) break;
    usleep(50000);
  }
  EXPECT_EQ(classify(vm), kGuestOom) << vm.vm_log_tail;
  lib_test::StderrCapture log;
  vm.report_guest_log();
  // The second call must add nothing, so the expected list holds each line once.
  vm.report_guest_log();
  EXPECT_EQ(log.after("): "),
            (std::vector<std::string>{"Guest Log: first 100%s", "Guest Log: EXIT_OUT_OF_MEMORY",
                                      "Guest Log: last"}));
}

}  // namespace

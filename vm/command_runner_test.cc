/*
 * Runs the VBoxManage runner against a tool that is this same test program. A process started
 * under the name VBoxManage answers from a script directory while its statics are built and exits
 * before main; a copy started for the hung-tool case checks the time limit at the same stage;
 * otherwise the tests run. RunnerTest passes a template through build_vbm_command and
 * vbm_run_command, with pauses recorded instead of taken, then compares the code, output, log text
 * and slot files. Script and call records are files shared between processes, so an answer must be
 * written before the run that reads it.
 */
#include "vm/command_runner.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/error_codes.h"
#include "lib/lib_test_util.h"
#include "lib/spawn_process.h"
#include "vm/vm_test_util.h"

namespace {

// ---- The scripted tool: this program started under the name VBoxManage.

void write_all(int fd, const std::string& text) {
  // A write may take fewer bytes than offered, so the loop goes on from `done`. An interrupted
  // write is tried again; another error ends it quietly and drops the rest.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Records its arguments as call.N, then plays back the answer for that N. It leaves by _exit, or
// hangs until killed, so neither gtest nor the static destructors of the test program run in the
// tool's process.
[[noreturn]] void run_scripted_tool() {
  const char* dir = getenv(vm_test::kFakeToolDir);
  if (!dir) _exit(2);
  std::string base = dir;
  // The files already present are the only counter, because each call is a new process: with
  // call.1 and call.2 there, this one is call 3. Looking and writing are separate steps, so calls
  // must come one after another.
  int n = 1;
  while (access((base + "/call." + std::to_string(n)).c_str(), F_OK) == 0) ++n;
  // /proc/self/cmdline is the argument vector, each argument ended by a zero.
  lib_test::write_file(base + "/call." + std::to_string(n),
                       lib_test::read_file("/proc/self/cmdline"));
  std::string answer_path = base + "/" + vm_test::FakeTool::answer_name(n);
  // An answer for this very number wins; the common file serves the calls that have none, which
  // lets one script cover a whole series of retries.
  if (access(answer_path.c_str(), F_OK) != 0) answer_path = base + "/answer";
  std::string answer = lib_test::read_file(answer_path);
  // The text must be exactly this, without a line end. pause returns after a handled signal, so it
  // sits in a loop.
  if (answer == "@hang") {
    for (;;) pause();
  }
  if (answer == "@fds") {
    std::string list;
    DIR* d = opendir("/proc/self/fd");
    // A null `d` ends the loop at once. The descriptor that opendir itself holds is left out of
    // the list, or each answer would name at least that one.
    while (struct dirent* e = d ? readdir(d) : nullptr) {
      int fd = atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != dirfd(d))
        list += "fd " + std::to_string(fd) + "\n";
    }
    if (d) closedir(d);
    write_all(1, list);
    _exit(0);
  }
  int status = 0;
  // "@exit 2\ntext" gives status 2 and leaves "text" to print. The line end is required: without
  // it find returns npos, npos + 1 wraps to 0, and nothing is erased.
  if (answer.compare(0, 6, "@exit ") == 0) {
    status = atoi(answer.c_str() + 6);
    answer.erase(0, answer.find('\n') + 1);
  }
  // The marker is 11 characters long with its line end. When it is absent, `split` is npos and
  // substr(0, npos) sends the entire answer to stdout.
  size_t split = answer.find("--stderr--\n");
  write_all(1, answer.substr(0, split));
  if (split != std::string::npos) write_all(2, answer.substr(split + 11));
  _exit(status);
}

// The initializer runs before main, so the name in argv[0] decides the role before gtest sees any
// argument. It stands ahead of hang_child because statics in one source file are built in order of
// definition.
const bool scripted_tool_started = [] {
  if (strcmp(program_invocation_short_name, "VBoxManage") == 0) run_scripted_tool();
  return false;
}();

// ---- Re-run children for the cases that need a fast clock.

// A hung stand-in is killed at the attempt limit. Exit 0 when the attempt
// yields E_TIMEOUT with its one log line.
const bool hang_child = [] {
  // An ordinary run returns here and goes on to main. In the child, each failed check has its own
  // status: 10 for a wrong code, 11 for the wrong number of log lines, 12 for a wrong text.
  if (!lib_test::child_case_requested("hung_tool")) return false;
  lib_test::StderrCapture log;
  std::string output;
  int code = vbm_popen({"list", "hostinfo"}, output);
  std::vector<std::string> lines = log.after("): ");
  if (code != E_TIMEOUT) _exit(10);
  if (lines.size() != 1) _exit(11);
  if (lines[0] !=
      "VBoxManage did not finish within 1800 seconds and was stopped: VBoxManage -q list hostinfo")
    _exit(12);
  _exit(0);
}();

// ---- Tests.

struct CodeCase {
  const char* output;
  int code;
};

// The first "(0x" marker decides, so of 0x80bb0001 and 0x80bb0007 the earlier one is returned. A
// closing bracket is not needed, an upper-case "(0X" does not count, and a marker without hex
// digits gives 0. RPC_S_SERVER_UNAVAILABLE outweighs a marker in the same text.
TEST(VbmOutputCode, MarkersAndServiceFailure) {
  // Results are signed, so the large codes are cast: 0x80bb0007 is -2135228409 as an int, the form
  // in which the log prints it.
  const CodeCase cases[] = {
      {"", 0},
      {"all went well\n", 0},
      {"Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)", static_cast<int>(0x80bb0007u)},
      {"first (0x80bb0001) then (0x80bb0007)\n", static_cast<int>(0x80bb0001u)},
      {"no digits (0x) here\n", 0},
      {"no digits (0xzz) here\n", 0},
      {"cut short (0x", 0},
      {"unclosed (0x80004005", static_cast<int>(0x80004005u)},
      {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))", 0},
      {"RPC_S_SERVER_UNAVAILABLE and (0x80bb0007)\n", static_cast<int>(0x800706BAu)},
      {"(0x1)", 1},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(vbm_output_code(c.output), c.code) << c.output;
}

TEST(VbmOutputCode, CapturedSamples) {
  const struct {
    const char* file;
    unsigned code;
  } cases[] = {
      {"startvm-locked.txt", 0x80bb0007u},
      {"vboxsvc-unreachable-linux.txt", 0x80040154u},
      {"vboxsvc-unreachable-windows.txt", 0x80080005u},
      {"startvm-power-up-failed-nem-windows.txt", 0x80004005u},
      {"startvm-no-low-memory.txt", 0x80004005u},
      {"showvminfo-notfound.txt", 0x80bb0001u},
      {"version-7.2.txt", 0},
      {"version-with-vboxdrv-warning.txt", 0},
      {"list-hostinfo.txt", 0},
      {"showhdinfo-file-not-found.txt", 0x80bb0004u},
      {"startvm-medium-uuid-mismatch.txt", 0x80004005u},
      {"startvm-success.txt", 0},
      {"snapshot-take-success.txt", 0},
      {"snapshot-list-none.txt", 0},
      {"showmediuminfo-in-use.txt", 0},
      {"showvminfo-mr-7.0-poweroff.txt", 0},
  };
  for (const auto& c : cases) {
    std::string text = vm_test::sample(c.file);
    // Empty text also has code 0, so without this check a sample that was not found would pass
    // every row that expects 0.
    ASSERT_FALSE(text.empty()) << c.file;
    EXPECT_EQ(vbm_output_code(text), static_cast<int>(c.code)) << c.file;
  }
}

// A code in the text is kept even when the tool exits 1. Without one, status 0 gives 0 and a
// non-zero status becomes 0x80004005; the empty snapshot list is the exception and stays 0 with
// status 1.
TEST(VbmResultCode, ExitStatusCountsOnlyWithoutACode) {
  const struct {
    const char* file;  // a sample, or the text itself when no sample has that name
    int exit_status;
    unsigned code;
  } cases[] = {
      {"snapshot-list-none.txt", 1, 0},  // an answer: the VM has no snapshot
      {"snapshot-list-none.txt", 0, 0},
      {"showvminfo-notfound.txt", 1, 0x80bb0001u},  // the text's own code is kept
      {"startvm-locked.txt", 1, 0x80bb0007u},
      {"vboxsvc-unreachable-linux.txt", 1, 0x80040154u},
      {"snapshot-take-success.txt", 0, 0},
      {"snapshot-take-success.txt", 1, 0x80004005u},
      {"VBoxManage: error: --memory: RTGetOpt: Command line option has argument with bad format.\n",
       2, 0x80004005u},
      {"VBoxManage: error: Machine 'tavix_1' is not currently running.\n", 1, 0x80004005u},
      {"", 1, 0x80004005u},
      {"", 0, 0},
      {"RPC_S_SERVER_UNAVAILABLE\n", 1, 0x800706BAu},
  };
  for (const auto& c : cases) {
    std::string text = vm_test::sample(c.file);
    // Rows that hold literal text name no sample, so the lookup is empty and the string itself is
    // tested. For "" the text simply stays empty.
    if (text.empty()) text = c.file;
    EXPECT_EQ(vbm_result_code(text, c.exit_status), static_cast<int>(c.code))
        << c.file << " exit " << c.exit_status;
  }
}

// Pauses the runner asked for, in seconds and in order. It is a global because vbm_retry_sleep is
// a plain function pointer, which cannot carry a reference to the fixture.
std::vector<double> slept;
void record_sleep(double seconds) { slept.push_back(seconds); }

// After run(), `command`, `output` and `log_text` describe the latest run only, while tool.calls()
// and `slept` keep growing through a test. Counts after a second run therefore include the first.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slot.ok());
    ASSERT_TRUE(tool.ok());
    slept.clear();
    saved_sleep = vbm_retry_sleep;
    // The hook is shared by the whole process, so TearDown must put the old one back or later
    // tests would record pauses instead of taking them.
    vbm_retry_sleep = record_sleep;
  }
  void TearDown() override { vbm_retry_sleep = saved_sleep; }

  // Runs a template through the runner; the log lines land in `log_text`.
  int run(const char* templ, const std::vector<std::string>& values, bool log_error = true,
          bool retry_failures = false, bool log_trace = true) {
    std::vector<std::string> args;
    // `command` is filled without a program name here, and the runner then puts "VBoxManage -q "
    // in front of it in place.
    build_vbm_command(templ, values, command, args);
    lib_test::StderrCapture log;
    int code =
        vbm_run_command(command, args, output, "test item", log_error, retry_failures, log_trace);
    log_text = log.text();
    return code;
  }

  int count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search goes on one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  lib_test::ScopedSlot slot;
  vm_test::FakeTool tool;
  void (*saved_sleep)(double) = nullptr;
  std::string command, output, log_text;
};

const char kLocked[] =
    "VBoxManage: error: The machine 'x' is already locked by a session\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
    "MachineWrap\n";

TEST_F(RunnerTest, OutputJoinsBothStreamsAndCommandGetsItsPrefix) {
  // Number 0 sets the common answer, used for each call that has no numbered one.
  tool.answer(0, "on stdout\n--stderr--\nVBoxManage: error: Details: code X (0x80bb0001)\n");
  EXPECT_EQ(run("showvminfo \"{}\" --machinereadable ", {"tavix_1"}, false),
            static_cast<int>(0x80bb0001u));
  EXPECT_EQ(command, "VBoxManage -q showvminfo \"tavix_1\" --machinereadable ");
  EXPECT_NE(output.find("on stdout\n"), std::string::npos);
  EXPECT_NE(output.find("(0x80bb0001)"), std::string::npos);
  EXPECT_EQ(log_text, "");  // log_error false
  ASSERT_EQ(tool.calls().size(), 1u);
  EXPECT_EQ(tool.calls()[0],
            (std::vector<std::string>{"-q", "showvminfo", "tavix_1", "--machinereadable"}));
}

TEST_F(RunnerTest, ValuesReachTheToolWholeAndUntouched) {
  // A shell would act on nearly every part of this value. It must arrive as one argument, line end
  // included, and the empty third value must still arrive as an argument after --comment.
  const std::string odd = "a b \"quoted\" $(touch pwned) `x` ; | & > out\nsecond line *";
  EXPECT_EQ(run("storageattach \"{}\" --setuuid \"\" --medium \"{}\"  --comment {} ",
                {"tavix_1", odd, ""}),
            0);
  ASSERT_EQ(tool.calls().size(), 1u);
  EXPECT_EQ(tool.calls()[0],
            (std::vector<std::string>{"-q", "storageattach", "tavix_1", "--setuuid", "", "--medium",
                                      odd, "--comment", ""}));
  // Had a shell seen the command, the touch or the redirection would have left one of these files
  // behind.
  EXPECT_FALSE(slot.exists("pwned"));
  EXPECT_FALSE(slot.exists("out"));
}

TEST_F(RunnerTest, ChildHoldsNoDescriptorAboveTwo) {
  // Stand-ins for the slot lock and the floppy image's stream: opened
  // without close-on-exec, as a careless caller might.
  int lock = open(slot.path("lock").c_str(), O_CREAT | O_RDWR, 0600);
  FILE* stream = fopen(slot.path("floppy.img").c_str(), "w");
  // The tool reports only descriptors above 2, so the lock has to be at 3 or higher for an empty
  // list to prove anything.
  ASSERT_GE(lock, 3);
  ASSERT_TRUE(stream);
  tool.answer(0, "@fds");
  EXPECT_EQ(run("list hostinfo ", {}), 0);
  EXPECT_EQ(output, "");
  close(lock);
  fclose(stream);
}

TEST_F(RunnerTest, MissingToolYieldsItsOneLineAndCodeZero) {
  lib_test::TempDir empty;
  vm_test::ScopedEnv path("PATH", empty.path());
  // A tool that cannot be started gives code 0, with no retry and no log entry. A caller can
  // recognize the case only by the output.
  EXPECT_EQ(run("--version ", {}), 0);
  EXPECT_EQ(output, "VBoxManage: No such file or directory\n");
  EXPECT_EQ(log_text, "");
  EXPECT_TRUE(slept.empty());
}

// The tool is found once and started from there; when it has moved to
// another directory of PATH (reinstalled), the start that finds no file
// there looks for it again.
TEST_F(RunnerTest, ToolMovedOnPathIsFoundAgain) {
  const std::string first = find_on_path("VBoxManage");
  ASSERT_FALSE(first.empty());
  lib_test::TempDir later;
  const std::string dir = first.substr(0, first.rfind('/'));
  // getenv is evaluated before PATH is replaced, so the former value follows the two directories.
  // The tool's present directory comes first and `later` is still empty.
  vm_test::ScopedEnv path("PATH", dir + ":" + later.path() + ":" + getenv("PATH"));
  tool.answer(0, "ok\n");
  EXPECT_EQ(run("list hostinfo ", {}), 0);
  EXPECT_EQ(output, "ok\n");
  // The remembered path now leads nowhere, and the next search finds the tool in `later`. rename
  // works only within one filesystem, so both directories must lie on the same one.
  ASSERT_EQ(rename(first.c_str(), (later.path() + "/VBoxManage").c_str()), 0);
  EXPECT_EQ(run("list vms ", {}), 0);
  EXPECT_EQ(output, "ok\n");
  EXPECT_EQ(log_text, "");
  ASSERT_EQ(tool.calls().size(), 2u);
  EXPECT_EQ(tool.calls()[1], (std::vector<std::string>{"-q", "list", "vms"}));
}

TEST_F(RunnerTest, OrdinaryFailureRunsOnceUnlessRetried) {
  tool.answer(0, "VBoxManage: error: Details: code E (0x80004005)\n");
  EXPECT_EQ(run("startvm \"{}\" --type headless ", {"vm"}), static_cast<int>(0x80004005u));
  EXPECT_EQ(tool.calls().size(), 1u);
  EXPECT_TRUE(slept.empty());

  EXPECT_EQ(run("startvm \"{}\" --type headless ", {"vm"}, true, true),
            static_cast<int>(0x80004005u));
  // One call from the first run and six from the second: a first try and five retries, with a
  // fixed pause of one second before each retry. The log still gets a single error entry.
  EXPECT_EQ(tool.calls().size(), 7u);
  EXPECT_EQ(slept, (std::vector<double>{1, 1, 1, 1, 1}));
  EXPECT_EQ(count(log_text, "Error in test item for VM: -2147467259\n"), 1);
  EXPECT_EQ(count(log_text, "Notes:"), 0);
  // The entry is followed by the code's name, once.
  EXPECT_EQ(count(log_text, "): Code -2147467259 is NS_ERROR_FAILURE (0x80004005).\n"), 1)
      << log_text;
  EXPECT_LT(log_text.find("Error in test item"), log_text.find("Code -2147467259 is"));
}

TEST_F(RunnerTest, NonZeroExitWithoutCodeFailsAndLogsTheStatus) {
  // modifyvm --memory -512: the real tool prints a syntax error without a
  // code and exits 2; the VM must not run with another memory size.
  const char kSyntax[] =
      "VBoxManage: error: --memory: RTGetOpt: Command line option has argument with bad format.\n";
  tool.answer(0, std::string("@exit 2\n") + kSyntax);
  EXPECT_EQ(run("modifyvm \"{}\" --memory {} ", {"vm", "-512"}), VBM_E_FAIL);
  EXPECT_EQ(output, kSyntax);
  EXPECT_EQ(tool.calls().size(), 1u);
  // The tool's text ends its own line, so the line end added after it leaves a blank line before
  // the exit status.
  EXPECT_NE(
      log_text.find("Error in test item for VM: -2147467259\nCommand:\n"
                    "VBoxManage -q modifyvm \"vm\" --memory -512 \nOutput:\n" +
                    std::string(kSyntax) + "\nExit status: 2 (no error code in the output)\n"),
      std::string::npos)
      << log_text;
  // The trace records the code the runner returns, not the process status 2.
  EXPECT_NE(slot.read("vbox_trace.txt").find("Exit Code: -2147467259\n"), std::string::npos);

  // The same failure is retried like any other when asked.
  EXPECT_EQ(run("modifyvm \"{}\" --memory {} ", {"vm", "-512"}, true, true), VBM_E_FAIL);
  EXPECT_EQ(tool.calls().size(), 7u);

  // An answer the operation reads as its outcome is no failure.
  tool.answer(0, "@exit 1\n" + vm_test::sample("snapshot-list-none.txt"));
  EXPECT_EQ(run("snapshot \"{}\" list ", {"vm"}), 0);
  EXPECT_EQ(log_text, "");

  // A code in the text wins over the status, and its entry has no status.
  tool.answer(0, "@exit 1\n" + vm_test::sample("showvminfo-notfound.txt"));
  EXPECT_EQ(run("showvminfo \"{}\" ", {"vm"}), static_cast<int>(0x80bb0001u));
  EXPECT_EQ(log_text.find("Exit status:"), std::string::npos) << log_text;
}

TEST_F(RunnerTest, LockedSessionBacksOffAndNotesOnce) {
  tool.answer(0, kLocked);
  EXPECT_EQ(run("controlvm \"{}\" pause", {"vm"}), static_cast<int>(0x80bb0007u));
  EXPECT_EQ(tool.calls().size(), 6u);
  // A lock is retried although run() passes retry_failures as false, and the pause doubles each
  // time, 31 seconds in all for five retries.
  EXPECT_EQ(slept, (std::vector<double>{1, 2, 4, 8, 16}));
  // One error entry, with the code in decimal and the note once.
  EXPECT_EQ(count(log_text, "Error in "), 1);
  EXPECT_NE(log_text.find("): Error in test item for VM: -2135228409\nCommand:\n"
                          "VBoxManage -q controlvm \"vm\" pause\nOutput:\n" +
                          std::string(kLocked) +
                          "\nNotes:\n\nAnother VirtualBox management application has locked "
                          "the session for\nthis VM. TAVIX cannot properly monitor this VM\n"
                          "and so this job will be aborted.\n\n\n"),
            std::string::npos)
      << log_text;
  // Each attempt gets its own trace record, in contrast to the single error entry in the log.
  EXPECT_EQ(count(slot.read("vbox_trace.txt"), "Command: "), 6);
}

TEST_F(RunnerTest, UnreachableServiceBacksOffWithItsNote) {
  tool.answer(0, vm_test::sample("vboxsvc-unreachable-windows.txt"));
  EXPECT_EQ(run("list hostinfo ", {}), static_cast<int>(0x80080005u));
  EXPECT_EQ(slept, (std::vector<double>{1, 2, 4, 8, 16}));
  // This note is part of the output handed to the caller, and appears once although six attempts
  // failed.
  EXPECT_EQ(count(output,
                  "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                  "be reinstalled.\n\n"),
            1);
}

TEST_F(RunnerTest, SuccessOnTheThirdRunKeepsItsOutputAndThreeRecords) {
  tool.answer(1, "VBoxManage: error: (0x80004005)\n");
  tool.answer(2, "VBoxManage: error: (0x80004005)\n");
  tool.answer(3, "Waiting for VM \"vm\" to power on...\n");
  EXPECT_EQ(run("startvm \"{}\" --type headless ", {"vm"}, true, true), 0);
  EXPECT_EQ(output, "Waiting for VM \"vm\" to power on...\n");
  EXPECT_EQ(log_text, "");
  EXPECT_EQ(slept, (std::vector<double>{1, 1}));
  const std::string line = "VBoxManage -q startvm \"vm\" --type headless \n";
  // The replay file gets one line per attempt, failed ones included.
  EXPECT_EQ(slot.read("vbox_replay.txt"), line + line + line);
  std::string trace = slot.read("vbox_trace.txt");
  EXPECT_EQ(count(trace, "Command: "), 3);
  // The last record, exactly.
  std::string last = trace.substr(trace.rfind("\nCommand: "));
  // The comparison runs to the end of the trace, so nothing may follow the last record. The second
  // line end after the output is added by the record itself.
  EXPECT_EQ(last,
            "\nCommand: VBoxManage -q startvm \"vm\" --type headless \nExit Code: 0\n"
            "Output:\nWaiting for VM \"vm\" to power on...\n\n");
  std::string first_line = trace.substr(0, trace.find('\n'));
  // The first 19 characters are left unchecked. The id after them is that of the process running
  // the command, not of the tool it starts.
  EXPECT_EQ(first_line.substr(19), " (" + std::to_string(getpid()) + "): ") << first_line;
}

TEST_F(RunnerTest, TraceKeepsABoundedPartOfALongOutput) {
  static const struct {
    // What must follow the kept part. At exactly the limit there is no notice; one byte more
    // brings it. In the last row 3145728 bytes less the 65536 kept leave 3080192.
    size_t size;
    const char* tail;
  } cases[] = {
      {VBM_TRACE_OUTPUT_LIMIT, "\n"},
      {VBM_TRACE_OUTPUT_LIMIT + 1, "\n[1 more bytes of output left out]\n"},
      {3 * 1024 * 1024, "\n[3080192 more bytes of output left out]\n"},
  };
  for (const auto& c : cases) {
    // Each round needs a fresh trace, because the search below takes the first "Output:" it finds.
    // A file that does not exist yet is fine.
    ASSERT_EQ(unlink(slot.path("vbox_trace.txt").c_str()) == 0 || errno == ENOENT, true);
    std::string answer(c.size - 1, 'x');
    answer += '\n';
    tool.answer(0, answer);
    EXPECT_EQ(run("list vms ", {}), 0) << c.size;
    EXPECT_EQ(output, answer) << "the caller still gets all of it";
    std::string trace = slot.read("vbox_trace.txt");
    std::string kept = answer.substr(0, VBM_TRACE_OUTPUT_LIMIT);
    size_t at = trace.find("Output:\n");
    ASSERT_NE(at, std::string::npos) << c.size;
    // 8 is the length of "Output:\n". Comparing up to the end of the file also shows that no more
    // of the output was written.
    EXPECT_EQ(trace.substr(at + 8), kept + c.tail) << c.size;
  }
}

TEST_F(RunnerTest, NoTraceWhenNotAskedAndUnwritableTraceIsSkipped) {
  tool.answer(0, "ok\n");
  EXPECT_EQ(run("showvminfo \"{}\" --machinereadable ", {"vm"}, true, false, false), 0);
  EXPECT_FALSE(slot.exists("vbox_trace.txt"));
  EXPECT_FALSE(slot.exists("vbox_replay.txt"));
  // Directories where the files should be: the command still works.
  ASSERT_EQ(mkdir(slot.path("vbox_trace.txt").c_str(), 0700), 0);
  // A directory cannot be opened for writing even by root, whom file permissions would not stop,
  // so the test holds for any user.
  ASSERT_EQ(mkdir(slot.path("vbox_replay.txt").c_str(), 0700), 0);
  EXPECT_EQ(run("list hostinfo ", {}), 0);
  EXPECT_EQ(output, "ok\n");
}

TEST(RunnerLimit, HungToolIsKilledAtTheLimit) {
  vm_test::StandIn hv;
  ASSERT_TRUE(hv.ok());
  lib_test::ScopedSlot slot;
  // 100000 scaled seconds of hang, far beyond the 1800-second limit; at a
  // scale of 2000 the limit passes after 0.9 real seconds.
  hv.rules("always list hostinfo => hang 100000\n");
  // Starts this program again with the case name that hang_child looks for. Status 0 comes back
  // only when all its checks passed.
  EXPECT_EQ(lib_test::run_self("hung_tool", "2000", ""), 0);
}

}  // namespace

/*
 * Checks the reader against logs of real runs and against small logs built in place. The fixture
 * table drives two parameterised tests: one reads each log as it is, the other first strips the
 * closing lines and compares what is left with the full verdict. The remaining tests cover what
 * the table cannot: cut, random and empty input, text from other processes, several starts in one
 * log, split points, line ends and file access. Most go through verdict_of, which feeds a log in
 * one call; the split test also feeds pieces itself, and the last test goes through read_log.
 */
#include "explain/log_reader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "explain/explain_report.h"
#include "explain/explain_test_util.h"
#include "lib/lib_test_util.h"

namespace {

using explain_test::fixture;
using explain_test::verdict_of;

// One log of each ending, made by real runs (scripts/explain-fixtures).
struct FIXTURE {
  const char* name;    // its directory under testdata/logs
  const char* ending;  // as placed from its closing line
  int value;           // finish or exit status, or the temporary exit's delay
  const char* reason;  // the temporary exit's reason as logged; nullptr: none
  const char* code;    // code_text of the deciding code; nullptr: none
  // Expected in both fixture tests, since stripping the closing lines leaves the banners in place.
  int starts;
  // Placed without its closing lines, as a release before them wrote it:
  // "unknown" where the ending's path writes no line of its own.
  const char* old_ending;
};

// GoogleTest prints the parameter of a failing case with this instead of dumping the struct's
// bytes.
std::ostream& operator<<(std::ostream& os, const FIXTURE& f) { return os << f.name; }

const char* const kCleanUp = "VM environment needed to be cleaned up.";
const char* const kUnmanageable = "VM job unmanageable, restarting later.";
const char* const kLocked = "VBOX_E_INVALID_OBJECT_STATE (0x80BB0007)";

// The ending's kind decides how value is read: 86400 is a delay for a temporary exit, 197 a finish
// status. The status of start-failed is its code as a signed 32-bit number: 0x80004005 is
// 2147500037, and less 4294967296 that gives -2147467259. The doubled backslash in a reason stands
// for a single one in the log, where the newline appears as the four characters \x0a.
const FIXTURE kFixtures[] = {
    {"hypervisor-not-detected", "hypervisor-not-detected", 86400,
     "Detection of VM Hypervisor failed.", nullptr, 1, "hypervisor-not-detected"},
    {"sandbox-window-conflict", "sandbox-window-conflict", 86400,
     "Incompatible configuration detected.", nullptr, 1, "sandbox-window-conflict"},
    {"hypervisor-version-incompatible", "hypervisor-version-incompatible", 86400,
     "Incompatible version of VirtualBox detected; please upgrade.", nullptr, 1,
     "hypervisor-version-incompatible"},
    {"hypervisor-not-ready", "hypervisor-not-ready", 86400,
     "Communication with VM Hypervisor failed.", nullptr, 1, "hypervisor-not-ready"},
    {"job-file-unusable", "job-file-unusable", -112, nullptr, "E_XML_SYNTAX (-112)", 1,
     "job-file-unusable"},
    {"duration-exceeded-at-start", "duration-exceeded-at-start", 197, nullptr, nullptr, 1,
     "unknown"},
    {"start-client-stopped", "start-client-stopped", 86400, kCleanUp, nullptr, 1,
     "start-client-stopped"},
    {"start-vm-already-running", "start-vm-already-running", 86400, kCleanUp, nullptr, 2,
     "start-vm-already-running"},
    {"start-upgrade-needed", "start-upgrade-needed", 86400,
     "Please upgrade TAVIX to the latest version.", nullptr, 1, "unknown"},
    {"start-timed-out", "start-timed-out", 86400, kCleanUp, nullptr, 1, "unknown"},
    {"restore-service-lost", "restore-service-lost", -148, nullptr,
     "RPC_S_SERVER_UNAVAILABLE (0x800706BA)", 1, "restore-service-lost"},
    {"start-session-locked", "start-session-locked", 86400, kCleanUp, kLocked, 1,
     "start-session-locked"},
    {"register-only", "register-only", -108, nullptr, nullptr, 1, "unknown"},
    {"start-failed", "start-failed", -2147467259, nullptr, "NS_ERROR_FAILURE (0x80004005)", 1,
     "unknown"},
    {"hwaccel-disabled", "hwaccel-disabled", -148, nullptr, nullptr, 1, "hwaccel-disabled"},
    {"hwaccel-unsupported", "hwaccel-unsupported", -148, nullptr, nullptr, 1,
     "hwaccel-unsupported"},
    {"hwaccel-in-use", "hwaccel-in-use", 86400,
     "Forign VM Hypervisor locked hardware acceleration features.", nullptr, 1, "hwaccel-in-use"},
    {"host-out-of-memory-at-start", "host-out-of-memory-at-start", 86400,
     "VM Hypervisor was unable to allocate enough memory to start VM.", nullptr, 1,
     "host-out-of-memory-at-start"},
    {"online-timeout", "online-timeout", 86400,
     "VM Hypervisor failed to enter an online state in a timely fashion.", nullptr, 1,
     "online-timeout"},
    {"not-online", "not-online", -148, nullptr, nullptr, 1, "unknown"},
    {"hypervisor-lost", "hypervisor-lost", 86400, kUnmanageable, nullptr, 1, "hypervisor-lost"},
    {"client-quit", "client-quit", 86400, nullptr, nullptr, 1, "unknown"},
    {"client-abort", "client-abort", 194, nullptr, nullptr, 1, "client-abort"},
    {"guest-completed", "guest-completed", 0, nullptr, nullptr, 1, "guest-completed"},
    {"guest-temporary-exit", "guest-temporary-exit", 600, "back in ten minutes\\x0a", nullptr, 1,
     "guest-temporary-exit"},
    {"host-out-of-memory", "host-out-of-memory", 86400,
     "VM Hypervisor was unable to allocate enough memory.", nullptr, 1, "host-out-of-memory"},
    {"premature-shutdown", "premature-shutdown", 194, nullptr, nullptr, 1, "premature-shutdown"},
    {"vm-exited", "vm-exited", 0, nullptr, nullptr, 1, "vm-exited"},
    {"guest-out-of-memory", "guest-out-of-memory", 205, nullptr, nullptr, 1, "guest-out-of-memory"},
    {"pause-failed", "pause-failed", 86400, kUnmanageable, kLocked, 1, "pause-failed"},
    {"resume-failed", "resume-failed", 86400, kUnmanageable, kLocked, 1, "resume-failed"},
    {"checkpoint-failed", "checkpoint-failed", 86400, kUnmanageable, kLocked, 1,
     "checkpoint-failed"},
    {"duration-reached", "duration-reached", 0, nullptr, nullptr, 1, "duration-reached"},
    {"temporary-exit-unrecorded", "temporary-exit-unrecorded", 0, nullptr, nullptr, 1,
     "temporary-exit-unrecorded"},
    {"no-progress", "no-progress", 206, nullptr, nullptr, 1, "no-progress"},
    // A terminating signal is the client's quit.
    {"client-quit-sigterm", "client-quit", 86400, nullptr, nullptr, 1, "unknown"},
    // Killed twice, restarted from its checkpoint each time, then completed.
    {"three-starts", "guest-completed", 0, nullptr, nullptr, 3, "guest-completed"},
};

// The log as a release before the closing line wrote it.
std::string without_closing_lines(const std::string& log) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    // The newline stays with its line, so kept lines are copied byte for byte; a last line without
    // one ends at the log's size.
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string line = log.substr(at, end - at);
    // The match begins at the end of the prefix and ignores the pid, so the closing lines of all
    // starts go, not just the last one's.
    if (line.find("): Ending: ") == std::string::npos) out += line;
    at = end;
  }
  return out;
}

class FixtureTest : public ::testing::TestWithParam<FIXTURE> {};

TEST_P(FixtureTest, PlacedInItsEndingFromTheClosingLine) {
  const FIXTURE& f = GetParam();
  const std::string log = fixture(f.name);
  ASSERT_FALSE(log.empty()) << "missing fixture: run scripts/explain-fixtures";
  const LOG_VERDICT v = verdict_of(log);
  // The ending and its values mean nothing in an unplaced log, so the test stops here.
  ASSERT_TRUE(v.placed) << verdict_text(v);
  EXPECT_TRUE(v.from_closing_line);
  EXPECT_EQ(ending_name(v), f.ending);
  const ENDING_KIND kind = job_ending_info(v.ending).kind;
  if (kind == ENDING_TEMPORARY) {
    // A closing line yields either a delay or a status, never both, and the kind decides which.
    EXPECT_TRUE(v.has_delay && !v.has_status);
    EXPECT_EQ(v.delay, f.value);
  } else {
    EXPECT_TRUE(v.has_status && !v.has_delay);
    EXPECT_EQ(v.status, f.value);
  }
  // The flag is checked both ways, so a reason that turns up where none is expected fails too.
  EXPECT_EQ(v.has_reason, f.reason != nullptr);
  if (f.reason) {
    EXPECT_EQ(v.reason, f.reason);
  }
  EXPECT_EQ(v.has_code, f.code != nullptr);
  if (f.code) {
    EXPECT_EQ(code_text(v.code), f.code);
  }
  EXPECT_EQ(v.starts, f.starts);
  EXPECT_NE(v.release.find(", source revision "), std::string::npos) << v.release;
  // The names are compared as std::string because == on two const char* compares addresses. A
  // hypervisor that was not detected leaves the version empty.
  EXPECT_EQ(v.hypervisor_version, f.name == std::string("hypervisor-not-detected") ? ""
                                  : f.name == std::string("hypervisor-version-incompatible")
                                      ? "4.3.0"
                                      : "7.1.4");
}

// Without the closing line, the ending's own lines place the log; what they
// give never contradicts the closing line, and a log whose ending writes no
// line of its own is unknown, never guessed.
TEST_P(FixtureTest, OlderReleasePlacedFromTheEndingsOwnLines) {
  const FIXTURE& f = GetParam();
  const std::string log = fixture(f.name);
  ASSERT_FALSE(log.empty());
  const LOG_VERDICT full = verdict_of(log);
  const std::string old_log = without_closing_lines(log);
  // Fails if nothing was stripped, which would make this test a repeat of the one above.
  ASSERT_LT(old_log.size(), log.size());
  const LOG_VERDICT v = verdict_of(old_log);
  EXPECT_EQ(ending_name(v), f.old_ending) << verdict_text(v);
  EXPECT_EQ(v.starts, f.starts);
  // An unplaced verdict carries the last lines instead of an ending, so there are no values left
  // to compare.
  if (!v.placed) {
    EXPECT_FALSE(v.last_lines.empty());
    return;
  }
  EXPECT_FALSE(v.from_closing_line);
  // The ending's own lines may give less than the closing line, so a value is compared only where
  // they gave one.
  if (v.has_status) {
    EXPECT_EQ(v.status, full.status);
  }
  if (v.has_delay) {
    EXPECT_EQ(v.delay, full.delay);
  }
  if (v.has_reason) {
    EXPECT_EQ(v.reason, full.reason);
  }
  if (v.has_code) {
    EXPECT_EQ(v.code, full.code);
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, FixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<FIXTURE>& info) {
                           // GoogleTest accepts only letters, digits and underscores here:
                           // "client-quit" becomes "client_quit".
                           std::string name = info.param.name;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

TEST(LogReaderTest, EveryEndingHasAFixture) {
  // Walks the endings by number, so one added to the enum without a fixture fails here by its id.
  // This relies on the values running from 0 without gaps.
  for (int i = 0; i < JOB_ENDING_COUNT; i++) {
    const char* id = job_ending_info(static_cast<JOB_ENDING>(i)).id;
    bool found = false;
    // Matched against the expected ending, not the directory's name: three-starts counts as a
    // fixture of guest-completed.
    for (const FIXTURE& f : kFixtures) found = found || f.ending == std::string(id);
    // Endings of work still to land here are listed as they get theirs.
    if (id == std::string("completion-file-unreadable") || id == std::string("vm-unmanageable")) {
      continue;
    }
    EXPECT_TRUE(found) << id;
  }
}

TEST(LogReaderTest, TruncatedLogs) {
  const std::string log = fixture("guest-completed");
  const size_t detected = log.find("): VM Completion File Detected.\n");
  ASSERT_NE(detected, std::string::npos);

  // Cut after the ending's first line, before its closing line: placed from
  // its lines, the status not known.
  const size_t after = log.find('\n', detected) + 1;
  // after is one past the newline, so the detection line is whole. With the rest of the log cut
  // off, no finish call is left to supply the status.
  LOG_VERDICT v = verdict_of(log.substr(0, after));
  EXPECT_EQ(ending_name(v), "guest-completed");
  EXPECT_FALSE(v.from_closing_line);
  EXPECT_FALSE(v.has_status);

  // Cut in the middle of a line before it: unknown, with the last lines
  // kept, the cut one last.
  const size_t mid = detected - 40;
  // detected points at the "):" behind the pid. The date, the time and " (" before it take 21
  // characters and a pid at most 10, so stepping back 40 lands in an earlier line.
  const std::string cut = log.substr(0, mid);
  v = verdict_of(cut);
  EXPECT_EQ(ending_name(v), "unknown");
  ASSERT_EQ(v.last_lines.size(), LOG_READER::LAST_LINES);
  const size_t last_start = cut.rfind('\n') + 1;
  // verdict() takes the unfinished line as it stands. It can come back equal only while it fits
  // the 300 bytes kept of a line.
  EXPECT_EQ(v.last_lines.back(), cut.substr(last_start));
  EXPECT_EQ(v.starts, 1);
}

TEST(LogReaderTest, GarbageAndEmptyAreUnknown) {
  std::string garbage;
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. The unsigned
  // product wraps by definition, and the shift passes over the low bits, which repeat soonest in
  // such a generator.
  unsigned x = 12345;
  for (int i = 0; i < 5000; i++) {
    x = x * 1103515245 + 12345;
    garbage += static_cast<char>(x >> 16);
  }
  LOG_VERDICT v = verdict_of(garbage);
  EXPECT_EQ(ending_name(v), "unknown");
  EXPECT_EQ(v.starts, 0);
  EXPECT_FALSE(v.last_lines.empty());
  for (const std::string& line : v.last_lines) {
    // Where char is signed, bytes from 0x80 up are negative, and c >= 0 leaves them out of the
    // check.
    for (char c : line) EXPECT_FALSE(c >= 0 && c < 0x20 && c != '\t') << line;
  }

  // Nothing is fed, so no line is kept and no start is opened.
  v = verdict_of("");
  EXPECT_EQ(ending_name(v), "unknown");
  EXPECT_EQ(v.starts, 0);
  EXPECT_TRUE(v.last_lines.empty());
}

// Text that others wrote into the log (a copied trace of another process,
// the guest's lines in the hypervisor's logs) cannot place it.
TEST(LogReaderTest, OnlyTheStartsOwnLinesPlaceALog) {
  // Each line fails for its own reason. Those of pid 101 are not the start's, and without a banner
  // they open no start. The error code is a raw line outside a note. The VMMDev line has "." where
  // " (" must follow the time, so it is raw too. The last two carry the right pid, but their
  // messages begin with "Guest Log:" and so match no ending.
  const std::string log =
      "2026-12-25 10:00:00 (100): guestkeeper (7.7.26182): starting\n"
      "2026-12-25 10:00:01 (101): Ending: guest-completed; finish, status 0\n"
      "2026-12-25 10:00:01 (101): VM Completion File Detected.\n"
      "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"
      "00:00:05.000000 VMMDev: Guest Log: Ending: guest-completed; finish, status 0\n"
      "2026-12-25 10:00:02 (100): Guest Log: Ending: guest-completed; finish, status 0\n"
      "2026-12-25 10:00:02 (100): Guest Log: VM Completion File Detected.\n";
  const LOG_VERDICT v = verdict_of(log);
  EXPECT_EQ(ending_name(v), "unknown") << verdict_text(v);
  EXPECT_EQ(v.starts, 1);
}

// The last start decides; a start cut short after an earlier one ended is
// unknown, not the earlier ending.
TEST(LogReaderTest, TheLastStartDecides) {
  const std::string first = fixture("client-quit");
  LOG_VERDICT v = verdict_of(first + fixture("guest-completed"));
  EXPECT_EQ(ending_name(v), "guest-completed");
  EXPECT_EQ(v.starts, 2);
  // The banner opens a new start with nothing known, so the closing line of the first log no
  // longer counts although it was read.
  v = verdict_of(first + "2026-12-25 10:00:00 (99999): guestkeeper (7.7.26182): starting\n");
  EXPECT_EQ(ending_name(v), "unknown");
  EXPECT_EQ(v.starts, 2);
}

TEST(LogReaderTest, AnySplitOfTheBytesGivesTheSameVerdict) {
  // The run of 100000 bytes passes the limit of 65536 for one line, so the reader has to drop that
  // line and recover at its newline before the last log.
  const std::string log =
      fixture("three-starts") + std::string(100000, 'x') + "\n" + fixture("checkpoint-failed");
  const std::string whole = verdict_text(verdict_of(log));
  // A size of 1 puts a boundary at every byte, so lines are gathered in partial_; 4096 can hold
  // whole lines, which skip that copy.
  for (size_t piece : {1u, 7u, 4096u}) {
    LOG_READER reader;
    for (size_t at = 0; at < log.size(); at += piece) {
      reader.feed(log.data() + at, std::min(piece, log.size() - at));
    }
    EXPECT_EQ(verdict_text(reader.verdict()), whole) << piece;
  }
  // Guards against all the splits agreeing on a verdict that missed the last log.
  EXPECT_NE(whole.find("checkpoint-failed"), std::string::npos) << whole;
}

TEST(LogReaderTest, CarriageReturnLineEndsReadTheSame) {
  const std::string log = fixture("hwaccel-in-use");
  std::string crlf;
  for (char c : log) {
    // If the reader left the "\r" in place, the banner would not match, since its test looks at
    // the end of the message.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(verdict_text(verdict_of(crlf)), verdict_text(verdict_of(log)));
  // With the closing line stripped, the verdict rests on the ending's own lines, the other path
  // through the reader.
  EXPECT_EQ(verdict_text(verdict_of(without_closing_lines(crlf))),
            verdict_text(verdict_of(without_closing_lines(log))));
}

TEST(LogReaderTest, ReadsFilesAndSaysWhyOneCannotBeRead) {
  lib_test::TempDir dir;
  ASSERT_TRUE(lib_test::write_file(dir / "stderr.txt", fixture("vm-exited")));
  LOG_VERDICT v = read_log(dir / "stderr.txt");
  EXPECT_EQ(ending_name(v), "vm-exited");
  EXPECT_EQ(v.file, dir / "stderr.txt");
  // A missing file is reported inside the verdict, and ending_name then shows "unreadable" rather
  // than "unknown".
  v = read_log(dir / "missing.txt");
  EXPECT_EQ(ending_name(v), "unreadable");
  EXPECT_NE(v.read_error.find("No such file or directory"), std::string::npos) << v.read_error;
}

}  // namespace

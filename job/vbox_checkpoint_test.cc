/*
 * Exercises the checkpoint record against real files: what update() and write() put on disk, what
 * parse() takes back, and what survives when either fails. The tests share one fixture that holds
 * a slot and a record, and they name their files relative to the current directory. Failures are
 * provoked through the file system itself, with a directory, a FIFO or a size limit in the way,
 * and then judged by the return code, the files left and the captured log lines.
 */
#include "job/vbox_checkpoint.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "lib/error_codes.h"
#include "lib/lib_test_util.h"

namespace {

using lib_test::read_file;
using lib_test::ScopedSlot;
using lib_test::StderrCapture;
using lib_test::write_file;

// Lists the current directory so that a test can prove nothing extra was left in it. Names
// starting with a dot are skipped, which drops "." and ".." but would also hide a dot file. A
// directory that cannot be opened gives the empty set.
std::set<std::string> entries() {
  std::set<std::string> out;
  DIR* d = opendir(".");
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] != '.') out.insert(e->d_name);
  }
  if (d) closedir(d);
  return out;
}

// gtest builds a new fixture for each test, so cp_ starts from its constructor's values. A failed
// ASSERT in SetUp keeps the test body from running, and so from writing its relative names without
// a usable slot.
class VboxCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(slot_.ok()); }
  ScopedSlot slot_;
  VBOX_CHECKPOINT cp_;
};

TEST_F(VboxCheckpointTest, FirstUpdateWritesThreeFilesAsTemplated) {
  cp_.webapi_port = 44321;
  cp_.remote_desktop_port = 0;
  // update() goes through write(), so the first call in an empty slot creates the announcement
  // files too. Times are printed with six decimals (3600.25 becomes 3600.250000), and a port of 0
  // is written like any other.
  ASSERT_EQ(0, cp_.update(3600.25, 1800.5));
  EXPECT_EQ(
      "<vbox_checkpoint>\n"
      "    <elapsed_time>3600.250000</elapsed_time>\n"
      "    <cpu_time>1800.500000</cpu_time>\n"
      "    <webapi_port>44321</webapi_port>\n"
      "    <remote_desktop_port>0</remote_desktop_port>\n"
      "</vbox_checkpoint>\n",
      read_file("vbox_checkpoint.xml"));
  EXPECT_EQ("<webapi>\n  <host_port>44321</host_port>\n</webapi>\n", read_file("vbox_webapi.xml"));
  EXPECT_EQ("<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n",
            read_file("vbox_remote_desktop.xml"));
  // No temporary file is left behind.
  EXPECT_EQ(
      (std::set<std::string>{"vbox_checkpoint.xml", "vbox_webapi.xml", "vbox_remote_desktop.xml"}),
      entries());
}

TEST_F(VboxCheckpointTest, LaterUpdatesLeaveTheAnnouncementsAlone) {
  cp_.webapi_port = 44321;
  ASSERT_EQ(0, cp_.update(10, 5));
  // Both ports change after the first write: the checkpoint must follow with 5000 and 3390, while
  // the announcements stay at 44321 and 0.
  cp_.webapi_port = 5000;
  cp_.remote_desktop_port = 3390;
  ASSERT_EQ(0, cp_.update(20.5, 7.125));
  EXPECT_NE(std::string::npos, read_file("vbox_checkpoint.xml")
                                   .find("<elapsed_time>20.500000</elapsed_time>\n"
                                         "    <cpu_time>7.125000</cpu_time>\n"
                                         "    <webapi_port>5000</webapi_port>\n"
                                         "    <remote_desktop_port>3390<"));
  EXPECT_EQ("<webapi>\n  <host_port>44321</host_port>\n</webapi>\n", read_file("vbox_webapi.xml"));
  EXPECT_EQ("<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n",
            read_file("vbox_remote_desktop.xml"));

  // A deleted announcement comes back with the current value.
  ASSERT_EQ(0, unlink("vbox_webapi.xml"));
  ASSERT_EQ(0, cp_.write());
  EXPECT_EQ("<webapi>\n  <host_port>5000</host_port>\n</webapi>\n", read_file("vbox_webapi.xml"));
}

TEST_F(VboxCheckpointTest, WrittenCheckpointParsesBack) {
  cp_.webapi_port = 8080;
  cp_.remote_desktop_port = 3389;
  // Both times are exact in binary and need fewer than six decimals, so they can be compared with
  // EXPECT_EQ. A time of 0.1234567 would be written as 0.123457 and come back different.
  ASSERT_EQ(0, cp_.update(123.5, 60.25));
  VBOX_CHECKPOINT back;
  StderrCapture capture;
  EXPECT_EQ(0, back.parse());
  EXPECT_EQ(123.5, back.elapsed_time);
  EXPECT_EQ(60.25, back.cpu_time);
  EXPECT_EQ(8080, back.webapi_port);
  EXPECT_EQ(3389, back.remote_desktop_port);
  EXPECT_EQ("", capture.text());
}

TEST_F(VboxCheckpointTest, DamagedFiles) {
  // An unknown element costs three log lines but not the port after it; a missing end tag is an
  // error that keeps the times already read; a wrong root yields nothing. In the last row "x" does
  // not convert, so the element's two tags are logged and the second cpu_time still counts.
  static const struct {
    const char* text;
    int rc;
    double elapsed, cpu;
    int webapi;
    std::vector<std::string> logged;
  } cases[] = {
      {"<vbox_checkpoint>\n<elapsed_time>5</elapsed_time>\n<foo>1</foo>\n"
       "<webapi_port>7</webapi_port>\n</vbox_checkpoint>\n",
       0,
       5,
       0,
       7,
       {"foo", "1", "/foo"}},
      {"<vbox_checkpoint>\n    <elapsed_time>3600.250000</elapsed_time>\n"
       "    <cpu_time>1800.500000</cpu_time>\n",
       E_XML_SYNTAX,
       3600.25,
       1800.5,
       0,
       {}},
      {"<checkpoint>\n<elapsed_time>5</elapsed_time>\n</checkpoint>\n", E_XML_SYNTAX, 0, 0, 0, {}},
      {"<vbox_checkpoint><cpu_time>x</cpu_time><cpu_time>2</cpu_time></vbox_checkpoint>",
       0,
       0,
       2,
       0,
       {"cpu_time", "/cpu_time"}},
  };
  for (const auto& c : cases) {
    write_file("vbox_checkpoint.xml", c.text);
    // A new record for each row, so that a field the row does not set cannot hold a value from the
    // row before.
    VBOX_CHECKPOINT got;
    StderrCapture capture;
    EXPECT_EQ(c.rc, got.parse()) << c.text;
    EXPECT_EQ(c.elapsed, got.elapsed_time) << c.text;
    EXPECT_EQ(c.cpu, got.cpu_time) << c.text;
    EXPECT_EQ(c.webapi, got.webapi_port) << c.text;
    EXPECT_EQ(0, got.remote_desktop_port) << c.text;
    EXPECT_EQ(c.logged, capture.after("VBOX_CHECKPOINT::parse(): unexpected text ")) << c.text;
  }
}

TEST_F(VboxCheckpointTest, MissingFileIsQuiet) {
  StderrCapture capture;
  EXPECT_EQ(E_FOPEN, cp_.parse());
  EXPECT_EQ("", capture.text());
}

// A directory at the temporary file's path makes the write fail even for
// root; the previous checkpoint must survive whole.
TEST_F(VboxCheckpointTest, OnlyARegularFileIsRead) {
  // Opening a FIFO that has no writer blocks, so a reader without the file type check would hang
  // here instead of failing. The symbolic link must be judged by what it points to, and the log
  // must show the path that was passed in.
  ASSERT_EQ(0, mkfifo("vbox_checkpoint.xml", 0600));
  ASSERT_EQ(0, symlink("vbox_checkpoint.xml", "link.xml"));
  for (const char* path : {"vbox_checkpoint.xml", "link.xml"}) {
    StderrCapture capture;
    EXPECT_EQ(E_FOPEN, cp_.parse(path)) << path;
    EXPECT_EQ(std::vector<std::string>{"'" + std::string(path) + "' is not a regular file"},
              capture.after("VBOX_CHECKPOINT::parse(): "))
        << path;
  }
}

TEST_F(VboxCheckpointTest, OutsideTextIsQuotedSafelyAndAFloodSummarised) {
  std::string body = "<vbox_checkpoint>\nforged\n2026-12-22 08:00:00 (1): x\x07<a>";
  // The root holds 202 unexpected items: one run of text, "a" and 200 times "b/". The first 100
  // get a line each, which ends at the 98th "b/"; the other 102 become the one closing line, 101
  // lines in all. The cpu_time behind them must still be read.
  for (int i = 0; i < 200; i++) body += "<b/>";
  write_file("vbox_checkpoint.xml", body + "<cpu_time>2</cpu_time></vbox_checkpoint>\n");
  StderrCapture capture;
  EXPECT_EQ(0, cp_.parse());
  EXPECT_EQ(2, cp_.cpu_time);
  std::vector<std::string> lines = capture.after("VBOX_CHECKPOINT::parse(): ");
  ASSERT_EQ(101u, lines.size());
  EXPECT_EQ("unexpected text forged\\x0a2026-12-22 08:00:00 (1): x\\x07", lines[0]);
  EXPECT_EQ("unexpected text a", lines[1]);
  EXPECT_EQ("unexpected text b/", lines[99]);
  EXPECT_EQ("102 more unexpected items not logged", lines[100]);
}

TEST_F(VboxCheckpointTest, FailedWriteKeepsThePreviousCheckpoint) {
  ASSERT_EQ(0, cp_.update(100, 50));
  const std::string before = read_file("vbox_checkpoint.xml");
  // write() builds the new checkpoint under this name, so a directory here stops it before the old
  // file is touched. The announcement is removed as well, to show that write() goes on after the
  // failure.
  ASSERT_EQ(0, mkdir("vbox_checkpoint.xml.tmp", 0755));
  ASSERT_EQ(0, unlink("vbox_webapi.xml"));

  cp_.webapi_port = 1234;
  EXPECT_EQ(E_FOPEN, cp_.update(200, 100));
  EXPECT_EQ(before, read_file("vbox_checkpoint.xml"));
  // The other files are still written.
  EXPECT_EQ("<webapi>\n  <host_port>1234</host_port>\n</webapi>\n", read_file("vbox_webapi.xml"));

  VBOX_CHECKPOINT back;
  EXPECT_EQ(0, back.parse());
  EXPECT_EQ(100, back.elapsed_time);
  EXPECT_EQ(50, back.cpu_time);
}

// A write cut short (here by a file size limit, which binds root too)
// must not reach the checkpoint file, nor leave the temporary behind.
TEST_F(VboxCheckpointTest, ShortWriteKeepsThePreviousCheckpoint) {
  ASSERT_EQ(0, cp_.update(100, 50));
  const std::string before = read_file("vbox_checkpoint.xml");
  // The size limit is set in a child process, since a lowered hard limit could not be raised again
  // without privilege and would hamper the tests that follow.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Going over the limit raises SIGXFSZ, which kills the process by default. When it is ignored,
    // the write fails with an error that write() can report.
    signal(SIGXFSZ, SIG_IGN);
    // The limit of 64 bytes falls inside the new checkpoint: its first two lines take 18 and 44
    // bytes, so the third is cut after two.
    struct rlimit limit = {64, 64};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    // _exit() skips the destructors and exit handlers the child inherited, which belong to the
    // parent. The status tells the cases apart: 0 for E_FWRITE, 1 for another result, 2 when the
    // limit could not be set.
    _exit(cp_.update(200, 100) == E_FWRITE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(before, read_file("vbox_checkpoint.xml"));
  EXPECT_EQ(0u, entries().count("vbox_checkpoint.xml.tmp"));
}

TEST_F(VboxCheckpointTest, UncreatableAnnouncementIsSkipped) {
  // Here only the last announcement is blocked. The checkpoint and the other announcement must be
  // complete although update() returns E_FOPEN.
  ASSERT_EQ(0, mkdir("vbox_remote_desktop.xml.tmp", 0755));
  cp_.remote_desktop_port = 3389;
  EXPECT_EQ(E_FOPEN, cp_.update(1, 2));
  EXPECT_NE(std::string::npos, read_file("vbox_checkpoint.xml").find("<cpu_time>2.000000<"));
  EXPECT_EQ("<webapi>\n  <host_port>0</host_port>\n</webapi>\n", read_file("vbox_webapi.xml"));
  struct stat st;
  EXPECT_NE(0, stat("vbox_remote_desktop.xml", &st));
}

}  // namespace

/*
 * Checks how the init data reader and the logical name resolver behave on small inputs built in
 * place. Most cases hand XML text to parse_text, which runs the stream form of the reader, and
 * then compare the return code, the record's fields and whatever the reader wrote to standard
 * error. The path form and resolve_logical_name instead work on files made inside a ScopedSlot.
 * One case needs a faster clock and therefore runs in a second process, entered through
 * kChildHook.
 */
#include "formats/app_init_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "formats/xml_parser_test_util.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/lib_test_util.h"
#include "lib/str_util.h"

namespace {

using lib_test::ScopedSlot;
using lib_test::StderrCapture;
using lib_test::write_file;

// The document object must outlive the read, since the stream belongs to it. A result of -1 means
// that no stream could be had, so the reader did not run.
int parse_text(const std::string& text, APP_INIT_DATA& aid) {
  XmlDoc doc(text);
  return doc.file() ? parse_init_data_file(doc.file(), aid) : -1;
}

// Child side of MessagesCarryTheRealTime, run on a clock 100000 times
// faster than the wall clock: the message's time stamp must still be the
// real one. Exit status 0 means passed.
int real_time_child() {
  if (time_scale() != 100000) return 1;
  // 0.1 s of real time at scale 100000 is 10000 s on the scaled clock, about 2.8 hours, so a stamp
  // taken from the wrong clock cannot fall between before and after.
  usleep(100000);  // the scaled clock is now hours ahead
  const time_t before = time(nullptr);
  APP_INIT_DATA aid;
  StderrCapture capture;
  if (parse_text("just text", aid) != E_XML_SYNTAX) return 2;
  const std::string err = capture.text();
  const time_t after = time(nullptr);
  // The second may change while the message is written, so the stamp of each second from before to
  // after is accepted.
  for (time_t t = before; t <= after; t++) {
    const std::string stamp = timestamp_text(static_cast<double>(t));
    if (err == stamp + ": no start tag in app init data\n") return 0;
  }
  return 3;
}

// Runs during static initialisation, ahead of main. In the child process _exit ends the program
// with the result as its status, so no test starts there; in a normal run the value is simply
// false.
const bool kChildHook =
    lib_test::child_case_requested("real_time") ? (_exit(real_time_child()), true) : false;

TEST(AppInitDataTest, MissingElementsTakeTheReaderDefaults) {
  APP_INIT_DATA aid;
  aid.checkpoint_period = 300;  // as the runtime's loader presets it
  // Neither this value nor the constructed default of 0 may survive: a file without the element
  // has to give 1.
  aid.fraction_done_end = 0.25;
  ASSERT_EQ(0, parse_text("<app_init_data>\n<slot>3</slot>\n</app_init_data>\n", aid));
  EXPECT_EQ(3, aid.slot);
  EXPECT_EQ(0, aid.fraction_done_start);
  EXPECT_EQ(1, aid.fraction_done_end);
  EXPECT_EQ(300, aid.checkpoint_period);
  EXPECT_EQ(-1, aid.gpu_device_num);
  EXPECT_EQ(-1, aid.gpu_opencl_dev_index);
  EXPECT_EQ("", aid.project_preferences);
  EXPECT_EQ(100, aid.global_preferences.cpu_usage_limit);
  EXPECT_EQ(80, aid.proxy_info.http_server_port);

  // The record still holds 300 from the first read, so this shows that a value in the file wins
  // over the one kept from before the call.
  ASSERT_EQ(0, parse_text("<app_init_data><checkpoint_period>60</checkpoint_period>"
                          "<fraction_done_end>0.5</fraction_done_end></app_init_data>",
                          aid));
  EXPECT_EQ(60, aid.checkpoint_period);
  EXPECT_EQ(0.5, aid.fraction_done_end);
}

TEST(AppInitDataTest, TextFieldsAreDecodedAndBounded) {
  APP_INIT_DATA aid;
  // Longer than the 256 bytes of app_name, to show that the text is cut and still ends with its
  // terminator.
  const std::string long_name(300, 'n');
  StderrCapture capture;
  ASSERT_EQ(0, parse_text("<?xml version=\"1.0\"?>\n<app_init_data>\n"
                          "<user_name>Tom &amp;amp; Jerry</user_name>\n"
                          "<team_name>A&amp;lt;B</team_name>\n"
                          "<project_dir>/p &amp;amp; q</project_dir>\n"
                          "<app_name>" +
                              long_name +
                              "</app_name>\n"
                              "<userid>42</userid>\n"
                              "<app_file>vm_image.vdi</app_file>\n"
                              "<unknown><userid>7</userid></unknown>\n"
                              "<wu_name>wu</wu_name>\n"
                              "</app_init_data>\n",
                          aid));
  // user_name and team_name are decoded twice: the file's text first becomes "Tom &amp; Jerry" and
  // then "Tom & Jerry". project_dir below stops after the first step.
  EXPECT_STREQ("Tom & Jerry", aid.user_name);
  EXPECT_STREQ("A<B", aid.team_name);
  EXPECT_STREQ("/p &amp; q", aid.project_dir);  // decoded once only
  EXPECT_LT(strlen(aid.app_name), sizeof(aid.app_name));
  EXPECT_EQ(42, aid.userid);  // the skipped element's child is not read
  EXPECT_STREQ("wu", aid.wu_name);
  EXPECT_TRUE(aid.app_file_names.empty());
  // Neither the over-long name, the app_file element nor the unknown element may cause a message.
  EXPECT_EQ("", capture.text());
}

TEST(AppInitDataTest, ProjectPreferencesAreKeptAsText) {
  APP_INIT_DATA aid;
  ASSERT_EQ(0, parse_text("<app_init_data>\n<project_preferences>\n<color>blue</color>\n"
                          "</project_preferences>\n<hostid>9</hostid>\n</app_init_data>\n",
                          aid));
  // The blank line is expected: the copy ends the start-tag line itself, and the element's content
  // then begins with the line break from the file.
  EXPECT_EQ("<project_preferences>\n\n<color>blue</color>\n</project_preferences>\n",
            aid.project_preferences);
  // Shows that reading resumes correctly behind the copied element.
  EXPECT_EQ(9, aid.hostid);

  APP_INIT_DATA copy(aid);
  EXPECT_EQ(aid.project_preferences, copy.project_preferences);
  copy = APP_INIT_DATA();
  EXPECT_EQ("", copy.project_preferences);
  copy = aid;
  copy.clear();
  EXPECT_EQ("", copy.project_preferences);

  // A failed re-read keeps no half-copied text.
  EXPECT_EQ(E_XML_SYNTAX, parse_text("<app_init_data><project_preferences><x>1</x>\n", aid));
  // aid still held the text of the first document before this call, so an empty string also shows
  // that the old value was cleared.
  EXPECT_EQ("", aid.project_preferences);
}

TEST(AppInitDataTest, BrokenFilesAreReported) {
  // A missing root tag is noticed before the record is cleared, so the preset 99 remains; the
  // later failures come after slot was read and leave 4.
  static const struct {
    const char* text;
    const char* message;  // the one line written, after its time stamp
    int slot;             // 99 = record untouched
  } cases[] = {
      {"just text", ": no start tag in app init data\n", 99},
      {"<init_data></init_data>", ": no start tag in app init data\n", 99},
      {"<app_init_data><slot>4</slot>", ": parse_init_data_file: no end tag\n", 4},
      // The preferences' error is returned at once, without a message.
      {"<app_init_data><slot>4</slot><global_preferences><max_cpus>5</max_cpus>", "", 4},
  };
  for (const auto& c : cases) {
    APP_INIT_DATA aid;
    aid.slot = 99;
    StderrCapture capture;
    EXPECT_EQ(E_XML_SYNTAX, parse_text(c.text, aid)) << c.text;
    std::string err = capture.text();
    // Cuts off the time stamp, which varies. Without a separator the whole output is compared, so
    // an expected empty message matches only if nothing was written.
    size_t colon = err.find(": ");
    EXPECT_EQ(c.message, colon == std::string::npos ? err : err.substr(colon)) << c.text;
    EXPECT_EQ(c.slot, aid.slot) << c.text;
  }
}

TEST(AppInitDataTest, ZeroByteEndsTheFile) {
  APP_INIT_DATA aid;
  StderrCapture capture;
  // The length is passed because construction from a plain literal would stop at the zero byte.
  const std::string text(
      "<app_init_data><slot>4</slot><hostid>\0</hostid><teamid>5</teamid>"
      "</app_init_data>\n",
      82);
  // 15 characters of root tag, 14 of slot element and 8 of hostid tag put the zero byte at index
  // 37.
  ASSERT_EQ('\0', text[37]);
  EXPECT_EQ(E_XML_SYNTAX, parse_text(text, aid));
  EXPECT_EQ(4, aid.slot);
  // teamid stands behind the zero byte and so keeps its default, while slot before it was read.
  EXPECT_EQ(0, aid.teamid);
  const std::string err = capture.text();
  const std::string tail = ": parse_init_data_file: no end tag\n";
  ASSERT_GE(err.size(), tail.size()) << err;
  EXPECT_EQ(tail, err.substr(err.size() - tail.size()));
}

// The child's status tells which check failed: 1 for the clock scale, 2 for the parse result, 3
// for the time stamp.
TEST(AppInitDataTest, MessagesCarryTheRealTime) {
  (void)kChildHook;
  EXPECT_EQ(0, lib_test::run_self("real_time", "100000", ""));
}

TEST(AppInitDataTest, StrayTextIsReported) {
  APP_INIT_DATA aid;
  StderrCapture capture;
  // Stray text is only logged; the call succeeds and the slot element after it is still read.
  EXPECT_EQ(0, parse_text("<app_init_data>hello<slot>1</slot></app_init_data>", aid));
  EXPECT_EQ(std::vector<std::string>{"hello"},
            capture.after(": unexpected text in init_data.xml: "));
  EXPECT_EQ(1, aid.slot);
}

// Outside text in a log line stays on its line and sends no escape
// sequences to a terminal; a flood of it is cut to 100 lines and a count.
TEST(AppInitDataTest, StrayTextIsQuotedSafelyAndAFloodSummarised) {
  std::string text = "<app_init_data>a\n12:00:00 forged\x1b[2J<slot>1</slot>";
  // The hostid elements keep the 150 pieces of text apart, so that each counts as an item of its
  // own.
  for (int i = 0; i < 150; i++) text += "t<hostid>2</hostid>";
  APP_INIT_DATA aid;
  StderrCapture capture;
  EXPECT_EQ(0, parse_text(text + "</app_init_data>", aid));
  EXPECT_EQ(2, aid.hostid);
  const std::string err = capture.text();
  // One item at the start and 150 from the loop make 151: 100 lines of their own, then one line
  // for the other 51.
  EXPECT_EQ(101, std::count(err.begin(), err.end(), '\n')) << err.substr(0, 300);
  EXPECT_NE(std::string::npos,
            err.find(": unexpected text in init_data.xml: a\\x0a12:00:00 forged\\x1b[2J\n"));
  EXPECT_NE(std::string::npos,
            err.find(": 51 more unexpected items in init_data.xml not logged\n"));
}

// The client's file is read from its path without ever blocking: a FIFO
// (or a link to one) would hang the runtime's start in open().
TEST(AppInitDataTest, OnlyARegularFileIsReadFromAPath) {
  ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  ASSERT_EQ(0, mkfifo("fifo", 0600));
  ASSERT_EQ(0, symlink("fifo", "link"));
  write_file("init_data.xml", "<app_init_data><slot>5</slot></app_init_data>\n");
  static const struct {
    const char* path;
    int rc;
    const char* logged;  // after the time stamp
  } cases[] = {
      {"init_data.xml", 0, ""},
      {"fifo", E_FOPEN, ": 'fifo' is not a regular file\n"},
      {"link", E_FOPEN, ": 'link' is not a regular file\n"},
      {".", E_FOPEN, ": '.' is not a regular file\n"},
      {"missing", E_FOPEN, ""},  // standalone mode: nothing to say
  };
  for (const auto& c : cases) {
    APP_INIT_DATA aid;
    StderrCapture capture;
    EXPECT_EQ(c.rc, parse_init_data_file(c.path, aid)) << c.path;
    const std::string err = capture.text();
    const size_t colon = err.find(": ");
    EXPECT_EQ(c.logged, colon == std::string::npos ? err : err.substr(colon)) << c.path;
    // On failure the record keeps its constructed slot of 0, as nothing was parsed.
    EXPECT_EQ(c.rc ? 0 : 5, aid.slot) << c.path;
  }
}

TEST(AppInitDataTest, LogicalNamesResolveThroughSoftLinks) {
  ScopedSlot slot;
  ASSERT_TRUE(slot.ok());
  // Covers two rules at once: blanks around the path are removed, and lines after the first do not
  // matter.
  write_file("linked", "<soft_link>  ../projects/x/input.dat  </soft_link>\nmore\n");
  write_file("plain", "<data>1</data>\n");
  write_file("broken", "<soft_link>no end\n");
  ASSERT_EQ(0, mkdir("dir", 0755));
  ASSERT_EQ(0, symlink("linked", "symlink"));
  ASSERT_EQ(0, mkfifo("fifo", 0600));  // not read, so it cannot block

  static const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"linked", "../projects/x/input.dat"},
      {"plain", "plain"},
      {"broken", "broken"},
      {"dir", "dir"},
      {"symlink", "symlink"},
      {"missing", "missing"},
      {"fifo", "fifo"},
  };
  for (const auto& c : cases) {
    std::string s;
    EXPECT_EQ(0, resolve_logical_name(c.name, s)) << c.name;
    EXPECT_EQ(c.path, s) << c.name;
    char buf[1024];
    EXPECT_EQ(0, resolve_logical_name(c.name, buf, sizeof(buf))) << c.name;
    EXPECT_STREQ(c.path, buf) << c.name;
  }
  // Holds 7 characters and the terminator. The two leading blanks of the element use up two of the
  // 7, which leaves "../pr".
  char small[8];
  EXPECT_EQ(0, resolve_logical_name("linked", small, sizeof(small)));
  EXPECT_STREQ("../pr", small);  // cut to 7 characters, then trimmed
  std::string s;
  EXPECT_EQ(E_NULL_POINTER, resolve_logical_name(nullptr, s));
  EXPECT_EQ(E_NULL_POINTER, resolve_logical_name(nullptr, small, sizeof(small)));
}

}  // namespace

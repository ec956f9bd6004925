/*
 * Checks how text becomes client options, from one scheduled action up to a whole command line
 * with a settings file. The action tests call parse_scheduled_action directly and compare the
 * fields it fills, or require a message when it refuses. The command line tests go through the
 * local parse helper, which supplies the program name that argv starts with. Settings files are
 * written into a temporary directory, so they pass through the real file reader. Order is checked
 * closely, because later values override or follow earlier ones.
 */
#include "emulator/client/client_options.h"

#include <gtest/gtest.h>

#include "emulator/client/client_test_util.h"

namespace {

// The table mixes '-' and '_' in action and field names, since both spellings must reach the same
// action. The last column counts the settings attached to the action, so the final row with two
// comma-separated pairs expects 2.
TEST(ScheduledAction, ParsesTimesKindsAndSettings) {
  static const struct {
    const char* text;
    double at;
    CLIENT_ACTION kind;
    size_t settings;
  } cases[] = {
      {"0:suspend", 0, CLIENT_ACTION::SUSPEND, 0},
      {"2.5:resume", 2.5, CLIENT_ACTION::RESUME, 0},
      {"10:network-off", 10, CLIENT_ACTION::NETWORK_OFF, 0},
      {"10:network_on", 10, CLIENT_ACTION::NETWORK_ON, 0},
      {"40:stop-heartbeats", 40, CLIENT_ACTION::STOP_HEARTBEATS, 0},
      {"7:kill", 7, CLIENT_ACTION::KILL, 0},
      {"60:reread_app_info", 60, CLIENT_ACTION::REREAD_APP_INFO, 0},
      {"60:reread-app-info:cpu_usage_limit=50,max-bytes-sec-up=1e4", 60,
       CLIENT_ACTION::REREAD_APP_INFO, 2},
  };
  for (const auto& c : cases) {
    SCHEDULED_ACTION a;
    std::string error;
    ASSERT_TRUE(parse_scheduled_action(c.text, a, error)) << c.text << ": " << error;
    EXPECT_EQ(c.at, a.at) << c.text;
    EXPECT_EQ(c.kind, a.kind) << c.text;
    EXPECT_EQ(c.settings, a.settings.size()) << c.text;
  }
  // One object is reused for the parses below, so they also show that a parse clears what the
  // previous one set: after_reports is 3 here and must be back to 0 by the last parse.
  SCHEDULED_ACTION a;
  std::string error;
  ASSERT_TRUE(parse_scheduled_action("report=3:kill", a, error)) << error;
  EXPECT_EQ(3, a.after_reports);
  EXPECT_EQ(CLIENT_ACTION::KILL, a.kind);
  // -1 marks this trigger as unset, because 0 is a valid delay after the VM appears.
  EXPECT_EQ(-1, a.after_vm);
  ASSERT_TRUE(parse_scheduled_action("vm+2.5:quit", a, error)) << error;
  EXPECT_EQ(2.5, a.after_vm);
  EXPECT_EQ(CLIENT_ACTION::QUIT, a.kind);
  EXPECT_EQ("", a.after_file);
  ASSERT_TRUE(parse_scheduled_action("file=/tmp/home/held:kill", a, error)) << error;
  EXPECT_EQ("/tmp/home/held", a.after_file);
  EXPECT_EQ(CLIENT_ACTION::KILL, a.kind);
  ASSERT_TRUE(parse_scheduled_action("5:quit-restart", a, error)) << error;
  EXPECT_EQ(CLIENT_ACTION::QUIT_RESTART, a.kind);
  ASSERT_TRUE(parse_scheduled_action("1:reread_app_info:max-bytes-sec-up=7", a, error));
  EXPECT_EQ(0, a.after_reports);
  // The field was given as max-bytes-sec-up. It is stored with underscores, so code that looks it
  // up needs to know one spelling only.
  EXPECT_EQ("max_bytes_sec_up", a.settings[0].first);
  EXPECT_EQ("7", a.settings[0].second);
}

// Each refusal must also leave a message. The cases cover the trigger, the action name and the
// settings in turn; a setting's name and value are checked at parse time, not when the action
// comes due.
TEST(ScheduledAction, RefusesMalformedText) {
  static const char* const cases[] = {
      "suspend",  // no time
      "x:suspend",
      "-1:quit",
      "5:",                                      // bad time, no action
      "5:fly",                                   // unknown action
      "5:suspend:cpu_usage_limit=50",            // settings on another action
      "5:reread_app_info:cpu_usage_limit",       // no value
      "5:reread_app_info:cpu_usage_limit=much",  // value does not convert
      "5:reread_app_info:no_such_field=1",
      "report=0:kill",  // counts start at 1
      "report=x:kill",
      "report=:kill",
      "vm+:quit",
      "vm+-1:quit",
      "file=:kill",
  };
  for (const char* c : cases) {
    SCHEDULED_ACTION a;
    std::string error;
    EXPECT_FALSE(parse_scheduled_action(c, a, error)) << c;
    EXPECT_FALSE(error.empty()) << c;
  }
}

// Takes the arguments by value, so putting the program name in front leaves the caller's list
// alone. The array has no closing null pointer, so the parser has to stop at argc.
bool parse(std::vector<const char*> args, CLIENT_OPTIONS& o, std::string& error) {
  args.insert(args.begin(), "tavix-client");
  return parse_client_command_line(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(CommandLine, SettingsFileFirstThenCommandLineInOrder) {
  lib_test::TempDir dir;
  write_file(dir / "s.conf",
             "# a comment\n"
             "\n"
             "job = /jobs/one\n"
             "slot = 3\n"
             "cpu-usage-limit = 40\n"
             "at = 20:resume\n"
             "restart-on-crash = yes\n"
             "args = --trickle 600\n");
  CLIENT_OPTIONS o;
  std::string error;
  // --settings stands after --slot and --at here, yet the file must be applied before them;
  // otherwise slot would end as 3 instead of 5.
  ASSERT_TRUE(parse({"--slot", "5", "--at", "10:suspend", "--settings", (dir / "s.conf").c_str(),
                     "--cpu_usage_limit=70", "--", "--nthreads", "2"},
                    o, error))
      << error;
  EXPECT_EQ("/jobs/one", o.job_dir);
  EXPECT_EQ(5, o.slot);  // the command line wins though it comes first
  EXPECT_TRUE(o.restart_on_crash);
  ASSERT_EQ(2u, o.actions.size());  // sorted by time
  // The file adds 20:resume before the command line adds 10:suspend, so without sorting RESUME
  // would come first.
  EXPECT_EQ(CLIENT_ACTION::SUSPEND, o.actions[0].kind);
  EXPECT_EQ(CLIENT_ACTION::RESUME, o.actions[1].kind);
  ASSERT_EQ(2u, o.init_settings.size());  // applied in this order later
  // Both values are kept rather than the second replacing the first; the later one, 70, wins when
  // they are applied in order.
  EXPECT_EQ("40", o.init_settings[0].second);
  EXPECT_EQ("70", o.init_settings[1].second);
  // The file's args value is split at the space, and the words after "--" are appended to it
  // instead of replacing it.
  EXPECT_EQ((std::vector<std::string>{"--trickle", "600", "--nthreads", "2"}), o.program_args);
}

TEST(CommandLine, ErrorsNameTheCulprit) {
  lib_test::TempDir dir;
  write_file(dir / "bad.conf", "job = x\nslot = -4\n");
  // Held in a named string because the table keeps only the c_str() pointer, which must stay valid
  // until the loop has run. The same goes for long_model.
  const std::string bad_conf = dir / "bad.conf";
  const std::string long_model(300, 'x');
  const struct {
    std::vector<const char*> args;
    const char* expect;
  } cases[] = {
      {{"--frobnicate", "1"}, "frobnicate"},
      {{"--slot"}, "needs a value"},
      {{"--slot", "two"}, "'two' for slot"},
      {{"--ncpus", "many"}, "ncpus"},
      {{"--p_model", long_model.c_str()}, "p_model"},
      {{"--upload-status", "=3"}, "upload-status"},
      {{"--display", "fancy"}, "display"},
      {{"stray"}, "stray"},
      {{"--settings", "/nonexistent/s.conf"}, "cannot open"},
      {{"--settings", bad_conf.c_str()}, "bad.conf:2:"},
      {{"--settings", "/dev/zero"}, "/dev/zero: settings file larger than 1048576 bytes"},
      {{"--max-restart-delay", "-1"}, "'-1' for max-restart-delay"},
      {{"--ncpus", "-2"}, "'-2' for ncpus"},
      {{"--shm-key", "0"}, "--shm-key 0 is IPC_PRIVATE"},
  };
  // Options start fresh for each case, so a value accepted before one error cannot affect the
  // next. Only a part of the message is compared, enough to show that it names the bad option,
  // value or file line: slot = -4 is on the second line, hence "bad.conf:2:". /dev/zero never
  // ends, so that case passes only if reading stops at the size limit.
  for (const auto& c : cases) {
    CLIENT_OPTIONS o;
    std::string error;
    EXPECT_FALSE(parse(c.args, o, error)) << c.expect;
    EXPECT_NE(std::string::npos, error.find(c.expect)) << error;
  }
}

// A value without '=' sets the default status, and -120 is taken as a value despite its leading
// '-'. With a name, the split is at the last '=': "a=b.txt=0x10" gives the name a=b.txt and the
// hexadecimal status 16.
TEST(CommandLine, UploadStatusPerNameAndDefault) {
  CLIENT_OPTIONS o;
  std::string error;
  ASSERT_TRUE(parse({"--upload-status", "-120", "--upload-status", "a=b.txt=0x10"}, o, error))
      << error;
  EXPECT_EQ(-120, o.upload_status);
  EXPECT_EQ(16, o.upload_status_by_name.at("a=b.txt"));
}

}  // namespace

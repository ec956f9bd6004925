/*
 * Drives RECORDING_RUNNER through the VBM_RUNNER interface, with commands built from templates by
 * build_vbm_command. The tests then check the answers against the script, and the stored commands,
 * the log and the echo stream against what was asked.
 */
#include "vm/recording_runner.h"

#include <gtest/gtest.h>

#include "lib/lib_test_util.h"

namespace {

// Fixes the item, no retries and tracing on, so a test varies only the command and log_error.
int run(VBM_RUNNER& r, const char* templ, const std::vector<std::string>& values,
        std::string& output, bool log_error = false) {
  std::string command;
  std::vector<std::string> args;
  build_vbm_command(templ, values, command, args);
  return r.run_command(command, args, output, "item", log_error, false, true);
}

TEST(RecordingRunner, RecordsLinesAndArgumentsAndStartsNothing) {
  lib_test::ScopedSlot slot;
  RECORDING_RUNNER r;
  // Starts non-empty to show that the runner overwrites the output even when its answer is empty.
  std::string out = "stale";
  EXPECT_EQ(run(r, "storageattach \"{}\" --setuuid \"\" --medium \"{}\" ", {"vm", "a b\"c"}, out),
            0);
  EXPECT_EQ(out, "");
  ASSERT_EQ(r.commands().size(), 1u);
  const RECORDED_COMMAND& c = r.commands()[0];
  // The line holds the value's quote as it is, while the argument vector below keeps the value
  // whole and the empty --setuuid value as an argument of its own.
  EXPECT_EQ(c.command, "VBoxManage -q storageattach \"vm\" --setuuid \"\" --medium \"a b\"c\" ");
  EXPECT_EQ(c.args, (std::vector<std::string>{"storageattach", "vm", "--setuuid", "", "--medium",
                                              "a b\"c"}));
  EXPECT_EQ(c.item, "item");
  EXPECT_TRUE(c.log_trace);
  // No trace files: nothing ran.
  EXPECT_FALSE(slot.exists("vbox_trace.txt"));
  EXPECT_FALSE(slot.exists("vbox_replay.txt"));
}

TEST(RecordingRunner, ScriptRulesInOrderWithUsesAndDefault) {
  RECORDING_RUNNER r;
  r.answer("controlvm pause", "VBoxManage: error: Details: code X (0x80bb0007)\n",
           VBM_CODE_FROM_OUTPUT, 2)
      .answer("controlvm", "done\n", 0)
      .answer("--version", "7.1.4r165100\n", -148)
      .set_default("default\n", 0);
  std::string out;
  EXPECT_EQ(run(r, "controlvm \"{}\" pause", {"vm"}, out), static_cast<int>(0x80bb0007u));
  EXPECT_EQ(run(r, "controlvm \"{}\" pause", {"vm"}, out), static_cast<int>(0x80bb0007u));
  // The first rule's two uses are spent, so the broader "controlvm" rule answers the third pause
  // with 0.
  EXPECT_EQ(run(r, "controlvm \"{}\" pause", {"vm"}, out), 0);
  EXPECT_EQ(out, "done\n");
  // A code given explicitly comes back unchanged; only VBM_CODE_FROM_OUTPUT has it read from the
  // text.
  EXPECT_EQ(run(r, "--version ", {}, out), -148);
  EXPECT_EQ(out, "7.1.4r165100\n");
  EXPECT_EQ(run(r, "list hostinfo ", {}, out), 0);
  EXPECT_EQ(out, "default\n");
  EXPECT_EQ(r.count("controlvm pause"), 3);
  EXPECT_EQ(r.count("pause controlvm"), 0);  // order matters
  EXPECT_EQ(r.count("*"), 5);
  EXPECT_EQ(r.lines().back(), "VBoxManage -q list hostinfo ");
  r.clear();
  EXPECT_EQ(r.count("*"), 0);
}

TEST(RecordingRunner, FailureWithLogErrorWritesTheErrorEntryAndEchoes) {
  RECORDING_RUNNER r;
  r.answer("startvm", "VBoxManage: error: (0x80004005)\n");
  FILE* echo = tmpfile();
  ASSERT_TRUE(echo);
  r.echo = echo;
  std::string out;
  lib_test::StderrCapture log;
  EXPECT_EQ(run(r, "startvm \"{}\" --type headless ", {"vm"}, out, true),
            static_cast<int>(0x80004005u));
  // The same failure without log_error: it returns the same code but must add no log entry.
  EXPECT_EQ(run(r, "startvm \"{}\" --type headless ", {"vm"}, out, false),
            static_cast<int>(0x80004005u));
  std::string text = log.text();
  // -2147467259 is 0x80004005 read as a signed 32-bit integer.
  EXPECT_NE(text.find("Error in item for VM: -2147467259\nCommand:\n"
                      "VBoxManage -q startvm \"vm\" --type headless \nOutput:\n"
                      "VBoxManage: error: (0x80004005)\n"),
            std::string::npos)
      << text;
  // Searches again from one past the first entry; finding nothing proves there is just one.
  EXPECT_EQ(text.find("Error in", text.find("Error in") + 1), std::string::npos);
  rewind(echo);
  char line[256] = {0};
  ASSERT_TRUE(fgets(line, sizeof(line), echo));
  EXPECT_STREQ(line, "VBoxManage -q startvm \"vm\" --type headless \n");
  fclose(echo);
}

}  // namespace

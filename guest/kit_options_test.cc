/*
 * Feeds whole command lines to parse_kit_options and checks the resulting fields or the exact
 * error text. No command is run and no path named in them is opened.
 */
#include "guest/kit_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The parser starts at argv[1], so a program name has to fill slot 0. The vector is taken by
// value, which leaves the caller's list unchanged by the insert.
bool parse(std::vector<const char*> args, KIT_OPTIONS& options, std::string& error) {
  args.insert(args.begin(), "guestkeeper-guest");
  return parse_kit_options(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(KitOptionsTest, OptionsAnywhereAndBothValueForms) {
  KIT_OPTIONS o;
  std::string error;
  // "--transient" takes no value, so "finish" after it is still the command; "3" and "bye" stay
  // its arguments although "--shared=/s" stands between them.
  ASSERT_TRUE(parse({"--transient", "finish", "3", "--shared=/s", "bye", "--notice",
                     "--trickle-file", "a", "--trickle-file=b"},
                    o, error))
      << error;
  EXPECT_EQ(o.command, "finish");
  EXPECT_EQ(o.args, (std::vector<std::string>{"3", "bye"}));
  EXPECT_TRUE(o.transient);
  EXPECT_TRUE(o.notice);
  EXPECT_EQ(o.shared_dir, "/s");
  EXPECT_EQ(o.trickle_files, (std::vector<std::string>{"a", "b"}));

  KIT_OPTIONS init;
  ASSERT_TRUE(
      parse({"init-data", "-o", "/tmp/x", "--timeout", "2.5", "--device", "/img"}, init, error))
      << error;
  EXPECT_EQ(init.output, "/tmp/x");
  EXPECT_EQ(init.timeout, 2.5);
  EXPECT_EQ(init.device, "/img");
}

// The "-1" case shows that a value may begin with a dash: it reaches parse_seconds, which refuses
// it as negative. "--colour" takes "red" as its value before its name is found to be unknown.
TEST(KitOptionsTest, WrongCommandLinesAreRefusedWithAReason) {
  static const struct {
    std::vector<const char*> args;
    const char* reason;
  } cases[] = {
      {{}, "no command given"},
      {{"explode"}, "unknown command 'explode'"},
      {{"progress"}, "wrong number of arguments for progress"},
      {{"progress", "0.1", "0.2"}, "wrong number of arguments for progress"},
      {{"trickle", "a"}, "wrong number of arguments for trickle"},
      {{"finish"}, "wrong number of arguments for finish"},
      {{"finish", "0", "msg", "extra"}, "wrong number of arguments for finish"},
      {{"init-data", "extra"}, "wrong number of arguments for init-data"},
      {{"init-data", "--timeout", "soon"}, "--timeout needs a number of seconds, not 'soon'"},
      {{"init-data", "--timeout", "-1"}, "--timeout needs a number of seconds, not '-1'"},
      {{"init-data", "-o"}, "option -o needs a value"},
      {{"progress", "0.5", "--shared="}, "option --shared needs a value"},
      {{"progress", "0.5", "--colour", "red"}, "unknown option --colour"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, because the parser adds to the options it is given and does not reset
    // them.
    KIT_OPTIONS o;
    std::string error;
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    EXPECT_FALSE(parse(c.args, o, error)) << shown;
    EXPECT_EQ(error, c.reason) << shown;
  }
}

}  // namespace

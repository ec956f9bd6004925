/*
 * Plays a guest that writes, rewrites and removes one file, and checks the verdict the watch gives
 * at each look. Each case starts with a new TRIGGER_WATCH and goes through its looks in order; the
 * clock is passed in as plain numbers, so a minute passes without waiting. A second test checks
 * which texts completion_status_parses takes as an exit status.
 */
#include "driver/trigger_watch.h"

#include <sys/stat.h>

#include "driver/driver_test_support.h"
#include "driver/guest_exchange.h"

namespace driver_test {
namespace {

class TriggerWatchTest : public DriverTest {};

// What the guest's file holds at each look (nullptr: no file), whether the
// VM had stopped by then, the monotonic time of the look, and the verdict.
struct LOOK {
  const char* content;
  bool vm_stopped;
  double at;
  TRIGGER_VERDICT verdict;
};

TEST_F(TriggerWatchTest, ActsOnlyOnAFinishedFile) {
  // The "done" case pins the limit as inclusive: counted from the look at 0, 59.5 still waits and
  // 60, equal to COMPLETION_UNPARSEABLE_SECONDS, is unparseable.
  static const struct {
    const char* name;
    bool needs_status;
    std::vector<LOOK> looks;
  } cases[] = {
      {"truncated, then written half a second later",
       true,
       {{"", false, 0, TRIGGER_WAIT},
        {"1\n1\nThe job FAILED", false, 1, TRIGGER_WAIT},
        {"1\n1\nThe job FAILED", false, 2, TRIGGER_READY}}},
      {"a line still growing",
       true,
       {{"1", false, 0, TRIGGER_WAIT},
        {"12\n", false, 1, TRIGGER_WAIT},
        {"12\n", false, 2, TRIGGER_READY}}},
      {"written and the VM powered off at once: one look", true, {{"3", true, 0, TRIGGER_READY}}},
      {"the VM stopped with an empty file", true, {{"", true, 0, TRIGGER_UNPARSEABLE}}},
      {"the VM stopped after a first look",
       true,
       {{"", false, 0, TRIGGER_WAIT}, {"0\n0\n", true, 1, TRIGGER_READY}}},
      {"never a status while the guest runs: a minute",
       true,
       {{"done\n", false, 0, TRIGGER_WAIT},
        {"done\n", false, 30, TRIGGER_WAIT},
        {"done\n", false, 59.5, TRIGGER_WAIT},
        {"done\n", false, 60, TRIGGER_UNPARSEABLE}}},
      {"a status after all starts the minute again",
       true,
       {{"x\n", false, 0, TRIGGER_WAIT},
        {"5\n", false, 50, TRIGGER_WAIT},
        {"5\n", false, 51, TRIGGER_READY}}},
      {"the file went away in between",
       true,
       {{"7\n", false, 0, TRIGGER_WAIT},
        {nullptr, false, 1, TRIGGER_ABSENT},
        {"7\n", false, 2, TRIGGER_WAIT},
        {"7\n", false, 3, TRIGGER_READY}}},
      {"an empty temporary-exit file is delay 0",
       false,
       {{"", false, 0, TRIGGER_WAIT}, {"", false, 1, TRIGGER_READY}}},
      {"a temporary-exit file is never unparseable",
       false,
       {{"soon", false, 0, TRIGGER_WAIT}, {"soon", false, 100, TRIGGER_READY}}},
  };
  ASSERT_EQ(mkdir(slot_.path("shared").c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRIGGER_WATCH watch(c.needs_status);
    // What the file held at the last look. It is rewritten only when the text differs, since
    // writing the same bytes again could change the modification time and the watch would not see
    // an unchanged file. A nullptr look resets it, so "7\n" is written anew at 2.
    const char* previous = nullptr;
    for (const LOOK& look : c.looks) {
      SCOPED_TRACE(testing::Message() << "look at " << look.at);
      if (!look.content) {
        unlink(slot_.path("shared/verdict").c_str());
      } else if (!previous || std::string(previous) != look.content) {
        slot_.write("shared/verdict", look.content);
      }
      previous = look.content;
      std::string text;
      EXPECT_EQ(watch.look("verdict", look.vm_stopped, look.at, text), look.verdict);
      if (look.content) {
        EXPECT_EQ(text, look.content);
      }
    }
    // All cases share the one name and start with previous null, so a file left over here would be
    // there at the next case's first look.
    unlink(slot_.path("shared/verdict").c_str());
  }
}

TEST_F(TriggerWatchTest, ExitStatusLines) {
  static const struct {
    const char* text;
    bool parses;
  } cases[] = {
      {"0", true},        {"3\n", true},    {"-12\r\n1\nmessage", true}, {"  +7  \n", true},
      {"", false},        {"\n1\n", false}, {"done\n", false},           {"1 2\n", false},
      {"12abc\n", false}, {"-\n", false},
  };
  // Only the first line counts ("\n1\n" fails), a sign, outer blanks and a CR are accepted, and
  // anything else after the number fails.
  for (const auto& c : cases) {
    EXPECT_EQ(completion_status_parses(c.text), c.parses) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace driver_test

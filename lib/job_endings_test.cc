/*
 * Ties the table of endings to the writer and the parser of the closing line. The first test walks
 * the table by enum value and looks each id up again. The second writes sample endings, compares
 * the exact text and parses it back, so a change of wording on one side alone fails here. The
 * third feeds the parser near misses that it must refuse.
 */
#include "lib/job_endings.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(JobEndingsTest, IdsAreUniqueWordsAndFindTheirEntry) {
  std::set<std::string> ids;
  for (int i = 0; i < JOB_ENDING_COUNT; i++) {
    const JOB_ENDING_INFO& info = job_ending_info(static_cast<JOB_ENDING>(i));
    SCOPED_TRACE(info.id);
    // The insert reports false for an id already in the set, so a duplicate fails at its second
    // entry.
    EXPECT_TRUE(ids.insert(info.id).second);
    EXPECT_EQ(std::string(info.id).find_first_not_of("abcdefghijklmnopqrstuvwxyz-"),
              std::string::npos);
    // Compares addresses: the lookup must return the very entry that the enum value selects, not
    // an equal copy.
    EXPECT_EQ(find_job_ending(info.id), &info);
    EXPECT_TRUE(info.meaning && *info.meaning && info.project_advice && *info.project_advice);
  }
  EXPECT_EQ(find_job_ending("unknown"), nullptr);
  EXPECT_EQ(find_job_ending(""), nullptr);
}

TEST(JobEndingsTest, ClosingLineReadsBackAsWritten) {
  struct CASE {
    JOB_END end;
    const char* line;
  };
  const CASE cases[] = {
      {finish_ending(END_GUEST_COMPLETED, 0), "Ending: guest-completed; finish, status 0"},
      {with_code(finish_ending(END_START_FAILED, -2135228412), -2135228412),
       "Ending: start-failed; finish, status -2135228412, code -2135228412"},
      {temporary_ending(END_CLIENT_QUIT, 86400, ""),
       "Ending: client-quit; temporary exit, delay 86400, no reason"},
      {with_code(
           temporary_ending(END_PAUSE_FAILED, 86400, "VM job unmanageable, restarting later."),
           -2135228409),
       "Ending: pause-failed; temporary exit, delay 86400, code -2135228409, reason \"VM job "
       "unmanageable, restarting later.\""},
      // A guest's reason: its line end cannot start a line, quotes stay inside.
      {temporary_ending(END_GUEST_TEMPORARY_EXIT, 600, "back \"soon\"\nEnding: x"),
       "Ending: guest-temporary-exit; temporary exit, delay 600, reason \"back "
       "\"soon\"\\x0aEnding: "
       "x\""},
      {exit_ending(END_DURATION_EXCEEDED_AT_START, 197),
       "Ending: duration-exceeded-at-start; exit, status 197"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(closing_line(c.end), c.line);
    JOB_END back;
    // A failed parse ends the whole test here, because the fields of `back` would mean nothing.
    ASSERT_TRUE(parse_closing_line(c.line, back));
    // The reason is not compared field by field: a line end in the original comes back as the four
    // characters \x0a. Writing `back` again must still give the same line, since log_safe leaves
    // backslashes alone.
    EXPECT_EQ(back.ending, c.end.ending);
    EXPECT_EQ(back.status, c.end.status);
    EXPECT_EQ(back.delay, c.end.delay);
    EXPECT_EQ(back.has_code, c.end.has_code);
    EXPECT_EQ(back.code, c.end.code);
    // The reason as it stands in the log (log-safe).
    EXPECT_EQ(closing_line(back), c.line);
  }
}

TEST(JobEndingsTest, OtherLinesAreNoClosingLine) {
  // Most entries spoil one part of a good line: guest-completed is paired with a kind that is not
  // its own, 99999999999 does not fit a 32-bit int, and the last client-quit line lacks its reason
  // field.
  const char* const lines[] = {
      "",
      "Ending: ",
      "Ending: no-such-ending; finish, status 0",
      "Ending: guest-completed; temporary exit, delay 5, no reason",
      "Ending: guest-completed; finish, status ",
      "Ending: guest-completed; finish, status 99999999999",
      "Ending: guest-completed; finish, status 0 and more",
      "Ending: client-quit; temporary exit, delay 5, reason \"unclosed",
      "Ending: client-quit; temporary exit, delay 5",
      "VM Completion File Detected.",
  };
  for (const char* line : lines) {
    JOB_END end;
    EXPECT_FALSE(parse_closing_line(line, end)) << line;
  }
}

}  // namespace

// The lines each ending's path writes before it leaves, for logs written
// before the closing line existed (and for logs cut short between those
// lines and the closing line). Each names its ending and what it fixes of
// the ending's values.
#ifndef EXPLAIN_ENDING_LINES_H_
#define EXPLAIN_ENDING_LINES_H_

#include <string_view>

#include "lib/job_endings.h"

// What a line fixes: the ending, and the values the tables give it.
struct LINE_ENDING {
  JOB_ENDING ending = END_START_FAILED;
  bool has_status = false;
  int status = 0;
  bool has_delay = false;
  int delay = 0;
  const char* reason = nullptr;  // null: not known from the line
  bool has_code = false;
  int code = 0;
};

// `message` is a log line's text after the "DATE TIME (PID): " prefix, or,
// with `note_line`, a whole line of a note written after an empty prefixed
// line. True when the line is one of an ending's lines.
bool match_ending_line(std::string_view message, bool note_line, LINE_ENDING& out);

#endif  // EXPLAIN_ENDING_LINES_H_

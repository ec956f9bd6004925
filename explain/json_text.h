// JSON string literals for the lines `--explain --json` writes.
#ifndef EXPLAIN_JSON_TEXT_H_
#define EXPLAIN_JSON_TEXT_H_

#include <string>
#include <string_view>

// Appends `text` as a JSON string, quotes included: '"', '\\' and control
// characters escaped, valid UTF-8 kept, every byte that is not part of
// valid UTF-8 written as U+FFFD, so the line is valid JSON whatever a log
// held.
void append_json_string(std::string& out, std::string_view text);

#endif  // EXPLAIN_JSON_TEXT_H_

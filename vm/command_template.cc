/*
 * Builds two forms of a command in one pass over the template: the text with its quotes, as
 * logged, and the argument list for the tool, where blanks or quotes inside a value never split
 * it.
 */
#include <cassert>

#include "vm/command_runner.h"

void build_vbm_command(const char* command_template, const std::vector<std::string>& values,
                       std::string& command, std::vector<std::string>& args) {
  command.clear();
  args.clear();
  size_t next_value = 0;
  std::string current;
  bool in_argument = false;  // a quoted part makes an argument even when empty
  bool quoted = false;
  for (const char* p = command_template; *p; ++p) {
    if (p[0] == '{' && p[1] == '}') {
      assert(next_value < values.size());
      // With asserts compiled out, a missing value becomes an empty argument instead of a read
      // past the end.
      const std::string& v = next_value < values.size() ? values[next_value] : std::string();
      ++next_value;
      command += v;
      current += v;
      in_argument = true;
      ++p;
      continue;
    }
    command += *p;
    if (*p == '"') {
      quoted = !quoted;
      in_argument = true;
    } else if (*p == ' ' && !quoted) {
      if (in_argument) args.push_back(current);
      current.clear();
      in_argument = false;
    } else {
      current += *p;
      in_argument = true;
    }
  }
  if (in_argument) args.push_back(current);
  assert(next_value == values.size());
}

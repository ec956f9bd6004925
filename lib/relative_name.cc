/*
 * Judges a name by its text alone, one slash-separated component at a time, without consulting the
 * file system.
 */
#include "lib/relative_name.h"

bool is_safe_relative_name(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  bool names_something = false;
  size_t start = 0;
  // With "a/", start reaches 2, the size, giving an empty last part; then 3 ends the loop.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") names_something = true;
    start = end + 1;
  }
  return names_something;
}

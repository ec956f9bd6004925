/*
 * Turns one path into calls of a visitor: a directory is walked depth first, its names sorted
 * before they are used, and anything else is passed on unopened. Only a failing stat of the
 * starting path reaches the caller as an error; trouble deeper down goes to the visitor or is
 * skipped.
 */
#include "explain/log_paths.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "lib/log_text.h"

namespace {

constexpr const char* kLogName = "stderr.txt";

// Entries of one directory, sorted; false when it cannot be opened.
bool list_directory(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

void walk(const std::string& dir, const LOG_VISITOR& visit) {
  std::vector<std::string> names;
  if (!list_directory(dir, names)) {
    visit(dir, sys_error_text("opendir", dir));
    return;
  }
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    // An entry that vanished since the listing is passed over. lstat reports a link as a link, so
    // it matches neither branch below.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(path, visit);
    } else if (name == kLogName && S_ISREG(st.st_mode)) {
      visit(path, std::string());
    }
  }
}

}  // namespace

bool for_each_log(const std::string& path, const LOG_VISITOR& visit, std::string& error) {
  if (path == "-") {
    visit(path, std::string());
    return true;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    error = sys_error_text("stat", path);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    visit(path, std::string());
    return true;
  }
  // Trailing slashes would double in the joined paths: "logs/" gives "logs/a", while "/" itself is
  // kept.
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  walk(dir, visit);
  return true;
}

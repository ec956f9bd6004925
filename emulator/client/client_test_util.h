// Test helpers shared by the stand-in's tests: a scoped temporary
// directory, small files, and a job directory.
#ifndef EMULATOR_CLIENT_CLIENT_TEST_UTIL_H_
#define EMULATOR_CLIENT_CLIENT_TEST_UTIL_H_

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/filesys.h"

class TEMP_DIR {
 public:
  TEMP_DIR() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/gk_client_XXXXXX";
    char* made = mkdtemp(&pattern[0]);
    path_ = made ? made : "";
  }
  ~TEMP_DIR() {
    if (path_.empty()) return;
    empty_directory(path_.c_str());
    remove_directory(path_.c_str());
  }
  TEMP_DIR(const TEMP_DIR&) = delete;
  TEMP_DIR& operator=(const TEMP_DIR&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool file_exists(const std::string& path) { return path_exists(path.c_str()); }

#endif  // EMULATOR_CLIENT_CLIENT_TEST_UTIL_H_

// Helpers for the tests of the record readers and writers (header only,
// included by *_test.cc files, never by product code).
#ifndef FORMATS_TEST_UTIL_H_
#define FORMATS_TEST_UTIL_H_

#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/xml_parser.h"
#include "lib/lib_test_util.h"

namespace gk_test {

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

// A fresh directory that is the current directory for the object's life.
class ScopedSlot {
 public:
  ScopedSlot() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/gk-rec-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) dir_ = buf.data();
    if (!getcwd(old_, sizeof(old_))) old_[0] = 0;
    if (!dir_.empty() && chdir(dir_.c_str()) != 0) dir_.clear();
  }
  ~ScopedSlot() {
    if (old_[0] && chdir(old_) != 0) return;
    if (!dir_.empty()) nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  ScopedSlot(const ScopedSlot&) = delete;
  ScopedSlot& operator=(const ScopedSlot&) = delete;

  bool ok() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  char old_[PATH_MAX];
};

// The capture of standard error, shared with the support library's tests.
using lib_test::StderrCapture;

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opens text as a read-only stream (fmemopen; text must outlive it and
// must not be empty).
inline FILE* open_text(const std::string& text) {
  return fmemopen(const_cast<char*>(text.data()), text.size(), "r");
}

// Attaches a parser to text, reads its first item (the start tag of the
// record under test) and returns read(parser).
template <class READ>
int with_parser(const std::string& text, READ read) {
  FILE* f = open_text(text);
  if (!f) return -1;
  IO_STREAM stream;
  stream.attach(f);
  XML_PARSER xp;
  xp.attach(&stream);
  int rc = xp.next_tag() ? read(xp) : -1;
  fclose(f);
  return rc;
}

}  // namespace gk_test

#endif  // FORMATS_TEST_UTIL_H_

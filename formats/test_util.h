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

// A fresh directory that is the current directory for the object's life.
class ScopedSlot {
 public:
  ScopedSlot() {
    if (!getcwd(old_, sizeof(old_))) old_[0] = 0;
    if (!dir_.path().empty() && chdir(dir_.path().c_str()) == 0) entered_ = true;
  }
  // Back to the old directory before dir_ removes the tree.
  ~ScopedSlot() {
    if (old_[0] && chdir(old_) != 0) perror("ScopedSlot: chdir back");
  }
  ScopedSlot(const ScopedSlot&) = delete;
  ScopedSlot& operator=(const ScopedSlot&) = delete;

  bool ok() const { return entered_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  lib_test::TempDir dir_;
  bool entered_ = false;
  char old_[PATH_MAX];
};

// The capture of standard error, shared with the support library's tests.
using lib_test::StderrCapture;

using lib_test::read_file;
using lib_test::write_file;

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

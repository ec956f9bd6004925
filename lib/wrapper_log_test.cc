#include "lib/wrapper_log.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "lib/filesys.h"
#include "lib/lib_test_util.h"

namespace {

// Checks `text` against `pattern`, where '#' stands for any decimal digit.
bool matches(const std::string& pattern, const std::string& text) {
  if (pattern.size() != text.size()) return false;
  for (size_t i = 0; i < text.size(); i++) {
    bool ok = pattern[i] == '#' ? isdigit(static_cast<unsigned char>(text[i])) != 0
                                : pattern[i] == text[i];
    if (!ok) return false;
  }
  return true;
}

// Points standard error at a file for the lifetime of the object.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    fflush(stderr);
    saved_ = dup(2);
    FILE* f = fopen(path.c_str(), "w");
    dup2(fileno(f), 2);
    fclose(f);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string finish() {
    restore();
    std::string text;
    read_file_text(path_.c_str(), text);
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST(WrapperLogTest, LineFormatNullFormatAndEmptyMessage) {
  lib_test::TempDir dir;
  StderrCapture capture(dir / "err.txt");
  int n1 = wrapper_log("Detected: Minimum checkpoint interval (%f seconds)", 600.0);
  int n2 = wrapper_log(nullptr);
  int n3 = wrapper_log("%s", "");
  int n4 = wrapper_log("\n%s", "note line");
  std::string text = capture.finish();

  EXPECT_EQ(static_cast<int>(strlen("Detected: Minimum checkpoint interval (600.000000 seconds)")),
            n1);
  EXPECT_EQ(0, n2);
  EXPECT_EQ(0, n3);
  EXPECT_EQ(10, n4);
  const std::string prefix = "####-##-## ##:##:## (" + std::to_string(getpid()) + "): ";
  const std::string expected = prefix +
                               "Detected: Minimum checkpoint interval (600.000000 seconds)\n" +
                               prefix + "\n" + prefix + "\nnote line\n";
  EXPECT_TRUE(matches(expected, text)) << "[" << text << "]";
}

}  // namespace

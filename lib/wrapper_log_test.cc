#include "lib/wrapper_log.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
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

TEST(WrapperLogTest, LineFormatNullFormatAndEmptyMessage) {
  lib_test::StderrCapture capture;
  int n1 = wrapper_log("Detected: Minimum checkpoint interval (%f seconds)", 600.0);
  int n2 = wrapper_log(nullptr);
  int n3 = wrapper_log("%s", "");
  int n4 = wrapper_log("\n%s", "note line");
  std::string text = capture.text();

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

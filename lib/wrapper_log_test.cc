/*
 * Captures standard error and compares the log lines with patterns in which the time is left open
 * but the process id is fixed. The tests cover the returned length, lines from two threads at
 * once, and the order relative to buffered stdio text.
 */
#include "lib/wrapper_log.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "lib/lib_test_util.h"

namespace {

// Checks `text` against `pattern`, where '#' stands for any decimal digit.
bool matches(const std::string& pattern, const std::string& text) {
  // Equal lengths let one index walk both strings, since a '#' stands for exactly one character.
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
  // The result is 10: the leading newline and the 9 characters of "note line". The newline that
  // ends the log line is not counted.
  int n4 = wrapper_log("\n%s", "note line");
  std::string text = capture.text();

  EXPECT_EQ(static_cast<int>(strlen("Detected: Minimum checkpoint interval (600.000000 seconds)")),
            n1);
  EXPECT_EQ(0, n2);
  EXPECT_EQ(0, n3);
  EXPECT_EQ(10, n4);
  const std::string prefix = "####-##-## ##:##:## (" + std::to_string(getpid()) + "): ";
  // The null format leaves no line. The message that starts with a newline leaves a bare prefix,
  // then its text on a line without one.
  const std::string expected = prefix +
                               "Detected: Minimum checkpoint interval (600.000000 seconds)\n" +
                               prefix + "\n" + prefix + "\nnote line\n";
  EXPECT_TRUE(matches(expected, text)) << "[" << text << "]";
}

// The runtime's timer thread logs while the main thread does: every line
// must arrive whole, never with another line inside it.
TEST(WrapperLogTest, LinesFromTwoThreadsStayWhole) {
  const int kLines = 3000;
  const std::string filler(150, 'x');
  lib_test::StderrCapture capture;
  auto writer = [&](char who) {
    for (int i = 0; i < kLines; i++) wrapper_log("%c %d %s end", who, i, filler.c_str());
  };
  std::thread a(writer, 'A');
  std::thread b(writer, 'B');
  a.join();
  b.join();
  std::istringstream in(capture.text());
  const std::string prefix = "####-##-## ##:##:## (" + std::to_string(getpid()) + "): ";
  std::string line;
  // The number expected next from each writer, A at 0 and B at 1. A lost line would make that
  // writer's later ones count as broken too.
  int next[2] = {0, 0};
  int broken = 0;
  while (std::getline(in, line)) {
    char who = 0;
    int i = -1;
    const std::string head = line.substr(0, std::min(line.size(), prefix.size()));
    const std::string rest = line.substr(head.size());
    // sscanf ignores what follows the number, so the line is rebuilt from the parts and compared
    // whole. The test for 'A' or 'B' must come before who is used as an index.
    if (matches(prefix, head) && sscanf(rest.c_str(), "%c %d", &who, &i) == 2 &&
        (who == 'A' || who == 'B') &&
        rest == std::string(1, who) + " " + std::to_string(i) + " " + filler + " end" &&
        i == next[who - 'A']) {
      next[who - 'A']++;
    } else if (broken++ < 3) {
      // Printing stops after three broken lines, while broken goes on counting.
      ADD_FAILURE() << "broken line: [" << line << "]";
    }
  }
  EXPECT_EQ(0, broken);
  EXPECT_EQ(kLines, next[0]);
  EXPECT_EQ(kLines, next[1]);
}

// Text the program wrote through stdio before a log line stays before it,
// also when standard error is buffered; long messages are not cut.
TEST(WrapperLogTest, EarlierStdioTextFirstAndLongMessagesWhole) {
  // Longer than the 1024-byte buffer wrapper_log formats into first, so the message takes its
  // second, heap-allocated path.
  const std::string long_text(5000, 'y');
  lib_test::StderrCapture capture;
  // Static because stderr keeps using the buffer until the later setvbuf call, and a failure to
  // switch back must not leave it pointing into a dead stack frame.
  static char buffer[BUFSIZ];
  // With full buffering the text from fputs stays in memory, so it would come after the log line
  // if wrapper_log did not flush first.
  setvbuf(stderr, buffer, _IOFBF, sizeof(buffer));
  fputs("earlier text\n", stderr);
  int n = wrapper_log("%s", long_text.c_str());
  setvbuf(stderr, nullptr, _IONBF, 0);
  std::string text = capture.text();
  EXPECT_EQ(5000, n);
  const std::string prefix = "####-##-## ##:##:## (" + std::to_string(getpid()) + "): ";
  EXPECT_TRUE(matches("earlier text\n" + prefix + long_text + "\n", text)) << text.substr(0, 80);
}

}  // namespace

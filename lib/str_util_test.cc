/*
 * Checks the string helpers against tables of inputs and expected results, including the edges:
 * size 0, a full buffer, the limits of int, bytes above 127. Each loop prints the input with a
 * failure, so the failing row can be found. Only the time stamp test touches shared state, the TZ
 * variable, and it restores it.
 */
#include "lib/str_util.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "gtest/gtest.h"

namespace {

TEST(BoundedCopyTest, TruncatesAndTerminates) {
  static const struct {
    const char* src;
    size_t size;
    const char* stored;  // null: the buffer is left untouched
    size_t result;
  } cases[] = {
      {"abcdef", 4, "abc", 6}, {"abcdef", 0, nullptr, 6},
      {"abcdef", 1, "", 6},    {"abc", 4, "abc", 3},
      {"", 4, "", 0},
  };
  for (const auto& c : cases) {
    char buf[8];
    // The filler makes a stray write visible: with size 0 the eight X must all still be there, and
    // any terminator would show.
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(c.result, bounded_copy(buf, c.src, c.size)) << c.src << "/" << c.size;
    if (c.stored) {
      EXPECT_STREQ(c.stored, buf) << c.src << "/" << c.size;
    } else {
      EXPECT_EQ(std::string(8, 'X'), std::string(buf, 8)) << c.src << "/" << c.size;
    }
  }
}

TEST(BoundedAppendTest, AppendsWhatFits) {
  static const struct {
    const char* dst;
    const char* src;
    size_t size;
    const char* stored;
    size_t result;
  } cases[] = {
      {"ab", "cdef", 5, "abcd", 6}, {"ab", "cd", 8, "abcd", 4},
      {"ab", "cd", 0, "ab", 2},    // size 0: nothing appended
      {"abc", "de", 4, "abc", 5},  // already full
      {"", "xyz", 3, "xy", 3},
  };
  for (const auto& c : cases) {
    char buf[16];
    // The buffer is larger than any size in the table, so a write past the stated size is caught
    // as wrong text and does not damage the stack. In the first row, size 5 leaves room for 2
    // characters after "ab", giving "abcd" and the full length 6.
    strcpy(buf, c.dst);
    EXPECT_EQ(c.result, bounded_append(buf, c.src, c.size)) << c.dst << "+" << c.src;
    EXPECT_STREQ(c.stored, buf) << c.dst << "+" << c.src;
  }
}

TEST(StripSpacesTest, BothFormsTrimAsciiWhiteSpaceOnly) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {" \t\r\n\v\f", ""},
      {"", ""},
      {"x", "x"},
      {"\xe9 x \xe9", "\xe9 x \xe9"},                // bytes >= 128 are kept
      {" \xc2\xa0x\xc2\xa0 ", "\xc2\xa0x\xc2\xa0"},  // and stop trimming
  };
  for (const auto& c : cases) {
    char buf[32];
    strcpy(buf, c.in);
    // Each input goes through the buffer form and the std::string form, which must agree on the
    // same expected text.
    strip_spaces(buf);
    EXPECT_STREQ(c.out, buf) << "[" << c.in << "]";
    std::string s = c.in;
    strip_spaces(s);
    EXPECT_EQ(c.out, s) << "[" << c.in << "]";
  }
}

TEST(TimestampTextTest, FormatsLocalTimeAndDashesForZero) {
  EXPECT_STREQ("---", timestamp_text(0));
  const char* old_tz = getenv("TZ");
  // Copied, because setenv may invalidate the pointer getenv returned.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  // localtime_r need not look at TZ again by itself, so tzset makes the change take effect, here
  // and after the restore below.
  tzset();
  // The fraction .75 is dropped, not rounded up to the next second.
  EXPECT_STREQ("04-Nov-2013 17:23:05", timestamp_text(1383585785.75));
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(SplitWordsTest, RunsOfAsciiWhiteSpaceSeparate) {
  static const struct {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"qemu", {"qemu"}},
      {"  virtualbox \t qemu\n", {"virtualbox", "qemu"}},
      {"a\vb\fc\rd", {"a", "b", "c", "d"}},
      {"caf\xc3\xa9 x", {"caf\xc3\xa9", "x"}},  // bytes above 127 stay in their word
  };
  for (const auto& c : cases) EXPECT_EQ(split_words(c.text), c.words) << c.text;
}

TEST(LeadingIntTest, ReadsTheNumberAtTheStartOnly) {
  // The rows surround both limits of int. The smallest value is written as -2147483647 - 1 because
  // the literal 2147483648 does not fit in an int.
  const struct {
    const char* text;
    bool ok;
    int value;
    size_t used;
  } cases[] = {
      {"0", true, 0, 1},
      {"-112)", true, -112, 4},
      {"2147483647", true, 2147483647, 10},
      {"-2147483648 rest", true, -2147483647 - 1, 11},
      {"2147483648", false, 0, 0},
      {"-2147483649", false, 0, 0},
      {"99999999999999999999999", false, 0, 0},
      {"", false, 0, 0},
      {"-", false, 0, 0},
      {" 5", false, 0, 0},
      {"+5", false, 0, 0},
  };
  for (const auto& c : cases) {
    int value = 0;
    size_t used = 0;
    EXPECT_EQ(leading_int(c.text, value, &used), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
      EXPECT_EQ(used, c.used) << c.text;
    }
  }
}

TEST(LeadingIntsTest, NumbersWithTheirSeparators) {
  // In the failing rows the text ends early, lacks a number between separators, has another
  // separator, starts with a space or overflows. The last row has no separators and still needs
  // one number. For the third row, used is 15: 8 for "00:00:05", 1 for the dot, 6 for the digits.
  const struct {
    const char* text;
    const char* separators;
    bool ok;
    int values[4];
    size_t used;
  } cases[] = {
      {"7.1.4r165100", "..", true, {7, 1, 4}, 5},
      {"10.2.0\n", "..", true, {10, 2, 0}, 6},
      {"00:00:05.123456 Guest Log: x", "::.", true, {0, 0, 5, 123456}, 15},
      {"123:59:59.1", "::.", true, {123, 59, 59, 1}, 11},
      {"7.1", "..", false, {}, 0},
      {"7.1.", "..", false, {}, 0},
      {"7..1", "..", false, {}, 0},
      {"7:1:4", "..", false, {}, 0},
      {" 7.1.4", "..", false, {}, 0},
      {"7.1.99999999999", "..", false, {}, 0},
      {"", "", false, {}, 0},
  };
  for (const auto& c : cases) {
    int values[4] = {};
    size_t used = 0;
    EXPECT_EQ(leading_ints(c.text, c.separators, values, &used), c.ok) << c.text;
    // After a failure the output may be partly filled, so its contents are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(used, c.used) << c.text;
    // The bound is inclusive because there is one number more than there are separators.
    for (size_t i = 0; i <= strlen(c.separators); ++i) EXPECT_EQ(values[i], c.values[i]) << c.text;
  }
}

}  // namespace

#include "lib/log_text.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "gtest/gtest.h"

namespace {

using namespace std::string_literals;

TEST(LogSafeTest, ControlCharactersEscapedTabKept) {
  static const struct {
    std::string in, line, block;
  } cases[] = {
      {"plain text", "plain text", "plain text"},
      {"a\tb", "a\tb", "a\tb"},
      {"one\n2026-12-22 08:00:00 (1): forged", "one\\x0a2026-12-22 08:00:00 (1): forged",
       "one\n2026-12-22 08:00:00 (1): forged"},
      {"cr\r\n", "cr\\x0d\\x0a", "cr\\x0d\n"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"nul\0end"s, "nul\\x00end", "nul\\x00end"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f", "\\x01\\x1f\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // C1 controls: U+009B is a terminal's CSI, U+0085 a line end.
      {"\xc2\x9b"
       "2J\xc2\x85x\xc2\x80\xc2\x9f\xc2\xa0",
       "\\u009b2J\\u0085x\\u0080\\u009f\xc2\xa0", "\\u009b2J\\u0085x\\u0080\\u009f\xc2\xa0"},
      // Direction overrides and isolates; their neighbours U+2029, U+202F,
      // U+2065 and U+206A stay.
      {"a\xe2\x80\xae"
       "b\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "a\\u202eb\\u202a\\u2066\\u2069\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "a\\u202eb\\u202a\\u2066\\u2069\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // Bytes outside valid UTF-8: stray, truncated, overlong, surrogate,
      // past U+10FFFF; each byte escaped, the next character read anew.
      {"\xff \xc3 \xe2\x80 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xc3",
       "\\xff \\xc3 \\xe2\\x80 \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xc3",
       "\\xff \\xc3 \\xe2\\x80 \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xc3"},
      {"\xe2\x80\n", "\\xe2\\x80\\x0a", "\\xe2\\x80\n"},
      {"back\\slash %s", "back\\slash %s", "back\\slash %s"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.line, log_safe(c.in)) << c.line;
    EXPECT_EQ(c.block, log_safe_block(c.in)) << c.block;
  }
}

TEST(SysErrorTextTest, CallPathAndReason) {
  errno = ENOENT;
  EXPECT_EQ("open('/slot/vbox_job.xml'): "s + strerror(ENOENT),
            sys_error_text("open", "/slot/vbox_job.xml"));
  EXPECT_EQ(ENOENT, errno) << "errno is left for the caller";
  errno = EACCES;
  EXPECT_EQ("fcntl: "s + strerror(EACCES), sys_error_text("fcntl"));
  // A path from outside cannot forge a log line.
  EXPECT_EQ("rename('a\\x0a2026-01-01 00:00:00 (1): b'): "s + strerror(EXDEV),
            sys_error_text("rename", "a\n2026-01-01 00:00:00 (1): b", EXDEV));
  EXPECT_EQ("?: "s + strerror(EIO), sys_error_text(nullptr, "", EIO));
}

}  // namespace

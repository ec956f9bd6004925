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
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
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

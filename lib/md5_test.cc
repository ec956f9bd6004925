/*
 * Pins md5_string to known digests: first the RFC's suite, then inputs picked for their length or
 * for a byte that a C string cannot carry. Each check compares the whole text, so upper-case
 * digits would fail too.
 */
#include "lib/md5.h"

#include "gtest/gtest.h"

namespace {

TEST(Md5Test, Rfc1321Suite) {
  static const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.digest, md5_string(c.input)) << "input \"" << c.input << "\"";
  }
}

TEST(Md5Test, PaddingBoundariesAndBinaryBytes) {
  // 55, 56 and 64 bytes straddle the one/two padding block boundary; the
  // expected digests were computed independently (coreutils md5sum).
  EXPECT_EQ("ef1772b6dff9a122358552954ad0df65", md5_string(std::string(55, 'a')));
  // With 55 bytes, one marker byte and 8 length bytes give 64, exactly one block; 56 makes 65 and
  // needs a second.
  EXPECT_EQ("3b0c8ac703f828b04c6c197006d17218", md5_string(std::string(56, 'a')));
  EXPECT_EQ("014842d480b571495a4a0363793f7367", md5_string(std::string(64, 'a')));
  // The count-and-character constructor is needed: a "\0" literal would convert to an empty
  // string.
  EXPECT_EQ("93b885adfe0da089cdf634904fd59f71", md5_string(std::string(1, '\0')));
}

}  // namespace

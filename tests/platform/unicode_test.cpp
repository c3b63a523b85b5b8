#include "platform/unicode.h"

#include <gtest/gtest.h>

#include "platform/os_error.h"

namespace hollin {
namespace {

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
  EXPECT_EQ(unicode::trim(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(unicode::trim("\u3000\u00a0code\u2029"), "code");   // ideographic space, NBSP, paragraph sep
  EXPECT_EQ(unicode::trim("\u200bcode"), "\u200bcode");          // zero width space is not white space
  EXPECT_EQ(unicode::trim(""), "");
  EXPECT_EQ(unicode::trim("   "), "");
}

TEST(Unicode, LossyReplacesMaximalSubparts) {
  EXPECT_EQ(unicode::lossy("ok"), "ok");
  EXPECT_EQ(unicode::lossy("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(unicode::lossy("\xe2\x82"), "\uFFFD");            // truncated 3-byte sequence: one U+FFFD
  EXPECT_EQ(unicode::lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate: each byte
  EXPECT_EQ(unicode::lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
  EXPECT_FALSE(unicode::is_valid_utf8("\xc0\xaf"));
}

TEST(Unicode, LowerAndCount) {
  EXPECT_EQ(unicode::to_lower("PACK"), "pack");
  EXPECT_EQ(unicode::to_lower("\u0130"), "i\u0307");  // full lower-casing of dotted capital I
  EXPECT_EQ(unicode::scalar_count("z\u00e9\U0001F600"), 3u);
}

TEST(OsError, Text) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace hollin

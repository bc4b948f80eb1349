#include "utils/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

TEST(UnicodeText, TrimsWhiteSpaceOfEveryKindAtBothEnds) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\u00a0name\u3000", "name"},
      {"\u2003 a b \u2029", "a b"},
      {"\u200bname", "\u200bname"},  // a zero-width space is not white space
      {"name\xff ", "name\xff"},     // a stray byte stays
      {"\xc2", "\xc2"},              // a cut sequence is not white space
      {" \xe3\x80", "\xe3\x80"},
  };
  for (const Row& row : rows) EXPECT_EQ(TrimUnicodeSpace(row.in), row.out) << row.in;
}

TEST(UnicodeText, WellFormedUtf8) {
  struct Row {
    std::string text;
    bool ok;
  };
  const Row rows[] = {
      {"", true},
      {"plain", true},
      {"caf\u00e9 \u6f22 \U0001F600", true},
      {std::string("a\0b", 3), true},  // a zero byte is well-formed; callers check it themselves
      {"\xff", false},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe6\xbc", false},          // cut short
  };
  for (const Row& row : rows) EXPECT_EQ(IsWellFormedUtf8(row.text), row.ok) << row.text;
}

}  // namespace
}  // namespace utils

/*
 * Trims white space from UTF-8 text and checks whether text is well-formed. Both public functions
 * walk the bytes through Decode, which reports a length of 0 for a malformed sequence; trimming
 * stops there, and the check fails there.
 */
#include "utils/unicode_text.h"

#include <cstdint>

namespace utils {

namespace {

// Decodes the code point at `i`; its length in `n`, 0 when malformed.
char32_t Decode(std::string_view s, std::size_t i, std::size_t& n) {
  n = 0;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    n = 1;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed, and this test keeps the loop below
  // inside the text.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms through `min`: C0 AF decodes to 0x2F, below the 0x80 a two-byte form
  // must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  n = len;
  return cp;
}

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the white-space code point ending at `end`, 0 when none.
std::size_t SpaceEndingAt(std::string_view s, std::size_t end) {
  // Tries one to four bytes back. For E3 80 80, lengths 1 and 2 start on continuation bytes and
  // fail; length 3 decodes to U+3000.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::size_t n = 0;
    char32_t c = Decode(s, end - len, n);
    if (n == len) return IsWhiteSpace(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = 0;
    char32_t c = Decode(text, begin, n);
    if (n == 0 || !IsWhiteSpace(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = SpaceEndingAt(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

bool IsWellFormedUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 0;
    (void)Decode(text, i, n);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace utils

// Small UTF-8 text checks for names the user types.
#ifndef ZEL_UTILS_UNICODE_TEXT_H_
#define ZEL_UTILS_UNICODE_TEXT_H_

#include <string_view>

namespace utils {

// The text without Unicode white space (the White_Space property) at
// either end. Bytes that are not well-formed UTF-8 are never white space.
std::string_view TrimUnicodeSpace(std::string_view text);

// Whether the text is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool IsWellFormedUtf8(std::string_view text);

}  // namespace utils

#endif  // ZEL_UTILS_UNICODE_TEXT_H_

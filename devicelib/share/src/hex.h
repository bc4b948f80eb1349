// Hexadecimal text of byte strings, for scenario files, logs and the zelhid
// tool. Header-only so the tool, which sees only the C interface, shares it.
#ifndef ZEL_DEVICELIB_SHARE_SRC_HEX_H_
#define ZEL_DEVICELIB_SHARE_SRC_HEX_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devicelib {

// Pairs of hex digits; spaces, tabs, newlines and ':' between pairs are
// ignored. Nothing on an odd digit count or another character.
inline std::optional<std::vector<uint8_t>> ParseHex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':') {
      if (high >= 0) return std::nullopt;
      continue;
    }
    int value = digit(c);
    if (value < 0) return std::nullopt;
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + value));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return bytes;
}

inline std::string ToHex(const uint8_t* data, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }

}  // namespace devicelib

#endif  // ZEL_DEVICELIB_SHARE_SRC_HEX_H_

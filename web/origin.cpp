/*
 * Reads the scheme off an Origin header value by hand and tests it for "file".
 */
#include "web/origin.h"

#include <cctype>

namespace web {

std::optional<std::string> OriginScheme(std::string_view origin) {
  if (origin.empty()) return std::nullopt;
  for (char c : origin) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return std::nullopt;
  }
  if (origin.front() == '/') return std::string();
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (!std::isalpha(static_cast<unsigned char>(origin.front()))) return std::nullopt;
  std::size_t i = 1;
  while (i < origin.size()) {
    const auto u = static_cast<unsigned char>(origin[i]);
    if (std::isalnum(u) || u == '+' || u == '-' || u == '.') {
      ++i;
      continue;
    }
    break;
  }
  // The scheme characters must end at a colon: "null" and "evil.example" run to their end without
  // one and are refused.
  if (i >= origin.size() || origin[i] != ':') return std::nullopt;
  std::string scheme(origin.substr(0, i));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

bool IsFileOrigin(std::string_view origin) {
  std::optional<std::string> scheme = OriginScheme(origin);
  // Both a missing scheme and the empty one of a rooted path give false.
  return scheme && *scheme == "file";
}

}  // namespace web

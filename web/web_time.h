// The date format of HTTP headers and cookies: "Sun, 06 Nov 1994 08:49:37 GMT".
#ifndef ZEL_WEB_WEB_TIME_H_
#define ZEL_WEB_WEB_TIME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// The time (Unix seconds, taken as UTC) in the web date format. Day and
// month names are the English ones whatever the process locale.
std::string WebTime(std::int64_t unix_seconds);

// The current time in the web date format; cached per second because every
// answer carries it.
std::string WebTimeNow();

// Reads a date in any of the three formats HTTP allows (the web date format,
// the obsolete RFC 850 form and the C asctime form).
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace web

#endif  // ZEL_WEB_WEB_TIME_H_

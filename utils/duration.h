// Duration texts such as "15m", "24h", "1h30m", "-1.5s", "300ms".
#ifndef ZEL_UTILS_DURATION_H_
#define ZEL_UTILS_DURATION_H_

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace utils {

// An optional sign, then "0" or one or more groups of a decimal number
// (digits with an optional fraction) and a unit: "ns", "us" (or with the
// micro sign), "ms", "s", "m", "h". Errors end with the whole text:
// "time: invalid duration <text>", "time: missing unit in duration <text>",
// "time: unknown unit <unit> in duration <text>".
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace utils

#endif  // ZEL_UTILS_DURATION_H_

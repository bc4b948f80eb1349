/*
 * Checks ParseDuration against two tables: texts that must parse to an exact nanosecond count, and
 * texts that must fail with an exact message. Both tests walk their rows in a loop with EXPECT
 * checks, so a bad row is reported with its text and the later rows still run. The expected values
 * are built from integer constants, so no floating-point rounding enters on the expected side.
 */
#include "utils/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace utils {
namespace {

using std::chrono::nanoseconds;
// Nanoseconds per millisecond, second, minute and hour, in 64 bits because even 5 * kS is
// 5000000000 and does not fit in 32.
constexpr std::int64_t kMs = 1000000, kS = 1000 * kMs, kM = 60 * kS, kH = 60 * kM;

TEST(ParseDuration, ValidTexts) {
  struct Row {
    const char* text;
    std::int64_t ns;
  };
  // Several rows sit on a precision edge. 0.3333333333333333333h is a hair under 20 minutes, and
  // cutting off the fraction would give 1199999999999 instead of 1200000000000. 2^53 + 1 cannot be
  // held by a double, so whole numbers must stay integers. The lowest value has a magnitude one
  // above the highest, so it is valid only with its minus sign.
  const Row rows[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"1478s", 1478 * kS},
      {"5.6s", 5600 * kMs},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"1.004s", 1004 * kMs},
      {"100.00100s", 100 * kS + 1 * kMs},
      {"10ns", 10},
      {"11us", 11000},
      {"12\xC2\xB5s", 12000},
      {"12\xCE\xBCs", 12000},
      {"13ms", 13 * kMs},
      {"15m", 15 * kM},
      {"24h", 24 * kH},
      {"3h30m", 3 * kH + 30 * kM},
      {"10.5s4m", 4 * kM + 10500 * kMs},
      {"-2m3.4s", -(2 * kM + 3400 * kMs)},
      {"1h2m3s4ms5us6ns", kH + 2 * kM + 3 * kS + 4 * kMs + 5000 + 6},
      {"39h9m14.425s", 39 * kH + 9 * kM + 14425 * kMs},
      {"0.3333333333333333333h", 20 * kM},
      {"9007199254740993ns", (std::int64_t{1} << 53) + 1},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<std::int64_t>::max()},
      {"9223372036s854ms775us807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775.808us", std::numeric_limits<std::int64_t>::min()},
      {"0.100000000000000000000h", 6 * kM},
      {"0.830103483285477580700h", 49 * kM + 48 * kS + 372539827},
  };
  for (const Row& row : rows) {
    auto parsed = ParseDuration(row.text);
    EXPECT_TRUE(parsed.ok()) << row.text << ": " << parsed.error.message();
    EXPECT_EQ(parsed.value, nanoseconds(row.ns)) << row.text;
  }
}

TEST(ParseDuration, ErrorTexts) {
  struct Row {
    const char* text;
    const char* error;
  };
  // A unit runs up to the next digit or dot, so "1h 2m" reports the unit "h " with its space.
  // 3000000h is 1.08e19 ns, above the 64-bit limit of about 9.22e18.
  const Row rows[] = {
      {"", "time: invalid duration "},
      {"3", "time: missing unit in duration 3"},
      {"-15", "time: missing unit in duration -15"},
      {"-", "time: invalid duration -"},
      {"s", "time: invalid duration s"},
      {".", "time: invalid duration ."},
      {"-.", "time: invalid duration -."},
      {".s", "time: invalid duration .s"},
      {"+.s", "time: invalid duration +.s"},
      {"1d", "time: unknown unit d in duration 1d"},
      {"1h 2m", "time: unknown unit h  in duration 1h 2m"},
      {"15M", "time: unknown unit M in duration 15M"},
      {"\x85\x85", "time: invalid duration \x85\x85"},
      {"9223372036854775808ns", "time: invalid duration 9223372036854775808ns"},
      {"9223372036854775.808us", "time: invalid duration 9223372036854775.808us"},
      {"-9223372036854775809ns", "time: invalid duration -9223372036854775809ns"},
      {"3000000h", "time: invalid duration 3000000h"},
      {"99999999999999999999s", "time: invalid duration 99999999999999999999s"},
  };
  for (const Row& row : rows) {
    auto parsed = ParseDuration(row.text);
    EXPECT_FALSE(parsed.ok()) << row.text;
    EXPECT_EQ(parsed.error.message(), row.error) << row.text;
  }
}

}  // namespace
}  // namespace utils

/*
 * Turns a duration text into a signed count of nanoseconds. ParseDuration strips the sign, then
 * works through the rest group by group: the helpers consume digits from the front of a shared
 * string_view, and the unit found after them scales the number before it is added to an unsigned
 * total. The sign is applied last. Groups may repeat and come in any order, so "1m1h" and "1s1s"
 * parse.
 */
#include "utils/duration.h"

#include <cstdint>
#include <string>

namespace utils {
namespace {

// The magnitude is kept unsigned up to and including 2^63, because the most negative int64 needs
// that value; ParseDuration refuses it for positive results.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // one past the largest positive duration

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

base::Error Invalid(std::string_view text) { return base::Error("time: invalid duration " + std::string(text)); }

// Digits at the front of s, consumed. False on overflow.
bool LeadingInt(std::string_view* s, std::uint64_t* value) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    // Checked before multiplying, so x * 10 plus a digit cannot wrap the unsigned type.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>((*s)[i] - '0');
    if (x > kLimit) return false;
  }
  s->remove_prefix(i);
  *value = x;
  return true;
}

// Digits after a decimal point: their value and the power of ten to divide
// by. Digits beyond what 63 bits hold are consumed and ignored.
void LeadingFraction(std::string_view* s, std::uint64_t* value, double* scale) {
  std::uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    // Keeps consuming without touching x or sc, so the two still match and the unit scan starts
    // after the last digit.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>((*s)[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    sc *= 10;
  }
  s->remove_prefix(i);
  *value = x;
  *scale = sc;
}

bool UnitNanoseconds(std::string_view unit, std::uint64_t* ns) {
  struct Unit {
    std::string_view name;
    std::uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // micro sign
      {"\xCE\xBCs", 1000},  // Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      *ns = u.ns;
      return true;
    }
  }
  return false;
}

}  // namespace

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  std::uint64_t total = 0;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero alone may lack a unit, with or without a sign; "00" goes on to the loop and fails there
  // for its missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(text);

  while (!s.empty()) {
    if (!(s.front() == '.' || IsDigit(s.front()))) return Invalid(text);

    const std::size_t before_int = s.size();
    std::uint64_t whole = 0;
    if (!LeadingInt(&s, &whole)) return Invalid(text);
    const bool had_int = s.size() != before_int;

    std::uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      const std::size_t before_fraction = s.size();
      LeadingFraction(&s, &fraction, &scale);
      had_fraction = s.size() != before_fraction;
    }
    // Either side of the point may be empty, as in "1.s" or ".5s", but not both.
    if (!had_int && !had_fraction) return Invalid(text);

    // The unit runs to the next digit or point, so in "1h-5m" it is "h-", which is unknown.
    std::size_t unit_length = 0;
    while (unit_length < s.size() && s[unit_length] != '.' && !IsDigit(s[unit_length])) ++unit_length;
    if (unit_length == 0) return base::Error("time: missing unit in duration " + std::string(text));
    const std::string_view unit_text = s.substr(0, unit_length);
    s.remove_prefix(unit_length);
    std::uint64_t unit = 0;
    if (!UnitNanoseconds(unit_text, &unit)) {
      return base::Error("time: unknown unit " + std::string(unit_text) + " in duration " + std::string(text));
    }

    // Dividing avoids a wrapped product: for hours the quotient is 2562047, so "2562048h" is
    // refused.
    if (whole > kLimit / unit) return Invalid(text);
    std::uint64_t value = whole * unit;
    // For "1.5h", fraction is 5 and scale 10, which adds 1.8e12 ns; the cast drops any part below
    // one nanosecond.
    if (fraction > 0) {
      // A double is exact enough here: at most 3.6e12 ns come from a fraction.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (value > kLimit) return Invalid(text);
    }
    total += value;
    if (total > kLimit) return Invalid(text);
  }
  if (negative) {
    // -2^63 is representable; 0 - total in two's complement.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  }
  if (total > kLimit - 1) return Invalid(text);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace utils

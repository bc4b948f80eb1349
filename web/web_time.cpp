/*
 * Turns Unix seconds into the date text of HTTP headers and back. Writing breaks the time down in
 * UTC and takes the names from fixed English tables. Reading picks one of three layouts by the
 * position of the first comma, then consumes a string_view from the front with small helpers that
 * return false at the first mismatch. The fields gather in a std::tm, whose years count from 1900
 * and months from 0.
 */
#include "web/web_time.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <ctime>

namespace web {
namespace {

// Indexed by tm_wday, where 0 is Sunday, so the order matters.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int MonthIndex(std::string_view name) {
  for (int i = 0; i < 12; ++i) {
    if (name == kMonths[i]) return i;
  }
  return -1;
}

// Takes exactly `digits` digits off the front of `s`; on failure both `s` and `*out` are left as
// they were.
bool ReadNumber(std::string_view& s, int digits, int* out) {
  if (s.size() < static_cast<std::size_t>(digits)) return false;
  int v = 0;
  for (int i = 0; i < digits; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(digits);
  *out = v;
  return true;
}

bool Expect(std::string_view& s, std::string_view what) {
  // substr cuts at the end of `s`, so a text that is too short simply compares unequal.
  if (s.substr(0, what.size()) != what) return false;
  s.remove_prefix(what.size());
  return true;
}

bool ReadClock(std::string_view& s, std::tm* tm) {
  return ReadNumber(s, 2, &tm->tm_hour) && Expect(s, ":") && ReadNumber(s, 2, &tm->tm_min) &&
         Expect(s, ":") && ReadNumber(s, 2, &tm->tm_sec);
}

// The match is case-sensitive: "Nov" gives 10, "nov" fails.
bool ReadMonth(std::string_view& s, std::tm* tm) {
  if (s.size() < 3) return false;
  tm->tm_mon = MonthIndex(s.substr(0, 3));
  s.remove_prefix(3);
  return tm->tm_mon >= 0;
}

}  // namespace

std::string WebTime(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The zone is always UTC here, which the format writes as "GMT".
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string WebTimeNow() {
  // Each thread has its own copy, so no lock is needed.
  thread_local std::int64_t cached_second = -1;
  thread_local std::string cached;
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  if (now != cached_second) {
    cached = WebTime(now);
    cached_second = now;
  }
  return cached;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  std::tm tm{};
  std::string_view s = text;
  std::size_t comma = s.find(',');
  if (comma == 3) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    s.remove_prefix(4);
    if (!Expect(s, " ") || !ReadNumber(s, 2, &tm.tm_mday) || !Expect(s, " ") || !ReadMonth(s, &tm) ||
        !Expect(s, " ") || !ReadNumber(s, 4, &tm.tm_year) || !Expect(s, " ") || !ReadClock(s, &tm) ||
        !Expect(s, " GMT") || !s.empty()) {
      return std::nullopt;
    }
    tm.tm_year -= 1900;
  } else if (comma != std::string_view::npos) {
    // Sunday, 06-Nov-94 08:49:37 GMT
    s.remove_prefix(comma + 1);
    int year = 0;
    if (!Expect(s, " ") || !ReadNumber(s, 2, &tm.tm_mday) || !Expect(s, "-") || !ReadMonth(s, &tm) ||
        !Expect(s, "-") || !ReadNumber(s, 2, &year) || !Expect(s, " ") || !ReadClock(s, &tm) ||
        !Expect(s, " GMT") || !s.empty()) {
      return std::nullopt;
    }
    // Two-digit years from 70 on belong to the 1900s, lower ones to the 2000s: 94 stays 94 (1994),
    // 25 becomes 125 (2025).
    tm.tm_year = year < 70 ? year + 100 : year;
  } else {
    // Sun Nov  6 08:49:37 1994
    if (s.size() < 4) return std::nullopt;
    // Skips the weekday and its space unread; the date alone fixes the result.
    s.remove_prefix(4);
    if (!ReadMonth(s, &tm) || !Expect(s, " ")) return std::nullopt;
    // This form pads a one-digit day with a space, as in "Nov  6", so after the extra space a
    // single digit is read.
    if (!s.empty() && s.front() == ' ') {
      s.remove_prefix(1);
      if (!ReadNumber(s, 1, &tm.tm_mday)) return std::nullopt;
    } else if (!ReadNumber(s, 2, &tm.tm_mday)) {
      return std::nullopt;
    }
    if (!Expect(s, " ") || !ReadClock(s, &tm) || !Expect(s, " ") || !ReadNumber(s, 4, &tm.tm_year) ||
        !s.empty()) {
      return std::nullopt;
    }
    tm.tm_year -= 1900;
  }
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace web

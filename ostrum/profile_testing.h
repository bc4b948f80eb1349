// For tests of the profile output: the records with their time stamps
// masked, so the rest can be compared exactly.
#ifndef ZEL_OSTRUM_PROFILE_TESTING_H_
#define ZEL_OSTRUM_PROFILE_TESTING_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrum::testing {

// Every "time: DIGITS" becomes "time: T"; the numbers are appended to
// `times` when given. A "time: " without digits stays as it is.
inline std::string MaskProfileTimes(std::string_view text, std::vector<std::int64_t>* times = nullptr) {
  constexpr std::string_view kField = "time: ";
  std::string masked;
  std::size_t at = 0;
  for (;;) {
    std::size_t found = text.find(kField, at);
    if (found == std::string_view::npos) break;
    std::size_t digits = found + kField.size();
    std::size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    masked.append(text.substr(at, digits - at));
    if (end > digits) {
      masked += 'T';
      if (times != nullptr) times->push_back(std::stoll(std::string(text.substr(digits, end - digits))));
    }
    at = end;
  }
  masked.append(text.substr(at));
  return masked;
}

}  // namespace ostrum::testing

#endif  // ZEL_OSTRUM_PROFILE_TESTING_H_

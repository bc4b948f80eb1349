// The place in the source that logs: std::source_location where the standard
// library provides it, and the same interface from the compiler's builtins
// where it does not (clang 14 with this platform's library, used for the
// fuzz builds).
#ifndef ZEL_LOGGER_SOURCE_LOCATION_H_
#define ZEL_LOGGER_SOURCE_LOCATION_H_

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
namespace logger {
using SourceLocation = std::source_location;
}  // namespace logger
#else
#include <cstdint>
namespace logger {
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
};
}  // namespace logger
#endif

#endif  // ZEL_LOGGER_SOURCE_LOCATION_H_

// The clock service.
#ifndef ZEL_UTILS_TIME_UTILS_H_
#define ZEL_UTILS_TIME_UTILS_H_

#include <cstdint>

namespace utils {

class ITimeUtils {
 public:
  virtual ~ITimeUtils() = default;
  // The current time in whole seconds since 1970-01-01 00:00:00 UTC.
  virtual std::int64_t GetUTC() = 0;
};

class TimeUtilsModel : public ITimeUtils {
 public:
  std::int64_t GetUTC() override;
};

}  // namespace utils

#endif  // ZEL_UTILS_TIME_UTILS_H_

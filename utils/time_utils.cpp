/*
 * Reads the system clock and cuts the result to whole seconds.
 */
#include "utils/time_utils.h"

#include <chrono>

namespace utils {

std::int64_t TimeUtilsModel::GetUTC() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace utils

// The library's own small log: one line per message on standard error, or
// into a sink that a test installs. The library links nothing of the
// service, so it cannot use the service's logger.
#ifndef ZEL_DEVICELIB_SHARE_SRC_LOG_H_
#define ZEL_DEVICELIB_SHARE_SRC_LOG_H_

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace devicelib {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

using LogSink = std::function<void(LogLevel, std::string_view)>;

void Log(LogLevel level, std::string_view message);

template <typename... Args>
void Logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  Log(level, fmt::format(format, std::forward<Args>(args)...));
}

// Replaces where messages go (an empty sink restores standard error).
void SetLogSink(LogSink sink);

}  // namespace devicelib

#endif  // ZEL_DEVICELIB_SHARE_SRC_LOG_H_

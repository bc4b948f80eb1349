// Where the web framework's log lines go.
//
// The framework writes through one process-wide sink so that the service
// core can route its lines into the levelled logger once that is set up;
// until then they go to standard error at the error level and above. Every
// message the framework passes already ends in "\r\n".
//
// Thread-safety: Log and LogEnabled may be called from any thread;
// SetLogSink is meant for start-up, before the server runs.
#ifndef ZEL_WEB_LOG_H_
#define ZEL_WEB_LOG_H_

#include <functional>
#include <string_view>

#include "logger/source_location.h"

namespace web {

enum class LogLevel { kFinest, kFine, kDebug, kTrace, kInfo, kWarning, kError, kCritical };

// `where` is the place in the framework that logged the line.
using LogSink =
    std::function<void(LogLevel level, std::string_view message, const logger::SourceLocation& where)>;

// Replaces the sink; lines below min_level are dropped before they are
// formatted. A null sink restores the standard-error default.
void SetLogSink(LogSink sink, LogLevel min_level);

// Whether a line at this level would reach the sink (callers test it before
// building an expensive message).
bool LogEnabled(LogLevel level);

void Log(LogLevel level, std::string_view message,
         const logger::SourceLocation& where = logger::SourceLocation::current());

}  // namespace web

#endif  // ZEL_WEB_LOG_H_

/*
 * Routes each message to the installed sink or, without one, to standard error with debug messages
 * dropped. One mutex guards both the choice of sink and the call into it.
 */
#include "devicelib/share/src/log.h"

#include <cstdio>
#include <mutex>

namespace devicelib {
namespace {

std::mutex& SinkMutex() {
  // Allocated once and not freed, so logging still works while other static objects are being
  // destroyed.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

LogSink& Sink() {
  static LogSink* sink = new LogSink();
  return *sink;
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kError: return "error";
  }
  return "?";
}

}  // namespace

void Log(LogLevel level, std::string_view message) {
  try {
    // Held while the sink runs, so a sink must not call Log or SetLogSink itself.
    std::lock_guard<std::mutex> hold(SinkMutex());
    if (Sink()) {
      Sink()(level, message);
      return;
    }
    if (level == LogLevel::kDebug) return;
    std::fprintf(stderr, "libZELdevice %s: %.*s\n", LevelName(level), static_cast<int>(message.size()),
                 message.data());
  } catch (...) {
    // Logging never fails the caller.
  }
}

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> hold(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace devicelib

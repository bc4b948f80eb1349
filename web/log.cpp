/*
 * Passes log lines to one process-wide sink, or to standard error while none is set. The threshold
 * is an atomic, so a dropped line takes no lock; the sink is swapped and fetched under a mutex.
 */
#include "web/log.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace web {
namespace {

struct SinkState {
  LogSink sink;
  LogLevel min_level;
};

std::atomic<int> g_min_level{static_cast<int>(LogLevel::kError)};
std::mutex g_mutex;
std::shared_ptr<const SinkState> g_state;  // guarded by g_mutex

void WriteToStandardError(LogLevel, std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
}

}  // namespace

void SetLogSink(LogSink sink, LogLevel min_level) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (sink) {
    g_state = std::make_shared<const SinkState>(SinkState{std::move(sink), min_level});
    g_min_level.store(static_cast<int>(min_level));
  } else {
    g_state.reset();
    g_min_level.store(static_cast<int>(LogLevel::kError));
  }
}

bool LogEnabled(LogLevel level) {
  return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

void Log(LogLevel level, std::string_view message, const logger::SourceLocation& where) {
  if (!LogEnabled(level)) return;
  std::shared_ptr<const SinkState> state;
  {
    // Only the pointer is copied under the lock. The sink runs outside it, so it may log in turn,
    // and the copy keeps it alive if SetLogSink replaces it meanwhile.
    std::lock_guard<std::mutex> lock(g_mutex);
    state = g_state;
  }
  if (state) {
    state->sink(level, message, where);
  } else {
    WriteToStandardError(level, message);
  }
}

}  // namespace web

// The interpreter log. Every line goes to standard output exactly as
// formatted, then to each extra sink that a host appended to `loggers` (the
// service core appends the one that writes the interpreter's log file).
#ifndef ZEL_OSTRUM_LOG_H_
#define ZEL_OSTRUM_LOG_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>

namespace ostrum {

// A sink receives the formatted text of one log call and adds its own line
// decoration. Sinks may be called from several tasks at once.
using LogSink = std::function<void(std::string_view message)>;

// The extra sinks, in the order they were appended. Appending is safe from
// any task at any time; nothing removes a sink. Walking the list takes no
// lock, so logging never waits for an append.
class LogSinks {
 public:
  constexpr LogSinks() = default;
  void Append(LogSink sink);
  std::size_t Count() const;
  // Calls every sink with the message, in order.
  void Send(std::string_view message) const;

 private:
  struct Node {
    LogSink sink;
    std::atomic<Node*> next{nullptr};
  };
  std::atomic<Node*> head_{nullptr};
};

extern LogSinks loggers;

// printf-style: writes the formatted text to standard output (no prefix, no
// added newline) and hands it to every sink.
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a text that is already formatted.
void LogText(std::string_view text);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_LOG_H_

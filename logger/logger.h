// The process-wide levelled logger.
//
// Every module logs through the free functions below (Debug, Info, Warn,
// Error, Critical and the rarer Finest, Fine, Trace). A record goes to every
// filter whose minimum level is at or below the record's level; a filter is
// a name, a minimum level and a writer. Writers that touch files, the
// console or the network take the record over a queue and do their work on
// a task of their own, so a log call costs the caller the formatting of its
// message and a queue push.
//
// Until Initialize() (setup.h) runs, a default console writer shows every
// record from debug level up.
//
// Formatting uses fmt's "{}" placeholders; the format text is checked at
// compile time. A message that is already a finished text goes through
// Log(level, text), never as a format, so braces in it are harmless.
#ifndef ZEL_LOGGER_LOGGER_H_
#define ZEL_LOGGER_LOGGER_H_

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include "logger/source_location.h"
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace logger {

enum class Level : int {
  kFinest = 0,
  kFine,
  kDebug,
  kTrace,
  kInfo,
  kWarning,
  kError,
  kCritical,
};

// "FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT".
std::string_view ShortName(Level level);

// One log record. function points at text of static storage (the compiler's
// name of the logging function, as logger::SourceLocation gives it).
struct Record {
  Level level = Level::kDebug;
  std::chrono::system_clock::time_point time;
  std::string_view function;
  std::uint_least32_t line = 0;
  std::string message;

  // The record's source: the qualified name of the function that logged, a
  // colon and the line number ("utils::LogStack:42").
  std::string Source() const;
};

// The qualified function name inside a compiler's function signature:
// "void ns::Type::Run(int) const" gives "ns::Type::Run".
std::string_view QualifiedFunctionName(std::string_view signature);

// Where records go. LogWrite may be called from any task at once.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void LogWrite(const std::shared_ptr<const Record>& record) = 0;
  // Stops taking records; what was handed over before is still written.
  virtual void Close() = 0;
  // Waits until every record handed over so far is written (or dropped).
  // False when the time ran out first.
  virtual bool Flush(std::chrono::milliseconds timeout) = 0;
};

// Adds a filter. A filter whose name exists already is replaced (its old
// writer is closed).
void AddFilter(std::string name, Level level, std::shared_ptr<Writer> writer);

// Closes every writer and removes every filter; records logged afterwards go
// nowhere until a filter is added.
void CloseAllFilters();

// The names of the current filters, in the order they were added.
std::string FilterNames();

// Waits for every writer to write what it holds; false on time-out.
bool Flush(std::chrono::milliseconds timeout = std::chrono::seconds(2));
// The same for the console and file writers only: what forwards records
// over the network is not waited for.
bool FlushLocal(std::chrono::milliseconds timeout);

// True when some filter takes records of this level.
bool Enabled(Level level);

// Hands a finished record text to the filters.
void Write(Level level, const logger::SourceLocation& where, std::string message);

// A format text together with the place that logs; implicit from a literal.
template <typename... Args>
struct FormatAt {
  fmt::format_string<Args...> format;
  logger::SourceLocation where;

  template <typename Text>
    requires std::is_convertible_v<const Text&, std::string_view>
  consteval FormatAt(const Text& text,  // NOLINT: implicit on purpose
                     logger::SourceLocation w = logger::SourceLocation::current())
      : format(text), where(w) {}
};

template <typename... Args>
void Emit(Level level, const FormatAt<Args...>& f, Args&&... args) {
  if (!Enabled(level)) return;
  Write(level, f.where, fmt::vformat(f.format, fmt::make_format_args(args...)));
}

// A finished text (no formatting).
inline void Log(Level level, std::string message,
                const logger::SourceLocation& where = logger::SourceLocation::current()) {
  if (!Enabled(level)) return;
  Write(level, where, std::move(message));
}

template <typename... Args>
void Finest(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Emit<Args...>(Level::kFinest, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Fine(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Emit<Args...>(Level::kFine, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Debug(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Emit<Args...>(Level::kDebug, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Trace(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Emit<Args...>(Level::kTrace, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Emit<Args...>(Level::kInfo, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Emit<Args...>(Level::kWarning, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Emit<Args...>(Level::kError, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Critical(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Emit<Args...>(Level::kCritical, f, std::forward<Args>(args)...);
}

}  // namespace logger

#endif  // ZEL_LOGGER_LOGGER_H_

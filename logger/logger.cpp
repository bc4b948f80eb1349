/*
 * Keeps the process-wide list of filters and sends each record to those that accept its level. A
 * log call first asks Enabled, which reads one atomic; Write then builds a shared record, and
 * Dispatch hands it to the writers under a shared lock. Changes to the list take the lock
 * exclusively and recompute the cached minimum before releasing it. Writers are closed and flushed
 * outside the lock, because their tasks may be logging meanwhile.
 */
#include "logger/logger.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "logger/cloud_log_writer.h"
#include "logger/writers.h"

namespace logger {
namespace {

struct Filter {
  std::string name;
  Level level;
  std::shared_ptr<Writer> writer;
};

class Registry {
 public:
  Registry() {
    // The logging library's default: everything from debug up on the console
    // until the configured writers replace it.
    filters_.push_back({"stdout", Level::kDebug, std::make_shared<ConsoleWriter>()});
    UpdateMinimum();
    // Records still queued when the program ends normally are written out.
    std::atexit([] { FlushLocal(std::chrono::seconds(1)); });
  }

  bool Enabled(Level level) const {
    return static_cast<int>(level) >= minimum_.load(std::memory_order_relaxed);
  }

  // LogWrite runs with mu_ held shared, so a writer must not add or close filters from inside it:
  // that would wait for its own lock.
  void Dispatch(const std::shared_ptr<const Record>& record) {
    std::shared_lock lock(mu_);
    for (const Filter& f : filters_) {
      if (record->level >= f.level) f.writer->LogWrite(record);
    }
  }

  // A replaced filter keeps its place in the list, and with it its position in Names.
  void Add(std::string name, Level level, std::shared_ptr<Writer> writer) {
    std::shared_ptr<Writer> replaced;
    {
      std::unique_lock lock(mu_);
      bool found = false;
      for (Filter& f : filters_) {
        if (f.name == name) {
          replaced = std::move(f.writer);
          f.level = level;
          f.writer = std::move(writer);
          found = true;
          break;
        }
      }
      if (!found) filters_.push_back({std::move(name), level, std::move(writer)});
      UpdateMinimum();
    }
    // Closed outside the lock: a writer's task may itself be logging.
    if (replaced) replaced->Close();
  }

  void CloseAll() {
    std::vector<Filter> old;
    {
      std::unique_lock lock(mu_);
      old.swap(filters_);
      // With no filters left the minimum becomes 8, so Enabled turns down even kCritical (7).
      UpdateMinimum();
    }
    for (Filter& f : old) f.writer->Close();
  }

  // Returns a copy so that a flush can wait without holding mu_; the shared pointers keep the
  // writers alive if a filter is removed meanwhile.
  std::vector<std::shared_ptr<Writer>> Writers() const {
    std::shared_lock lock(mu_);
    std::vector<std::shared_ptr<Writer>> writers;
    for (const Filter& f : filters_) writers.push_back(f.writer);
    return writers;
  }

  std::string Names() const {
    std::shared_lock lock(mu_);
    std::string names;
    for (const Filter& f : filters_) {
      if (!names.empty()) names += ",";
      names += f.name;
    }
    return names;
  }

 private:
  // Called with mu_ held exclusively.
  void UpdateMinimum() {
    // Starts one above kCritical; filters at kInfo (4) and kError (6) bring it down to 4.
    int minimum = static_cast<int>(Level::kCritical) + 1;
    for (const Filter& f : filters_) minimum = std::min(minimum, static_cast<int>(f.level));
    minimum_.store(minimum, std::memory_order_relaxed);
  }

  mutable std::shared_mutex mu_;
  std::vector<Filter> filters_;
  // Lowest level of the filters, kept so that a disabled log call takes no lock. Relaxed order is
  // enough, as Dispatch compares levels again under mu_.
  std::atomic<int> minimum_{0};
};

// Never destroyed: tasks may log while the process ends.
Registry& TheRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

std::string_view ShortName(Level level) {
  switch (level) {
    case Level::kFinest: return "FNST";
    case Level::kFine: return "FINE";
    case Level::kDebug: return "DEBG";
    case Level::kTrace: return "TRAC";
    case Level::kInfo: return "INFO";
    case Level::kWarning: return "WARN";
    case Level::kError: return "EROR";
    case Level::kCritical: return "CRIT";
  }
  return "????";
}

// In "std::vector<std::pair<int, int> > ns::Type::Items() const" the end is the "(" after Items.
// The blanks inside the angle brackets are at depth 2 and 1, so the start is after the blank
// before ns. Without a "(" the name runs to the end of the text.
std::string_view QualifiedFunctionName(std::string_view signature) {
  // The name ends at the parameter list: the first "(" outside template
  // arguments. It starts after the last blank before that, which separates
  // it from the return type.
  int angle_depth = 0;
  std::size_t end = signature.size();
  for (std::size_t i = 0; i < signature.size(); ++i) {
    char c = signature[i];
    if (c == '<') {
      ++angle_depth;
    } else if (c == '>') {
      // Keeps an unmatched ">" from making the depth negative, as in "ns::P::operator->()", whose
      // "(" must still be seen at depth 0.
      if (angle_depth > 0) --angle_depth;
    } else if (c == '(' && angle_depth == 0) {
      end = i;
      break;
    }
  }
  std::size_t start = 0;
  angle_depth = 0;
  for (std::size_t i = 0; i < end; ++i) {
    char c = signature[i];
    if (c == '<') {
      ++angle_depth;
    } else if (c == '>') {
      if (angle_depth > 0) --angle_depth;
    } else if (c == ' ' && angle_depth == 0) {
      start = i + 1;
    }
  }
  return signature.substr(start, end - start);
}

std::string Record::Source() const {
  return fmt::format("{}:{}", QualifiedFunctionName(function), line);
}

void AddFilter(std::string name, Level level, std::shared_ptr<Writer> writer) {
  if (writer == nullptr) return;
  TheRegistry().Add(std::move(name), level, std::move(writer));
}

void CloseAllFilters() { TheRegistry().CloseAll(); }

std::string FilterNames() { return TheRegistry().Names(); }

namespace {

bool FlushWriters(std::chrono::milliseconds timeout, bool include_forwarding) {
  // One deadline for the whole list: of 2000 ms, a writer that takes 1500 leaves 500 for the next.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool all = true;
  for (const auto& writer : TheRegistry().Writers()) {
    if (!include_forwarding && dynamic_cast<CloudLogWriter*>(writer.get()) != nullptr) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    if (!writer->Flush(left)) all = false;
  }
  return all;
}

}  // namespace

bool Flush(std::chrono::milliseconds timeout) { return FlushWriters(timeout, true); }

bool FlushLocal(std::chrono::milliseconds timeout) { return FlushWriters(timeout, false); }

bool Enabled(Level level) { return TheRegistry().Enabled(level); }

// Emit and Log check Enabled first; a direct call relies on Dispatch to compare levels. The
// filters share one record, so writers get it as const.
void Write(Level level, const logger::SourceLocation& where, std::string message) {
  auto record = std::make_shared<Record>();
  record->level = level;
  record->time = std::chrono::system_clock::now();
  record->function = where.function_name();
  record->line = where.line();
  record->message = std::move(message);
  TheRegistry().Dispatch(record);
}

}  // namespace logger

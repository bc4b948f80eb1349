/*
 * Writes log text to standard output and fans it out to extra sinks kept in a lock-free linked
 * list. LogPrintf formats and hands the result to LogText, which prints first and then walks the
 * list through Send. Nodes are linked only at the tail, so a walk meets them in append order.
 */
#include "ostrum/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "ostrum/port.h"

namespace ostrum {

// Constant-initialised, and its nodes are never freed: tasks that still log
// while the process exits find the list intact.
constinit LogSinks loggers;

void LogSinks::Append(LogSink sink) {
  Node* node = new Node{std::move(sink)};
  std::atomic<Node*>* link = &head_;
  for (;;) {
    Node* expected = nullptr;
    if (link->compare_exchange_strong(expected, node, std::memory_order_acq_rel)) return;
    // A failed exchange leaves the node that holds the link in expected; moving on to its next
    // link lets racing appends both land.
    link = &expected->next;
  }
}

std::size_t LogSinks::Count() const {
  std::size_t count = 0;
  for (Node* n = head_.load(std::memory_order_acquire); n != nullptr; n = n->next.load(std::memory_order_acquire)) {
    ++count;
  }
  return count;
}

void LogSinks::Send(std::string_view message) const {
  for (Node* n = head_.load(std::memory_order_acquire); n != nullptr; n = n->next.load(std::memory_order_acquire)) {
    if (n->sink) n->sink(message);
  }
}

void LogText(std::string_view text) {
  (void)WriteToStandardOutput(text);
  loggers.Send(text);
}

void LogPrintf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  // The first vsnprintf uses up args, so the second pass for long text needs its own copy.
  va_copy(again, args);
  char small[512];
  int size = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string text;
  if (size >= 0 && static_cast<std::size_t>(size) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(size));
  } else if (size > 0) {
    text.resize(static_cast<std::size_t>(size));
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  LogText(text);
}

}  // namespace ostrum

// Errors are values. An Error is either "no error" or an English message
// text; a Result<T> carries a value and an Error side by side, so an
// operation can, like the interpreter's association-list lookup, hand back
// both a value and a failure. Nothing here throws.
//
// Copying an Error is cheap (the text is shared and immutable), so errors
// can travel up through many levels, each adding its own context.
#ifndef ZEL_BASE_ERROR_H_
#define ZEL_BASE_ERROR_H_

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  // No error.
  Error() = default;
  // A failure with the given message text. The text may be empty: an empty
  // message is still a failure.
  explicit Error(std::string message) : message_(new Message{{1}, std::move(message)}) {}

  // One word, shared by copies: a Result moves two words on every return of
  // the interpreter, whose success path must stay cheap.
  Error(const Error& other) noexcept : message_(other.message_) {
    if (message_ != nullptr) message_->references.fetch_add(1, std::memory_order_relaxed);
  }
  Error(Error&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
  Error& operator=(const Error& other) noexcept {
    Error copy(other);
    std::swap(message_, copy.message_);
    return *this;
  }
  // Moved from, an Error is no error.
  Error& operator=(Error&& other) noexcept {
    if (this != &other) {
      Message* old = std::exchange(message_, std::exchange(other.message_, nullptr));
      if (old != nullptr) Release(old);
    }
    return *this;
  }
  ~Error() {
    if (message_ != nullptr) Release(message_);
  }

  // A failure whose message is made with fmt's {} placeholders.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  bool ok() const { return message_ == nullptr; }
  bool failed() const { return message_ != nullptr; }

  // The message; empty when there is no error.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? message_->text : kEmpty;
  }

  // The same failure with context put in front: "context: message".
  // No error stays no error.
  Error Wrap(std::string_view context) const {
    if (ok()) return *this;
    return Error(fmt::format("{}: {}", context, message_->text));
  }

  friend bool operator==(const Error& a, const Error& b) {
    if (a.ok() || b.ok()) return a.ok() == b.ok();
    return a.message_->text == b.message_->text;
  }

 private:
  // The text and the number of Errors sharing it; never changed once made.
  struct Message {
    std::atomic<long> references;
    const std::string text;
  };

  static void Release(Message* message) {
    if (message->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete message;
  }

  Message* message_ = nullptr;
};

// A value and an error. When error is set, value holds whatever the
// operation documents for that case (usually a default).
template <typename T>
struct Result {
  T value{};
  Error error;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : error(std::move(e)) {}  // NOLINT: implicit on purpose
  Result(T v, Error e) : value(std::move(v)), error(std::move(e)) {}

  bool ok() const { return error.ok(); }
};

}  // namespace base

#endif  // ZEL_BASE_ERROR_H_

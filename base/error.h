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
  explicit Error(std::string message)
      : message_(std::make_shared<const std::string>(std::move(message))) {}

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
    return message_ ? *message_ : kEmpty;
  }

  // The same failure with context put in front: "context: message".
  // No error stays no error.
  Error Wrap(std::string_view context) const {
    if (ok()) return *this;
    return Error(fmt::format("{}: {}", context, *message_));
  }

  friend bool operator==(const Error& a, const Error& b) {
    if (a.ok() || b.ok()) return a.ok() == b.ok();
    return *a.message_ == *b.message_;
  }

 private:
  std::shared_ptr<const std::string> message_;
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

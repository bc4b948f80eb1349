// The answer envelope of the front-end API.
//
// A front-end handler does not see the request or write the answer: it
// returns a HandlerResult (a JSON key, an optional value, an error), and the
// envelope builders turn that into the answer body and status:
//
//   error                 -> {"error": {"message": "Something bad happened"}}, 200
//   no value              -> {}, 200
//   value                 -> {"<key>": <value as compact JSON>}, 200
//
// The error's own text only goes to the log. Game-event handlers return a
// ShowErrorResult and are answered by handleResponseShowError, which shows
// the error's text with 400 when the handler asks for it, and answers the
// failure envelope with 500 otherwise.
//
// A present value that is an empty reference (an empty optional or
// pointer) is null: {"macro": null}. An empty list is []: nothing turns
// one into the other. Records keep their members in declaration order.
#ifndef ZEL_FRONTEND_ENVELOPE_H_
#define ZEL_FRONTEND_ENVELOPE_H_

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace frontend {

using Json = nlohmann::ordered_json;

// What the framework gets back from a wrapper: the body and the status.
using Answer = std::pair<std::string, int>;

// The fixed failure body (48 bytes).
inline constexpr std::string_view kFailureEnvelope = R"({"error": {"message": "Something bad happened"}})";

struct HandlerResult {
  std::string jsonKey;
  std::optional<Json> value;  // absent: no value
  base::Error error;
  // The handler had a value, but it could not be turned into JSON.
  base::Error encodeError;
};

// A game-event handler's result: whether the error's text is shown.
struct ShowErrorResult : HandlerResult {
  bool shouldShow = false;
};

namespace internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsSmartPointer : std::false_type {};
template <typename T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

}  // namespace internal

// The JSON of a handler's value. Empty optionals and null pointers are
// null; anything else converts through its to_json.
template <typename T>
Json ToJson(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return Json(nullptr);
  } else if constexpr (internal::IsOptional<T>::value) {
    return value.has_value() ? ToJson(*value) : Json(nullptr);
  } else if constexpr (internal::IsSmartPointer<T>::value || std::is_pointer_v<T>) {
    return value != nullptr ? ToJson(*value) : Json(nullptr);
  } else {
    return Json(value);
  }
}

// No value, no error: {}.
inline HandlerResult NoValue() { return HandlerResult{}; }

// A failure: the failure envelope.
inline HandlerResult Failure(base::Error error) {
  HandlerResult r;
  r.error = std::move(error);
  return r;
}

// The value under the key. A value whose conversion fails is answered with
// the failure envelope.
template <typename T>
HandlerResult Value(std::string jsonKey, const T& value) {
  HandlerResult r;
  r.jsonKey = std::move(jsonKey);
  try {
    r.value = ToJson(value);
  } catch (const std::exception& e) {
    r.encodeError = base::Error(e.what());
  }
  return r;
}

// The key, the value and the error together, as most handlers end: the
// error wins over the value.
template <typename T>
HandlerResult Result(std::string jsonKey, const T& value, base::Error error) {
  if (error.failed()) {
    HandlerResult r = Failure(std::move(error));
    r.jsonKey = std::move(jsonKey);
    return r;
  }
  return Value(std::move(jsonKey), value);
}

// A game-event handler's result.
inline ShowErrorResult ShowError(HandlerResult result, bool shouldShow) {
  ShowErrorResult r;
  static_cast<HandlerResult&>(r) = std::move(result);
  r.shouldShow = shouldShow;
  return r;
}

Answer handleResponse(std::string_view jsonKey, const std::optional<Json>& value, const base::Error& error);
Answer handleResponse(const HandlerResult& result);

Answer handleResponseShowError(std::string_view jsonKey, const std::optional<Json>& value, const base::Error& error,
                               bool shouldShow);
Answer handleResponseShowError(const ShowErrorResult& result);

}  // namespace frontend

#endif  // ZEL_FRONTEND_ENVELOPE_H_

// How route handlers of any shape are registered and called.
//
// A route handler is any callable whose parameters are, in order: optionally
// a `web::Context&` (or `web::Context*`), then one text (std::string or
// std::string_view) per capture group of the route's pattern. Its result is
// nothing (it writes its own answer), a body (text or bytes), or a pair or
// tuple of a body and a status; a second member that is not an `int` is
// ignored. Instead of inspecting parameter lists at run time, the shape is
// read from the callable's type when the route is registered, and the call
// goes through one uniform RouteFunction. A route whose pattern has a
// different number of groups than the handler has text parameters fails on
// every call, which the dispatch answers with 500.
#ifndef ZEL_WEB_HANDLER_H_
#define ZEL_WEB_HANDLER_H_

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace web {

class Context;

// What a handler call produced.
struct CallResult {
  bool has_results = false;  // false: the handler wrote its own answer
  std::string body;
  std::optional<int> status;
};

using RouteFunction = std::function<CallResult(Context& context, std::vector<std::string>& groups)>;

namespace internal {

template <typename T>
inline constexpr bool kIsText =
    std::is_same_v<std::decay_t<T>, std::string> || std::is_same_v<std::decay_t<T>, std::string_view>;

template <typename T>
inline constexpr bool kIsContext =
    std::is_same_v<T, Context&> || std::is_same_v<T, Context*>;

template <typename T>
std::string BodyOf(T&& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, std::string>) {
    return std::forward<T>(value);
  } else if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, const char*> ||
                       std::is_same_v<V, char*>) {
    return value == nullptr ? std::string() : std::string(value);
  } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>> ||
                       std::is_same_v<V, std::vector<char>>) {
    return std::string(value.begin(), value.end());
  } else {
    return std::string();  // any other type gives an empty body
  }
}

template <typename R>
CallResult ResultOf(R&& r) {
  using V = std::decay_t<R>;
  CallResult out;
  out.has_results = true;
  if constexpr (std::tuple_size_v<V> >= 1) out.body = BodyOf(std::get<0>(std::forward<R>(r)));
  if constexpr (std::tuple_size_v<V> >= 2) {
    if constexpr (std::is_same_v<std::decay_t<std::tuple_element_t<1, V>>, int>) {
      out.status = std::get<1>(r);
    }
  }
  return out;
}

template <typename T, typename = void>
struct IsTupleLike : std::false_type {};
template <typename T>
struct IsTupleLike<T, std::void_t<decltype(std::tuple_size<T>::value)>> : std::true_type {};

template <typename F, typename... Args>
CallResult CallAndCollect(F& f, Args&&... args) {
  using R = std::invoke_result_t<F&, Args...>;
  if constexpr (std::is_void_v<R>) {
    std::invoke(f, std::forward<Args>(args)...);
    return CallResult{};
  } else if constexpr (IsTupleLike<std::decay_t<R>>::value && !std::is_same_v<std::decay_t<R>, std::string>) {
    return ResultOf(std::invoke(f, std::forward<Args>(args)...));
  } else {
    CallResult out;
    out.has_results = true;
    out.body = BodyOf(std::invoke(f, std::forward<Args>(args)...));
    return out;
  }
}

[[noreturn]] inline void ThrowArgumentMismatch(std::size_t texts, std::size_t groups) {
  throw std::invalid_argument(fmt::format(
      "handler takes {} text arguments but the route's pattern captured {}", texts, groups));
}

template <typename F, typename R, typename... Args>
RouteFunction AdaptWithSignature(F f) {
  constexpr bool kWithContext = [] {
    if constexpr (sizeof...(Args) == 0) {
      return false;
    } else {
      return kIsContext<std::tuple_element_t<0, std::tuple<Args...>>>;
    }
  }();
  constexpr std::size_t kTexts = sizeof...(Args) - (kWithContext ? 1 : 0);
  return [f = std::move(f)](Context& context, std::vector<std::string>& groups) mutable -> CallResult {
    if (groups.size() != kTexts) ThrowArgumentMismatch(kTexts, groups.size());
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> CallResult {
      using ArgTuple = std::tuple<Args...>;
      if constexpr (kWithContext) {
        static_assert((kIsText<std::tuple_element_t<I + 1, ArgTuple>> && ...),
                      "route handler parameters after the context must be texts");
        using C = std::tuple_element_t<0, ArgTuple>;
        if constexpr (std::is_pointer_v<C>) {
          return CallAndCollect(f, &context, std::move(groups[I])...);
        } else {
          return CallAndCollect(f, context, std::move(groups[I])...);
        }
      } else {
        static_assert((kIsText<std::tuple_element_t<I, ArgTuple>> && ...),
                      "route handler parameters must be an optional context and texts");
        return CallAndCollect(f, std::move(groups[I])...);
      }
    }(std::make_index_sequence<kTexts>{});
  };
}

template <typename F, typename R, typename... Args>
RouteFunction AdaptFromFunction(F f, std::function<R(Args...)>*) {
  return AdaptWithSignature<F, R, Args...>(std::move(f));
}

}  // namespace internal

// Turns any handler callable into a RouteFunction.
template <typename F>
RouteFunction AdaptHandler(F handler) {
  using Signature = decltype(std::function{handler});
  return internal::AdaptFromFunction(std::move(handler), static_cast<Signature*>(nullptr));
}

}  // namespace web

#endif  // ZEL_WEB_HANDLER_H_

// The handler wrappers of the front-end API.
//
// Most handlers are plain functions that return a HandlerResult and never
// see the request. A wrapper adapts one to the callable the web framework
// registers for a route: it takes what the handler needs from the request
// (a path group, the body as a record, the form), calls it and answers with
// the envelope. Wrappers hold only what they were made with; every request
// that decodes a body gets its own new, value-initialised record.
//
//   noParamsHandler   handler()
//   idHandler         handler(int64 id from the first path group)
//   stringidHandler   handler(first path group)
//   domainHandler<T>  handler(T&): the body must be sent as exactly
//                     "application/json", else the failure envelope
//   updateHandler<T>  handler(first path group, T&): any Content-Type
//   gameEventHandler<T> handler(T&) from a JSON body, or from the form
//                     parameters when the body is not JSON; open CORS
//   csgoHandler, dota2Handler  handler(whole body as text)
//   optionsHandler    CORS preflight answer
//   directHandler     a handler that answers by itself (texts in, answer out)
//
// Origins: the API drives the user's devices, so a request that a browser
// sends on behalf of a web page is refused with 403 on every route but the
// game routes (game-event, the two game-state posts and their preflights),
// which games and game pages may call from anywhere. A request without an
// Origin header (the front-end client outside a browser, tools) and one
// whose Origin has the scheme "file" (the front-end client's own pages)
// are served.
//
// Answers carry the framework's default Content-Type, also when their body
// is JSON; the wrappers set no Content-Type.
#ifndef ZEL_FRONTEND_WRAPPERS_H_
#define ZEL_FRONTEND_WRAPPERS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "frontend/decode.h"
#include "frontend/envelope.h"
#include "web/context.h"
#include "web/request.h"

namespace frontend {

// Handler types.
using NoParamsHanderFunc = std::function<HandlerResult()>;
using IdHandlerFunc = std::function<HandlerResult(std::int64_t id)>;
using StringIdHandlerFunc = std::function<HandlerResult(const std::string& id)>;
template <typename T>
using DomainHandlerFunc = std::function<HandlerResult(T& record)>;
template <typename T>
using UpdateHandlerFunc = std::function<HandlerResult(const std::string& id, T& record)>;
using CsgoHandlerFunc = std::function<HandlerResult(const std::string& body)>;
using Dota2HandlerFunc = std::function<HandlerResult(const std::string& body)>;
template <typename T>
using DomainHandlerShowErrorFunc = std::function<ShowErrorResult(T& record)>;

// What the framework registers.
using ExecNoParamsHandlerFunc = std::function<Answer(web::Context& context)>;
using ExecIdHandlerFunc = std::function<Answer(web::Context& context, std::string group)>;
using ExecDomainHandlerFunc = std::function<Answer(web::Context& context)>;
using ExecUpdateHandlerFunc = std::function<Answer(web::Context& context, std::string group)>;
using OptionsHandlerFunc = std::function<Answer(web::Context& context)>;

// The 403 answer for a request sent on behalf of a page that is not one of
// the front-end client's own; nothing when the request may be served.
std::optional<Answer> RefuseForeignOrigin(const web::Context& context);

// Each form parameter with the first of its values.
std::map<std::string, std::string> trimParams(const web::Values& params);

// The id of a path group: a signed decimal 64-bit integer, leading zeros
// allowed.
base::Result<std::int64_t> ParseId(const std::string& group);

// Content-Type rules: the first value of the header, exactly
// "application/json" for domainHandler; containing it anywhere for the
// game routes.
bool IsExactlyJson(const web::Request& request);
bool MentionsJson(const web::Request& request);

ExecNoParamsHandlerFunc noParamsHandler(NoParamsHanderFunc handler);
ExecIdHandlerFunc idHandler(IdHandlerFunc handler);
ExecIdHandlerFunc stringidHandler(StringIdHandlerFunc handler);
ExecDomainHandlerFunc csgoHandler(CsgoHandlerFunc handler);
ExecDomainHandlerFunc dota2Handler(Dota2HandlerFunc handler);
OptionsHandlerFunc optionsHandler(bool allow);

template <typename T>
ExecDomainHandlerFunc domainHandler(DomainHandlerFunc<T> handler) {
  return [handler = std::move(handler)](web::Context& context) -> Answer {
    if (auto refused = RefuseForeignOrigin(context)) return *refused;
    if (!IsExactlyJson(*context.Request)) return Answer(std::string(kFailureEnvelope), 200);
    T record{};
    (void)DecodeBody(context.Request->body, &record);  // the handler gets what could be read
    return handleResponse(handler(record));
  };
}

template <typename T>
ExecUpdateHandlerFunc updateHandler(UpdateHandlerFunc<T> handler) {
  return [handler = std::move(handler)](web::Context& context, std::string group) -> Answer {
    if (auto refused = RefuseForeignOrigin(context)) return *refused;
    T record{};
    (void)DecodeBody(context.Request->body, &record);
    return handleResponse(handler(group, record));
  };
}

// The form parameters as a JSON object of texts.
Json FormAsJson(const web::Values& form);

template <typename T>
ExecDomainHandlerFunc gameEventHandler(DomainHandlerShowErrorFunc<T> handler) {
  return [handler = std::move(handler)](web::Context& context) -> Answer {
    context.SetHeader("Access-Control-Allow-Origin", "*", true);
    T record{};
    if (MentionsJson(*context.Request)) {
      (void)DecodeBody(context.Request->body, &record);
    } else if (DecodeJsonValue(FormAsJson(context.Request->form), &record).failed()) {
      return handleResponseShowError("", std::nullopt, base::Error("Could not unmarshal JSON"), true);
    }
    return handleResponseShowError(handler(record));
  };
}

namespace internal {

template <typename Signature>
struct Direct;

template <typename... Texts>
struct Direct<Answer(Texts...)> {
  template <typename F>
  static std::function<Answer(web::Context&, Texts...)> Wrap(F f) {
    return [f = std::move(f)](web::Context& context, Texts... texts) -> Answer {
      if (auto refused = RefuseForeignOrigin(context)) return *refused;
      return f(std::move(texts)...);
    };
  }
};

template <typename F>
struct SignatureOf;
template <typename R, typename... Args>
struct SignatureOf<std::function<R(Args...)>> {
  using type = R(Args...);
};

}  // namespace internal

// A handler that answers by itself: it takes the path groups as texts
// (std::string) and returns the body and status. Only the origin rule is
// added.
template <typename F>
auto directHandler(F handler) {
  using Signature = typename internal::SignatureOf<decltype(std::function{handler})>::type;
  return internal::Direct<Signature>::Wrap(std::move(handler));
}

}  // namespace frontend

#endif  // ZEL_FRONTEND_WRAPPERS_H_

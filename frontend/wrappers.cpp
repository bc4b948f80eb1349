/*
 * Turns plain handlers into the callables registered for routes. Each factory moves its handler,
 * or a flag, into a lambda that keeps nothing else between requests. The id and no-parameter
 * wrappers check the origin before reading input or calling the handler, while the game-state and
 * preflight ones skip that check. A bad id is answered with the failure envelope and status 200; a
 * refused origin gets 403.
 */
#include "frontend/wrappers.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "frontend/communication/origin.h"
#include "logger/logger.h"

namespace frontend {

std::optional<Answer> RefuseForeignOrigin(const web::Context& context) {
  const web::Request& request = *context.Request;
  if (!request.header.Has("Origin")) return std::nullopt;
  const std::string origin = request.header.Get("Origin");
  if (communication::IsFileOrigin(origin)) return std::nullopt;
  // The {:?} format escapes control characters, so a header value cannot break up the log line.
  logger::Info("Refused {} {} from origin {:?}\r\n", request.method, request.url.path, origin);
  return Answer("Forbidden", 403);
}

std::map<std::string, std::string> trimParams(const web::Values& params) {
  std::map<std::string, std::string> out;
  // For a=1&a=2 the result holds a with 1; a name without values is kept with an empty text.
  for (const auto& [name, values] : params) out[name] = values.empty() ? std::string() : values.front();
  return out;
}

Json FormAsJson(const web::Values& form) {
  Json out = Json::object();
  for (const auto& [name, value] : trimParams(form)) out[name] = value;
  return out;
}

base::Result<std::int64_t> ParseId(const std::string& group) {
  std::string_view digits = group;
  // from_chars accepts a leading minus but no plus, so the plus is removed first: "+7" gives 7.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t id = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, id);
  if (ec == std::errc::result_out_of_range) {
    return base::Error(fmt::format("invalid id {:?}: value out of range", group));
  }
  // A ptr short of the end catches trailing text, as in "12x". The last test catches "+-5", which
  // would otherwise pass as -5 once the plus is gone. The empty check must come before front().
  if (ec != std::errc() || ptr != end || digits.empty() || (digits.front() == '-' && group.front() == '+')) {
    return base::Error(fmt::format("invalid id {:?}: not a decimal number", group));
  }
  return id;
}

// "application/json; charset=utf-8" fails this test but passes MentionsJson.
bool IsExactlyJson(const web::Request& request) { return request.header.Get("Content-Type") == "application/json"; }

bool MentionsJson(const web::Request& request) {
  return request.header.Get("Content-Type").find("application/json") != std::string::npos;
}

ExecNoParamsHandlerFunc noParamsHandler(NoParamsHanderFunc handler) {
  return [handler = std::move(handler)](web::Context& context) -> Answer {
    if (auto refused = RefuseForeignOrigin(context)) return *refused;
    return handleResponse(handler());
  };
}

ExecIdHandlerFunc idHandler(IdHandlerFunc handler) {
  return [handler = std::move(handler)](web::Context& context, std::string group) -> Answer {
    if (auto refused = RefuseForeignOrigin(context)) return *refused;
    base::Result<std::int64_t> id = ParseId(group);
    if (!id.ok()) {
      logger::Warn("{}\r\n", id.error.message());
      return Answer(std::string(kFailureEnvelope), 200);
    }
    return handleResponse(handler(id.value));
  };
}

ExecIdHandlerFunc stringidHandler(StringIdHandlerFunc handler) {
  return [handler = std::move(handler)](web::Context& context, std::string group) -> Answer {
    if (auto refused = RefuseForeignOrigin(context)) return *refused;
    return handleResponse(handler(group));
  };
}

namespace {

// The framework has read the whole body before routing (bounded by its
// body limit), so there is no read left to fail here.
ExecDomainHandlerFunc BodyTextHandler(CsgoHandlerFunc handler) {
  return [handler = std::move(handler)](web::Context& context) -> Answer {
    return handleResponse(handler(context.Request->body));
  };
}

}  // namespace

ExecDomainHandlerFunc csgoHandler(CsgoHandlerFunc handler) { return BodyTextHandler(std::move(handler)); }

ExecDomainHandlerFunc dota2Handler(Dota2HandlerFunc handler) { return BodyTextHandler(std::move(handler)); }

OptionsHandlerFunc optionsHandler(bool allow) {
  return [allow](web::Context& context) -> Answer {
    // When not allowed, the preflight still answers 200; it is the absence of these headers that
    // makes the browser block the call.
    if (allow) {
      context.SetHeader("Access-Control-Allow-Origin", "*", true);
      context.SetHeader("Access-Control-Allow-Headers", "Content-Type", true);
    }
    return Answer(std::string(), 200);
  };
}

}  // namespace frontend

// The per-request context a route handler receives: the request, its form
// values, the server, and the answer operations (writing, aborting,
// redirecting, headers, plain and signed cookies). It is itself a
// ResponseWriter that passes the writer operations on to the front's writer.
//
// A context belongs to one request and is used on that request's thread only.
#ifndef ZEL_WEB_CONTEXT_H_
#define ZEL_WEB_CONTEXT_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "web/request.h"
#include "web/response_writer.h"

namespace web {

class Server;

class Context : public ResponseWriter {
 public:
  Context(web::Request* request, web::Server* server, ResponseWriter* writer)
      : Request(request), Server(server), writer_(writer) {}

  web::Request* Request;
  std::map<std::string, std::string> Params;  // first value of each form key
  web::Server* Server;

  // Writes the text as (more) body; write errors are ignored.
  void WriteString(std::string_view text);
  // Writes the status, then the body.
  void Abort(int status, std::string_view body);
  // "Location" set to the URL, the status, then "Redirecting to: " + URL.
  void Redirect(int status, std::string_view url);
  void NotModified();
  void NotFound(std::string_view message);
  // Sets "Content-Type" from the MIME table for the extension ("json" or
  // ".json"); an unknown extension leaves the headers as they are.
  void ContentType(std::string_view extension);
  // Replaces (unique) or adds a header value.
  void SetHeader(std::string_view name, std::string value, bool unique);
  // Adds "Set-Cookie: name=value; expires=...". Age 0 means the largest
  // 32-bit time; a negative age gives a time in the past.
  void SetCookie(std::string_view name, std::string_view value, std::int64_t age_seconds);
  // A cookie signed with the server's CookieSecret; nothing is set when the
  // secret is empty.
  void SetSecureCookie(std::string_view name, std::string_view value, std::int64_t age_seconds);
  // The value of the request's first cookie of that name when its signature
  // is good and it is at most 31 days old.
  std::pair<std::string, bool> GetSecureCookie(std::string_view name);

  // ResponseWriter, passed on to the front's writer.
  void Close() override;
  web::Header& Header() override;
  base::Result<std::size_t> Write(std::string_view bytes) override;
  void WriteHeader(int status) override;

  ResponseWriter& writer() { return *writer_; }

 private:
  ResponseWriter* writer_;
};

// The pieces of the cookie operations, with the time passed in.

// "name=value; expires=<web date>" for a cookie set at `now`.
std::string CookieHeaderValue(std::string_view name, std::string_view value,
                              std::int64_t age_seconds, std::int64_t now);
// "base64(value)|now|hmac-sha1-hex(secret, base64(value) + now)".
std::string SignCookieValue(std::string_view secret, std::string_view value, std::int64_t now);
// The value of a signed cookie value, checked against the secret and `now`;
// false when the signature is wrong, the value is malformed or too old.
std::pair<std::string, bool> VerifyCookieValue(std::string_view secret, std::string_view signed_value,
                                               std::int64_t now);

// How long a signed cookie stays valid: 31 days.
inline constexpr std::int64_t kSecureCookieMaxAge = 2678400;

}  // namespace web

#endif  // ZEL_WEB_CONTEXT_H_

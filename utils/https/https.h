// The service's client of outside web services (the account service and the
// cloud profile service).
//
// Requests go through libcurl with the system's root certificates; plain
// http is accepted only for a loopback host, so a mistyped or planted address
// can never send credentials in the clear. Redirects are not followed.
//
// Every request has a connect time-out and a stall time-out (the transfer
// is abandoned when it moves less than one byte a second for that long) and
// an overall ceiling, so one unresponsive server cannot hold a caller's task
// forever. The defaults are settings of the process (SetTimeouts).
#ifndef ZEL_UTILS_HTTPS_HTTPS_H_
#define ZEL_UTILS_HTTPS_HTTPS_H_

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace utils::https {

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Values are never logged by this layer.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent when has_body; a request without body sends no Content-Length
  // payload.
  bool has_body = false;
  std::string body;
  // HTTP Basic authorisation when basic_auth is set.
  bool basic_auth = false;
  std::string basic_user;
  std::string basic_password;
};

struct Response {
  int status = 0;
  std::string body;
};

struct Timeouts {
  std::chrono::milliseconds connect{10000};
  // No progress (fewer than one byte a second) for this long ends a transfer.
  std::chrono::milliseconds stall{60000};
  // No request, however slowly it trickles, runs longer than this.
  std::chrono::milliseconds total{600000};
};

// The process-wide time-outs; tests shorten them.
Timeouts CurrentTimeouts();
void SetTimeouts(const Timeouts& timeouts);

// Sends the request and reads the whole answer. A failure to connect, a
// refused address, a time-out or a broken transfer is an error; any HTTP
// status is an answer.
base::Result<Response> Send(const Request& request);

// The scheme and host of an absolute URL ("https", "example.com"); an error
// when it cannot be parsed.
struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;  // 0 when the URL names none
};
base::Result<UrlParts> ParseUrl(const std::string& url);

// True for "localhost", 127.0.0.0/8 and ::1.
bool IsLoopbackHost(const std::string& host);

// True for names under the top-level domains reserved never to resolve
// ("example", "invalid", "test"). The deployment's placeholder addresses use
// them, so a build without a configured service never reaches for the
// network (nor asks a name server) on their behalf.
bool IsReservedHost(const std::string& host);

// https to any host, http only to a loopback host, never a reserved name; an
// error text saying why otherwise.
base::Error CheckUrlAllowed(const std::string& url);

// Opens a plain TCP connection to host:port and closes it again, within the
// connect time-out.
base::Error ProbeTcp(const std::string& host, int port);

}  // namespace utils::https

#endif  // ZEL_UTILS_HTTPS_HTTPS_H_

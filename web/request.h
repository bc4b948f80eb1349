// The incoming HTTP request as every front (HTTP, FastCGI, SCGI) hands it to
// the dispatch: method, target split into a decoded path and the raw query,
// headers, the whole body (bounded by the front), and the parsed form.
#ifndef ZEL_WEB_REQUEST_H_
#define ZEL_WEB_REQUEST_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "web/header.h"

namespace web {

// Form and query values: each key with its values in the order found.
using Values = std::map<std::string, std::vector<std::string>>;

struct Url {
  std::string scheme;     // only for absolute-form targets
  std::string host;       // only for absolute-form targets
  std::string path;       // percent-decoded
  std::string raw_path;   // as sent (still encoded)
  std::string raw_query;  // after "?", not decoded
};

struct Cookie {
  std::string name;
  std::string value;
};

class Request {
 public:
  std::string method;
  Url url;
  std::string request_uri;  // the target as sent
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;  // without "Host", which is in `host`
  std::string host;
  std::int64_t content_length = 0;
  std::string body;
  std::string remote_addr;
  Values form;
  bool form_parsed = false;

  // Fills `form` once: the query values and, for POST, PUT and PATCH with
  // the content type "application/x-www-form-urlencoded", the body's values
  // first (the body is consumed). Malformed pairs are skipped; whatever was
  // parsed stays.
  void ParseForm();

  // The request's cookies from its "Cookie" headers, in order; malformed
  // ones are left out.
  std::vector<Cookie> Cookies() const;
};

// Splits a request target ("/a%20b?x=1", "http://h/p", "*") into `url`.
// Fails on a target that is not a path or an absolute URL, or on a bad
// percent escape in the path, or a path that decodes to a NUL byte.
base::Error ParseRequestTarget(std::string_view target, Url* url);

// Percent-decoding. Query mode also turns "+" into a blank.
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);
// Escapes a decoded path for use in a Location header.
std::string PathEscape(std::string_view path);

// Parses "a=1&b=2" into values, appending to `out`; returns false when some
// pair was malformed (it is skipped, the others are kept).
bool ParseQuery(std::string_view query, Values* out);

// Builds a request from CGI variables (the FastCGI and SCGI fronts).
base::Result<Request> RequestFromCgi(const std::map<std::string, std::string>& params);

}  // namespace web

#endif  // ZEL_WEB_REQUEST_H_

/*
 * Turns what a client sends into Request fields: text is cut into views of the input, checked,
 * decoded where needed and copied into owned strings. RequestFromCgi builds a Request from
 * variables and passes its target to ParseRequestTarget, which decodes the path but leaves the
 * query raw. ParseForm later gives that query to ParseQuery, which splits on "&" and "=" before
 * decoding, so an escaped separator stays part of a value. A bad target, protocol or length fails
 * the whole request, while a bad pair or cookie is dropped and its neighbours stay.
 */
#include "web/request.h"

#include <charconv>
#include <strings.h>

namespace web {
namespace {

// Returns -1 for a byte that is no hex digit, which Unescape tests before it combines two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One bad escape rejects the whole string, so a caller never gets half-decoded text. Decoding is a
// single pass: "%2541" gives "%41", not "A".
std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist before they are read: in "/bad%2" the "%" is at index 4 of 6 bytes,
      // and 4 + 2 >= 6 fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Strips blanks and tabs, no other white space. The result is a view into the caller's text and
// must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Refuses control bytes, the blank, separators and anything outside ASCII. The parameter is
// unsigned so that bytes from 0x80 up compare as large values and not as negative ones.
bool IsCookieNameByte(unsigned char c) {
  if (c <= ' ' || c >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// Looser than the name check: a blank, a comma or "=" may appear in a value. The quote is refused
// here, so Cookies strips an enclosing pair first.
bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\';
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  std::string_view type = Trim(content_type.substr(0, semi));
  std::string out(type);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The length is tested first, which makes the fixed indexes valid. On failure neither output is
// written.
base::Error ParseProto(std::string_view proto, int* major, int* minor) {
  // "HTTP/1.1": one digit each side is all the fronts meet.
  if (proto.size() != 8 || proto.substr(0, 5) != "HTTP/" || proto[6] != '.' ||
      proto[5] < '0' || proto[5] > '9' || proto[7] < '0' || proto[7] > '9') {
    return base::Error("invalid protocol version");
  }
  *major = proto[5] - '0';
  *minor = proto[7] - '0';
  return {};
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// Keeps letters, digits and the listed punctuation, "/" included, so the path keeps its segments.
// "?", "#" and "%" are escaped, otherwise a decoded path such as "/a?b" would be read back as a
// path with a query; it becomes "/a%3Fb".
std::string PathEscape(std::string_view path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up; a signed char could
  // index kHex with a negative number.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == '!' ||
                c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Clears the output first, so nothing of an earlier target remains. After an error it may still
// hold the scheme, host or query found before the failure, so use it on success alone.
base::Error ParseRequestTarget(std::string_view target, Url* url) {
  *url = Url{};
  if (target.empty()) return base::Error("empty request target");
  if (target == "*") {
    url->path = "*";
    url->raw_path = "*";
    return {};
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    std::size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) {
      return base::Error("invalid request target");
    }
    url->scheme = std::string(rest.substr(0, colon));
    for (char& c : url->scheme) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    rest.remove_prefix(colon + 3);
    std::size_t slash = rest.find_first_of("/?");
    url->host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // The fragment goes before the query is looked for, so a "?" inside it does not count: "/x#a?b"
  // has the path "/x" and no query.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) url->raw_query = std::string(rest.substr(q + 1));
  std::optional<std::string> path = PathUnescape(raw_path);
  if (!path) return base::Error("invalid URL escape in request path");
  // A NUL in the decoded path would cut it short wherever it meets the
  // system ("/index.html%00.png" would open "/index.html").
  if (path->find('\0') != std::string::npos) return base::Error("invalid NUL byte in request path");
  url->raw_path = std::string(raw_path);
  url->path = std::move(*path);
  if (url->path.empty() && !url->host.empty()) url->path = "/";
  return {};
}

bool ParseQuery(std::string_view query, Values* out) {
  bool ok = true;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // A semicolon does not separate pairs; one that is not escaped condemns the whole pair up to
    // the next "&".
    if (pair.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    // The first "=" splits, so "a=b=c" is key "a" with value "b=c". Without one the whole pair is
    // the key and the value is empty.
    std::size_t eq = pair.find('=');
    std::optional<std::string> key = QueryUnescape(pair.substr(0, eq));
    std::optional<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      ok = false;
      continue;
    }
    (*out)[std::move(*key)].push_back(std::move(*value));
  }
  return ok;
}

void Request::ParseForm() {
  if (form_parsed) return;
  // Set before parsing, since ParseQuery appends and a second run would add the query values
  // again.
  form_parsed = true;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    if (MediaType(header.Get("Content-Type")) == "application/x-www-form-urlencoded") {
      // Moved out and then cleared, because a moved-from string has no guaranteed content. The
      // local keeps the bytes alive while ParseQuery holds views into them.
      std::string consumed = std::move(body);
      body.clear();
      ParseQuery(consumed, &form);
    }
  }
  // Runs after the body, so with "x=1" in the body and "x=2" in the query, form["x"] is {"1", "2"}
  // and code that takes the first value sees the body's.
  ParseQuery(url.raw_query, &form);
}

std::vector<Cookie> Request::Cookies() const {
  std::vector<Cookie> out;
  for (const std::string& line : header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      std::size_t eq = part.find('=');
      std::string_view name = Trim(part.substr(0, eq));
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (name.empty()) continue;
      bool valid = true;
      for (unsigned char c : name) valid = valid && IsCookieNameByte(c);
      if (!valid) continue;
      // The length test keeps a lone quote, which is both front and back, from making size() - 2
      // wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      for (unsigned char c : value) valid = valid && IsCookieValueByte(c);
      if (!valid) continue;
      out.push_back(Cookie{std::string(name), std::string(value)});
    }
  }
  return out;
}

// Fills everything but the body, which stays empty here. Variables are checked in order, method,
// protocol, length and then target, and the first failure is the one reported.
base::Result<Request> RequestFromCgi(const std::map<std::string, std::string>& params) {
  Request r;
  auto get = [&](const char* name) -> std::string {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  r.method = get("REQUEST_METHOD");
  if (r.method.empty()) return base::Error("cgi: no REQUEST_METHOD in environment");
  r.proto = get("SERVER_PROTOCOL");
  if (ParseProto(r.proto, &r.proto_major, &r.proto_minor).failed()) {
    return base::Error("cgi: invalid SERVER_PROTOCOL version");
  }
  r.host = get("HTTP_HOST");
  std::string length = get("CONTENT_LENGTH");
  if (!length.empty()) {
    std::int64_t n = -1;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    // The number must fill the whole variable: "12x" stops early, "-1" is negative and too large a
    // value sets ec. An absent or empty variable leaves the length at 0.
    if (ec != std::errc() || end != length.data() + length.size() || n < 0) {
      return base::Error("cgi: bad CONTENT_LENGTH in environment");
    }
    r.content_length = n;
  }
  std::string content_type = get("CONTENT_TYPE");
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  for (const auto& [name, value] : params) {
    // The size test also skips a bare "HTTP_", which would give an empty header name.
    if (name.size() <= 5 || name.compare(0, 5, "HTTP_") != 0 || name == "HTTP_HOST") continue;
    std::string header_name = name.substr(5);
    for (char& c : header_name) {
      if (c == '_') c = '-';
    }
    r.header.Add(header_name, value);
  }
  std::string uri = get("REQUEST_URI");
  // Without REQUEST_URI the target is put together: "/app", "/p" and "a=b" give "/app/p?a=b". If
  // that is empty too, "/" stands in, since ParseRequestTarget refuses an empty target.
  if (uri.empty()) {
    uri = get("SCRIPT_NAME") + get("PATH_INFO");
    std::string query = get("QUERY_STRING");
    if (!query.empty()) uri += "?" + query;
  }
  if (uri.empty()) uri = "/";
  r.request_uri = uri;
  if (base::Error e = ParseRequestTarget(uri, &r.url); e.failed()) {
    return base::Error("cgi: failed to parse REQUEST_URI into a URL: " + e.message());
  }
  std::string remote = get("REMOTE_ADDR");
  std::string port = get("REMOTE_PORT");
  if (!remote.empty()) {
    // A colon in the address means IPv6, which needs brackets to set the port apart: "::1" and
    // "80" give "[::1]:80". Without a port the address stands alone, unbracketed.
    r.remote_addr = remote.find(':') != std::string::npos && !port.empty()
                        ? "[" + remote + "]:" + port
                        : (port.empty() ? remote : remote + ":" + port);
  }
  return r;
}

}  // namespace web

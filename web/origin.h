// The browser origin a request comes from, as the WebSocket channel, the
// API routes and the diagnostic paths judge it: only pages loaded from
// files (the front-end client) may drive the service; a web page from
// anywhere else may not.
#ifndef ZEL_WEB_ORIGIN_H_
#define ZEL_WEB_ORIGIN_H_

#include <optional>
#include <string>
#include <string_view>

namespace web {

// The scheme of an Origin header value, in lower case, when the value is a
// usable request URL: an absolute URL ("file://", "http://evil.example")
// or a rooted path (whose scheme is empty). Nothing for an empty value, for
// "null", and for anything with blanks or control bytes.
std::optional<std::string> OriginScheme(std::string_view origin);

// True for an origin whose scheme is exactly "file".
bool IsFileOrigin(std::string_view origin);

}  // namespace web

#endif  // ZEL_WEB_ORIGIN_H_

// Compact JSON text of the values the front end sends: answers of the HTTP
// API and WebSocket messages.
//
// Objects keep the order of their members (an ordered_json record lists
// them in declaration order; a plain json table in sorted key order). No
// blanks are written. Besides the escapes JSON needs, "<", ">" and "&" and
// the line and paragraph separators U+2028 and U+2029 are written as \u
// escapes: the API answers carry an HTML content type, so a stored name such
// as "<script>" must never reach a browser as markup. Bytes that are not
// valid UTF-8 become U+FFFD. A value that JSON cannot express (NaN, an
// infinity, binary data) fails the encoding and nothing is written.
#ifndef ZEL_FRONTEND_COMMUNICATION_JSON_TEXT_H_
#define ZEL_FRONTEND_COMMUNICATION_JSON_TEXT_H_

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/error.h"

namespace frontend::communication {

// Appends the JSON text of the value to `out`. On failure `out` is left as
// it was.
base::Error AppendJson(const nlohmann::ordered_json& value, std::string* out);
base::Error AppendJson(const nlohmann::json& value, std::string* out);

template <typename Json>
base::Result<std::string> EncodeJson(const Json& value) {
  std::string out;
  base::Error error = AppendJson(value, &out);
  if (error.failed()) return error;
  return out;
}

// A JSON string literal of the text, quotes included.
void AppendJsonString(std::string_view text, std::string* out);

}  // namespace frontend::communication

#endif  // ZEL_FRONTEND_COMMUNICATION_JSON_TEXT_H_

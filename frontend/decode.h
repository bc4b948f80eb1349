// Filling a body record from what a client sent.
//
// Decoding is lenient, because the front-end client and games send what
// they send: only the first JSON value of a body counts (anything after it
// is ignored); member names are matched to the record's JSON keys exactly
// or, failing that, without regard to ASCII case; a member of the wrong
// type ends the decoding with an error, and the record keeps what was
// filled before it. A body that is not JSON leaves the record as it was.
//
// A record type T is decoded through its from_json(const Json&, T&), found
// by argument-dependent lookup; its to_json, when it has one, tells which
// keys the record has.
#ifndef ZEL_FRONTEND_DECODE_H_
#define ZEL_FRONTEND_DECODE_H_

#include <nlohmann/json.hpp>

#include <exception>
#include <string_view>

#include "base/error.h"
#include "frontend/envelope.h"

namespace frontend {

// The first JSON value of the text. Fails on empty text, on text that does
// not begin with a complete JSON value, and on nesting deeper than 512.
base::Error ParseFirstJsonValue(std::string_view text, Json* out);

// Renames members of `value` whose names match a key of `schema` only
// without regard to ASCII case, in nested objects too where the schema has
// an object. A later member wins over an earlier one of the same key.
void FoldKeysToSchema(Json* value, const Json& schema);

// The keys of a record type: the JSON of a value-initialised record, or
// null when the type has no to_json.
template <typename T>
const Json& RecordSchema() {
  static const Json schema = [] {
    if constexpr (requires(Json& j, const T& t) { to_json(j, t); }) {
      try {
        Json j;
        to_json(j, T{});
        return j;
      } catch (const std::exception&) {
        return Json();
      }
    } else {
      return Json();
    }
  }();
  return schema;
}

// Fills the record from a JSON value (keys folded to the record's).
template <typename T>
base::Error DecodeJsonValue(Json value, T* record) {
  FoldKeysToSchema(&value, RecordSchema<T>());
  try {
    from_json(value, *record);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
  return {};
}

// Fills the record from the first JSON value of a body.
template <typename T>
base::Error DecodeBody(std::string_view body, T* record) {
  Json value;
  if (base::Error e = ParseFirstJsonValue(body, &value); e.failed()) return e;
  return DecodeJsonValue(std::move(value), record);
}

}  // namespace frontend

#endif  // ZEL_FRONTEND_DECODE_H_

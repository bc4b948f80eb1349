/*
 * Turns the first JSON value of a text into a tree, then fits its member names to a schema.
 * ParseFirstJsonValue lets the library's SAX parser drive BoundedDomParser, which builds the tree
 * and stops at the depth limit. FoldKeysToSchema works on the finished tree and rebuilds an object
 * when one of its keys is not in the schema.
 */
#include "frontend/decode.h"

#include <cstddef>
#include <string>

namespace frontend {
namespace {

constexpr std::size_t kMaxDepth = 512;

// The library's tree builder, with a bound on nesting so that no later
// walk over the tree can run out of stack.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit BoundedDomParser(Json& result) : Base(result, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t elements) {
    // The comma expression sets the flag and returns false, which makes sax_parse stop. Open
    // objects and arrays count together: the 512th passes, the 513th is refused.
    if (++depth_ > kMaxDepth) return too_deep_ = true, false;
    return Base::start_object(elements);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t elements) {
    if (++depth_ > kMaxDepth) return too_deep_ = true, false;
    return Base::start_array(elements);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  bool too_deep() const { return too_deep_; }

 private:
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Gives the first match in the schema's order, as a pointer into the schema, valid while that
// lives.
const std::string* SchemaKeyFor(const Json& schema, const std::string& name) {
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (EqualFoldAscii(it.key(), name)) return &it.key();
  }
  return nullptr;
}

}  // namespace

base::Error ParseFirstJsonValue(std::string_view text, Json* out) {
  Json result;
  BoundedDomParser sax(result);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                  /*strict=*/false);
  // Tested first because stopping for depth also makes ok false and would be reported as invalid
  // JSON. Neither failure touches out.
  if (sax.too_deep()) return base::Error("JSON value nested too deeply");
  if (!ok || sax.is_errored()) {
    return base::Error(text.find_first_not_of(" \t\r\n") == std::string_view::npos ? "no JSON value"
                                                                                     : "invalid JSON");
  }
  *out = std::move(result);
  return {};
}

void FoldKeysToSchema(Json* value, const Json& schema) {
  if (!value->is_object() || !schema.is_object() || schema.empty()) return;
  bool all_exact = true;
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (!schema.contains(it.key())) {
      all_exact = false;
      break;
    }
  }
  // With a schema key hidCode, a member HIDCODE moves to hidCode; a member that matches nothing
  // keeps its name.
  if (!all_exact) {
    Json folded = Json::object();
    for (auto it = value->begin(); it != value->end(); ++it) {
      const std::string* key = &it.key();
      if (!schema.contains(*key)) {
        if (const std::string* match = SchemaKeyFor(schema, *key)) key = match;
      }
      folded[*key] = std::move(it.value());
    }
    *value = std::move(folded);
  }
  // Runs after the renaming, so a nested object is found under the schema's exact key. Arrays are
  // not entered.
  for (auto it = value->begin(); it != value->end(); ++it) {
    auto s = schema.find(it.key());
    if (s != schema.end() && s->is_object()) FoldKeysToSchema(&it.value(), *s);
  }
}

}  // namespace frontend

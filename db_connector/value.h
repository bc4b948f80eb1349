// A value as SQLite binds or returns it: none (NULL), a 64-bit integer, a
// real, a text, a byte array, or a boolean. Booleans exist only on the way
// in (they are bound as 1 and 0); the engine hands back integers.
#ifndef ZEL_DB_CONNECTOR_VALUE_H_
#define ZEL_DB_CONNECTOR_VALUE_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace db_connector {

using Blob = std::vector<std::uint8_t>;

class Value {
 public:
  enum class Kind { kNull, kInteger, kReal, kText, kBlob, kBoolean };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit so db::Params reads naturally
  Value(std::nullopt_t) {}  // NOLINT
  Value(bool b) : v_(b) {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  Value(double d) : v_(d) {}  // NOLINT
  Value(float f) : v_(static_cast<double>(f)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(Blob b) : v_(std::move(b)) {}  // NOLINT
  template <typename T>
  Value(const std::optional<T>& o) {  // NOLINT
    if (o) *this = Value(*o);
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Accessors for the kind the value holds; asking for another kind is a
  // programming error (std::get throws std::bad_variant_access).
  std::int64_t integer() const { return std::get<std::int64_t>(v_); }
  double real() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  const Blob& blob() const { return std::get<Blob>(v_); }
  bool boolean() const { return std::get<bool>(v_); }

  friend bool operator==(const Value& a, const Value& b) = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, Blob, bool> v_;
};

// Bound values: one per "?" placeholder, in placeholder order.
using Values = std::vector<Value>;

// The kind's name, for error texts and test output.
std::string_view KindName(Value::Kind kind);

}  // namespace db_connector

#endif  // ZEL_DB_CONNECTOR_VALUE_H_

/*
 * Turns the engine's dynamically typed column values into C++ types. Each reader fetches the
 * column as a Value, switches on its kind and writes the destination only once the conversion has
 * succeeded. The narrower integer readers go through the 64-bit one and then check the range. A
 * refused value ends in one shared function that builds the error text, so messages have the same
 * form for every type.
 */
#include "db/row.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace db {

using db_connector::Value;

namespace {

// Accepts the text only if all of it is one decimal number: "42" gives 42, while "4x" stops before
// the end and fails. A number outside 64 bits fails through ec.
bool ParseInt(const std::string& text, std::int64_t& out) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars takes a minus sign but no plus sign, so a plus is skipped here. A lone "+" then
  // leaves an empty range, which fails.
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

Value Row::Column(int index) const { return stmt_.ColumnValue(index); }

base::Error Row::Failure(int index, const db_connector::Value& v, std::string_view into) const {
  std::string name = stmt_.ColumnName(index);
  if (v.is_null()) {
    return base::Error::Format("column {} ({}): NULL cannot be read as {}", index, name, into);
  }
  std::string shown;
  switch (v.kind()) {
    case Value::Kind::kInteger: shown = std::to_string(v.integer()); break;
    case Value::Kind::kReal: shown = fmt::format("{}", v.real()); break;
    case Value::Kind::kText: shown = fmt::format("\"{}\"", v.text()); break;
    // Blobs are shown by kind name only, so their bytes stay out of the message.
    default: shown = std::string(db_connector::KindName(v.kind())); break;
  }
  return base::Error::Format("column {} ({}): {} value {} cannot be read as {}", index, name,
                             db_connector::KindName(v.kind()), shown, into);
}

base::Error Row::Read(int index, std::int64_t& out) const {
  auto v = Column(index);
  switch (v.kind()) {
    case Value::Kind::kInteger: out = v.integer(); return {};
    case Value::Kind::kText: {
      std::int64_t parsed = 0;
      if (ParseInt(v.text(), parsed)) {
        out = parsed;
        return {};
      }
      break;
    }
    case Value::Kind::kReal: {
      double d = v.real();
      // The upper bound is exclusive because 2^63 itself does not fit, while -2^63 does. NaN fails
      // the trunc comparison and the infinities fail the range, so the cast is always defined.
      if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
        out = static_cast<std::int64_t>(d);
        return {};
      }
      break;
    }
    default: break;
  }
  return Failure(index, v, "an integer");
}

base::Error Row::Read(int index, int& out) const {
  std::int64_t wide = 0;
  if (auto err = Read(index, wide); err.failed()) return err;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Failure(index, Column(index), "a 32-bit integer");
  }
  out = static_cast<int>(wide);
  return {};
}

base::Error Row::Read(int index, std::uint8_t& out) const {
  std::int64_t wide = 0;
  auto v = Column(index);
  // The wider reader's error is dropped, so that NULL, bad text and 256 are all reported as not
  // fitting a byte.
  if (Read(index, wide).failed() || wide < 0 || wide > 255) return Failure(index, v, "a byte (0 to 255)");
  out = static_cast<std::uint8_t>(wide);
  return {};
}

base::Error Row::Read(int index, bool& out) const {
  auto v = Column(index);
  // Other integers are refused instead of counting as true, and a real is refused even when it is
  // 1.0.
  if (v.kind() == Value::Kind::kInteger && (v.integer() == 0 || v.integer() == 1)) {
    out = v.integer() == 1;
    return {};
  }
  if (v.kind() == Value::Kind::kText) {
    const std::string& t = v.text();
    if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
      out = true;
      return {};
    }
    if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
      out = false;
      return {};
    }
  }
  return Failure(index, v, "a boolean");
}

base::Error Row::Read(int index, double& out) const {
  auto v = Column(index);
  switch (v.kind()) {
    case Value::Kind::kReal: out = v.real(); return {};
    case Value::Kind::kInteger: out = static_cast<double>(v.integer()); return {};
    case Value::Kind::kText: {
      const std::string& t = v.text();
      double d = 0;
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      // The whole text must be consumed, so "2.5x" fails instead of reading as 2.5.
      if (!t.empty() && ec == std::errc() && ptr == t.data() + t.size()) {
        out = d;
        return {};
      }
      break;
    }
    default: break;
  }
  return Failure(index, v, "a real");
}

base::Error Row::Read(int index, std::string& out) const {
  auto v = Column(index);
  switch (v.kind()) {
    case Value::Kind::kText: out = v.text(); return {};
    case Value::Kind::kInteger: out = std::to_string(v.integer()); return {};
    case Value::Kind::kReal: out = fmt::format("{}", v.real()); return {};
    // The bytes are copied as they are, zero bytes included, with no check of their encoding.
    case Value::Kind::kBlob: out.assign(v.blob().begin(), v.blob().end()); return {};
    default: break;
  }
  return Failure(index, v, "text");
}

base::Error Row::Read(int index, db_connector::Value& out) const {
  // The one reader that accepts NULL: the value is passed on unconverted.
  out = Column(index);
  return {};
}

}  // namespace db

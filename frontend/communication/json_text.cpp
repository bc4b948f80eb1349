/*
 * Turns a JSON value into compact text by walking it recursively and appending to the caller's
 * string. Both AppendJson overloads pass through AppendJsonAtomically, which notes the string's
 * length and cuts it back when AppendValue reports an error from any depth. String values and
 * object keys share AppendJsonString, which copies unremarkable runs whole and stops at bytes
 * flagged in a table built at compile time.
 */
#include "frontend/communication/json_text.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace frontend::communication {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that a string literal cannot carry as they are: control bytes, the
// quote, the backslash, the three HTML-significant bytes, and every byte of
// a multi-byte sequence (checked for validity and for U+2028/U+2029).
constexpr std::array<bool, 256> MakeSpecial() {
  // Entries start as false, so the delete byte 0x7F and ordinary ASCII stay unflagged and are
  // copied as they are.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecial();

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// does not start one.
std::size_t ValidSequenceLength(std::string_view s, std::size_t i) {
  // Where char is signed, a byte such as 0xE2 would be negative and miss the range tests below.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t min = 0;
  std::uint32_t cp = 0;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. In each
  // branch min is the smallest code point that needs n bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Rejects a sequence cut off by the end of the text, which also keeps the loop below within s.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Catches what the byte patterns let through: E0 80 80 decodes to 0, below min; ED A0 80 gives
  // the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Writes four hex digits, so code must fit in 16 bits.
void AppendUnicodeEscape(unsigned code, std::string* out) {
  char buf[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF],
                 kHex[code & 0xF]};
  out->append(buf, sizeof buf);
}

base::Error AppendDouble(double f, std::string* out) {
  if (!std::isfinite(f)) {
    return base::Error(fmt::format("json: unsupported value: {}", std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf")));
  }
  // Plain decimals in the usual range, exponents only for very small or
  // very large magnitudes; always the shortest text that reads back exactly.
  const double abs = std::fabs(f);
  // Zero is exempt because it is below 1e-6 too. The exponent form also keeps the text short
  // enough for buf: 1e308 in plain digits would need over 300 characters.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return base::Error("json: unsupported value");
  std::size_t n = static_cast<std::size_t>(end - buf);
  // "1e-07" -> "1e-7"
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out->append(buf, n);
  return {};
}

template <typename Json>
base::Error AppendValue(const Json& v, std::string* out) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
      out->append("null");
      return {};
    case value_t::boolean:
      out->append(v.template get<bool>() ? "true" : "false");
      return {};
    case value_t::number_integer: {
      char buf[24];
      // The longest 64-bit integer text has 20 characters, so 24 bytes suffice and ec needs no
      // test.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
      out->append(buf, static_cast<std::size_t>(end - buf));
      return {};
    }
    // Kept apart from the signed case because values above the int64 maximum would come out
    // negative there.
    case value_t::number_unsigned: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
      out->append(buf, static_cast<std::size_t>(end - buf));
      return {};
    }
    case value_t::number_float:
      return AppendDouble(v.template get<double>(), out);
    case value_t::string:
      AppendJsonString(v.template get_ref<const std::string&>(), out);
      return {};
    case value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& element : v) {
        if (!first) out->push_back(',');
        first = false;
        // An error leaves the bracket open in out; AppendJsonAtomically removes the partial text.
        if (base::Error e = AppendValue(element, out); e.failed()) return e;
      }
      out->push_back(']');
      return {};
    }
    case value_t::object: {
      out->push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        AppendJsonString(it.key(), out);
        out->push_back(':');
        if (base::Error e = AppendValue(it.value(), out); e.failed()) return e;
      }
      out->push_back('}');
      return {};
    }
    case value_t::binary:
      return base::Error("json: unsupported type: binary");
    case value_t::discarded:
    default:
      return base::Error("json: unsupported value: discarded");
  }
}

template <typename Json>
base::Error AppendJsonAtomically(const Json& value, std::string* out) {
  // For [1, NaN] the text "[1," is already in out when the error comes back, so the length at
  // entry is needed to restore it.
  const std::size_t size = out->size();
  base::Error error = AppendValue(value, out);
  if (error.failed()) out->resize(size);
  return error;
}

}  // namespace

void AppendJsonString(std::string_view s, std::string* out) {
  out->push_back('"');
  // Bytes from start up to i are checked but not yet copied. Each branch that writes an escape
  // first flushes that run, then moves start past the input it replaced.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = ValidSequenceLength(s, i);
      // Testing n == 3 first guarantees that s[i + 1] and s[i + 2] exist.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out->append(s.data() + start, i - start);
        AppendUnicodeEscape(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029, out);
        i += 3;
        start = i;
        continue;
      }
      if (n > 0) {
        i += n;
        continue;
      }
      out->append(s.data() + start, i - start);
      out->append("\\ufffd");
      // Skips one byte, not the whole broken sequence, so a trailing E2 82 yields two replacement
      // characters.
      ++i;
      start = i;
      continue;
    }
    out->append(s.data() + start, i - start);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      default: AppendUnicodeEscape(c, out); break;
    }
    ++i;
    start = i;
  }
  out->append(s.data() + start, s.size() - start);
  out->push_back('"');
}

base::Error AppendJson(const nlohmann::ordered_json& value, std::string* out) {
  return AppendJsonAtomically(value, out);
}

base::Error AppendJson(const nlohmann::json& value, std::string* out) { return AppendJsonAtomically(value, out); }

}  // namespace frontend::communication

/*
 * Converts evaluated Lisp arguments between numbers, byte lists, bytearrays, text and JSON. The
 * primitives pick their operands out of the argument list with Car and Cadr, check them, and
 * return either a new cell or a Fail carrying the message. The two that take a length share one
 * range check, and the three that split a number into bytes share one template, so those rules
 * live in a single place. Nothing is remembered between calls.
 */
#include "device/support/conversion_prims.h"

#include <array>
#include <string_view>
#include <vector>

#include "ostrum/error_report.h"
#include "ostrum/json.h"
#include "ostrum/lists.h"

namespace device::support {

using ostrum::Data;

namespace {

// The length argument: a number (a float truncated), else 0. A length the
// buffer cannot sensibly take is an error rather than a huge allocation or
// a negative size.
base::Result<std::int64_t> LengthArgument(Data* value, std::string_view primitive) {
  // A length that is not a number becomes 0 and passes the check, so (bytes->string '(104) "x")
  // yields an empty string, not an error.
  std::int64_t length = IsNumeric(value) ? ostrum::IntegerOf(value) : 0;
  if (length < 0 || length > kMaxConversionLength) {
    return base::Error::Format("{} requires a length from 0 to {}", primitive, kMaxConversionLength);
  }
  return length;
}

// Emits the N low bytes of the number, least significant first, and silently drops the rest: 258
// is 0x102, so N = 2 gives [2 1] and N = 1 gives [2]. N must not exceed 4, since a 32-bit value
// cannot be shifted by 32 or more.
template <std::size_t N>
FormResult LowBytes(Data* args, Env* env, std::string_view primitive) {
  Data* value = ostrum::Car(args);
  if (!IsNumeric(value)) {
    return ostrum::Fail(fmt::format("{} requires a number as its first argument", primitive), env);
  }
  std::uint32_t number = Uint32Of(value);
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t k = 0; k < N; ++k) bytes[k] = static_cast<std::uint8_t>(number >> (8 * k));
  return ostrum::MakeByteArrayCell(bytes);
}

}  // namespace

FormResult PrimBytesToString(Data* args, Env* env) {
  base::Result<std::int64_t> length = LengthArgument(ostrum::Cadr(args), "bytes-to-string");
  if (length.error.failed()) return ostrum::Fail(length.error.message(), env);
  std::vector<char> buffer(static_cast<std::size_t>(length.value), 0);
  Data* list = ostrum::Car(args);
  // Any other value, a bytearray included, leaves the buffer all zero and so produces an empty
  // string.
  if (ostrum::TagOf(list) == ostrum::ListType || ostrum::TagOf(list) == ostrum::AlistType) {
    // Bounded by the buffer, so a cyclic list ends too.
    std::size_t i = 0;
    for (Data* cell = list; i < buffer.size() && ostrum::IsConsType(cell) && ostrum::NotNilP(cell);
         cell = ostrum::Cdr(cell), ++i) {
      // Keeps the low eight bits: 360 is 0x168 and becomes 0x68, the letter h.
      buffer[i] = static_cast<char>(ostrum::IntegerOf(ostrum::Car(cell)) & 0xff);
    }
  }
  std::string_view text(buffer.data(), buffer.size());
  // The text ends at the first zero byte, whether it came from the list or from unfilled buffer.
  // With no zero, find gives npos and substr keeps the whole buffer.
  text = text.substr(0, text.find('\0'));
  return ostrum::MakeStringCell(text);
}

FormResult PrimStringToBytes(Data* args, Env* env) {
  base::Result<std::int64_t> length = LengthArgument(ostrum::Cadr(args), "string-to-bytes");
  if (length.error.failed()) return ostrum::Fail(length.error.message(), env);
  Data* value = ostrum::Car(args);
  std::uint8_t tag = ostrum::TagOf(value);
  std::string_view text =
      (tag == ostrum::StringType || tag == ostrum::SymbolType) ? ostrum::TextOf(value) : std::string_view();
  ostrum::CellVector cells;
  cells.reserve(static_cast<std::size_t>(length.value));
  for (std::int64_t i = 0; i < length.value; ++i) {
    // The result has exactly the requested length: "ab" with 4 gives (97 98 0 0), "abcdef" with 2
    // gives (97 98).
    std::uint8_t byte = static_cast<std::size_t>(i) < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
    cells.push_back(ostrum::MakeIntegerCell(byte));
  }
  return ostrum::ArrayToList(cells);
}

FormResult PrimAlistToJson(Data* args, Env* env) {
  // A value the writer cannot take is an error: an empty text would pass
  // for JSON and be sent on as such.
  base::Result<nlohmann::json> tree = ostrum::LispToJson(ostrum::Car(args));
  if (tree.error.failed()) {
    return ostrum::Fail(fmt::format("alist-to-json cannot write the value as JSON: {}", tree.error.message()), env);
  }
  // Writing can fail even after the tree was built, so it has its own check with the same message
  // prefix.
  base::Result<std::string> text = ostrum::WriteJson(tree.value);
  if (text.error.failed()) {
    return ostrum::Fail(fmt::format("alist-to-json cannot write the value as JSON: {}", text.error.message()), env);
  }
  return ostrum::MakeStringCell(text.value);
}

FormResult PrimJsonToAlist(Data* args, Env* env) {
  Data* value = ostrum::Car(args);
  // Symbols are refused here, although string-to-bytes accepts them as text.
  if (ostrum::TagOf(value) != ostrum::StringType) return ostrum::Fail("json-to-alist requires a string argument.", env);
  base::Result<Data*> read = ostrum::JsonStringToLisp(ostrum::TextOf(value));
  if (read.error.failed()) return ostrum::Fail(read.error.message(), env);
  return read.value;
}

FormResult PrimUint32ToBytes(Data* args, Env* env) { return LowBytes<4>(args, env, "uint32-to-bytes"); }

FormResult PrimUint32ToUint8Bytes(Data* args, Env* env) { return LowBytes<1>(args, env, "uint32-to-uint8-bytes"); }

FormResult PrimUint32ToUint16Bytes(Data* args, Env* env) {
  return LowBytes<2>(args, env, "uint32-to-uint16-bytes");
}

FormResult PrimUint16FromBytes(Data* args, Env* env) {
  Data* value = ostrum::Car(args);
  if (!ostrum::IsByteArray(value)) return ostrum::Fail("uint16-from-bytes requires a bytearray as its first argument", env);
  const ostrum::ByteArray* bytes = ostrum::ByteArrayOf(value);
  if (bytes->bytes.size() != 2) return ostrum::Fail("uint16-from-bytes requires a bytearray of size 2", env);
  // Low byte first, the inverse of LowBytes<2>: [2 1] gives 2 + 256 * 1 = 258. The largest result
  // is 65535.
  return ostrum::MakeIntegerCell(bytes->bytes[0] + 256 * bytes->bytes[1]);
}

}  // namespace device::support

// Bit operations on the 64-bit patterns of Integers, and the bytearray
// primitives. A bytearray is an Ext Object "[]byte" around a ByteArray; it
// is shared by reference, so the "!" primitives change what every holder
// of the cell sees. They change it only after every check passed.
#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrum/builtins.h"
#include "ostrum/error_report.h"
#include "ostrum/eval.h"
#include "ostrum/lists.h"
#include "ostrum/prims_common.h"
#include "ostrum/printer.h"
#include "ostrum/registry.h"

namespace ostrum {
namespace {

using Result = base::Result<Data*>;
using Bytes = std::vector<std::uint8_t, base::gc::Allocator<std::uint8_t>>;

// No bytearray grows beyond this: splicing a large bytearray many times
// over, or appending in a loop, must fail clearly rather than exhaust the
// service's memory.
constexpr std::size_t kMaxByteArrayLength = std::size_t{1} << 26;  // 64 MiB

using prims::IsInteger;

// ---- Bit family -----------------------------------------------------------

// The operand's 64-bit pattern, or the failure to return.
bool BitOperand(const Data* d, std::uint64_t* pattern, Result* failure, SymbolTableFrame* env) {
  // An absent operand counts as a non-Integer here, because IsInteger is false for a null cell.
  // The message then names its type and shows its printed form.
  if (!IsInteger(d)) {
    *failure = Fail(fmt::format("Integer expected, received {} {}", TypeName(TagOf(d)), String(d)), env);
    return false;
  }
  *pattern = static_cast<std::uint64_t>(d->integer);
  // The cast keeps all 64 bits: -1 becomes a pattern of 64 ones, so a negative Integer takes part
  // as its two's complement form.
  return true;
}

// Reverses the cast in BitOperand, so a result with bit 63 set comes back as a negative Integer:
// the pattern 1 << 63 reads as -9223372036854775808.
Data* IntegerFromPattern(std::uint64_t pattern) { return MakeIntegerCell(static_cast<std::int64_t>(pattern)); }

// Shared frame of the two-operand primitives: it checks and unpacks both operands, then hands
// plain unsigned patterns to `operation`. The first operand is checked first, so when both are bad
// the failure names just that one.
template <typename Operation>
Result BinaryOperation(Data* args, SymbolTableFrame* env, Operation operation) {
  std::uint64_t a = 0, b = 0;
  Result failure;
  if (!BitOperand(Car(args), &a, &failure, env)) return failure;
  if (!BitOperand(Cadr(args), &b, &failure, env)) return failure;
  return IntegerFromPattern(operation(a, b));
}

Result BinaryAndImpl(Data* args, SymbolTableFrame* env) {
  return BinaryOperation(args, env, [](std::uint64_t a, std::uint64_t b) { return a & b; });
}

Result BinaryOrImpl(Data* args, SymbolTableFrame* env) {
  return BinaryOperation(args, env, [](std::uint64_t a, std::uint64_t b) { return a | b; });
}

Result BinaryNotImpl(Data* args, SymbolTableFrame* env) {
  std::uint64_t a = 0;
  Result failure;
  if (!BitOperand(Car(args), &a, &failure, env)) return failure;
  // The constant is 32 bits wide and is widened with zeros, so bits 32 to 63 of `a` pass through.
  // 0 gives 4294967295, while -1 keeps its upper ones and gives -4294967296.
  return IntegerFromPattern(a ^ 0xFFFFFFFFu);  // only the low 32 bits flip
}

// Counts are unsigned: 64 or more, and so every negative count, shift all
// bits out (a C++ shift by such a count would be undefined).
Result LeftShiftImpl(Data* args, SymbolTableFrame* env) {
  // The bound is tested before the shift is evaluated. A count of -1 arrives as 2^64 - 1, so it
  // takes the zero branch; 1 shifted by 63 lands in the sign bit.
  return BinaryOperation(args, env,
                         [](std::uint64_t a, std::uint64_t count) { return count >= 64 ? 0 : a << count; });
}

Result RightShiftImpl(Data* args, SymbolTableFrame* env) {
  // The operand is unsigned, so zeros enter from the left and the sign is not kept: -8 shifted by
  // 1 gives 9223372036854775804, not -4.
  return BinaryOperation(args, env,
                         [](std::uint64_t a, std::uint64_t count) { return count >= 64 ? 0 : a >> count; });
}

// ---- Bytearray family -------------------------------------------------------

Result TooLong(SymbolTableFrame* env) {
  return Fail(fmt::format("Byte arrays can hold at most {} bytes.", kMaxByteArrayLength), env);
}

// The list->bytearray walk: every element is evaluated in the calling
// environment; Integers 0 to 255 are bytes, bytearrays are spliced. The
// bytes are appended to `out`. Returns false with the failure to return.
bool CollectBytes(Data* list, SymbolTableFrame* env, Bytes* out, Result* failure) {
  // An empty list is refused together with the absent cell, so a successful call has walked at
  // least one element. The bytes can still be none if that element is an empty bytearray.
  if (NilP(list)) {
    *failure = Fail("Argument to list->bytes can not be nil.", env);
    return false;
  }
  if (list->type != ListType && list->type != AlistType) {
    *failure = Fail("Argument to list->bytes must be a list.", env);
    return false;
  }
  // ToArray visits each cell of a cyclic spine once, so the walk ends.
  for (Data* element : ToArray(list)) {
    // Evaluation happens here even though the list itself was already an evaluated argument. A
    // symbol in the list is looked up, and a nested list runs as a call instead of being
    // flattened.
    base::Result<Data*> value = Eval(element, env);
    if (!value.ok()) {
      *failure = value;
      return false;
    }
    Data* v = value.value;
    if (IsInteger(v)) {
      // The range test must come before the narrowing cast below, which would otherwise turn 256
      // into 0 and -1 into 255.
      if (v->integer < 0 || v->integer > 255) {
        *failure = Fail(fmt::format("Byte arrays can only contain bytes, but found {}.", v->integer), env);
        return false;
      }
      if (out->size() >= kMaxByteArrayLength) {
        *failure = TooLong(env);
        return false;
      }
      out->push_back(static_cast<std::uint8_t>(v->integer));
    } else if (ByteArray* spliced = ByteArrayOf(v)) {
      // Written as a subtraction so the sum of the two sizes is never formed. It cannot wrap,
      // because callers pass an empty `out` and both branches keep its size within the cap.
      if (spliced->bytes.size() > kMaxByteArrayLength - out->size()) {
        *failure = TooLong(env);
        return false;
      }
      out->insert(out->end(), spliced->bytes.begin(), spliced->bytes.end());
    } else {
      *failure = Fail(fmt::format("Byte arrays can only contain numbers, but found {}.", String(v)), env);
      return false;
    }
  }
  return true;
}

Data* NewByteArray(const Bytes& bytes) { return MakeByteArrayCell(std::span<const std::uint8_t>(bytes)); }

// Collects into a local buffer first, so a failure in the middle of the list produces no cell at
// all.
Result ListToBytesImpl(Data* args, SymbolTableFrame* env) {
  Bytes bytes;
  Result failure;
  if (!CollectBytes(Car(args), env, &bytes, &failure)) return failure;
  return NewByteArray(bytes);
}

// The type text shown when a bytearray was expected: that of another Ext
// Object, else nothing.
std::string_view OtherExtType(const Data* d) { return ExtTypeOf(d); }

Result NotAByteArray(const Data* d, SymbolTableFrame* env) {
  return Fail(fmt::format("Bytearray object should return []byte but returned {}.", OtherExtType(d)), env);
}

Result BytesToListImpl(Data* args, SymbolTableFrame* env) {
  Data* b = Car(args);
  ByteArray* array = ByteArrayOf(b);
  if (array == nullptr) return NotAByteArray(b, env);
  CellVector cells;
  cells.reserve(array->bytes.size());
  for (std::uint8_t byte : array->bytes) cells.push_back(MakeIntegerCell(byte));
  // An empty bytearray gets an explicit empty list cell and does not go through ArrayToList.
  if (cells.empty()) return NewEmptyList();
  return ArrayToList(cells);
}

// One body serves both replace-byte and replace-byte!, so they apply the same argument checks and
// report the same texts. The index is judged before the value: index 5 with value 300 on three
// bytes reports the index.
Result internalReplaceByte(Data* args, SymbolTableFrame* env, bool make_copy) {
  Data* b = Car(args);
  Data* index = Cadr(args);
  Data* value = Caddr(args);
  ByteArray* array = ByteArrayOf(b);
  if (array == nullptr) {
    return Fail(
        fmt::format("replace-byte expects a bytearray as it's first argument but received {}.", OtherExtType(b)),
        env);
  }
  if (!IsInteger(index)) return Fail("Bytearray index should be an integer.", env);
  // The length is made signed so it can be compared with a signed index. Against an unsigned
  // length, an index of -1 would convert to a huge number.
  std::int64_t length = static_cast<std::int64_t>(array->bytes.size());
  std::int64_t i = index->integer;
  if (i >= length) {
    return Fail(
        fmt::format("replace-byte index was out of range. Was {} but bytearray has length of {}.", i, length), env);
  }
  if (i < 0) return Fail(fmt::format("replace-byte index was out of range: {}.", i), env);
  if (!IsInteger(value)) return Fail("Bytearray value should be an integer.", env);
  std::int64_t v = value->integer;
  if (v < 0 || v > 255) return Fail(fmt::format("replace-byte value was not a byte. Was {}.", v), env);
  // Only the in-place form needs this permission, since the copying form leaves the argument
  // alone. It must stay ahead of the write below.
  if (!make_copy && prims::ChangesForeignCode(b, env)) return prims::RefuseCodeChange("replace-byte!", env);
  if (make_copy) {
    Data* copy = MakeByteArrayCell(std::span<const std::uint8_t>(array->bytes));
    // `i` and `v` were checked above, so the index is inside the copy and the cast loses nothing.
    ByteArrayOf(copy)->bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    return copy;
  }
  array->bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return b;
}

Result ReplaceByteImpl(Data* args, SymbolTableFrame* env) { return internalReplaceByte(args, env, true); }
Result ReplaceByteBangImpl(Data* args, SymbolTableFrame* env) { return internalReplaceByte(args, env, false); }

Result ExtractByteImpl(Data* args, SymbolTableFrame* env) {
  Data* b = Car(args);
  Data* index = Cadr(args);
  ByteArray* array = ByteArrayOf(b);
  // The bytearray must be established before `array->bytes` is read below, since ByteArrayOf
  // yields null for other values.
  if (array == nullptr) return NotAByteArray(b, env);
  if (!IsInteger(index)) return Fail("Bytearray index should be a number.", env);
  std::int64_t length = static_cast<std::int64_t>(array->bytes.size());
  std::int64_t i = index->integer;
  if (i >= length) {
    return Fail(
        fmt::format("extract-byte index was out of range. Was {} but bytearray has length of {}.", i, length), env);
  }
  if (i < 0) return Fail(fmt::format("extract-byte index was out of range: {}.", i), env);
  return MakeIntegerCell(array->bytes[static_cast<std::size_t>(i)]);
}

// The common part of append-bytes and append-bytes!: the lengthened byte
// array, built aside; the argument is not touched.
bool internalAppendBytes(Data* args, SymbolTableFrame* env, ByteArray** result, Result* failure) {
  Data* b = Car(args);
  // A call without arguments ends up here too: Car of the empty argument list gives no bytearray,
  // so it fails with an empty type text.
  ByteArray* array = ByteArrayOf(b);
  if (array == nullptr) {
    *failure = Fail(
        fmt::format("append-bytes extects first argument to be a bytearray, but was {}.", OtherExtType(b)), env);
    return false;
  }
  Data* rest = Cdr(args);
  Data* second = Car(rest);
  // The argument count decides how the second argument is read. Alone, it may be a list whose
  // elements are the bytes; followed by more arguments, it is itself one element.
  bool exactly_two = Length(args) == 2;
  Bytes addition;
  if (exactly_two && IsByteArray(second)) {
    const Bytes& source = ByteArrayOf(second)->bytes;
    // Copying into `addition` leaves the source untouched and also covers appending a bytearray to
    // itself.
    addition.assign(source.begin(), source.end());
  } else if (exactly_two && (NilP(second) || second->type == ListType || second->type == AlistType)) {
    if (!CollectBytes(second, env, &addition, failure)) return false;
  } else {
    // The remaining arguments are walked as one list, so each is evaluated once more: with x bound
    // to 7, (append-bytes [1] 'x) gives [1 7]. With no further argument the list is nil and
    // CollectBytes refuses it.
    if (!CollectBytes(rest, env, &addition, failure)) return false;
  }
  // The first comparison keeps the subtraction in the second from wrapping below zero. With 2^25
  // bytes on each side the second compares 2^25 with 2^25 and passes; one byte more fails.
  if (addition.size() > kMaxByteArrayLength || array->bytes.size() > kMaxByteArrayLength - addition.size()) {
    *failure = TooLong(env);
    return false;
  }
  // A fresh object receives the joined bytes, which lets append-bytes wrap it in a new cell and
  // append-bytes! install it in the old one.
  ByteArray* lengthened = base::gc::New<ByteArray>();
  lengthened->bytes.reserve(array->bytes.size() + addition.size());
  lengthened->bytes.assign(array->bytes.begin(), array->bytes.end());
  lengthened->bytes.insert(lengthened->bytes.end(), addition.begin(), addition.end());
  *result = lengthened;
  return true;
}

Result AppendBytesImpl(Data* args, SymbolTableFrame* env) {
  ByteArray* lengthened = nullptr;
  Result failure;
  if (!internalAppendBytes(args, env, &lengthened, &failure)) return failure;
  return MakeExtObjectCell(kByteArrayType, lengthened);
}

Result AppendBytesBangImpl(Data* args, SymbolTableFrame* env) {
  ByteArray* lengthened = nullptr;
  Result failure;
  Data* b = Car(args);
  // Refusal comes before the elements are evaluated, so a forbidden call runs none of their code.
  if (prims::ChangesForeignCode(b, env)) return prims::RefuseCodeChange("append-bytes!", env);
  if (!internalAppendBytes(args, env, &lengthened, &failure)) return failure;
  // The success above proves that `b` is a bytearray, so its ext can be dereferenced. Swapping the
  // object inside the cell keeps the cell's identity; a ByteArray pointer fetched earlier still
  // refers to the old bytes.
  b->ext->Obj = lengthened;
  return b;
}

Result ExtractBytesImpl(Data* args, SymbolTableFrame* env) {
  Data* b = Car(args);
  Data* index = Cadr(args);
  Data* count = Caddr(args);
  ByteArray* array = ByteArrayOf(b);
  if (array == nullptr) return NotAByteArray(b, env);
  if (!IsInteger(index)) return Fail("Bytearray index should be a number.", env);
  std::int64_t length = static_cast<std::int64_t>(array->bytes.size());
  std::int64_t i = index->integer;
  // The start must name an existing byte even when the count is 0, so index 3 of three bytes
  // fails, and an empty bytearray has no valid start.
  if (i < 0 || i >= length) {
    return Fail(
        fmt::format("extract-bytes index was out of range. Was {} but bytearray has length of {}.", i, length), env);
  }
  if (!IsInteger(count)) {
    return Fail(fmt::format("Number to extract must be a number, but was {}.", TypeName(TagOf(count))), env);
  }
  std::int64_t n = count->integer;
  if (n < 0) return Fail("Number to extract can not be negative.", env);
  // Compared as length - i so that a huge count cannot overflow i + n; the
  // last position asked for, i + n - 1, is at least 0 and fits unsigned.
  if (n > length - i) {
    // Unsigned arithmetic holds the sum: start 2 with count 9223372036854775807 reports
    // 9223372036854775808, one more than a signed value can carry.
    std::uint64_t last = static_cast<std::uint64_t>(i) + static_cast<std::uint64_t>(n) - 1;
    return Fail(fmt::format("extract-bytes final index was out of range.  Was {} but bytearray has length of {}.",
                            last, length),
                env);
  }
  auto first = array->bytes.begin() + i;
  // Taking the address of `*first` is valid because `i` is below the length, even for a count of
  // 0, which gives an empty bytearray.
  return MakeByteArrayCell(std::span<const std::uint8_t>(&*first, static_cast<std::size_t>(n)));
}

}  // namespace

// The string beside each name is the arity stored on the primitive. The bodies read their operands
// by position and do not count them.
void RegisterBinaryPrimitives() {
  MakePrimitiveFunction("binary-and", "2", BinaryAndImpl);
  MakePrimitiveFunction("binary-or", "2", BinaryOrImpl);
  MakePrimitiveFunction("binary-not", "1", BinaryNotImpl);
  MakePrimitiveFunction("left-shift", "2", LeftShiftImpl);
  MakePrimitiveFunction("right-shift", "2", RightShiftImpl);
}

// Both spellings of a conversion share one body. The "*" arity lets any number of arguments
// through, so the append bodies handle missing ones themselves.
void RegisterBytearrayPrimitives() {
  MakePrimitiveFunction("list-to-bytearray", "1", ListToBytesImpl);
  MakePrimitiveFunction("list->bytearray", "1", ListToBytesImpl);
  MakePrimitiveFunction("bytearray-to-list", "1", BytesToListImpl);
  MakePrimitiveFunction("bytearray->list", "1", BytesToListImpl);
  MakePrimitiveFunction("replace-byte", "3", ReplaceByteImpl);
  MakePrimitiveFunction("replace-byte!", "3", ReplaceByteBangImpl);
  MakePrimitiveFunction("extract-byte", "2", ExtractByteImpl);
  MakePrimitiveFunction("append-bytes", "*", AppendBytesImpl);
  MakePrimitiveFunction("append-bytes!", "*", AppendBytesBangImpl);
  MakePrimitiveFunction("extract-bytes", "3", ExtractBytesImpl);
}

}  // namespace ostrum

// Reading the inside of lists: the car/cdr family, general-car-cdr, the
// ordinals, nth and list-ref, take/drop, list-head/list-tail, last-pair.
#include <algorithm>
#include <cstddef>
#include <limits>

#include "ostrum/builtins.h"
#include "ostrum/prims_common.h"
#include "ostrum/registry.h"

namespace ostrum {
namespace {

using prims::Arg;
using prims::IsListArg;
using prims::IsType;
using Result = base::Result<Data*>;

// A path spelled as a template argument, so each accessor has its own body.
template <std::size_t N>
struct Path {
  // N counts the literal's terminating NUL, which is stored too: for "ad" it is 3, and view()
  // gives 2 letters. The array is public because a class type can be a template argument only if
  // its members are.
  char letters[N]{};
  constexpr Path(const char (&text)[N]) { std::copy_n(text, N, letters); }
  constexpr std::string_view view() const { return {letters, N - 1}; }
};

// The letters stand in the order of the accessor's name and take effect from the right: "ad" on (1
// 2 3) takes the cdr (2 3), then its car, 2.
template <Path P>
Result Accessor(Data* args, SymbolTableFrame*) {
  return WalkList(Arg(args, 1), P.view());
}

// The path is read in binary from the lowest bit, 1 for car and 0 for cdr, until only the leading
// 1 is left. Path 6 is 110: the 0 takes the cdr, the next 1 takes the car, and the last 1 ends the
// walk, so (1 2 3) gives 2.
Result GeneralCarCdr(Data* args, SymbolTableFrame*) {
  Data* object = Arg(args, 1);
  std::int64_t path = IntegerOf(Arg(args, 2));
  // Shifting zero gives zero, so the loop below would never reach 1. A string as path also ends
  // here, since IntegerOf gives 0 for it.
  if (path == 0) return base::Error("general-car-cdr requires a non-zero path specifier");
  // A negative path never shifts down to 1: it would walk forever.
  if (path < 0) return base::Error("general-car-cdr requires a positive path specifier");
  // The leading 1 is an end marker and not a step, so path 1 returns the object itself.
  while (path != 1) {
    object = (path & 1) ? Car(object) : Cdr(object);
    path >>= 1;
  }
  return object;
}

// The position counts from 1 and is fixed at compile time. The argument's type is not checked here
// as it is in NthAt, so (first 5) gives the empty list where (nth 5 1) is an error.
template <std::int64_t kPosition>
Result Ordinal(Data* args, SymbolTableFrame*) {
  return Nth(Arg(args, 1), kPosition);
}

// nth counts from 1, list-ref from 0; both refuse association lists.
Result NthAt(Data* args, SymbolTableFrame* env, std::string_view name, bool from_zero) {
  Data* list = Arg(args, 1);
  // The list is checked before the index, so (nth 5 'x) complains about its first argument.
  if (list != nullptr && list->type != ListType) {
    return Fail(fmt::format("First arg to {} must be a list", name), env);
  }
  Data* index = Arg(args, 2);
  if (!IsType(index, IntegerType)) return Fail(fmt::format("Second arg to {} must be a number", name), env);
  std::int64_t position = index->integer;
  if (from_zero) {
    // Adding 1 to the largest integer would overflow, which is undefined for signed values, so
    // that index gives nil, even on a cyclic list.
    if (position == std::numeric_limits<std::int64_t>::max()) return {nullptr};
    ++position;
  }
  return Nth(list, position);
}

Result NthImpl(Data* args, SymbolTableFrame* env) { return NthAt(args, env, "nth", false); }
Result ListRefImpl(Data* args, SymbolTableFrame* env) { return NthAt(args, env, "list-ref", true); }

// A new list of the first `count` elements, walking while the cell is not
// nil. Only a cyclic list can supply more elements than any list we build.
Result Head(Data* list, std::int64_t count, std::string_view name, SymbolTableFrame* env) {
  if (count <= 0) return {nullptr};
  // The count is compared first so that the spine is measured only for huge requests. An acyclic
  // list needs no refusal, as the loop below ends with the list whatever the count.
  if (count > prims::kMaxBuiltListLength && MeasureSpine(list).cyclic) {
    return Fail(fmt::format("{} cannot collect that many elements of a cyclic list.", name), env);
  }
  CellVector elements;
  Data* cell = list;
  for (std::int64_t taken = 0; taken < count && !NilP(cell); ++taken) {
    elements.push_back(Car(cell));
    cell = Cdr(cell);
  }
  if (elements.empty()) return {nullptr};
  return ArrayToList(elements);
}

Data* HeadBytes(const ByteArray* bytes, std::int64_t count) {
  // The sign is tested before the cast, because a negative count turned unsigned would be huge and
  // be cut to the full size instead of 0.
  std::size_t n = count <= 0 ? 0 : std::min<std::size_t>(static_cast<std::uint64_t>(count), bytes->bytes.size());
  return MakeByteArrayCell(std::span<const std::uint8_t>(bytes->bytes.data(), n));
}

Data* TailBytes(const ByteArray* bytes, std::int64_t count) {
  // A count past the end is cut to the size and leaves an empty span; a count of 0 or less copies
  // all the bytes.
  std::size_t from = count <= 0 ? 0 : std::min<std::size_t>(static_cast<std::uint64_t>(count), bytes->bytes.size());
  return MakeByteArrayCell(std::span<const std::uint8_t>(bytes->bytes.data() + from, bytes->bytes.size() - from));
}

// Returns a cell of the list itself, not a copy, so a later set-car! on the result also changes
// the argument.
Data* Tail(Data* list, std::int64_t count) {
  if (count <= 0) return list;
  return prims::CellAfterSteps(list, count);
}

// take and drop have the count first and the source second; list-head and list-tail have them the
// other way round.
Result TakeImpl(Data* args, SymbolTableFrame* env) {
  Data* count = Arg(args, 1);
  if (!IsType(count, IntegerType)) return Fail("take requires a number as its first argument.", env);
  Data* source = Arg(args, 2);
  if (IsListArg(source)) return Head(source, count->integer, "take", env);
  if (ByteArray* bytes = ByteArrayOf(source)) return HeadBytes(bytes, count->integer);
  return Fail("take requires a list or bytearray as its second argument.", env);
}

Result DropImpl(Data* args, SymbolTableFrame* env) {
  Data* count = Arg(args, 1);
  if (!IsType(count, IntegerType)) return Fail("drop requires a number as its first argument.", env);
  Data* source = Arg(args, 2);
  if (IsListArg(source)) return Tail(source, count->integer);
  if (ByteArray* bytes = ByteArrayOf(source)) return TailBytes(bytes, count->integer);
  return Fail("drop requires a list or bytearray as its second argument.", env);
}

// Unlike take, drop and list-tail, it refuses bytearrays. The count is checked first although it
// is the second argument, so (list-head 'x 'y) reports the second.
Result ListHeadImpl(Data* args, SymbolTableFrame* env) {
  Data* count = Arg(args, 2);
  if (!IsType(count, IntegerType)) return Fail("list-head requires a number as its second argument.", env);
  Data* list = Arg(args, 1);
  if (!IsListArg(list)) return Fail("list-head requires a list as its first argument.", env);
  return Head(list, count->integer, "list-head", env);
}

// list-tail cuts bytearrays as drop does; its message has always said so.
Result ListTailImpl(Data* args, SymbolTableFrame* env) {
  Data* count = Arg(args, 2);
  if (!IsType(count, IntegerType)) return Fail("list-tail requires a number as its second argument.", env);
  Data* list = Arg(args, 1);
  if (IsListArg(list)) return Tail(list, count->integer);
  if (ByteArray* bytes = ByteArrayOf(list)) return TailBytes(bytes, count->integer);
  return Fail("list-tail requires a list or bytearray as its first argument.", env);
}

// The last cell of the spine, following list and association-list cells
// alike; on a cyclic spine, the cell that leads back into the cycle.
Result LastPairImpl(Data* args, SymbolTableFrame* env) {
  Data* list = Arg(args, 1);
  // Checked before the type test, which nil would pass, so the empty list gets its own message.
  if (NilP(list)) return Fail("last-pair requires a non-empty list as its argument.", env);
  if (!IsListArg(list)) return Fail("last-pair requires a list as its argument.", env);
  // Limits the walk to the distinct cells, so that a cyclic spine ends too. Three cells allow two
  // moves, as the loop starts at 1 with the first cell already held.
  std::int64_t bound = MeasureSpine(list).cells;
  Data* cell = list;
  for (std::int64_t i = 1; i < bound; ++i) {
    Data* next = Cdr(cell);
    // An improper tail is not a cell to move to: (1 2 . 3) stops at the cell (2 . 3).
    if (!IsListArg(next) || NilP(next)) break;
    cell = next;
  }
  return cell;
}

}  // namespace

// The second argument of each call is the number of arguments the primitive takes. A wrong number
// is reported for the caller, so the functions above read their arguments without counting them.
void RegisterListAccessPrimitives() {
  MakePrimitiveFunction("car", "1", Accessor<"a">);
  MakePrimitiveFunction("head", "1", Accessor<"a">);
  MakePrimitiveFunction("cdr", "1", Accessor<"d">);
  MakePrimitiveFunction("rest", "1", Accessor<"d">);
  MakePrimitiveFunction("tail", "1", Accessor<"d">);

  MakePrimitiveFunction("caar", "1", Accessor<"aa">);
  MakePrimitiveFunction("cadr", "1", Accessor<"ad">);
  MakePrimitiveFunction("cdar", "1", Accessor<"da">);
  MakePrimitiveFunction("cddr", "1", Accessor<"dd">);

  MakePrimitiveFunction("caaar", "1", Accessor<"aaa">);
  MakePrimitiveFunction("caadr", "1", Accessor<"aad">);
  MakePrimitiveFunction("cadar", "1", Accessor<"ada">);
  MakePrimitiveFunction("caddr", "1", Accessor<"add">);
  MakePrimitiveFunction("cdaar", "1", Accessor<"daa">);
  MakePrimitiveFunction("cdadr", "1", Accessor<"dad">);
  MakePrimitiveFunction("cddar", "1", Accessor<"dda">);
  MakePrimitiveFunction("cdddr", "1", Accessor<"ddd">);

  MakePrimitiveFunction("caaaar", "1", Accessor<"aaaa">);
  MakePrimitiveFunction("caaadr", "1", Accessor<"aaad">);
  MakePrimitiveFunction("caadar", "1", Accessor<"aada">);
  MakePrimitiveFunction("caaddr", "1", Accessor<"aadd">);
  MakePrimitiveFunction("cadaar", "1", Accessor<"adaa">);
  MakePrimitiveFunction("cadadr", "1", Accessor<"adad">);
  MakePrimitiveFunction("caddar", "1", Accessor<"adda">);
  MakePrimitiveFunction("cadddr", "1", Accessor<"addd">);
  MakePrimitiveFunction("cdaaar", "1", Accessor<"daaa">);
  MakePrimitiveFunction("cdaadr", "1", Accessor<"daad">);
  MakePrimitiveFunction("cdadar", "1", Accessor<"dada">);
  MakePrimitiveFunction("cdaddr", "1", Accessor<"dadd">);
  MakePrimitiveFunction("cddaar", "1", Accessor<"ddaa">);
  MakePrimitiveFunction("cddadr", "1", Accessor<"ddad">);
  MakePrimitiveFunction("cdddar", "1", Accessor<"ddda">);
  MakePrimitiveFunction("cddddr", "1", Accessor<"dddd">);

  MakePrimitiveFunction("general-car-cdr", "2", GeneralCarCdr);

  MakePrimitiveFunction("first", "1", Ordinal<1>);
  MakePrimitiveFunction("second", "1", Ordinal<2>);
  MakePrimitiveFunction("third", "1", Ordinal<3>);
  MakePrimitiveFunction("fourth", "1", Ordinal<4>);
  MakePrimitiveFunction("fifth", "1", Ordinal<5>);
  MakePrimitiveFunction("sixth", "1", Ordinal<6>);
  MakePrimitiveFunction("seventh", "1", Ordinal<7>);
  MakePrimitiveFunction("eighth", "1", Ordinal<8>);
  MakePrimitiveFunction("ninth", "1", Ordinal<9>);
  MakePrimitiveFunction("tenth", "1", Ordinal<10>);

  MakePrimitiveFunction("nth", "2", NthImpl);
  MakePrimitiveFunction("take", "2", TakeImpl);
  MakePrimitiveFunction("drop", "2", DropImpl);
  MakePrimitiveFunction("list-ref", "2", ListRefImpl);
  MakePrimitiveFunction("list-head", "2", ListHeadImpl);
  MakePrimitiveFunction("list-tail", "2", ListTailImpl);
  MakePrimitiveFunction("last-pair", "1", LastPairImpl);
}

}  // namespace ostrum

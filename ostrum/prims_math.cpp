// Arithmetic primitives: Integers are 64-bit and wrap, Floats are single
// precision. Every operation computes the wrap-around in unsigned arithmetic
// and guards the cases C++ leaves undefined (the smallest integer divided by
// -1, remainder by -1, float-to-integer conversion of NaN and huge values),
// so no Lisp input reaches undefined behaviour.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "ostrum/builtins.h"
#include "ostrum/error_report.h"
#include "ostrum/lists.h"
#include "ostrum/printer.h"
#include "ostrum/random.h"
#include "ostrum/registry.h"
#include "ostrum/prims_common.h"

namespace ostrum {
namespace {

using Result = base::Result<Data*>;

// An interval longer than this is refused: its list would take hundreds of
// megabytes, and a mistyped bound must not take the service down.
constexpr std::uint64_t kMaxIntervalLength = std::uint64_t{1} << 22;

using prims::IsInteger;
using prims::IsFloat;
using prims::IsNumber;

// Unsigned addition is modulo 2^64, and the cast back keeps the bit pattern: 9223372036854775807 +
// 1 gives -9223372036854775808.
std::int64_t WrapAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t WrapSubtract(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
// The low 64 bits of a product are the same for signed and unsigned operands, so negative numbers
// come out right: -2 * 3 is computed as 2^64 - 6, which reads back as -6.
std::int64_t WrapMultiply(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
// Truncating division; the smallest integer divided by -1 wraps to itself.
std::int64_t WrapDivide(std::int64_t a, std::int64_t b) {
  // Dividing by -1 is negation, done here by the wrapping subtraction. The caller must have ruled
  // out a zero divisor, as quotientInts does before each step.
  if (b == -1) return WrapSubtract(0, a);
  return a / b;
}

// A double that holds an integral value, to an Integer; values beyond the
// 64-bit range saturate and NaN reads as 0, since the conversion has no
// defined result there.
std::int64_t SaturatingInteger(double v) {
  // NaN has to be tested first: every comparison with it is false, so it would pass both range
  // checks and reach the cast.
  if (std::isnan(v)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The largest Integer, 2^63 - 1, has no exact double, so the upper check is >= against 2^63. The
  // lower check is a strict < because -2^63 is itself a valid Integer.
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// The elements of an argument list. The primitive apply always hands a body
// a fresh proper list, so walking the cdrs directly is safe and allocates
// nothing on the hot arithmetic path.
struct Args {
  Data* list;

  // True for a cell that holds an element. NilP is excluded because an empty list cell is
  // list-like too, yet must end the walk instead of supplying an element.
  static bool OnSpine(const Data* d) { return IsConsType(d) && !NilP(d); }
  struct iterator {
    Data* cell;
    Data* operator*() const { return Car(cell); }
    iterator& operator++() {
      // Whatever ends the list, be it nil, an empty list cell or a tail that is no list, becomes
      // nullptr. That is the one value end() holds, so the loop stops on all of them.
      cell = Cdr(cell);
      if (!OnSpine(cell)) cell = nullptr;
      return *this;
    }
    bool operator==(const iterator&) const = default;
  };
  // A nil argument list starts out equal to end(), so loops over it run zero times and the
  // caller's starting value is the answer.
  iterator begin() const { return {OnSpine(list) ? list : nullptr}; }
  iterator end() const { return {nullptr}; }
};

// The two values of a list of exactly two Integers, the common call of the
// arithmetic, answered without the scans; false for anything else.
bool TwoIntegers(Data* args, std::int64_t* a, std::int64_t* b) {
  // The outputs are written only on success. Each step checks that the cell is there before its
  // element is read, and an element may itself be the absent cell, hence the null tests.
  if (!Args::OnSpine(args)) return false;
  Data* first = Car(args);
  Data* rest = Cdr(args);
  if (first == nullptr || first->type != IntegerType || !Args::OnSpine(rest)) return false;
  Data* second = Car(rest);
  // The last test makes the count exact: (+ 1 2 3) is refused here because a third cell follows,
  // and (+ 1 2.0) because the second element is no Integer. Both then take the general path.
  if (second == nullptr || second->type != IntegerType || Args::OnSpine(Cdr(rest))) return false;
  *a = first->integer;
  *b = second->integer;
  return true;
}

Result NotANumber(const Data* d, SymbolTableFrame* env) {
  return Fail(fmt::format("Number expected, received {}", String(d)), env);
}

// The result of the number scan: whether a Float is present, or the
// failure to return.
struct NumberScan {
  // Holds one of three outcomes: failed with failure filled in, a Float seen, or neither. Callers
  // must test failed first, as failure means nothing otherwise.
  bool failed = false;
  bool floats = false;
  Result failure;
};

// Stops at the first Float, so elements after it are unchecked: in (+ 1 2.5 'x) the scan reports
// floats and addFloats is the one to reject x. With neither flag set every element is an Integer,
// which is why the integer loops read d->integer without a test. An empty range also sets neither.
template <typename Range>
NumberScan anyFloats(const Range& elements, SymbolTableFrame* env) {
  for (Data* d : elements) {
    if (IsFloat(d)) return {false, true, {}};
    if (!IsInteger(d)) return {true, false, NotANumber(d, env)};
  }
  return {};
}

// ---- The four operations -------------------------------------------------

Result addInts(Data* args) {
  std::int64_t sum = 0;
  for (Data* d : Args{args}) sum = WrapAdd(sum, d->integer);
  return MakeIntegerCell(sum);
}

// Accumulates from left to right in single precision, Integers included. Above 2^24 the low digits
// get lost: 16777216 + 1 stays 16777216. The check in the loop is needed because the scan may have
// stopped early.
Result addFloats(Data* args, SymbolTableFrame* env) {
  float sum = 0;
  for (Data* d : Args{args}) {
    if (!IsNumber(d)) return NotANumber(d, env);
    sum += FloatOf(d);
  }
  return MakeFloatCell(sum);
}

// The sum, difference and product of two Integers: the general bodies'
// answer, and the primitives' pair bodies.
Data* AddIntegers(std::int64_t a, std::int64_t b) { return MakeIntegerCell(WrapAdd(a, b)); }
Data* SubtractIntegers(std::int64_t a, std::int64_t b) { return MakeIntegerCell(WrapSubtract(a, b)); }
Data* MultiplyIntegers(std::int64_t a, std::int64_t b) { return MakeIntegerCell(WrapMultiply(a, b)); }

// Tries the pair shortcut first, then scans to pick the loop. One Float among the arguments turns
// the whole sum into a Float; no arguments at all give the Integer 0.
Result AddImpl(Data* args, SymbolTableFrame* env) {
  if (std::int64_t a, b; TwoIntegers(args, &a, &b)) return AddIntegers(a, b);
  NumberScan scan = anyFloats(Args{args}, env);
  if (scan.failed) return scan.failure;
  return scan.floats ? addFloats(args, env) : addInts(args);
}

// Needs at least one argument, since the first is read before any test against end(); SubtractImpl
// answers the empty call itself. The first operand is the starting value: (- 10 3 2) goes 10, 7,
// 5.
Result subtractInts(Data* args) {
  Args all{args};
  auto it = all.begin();
  std::int64_t difference = (*it)->integer;
  for (++it; it != all.end(); ++it) difference = WrapSubtract(difference, (*it)->integer);
  return MakeIntegerCell(difference);
}

Result subtractFloats(Data* args, SymbolTableFrame* env) {
  Args all{args};
  auto it = all.begin();
  if (!IsNumber(*it)) return NotANumber(*it, env);
  float difference = FloatOf(*it);
  for (++it; it != all.end(); ++it) {
    if (!IsNumber(*it)) return NotANumber(*it, env);
    difference -= FloatOf(*it);
  }
  return MakeFloatCell(difference);
}

Result SubtractImpl(Data* args, SymbolTableFrame* env) {
  if (std::int64_t a, b; TwoIntegers(args, &a, &b)) return SubtractIntegers(a, b);
  NumberScan scan = anyFloats(Args{args}, env);
  if (scan.failed) return scan.failure;
  // Has to stand before the two loops, which both read a first element. The scan above passes an
  // empty list without complaint.
  if (NilP(args)) return MakeIntegerCell(0);
  return scan.floats ? subtractFloats(args, env) : subtractInts(args);
}

Result multiplyInts(Data* args) {
  // Starts at 1, the neutral value, so a product of no arguments is 1.
  std::int64_t product = 1;
  for (Data* d : Args{args}) product = WrapMultiply(product, d->integer);
  return MakeIntegerCell(product);
}

Result multiplyFloats(Data* args, SymbolTableFrame* env) {
  float product = 1;
  for (Data* d : Args{args}) {
    if (!IsNumber(d)) return NotANumber(d, env);
    product *= FloatOf(d);
  }
  return MakeFloatCell(product);
}

Result MultiplyImpl(Data* args, SymbolTableFrame* env) {
  if (std::int64_t a, b; TwoIntegers(args, &a, &b)) return MultiplyIntegers(a, b);
  NumberScan scan = anyFloats(Args{args}, env);
  if (scan.failed) return scan.failure;
  return scan.floats ? multiplyFloats(args, env) : multiplyInts(args);
}

// Prints the whole argument list, not only the zero, which is why callers pass args along to the
// point of division.
Result DivideByZero(Data* args, SymbolTableFrame* env) {
  return Fail(fmt::format("Quotent: {} -> Divide by zero.", String(args)), env);
}

// Divides from left to right, truncating at each step: (/ 100 7 2) goes 100, 14, 7. Only operands
// after the first are divisors, so a leading 0 is fine. As in subtractInts, the caller must rule
// out an empty list.
Result quotientInts(Data* args, SymbolTableFrame* env) {
  Args all{args};
  auto it = all.begin();
  std::int64_t quotient = (*it)->integer;
  for (++it; it != all.end(); ++it) {
    std::int64_t divisor = (*it)->integer;
    if (divisor == 0) return DivideByZero(args, env);
    quotient = WrapDivide(quotient, divisor);
  }
  return MakeIntegerCell(quotient);
}

Result quotientFloats(Data* args, SymbolTableFrame* env) {
  Args all{args};
  auto it = all.begin();
  if (!IsNumber(*it)) return NotANumber(*it, env);
  float quotient = FloatOf(*it);
  for (++it; it != all.end(); ++it) {
    if (!IsNumber(*it)) return NotANumber(*it, env);
    float divisor = FloatOf(*it);
    // The comparison also holds for -0.0 and for an Integer 0 read as a float, so (/ 1.5 0) fails
    // here instead of giving an infinity.
    if (divisor == 0.0f) return DivideByZero(args, env);
    quotient /= divisor;
  }
  return MakeFloatCell(quotient);
}

// The kind of the arguments decides the kind of division: (/ 7 2) gives 3, while (/ 7 2.0) gives
// 3.5.
Result QuotientImpl(Data* args, SymbolTableFrame* env) {
  NumberScan scan = anyFloats(Args{args}, env);
  if (scan.failed) return scan.failure;
  if (NilP(args)) return MakeIntegerCell(0);
  return scan.floats ? quotientFloats(args, env) : quotientInts(args, env);
}

// ---- Integer steps -------------------------------------------------------

Result IncrementImpl(Data* args, SymbolTableFrame* env) {
  Data* n = Car(args);
  if (!IsInteger(n)) return Fail("1+ requires an integer argument", env);
  // Wraps like +, so the successor of the largest Integer is the smallest.
  return MakeIntegerCell(WrapAdd(n->integer, 1));
}

Result DecrementImpl(Data* args, SymbolTableFrame* env) {
  Data* n = Car(args);
  if (!IsInteger(n)) return Fail("1- requires an integer argument", env);
  return MakeIntegerCell(WrapSubtract(n->integer, 1));
}

// The remainder of two Integers; nothing for a zero divisor, whose failure
// (it shows the arguments) only the general body can report.
Data* RemainderIntegers(std::int64_t a, std::int64_t b) {
  if (b == 0) return nullptr;
  // x % -1 is 0 for every x, but the smallest integer % -1 traps on x86.
  if (b == -1) return MakeIntegerCell(0);
  // The result takes the sign of the dividend, as C++ defines it: 7 and 3 give 1, -7 and 3 give
  // -1.
  return MakeIntegerCell(a % b);
}

Result RemainderImpl(Data* args, SymbolTableFrame* env) {
  Data* a = Car(args);
  Data* b = Cadr(args);
  if (!IsInteger(a)) {
    return Fail(fmt::format("%/modulo expected an integer first arg, received {}", String(a)), env);
  }
  if (!IsInteger(b)) {
    return Fail(fmt::format("%/modulo expected an integer second arg, received {}", String(b)), env);
  }
  // Must come before the call below, because RemainderIntegers answers a zero divisor with
  // nullptr, and that would be returned as a successful nil.
  if (b->integer == 0) return DivideByZero(args, env);
  return RemainderIntegers(a->integer, b->integer);
}

// ---- The shared generator ------------------------------------------------

struct SharedGenerator {
  // Guards engine, whose state changes with each draw; NextRandom and SeedRandom both hold it
  // while they touch the engine.
  std::mutex mutex;
  std::mt19937_64 engine;  // default-constructed: the fixed default seed
};

// One generator for the whole process, built on first use. C++ makes the initialization of a local
// static thread-safe, and no other static can reach it before it exists.
SharedGenerator& Generator() {
  static SharedGenerator generator;
  return generator;
}

Result RandomByteImpl(Data* args, SymbolTableFrame* env) {
  // Keeps the low 8 bits of a 64-bit draw, so the value is 0 to 255: a draw ending in hex 1234
  // gives hex 34, which is 52.
  return MakeIntegerCell(static_cast<std::int64_t>(NextRandom() & 0xFF));
}

// ---- interval ------------------------------------------------------------

Result IntervalImpl(Data* args, SymbolTableFrame* env) {
  // One argument means 1 up to that number, two give both bounds, and a third sets the step. With
  // one argument upward stays true even if the bound is below 1, which leads to the empty list
  // further down.
  std::int64_t count_of_args = Length(args);
  std::int64_t start = 1;
  std::int64_t end = 0;
  bool upward = true;
  if (count_of_args == 1) {
    end = IntegerOf(Car(args));
  } else {
    start = IntegerOf(Car(args));
    end = IntegerOf(Cadr(args));
    upward = start <= end;
  }
  // Without a given step the interval walks by one towards end: (interval 5 2) gives 5, 4, 3, 2.
  std::int64_t step = upward ? 1 : -1;
  if (count_of_args >= 3) {
    Data* given = Caddr(args);
    if (!IsInteger(given)) {
      return Fail(fmt::format("interval step must be an integer, received {}", String(given)), env);
    }
    step = given->integer;
    // A zero step would divide by zero below, and one of the wrong sign leads away from end. Equal
    // bounds count as upward, so (interval 3 3 -1) is refused too.
    if (step == 0 || (step > 0) != upward) {
      return Fail("The sign of step has to match the direction of the interval", env);
    }
  }
  if (upward && start > end) return NewEmptyList();  // (interval 0), (interval -3)

  // The distance and the step's magnitude fit in 64 unsigned bits whatever
  // the bounds, so the element count is computed without overflow, and
  // every value emitted lies between start and end.
  std::uint64_t distance = upward ? static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start)
                                  : static_cast<std::uint64_t>(start) - static_cast<std::uint64_t>(end);
  // Negating in unsigned arithmetic works for every negative step; for the smallest Integer it
  // gives 2^63, which has no signed form.
  std::uint64_t magnitude =
      step > 0 ? static_cast<std::uint64_t>(step) : std::uint64_t{0} - static_cast<std::uint64_t>(step);
  // Counts the steps after start, so the list has steps + 1 elements. (interval 1 10 4) has
  // distance 9 and magnitude 4, hence 2 steps and the elements 1, 5, 9; end itself need not be
  // hit.
  std::uint64_t steps = distance / magnitude;
  // Tested with >= because of that extra element: 4194303 steps make exactly the permitted 4194304
  // elements. It also comes before anything is reserved or allocated.
  if (steps >= kMaxIntervalLength) {
    return Fail(fmt::format("interval from {} to {} by {} would make more than {} elements.", start, end, step,
                            kMaxIntervalLength),
                env);
  }
  CellVector cells;
  cells.reserve(static_cast<std::size_t>(steps) + 1);
  // Kept unsigned because the loop adds the step once more after the last element. With end at the
  // largest Integer that addition leaves the signed range, where signed arithmetic would be
  // undefined.
  std::uint64_t value = static_cast<std::uint64_t>(start);
  for (std::uint64_t i = 0; i <= steps; ++i) {
    cells.push_back(MakeIntegerCell(static_cast<std::int64_t>(value)));
    value += static_cast<std::uint64_t>(step);
  }
  return ArrayToList(cells);
}

// ---- Conversions ---------------------------------------------------------

Result ToIntImpl(Data* args, SymbolTableFrame* env) {
  Data* n = Car(args);
  if (!IsNumber(n)) return Fail(fmt::format("integer expected an number, received {}", String(n)), env);
  return MakeIntegerCell(IntegerOf(n));
}

Result ToFloatImpl(Data* args, SymbolTableFrame* env) {
  Data* n = Car(args);
  if (!IsNumber(n)) return Fail(fmt::format("float expected a number, received {}", String(n)), env);
  return MakeFloatCell(FloatOf(n));
}

bool SupportedBase(std::int64_t base) { return base == 2 || base == 8 || base == 10 || base == 16; }

// The base is 10 unless a second argument is given. Negative numbers keep a minus sign in each
// base, so -255 in base 16 is "-ff". An unsupported base yields its message as an ordinary string
// result, not as a failure.
Result NumberToStringImpl(Data* args, SymbolTableFrame* env) {
  std::int64_t value = IntegerOf(Car(args));
  std::int64_t base = Length(args) >= 2 ? IntegerOf(Cadr(args)) : 10;
  switch (base) {
    case 2: return MakeStringCell(fmt::format("{:b}", value));
    case 8: return MakeStringCell(fmt::format("{:o}", value));
    case 10: return MakeStringCell(fmt::format("{}", value));
    case 16: return MakeStringCell(fmt::format("{:x}", value));
    default: return MakeStringCell(fmt::format("Unsupported base: {}", base));
  }
}

// The whitespace of the C locale, compared directly: std::isspace would depend on the current
// locale and is undefined for negative char values.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Quoted(std::string_view text) { return "\"" + escapeQuotes(text) + "\""; }

Result StringToNumberImpl(Data* args, SymbolTableFrame* env) {
  Data* given = Car(args);
  std::string_view text;
  // An argument that is neither String nor Symbol leaves text empty and, given a supported base,
  // ends in the no-digits error below.
  if (given != nullptr && (given->type == StringType || given->type == SymbolType)) text = TextOf(given);
  std::int64_t base = Length(args) >= 2 ? IntegerOf(Cadr(args)) : 10;
  // Checked before the parse because std::from_chars requires a base from 2 to 36. An unsupported
  // base gives 0 whatever the text holds.
  if (!SupportedBase(base)) return MakeIntegerCell(0);

  std::string_view rest = text;
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // Unsigned reading: it takes digits only, so "+-5" has no digits, and
  // the magnitude of the smallest integer still fits.
  std::uint64_t magnitude = 0;
  // Reads the longest run of digits and ignores what follows, as end is not examined: "12abc"
  // gives 12. No prefix is understood, so "0x1f" in base 16 stops at the x and gives 0.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude, static_cast<int>(base));
  if (ec == std::errc::invalid_argument) {
    return base::Error(fmt::format("string->number found no digits in {}", Quoted(text)));
  }
  constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
  // The limit is one higher for negative numbers: "-9223372036854775808" is accepted, while the
  // same digits without the minus are out of range.
  if (ec == std::errc::result_out_of_range || magnitude > kLargest + (negative ? 1 : 0)) {
    return base::Error(fmt::format("string->number: {} is out of the range of 64-bit integers", Quoted(text)));
  }
  // The negation is done unsigned so that a magnitude of 2^63 maps to itself and reads back as the
  // smallest Integer.
  std::int64_t value = static_cast<std::int64_t>(negative ? std::uint64_t{0} - magnitude : magnitude);
  return MakeIntegerCell(value);
}

// ---- min and max ---------------------------------------------------------

bool IsListArgument(const Data* d) { return NilP(d) || d->type == ListType || d->type == AlistType; }

// One body for min and max, with the direction fixed at compile time. It takes a single list
// argument, not the numbers as separate arguments, and its result is a Float as soon as one
// element is.
template <bool kMin>
Result Extreme(Data* args, SymbolTableFrame* env) {
  constexpr std::string_view kName = kMin ? "min" : "max";
  Data* list = Car(args);
  if (!IsListArgument(list)) {
    return Fail(fmt::format("{} requires a list of numbers, received {}", kName, String(list)), env);
  }
  // Besides giving nil the answer 0, this keeps elements.front() below from being called on an
  // empty vector.
  if (NilP(list)) return MakeIntegerCell(0);
  CellVector elements = ToArray(list);
  NumberScan scan = anyFloats(elements, env);
  if (scan.failed) return scan.failure;
  if (!scan.floats) {  // minInts / maxInts
    std::int64_t best = elements.front()->integer;
    for (Data* d : elements) best = kMin ? std::min(best, d->integer) : std::max(best, d->integer);
    return MakeIntegerCell(best);
  }
  // minFloats / maxFloats: only a strictly better element replaces the
  // current one, so the first of equal elements wins and NaN is never
  // chosen unless it comes first.
  float best = 0;
  // Lets the first element replace the starting 0 unconditionally. Without it the maximum of -2.5
  // and -1.0 would come out as 0; with it best goes -2.5, then -1.0.
  bool first = true;
  for (Data* d : elements) {
    // Needed although the scan has run, because that ends at the first Float and leaves later
    // elements unchecked.
    if (!IsNumber(d)) return Fail(fmt::format("{} requires numbers, received {}", kName, String(d)), env);
    float v = FloatOf(d);
    if (first || (kMin ? v < best : v > best)) best = v;
    first = false;
  }
  return MakeFloatCell(best);
}

Result MinImpl(Data* args, SymbolTableFrame* env) { return Extreme<true>(args, env); }
Result MaxImpl(Data* args, SymbolTableFrame* env) { return Extreme<false>(args, env); }

// ---- Rounding, magnitude and tests ---------------------------------------

Result FloorImpl(Data* args, SymbolTableFrame* env) {
  Data* n = Car(args);
  if (!IsNumber(n)) return Fail(fmt::format("floor expected an number, received {}", String(n)), env);
  return MakeFloatCell(static_cast<float>(std::floor(static_cast<double>(FloatOf(n)))));
}

// The counterpart of floor, rounding towards positive infinity: -2.5 becomes -2.0. The result is
// again a Float.
Result CeilingImpl(Data* args, SymbolTableFrame* env) {
  Data* n = Car(args);
  if (!IsNumber(n)) return Fail(fmt::format("ceiling expected a number, received {}", String(n)), env);
  return MakeFloatCell(static_cast<float>(std::ceil(static_cast<double>(FloatOf(n)))));
}

Result AbsImpl(Data* args, SymbolTableFrame* env) {
  Data* n = Car(args);
  if (!IsNumber(n)) return Fail(fmt::format("abs expected a number, received {}", String(n)), env);
  // Through the single-precision reading, as for every number here; the
  // largest integers round up to 2^63, which saturates.
  double magnitude = std::fabs(static_cast<double>(FloatOf(n)));
  // The result keeps the kind of its argument, an Integer for an Integer and a Float for a Float.
  if (IsInteger(n)) return MakeIntegerCell(SaturatingInteger(magnitude));
  return MakeFloatCell(static_cast<float>(magnitude));
}

// The message is a format string known only at run time, hence fmt::runtime. It gets one value, so
// a message with more than one placeholder would throw, and only once somebody passes a
// non-number.
template <typename Test>
Result NumberTest(Data* args, SymbolTableFrame* env, std::string_view message, Test test) {
  Data* n = Car(args);
  if (!IsNumber(n)) return Fail(fmt::format(fmt::runtime(message), String(n)), env);
  return BooleanCellFor(test(FloatOf(n)));
}

// True for -0.0 as well as 0.0. NaN fails this comparison and those of the two tests below, so it
// is neither zero, positive nor negative.
Result ZeroImpl(Data* args, SymbolTableFrame* env) {
  return NumberTest(args, env, "zero? expected a number, received {}", [](float v) { return v == 0.0f; });
}
Result PositiveImpl(Data* args, SymbolTableFrame* env) {
  return NumberTest(args, env, "positive? expected a number, received {}", [](float v) { return v > 0.0f; });
}
Result NegativeImpl(Data* args, SymbolTableFrame* env) {
  return NumberTest(args, env, "negative expected a number, received {}", [](float v) { return v < 0.0f; });
}

Result EvenImpl(Data* args, SymbolTableFrame* env) {
  Data* n = Car(args);
  if (!IsInteger(n)) return Fail(fmt::format("even? expected an integer, received {}", String(n)), env);
  return BooleanCellFor(n->integer % 2 == 0);
}

Result OddImpl(Data* args, SymbolTableFrame* env) {
  Data* n = Car(args);
  if (!IsInteger(n)) return Fail(fmt::format("odd? expected an integer, received {}", String(n)), env);
  // Compared with 0 and not with 1, because the remainder of a negative odd number is negative: -3
  // % 2 is -1.
  return BooleanCellFor(n->integer % 2 != 0);
}

// Both zeros and NaN fail the two comparisons and give 0.
std::int64_t sgn(float v) {
  if (v < 0) return -1;
  if (v > 0) return 1;
  return 0;
}
// The conversion to float may round a large Integer but never turns a nonzero one into zero or
// flips its sign, so the answer is exact.
std::int64_t intSgn(std::int64_t v) { return sgn(static_cast<float>(v)); }

Result SignImpl(Data* args, SymbolTableFrame* env) {
  Data* n = Car(args);
  if (!IsNumber(n)) return Fail(fmt::format("sign expected a nunber, received {}", String(n)), env);
  return MakeIntegerCell(IsFloat(n) ? sgn(n->real) : intSgn(n->integer));
}

}  // namespace

// Each call takes the next 64-bit value under the lock. Threads share one sequence, so which
// thread gets which value depends on their timing.
std::uint64_t NextRandom() {
  SharedGenerator& generator = Generator();
  std::lock_guard lock(generator.mutex);
  return generator.engine();
}

// Restarts the sequence: the same seed gives the same draws afterwards, as long as no other thread
// draws in between.
void SeedRandom(std::uint64_t seed) {
  SharedGenerator& generator = Generator();
  std::lock_guard lock(generator.mutex);
  generator.engine.seed(seed);
}

// Takes no lock itself, since SeedRandom does and a std::mutex must not be locked twice by one
// thread.
void SeedRandomFromClock() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  SeedRandom(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

// Binds each name to its body and arity text. The bodies lean on that text: RemainderImpl, for
// one, reads two arguments without counting them. Several names share a body, so a change to
// QuotientImpl affects both / and quotient.
void RegisterMathPrimitives() {
  MakePrimitiveFunction("+", "*", AddImpl);
  MakePrimitiveFunction("-", "*", SubtractImpl);
  MakePrimitiveFunction("*", "*", MultiplyImpl);
  // A pair body must give what the general body gives for two Integers, or the answer would depend
  // on the path taken. That's why both go through AddIntegers and its siblings. Each is set after
  // the primitive of that name has been made.
  SetIntegerPairBody("+", AddIntegers);
  SetIntegerPairBody("-", SubtractIntegers);
  SetIntegerPairBody("*", MultiplyIntegers);
  MakePrimitiveFunction("/", "*", QuotientImpl);
  MakePrimitiveFunction("quotient", "*", QuotientImpl);
  MakePrimitiveFunction("succ", "1", IncrementImpl);
  MakePrimitiveFunction("pred", "1", DecrementImpl);
  MakePrimitiveFunction("%", "2", RemainderImpl);
  MakePrimitiveFunction("modulo", "2", RemainderImpl);
  // The remainder's pair body can decline by returning nullptr for a zero divisor. The division
  // names have no pair body.
  SetIntegerPairBody("%", RemainderIntegers);
  SetIntegerPairBody("modulo", RemainderIntegers);
  MakePrimitiveFunction("random-byte", "0", RandomByteImpl);
  MakePrimitiveFunction("interval", "1|2|3", IntervalImpl);
  MakePrimitiveFunction("integer", "1", ToIntImpl);
  MakePrimitiveFunction("float", "1", ToFloatImpl);
  MakePrimitiveFunction("number->string", "1|2", NumberToStringImpl);
  MakePrimitiveFunction("string->number", "1|2", StringToNumberImpl);
  MakePrimitiveFunction("min", "1", MinImpl);
  MakePrimitiveFunction("max", "1", MaxImpl);
  MakePrimitiveFunction("floor", "1", FloorImpl);
  MakePrimitiveFunction("ceiling", "1", CeilingImpl);
  MakePrimitiveFunction("abs", "1", AbsImpl);
  MakePrimitiveFunction("zero?", "1", ZeroImpl);
  MakePrimitiveFunction("positive?", "1", PositiveImpl);
  MakePrimitiveFunction("negative?", "1", NegativeImpl);
  MakePrimitiveFunction("even?", "1", EvenImpl);
  MakePrimitiveFunction("odd?", "1", OddImpl);
  MakePrimitiveFunction("sign", "1", SignImpl);
}

}  // namespace ostrum

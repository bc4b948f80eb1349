// Type predicates, numeric ordering, equality, negation and the
// short-circuit forms `and` and `or`.
#include "ostrum/builtins.h"
#include "ostrum/eval.h"
#include "ostrum/prims_common.h"
#include "ostrum/registry.h"

namespace ostrum {
namespace {

using prims::Arg;
using prims::IsType;
using Result = base::Result<Data*>;

// A predicate body from a test of the first argument; no cell is allocated.
template <bool (*Test)(const Data*)>
Result Predicate(Data* args, SymbolTableFrame*) {
  // The test yields a plain bool, so a predicate has no failure path for an argument of the wrong
  // kind. A wrong argument count is reported from the arity string given at registration, as in
  // (atom? 1 2).
  return BooleanCellFor(Test(Arg(args, 1)));
}

// Null is checked before the tag is read, and nil is not an atom. Every type not listed here, such
// as functions and byte arrays, also answers false, so a new scalar type has to be added to the
// cases.
bool IsAtom(const Data* d) {
  if (d == nullptr) return false;
  switch (d->type) {
    case IntegerType:
    case FloatType:
    case SymbolType:
    case StringType:
    case BooleanType:
      return true;
    default:
      return false;
  }
}
// Nil counts as a List, so list? and pair? are both true for it. An association list has its own
// tag and answers false.
bool IsPair(const Data* d) { return d == nullptr || d->type == ListType; }
// A null pointer passes, but an empty List cell does not, because only the tag is looked at and
// not whether the list is empty.
bool IsAlist(const Data* d) { return d == nullptr || d->type == AlistType; }
bool IsNil(const Data* d) { return NilP(d); }
bool IsNotNil(const Data* d) { return NotNilP(d); }
bool IsSymbol(const Data* d) { return IsType(d, SymbolType); }
using prims::IsString;
using prims::IsInteger;
using prims::IsNumber;
using prims::IsFloat;
// Built-ins carry a tag of their own, so both tags must be accepted. Special forms answer true as
// well: (function? and) gives #t.
bool IsFunction(const Data* d) { return IsType(d, FunctionType) || IsType(d, PrimitiveType); }
bool IsMacro(const Data* d) { return IsType(d, MacroType); }
bool IsFrame(const Data* d) { return IsType(d, FrameType); }
bool IsBytes(const Data* d) { return IsByteArray(d); }
bool IsPort(const Data* d) { return IsType(d, PortType); }
bool IsBoolean(const Data* d) { return IsType(d, BooleanType); }

// Integers are compared through their nearest single-precision value, like
// every other number of the dialect; NaN makes every relation false.
// Two Integers compare by their single-precision values, as FloatOf gives
// them (also the primitives' pair bodies).
template <bool (*Relation)(float, float)>
Data* OrderIntegers(std::int64_t a, std::int64_t b) {
  // Large neighbours can collapse: 16777217 becomes 16777216.0f, so against 16777216 `<` is false
  // while `<=` and `>=` are both true.
  return BooleanCellFor(Relation(static_cast<float>(a), static_cast<float>(b)));
}

template <bool (*Relation)(float, float)>
Result Ordering(Data* args, SymbolTableFrame* env) {
  Data* a = Arg(args, 1);
  // Two Integers take the same body that is registered for integer pairs below, so both routes
  // give the same answer. An Integer followed by anything else falls through to the general
  // checks.
  if (a != nullptr && a->type == IntegerType) {
    Data* b = Arg(args, 2);
    if (b != nullptr && b->type == IntegerType) return OrderIntegers<Relation>(a->integer, b->integer);
  }
  // The first argument is checked before the second, so (> 'x "y") reports x.
  if (!IsNumber(a)) return prims::FailShowing("Number expected, received {}", a, env);
  Data* b = Arg(args, 2);
  if (!IsNumber(b)) return prims::FailShowing("Number expected, received {}", b, env);
  // Mixed kinds meet here as floats: (< 1 2.5) compares 1.0f with 2.5f.
  return BooleanCellFor(Relation(FloatOf(a), FloatOf(b)));
}

bool Less(float a, float b) { return a < b; }
bool Greater(float a, float b) { return a > b; }
// Written with the operator itself and not as !(a > b), which would turn true when either side is
// NaN.
bool LessOrEqual(float a, float b) { return a <= b; }
bool GreaterOrEqual(float a, float b) { return a >= b; }

// Unlike the orderings, equality does not convert numbers: (== 1 1.0) is #f although (>= 1 1.0) is
// #t. It accepts values of any type.
Result EqualTo(Data* args, SymbolTableFrame*) {
  return BooleanCellFor(IsEqual(Arg(args, 1), Arg(args, 2)));
}

Result NotEqual(Data* args, SymbolTableFrame*) {
  return BooleanCellFor(!IsEqual(Arg(args, 1), Arg(args, 2)));
}

// Only false values give #t. Zero and the empty string count as true, so (not 0) is #f.
Result BooleanNot(Data* args, SymbolTableFrame*) { return BooleanCellFor(!BooleanValue(Arg(args, 1))); }

// `and` stops at the first false value, `or` at the first true one; both
// return the value itself, and nil when there is no form.
template <bool kStopWhen>
Result ShortCircuit(Data* forms, SymbolTableFrame* env) {
  // Stays null when the loop body never runs, which makes (and) and (or) return nil.
  Data* result = nullptr;
  for (Data* cell = forms; NotNilP(cell); cell = Cdr(cell)) {
    // The forms arrive unevaluated, so each is evaluated here, in order and in the caller's
    // environment. Forms after the stopping one are never run.
    Result value = Eval(Car(cell), env);
    // A failure ends the form at once and is passed on unchanged.
    if (!value.ok()) return value;
    result = value.value;
    // With kStopWhen false, (and 1 nil 2) stops at nil and returns it. When nothing stops the
    // loop, the last value is the result, so (or nil #f) gives #f.
    if (BooleanValue(result) == kStopWhen) return result;
  }
  return result;
}

}  // namespace

void RegisterTypePredicatePrimitives() {
  MakePrimitiveFunction("atom?", "1", Predicate<IsAtom>);
  MakePrimitiveFunction("list?", "1", Predicate<IsPair>);
  MakePrimitiveFunction("pair?", "1", Predicate<IsPair>);
  MakePrimitiveFunction("alist?", "1", Predicate<IsAlist>);
  MakePrimitiveFunction("nil?", "1", Predicate<IsNil>);
  MakePrimitiveFunction("null?", "1", Predicate<IsNil>);
  MakePrimitiveFunction("notnil?", "1", Predicate<IsNotNil>);
  MakePrimitiveFunction("notnull?", "1", Predicate<IsNotNil>);
  MakePrimitiveFunction("symbol?", "1", Predicate<IsSymbol>);
  MakePrimitiveFunction("string?", "1", Predicate<IsString>);
  MakePrimitiveFunction("integer?", "1", Predicate<IsInteger>);
  MakePrimitiveFunction("number?", "1", Predicate<IsNumber>);
  MakePrimitiveFunction("float?", "1", Predicate<IsFloat>);
  MakePrimitiveFunction("function?", "1", Predicate<IsFunction>);
  MakePrimitiveFunction("macro?", "1", Predicate<IsMacro>);
  MakePrimitiveFunction("frame?", "1", Predicate<IsFrame>);
  MakePrimitiveFunction("bytearray?", "1", Predicate<IsBytes>);
  MakePrimitiveFunction("port?", "1", Predicate<IsPort>);
  MakePrimitiveFunction("boolean?", "1", Predicate<IsBoolean>);
}

void RegisterRelativePrimitives() {
  MakePrimitiveFunction("<", "2", Ordering<Less>);
  MakePrimitiveFunction(">", "2", Ordering<Greater>);
  // All four names share one structural test, so eq? does not compare cell identity.
  MakePrimitiveFunction("==", "2", EqualTo);
  MakePrimitiveFunction("eqv?", "2", EqualTo);
  MakePrimitiveFunction("eq?", "2", EqualTo);
  MakePrimitiveFunction("equal?", "2", EqualTo);
  MakePrimitiveFunction("!=", "2", NotEqual);
  MakePrimitiveFunction("neq?", "2", NotEqual);
  MakePrimitiveFunction("<=", "2", Ordering<LessOrEqual>);
  MakePrimitiveFunction(">=", "2", Ordering<GreaterOrEqual>);
  // Each relation here must match the one registered under the same name above, or two Integers
  // could be ordered differently depending on the route taken.
  SetIntegerPairBody("<", OrderIntegers<Less>);
  SetIntegerPairBody(">", OrderIntegers<Greater>);
  SetIntegerPairBody("<=", OrderIntegers<LessOrEqual>);
  SetIntegerPairBody(">=", OrderIntegers<GreaterOrEqual>);
  MakePrimitiveFunction("!", "1", BooleanNot);
  MakePrimitiveFunction("not", "1", BooleanNot);
  // These must be special forms: an ordinary primitive would receive values already evaluated and
  // could not skip any. The "*" admits any number of forms, including none.
  MakeSpecialForm("and", "*", ShortCircuit<false>);
  MakeSpecialForm("or", "*", ShortCircuit<true>);
}

}  // namespace ostrum

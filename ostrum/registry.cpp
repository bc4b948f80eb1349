#include "ostrum/registry.h"

#include <new>

#include <fmt/format.h>

#include <charconv>
#include <cctype>
#include <map>
#include <mutex>
#include <string>

#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/interpreter.h"
#include "ostrum/lists.h"
#include "ostrum/primitive_call.h"
#include "ostrum/profiler.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

using primitive_internal::CallBodyAs;
using primitive_internal::CallIntegerPair;
using primitive_internal::IsIntegerCell;
using primitive_internal::kMaskedCounts;
using primitive_internal::MayApply;
using primitive_internal::ProfilePrimitive;
using primitive_internal::RunBodyAs;

std::uint64_t AcceptedCountMask(std::string_view arity);

void Register(std::string_view name, std::string_view arity, PrimitiveBody body, bool special,
              bool restricted) {
  auto* record = base::gc::New<PrimitiveFunction>(
      PrimitiveFunction{Text::Make(name), special, Text::Make(arity), body, restricted});
  record->AcceptedCounts = AcceptedCountMask(arity);
  Data* symbol = Global->Intern(name);
  Global->BindTo(symbol, MakePrimitiveCell(record));
}

// Reads a decimal integer the way the arity texts are read: blanks before
// it and a sign are allowed, text after it is ignored.
bool ReadInteger(std::string_view text, long* value, std::string_view* rest) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  const char* begin = text.data() + i;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), *value);
  if (ec != std::errc()) return false;
  *rest = text.substr(static_cast<std::size_t>(end - text.data()));
  return true;
}

bool TermAccepts(std::string_view term, long count) {
  long n = 0;
  std::string_view rest;
  if (ReadInteger(term, &n, &rest) && n == count) return true;
  if (term.substr(0, 2) == ">=" && ReadInteger(term.substr(2), &n, &rest) && count >= n) return true;
  if (!term.empty() && term.front() == '(') {
    long low = 0, high = 0;
    std::string_view after_low, after_high;
    if (ReadInteger(term.substr(1), &low, &after_low) && !after_low.empty() && after_low.front() == ',' &&
        ReadInteger(after_low.substr(1), &high, &after_high) && !after_high.empty() &&
        after_high.front() == ')') {
      return count >= low && count <= high;
    }
  }
  return false;
}

std::uint64_t AcceptedCountMask(std::string_view arity) {
  // A dozen texts ("1", "2", "*") serve the several hundred registrations
  // at start-up: each is read once.
  static std::mutex mutex;
  static auto* masks = new std::map<std::string, std::uint64_t, std::less<>>();
  std::lock_guard lock(mutex);
  if (auto it = masks->find(arity); it != masks->end()) return it->second;
  std::uint64_t mask = 0;
  for (std::int64_t count = 0; count < kMaskedCounts; ++count) {
    if (checkArgumentCount(arity, count)) mask |= std::uint64_t{1} << count;
  }
  masks->emplace(std::string(arity), mask);
  return mask;
}

}  // namespace

bool checkArgumentCount(std::string_view arity, long count) {
  if (arity == "*") return true;
  while (true) {
    std::size_t bar = arity.find('|');
    if (TermAccepts(arity.substr(0, bar), count)) return true;
    if (bar == std::string_view::npos) return false;
    arity.remove_prefix(bar + 1);
  }
}

void MarkArgumentsBorrowed(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (PrimitiveFunction* primitive = PrimitiveOf(Global->ValueOf(Intern(name)))) {
      if (!primitive->Special) primitive->BorrowsArguments = true;
    }
  }
}

void SetIntegerPairBody(std::string_view name, IntegerPairBody body) {
  if (PrimitiveFunction* primitive = PrimitiveOf(Global->ValueOf(Intern(name)))) {
    if (!primitive->Special) primitive->IntegerPair = body;
  }
}

void MarkConditional(std::string_view name) {
  if (PrimitiveFunction* primitive = PrimitiveOf(Global->ValueOf(Intern(name)))) {
    if (primitive->Special) primitive->Conditional = true;
  }
}

void MakePrimitiveFunction(std::string_view name, std::string_view arity, PrimitiveBody body) {
  Register(name, arity, body, false, false);
}
void MakeRestrictedPrimitiveFunction(std::string_view name, std::string_view arity, PrimitiveBody body) {
  Register(name, arity, body, false, true);
}
void MakeSpecialForm(std::string_view name, std::string_view arity, PrimitiveBody body) {
  Register(name, arity, body, true, false);
}
void MakeRestrictedSpecialForm(std::string_view name, std::string_view arity, PrimitiveBody body) {
  Register(name, arity, body, true, true);
}

// ---- Application ----------------------------------------------------------

bool PrimitiveFunction::checkArgumentCount(std::int64_t count) const {
  if (count >= 0 && count < kMaskedCounts) return (AcceptedCounts >> count) & 1;
  return ostrum::checkArgumentCount(NumberOfArgs->view(), static_cast<long>(count));
}

namespace {

base::Error RestrictionError(const PrimitiveFunction& primitive) {
  return base::Error(fmt::format("The {} primitive is restricted from execution in this environment\n",
                                 primitive.name()));
}

base::Error ArityError(const PrimitiveFunction& primitive, std::int64_t count) {
  return base::Error(fmt::format("Wrong number of args to {}. Expected {} but got {}.\n", primitive.name(),
                                 primitive.NumberOfArgs->view(), count));
}

// Out of line: the text's temporaries would widen the frame of every call.
[[gnu::noinline, gnu::cold]] base::Error OutOfMemoryError(const PrimitiveFunction& primitive) {
  return base::Error(fmt::format("Out of memory while evaluating {}.\n", primitive.name()));
}

// The body's run and its call (primitive_call.h) given the argument list.
[[gnu::always_inline]] inline base::Result<Data*> RunBody(PrimitiveFunction& primitive, Data* arguments,
                                                         SymbolTableFrame* env) {
  return RunBodyAs(primitive, [&] { return primitive.Body(arguments, env); });
}

[[gnu::always_inline]] inline base::Result<Data*> CallBody(PrimitiveFunction& primitive, Data* arguments,
                                                          SymbolTableFrame* env) {
  return CallBodyAs(primitive, [&] { return primitive.Body(arguments, env); });
}

// Argument values are gathered here and turned into one fresh list, so a
// body never holds on to (or changes) the cells of the caller's list.
// kInline values (and their borrowed list) live in the owner's frame.
template <std::int64_t kInline>
class ArgumentBuffer {
 public:
  // Beyond kInline the values go to collected memory (scanned, so they stay
  // alive), without a container to set up and tear down on every call.
  explicit ArgumentBuffer(std::int64_t count) {
    if (count > kInline) {
      values_ = static_cast<Data**>(base::gc::Allocate(static_cast<std::size_t>(count) * sizeof(Data*)));
    }
  }
  Data*& operator[](std::int64_t i) { return values_[i]; }
  Data* ToList(std::int64_t count) const {
    return ArrayToList(std::span<Data* const>(values_, static_cast<std::size_t>(count)));
  }
  // The list for the body: on the stack for a primitive that only borrows
  // it (and a short one), else a fresh list in collected memory.
  Data* ListFor(const PrimitiveFunction& primitive, std::int64_t count) {
    if (!primitive.BorrowsArguments || count > kInline) return ToList(count);
    return borrowed_.Make(values_, static_cast<std::size_t>(count));
  }

 private:
  Data* inline_[kInline];
  Data** values_ = inline_;
  BorrowedList<kInline> borrowed_;
};

// The buffer of a call with few arguments (+, -, ==: most calls), and of
// any other.
constexpr std::int64_t kFewArguments = 2;
constexpr std::int64_t kInlineArguments = 6;

// The failure of a call that env may not run with count arguments.
[[gnu::noinline, gnu::cold]] base::Result<Data*> Refusal(const PrimitiveFunction& primitive, SymbolTableFrame* env,
                                                         std::int64_t count) {
  if (primitive.IsRestricted && env != nullptr && env->IsRestricted()) return RestrictionError(primitive);
  return ArityError(primitive, count);
}

template <std::int64_t kInline>
[[gnu::always_inline]] inline base::Result<Data*> ApplyToEvaluatedArguments(PrimitiveFunction& primitive,
                                                                            Data* args, std::int64_t count,
                                                                            SymbolTableFrame* env) {
  ArgumentBuffer<kInline> values(count);
  // Whether constants and names may be looked up in place: asked at the
  // first of them, and again after each Eval (which may switch tracing or
  // the debugger on). -1: not known.
  int quick = -1;
  Data* cell = args;
  for (std::int64_t i = 0; i < count; ++i) {
    Data* expression = Car(cell);
    bool looked_up = false;
    if (expression != nullptr && expression->type != ListType) {
      if (quick < 0) quick = eval_internal::QuickValuesAllowedAt(__builtin_frame_address(0)) ? 1 : 0;
      looked_up = quick != 0 && QuickValueOf(expression, env, &values[i]);
    }
    if (!looked_up) {
      base::Result<Data*> value = Eval(expression, env);
      if (value.error.failed()) return value;
      values[i] = value.value;
      quick = -1;
    }
    cell = Cdr(cell);
  }
  if constexpr (kInline == 2) {
    if (count == 2 && primitive.IntegerPair != nullptr && IsIntegerCell(values[0]) && IsIntegerCell(values[1])) {
      return CallIntegerPair(primitive, values[0], values[1], env);
    }
  }
  return CallBody(primitive, values.ListFor(primitive, count), env);
}

// Calls with more arguments than a few, in a frame of their own: the
// frame of the common call holds a buffer of two.
[[gnu::noinline]] base::Result<Data*> ApplyToManyEvaluatedArguments(PrimitiveFunction& primitive, Data* args,
                                                                   std::int64_t count, SymbolTableFrame* env) {
  return ApplyToEvaluatedArguments<kInlineArguments>(primitive, args, count, env);
}

}  // namespace

namespace primitive_internal {

base::Result<Data*> OutOfMemoryResult(const PrimitiveFunction& primitive) { return OutOfMemoryError(primitive); }

base::Result<Data*> RunBodyOnPair(PrimitiveFunction& primitive, Data* a, Data* b, SymbolTableFrame* env) {
  Data* values[] = {a, b};
  BorrowedList<2> borrowed;
  Data* arguments = primitive.BorrowsArguments ? borrowed.Make(values, 2) : ArrayToList(values);
  return RunBody(primitive, arguments, env);
}

}  // namespace primitive_internal

// The two halves of Apply have frames of their own, sized to what each
// needs (a deep recursion stacks two applications of primitives a level):
// a special form needs no argument buffer.
base::Result<Data*> PrimitiveFunction::ApplySpecialForm(Data* args, SymbolTableFrame* env) {
  std::int64_t count = ArgumentCount(args);
  if (!MayApply(*this, env, count)) [[unlikely]] return Refusal(*this, env, count);
  // `if` (the evaluator applies the usual ones itself): no call of its body.
  if (Conditional) return CallBodyAs(*this, [&] { return EvalConditional(args, env); });
  return CallBody(*this, args, env);
}

base::Result<Data*> PrimitiveFunction::ApplyToArgumentValues(Data* args, SymbolTableFrame* env) {
  std::int64_t count = ArgumentCount(args);
  if (!MayApply(*this, env, count)) [[unlikely]] return Refusal(*this, env, count);
  if (count > kFewArguments) return ApplyToManyEvaluatedArguments(*this, args, count, env);
  return ApplyToEvaluatedArguments<kFewArguments>(*this, args, count, env);
}

base::Result<Data*> PrimitiveFunction::ApplyWithoutEval(Data* args, SymbolTableFrame* env) {
  if (Special) return Apply(args, env);
  // The values are handed over as they are. (Quoting each one and
  // evaluating the quotations gives the same list; this skips the detour.)
  // No values at all count as one nil argument.
  if (IsRestricted && env != nullptr && env->IsRestricted()) return RestrictionError(*this);
  std::int64_t count = NilP(args) ? 1 : ArgumentCount(args);
  if (!checkArgumentCount(count)) return ArityError(*this, count);
  if (NilP(args)) return CallBody(*this, InternalMakeList({NewEmptyList()}), env);
  ArgumentBuffer<kInlineArguments> values(count);
  Data* cell = args;
  for (std::int64_t i = 0; i < count; ++i) {
    Data* value = Car(cell);
    values[i] = value == nullptr ? NewEmptyList() : value;  // as a quoted absent value reads
    cell = Cdr(cell);
  }
  return CallBody(*this, values.ListFor(*this, count), env);
}

std::string PrimitiveFunction::String() const {
  return fmt::format("<prim: {}, {}>", name(), reinterpret_cast<const void*>(Body));
}

}  // namespace ostrum

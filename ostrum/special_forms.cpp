// The binding and control special forms: cond, case, if, when, unless,
// lambda, named-lambda, define, defmacro, let, let*, letrec, begin, do,
// apply, ->, => and definition-of. Each receives its argument expressions
// unevaluated and decides what to evaluate, where and in which order.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "ostrum/budget.h"
#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/eval.h"
#include "ostrum/function.h"
#include "ostrum/lists.h"
#include "ostrum/printer.h"
#include "ostrum/registry.h"
#include "ostrum/symbols.h"
#include "ostrum/prims_common.h"

namespace ostrum {
namespace {

using Result = base::Result<Data*>;

bool IsSymbol(const Data* d) { return d != nullptr && d->type == SymbolType; }
// The absent cell or a List.
bool IsList(const Data* d) { return d == nullptr || d->type == ListType; }
using prims::IsListArg;

// A value placed into a list built here: an absent value would read as the
// end of the list, so it goes in as the empty list it stands for.
Data* Present(Data* d) { return d == nullptr ? NewEmptyList() : d; }

Data* ElseSymbol() {
  static Data* const symbol = Intern("else");
  return symbol;
}

// Evaluates each expression of the list in env; the last value, nil for
// none. The first error ends the walk.
Result evaluateBody(Data* body, SymbolTableFrame* env) {
  Result result{nullptr};
  for (Data* cell = body; NotNilP(cell); cell = Cdr(cell)) {
    result = Eval(Car(cell), env);
    if (result.error.failed()) return {nullptr, result.error};
  }
  return result;
}

// ---- Conditionals --------------------------------------------------------------

Result CondImpl(Data* args, SymbolTableFrame* env) {
  for (Data* cell = args; NotNilP(cell); cell = Cdr(cell)) {
    Data* clause = Car(cell);
    if (!IsList(clause)) return Fail("Cond expect a sequence of clauses that are lists", env);
    if (IsEqual(Car(clause), ElseSymbol())) return evaluateBody(Cdr(clause), env);
    Result test = Eval(Car(clause), env);
    if (test.error.failed()) return test;
    if (BooleanValue(test.value)) return evaluateBody(Cdr(clause), env);
  }
  return {nullptr};
}

Result CaseImpl(Data* args, SymbolTableFrame* env) {
  Result key = Eval(Car(args), env);
  if (key.error.failed()) return key;
  for (Data* cell = Cdr(args); NotNilP(cell); cell = Cdr(cell)) {
    Data* clause = Car(cell);
    if (!IsList(clause)) return Fail("Case expectes a sequence of clauses that are lists", env);
    Data* data = Car(clause);
    if (IsEqual(data, ElseSymbol())) return evaluateBody(Cdr(clause), env);
    if (!IsListArg(data)) return Fail("Case the condition part of clauses to be lists of 'else", env);
    for (Data* datum = data; NotNilP(datum); datum = Cdr(datum)) {
      if (IsEqual(Car(datum), key.value)) return evaluateBody(Cdr(clause), env);
    }
  }
  return {nullptr};
}

// (The application of `if` runs EvalConditional itself; this body serves
// a call through the record's Body, such as ApplyWithoutEval's.)
Result IfImpl(Data* args, SymbolTableFrame* env) { return EvalConditional(args, env); }

Result WhenImpl(Data* args, SymbolTableFrame* env) {
  Result test = Eval(Car(args), env);
  if (test.error.failed()) return test;
  if (!BooleanValue(test.value)) return {nullptr};
  return evaluateBody(Cdr(args), env);
}

Result UnlessImpl(Data* args, SymbolTableFrame* env) {
  Result test = Eval(Car(args), env);
  if (test.error.failed()) return test;
  if (BooleanValue(test.value)) return {nullptr};
  return evaluateBody(Cdr(args), env);
}

// ---- Functions and macros ------------------------------------------------------

Result LambdaImpl(Data* args, SymbolTableFrame* env) {
  Data* params = Car(args);
  if (!IsList(params)) return Fail("A lambda requires a parameter list", env);
  return FunctionWithNameParamsBodyAndParent("unnamed", params, Cdr(args), env);
}

Result NamedLambdaImpl(Data* args, SymbolTableFrame* env) {
  Data* signature = Car(args);
  if (!IsList(signature)) return Fail("A lambda requires a name/parameter list", env);
  Data* name = Car(signature);
  if (!IsSymbol(name)) return Fail("A named lambda requires a name that is a symbol", env);
  return FunctionWithNameParamsBodyAndParent(TextOf(name), Cdr(signature), Cdr(args), env);
}

Result DefineImpl(Data* args, SymbolTableFrame* env) {
  Data* target = Car(args);
  if (IsSymbol(target)) {
    Result value = Eval(Cadr(args), env);
    if (value.error.failed()) return value;
    env->BindLocallyTo(target, value.value);
    return value;
  }
  if (IsList(target)) {
    Data* name = Car(target);
    if (!IsSymbol(name)) return Fail("Function name has to be a symbol", env);
    if (PrimitiveOf(env->ValueOf(name)) != nullptr) {
      return Fail(fmt::format("Primitive function {} can not be redefined.", TextOf(name)), env);
    }
    Data* function = FunctionWithNameParamsBodyAndParent(TextOf(name), Cdr(target), Cdr(args), env);
    env->BindLocallyTo(name, function);
    return function;
  }
  return Fail("Invalid definition", env);
}

Result DefmacroImpl(Data* args, SymbolTableFrame* env) {
  Data* signature = Car(args);
  if (!IsList(signature)) return Fail("Invalid macro definition", env);
  Data* name = Car(signature);
  if (!IsSymbol(name)) return Fail("Macro name has to be a symbol", env);
  Data* macro = MacroWithNameParamsBodyAndParent(TextOf(name), Cdr(signature), Cadr(args), env);
  env->BindLocallyTo(name, macro);
  return macro;
}

// ---- Local bindings --------------------------------------------------------------

// How a binding step ended: `stopped` when it did not bind everything. A
// stop without an error happens when the debugger took over a reported
// failure; the form then goes on with what was bound.
struct BindOutcome {
  bool stopped = false;
  base::Error error;
};

// The environments of `let` and `do` forms: the name's text and its entry in
// the table of top-level environments are made once, not per evaluation.
struct FormEnvironmentName {
  explicit FormEnvironmentName(std::string_view name) : text(Text::Make(name)) {}
  const Text* text;
  std::atomic<TopLevelSlot*> entry{nullptr};
};

SymbolTableFrame* NewFormEnvironment(SymbolTableFrame* parent, FormEnvironmentName& name) {
  return NewCallEnvironment(parent, nullptr, name.text, &name.entry);
}

BindOutcome Stop(base::Error error) { return {true, std::move(error)}; }

BindOutcome bindLetLocals(Data* bindings, bool rec, SymbolTableFrame* local, SymbolTableFrame* eval_env) {
  // Every binding is checked before any value is evaluated.
  for (Data* cell = bindings; NotNilP(cell); cell = Cdr(cell)) {
    Data* binding = Car(cell);
    if (!IsList(binding)) {
      return Stop(
          ProcessError("Let requires a list of bindings (with are pairs) as it's first argument", eval_env));
    }
    if (!IsSymbol(Car(binding))) {
      return Stop(ProcessError("First part of a let binding pair must be a symbol", eval_env));
    }
    if (rec) local->BindLocallyTo(Car(binding), nullptr);
  }
  for (Data* cell = bindings; NotNilP(cell); cell = Cdr(cell)) {
    Data* binding = Car(cell);
    Result value = Eval(Cadr(binding), eval_env);
    if (value.error.failed()) return Stop(value.error);
    local->BindLocallyTo(Car(binding), value.value);
  }
  return {};
}

Result namedLetImpl(Data* args, SymbolTableFrame* env) {
  Data* name = Car(args);
  if (!IsSymbol(name)) return Fail("A named let requires a symbol name as its first argument", env);
  Data* bindings = Cadr(args);
  if (!IsList(bindings)) return Fail("A named let requires a list of bindings as it's second argument", env);
  CellVector variables;
  CellVector initials;
  for (Data* cell = bindings; NotNilP(cell); cell = Cdr(cell)) {
    Data* binding = Car(cell);
    if (!IsSymbol(Car(binding))) return Fail("The first element of a binding must be a symbol", env);
    variables.push_back(Car(binding));
    initials.push_back(Present(Cadr(binding)));
  }
  SymbolTableFrame* local = NewSymbolTableFrameBelow(env, TextOf(name));
  local->SetPrevious(env);
  local->BindLocallyTo(name, nullptr);
  Data* function = FunctionWithNameParamsBodyAndParent(TextOf(name), ArrayToList(variables), Cddr(args), local);
  local->BindLocallyTo(name, function);
  return FunctionOf(function)->Apply(ArrayToList(initials), env);
}

Result LetCommon(Data* args, SymbolTableFrame* env, bool star, bool rec) {
  if (!star && !rec && IsSymbol(Car(args))) return namedLetImpl(args, env);
  Data* bindings = Car(args);
  if (!IsList(bindings)) return Fail("Let requires a list of bindings as it's first argument", env);
  static FormEnvironmentName let_name("let");  // in static storage, which the collector scans
  SymbolTableFrame* local = NewFormEnvironment(env, let_name);
  local->SetPrevious(env);
  SymbolTableFrame* eval_env = star || rec ? local : env;
  BindOutcome outcome = bindLetLocals(bindings, rec, local, eval_env);
  if (outcome.error.failed()) return {nullptr, outcome.error};
  return evaluateBody(Cdr(args), local);
}

Result LetImpl(Data* args, SymbolTableFrame* env) { return LetCommon(args, env, false, false); }
Result LetStarImpl(Data* args, SymbolTableFrame* env) { return LetCommon(args, env, true, false); }
Result LetRecImpl(Data* args, SymbolTableFrame* env) { return LetCommon(args, env, false, true); }

// ---- Sequencing and iteration --------------------------------------------------

Result BeginImpl(Data* args, SymbolTableFrame* env) { return evaluateBody(args, env); }

// The step of `do`: every step is evaluated with the previous iteration's
// values, then all variables are rebound together.
// The values of one step wait here; a loop of a few variables keeps them on
// the stack (where the collector sees them) instead of making garbage on
// every iteration.
class StepValues {
 public:
  void push_back(Data* value) {
    if (size_ < kInline) {
      inline_[size_] = value;
    } else {
      spilled_.push_back(value);
    }
    ++size_;
  }
  std::size_t size() const { return size_; }
  Data* operator[](std::size_t i) const { return i < kInline ? inline_[i] : spilled_[i - kInline]; }

 private:
  static constexpr std::size_t kInline = 8;
  Data* inline_[kInline];
  std::size_t size_ = 0;
  CellVector spilled_;
};

base::Error rebindDoLocals(Data* bindings, SymbolTableFrame* local) {
  StepValues values;
  for (Data* cell = bindings; NotNilP(cell); cell = Cdr(cell)) {
    Data* binding = Car(cell);
    Data* step = Caddr(binding);
    if (NotNilP(step)) {
      Result value = Eval(step, local);
      if (value.error.failed()) return value.error;
      values.push_back(value.value);
    } else {
      values.push_back(local->ValueOf(Car(binding)));
    }
  }
  std::size_t i = 0;
  for (Data* cell = bindings; NotNilP(cell) && i < values.size(); cell = Cdr(cell), ++i) {
    local->BindLocallyTo(Car(Car(cell)), values[i]);
  }
  return {};
}

// The variables of a loop, read from its form once instead of at every
// iteration, each with its binding in the loop's environment: rebinding
// then stores the value there directly instead of looking the name up.
// A loop's own bindings stay where they were made while it runs (bindings
// are only ever added to an environment or given new values). A loop of
// more variables than fit here rebinds them by name.
class DoVariables {
 public:
  static constexpr std::size_t kMax = 8;

  // False when the loop has more variables than fit.
  bool Read(Data* bindings, SymbolTableFrame* local) {
    for (Data* cell = bindings; NotNilP(cell); cell = Cdr(cell)) {
      if (size_ == kMax) return false;
      Data* binding = Car(cell);
      Variable& variable = variables_[size_++];
      variable.symbol = Car(binding);
      variable.step = Caddr(binding);
      variable.binding = local->findBindingInLocalFrameFor(variable.symbol);
      if (variable.binding == nullptr) return false;
    }
    return true;
  }

  // Every step is evaluated with the previous iteration's values, then all
  // variables are rebound together; a variable without a step keeps (is
  // rebound to) the value it has when its turn comes.
  base::Error Step(SymbolTableFrame* local) const {
    Data* values[kMax];
    for (std::size_t i = 0; i < size_; ++i) {
      const Variable& variable = variables_[i];
      if (NotNilP(variable.step)) {
        Result value = Eval(variable.step, local);
        if (value.error.failed()) return value.error;
        values[i] = value.value;
      } else {
        values[i] = local->ValueOf(variable.symbol);
      }
    }
    // The loop's environment is never the global one: no value stored here
    // is marked as code.
    for (std::size_t i = 0; i < size_; ++i) variables_[i].binding->set(values[i]);
    return {};
  }

 private:
  struct Variable {
    Data* symbol;
    Data* step;
    Binding* binding;
  };
  Variable variables_[kMax];
  std::size_t size_ = 0;
};

Result DoImpl(Data* args, SymbolTableFrame* env) {
  Data* bindings = Car(args);
  if (!IsList(bindings)) return Fail("Do requires a list of bindings as it's first argument", env);
  Data* exit_clause = Cadr(args);
  if (!IsList(exit_clause)) return Fail("Do requires a list as it's second argument", env);
  Data* body = Cddr(args);
  static FormEnvironmentName do_name("do");
  SymbolTableFrame* local = NewFormEnvironment(env, do_name);
  local->SetPrevious(env);
  BindOutcome outcome = bindLetLocals(bindings, false, local, env);
  if (outcome.error.failed()) return {nullptr, outcome.error};
  DoVariables variables;
  bool by_position = variables.Read(bindings, local);
  Data* test_form = Car(exit_clause);
  Data* result_forms = Cdr(exit_clause);
  bool has_body = NotNilP(body);
  Data* last = nullptr;
  while (true) {
    std::uint64_t collections = base::gc::CollectionCount();
    // A loop of constants evaluates no list, so it counts its own steps.
    CountEvaluationStep();
    Result test = Eval(test_form, local);
    if (test.error.failed()) return test;
    if (BooleanValue(test.value)) {
      if (NotNilP(result_forms)) return evaluateBody(result_forms, local);
      return {last};
    }
    if (has_body) {
      Result value = evaluateBody(body, local);
      if (value.error.failed()) return value;
      last = value.value;
    }
    base::Error error = by_position ? variables.Step(local) : rebindDoLocals(bindings, local);
    if (error.failed()) return {nullptr, error};
    // The frames of this iteration's calls still hold what they worked on
    // (a round that builds large lists: those lists), and the next
    // iteration's calls at the same depths keep it alive until they write
    // over it. An iteration that lasted through a collection is worth the
    // wipe; most last through none.
    if (base::gc::CollectionCount() != collections) ClearDeadEvaluationStack();
  }
}

// ---- Application ------------------------------------------------------------------

Result ApplyImpl(Data* args, SymbolTableFrame* env) {
  Result callee = Eval(Car(args), env);
  if (callee.error.failed()) return callee;
  if (FunctionOf(callee.value) == nullptr && PrimitiveOf(callee.value) == nullptr) {
    return Fail(
        fmt::format("apply requires a function as it's first argument, but got {}.", String(callee.value)), env);
  }
  CellVector values;
  for (Data* cell = Cdr(args); NotNilP(cell); cell = Cdr(cell)) {
    Result value = Eval(Car(cell), env);
    if (value.error.failed()) return value;
    values.push_back(value.value);
  }
  if (values.empty()) return Fail("apply requires a list of arguments after the function", env);
  Data* last = values.back();
  if (!IsListArg(last)) return Fail("The last argument to apply must be a list", env);
  Data* arguments = last;
  if (values.size() > 1) {
    arguments = ArrayToListWithTail(std::span<Data* const>(values.data(), values.size() - 1), last);
  }
  return ApplyWithoutEval(callee.value, arguments, env);
}

// The form of one threading step: (f a b) with value v becomes (f v a b),
// and a lone f becomes (f v).
Data* ThreadedStep(Data* step, Data* value) {
  if (IsListArg(step)) return NewListCell(Car(step), NewListCell(Present(value), Cdr(step)));
  return InternalMakeList({step, Present(value)});
}

Result ChainImpl(Data* args, SymbolTableFrame* env) {
  Result current = Eval(Car(args), env);
  if (current.error.failed()) return current;
  for (Data* cell = Cdr(args); NotNilP(cell); cell = Cdr(cell)) {
    current = Eval(ThreadedStep(Car(cell), current.value), env);
    if (current.error.failed()) return current;
  }
  return current;
}

Result TapImpl(Data* args, SymbolTableFrame* env) {
  Result first = Eval(Car(args), env);
  if (first.error.failed()) return first;
  for (Data* cell = Cdr(args); NotNilP(cell); cell = Cdr(cell)) {
    Result step = Eval(ThreadedStep(Car(cell), first.value), env);
    if (step.error.failed()) return step;
  }
  return first;
}

Result DefinitionOfImpl(Data* args, SymbolTableFrame* env) {
  Data* argument = Car(args);
  Data* name = IsSymbol(argument) ? argument : Intern("anonymous");
  Result value = Eval(argument, env);
  if (value.error.failed()) return value;
  Function* function = FunctionOf(value.value);
  if (function == nullptr) {
    std::string_view type = NilP(value.value) ? TypeName(NilType) : TypeName(value.value->type);
    return Fail(fmt::format("code requires a function argument, but received a {}.", type), env);
  }
  Data* params = function->Params;
  Data* body = function->Body;
  // A sandbox gets a copy it may change: the function's own cells are code
  // that runs unrestricted wherever it is called from.
  if (env != nullptr && env->IsRestricted()) {
    params = Copy(params);
    body = Copy(body);
  }
  if (function->name() == "unnamed") {
    Data* lambda = NewListCell(Intern("lambda"), NewListCell(Present(params), body));
    return InternalMakeList({Intern("define"), name, lambda});
  }
  Data* signature = NewListCell(Intern(function->name()), params);
  return NewListCell(Intern("define"), NewListCell(signature, body));
}

}  // namespace

void RegisterSpecialFormPrimitives() {
  MakeSpecialForm("cond", "*", CondImpl);
  MakeSpecialForm("case", ">=1", CaseImpl);
  MakeSpecialForm("if", "2|3", IfImpl);
  MarkConditional("if");
  MakeSpecialForm("when", ">=2", WhenImpl);
  MakeSpecialForm("unless", ">=2", UnlessImpl);
  MakeSpecialForm("lambda", ">=1", LambdaImpl);
  MakeSpecialForm("named-lambda", ">=1", NamedLambdaImpl);
  MakeSpecialForm("define", ">=1", DefineImpl);
  MakeSpecialForm("defmacro", ">=1", DefmacroImpl);
  MakeSpecialForm("let", ">=1", LetImpl);
  MakeSpecialForm("let*", ">=1", LetStarImpl);
  MakeSpecialForm("letrec", ">=1", LetRecImpl);
  MakeSpecialForm("begin", "*", BeginImpl);
  MakeSpecialForm("do", ">=2", DoImpl);
  MakeSpecialForm("apply", ">=1", ApplyImpl);
  MakeSpecialForm("->", ">=1", ChainImpl);
  MakeSpecialForm("=>", ">=1", TapImpl);
  MakeSpecialForm("definition-of", "1", DefinitionOfImpl);
}

}  // namespace ostrum

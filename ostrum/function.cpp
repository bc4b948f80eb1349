#include "ostrum/function.h"

#include <fmt/format.h>

#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/frame.h"
#include "ostrum/lists.h"
#include "ostrum/profiler.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

bool IsSymbol(const Data* d) { return d != nullptr && d->type == SymbolType; }

Data* SelfSymbol() {
  static Data* const symbol = Intern("self");
  return symbol;
}

Data* ParentProcessSymbol() {
  static Data* const symbol = Intern("parentProcess");
  return symbol;
}

// The failure of a call with the wrong number of arguments, out of line:
// its text's temporaries would otherwise widen the frame of every call.
[[gnu::noinline, gnu::cold]] base::Error ParameterCountError(std::string_view name, bool var_args,
                                                             std::int64_t required, std::int64_t count) {
  if (var_args) {
    return base::Error(fmt::format("{} expected at least {} parameters, received {}.", name, required, count));
  }
  return base::Error(fmt::format("{} expected {} parameters, received {}.", name, required, count));
}

// The next argument (*cell moves past it): its expression, or its value in
// the caller when the arguments are evaluated.
[[gnu::always_inline]] inline base::Result<Data*> ArgumentValue(Data** cell, SymbolTableFrame* caller, bool evaluate) {
  Data* expression = Car(*cell);
  *cell = Cdr(*cell);
  if (!evaluate) return expression;
  if (Data* value; QuickValue(expression, caller, &value)) return value;
  return Eval(expression, caller);
}

// How a call binds its parameters: in an environment given to
// makeLocalBindings (kAnyEnvironment, as any local definition), or in the
// call's own new one, which other tasks may reach already (kSharedCall: the
// top-level table lists it) or not (kOwnCall).
enum class Binder { kAnyEnvironment, kSharedCall, kOwnCall };

[[gnu::always_inline]] inline void Bind(SymbolTableFrame* local, Data* symbol, Data* value, Binder binder) {
  if (binder == Binder::kAnyEnvironment) {
    local->BindLocallyTo(symbol, value);
  } else {
    local->BindParameter(symbol, value, binder == Binder::kSharedCall);
  }
}

// The binding of a parameter list with a rest parameter, out of line: the
// rest's buffer stays out of the frame of a call of a fixed parameter list.
[[gnu::noinline]] base::Error BindParametersWithRest(Data* params, std::int64_t count, Data* args,
                                                     SymbolTableFrame* caller, SymbolTableFrame* local,
                                                     bool evaluate, Binder binder) {
  Data* param = params;  // the parameters still to bind; a symbol once the rest is reached
  CellVector rest;
  Data* cell = args;
  for (std::int64_t i = 0; i < count; ++i) {
    base::Result<Data*> value = ArgumentValue(&cell, caller, evaluate);
    if (value.error.failed()) return value.error;
    if (IsSymbol(param)) {
      rest.push_back(value.value);
    } else {
      Bind(local, Car(param), value.value, binder);
      param = Cdr(param);
    }
  }
  // Without surplus arguments the walk may have stopped before the rest
  // parameter; it is the tail after the required ones.
  while (!IsSymbol(param) && IsConsType(param)) param = Cdr(param);
  Bind(local, param, rest.empty() ? NewEmptyList() : ArrayToList(rest), binder);
  return {};
}

// Parameter binding, shared by functions and macros. Inlined, as is the
// body's run, into a call: fewer nested calls per level of Lisp recursion.
[[gnu::always_inline]] inline base::Error BindParameters(std::string_view name, Data* params, bool var_args, std::int64_t required,
                           Data* args, SymbolTableFrame* caller, SymbolTableFrame* local, bool evaluate,
                           Binder binder) {
  std::int64_t count = ArgumentCount(args);
  if (var_args ? count < required : count != required) return ParameterCountError(name, var_args, required, count);
  if (var_args) return BindParametersWithRest(params, count, args, caller, local, evaluate, binder);
  // A fixed list: as many parameters as arguments.
  Data* param = params;
  Data* cell = args;
  for (std::int64_t i = 0; i < count; ++i) {
    base::Result<Data*> value = ArgumentValue(&cell, caller, evaluate);
    if (value.error.failed()) return value.error;
    Bind(local, Car(param), value.value, binder);
    param = Cdr(param);
  }
  return {};
}

// The body's expressions in order; the value of the last. Each result is
// made in place of the caller's, not in a temporary of the frame.
[[gnu::always_inline]] inline base::Result<Data*> EvalBody(Data* body, SymbolTableFrame* local) {
  if (!NotNilP(body)) return {nullptr};
  for (Data* next = Cdr(body); NotNilP(next); body = next, next = Cdr(next)) {
    base::Result<Data*> result = Eval(Car(body), local);
    if (result.error.failed()) return result;
  }
  return Eval(Car(body), local);
}

// A call's profile record. The name is read only while profiling is on:
// every call passes here.
[[gnu::always_inline]] inline void ProfileFunction(std::string_view mode, const Function* function,
                                                   std::int64_t guid) {
  if (ProfileEnabled.load(std::memory_order_relaxed)) [[unlikely]] {
    writeProfileRecord(mode, "func", function->name(), guid);
  }
}

// The body of a function, in its call environment; a failure names the
// function.
[[gnu::always_inline]] inline base::Result<Data*> RunBody(Function* function, SymbolTableFrame* local) {
  std::int64_t guid = NextProfileGUID();
  ProfileFunction("enter", function, guid);
  base::Result<Data*> result = EvalBody(function->Body, local);
  if (result.error.failed()) [[unlikely]] result = {nullptr, AddFunctionContext(function->name(), result.error)};
  ProfileFunction("exit", function, guid);
  return result;
}

}  // namespace

ParameterCount computeRequiredArgumentCount(const Data* params) {
  if (IsSymbol(params)) return {0, true};
  ParameterCount count{0, false};
  for (const Data* cell = params; NotNilP(cell) && IsConsType(cell);) {
    ++count.required;
    cell = Cdr(cell);
    if (IsSymbol(cell)) {
      count.var_args = true;
      break;
    }
  }
  return count;
}

namespace {

// Code made outside a sandbox runs unrestricted wherever it is called from;
// its cells are marked so that no sandbox can change them (data.h).
void MarkCodeOutsideSandbox(Data* params, Data* body, const SymbolTableFrame* env) {
  if (env != nullptr && env->IsRestricted()) return;
  MarkAsCode(params);
  MarkAsCode(body);
}

// Every lambda is named "unnamed": one text serves them all.
const Text* FunctionName(std::string_view name) {
  static const Text* const unnamed = Text::Make("unnamed");
  return name == unnamed->view() ? unnamed : Text::Make(name);
}

}  // namespace

Function* MakeFunction(std::string_view name, Data* params, Data* body, SymbolTableFrame* env) {
  MarkCodeOutsideSandbox(params, body, env);
  ParameterCount count = computeRequiredArgumentCount(params);
  Function* function = base::gc::New<Function>();
  function->Name = FunctionName(name);
  function->Params = params;
  function->VarArgs = count.var_args;
  function->RequiredArgCount = count.required;
  function->Body = body;
  function->Env = env;
  return function;
}

Macro* MakeMacro(std::string_view name, Data* params, Data* body, SymbolTableFrame* env) {
  MarkCodeOutsideSandbox(params, body, env);
  ParameterCount count = computeRequiredArgumentCount(params);
  auto* macro = base::gc::New<Macro>();
  macro->Name = Text::Make(name);
  macro->Params = params;
  macro->VarArgs = count.var_args;
  macro->RequiredArgCount = count.required;
  macro->Body = body;
  macro->Env = env;
  return macro;
}

Data* FunctionWithNameParamsBodyAndParent(std::string_view name, Data* params, Data* body,
                                          SymbolTableFrame* env) {
  return MakeFunctionCell(MakeFunction(name, params, body, env));
}

Data* MacroWithNameParamsBodyAndParent(std::string_view name, Data* params, Data* body,
                                       SymbolTableFrame* env) {
  return MakeMacroCell(MakeMacro(name, params, body, env));
}

// ---- Functions ---------------------------------------------------------------

base::Error Function::makeLocalBindings(Data* args, SymbolTableFrame* caller, SymbolTableFrame* local,
                                        bool evaluate) {
  return BindParameters(name(), Params, VarArgs, RequiredArgCount, args, caller, local, evaluate,
                        Binder::kAnyEnvironment);
}

namespace {

// One call of a function, for arguments to evaluate or given as values.
//
// Arguments to evaluate run code between the making of the environment and
// the binding of each parameter, code that may find the environment through
// the top-level table: it is listed there first, and each binding takes its
// lock. Arguments given as values run nothing: the environment is listed
// once they are bound, so nobody else can have bound anything in it
// meanwhile, and nobody can tell the order from the other.
template <bool kEvaluate>
[[gnu::always_inline]] inline base::Result<Data*> ApplyFunction(Function* function, Data* args,
                                                                SymbolTableFrame* caller, FrameMap* frame) {
  // The call environment inherits the defining environment's restriction:
  // where a function was made decides what it may do, not who calls it.
  SymbolTableFrame* parent = function->Env;
  const bool listed = SymbolTableFrame::ListedBelow(parent);
  SymbolTableFrame* local = NewUnlistedCallEnvironment(parent, frame, function->Name, caller);
  if (kEvaluate && listed) ListCallEnvironment(local, &function->TopLevelEntry);
  const Binder binder = kEvaluate && listed ? Binder::kSharedCall : Binder::kOwnCall;
  if (frame != nullptr) {
    Bind(local, SelfSymbol(), MakeFrameCell(frame), binder);
  } else if (function->SlotFunction.load(std::memory_order_relaxed) && caller != nullptr) {
    if (Binding* self = caller->findBindingInLocalFrameFor(SelfSymbol())) {
      Bind(local, SelfSymbol(), self->value(), binder);
    }
  }
  if (Process* process = function->ParentProcess.load(std::memory_order_acquire)) {
    Bind(local, ParentProcessSymbol(), MakeExtObjectCell("Process", process), binder);
  }
  {
    base::Error error = BindParameters(function->name(), function->Params, function->VarArgs,
                                       function->RequiredArgCount, args, caller, local, kEvaluate, binder);
    // Listed even when the count is wrong, as when listed first.
    if (!kEvaluate && listed) ListCallEnvironment(local, &function->TopLevelEntry);
    if (error.failed()) return error;
  }
  return RunBody(function, local);
}

}  // namespace

base::Result<Data*> Function::internalApply(Data* args, SymbolTableFrame* caller, FrameMap* frame,
                                            bool evaluate) {
  if (evaluate) return ApplyFunction<true>(this, args, caller, frame);
  return ApplyFunction<false>(this, args, caller, frame);
}

base::Result<Data*> Function::ApplyOveriddingEnvironment(Data* args, SymbolTableFrame* env) {
  SymbolTableFrame* local = NewCallEnvironment(env, nullptr, Name, &TopLevelEntry);
  if (base::Error error =
          BindParameters(name(), Params, VarArgs, RequiredArgCount, args, env, local, true,
                         SymbolTableFrame::ListedBelow(env) ? Binder::kSharedCall : Binder::kOwnCall);
      error.failed()) {
    return error;
  }
  return RunBody(this, local);
}

std::string Function::String() const { return fmt::format("<func: {}>", name()); }

// ---- Macros ------------------------------------------------------------------

base::Error Macro::makeLocalBindings(Data* args, SymbolTableFrame* caller, SymbolTableFrame* local,
                                     bool evaluate) {
  return BindParameters(name(), Params, VarArgs, RequiredArgCount, args, caller, local, evaluate,
                        Binder::kAnyEnvironment);
}

base::Result<Data*> Macro::Expand(Data* args, SymbolTableFrame* caller) {
  // The arguments are taken as written: nothing runs before the parameters
  // are bound, so the environment is listed after them (see Function).
  SymbolTableFrame* local = NewUnlistedCallEnvironment(Env, nullptr, Name);
  base::Error error =
      BindParameters(name(), Params, VarArgs, RequiredArgCount, args, caller, local, false, Binder::kOwnCall);
  if (SymbolTableFrame::ListedBelow(Env)) ListCallEnvironment(local, &TopLevelEntry);
  if (error.failed()) return error;
  return Eval(Body, local);
}

base::Result<Data*> Macro::internalApply(Data* args, SymbolTableFrame* caller) {
  base::Result<Data*> expansion = Expand(args, caller);
  if (expansion.error.failed()) return expansion;
  return Eval(expansion.value, caller);
}

std::string Macro::String() const { return fmt::format("<macro: {}>", name()); }

}  // namespace ostrum

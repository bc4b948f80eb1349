// The environment primitives: first-class access to environments, and
// restriction, the sandbox in which game-supplied handler code runs.
//
// A restricted environment must not be a way out of itself. Four primitives
// that climb or reach across (environment-parent, system-global-environment,
// make-top-level-environment, find-top-level-environment) are restricted and
// refuse to run there at all. The others run, but from a restricted
// environment they only accept restricted environments, and
// environment-assign! there only changes bindings that lie in restricted
// environments: otherwise a function defined outside (procedure-environment)
// or a name bound in the global environment would hand the sandbox the
// machine.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/error_report.h"
#include "ostrum/function.h"
#include "ostrum/lists.h"
#include "ostrum/prims_common.h"
#include "ostrum/registry.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

using Result = base::Result<Data*>;
using prims::Arg;
using prims::IsType;

// A null environment counts as unrestricted, so a call made without one is not held to the sandbox
// rules.
bool CallerRestricted(const SymbolTableFrame* env) { return env != nullptr && env->IsRestricted(); }

// Whether a restricted caller is reaching for an environment outside the
// restricted part of the tree.
bool Escapes(const SymbolTableFrame* target, const SymbolTableFrame* env) {
  // The target is dereferenced only for a restricted caller, but it must be non-null in that case;
  // TakeEnvironment makes sure of that before it asks.
  return CallerRestricted(env) && !target->IsRestricted();
}

// The name given here is the one the Lisp caller used, so the message tells which primitive was
// refused.
Result EscapeRefused(std::string_view name, SymbolTableFrame* env) {
  return Fail(fmt::format("{} cannot reach an unrestricted environment from a restricted one", name), env);
}

// The environment (and symbol) arguments of a primitive, tested in order.
struct Arguments {
  // Set as soon as the first argument proves to be an environment, even if the escape test then
  // fails, so it may be used only when ok is true.
  SymbolTableFrame* target = nullptr;
  Data* symbol = nullptr;
  // Holds the error to hand back when ok is false; otherwise it has no meaning.
  Result failure;
  bool ok = false;
};

Arguments TakeEnvironment(std::string_view name, std::string_view message, Data* args, SymbolTableFrame* env) {
  Arguments a;
  // Arg counts from 1, so this is the first Lisp argument.
  Data* given = Arg(args, 1);
  // Both tests are needed before the target is used: the cell must have the environment type and
  // must also carry a frame.
  if (!IsType(given, EnvironmentType) || EnvironmentOf(given) == nullptr) {
    a.failure = Fail(message, env);
    return a;
  }
  a.target = EnvironmentOf(given);
  // The sandbox rule is applied here once for every primitive that takes its environment through
  // the two macros below. A primitive that obtains an environment in another way, as
  // procedure-environment does, has to call Escapes itself.
  if (Escapes(a.target, env)) {
    a.failure = EscapeRefused(name, env);
    return a;
  }
  a.ok = true;
  return a;
}

// The messages name the primitive in their own way ("environment-asigned?",
// "environment-reference-type?"), so each is given whole.
Arguments TakeEnvironmentAndSymbol(std::string_view name, std::string_view first_message,
                                   std::string_view second_message, Data* args, SymbolTableFrame* env) {
  // The environment is judged first, so when both arguments are wrong the caller hears about the
  // environment.
  Arguments a = TakeEnvironment(name, first_message, args, env);
  if (!a.ok) return a;
  Data* symbol = Arg(args, 2);
  if (!IsType(symbol, SymbolType)) {
    // TakeEnvironment has already set ok to true, so it must be cleared here or the macro would
    // carry on with a null symbol.
    a.ok = false;
    a.failure = Fail(second_message, env);
    return a;
  }
  a.symbol = symbol;
  return a;
}

// Declares a local named a and returns from the enclosing function on failure, so it works only in
// a function that returns Result and has parameters called args and env. It expands to two
// statements and cannot be the unbraced body of an if. The final semicolon is left to the place of
// use.
#define TAKE_ENVIRONMENT(name, message)                          \
  Arguments a = TakeEnvironment(name, message, args, env);       \
  if (!a.ok) return a.failure

#define TAKE_ENVIRONMENT_AND_SYMBOL(name, first, second)                     \
  Arguments a = TakeEnvironmentAndSymbol(name, first, second, args, env); \
  if (!a.ok) return a.failure

// Accepts null because a binding without a value yields a null cell.
bool IsMacroCell(const Data* d) { return d != nullptr && d->type == MacroType; }

// ---- Inspection ------------------------------------------------------------

Result EnvironmentPImpl(Data* args, SymbolTableFrame*) { return BooleanCellFor(IsType(Arg(args, 1), EnvironmentType)); }

Result EnvironmentParentPImpl(Data* args, SymbolTableFrame* env) {
  TAKE_ENVIRONMENT("environment-has-parent?", "environment-has-parent? requires an environment as it's argument");
  // Tells only whether a parent exists and does not hand it over, so a sandbox may ask this
  // although environment-parent is closed to it.
  return BooleanCellFor(a.target->Parent() != nullptr);
}

Result EnvironmentParentImpl(Data* args, SymbolTableFrame* env) {
  TAKE_ENVIRONMENT("environment-parent", "environment-parent requires an environment as it's argument");
  SymbolTableFrame* parent = a.target->Parent();
  // The global environment has no parent; the null result reads as () in Lisp.
  if (parent == nullptr) return {nullptr};
  return MakeEnvironmentCell(parent);
}

// Lists the bindings of this one frame, not those of its parents: a new environment below the
// global one that defines x yields (x). No order is imposed here, so callers who need one must
// sort. With macros_only, unassigned names drop out too, since IsMacroCell is false for null.
Result NamesOf(SymbolTableFrame* target, bool macros_only) {
  CellVector names;
  for (Binding* binding : target->Bindings()) {
    if (!macros_only || IsMacroCell(binding->value())) names.push_back(binding->Sym);
  }
  if (names.empty()) return {nullptr};
  return ArrayToList(names);
}

Result EnvironmentBoundNamesImpl(Data* args, SymbolTableFrame* env) {
  TAKE_ENVIRONMENT("environment-bound-names", "environment-bound-names requires an environment as it's argument");
  return NamesOf(a.target, false);
}

Result EnvironmentMacroNamesImpl(Data* args, SymbolTableFrame* env) {
  TAKE_ENVIRONMENT("environment-macro-names", "environment-macro-names requires an environment as it's argument");
  return NamesOf(a.target, true);
}

Result EnvironmentBindingsImpl(Data* args, SymbolTableFrame* env) {
  TAKE_ENVIRONMENT("environment-bindings", "environment-bindings requires an environment as it's argument");
  CellVector entries;
  for (Binding* binding : a.target->Bindings()) {
    Data* value = binding->value();
    // An unassigned name becomes a one-element entry, so binding a without a value gives ((a)),
    // while a bound to 7 gives ((a 7)). Code that walks the entries must not assume a second
    // element.
    entries.push_back(NilP(value) ? InternalMakeList({binding->Sym}) : InternalMakeList({binding->Sym, value}));
  }
  if (entries.empty()) return {nullptr};
  return ArrayToList(entries);
}

// ---- Name queries ------------------------------------------------------------

Result EnvironmentReferenceTypeImpl(Data* args, SymbolTableFrame* env) {
  TAKE_ENVIRONMENT_AND_SYMBOL("environment-reference-type",
                              "environment-reference-type? requires an environment as it's first argument",
                              "environment-reference-type? requires a symbol as it's second argument");
  // FindBindingFor also searches the parents, so car is found from an environment below the global
  // one. The sandbox test covers only the environment where the search starts: restricted code may
  // read names bound further out.
  Binding* binding = a.target->FindBindingFor(a.symbol);
  if (binding == nullptr) return Intern("unbound");
  Data* value = binding->value();
  // The null test has to come before the answer "normal", which would otherwise also be given for
  // a name that was declared without a value.
  if (value == nullptr) return Intern("unassigned");
  if (IsMacroCell(value)) return Intern("macro");
  return Intern("normal");
}

Result EnvironmentBoundPImpl(Data* args, SymbolTableFrame* env) {
  TAKE_ENVIRONMENT_AND_SYMBOL("environment-bound?", "environment-bound? requires an environment as it's first argument",
                              "environment-bound? requires a symbol as it's second argument");
  // A name that is bound but has no value still counts as bound; environment-assigned? makes the
  // distinction.
  return BooleanCellFor(a.target->FindBindingFor(a.symbol) != nullptr);
}

Result EnvironmentAssignedPImpl(Data* args, SymbolTableFrame* env) {
  TAKE_ENVIRONMENT_AND_SYMBOL("environment-assigned?",
                              "environment-asigned? requires an environment as it's first argument",
                              "environment-assigned? requires a symbol as it's second argument");
  Binding* binding = a.target->FindBindingFor(a.symbol);
  // An unbound name is an error here, not #f, which is kept for names that are bound but have no
  // value yet. A macro is an error as well.
  if (binding == nullptr) return Fail("environment-assigned?: name is unbound", env);
  Data* value = binding->value();
  if (value == nullptr) return LispFalse;
  if (IsMacroCell(value)) return Fail("environment-assigned?: name is bound to a macro", env);
  return LispTrue;
}

Result EnvironmentLookupImpl(Data* args, SymbolTableFrame* env) {
  TAKE_ENVIRONMENT_AND_SYMBOL("environment-lookup", "environment-lookup requires an environment as it's first argument",
                              "environment-lookup requires a symbol as it's second argument");
  Binding* binding = a.target->FindBindingFor(a.symbol);
  if (binding == nullptr) return Fail("environment-lookup: name is unbound", env);
  Data* value = binding->value();
  // Unbound, unassigned and macro each get their own error, so a successful lookup always yields a
  // non-null ordinary value.
  if (value == nullptr) return Fail("environment-lookup: name is unassigned", env);
  if (IsMacroCell(value)) return Fail("environment-lookup: name is bound to a macro", env);
  return value;
}

Result EnvironmentLookupMacroImpl(Data* args, SymbolTableFrame* env) {
  TAKE_ENVIRONMENT_AND_SYMBOL("environment-lookup-macro",
                              "environment-lookup-macro requires an environment as it's first argument",
                              "environment-lookup-macro requires a symbol as it's second argument");
  Binding* binding = a.target->FindBindingFor(a.symbol);
  // An unbound name, an unassigned one and an ordinary value all end as #f, so unlike
  // environment-lookup this never fails once its arguments are accepted.
  Data* value = binding == nullptr ? nullptr : binding->value();
  return IsMacroCell(value) ? value : LispFalse;
}

Result EnvironmentAssignablePImpl(Data* args, SymbolTableFrame* env) {
  TAKE_ENVIRONMENT_AND_SYMBOL("environment-assignable?",
                              "environment-assignable? requires an environment as it's first argument",
                              "environment-assignable? requires a symbol as it's second argument");
  // Asks for a binding, not a value: a name declared without a value is assignable, since
  // environment-assign! can fill it.
  return BooleanCellFor(a.target->FindBindingFor(a.symbol) != nullptr);
}

Result EnvironmentDefinablePImpl(Data* args, SymbolTableFrame* env) {
  TAKE_ENVIRONMENT_AND_SYMBOL("environment-definable?",
                              "environment-definable? requires an environment as it's first argument",
                              "environment-definable? requires a symbol as it's second argument");
  // Only the argument tests can fail. Any symbol can be defined in an environment the caller may
  // reach, because environment-define creates the binding if needed.
  return LispTrue;
}

// ---- Changes ---------------------------------------------------------------------

Result EnvironmentAssignBangImpl(Data* args, SymbolTableFrame* env) {
  TAKE_ENVIRONMENT_AND_SYMBOL("environment-assign!", "environment-assign! requires an environment as it's first argument",
                              "environment-assign! requires a symbol as it's second argument");
  Data* value = Arg(args, 3);
  // The frames are walked by hand, not through FindBindingFor, because the sandbox rule depends on
  // which frame owns the binding. The nearest one decides: a sandbox that has its own definition
  // of a global name changes its own, and without one the walk goes on to the global binding and
  // is refused.
  for (SymbolTableFrame* e = a.target; e != nullptr; e = e->Parent()) {
    Binding* binding = e->findBindingInLocalFrameFor(a.symbol);
    if (binding == nullptr) continue;
    // The sandbox sees the global bindings but must not rebind them.
    if (Escapes(e, env)) {
      return Fail(fmt::format("environment-assign! cannot change {}: it is bound outside the restricted environment",
                              TextOf(a.symbol)),
                  env);
    }
    SymbolTableFrame::MarkIfGlobal(e, value);
    binding->set(value);
    return value;
  }
  // The name is bound nowhere on the way up. The result is nil and no binding is created; that
  // takes environment-define.
  return {nullptr};
}

Result EnvironmentDefineImpl(Data* args, SymbolTableFrame* env) {
  TAKE_ENVIRONMENT_AND_SYMBOL("environment-define", "environment-define requires an environment as it's first argument",
                              "environment-define requires a symbol as it's second argument");
  Data* value = Arg(args, 3);
  // Binds in the target frame itself, so a name that also exists further out is shadowed and the
  // outer binding keeps its value. That is why no walk and no second escape test are needed here.
  a.target->BindLocallyTo(a.symbol, value);
  return value;
}

// ---- Reaching environments ---------------------------------------------------------

bool IsTopLevel(const SymbolTableFrame* e) { return e == Global || e->Parent() == Global; }

Result TheEnvironmentImpl(Data*, SymbolTableFrame* env) {
  // env is the frame the call is made from. A function defined in an environment below the global
  // one runs two levels down and is refused, as is the body of a let there. A function defined in
  // the global environment runs directly below it and passes.
  if (env == nullptr || !IsTopLevel(env)) {
    return Fail("the-environment can only be called from a top-level environment", env);
  }
  return MakeEnvironmentCell(env);
}

Result SystemGlobalEnvironmentImpl(Data*, SymbolTableFrame*) { return MakeEnvironmentCell(Global); }

Result ProcedureEnvironmentImpl(Data* args, SymbolTableFrame* env) {
  // The type test excludes primitives such as car, which have no Lisp closure to return, and they
  // get the same error as a non-function.
  Function* function = IsType(Arg(args, 1), FunctionType) ? FunctionOf(Arg(args, 1)) : nullptr;
  if (function == nullptr) return Fail("procedure-environment requires a user written function as it's argument", env);
  // Functions defined outside are visible in a sandbox; their closures are not.
  if (Escapes(function->Env, env)) return EscapeRefused("procedure-environment", env);
  return MakeEnvironmentCell(function->Env);
}

Result FindTopLevelEnvironmentImpl(Data* args, SymbolTableFrame* env) {
  Data* name = Arg(args, 1);
  if (!IsType(name, StringType) && !IsType(name, SymbolType)) {
    return Fail("find-top-level-environment expects a symbol or string environment name", env);
  }
  // TextOf serves strings and symbols alike, so "named-one" and 'named-one find the same
  // environment.
  SymbolTableFrame* found = FindTopLevelEnvironment(TextOf(name));
  if (found == nullptr) return {nullptr};
  return MakeEnvironmentCell(found);
}

Result MakeTopLevelEnvironmentImpl(Data* args, SymbolTableFrame* env) {
  CellVector given = ToArray(args);
  std::string name = "anonymous top level";
  std::size_t first = 0;
  // The leading name is optional. With "n" '(a b) '(1 2) there are 3 arguments, first is 1 and
  // remaining 2; with '(a b) alone first stays 0 and remaining is 1.
  if (!given.empty() && IsType(given[0], StringType)) {
    name = TextOf(given[0]);
    first = 1;
  }
  // The frame is made before the lists are examined, so a call that fails below still leaves a
  // named environment that find-top-level-environment can return.
  SymbolTableFrame* made = NewSymbolTableFrameBelow(Global, name);
  std::size_t remaining = given.size() - first;
  if (remaining == 1 || remaining == 2) {
    Data* names = given[first];
    if (!prims::IsListArg(names)) return Fail("make-top-level-environment expects binding names to be a list", env);
    CellVector symbols = ToArray(names);
    CellVector values;
    if (remaining == 2) {
      Data* given_values = given[first + 1];
      if (!prims::IsListArg(given_values)) {
        return Fail("make-top-level-environment expects binding values to be a list", env);
      }
      values = ToArray(given_values);
      // The lengths must match because the loop below uses one index for both vectors.
      if (values.size() != symbols.size()) {
        return Fail("make-top-level-environment expects binding names and values lists to be the same length", env);
      }
    }
    // Names are tested one at a time as they are bound, so those before a bad one stay bound. For
    // '(a 1) with '(1 2) the lengths agree, a is bound to 1, and then the integer 1 is refused as
    // a name.
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if (!IsType(symbols[i], SymbolType)) {
        return Fail("make-top-level-environment expects binding names to be symbols", env);
      }
      // Without a value list each name is bound to null, which the queries above report as
      // unassigned.
      made->BindLocallyTo(symbols[i], remaining == 2 ? values[i] : nullptr);
    }
  }
  return MakeEnvironmentCell(made);
}

// ---- Restriction -----------------------------------------------------------------------

Result RestrictEnvironmentImpl(Data*, SymbolTableFrame* env) {
  // Marks the calling environment itself, and nothing here clears the mark again. Frames created
  // earlier inside it are not touched, so a closure made in a let before this call keeps an
  // unrestricted environment. Load the code first and restrict afterwards.
  if (env != nullptr) env->SetRestricted(true);
  return MakeStringCell("OK");
}

#undef TAKE_ENVIRONMENT
#undef TAKE_ENVIRONMENT_AND_SYMBOL

}  // namespace

// The arity strings let the functions above read their arguments by position. The choice between
// the two registration calls carries the sandbox policy: a primitive that can yield an environment
// without testing Escapes belongs with the restricted ones at the end.
void RegisterEnvironmentPrimitives() {
  MakePrimitiveFunction("environment?", "1", EnvironmentPImpl);
  MakePrimitiveFunction("environment-has-parent?", "1", EnvironmentParentPImpl);
  MakePrimitiveFunction("environment-bound-names", "1", EnvironmentBoundNamesImpl);
  MakePrimitiveFunction("environment-macro-names", "1", EnvironmentMacroNamesImpl);
  MakePrimitiveFunction("environment-bindings", "1", EnvironmentBindingsImpl);
  MakePrimitiveFunction("environment-reference-type", "2", EnvironmentReferenceTypeImpl);
  MakePrimitiveFunction("environment-bound?", "2", EnvironmentBoundPImpl);
  MakePrimitiveFunction("environment-assigned?", "2", EnvironmentAssignedPImpl);
  MakePrimitiveFunction("environment-lookup", "2", EnvironmentLookupImpl);
  MakePrimitiveFunction("environment-lookup-macro", "2", EnvironmentLookupMacroImpl);
  MakePrimitiveFunction("environment-assignable?", "2", EnvironmentAssignablePImpl);
  MakePrimitiveFunction("environment-assign!", "3", EnvironmentAssignBangImpl);
  MakePrimitiveFunction("environment-definable?", "2", EnvironmentDefinablePImpl);
  MakePrimitiveFunction("environment-define", "3", EnvironmentDefineImpl);
  MakePrimitiveFunction("the-environment", "0", TheEnvironmentImpl);
  MakePrimitiveFunction("procedure-environment", "1", ProcedureEnvironmentImpl);
  MakePrimitiveFunction("restrict-environment", "0", RestrictEnvironmentImpl);
  MakeRestrictedPrimitiveFunction("environment-parent", "1", EnvironmentParentImpl);
  MakeRestrictedPrimitiveFunction("system-global-environment", "0", SystemGlobalEnvironmentImpl);
  MakeRestrictedPrimitiveFunction("make-top-level-environment", "1|2|3", MakeTopLevelEnvironmentImpl);
  MakeRestrictedPrimitiveFunction("find-top-level-environment", "1", FindTopLevelEnvironmentImpl);
}

}  // namespace ostrum

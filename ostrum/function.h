// User-defined callables: functions (closures) and macros. Both are made by
// the special forms and applied by the evaluator.
#ifndef ZEL_OSTRUM_FUNCTION_H_
#define ZEL_OSTRUM_FUNCTION_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ostrum/data.h"

namespace ostrum {

struct Process;

struct Function {
  const Text* Name;
  Data* Params;             // as written: list, dotted list, symbol or nil
  bool VarArgs;             // there is a rest parameter
  std::int64_t RequiredArgCount;
  Data* Body;               // list of body expressions
  SymbolTableFrame* Env;    // defining environment
  std::atomic<bool> DebugOnEntry{false};
  // The slot-function mark, rewritten by every lookup that finds the
  // function; tells the application whether to run it as a method of the
  // calling environment's frame.
  std::atomic<bool> SlotFunction{false};
  std::atomic<Process*> ParentProcess{nullptr};
  // The top-level table's entry for Name, once a call has registered its
  // environment there (see NewCallEnvironment).
  std::atomic<std::atomic<SymbolTableFrame*>*> TopLevelEntry{nullptr};

  std::string_view name() const { return Name->view(); }

  // Binds the parameters in `local` to the arguments, evaluated in `caller`
  // when `evaluate` is set. Fails on a wrong count before evaluating any.
  base::Error makeLocalBindings(Data* args, SymbolTableFrame* caller, SymbolTableFrame* local,
                                bool evaluate);
  // One call: a new environment below Env (with `frame` as its frame when
  // given), `self` and `parentProcess`, the parameters, then the body.
  base::Result<Data*> internalApply(Data* args, SymbolTableFrame* caller, FrameMap* frame, bool evaluate);

  base::Result<Data*> Apply(Data* args, SymbolTableFrame* caller) {
    return internalApply(args, caller, nullptr, true);
  }
  base::Result<Data*> ApplyWithFrame(Data* args, SymbolTableFrame* caller, FrameMap* frame) {
    return internalApply(args, caller, frame, true);
  }
  base::Result<Data*> ApplyWithoutEval(Data* args, SymbolTableFrame* caller) {
    return internalApply(args, caller, nullptr, false);
  }
  base::Result<Data*> ApplyWithoutEvalWithFrame(Data* args, SymbolTableFrame* caller, FrameMap* frame) {
    return internalApply(args, caller, frame, false);
  }
  // Runs the body in a call environment below `env` instead of below Env:
  // the arguments are evaluated in `env` and free names of the body resolve
  // through it. Used to run a device's functions in the device's own scope.
  base::Result<Data*> ApplyOveriddingEnvironment(Data* args, SymbolTableFrame* env);

  // "<func: NAME>".
  std::string String() const;
};

struct Macro {
  const Text* Name;
  Data* Params;
  bool VarArgs;
  std::int64_t RequiredArgCount;
  Data* Body;  // one expression, the expander
  SymbolTableFrame* Env;
  std::atomic<std::atomic<SymbolTableFrame*>*> TopLevelEntry{nullptr};  // as for functions

  std::string_view name() const { return Name->view(); }

  base::Error makeLocalBindings(Data* args, SymbolTableFrame* caller, SymbolTableFrame* local,
                                bool evaluate);
  // The expansion of a call with these (unevaluated) arguments.
  base::Result<Data*> Expand(Data* args, SymbolTableFrame* caller);
  // Expands, then evaluates the expansion in the caller's environment. The
  // three differ only in name: a macro always takes its arguments as given.
  base::Result<Data*> internalApply(Data* args, SymbolTableFrame* caller);
  base::Result<Data*> Apply(Data* args, SymbolTableFrame* caller) { return internalApply(args, caller); }
  base::Result<Data*> ApplyWithoutEval(Data* args, SymbolTableFrame* caller) {
    return internalApply(args, caller);
  }

  // "<macro: NAME>".
  std::string String() const;
};

// The number of parameters before the rest parameter, and whether there is
// one: (a b) -> 2, no; (a . more) -> 1, yes; args -> 0, yes.
struct ParameterCount {
  std::int64_t required;
  bool var_args;
};
ParameterCount computeRequiredArgumentCount(const Data* params);

Function* MakeFunction(std::string_view name, Data* params, Data* body, SymbolTableFrame* env);
Macro* MakeMacro(std::string_view name, Data* params, Data* body, SymbolTableFrame* env);
Data* FunctionWithNameParamsBodyAndParent(std::string_view name, Data* params, Data* body,
                                          SymbolTableFrame* env);
Data* MacroWithNameParamsBodyAndParent(std::string_view name, Data* params, Data* body,
                                       SymbolTableFrame* env);

}  // namespace ostrum

#endif  // ZEL_OSTRUM_FUNCTION_H_

// User-defined callables: functions (closures) and macros. Both are made by
// the special forms and applied by the evaluator.
#ifndef ZEL_OSTRUM_FUNCTION_H_
#define ZEL_OSTRUM_FUNCTION_H_

#include <atomic>
#include <cstdint>
#include <string_view>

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

  std::string_view name() const { return Name->view(); }
};

struct Macro {
  const Text* Name;
  Data* Params;
  bool VarArgs;
  std::int64_t RequiredArgCount;
  Data* Body;  // one expression, the expander
  SymbolTableFrame* Env;

  std::string_view name() const { return Name->view(); }
};

}  // namespace ostrum

#endif  // ZEL_OSTRUM_FUNCTION_H_

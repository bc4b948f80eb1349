#include "ostrum/interpreter.h"

#include <mutex>

#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/registry.h"
#include "ostrum/symbols.h"

namespace ostrum {

Data* EofObject = nullptr;

namespace {

void InitEnvironments() {
  Global = NewSymbolTableFrameBelow(nullptr, "SystemGlobal");
  Global->BindTo(Intern("nil"), NewEmptyList());
  // Until the environment primitives rebind the name to their restricted
  // primitive of the same name.
  Global->BindTo(Intern("system-global-environment"), MakeEnvironmentCell(Global));
}

// The families run in this fixed order. No two of them register the same
// name, but hosts that register afterwards replace what they re-register.
//
// |  # | family                              | names | special | restricted |
// |----|-------------------------------------|-------|---------|------------|
// |  1 | RegisterTypePredicatePrimitives     |    19 |       0 |          0 |
// |  2 | RegisterMathPrimitives              |    26 |       0 |          0 |
// |  3 | RegisterBinaryPrimitives            |     5 |       0 |          0 |
// |  4 | RegisterRelativePrimitives          |    14 |       2 |          0 |
// |  5 | RegisterSpecialFormPrimitives       |    18 |      18 |          0 |
// |  6 | RegisterMacroPrimitives             |     5 |       5 |          0 |
// |  7 | RegisterMutatorPrimitives           |     4 |       4 |          0 |
// |  8 | RegisterListManipulationPrimitives  |    14 |       1 |          0 |
// |  9 | RegisterListAccessPrimitives        |    51 |       0 |          0 |
// | 10 | RegisterListFunctionsPrimitives     |    11 |       0 |          0 |
// | 11 | RegisterListSetPrimitives           |     3 |       0 |          0 |
// | 12 | RegisterAListPrimitives             |     8 |       0 |          0 |
// | 13 | RegisterSystemPrimitives            |    17 |       3 |          4 |
// | 14 | RegisterBytearrayPrimitives         |    10 |       0 |          0 |
// | 15 | RegisterStringPrimitives            |    28 |       0 |          0 |
// | 16 | RegisterDebugPrimitives             |     8 |       0 |          3 |
// | 17 | RegisterFramePrimitives             |    13 |       0 |          0 |
// | 18 | RegisterConcurrencyPrimitives       |    13 |       0 |          0 |
// | 19 | RegisterEnvironmentPrimitives       |    21 |       0 |          4 |
// | 20 | RegisterIOPrimitives                |    11 |       0 |          4 |
// | 21 | RegisterChannelPrimitives           |     6 |       0 |          0 |
//
// A family joins by removing the comment marks from its line once its
// registration function exists.
void InitBuiltins() {
  RegisterTypePredicatePrimitives();        //  1: type predicates
  RegisterMathPrimitives();                 //  2: arithmetic
  RegisterBinaryPrimitives();               //  3: bit operations
  RegisterRelativePrimitives();             //  4: comparisons and logic (and, or)
  RegisterSpecialFormPrimitives();          //  5: special forms
  RegisterMacroPrimitives();                //  6: quotation and quasiquote
  RegisterMutatorPrimitives();              //  7: set!, set-car!, set-cdr!, set-nth!
  RegisterListManipulationPrimitives();     //  8: list construction and sorting
  RegisterListAccessPrimitives();           //  9: list access
  RegisterListFunctionsPrimitives();        // 10: higher-order list functions
  RegisterListSetPrimitives();              // 11: sets
  RegisterAListPrimitives();                // 12: association lists
  RegisterSystemPrimitives();               // 13: system primitives
  RegisterBytearrayPrimitives();            // 14: bytearrays
  RegisterStringPrimitives();               // 15: strings
  RegisterDebugPrimitives();                // 16: debugger and tracing
  RegisterFramePrimitives();                // 17: frames
  RegisterConcurrencyPrimitives();          // 18: processes and atomics
  RegisterEnvironmentPrimitives();          // 19: environments
  RegisterIOPrimitives();                   // 20: ports and files
  RegisterChannelPrimitives();              // 21: channels
  // The busiest primitives whose bodies only read their argument lists.
  // (Not `list`, which returns its list, nor anything else that keeps it.)
  MarkArgumentsBorrowed({"+",      "-",      "*",      "/",       "quotient", "%",       "modulo", "zero?",
                         "<",      ">",      "<=",     ">=",      "==",       "!=",      "eq?",    "eqv?",
                         "equal?", "not",    "!",      "car",     "cdr",      "cadr",    "cddr",   "caar",
                         "cdar",   "first",  "second", "null?",   "nil?",     "pair?",   "list?",  "integer?",
                         "number?", "symbol?", "string?", "cons", "length",  "assoc",   "assq",   "assv",
                         "str",    "string-length", "string=?"});
}

void InitLisp() {
  InitEnvironments();
  InitBuiltins();
}

}  // namespace

void Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::gc::Initialize();
    EofObject = Intern("__EOF__");
    InitLisp();
  });
}

}  // namespace ostrum

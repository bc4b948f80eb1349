// End-to-end helpers for the tests of the list, set, association-list and
// predicate primitives: read a text, evaluate each expression in a fresh
// environment below the global one, and give back the printed value of the
// last one or its error.
#ifndef ZEL_OSTRUM_PRIMS_LISTS_TESTING_H_
#define ZEL_OSTRUM_PRIMS_LISTS_TESTING_H_

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <string_view>

#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/interpreter.h"
#include "ostrum/parser.h"
#include "ostrum/printer.h"
#include "ostrum/registry.h"
#include "ostrum/symbols.h"

namespace ostrum::lists_testing {

// How often lt-count has been called since the last Evaluate.
inline std::atomic<int> count_calls{0};

// Helpers bound as primitives, so the tables need no lambda:
//   (lt-def 'name value)   binds name in the calling environment
//   (lt-odd? n)            #t or #f
//   (lt-odd-num n)         1 or nil: a predicate that does not give Booleans
//   (lt-fail ...)          fails with "lt-fail called"
//   (lt-count x)           counts its calls, returns x
//   (lt-car< a b), (lt-car<= a b)  compare the cars of two pairs
inline void RegisterHelpers() {
  MakePrimitiveFunction("lt-def", "2", [](Data* args, SymbolTableFrame* env) -> base::Result<Data*> {
    env->BindLocallyTo(Car(args), Car(Cdr(args)));
    return Car(Cdr(args));
  });
  MakePrimitiveFunction("lt-odd?", "1", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> {
    return BooleanCellFor(IntegerOf(Car(args)) % 2 != 0);
  });
  MakePrimitiveFunction("lt-odd-num", "1", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> {
    if (IntegerOf(Car(args)) % 2 != 0) return MakeIntegerCell(1);
    return {nullptr};
  });
  MakePrimitiveFunction("lt-fail", "*", [](Data*, SymbolTableFrame*) -> base::Result<Data*> {
    return base::Error("lt-fail called");
  });
  MakePrimitiveFunction("lt-count", "1", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> {
    ++count_calls;
    return Car(args);
  });
  MakePrimitiveFunction("lt-car<", "2", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> {
    return BooleanCellFor(IntegerOf(Car(Car(args))) < IntegerOf(Car(Car(Cdr(args)))));
  });
  MakePrimitiveFunction("lt-car<=", "2", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> {
    return BooleanCellFor(IntegerOf(Car(Car(args))) <= IntegerOf(Car(Car(Cdr(args)))));
  });
}

inline void Initialize() {
  static bool done = [] {
    ostrum::Initialize();
    // The families under test, in case the start-up does not run them yet.
    RegisterTypePredicatePrimitives();
    RegisterRelativePrimitives();
    RegisterMutatorPrimitives();
    RegisterListManipulationPrimitives();
    RegisterListAccessPrimitives();
    RegisterListFunctionsPrimitives();
    RegisterListSetPrimitives();
    RegisterAListPrimitives();
    RegisterHelpers();
    return true;
  }();
  (void)done;
}

// The printed value of the last expression, or "ERROR: " and the error text.
inline std::string Evaluate(std::string_view text) {
  Initialize();
  count_calls = 0;
  static SymbolTableFrame* tests = NewSymbolTableFrameBelow(Global, "list-primitive-tests");
  SymbolTableFrame* env = NewSymbolTableFrameBelow(tests, "row");
  base::Result<CellVector> forms = ParseAll(text);
  if (!forms.ok()) return "PARSE ERROR: " + forms.error.message();
  Data* last = nullptr;
  for (Data* form : forms.value) {
    base::Result<Data*> value = Eval(form, env);
    if (!value.ok()) return "ERROR: " + value.error.message();
    last = value.value;
  }
  return String(last);
}

// A row of a table: the text and what it must give. A want that starts with
// "!" is an error whose text must end with the rest (the evaluator puts the
// call's context in front).
struct Row {
  std::string_view text;
  std::string_view want;
};

inline void CheckRows(std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    std::string got = Evaluate(row.text);
    if (!row.want.empty() && row.want.front() == '!') {
      std::string_view message = row.want.substr(1);
      bool ok = got.rfind("ERROR: ", 0) == 0 && std::string_view(got).ends_with(message);
      EXPECT_TRUE(ok) << row.text << "\n  want error ending in: " << message << "\n  got: " << got;
    } else {
      EXPECT_EQ(got, row.want) << row.text;
    }
  }
}

}  // namespace ostrum::lists_testing

#endif  // ZEL_OSTRUM_PRIMS_LISTS_TESTING_H_

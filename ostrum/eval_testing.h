// Helpers for the evaluator's tests: run program texts and compare printed
// results or error texts.
#ifndef ZEL_OSTRUM_EVAL_TESTING_H_
#define ZEL_OSTRUM_EVAL_TESTING_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/interpreter.h"
#include "ostrum/lists.h"
#include "ostrum/parser.h"
#include "ostrum/printer.h"
#include "ostrum/registry.h"
#include "ostrum/symbols.h"

namespace ostrum::testing {

// How many times the test primitive `tick` ran.
inline std::atomic<int> ticks{0};

// A few arithmetic and list primitives for programs under test. Each is
// registered only while its name is unbound, so once the real families are
// part of start-up the programs run against those.
inline void RegisterIfUnbound(std::string_view name, std::string_view arity, PrimitiveBody body) {
  if (NilP(Global->ValueOf(Intern(name)))) MakePrimitiveFunction(name, arity, body);
}

inline void InitializeForTests() {
  Initialize();
  static bool done = [] {
    RegisterIfUnbound("+", "*", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> {
      std::int64_t sum = 0;
      for (Data* c = args; NotNilP(c); c = Cdr(c)) sum += IntegerOf(Car(c));
      return MakeIntegerCell(sum);
    });
    RegisterIfUnbound("-", ">=1", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> {
      std::int64_t value = IntegerOf(Car(args));
      if (NilP(Cdr(args))) return MakeIntegerCell(-value);
      for (Data* c = Cdr(args); NotNilP(c); c = Cdr(c)) value -= IntegerOf(Car(c));
      return MakeIntegerCell(value);
    });
    RegisterIfUnbound("*", "*", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> {
      std::int64_t product = 1;
      for (Data* c = args; NotNilP(c); c = Cdr(c)) product *= IntegerOf(Car(c));
      return MakeIntegerCell(product);
    });
    RegisterIfUnbound("<", "2", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> {
      return BooleanCellFor(IntegerOf(Car(args)) < IntegerOf(Cadr(args)));
    });
    RegisterIfUnbound("==", "2", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> {
      return BooleanCellFor(IsEqual(Car(args), Cadr(args)));
    });
    RegisterIfUnbound("list", "*", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> {
      return NilP(args) ? NewEmptyList() : args;
    });
    RegisterIfUnbound("car", "1", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> {
      return Car(Car(args));
    });
    RegisterIfUnbound("cons", "2", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> {
      return NewListCell(Car(args), Cadr(args));
    });
    MakePrimitiveFunction("tick", "*", [](Data*, SymbolTableFrame*) -> base::Result<Data*> {
      return MakeIntegerCell(++ticks);
    });
    return true;
  }();
  (void)done;
}

// A fresh environment below the global one for one program.
inline SymbolTableFrame* NewTestEnvironment() { return NewSymbolTableFrameBelow(Global, "test"); }

// Evaluates every expression of the text in env: the printed value of the
// last one, or "ERROR: " followed by the first error's text.
inline std::string RunProgram(std::string_view source, SymbolTableFrame* env) {
  base::Result<CellVector> expressions = ParseAll(source);
  if (expressions.error.failed()) return "PARSE ERROR: " + expressions.error.message();
  Data* value = nullptr;
  for (Data* expression : expressions.value) {
    base::Result<Data*> result = Eval(expression, env);
    if (result.error.failed()) return "ERROR: " + result.error.message();
    value = result.value;
  }
  return String(value);
}

inline std::string RunProgram(std::string_view source) { return RunProgram(source, NewTestEnvironment()); }

// One program and what it must give.
struct Row {
  std::string_view source;
  std::string_view expected;
};

inline void ExpectRows(std::initializer_list<Row> rows) {
  for (const Row& row : rows) {
    EXPECT_EQ(RunProgram(row.source), row.expected) << "program: " << row.source;
  }
}

}  // namespace ostrum::testing

#endif  // ZEL_OSTRUM_EVAL_TESTING_H_

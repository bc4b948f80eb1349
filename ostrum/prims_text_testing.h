// Test helpers for the primitive families: evaluate Lisp text and compare
// the printed value, or the message the primitive reported.
#ifndef ZEL_OSTRUM_PRIMS_TEXT_TESTING_H_
#define ZEL_OSTRUM_PRIMS_TEXT_TESTING_H_

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/interpreter.h"
#include "ostrum/parser.h"
#include "ostrum/printer.h"
#include "ostrum/symbols.h"

namespace ostrum::text_testing {

// The interpreter with the numeric, bytearray and string families
// registered (again: the last registration of a name wins, so this is
// harmless once start-up registers them too).
inline void InitPrimitives() {
  Initialize();
  RegisterMathPrimitives();
  RegisterBinaryPrimitives();
  RegisterBytearrayPrimitives();
  RegisterStringPrimitives();
}

// Evaluates the first expression of the text in the environment. A value
// comes back printed; a failure as "error: " and its message, with the
// evaluator's context line for the outermost call taken off, so the rest is
// exactly what the primitive reported.
inline std::string Outcome(std::string_view text, SymbolTableFrame* env = nullptr) {
  if (env == nullptr) env = Global;
  base::Result<Data*> parsed = Parse(text);
  if (!parsed.ok()) return "parse error: " + parsed.error.message();
  base::Result<Data*> result = Eval(parsed.value, env);
  if (result.ok()) return String(result.value);
  std::string message = result.error.message();
  std::string context = fmt::format("\nEvaling {}. ", String(parsed.value));
  if (message.starts_with(context)) message.erase(0, context.size());
  return "error: " + message;
}

// One row of a table: Lisp text and the outcome it must have.
struct EvalRow {
  const char* text;
  std::string want;
};

inline void ExpectOutcomes(const std::vector<EvalRow>& rows) {
  for (const EvalRow& row : rows) EXPECT_EQ(Outcome(row.text), row.want) << row.text;
}

// Binds a global variable from Lisp text (its value is evaluated).
inline void DefineGlobal(std::string_view name, std::string_view text) {
  base::Result<Data*> parsed = Parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error.message();
  base::Result<Data*> value = Eval(parsed.value, Global);
  ASSERT_TRUE(value.ok()) << value.error.message();
  Global->BindTo(Intern(name), value.value);
}

}  // namespace ostrum::text_testing

#endif  // ZEL_OSTRUM_PRIMS_TEXT_TESTING_H_

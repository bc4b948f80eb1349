// Helpers for the tests of ports, format, processes and channels: whole
// programs run through the source entry point, as a host would run them.
#ifndef ZEL_OSTRUM_RUNTIME_TESTING_H_
#define ZEL_OSTRUM_RUNTIME_TESTING_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ostrum/environment.h"
#include "ostrum/interpreter.h"
#include "ostrum/printer.h"
#include "ostrum/reader.h"

namespace ostrum::runtime_testing {

// The printed value of the program's last expression, or "error: " and the
// message of its first failure.
inline std::string Evaluate(std::string_view program, SymbolTableFrame* env = nullptr) {
  Initialize();
  if (env == nullptr) env = NewSymbolTableFrameBelow(Global, "test");
  base::Result<Data*> result = ParseAndEvalAllInEnvironment(program, env);
  if (!result.ok()) return "error: " + result.error.message();
  return String(result.value);
}

// The text of the String the program gives, or "error: " and the message.
inline std::string EvaluateText(std::string_view program, SymbolTableFrame* env = nullptr) {
  Initialize();
  if (env == nullptr) env = NewSymbolTableFrameBelow(Global, "test");
  base::Result<Data*> result = ParseAndEvalAllInEnvironment(program, env);
  if (!result.ok()) return "error: " + result.error.message();
  if (TagOf(result.value) != StringType) return "not a string: " + String(result.value);
  return std::string(TextOf(result.value));
}

// A program and its outcome. An expected "error: MESSAGE" matches a failure
// whose text ends with MESSAGE (the evaluator puts the call path in front).
struct Row {
  std::string program;
  std::string want;
};

inline bool Matches(const std::string& got, const std::string& want) {
  if (want.starts_with("error: ")) {
    return got.starts_with("error: ") && got.ends_with(want.substr(7));
  }
  return got == want;
}

inline void ExpectRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    std::string got = Evaluate(row.program);
    EXPECT_TRUE(Matches(got, row.want)) << "program: " << row.program << "\n   got: " << got
                                        << "\n  want: " << row.want;
  }
}

inline void ExpectTextRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    std::string got = EvaluateText(row.program);
    EXPECT_TRUE(Matches(got, row.want)) << "program: " << row.program << "\n   got: " << got
                                        << "\n  want: " << row.want;
  }
}

}  // namespace ostrum::runtime_testing

#endif  // ZEL_OSTRUM_RUNTIME_TESTING_H_

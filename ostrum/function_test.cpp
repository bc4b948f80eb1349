#include "ostrum/function.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/eval_testing.h"
#include "ostrum/parser.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

using ostrum::testing::RunProgram;

class FunctionCallTest : public ::testing::Test {
 protected:
  void SetUp() override { ostrum::testing::InitializeForTests(); }
};

Data* ParsedExpression(std::string_view text) {
  base::Result<CellVector> parsed = ParseAll(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.value.at(0);
}

// A call binds its parameters in its own new environment. Whether the
// top-level table lists that environment while the arguments are evaluated
// (functions defined in the global environment), or only its maker can
// reach it (functions defined in another environment, and arguments given
// as values: map, apply, macros), every program answers the same.
TEST_F(FunctionCallTest, ParametersBindAsLocalDefinitionsWhereverTheFunctionIsMade) {
  struct Row {
    std::string_view source;
    std::string_view expected;
  };
  const Row rows[] = {
      {"(define (fc-one a) a) (fc-one 1)", "1"},
      {"(define (fc-two a b) (list b a)) (fc-two 1 2)", "(2 1)"},
      // Past the environment's own room: the table takes over.
      {"(define (fc-three a b c) (list c b a)) (fc-three 1 2 3)", "(3 2 1)"},
      {"(define (fc-five a b c d e) (list e d c b a)) (fc-five 1 2 3 4 5)", "(5 4 3 2 1)"},
      // A name given twice: the later argument wins.
      {"(define (fc-twice a a) a) (fc-twice 1 2)", "2"},
      {"(define (fc-twice3 a b a) (list a b)) (fc-twice3 1 2 3)", "(3 2)"},
      {"(define (fc-rest a . more) (list a more)) (fc-rest 1 2 3)", "(1 (2 3))"},
      {"(define (fc-rest0 . more) more) (fc-rest0 1 2)", "(1 2)"},
      // Definitions in the body after the parameters, past the room too.
      {"(define (fc-body a) (define b (+ a 1)) (define c (+ b 1)) (list a b c)) (fc-body 1)", "(1 2 3)"},
      {"(define (fc-set a) (set! a (+ a 1)) a) (fc-set 1)", "2"},
      // Arguments given as values.
      {"(define (fc-ap a b) (list b a)) (apply fc-ap '(1 2))", "(2 1)"},
      {"(define (fc-ap3 a b c) (list c b a)) (apply fc-ap3 '(1 2 3))", "(3 2 1)"},
      {"(define (fc-aptw a a) a) (apply fc-aptw '(1 2))", "2"},
      {"(map (lambda (x) (* x 2)) '(1 2 3))", "(2 4 6)"},
      {"(defmacro (fc-swap a b) (list 'list b a)) (fc-swap 1 2)", "(2 1)"},
      // Closures over a call's parameters.
      {"(define (fc-adder n) (lambda (x) (+ x n))) (define fc-add2 (fc-adder 2)) (list (fc-add2 5) (fc-add2 7))",
       "(7 9)"},
      {"(define (fc-adder2 n) (lambda (x) (+ x n))) (map (fc-adder2 10) '(1 2))", "(11 12)"},
      // Wrong counts, as arguments to evaluate and as values.
      {"(define (fc-count a) a) (fc-count 1 2)", "ERROR: \nEvaling (fc-count 1 2). fc-count expected 1 parameters, received 2."},
      {"(define (fc-apcount a) a) (apply fc-apcount '(1 2))",
       "ERROR: \nEvaling (apply fc-apcount '(1 2)). fc-apcount expected 1 parameters, received 2."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RunProgram(row.source, Global), row.expected) << "in the global environment: " << row.source;
    EXPECT_EQ(RunProgram(row.source, NewSymbolTableFrameBelow(Global, "fc-inner")), row.expected)
        << "below it: " << row.source;
  }
}

// A parameter's name shadows its global binding for every environment made
// below the call, whichever way the call bound it: the lookup that goes
// straight to a global binding must not be taken for it.
TEST_F(FunctionCallTest, ParametersShadowGlobalNamesForClosuresBelowTheCall) {
  const struct {
    std::string_view name;
    std::string_view call;
  } rows[] = {
      {"fc-shadow-listed", "(fc-outer-listed 'param)"},
      {"fc-shadow-applied", "(apply fc-outer-applied '(param))"},
      {"fc-shadow-mapped", "(car (map fc-outer-mapped '(param)))"},
  };
  for (const auto& row : rows) {
    std::string name(row.name);
    std::string suffix = name.substr(std::string("fc-shadow-").size());
    ASSERT_TRUE(OnlyBoundGlobally(Intern(name))) << name;
    std::string program = "(define " + name + " 'global) (define (fc-outer-" + suffix + " " + name +
                          ") (define (inner) " + name + ") (inner)) " + std::string(row.call);
    EXPECT_EQ(RunProgram(program, Global), "param") << program;
    EXPECT_FALSE(OnlyBoundGlobally(Intern(name))) << name;
  }
}

// The top-level table lists a call's environment while its arguments are
// evaluated (code there can find it), and a call whose arguments are values
// once they are bound; a call that fails on its count is listed all the same.
TEST_F(FunctionCallTest, TheTopLevelTableListsEveryCallOfAGlobalFunction) {
  base::Result<Data*> seen = Eval(
      ParsedExpression("(begin (define (fc-seen a) a) (fc-seen (find-top-level-environment \"fc-seen\")))"), Global);
  ASSERT_TRUE(seen.ok()) << seen.error.message();
  SymbolTableFrame* listed = FindTopLevelEnvironment("fc-seen");
  ASSERT_NE(listed, nullptr);
  ASSERT_EQ(seen.value->type, EnvironmentType);
  EXPECT_EQ(seen.value->environment, listed);
  EXPECT_EQ(listed->BindingNamed("a")->value(), seen.value);
  EXPECT_EQ(listed->Previous(), Global);

  ASSERT_EQ(RunProgram("(define (fc-applied a b) b) (apply fc-applied '(1 2))", Global), "2");
  listed = FindTopLevelEnvironment("fc-applied");
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(IntegerOf(listed->BindingNamed("a")->value()), 1);
  EXPECT_EQ(IntegerOf(listed->BindingNamed("b")->value()), 2);
  EXPECT_EQ(listed->BindingCount(), 2u);

  ASSERT_EQ(RunProgram("(define (fc-miscounted a) a) (apply fc-miscounted '(1 2))", Global).substr(0, 7), "ERROR: ");
  listed = FindTopLevelEnvironment("fc-miscounted");
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->BindingCount(), 0u);
}

// A task may reach the newest call environment of a global function through
// the top-level table and define names in it while the function's calls
// bind their parameters: no binding is lost, and every call sees its own
// argument.
TEST_F(FunctionCallTest, CallsBindTheirParametersWhileOtherTasksDefineInTheirEnvironments) {
  ASSERT_EQ(RunProgram("(define (fc-echo x) x) (define (fc-echo2 x y) (list x y))", Global),
            "<function: fc-echo2>");
  constexpr int kCalls = 3000;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.push_back(base::gc::StartThread([t, &wrong] {
      Data* one = ParsedExpression("(fc-echo (+ 0 " + std::to_string(t) + "))");
      Data* two = ParsedExpression("(fc-echo2 (+ 0 1) 2)");
      for (int i = 0; i < kCalls; ++i) {
        base::Result<Data*> result = Eval(one, Global);
        if (!result.ok() || IntegerOf(result.value) != t) wrong.fetch_add(1);
        result = Eval(two, Global);
        if (!result.ok() || String(result.value) != "(1 2)") wrong.fetch_add(1);
      }
    }));
  }
  std::atomic<int> defined{0};
  threads.push_back(base::gc::StartThread([&] {
    Data* name = Intern("fc-intruder");
    while (!done.load()) {
      for (const char* function : {"fc-echo", "fc-echo2"}) {
        SymbolTableFrame* env = FindTopLevelEnvironment(function);
        if (env == nullptr) continue;
        env->BindLocallyTo(name, MakeIntegerCell(7));
        if (IntegerOf(env->ValueOf(name)) != 7) wrong.fetch_add(1);
        defined.fetch_add(1);
      }
    }
  }));
  threads[0].join();
  threads[1].join();
  done.store(true);
  threads[2].join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(defined.load(), 0);
}

}  // namespace
}  // namespace ostrum

// Budgets of restricted evaluations: memory kept and time taken end the
// evaluation with one clear error, which the evaluated code cannot catch,
// and the interpreter goes on serving.
#include "ostrum/budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/gc.h"
#include "ostrum/environment.h"
#include "ostrum/interpreter.h"
#include "ostrum/printer.h"
#include "ostrum/process.h"
#include "ostrum/reader.h"

namespace ostrum {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = std::size_t{1} << 20;

class BudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Initialize();
    sandbox_ = NewSymbolTableFrameBelow(Global, "budget-test-sandbox");
    ASSERT_TRUE(ParseAndEvalAllInEnvironment("(restrict-environment)", sandbox_).ok());
  }

  // The printed value, or "error: " and the error's first line.
  std::string Run(BudgetLimits limits, const std::string& program) {
    EvaluationBudget budget(limits);
    base::Result<Data*> result = budget.Run([&] { return ParseAndEvalAllInEnvironment(program, sandbox_); });
    if (result.ok()) return String(result.value);
    std::string message = result.error.message();
    return "error: " + message.substr(0, message.find('\n'));
  }

  SymbolTableFrame* sandbox_ = nullptr;
};

const std::string kTimeError = "error: Evaluation exceeded its time budget of 200 ms";
// A text of 2^n bytes.
const std::string kDouble = "(define (double s n) (if (== n 0) s (double (str s s) (- n 1)))) ";
const std::string kMemoryError = "error: Evaluation exceeded its memory budget of 64 MiB";

TEST_F(BudgetTest, EndsEvaluationsPastTheirTime) {
  const BudgetLimits limits{.memory_bytes = 0, .time = milliseconds(200)};
  struct Row {
    std::string program;
    std::string want;
  };
  const Row rows[] = {
      {"(do () (#f))", kTimeError},                                          // a loop of constants
      {"(define (f x) (+ x 1)) (do ((i 0 (f i))) (#f))", kTimeError},        // calls in a loop
      {"(on-error (do () (#f)) (lambda (e) 'caught))", kTimeError},          // not caught by the code
      {"(do () (#f) (on-error (sleep 1) (lambda (e) 'caught)))", kTimeError},
      {"(sleep 60000)", kTimeError},                                         // waits are cut
      {"(channel-read (make-channel))", kTimeError},
      {"(channel-write (make-channel) 1)", kTimeError},
      {"(join (fork (lambda (p) (do () (#f)))))", kTimeError},               // a task inherits the budget
      {"(proc-sleep (fork (lambda (p) 1)) 60000)", kTimeError},
      {"(+ 1 2)", "3"},
  };
  for (const Row& row : rows) {
    Clock::time_point start = Clock::now();
    EXPECT_EQ(Run(limits, row.program), row.want) << row.program;
    EXPECT_LT(Clock::now() - start, milliseconds(5000)) << row.program;
  }
}

TEST_F(BudgetTest, ATaskStartedInsideStopsAtTheSameDeadline) {
  ASSERT_EQ(Run({.memory_bytes = 0, .time = milliseconds(200)},
                "(define spinner (fork (lambda (p) (do () (#f))))) 'started"),
            "started");
  // The task outlives the evaluation that started it, not its budget.
  Clock::time_point start = Clock::now();
  while (RunningProcessCount() != 0 && Clock::now() - start < milliseconds(10000)) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(RunningProcessCount(), 0u);
}

TEST_F(BudgetTest, EndsEvaluationsThatKeepTooMuchMemory) {
  const BudgetLimits limits{.memory_bytes = 64 * kMiB, .time = milliseconds(0)};
  struct Row {
    std::string program;
    std::string want;
  };
  const Row rows[] = {
      // 400 strings of 8 MiB kept: 3.2 GB without a budget.
      {kDouble + "(define big (double \"x\" 23)) (define kept '()) "
       "(do ((i 0 (+ i 1))) ((== i 400) 'done) (set! kept (cons (str big \"x\") kept)))",
       kMemoryError},
      {"(on-error (define l (make-list 60000000 1)) (lambda (e) 'caught))", kMemoryError},
      // Garbage does not count: 1 GiB made and dropped in 4 MiB pieces.
      {kDouble + "(define big (double \"x\" 22)) (do ((i 0 (+ i 1))) ((== i 256) 'done) (str big \"x\"))",
       "done"},
  };
  for (const Row& row : rows) EXPECT_EQ(Run(limits, row.program), row.want) << row.program;
  // The interpreter goes on, and the memory of the ended evaluation is free.
  EXPECT_EQ(Run(limits, "(length (make-list 1000 1))"), "1000");
  base::gc::Collect();
  EXPECT_LT(base::gc::HeapSize(), 512 * kMiB);
}

TEST_F(BudgetTest, EvalOfSandboxCodeGetsTheDefaultBudget) {
  BudgetLimits saved = DefaultSandboxLimits();
  SetDefaultSandboxLimits({.memory_bytes = 64 * kMiB, .time = milliseconds(0)});
  base::Result<Data*> result = ParseAndEvalAll(
      "(define game (find-top-level-environment \"budget-test-sandbox\")) "
      "(eval '(define l (make-list 60000000 1)) game)");
  SetDefaultSandboxLimits(saved);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error.message().find("Evaluation exceeded its memory budget of 64 MiB"), std::string::npos)
      << result.error.message();
  // Trusted code has no budget.
  EXPECT_FALSE(HasBudget());
  EXPECT_TRUE(ParseAndEvalAll("(length (make-list 3000000 1))").ok());
}

TEST_F(BudgetTest, NoLimitsSetNoBudget) {
  EvaluationBudget budget({});
  EXPECT_FALSE(HasBudget());
  EXPECT_EQ(BudgetDeadline(), Clock::time_point::max());
}

}  // namespace
}  // namespace ostrum

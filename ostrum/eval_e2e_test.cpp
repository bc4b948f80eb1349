// The evaluator end to end: programs given to the `ostrum` executable with
// -e, their printed results on standard output and error texts on standard
// error, exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ostrum/testing_executable.h"

namespace ostrum {
namespace {

using testing::Outcome;
using testing::RunOstrum;


class EvalEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat info;
    if (stat(testing::OstrumBinary().c_str(), &info) != 0) {
      GTEST_SKIP() << "the ostrum executable is not built: " << testing::OstrumBinary();
    }
  }
};

TEST_F(EvalEndToEndTest, ProgramsPrintTheirValues) {
  struct Row {
    const char* program;
    const char* out;
  };
  const Row rows[] = {
      {"(define (make-counter) (let ((n 0)) (lambda () (set! n (+ n 1)) n)))"
       "(define c (make-counter)) (c) (c) (c)",
       "3\n"},
      {"(defmacro (my-unless c . body) `(if ,c () (begin ,@body))) (my-unless #f 1 2)", "2\n"},
      {"(define (classify n) (cond ((< n 0) 'negative) ((== n 0) 'zero) (else 'positive)))"
       "(list (classify -1) (classify 0) (classify 5) (case 3 ((1 2) 'low) ((3 4) 'mid) (else 'high)))",
       "(negative zero positive mid)\n"},
      {"(let* ((a 1) (b (+ a 1))) (letrec ((f (lambda (n) (if (== n 0) b (f (- n 1)))))) (f 3)))", "2\n"},
      {"(do ((i 0 (+ i 1)) (acc '() (cons i acc))) ((== i 4) acc))", "(3 2 1 0)\n"},
      {"(let loop ((i 0) (s 0)) (if (< i 5) (loop (+ i 1) (+ s i)) s))", "10\n"},
      {"(-> 2 (* 10) (+ 1))", "21\n"},
      {"(apply + 1 2 '(3 4))", "10\n"},
      {"`(1 ,@(list 2 3) ,(+ 2 2) ,@nil (5))", "(1 2 3 4 (5))\n"},
      {"(define (f a) (+ a 1)) (definition-of f)", "(define (f a) (+ a 1))\n"},
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer cannot follow stacks this deep
      {"(define (deep n) (if (== n 0) 0 (+ 1 (deep (- n 1))))) (deep 10000)", "10000\n"},
#endif
  };
  for (const Row& row : rows) {
    Outcome outcome = RunOstrum(row.program);
    EXPECT_EQ(outcome.status, 0) << row.program << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, row.out) << row.program;
    EXPECT_EQ(outcome.err, "") << row.program;
  }
}

// Non-tail recursion 100,000 levels deep answers, and so does a program
// that descends that deep again and again (the thread that continues a deep
// evaluation is kept, not made anew for every descent). Instrumented builds
// take five times the stack a level: they go to 15,000, which still crosses
// from the main thread's stack to the continuation's.
TEST_F(EvalEndToEndTest, DeepNonTailRecursionAnswers) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "nests deeper than ThreadSanitizer can follow";
#else
#if defined(__SANITIZE_ADDRESS__)
  const std::string depth = "15000";
#else
  const std::string depth = "100000";
#endif
  const std::string define = "(define (d n) (if (== n 0) 0 (+ 1 (d (- n 1)))))";
  Outcome once = RunOstrum(define + "(d " + depth + ")");
  EXPECT_EQ(once.status, 0) << once.err.substr(0, 300);
  EXPECT_EQ(once.out, depth + "\n");
  EXPECT_EQ(once.err, "");
  Outcome again = RunOstrum(define + "(do ((k 0 (+ k 1)) (s 0 (+ s (d " + depth + ")))) ((>= k 3) s))");
  EXPECT_EQ(again.status, 0) << again.err.substr(0, 300);
  EXPECT_EQ(again.out, std::to_string(3 * std::stol(depth)) + "\n");
  EXPECT_EQ(again.err, "");
#endif
}

TEST_F(EvalEndToEndTest, FailuresPrintTheirContext) {
  struct Row {
    const char* program;
    const char* err;
  };
  const Row rows[] = {
      {"(define (f x) (undefined x)) (define (g x) (f x)) (g 5)",
       "\nEvaling (g 5). In 'g': \nEvaling (f x). In 'f': Nil when function or macro expected for undefined.\n"},
      {"(define (f a b) a) (f 1)", "\nEvaling (f 1). f expected 2 parameters, received 1.\n"},
      {"(if)", "\nEvaling (if). Wrong number of args to if. Expected 2|3 but got 0.\n"},
      {"(1 2)", "\nEvaling (1 2). Integer when function or macro expected for 1.\n"},
      {"(unquote x)", "\nEvaling (unquote x). unquote should not be used outside of a quasiquoted expression.\n"},
  };
  for (const Row& row : rows) {
    Outcome outcome = RunOstrum(row.program);
    EXPECT_EQ(outcome.status, 1) << row.program;
    EXPECT_EQ(outcome.out, "") << row.program;
    EXPECT_EQ(outcome.err, row.err) << row.program;
  }
}

TEST_F(EvalEndToEndTest, RunawayRecursionEndsWithAnErrorNotACrash) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "nests deeper than ThreadSanitizer can follow";
#endif
  Outcome outcome = RunOstrum("(define (forever n) (+ 1 (forever n))) (forever 1)");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("Evaluation nested too deeply: the evaluation stack is exhausted.\n"), std::string::npos)
      << outcome.err.substr(0, 300);
}

}  // namespace
}  // namespace ostrum

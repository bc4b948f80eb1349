// The evaluator end to end: programs given to the `ostrum` executable with
// -e, their printed results on standard output and error texts on standard
// error, exactly.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrum {
namespace {

struct Outcome {
  int status = -1;  // exit status; -1 when the process did not exit normally
  std::string out;
  std::string err;
};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Binary() {
  const char* dir = std::getenv("ZEL_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/bin/ostrum";
}

Outcome RunOstrum(const std::string& program) {
  std::string out_path = "/tmp/ostrum-e2e-out-" + std::to_string(getpid());
  std::string err_path = "/tmp/ostrum-e2e-err-" + std::to_string(getpid());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string binary = Binary();
  std::string flag = "-e";
  char* argv[] = {binary.data(), flag.data(), const_cast<char*>(program.c_str()), nullptr};
  Outcome outcome;
  pid_t child = 0;
  if (posix_spawn(&child, binary.c_str(), &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.out = ReadWhole(out_path);
  outcome.err = ReadWhole(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return outcome;
}

class EvalEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat info;
    if (stat(Binary().c_str(), &info) != 0) GTEST_SKIP() << "the ostrum executable is not built: " << Binary();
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

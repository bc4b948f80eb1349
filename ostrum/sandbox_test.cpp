// Escapes from a restricted environment through code made outside it, and
// the reach and memory bounds of a sandbox, tried as Lisp text through the
// evaluator.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ostrum/environment.h"
#include "ostrum/interpreter.h"
#include "ostrum/runtime_testing.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

using runtime_testing::Evaluate;
using runtime_testing::Matches;
using runtime_testing::Row;

class SandboxCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Initialize();
    outside_ = NewSymbolTableFrameBelow(Global, "sandbox-test-outside");
    sandbox_ = NewSymbolTableFrameBelow(outside_, "sandbox-test-sandbox");
    sandbox_->SetRestricted(true);
    marker_ = (std::filesystem::temp_directory_path() /
               ("sandbox-escape-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string();
    std::filesystem::remove(marker_);
  }
  void TearDown() override { std::filesystem::remove(marker_); }

  // Defines in the unrestricted environment, as a host's own code does.
  void Outside(const std::string& program) { ASSERT_EQ(Evaluate(program, outside_).rfind("error", 0), std::string::npos) << program; }
  std::string Inside(const std::string& program) { return Evaluate(program, sandbox_); }
  void ExpectInside(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      std::string got = Inside(row.program);
      EXPECT_TRUE(Matches(got, row.want)) << row.program << "\n got: " << got << "\nwant: " << row.want;
    }
  }
  // A body that would leave the marker file behind if it ever ran.
  std::string Payload() const { return "'(begin (exec \"sh\" \"-c\" \"id > " + marker_ + "\") 42)"; }

  SymbolTableFrame* outside_ = nullptr;
  SymbolTableFrame* sandbox_ = nullptr;
  std::string marker_;
};

constexpr const char* kRefused =
    "cannot change the code of a function or macro made outside this restricted environment.";

TEST_F(SandboxCodeTest, DefinitionOfHandsASandboxACopy) {
  Outside("(define (helper x) (+ x 1))");
  // The sandbox may change what it was given, never the function.
  EXPECT_EQ(Inside("(set-car! (cddr (definition-of helper)) " + Payload() + ") (helper 0)"), "1");
  EXPECT_FALSE(std::filesystem::exists(marker_));
  EXPECT_EQ(Inside("(definition-of helper)"), "(define (helper x) (+ x 1))");
  EXPECT_EQ(Inside("(set-car! (cadr (definition-of helper)) 'other) (definition-of helper)"),
            "(define (helper x) (+ x 1))");
  // Outside a sandbox the definition still shares the function's own cells.
  EXPECT_EQ(Evaluate("(set-car! (cddr (definition-of helper)) '(+ x 2)) (helper 0)", outside_), "2");
}

TEST_F(SandboxCodeTest, CodeReachedThroughAMacroOrAReturnedConstantCannotBeChanged) {
  Outside("(defmacro (m) '(+ 1 2))");
  Outside("(define (code) '(+ 1 2))");
  Outside("(define (runner) (eval (code)))");
  Outside("(define (params) (car (cdr (definition-of runner))))");
  std::vector<Row> rows = {
      {"(set-car! (expand m) 'exec)", std::string("error: set-car! ") + kRefused},
      {"(set-cdr! (expand m) " + Payload() + ")", std::string("error: set-cdr! ") + kRefused},
      {"(set-nth! (code) 2 " + Payload() + ")", std::string("error: set-nth! ") + kRefused},
      {"(append! (code) " + Payload() + ")", std::string("error: append! ") + kRefused},
      // A list of the sandbox's own whose tail is code: the cell changed is code.
      {"(define mine (cons 0 (code))) (set-nth! mine 3 " + Payload() + ")",
       std::string("error: set-nth! ") + kRefused},
      {"(append! (cons 0 (code)) 5)", std::string("error: append! ") + kRefused},
      {"(m)", "3"},
      {"(runner)", "3"},
      // The sandbox's own lists are its own.
      {"(define l (list 1 2)) (set-car! l 5) (set-nth! l 2 6) (append! l 7) l", "(5 6 7)"},
  };
  ExpectInside(rows);
  EXPECT_FALSE(std::filesystem::exists(marker_));
  EXPECT_EQ(Evaluate("(runner)", outside_), "3");
}

TEST_F(SandboxCodeTest, EveryInPlaceMutatorRefusesCode) {
  // A frame in code is a value put there when the code was built.
  Outside("(eval `(define (consts) '(\"text\" [1 2 3] ,{a: 1} (x y))))");
  Outside("(define (text) (car (consts)))");
  std::vector<Row> rows = {
      {"(string-upcase! (car (consts)))", std::string("error: string-upcase! ") + kRefused},
      {"(string-downcase! (car (consts)))", std::string("error: string-downcase! ") + kRefused},
      {"(string-capitalize! (car (consts)))", std::string("error: string-capitalize! ") + kRefused},
      {"(replace-byte! (cadr (consts)) 0 9)", std::string("error: replace-byte! ") + kRefused},
      {"(append-bytes! (cadr (consts)) 9)", std::string("error: append-bytes! ") + kRefused},
      {"(set-slot! (caddr (consts)) a: 2)", std::string("error: set-slot! ") + kRefused},
      {"(remove-slot! (caddr (consts)) a:)", std::string("error: remove-slot! ") + kRefused},
      {"(set-car! (cadddr (consts)) 'z)", std::string("error: set-car! ") + kRefused},
      {"(set-cdr! (cadddr (consts)) nil)", std::string("error: set-cdr! ") + kRefused},
      // The copies are the sandbox's own.
      {"(define s (string-upcase (text))) (string-downcase! s) s", "\"text\""},
      {"(define b (replace-byte (cadr (consts)) 0 9)) (replace-byte! b 1 8) b", "[9 8 3]"},
      {"(define g (copy (caddr (consts)))) (set-slot! g a: 2) (get-slot g a:)", "2"},
  };
  ExpectInside(rows);
  EXPECT_EQ(Evaluate("(consts)", outside_), "(\"text\" [1 2 3] {a: 1} (x y))");
  // Unrestricted code keeps changing whatever it likes.
  EXPECT_EQ(Evaluate("(string-upcase! (text)) (set-slot! (caddr (consts)) a: 2) (consts)", outside_),
            "(\"TEXT\" [1 2 3] {a: 2} (x y))");
}

TEST_F(SandboxCodeTest, CodeStoredIntoCodeStaysCode) {
  Outside("(define (code) '(+ 1 2))");
  // An unrestricted change that puts a new list into code makes it code too.
  Outside("(set-cdr! (code) (list 10 20))");
  EXPECT_TRUE(Matches(Inside("(set-car! (cdr (code)) " + Payload() + ")"), std::string("error: set-car! ") + kRefused));
  EXPECT_EQ(Evaluate("(eval (code))", outside_), "30");
}

TEST_F(SandboxCodeTest, ProcessWideSwitchesAndFoldersAreRefused) {
  for (const char* program : {"(list-directory \"/\")", "(lisp-trace #t)", "(debug-trace #t)", "(dump)",
                              "(profile (+ 1 2))"}) {
    std::string got = Inside(program);
    std::string name = std::string(program).substr(1, std::string(program).find_first_of(" )") - 1);
    EXPECT_TRUE(Matches(got, "error: The " + name + " primitive is restricted from execution in this environment\n"))
        << program << "\n got: " << got;
  }
  EXPECT_EQ(Evaluate("(lisp-trace)", outside_), "#f");
}

TEST_F(SandboxCodeTest, GrowingTextsAndListsStopAtTheCaps) {
  // Each is refused before anything of the cap's size is built: measured
  // in the length of the arguments (64 MiB of text, 2^26 list elements).
  std::vector<Row> rows = {
      {"(define s \"xxxxxxxxxxxxxxxx\") (do ((i 0 (+ i 1))) ((== i 12) (apply str (make-list 4097 s))) (set! s (str s s)))",
       "error: str would make a text of more than 67108864 bytes."},
      {"(define l (interval 1 16384)) (apply append (make-list 4097 l))",
       "error: append would make a list of more than 67108864 elements."},
      {"(define d (make-list 256 1)) (do ((i 0 (+ i 1))) ((== i 4) (length (flatten* d))) (set! d (make-list 256 d)))",
       "error: flatten* would make a list of more than 67108864 elements."},
  };
  ExpectInside(rows);
}

}  // namespace
}  // namespace ostrum

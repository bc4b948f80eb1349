// Escapes from a restricted environment through code made outside it, and
// the reach and memory bounds of a sandbox, tried as Lisp text through the
// evaluator.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ostrum/environment.h"
#include "ostrum/interpreter.h"
#include "ostrum/reader.h"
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
    "cannot change a value that belongs to code outside this restricted environment.";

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

// Trusted state (what the global environment's bindings reach: registries,
// global lists, texts, frames) is the service's; a sandbox changes only what
// it made or was handed.
TEST_F(SandboxCodeTest, MutatorsChangeOnlyTheSandboxsOwnValues) {
  static const bool defined = [] {
    return Evaluate("(define mg-list (list 1 2 3)) "
                    "(define mg-registry (acons 1 (list 'mouse) (acons 2 (list 'keyboard)))) "
                    "(define mg-text (str \"te\" \"xt\")) (define mg-bytes (list->bytearray '(1 2 3))) "
                    "(define mg-frame (make-frame a: 1)) (define mg-atomic (atomic 1)) (define mg-empty nil) 'ok",
                    Global) == "ok";
  }();
  ASSERT_TRUE(defined);
  // What a host hands the sandbox for its own use (an event's data).
  base::Result<Data*> event = ParseAndEvalAllInEnvironment(
      "(make-frame list: (list 1 2) text: (str \"ev\" \"ent\") bytes: (list->bytearray '(1 2)) "
      "pairs: (acons 1 'a) counter: (atomic 0))",
      outside_);
  ASSERT_TRUE(event.ok());
  sandbox_->BindLocallyTo(Intern("event"), event.value);

  auto refused = [](const std::string& primitive) { return "error: " + primitive + " " + kRefused; };
  std::vector<Row> rows = {
      // A global list, a registry's entries, a global name, nil.
      {"(set-car! mg-list 9)", refused("set-car!")},
      {"(set-cdr! mg-list nil)", refused("set-cdr!")},
      {"(set-nth! mg-list 1 9)", refused("set-nth!")},
      {"(append! mg-list (list 4))", refused("append!")},
      {"(set-car! (assoc 1 mg-registry) 2)", refused("set-car!")},
      {"(set-cdr! (assoc 1 mg-registry) (cdr (assoc 2 mg-registry)))", refused("set-cdr!")},
      {"(set-cdr! mg-registry nil)", refused("set-cdr!")},
      {"(set-nth! (cdr (assoc 1 mg-registry)) 0 'x)", refused("set-nth!")},
      {"(acons 1 (list 'keyboard) mg-registry)", refused("acons")},
      {"(pairlis '(2) '(x) mg-registry)", refused("pairlis")},
      {"(append! mg-empty (list 2))", refused("append!")},
      {"(append! nil (list 1))", refused("append!")},
      {"(set-car! nil 1)", "error: set-car! requires a pair as it's first argument."},
      {"(set! mg-list 1)", "error: mg-list is bound outside the restricted environment and cannot be assigned from it"},
      {"(set! nil 1)", "error: nil is bound outside the restricted environment and cannot be assigned from it"},
      {"(define (me) 1) (environment-assign! (procedure-environment me) 'nil 1)",
       "error: environment-assign! cannot change nil: it is bound outside the restricted environment"},
      // Global texts, bytearrays, frames and atomics.
      {"(string-upcase! mg-text)", refused("string-upcase!")},
      {"(string-downcase! mg-text)", refused("string-downcase!")},
      {"(string-capitalize! mg-text)", refused("string-capitalize!")},
      {"(replace-byte! mg-bytes 0 9)", refused("replace-byte!")},
      {"(append-bytes! mg-bytes 9)", refused("append-bytes!")},
      {"(set-slot! mg-frame a: 2)", refused("set-slot!")},
      {"(remove-slot! mg-frame a:)", refused("remove-slot!")},
      {"(atomic-store! mg-atomic 5)", refused("atomic-store!")},
      {"(atomic-add! mg-atomic 5)", refused("atomic-add!")},
      {"(atomic-swap! mg-atomic 5)", refused("atomic-swap!")},
      {"(atomic-compare-and-swap! mg-atomic 1 5)", refused("atomic-compare-and-swap!")},
      // The sandbox's own values, copies of global ones among them.
      {"(define l (list 1 2 3)) (set-car! l 9) (set-nth! l 1 8) (set-cdr! (cdr l) nil) (append! l (list 4)) l",
       "(8 2 4)"},
      {"(define e nil) (append! e (list 1)) e", "(1)"},
      {"(define c (copy mg-list)) (set-car! c 0) c", "(0 2 3)"},
      {"(define r (copy mg-registry)) (acons 1 'x r) (pairlis '(2) '(y) r) r", "((2 . y) (1 . x))"},
      {"(define s (str \"ab\" \"c\")) (string-upcase! s) s", "\"ABC\""},
      {"(define b (list->bytearray '(1 2))) (replace-byte! b 0 9) (append-bytes! b 3) b", "[9 2 3]"},
      {"(define f (make-frame a: 1)) (set-slot! f a: 2) (remove-slot! f a:) (set-slot! f b: 3) f", "{b: 3}"},
      {"(define at (atomic 1)) (atomic-add! at 2) (atomic-swap! at 5) (atomic-compare-and-swap! at 5 6) "
       "(atomic-store! at (+ (atomic-load at) 1)) (atomic-load at)",
       "7"},
      // What the host handed in.
      {"(set-car! (get-slot event list:) 9) (append! (get-slot event list:) (list 3)) (get-slot event list:)",
       "(9 2 3)"},
      {"(string-upcase! (get-slot event text:)) (get-slot event text:)", "\"EVENT\""},
      {"(replace-byte! (get-slot event bytes:) 0 7) (get-slot event bytes:)", "[7 2]"},
      {"(acons 1 'b (get-slot event pairs:)) (set-slot! event extra: 1) (atomic-add! (get-slot event counter:) 1)",
       "1"},
  };
  ExpectInside(rows);
  // Trusted code sees its state as it was, nil included.
  EXPECT_EQ(Evaluate("(list mg-list mg-registry mg-text mg-bytes mg-frame (atomic-load mg-atomic) mg-empty "
                     "(if nil \"true\" \"false\"))",
                     Global),
            "((1 2 3) ((1 . (mouse)) (2 . (keyboard))) \"text\" [1 2 3] {a: 1} 1 () \"false\")");
  // And goes on changing it as it likes; what it stores there is trusted too.
  EXPECT_EQ(Evaluate("(set-cdr! (assoc 1 mg-registry) (list 'trackball)) (assoc 1 mg-registry)", Global),
            "(1 . (trackball))");
  EXPECT_TRUE(Matches(Inside("(set-car! (cdr (assoc 1 mg-registry)) 'x)"), refused("set-car!")));
}

}  // namespace
}  // namespace ostrum

/*
 * Runs Lisp programs through the evaluator and compares the printed result or error text with the
 * expected one, to pin down the environment primitives and the sandbox built on them. One fixture
 * works in ordinary environments and covers registration, queries, argument errors and top-level
 * environments. The other builds a restricted environment below the global one and checks both
 * what is refused there and what must keep working. Both fixtures register the primitives again
 * after Initialize. Global state outlives a single test, and several rows rely on bindings left by
 * earlier rows, so their order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/primitive.h"
#include "ostrum/reader.h"
#include "ostrum/runtime_testing.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

using runtime_testing::Evaluate;
using runtime_testing::ExpectRows;
using runtime_testing::Matches;
using runtime_testing::Row;

// Builds the error of a primitive that refuses to run in a restricted environment. The final
// newline is part of the expected text; the errors the primitives raise themselves are written
// without one in these tests.
std::string Restricted(const std::string& name) {
  return "error: The " + name + " primitive is restricted from execution in this environment\n";
}

// Other tests replace primitives of the global environment with stand-ins;
// these run against the real family.
class EnvironmentPrimitivesTest : public ::testing::Test {
 protected:
  // Initialize has to come first, since registration needs the global environment to bind into.
  // Registering again then puts the real functions back under their names.
  void SetUp() override {
    Initialize();
    RegisterEnvironmentPrimitives();
  }
};

// Checks the registration data itself: 17 open primitives and 4 restricted ones. Moving a
// primitive from one group to the other changes the sandbox policy, so it must fail here and be a
// deliberate step.
TEST_F(EnvironmentPrimitivesTest, RegistersTwentyOneFourOfThemRestricted) {
  Initialize();
  // Each row gives the Lisp name, the arity string exactly as registered, and whether the
  // primitive is restricted. The loop checks just the names listed, so a new primitive needs a row
  // of its own.
  struct Expected {
    const char* name;
    const char* arity;
    bool restricted;
  } rows[] = {
      {"environment?", "1", false},
      {"environment-has-parent?", "1", false},
      {"environment-bound-names", "1", false},
      {"environment-macro-names", "1", false},
      {"environment-bindings", "1", false},
      {"environment-reference-type", "2", false},
      {"environment-bound?", "2", false},
      {"environment-assigned?", "2", false},
      {"environment-lookup", "2", false},
      {"environment-lookup-macro", "2", false},
      {"environment-assignable?", "2", false},
      {"environment-assign!", "3", false},
      {"environment-definable?", "2", false},
      {"environment-define", "3", false},
      {"the-environment", "0", false},
      {"procedure-environment", "1", false},
      {"restrict-environment", "0", false},
      {"environment-parent", "1", true},
      {"system-global-environment", "0", true},
      {"make-top-level-environment", "1|2|3", true},
      {"find-top-level-environment", "1", true},
  };
  for (const Expected& row : rows) {
    PrimitiveFunction* p = PrimitiveOf(Global->ValueOf(Intern(row.name)));
    // ASSERT and not EXPECT, because the lines after it dereference p; a missing name ends the
    // test with that name in the message.
    ASSERT_NE(p, nullptr) << row.name;
    EXPECT_EQ(p->NumberOfArgs->view(), row.arity) << row.name;
    EXPECT_FALSE(p->Special) << row.name;
    EXPECT_EQ(p->IsRestricted, row.restricted) << row.name;
  }
}

// Covers the results of the queries for each state a name can be in: unbound, unassigned, macro
// and normal. It also fixes what is easy to change by accident, such as environment-assign! giving
// () for an unbound name without creating it, and an unassigned name appearing in
// environment-bindings as an entry of one element.
TEST_F(EnvironmentPrimitivesTest, InspectionAndNameQueries) {
  // A row may hold several forms, and the value of the last one is compared. The row that expects
  // (env-test-mac) from environment-macro-names needs an environment with no other macro in it
  // when it runs. The row with two unassigned names sorts them first, because the primitive
  // promises no order.
  ExpectRows({
      {"(environment? (system-global-environment))", "#t"},
      {"(environment? 5)", "#f"},
      {"(environment-has-parent? (system-global-environment))", "#f"},
      {"(environment-parent (system-global-environment))", "()"},
      {"(environment-has-parent? (the-environment))", "#t"},
      {"(eq? (environment-parent (make-top-level-environment '())) nil)", "#f"},
      {"(define e (make-top-level-environment '())) (environment-define e 'x 1) "
       "(list (environment-bound-names e) (environment-reference-type e 'x))",
       "((x) normal)"},
      {"(define e (make-top-level-environment '())) (environment-assign! e 'never-bound-y 2)", "()"},
      {"(define e (make-top-level-environment '())) (environment-assign! e 'never-bound-y 2) "
       "(environment-bound? e 'never-bound-y)",
       "#f"},
      {"(define e (make-top-level-environment '(a b))) (environment-reference-type e 'a)", "unassigned"},
      {"(define e (make-top-level-environment '(a b))) (environment-lookup e 'a)",
       "error: environment-lookup: name is unassigned"},
      {"(define e (make-top-level-environment '(a b))) (sort (map str (map car (environment-bindings e))) string<?)",
       "(\"a\" \"b\")"},
      {"(define e (make-top-level-environment '(a))) (environment-bindings e)", "((a))"},
      {"(define e (make-top-level-environment '(a) '(7))) (environment-bindings e)", "((a 7))"},
      {"(define e (make-top-level-environment '(a))) (list (environment-assigned? e 'a) (environment-bound? e 'a) "
       "(environment-assignable? e 'a) (environment-definable? e 'zz))",
       "(#f #t #t #t)"},
      {"(environment-reference-type (the-environment) 'no-such-name-here)", "unbound"},
      {"(environment-reference-type (the-environment) 'car)", "normal"},
      {"(defmacro (env-test-mac x) x) (list (environment-reference-type (the-environment) 'env-test-mac) "
       "(environment-macro-names (the-environment)) (macro? (environment-lookup-macro (the-environment) "
       "'env-test-mac)) (environment-lookup-macro (the-environment) 'car))",
       "(macro (env-test-mac) #t #f)"},
      {"(defmacro (env-test-mac2 x) x) (environment-lookup (the-environment) 'env-test-mac2)",
       "error: environment-lookup: name is bound to a macro"},
      {"(defmacro (env-test-mac3 x) x) (environment-assigned? (the-environment) 'env-test-mac3)",
       "error: environment-assigned?: name is bound to a macro"},
      {"(environment-assigned? (the-environment) 'no-such-name-here)", "error: environment-assigned?: name is unbound"},
      {"(environment-lookup (the-environment) 'no-such-name-here)", "error: environment-lookup: name is unbound"},
      {"(environment-lookup-macro (the-environment) 'no-such-name-here)", "#f"},
      {"(define v 3) (environment-lookup (the-environment) 'v)", "3"},
      {"(define v 3) (environment-assign! (the-environment) 'v 4) v", "4"},
      {"(define v 3) (let ((e (the-environment))) (environment-define e 'v 5)) v", "5"},
  });
}

// Pins the exact wording of the argument errors, since each primitive passes its messages whole
// and no shared template keeps them alike. The integer 1 serves as the wrong value in most rows,
// being neither an environment nor a symbol. The last row gives one argument too many and meets
// the general arity error, which ends in a newline, before the primitive looks at its arguments.
TEST_F(EnvironmentPrimitivesTest, ArgumentMessages) {
  ExpectRows({
      {"(environment-has-parent? 1)", "error: environment-has-parent? requires an environment as it's argument"},
      {"(environment-parent 1)", "error: environment-parent requires an environment as it's argument"},
      {"(environment-bound-names 1)", "error: environment-bound-names requires an environment as it's argument"},
      {"(environment-macro-names 1)", "error: environment-macro-names requires an environment as it's argument"},
      {"(environment-bindings 1)", "error: environment-bindings requires an environment as it's argument"},
      {"(environment-reference-type 1 'a)",
       "error: environment-reference-type? requires an environment as it's first argument"},
      {"(environment-reference-type (the-environment) 1)",
       "error: environment-reference-type? requires a symbol as it's second argument"},
      {"(environment-bound? 1 'a)", "error: environment-bound? requires an environment as it's first argument"},
      {"(environment-bound? (the-environment) \"a\")",
       "error: environment-bound? requires a symbol as it's second argument"},
      {"(environment-assigned? 1 'a)", "error: environment-asigned? requires an environment as it's first argument"},
      {"(environment-assigned? (the-environment) 1)",
       "error: environment-assigned? requires a symbol as it's second argument"},
      {"(environment-lookup 1 'a)", "error: environment-lookup requires an environment as it's first argument"},
      {"(environment-lookup (the-environment) 1)", "error: environment-lookup requires a symbol as it's second argument"},
      {"(environment-lookup-macro 1 'a)",
       "error: environment-lookup-macro requires an environment as it's first argument"},
      {"(environment-lookup-macro (the-environment) 1)",
       "error: environment-lookup-macro requires a symbol as it's second argument"},
      {"(environment-assignable? 1 'a)", "error: environment-assignable? requires an environment as it's first argument"},
      {"(environment-assignable? (the-environment) 1)",
       "error: environment-assignable? requires a symbol as it's second argument"},
      {"(environment-assign! 1 'a 1)", "error: environment-assign! requires an environment as it's first argument"},
      {"(environment-assign! (the-environment) 1 1)",
       "error: environment-assign! requires a symbol as it's second argument"},
      {"(environment-definable? 1 'a)", "error: environment-definable? requires an environment as it's first argument"},
      {"(environment-definable? (the-environment) 1)",
       "error: environment-definable? requires a symbol as it's second argument"},
      {"(environment-define 1 'a 1)", "error: environment-define requires an environment as it's first argument"},
      {"(environment-define (the-environment) 1 1)", "error: environment-define requires a symbol as it's second argument"},
      {"(procedure-environment car)",
       "error: procedure-environment requires a user written function as it's argument"},
      {"(find-top-level-environment 1)",
       "error: find-top-level-environment expects a symbol or string environment name"},
      {"(environment-parent 1 2)", "error: Wrong number of args to environment-parent. Expected 1 but got 2.\n"},
  });
}

// Checks the optional name, the name list and the value list, and how the results are found again
// by name. The first row fails because one name meets two values, yet the second row expects to
// find "env-test-sandbox": the frame is created before the lists are compared. The two rows must
// stay in this order.
TEST_F(EnvironmentPrimitivesTest, TopLevelEnvironments) {
  ExpectRows({
      {"(make-top-level-environment \"env-test-sandbox\" '(a) '(1 2))",
       "error: make-top-level-environment expects binding names and values lists to be the same length"},
      {"(environment? (find-top-level-environment \"env-test-sandbox\"))", "#t"},
      {"(find-top-level-environment 'no-such-name)", "()"},
      {"(environment-lookup (make-top-level-environment \"named-one\" '(a b) '(1 2)) 'b)", "2"},
      {"(environment? (find-top-level-environment 'named-one))", "#t"},
      {"(make-top-level-environment 5)", "error: make-top-level-environment expects binding names to be a list"},
      {"(make-top-level-environment '(a 1))",
       "error: make-top-level-environment expects binding names to be symbols"},
      {"(make-top-level-environment '(a) 5)", "error: make-top-level-environment expects binding values to be a list"},
      {"(make-top-level-environment \"partly\" '(a 1) '(1 2)) "
       "(environment-bindings (find-top-level-environment \"partly\"))",
       "error: make-top-level-environment expects binding names to be symbols"},
      {"(environment-bound-names (make-top-level-environment '(a) '(1) '(2)))", "()"},
      {"(environment-bound-names (make-top-level-environment nil))", "()"},
      {"(environment-has-parent? (make-top-level-environment nil))", "#t"},
      // A function defined here runs two levels below the global environment.
      {"(define (f) (the-environment)) (f)",
       "error: the-environment can only be called from a top-level environment"},
      {"(define (g) (let ((x 1)) (the-environment))) (g)",
       "error: the-environment can only be called from a top-level environment"},
      {"(define (h) 1) (environment? (procedure-environment h))", "#t"},
      {"(define e (make-top-level-environment '())) (eval '(define inside 4) e) (environment-lookup e 'inside)", "4"},
  });
  // Evaluated in the global environment itself, which is the other case that the-environment
  // accepts besides a frame directly below it.
  EXPECT_EQ(Evaluate("(the-environment)", Global), "<environment: SystemGlobal>");
  // A binding made before a failure stays.
  EXPECT_TRUE(Matches(Evaluate("(make-top-level-environment \"partly\" '(a 1) '(1 2))"),
                      "error: make-top-level-environment expects binding names to be symbols"));
  // Needs a separate evaluation, because the error in the earlier row ends that program before its
  // second form runs. Here a was bound to 1 before the integer in the name list was refused, so
  // one entry remains.
  EXPECT_EQ(Evaluate("(environment-bindings (find-top-level-environment \"partly\"))"), "((a 1))");
}

// A game's sandbox, as the game-event layer makes it: an environment below
// the global one, the game's code loaded into it, then restricted.
class SandboxTest : public ::testing::Test {
 protected:
  // The order is the point of this setup: global names first, then the game's code in its own
  // environment, and the restriction last. Definitions loaded before the restriction, such as
  // made-before, own frames that were created unrestricted, and the refusal test depends on that.
  void SetUp() override {
    Initialize();
    RegisterEnvironmentPrimitives();
    RegisterFramePrimitives();
    // These go into the global environment, which the sandbox sees through its parent. The getter
    // runs directly below the global environment, so the-environment succeeds inside it and gives
    // the tests an outside environment that was obtained by a plain function call.
    ASSERT_TRUE(ParseAndEvalAll("(define sandbox-secret 'untouched)"
                                "(define (sandbox-global-helper) 1)"
                                "(define (sandbox-global-env-getter) (the-environment))")
                    .ok());
    game_ = NewSymbolTableFrameBelow(Global, "game-sandbox-test");
    std::string initializer =
        "(define score 0)"
        "(define made-before (let ((x 1)) (lambda () x)))"
        "(define (handler) (set! score (+ score 1)) score)";
    // ASSERT is used throughout the setup because a sandbox that is only half built would make
    // every later row misleading.
    ASSERT_TRUE(ParseAndEvalAllInEnvironment(initializer, game_).ok());
    // Restricts through the Lisp primitive, evaluated in game_, so that the frame which gets
    // marked is the one the primitive receives as its calling environment.
    base::Result<Data*> ok = ParseAndEvalAllInEnvironment("(restrict-environment)", game_);
    ASSERT_TRUE(ok.ok());
    ASSERT_EQ(String(ok.value), "\"OK\"");
    // A host that hands the sandbox a reference to an outside environment.
    game_->BindLocallyTo(Intern("outside"), MakeEnvironmentCell(Global));
  }

  // All rows run in the same game_ frame, one after another, so a definition or assignment in one
  // row is visible in the next. Failures are reported with EXPECT and the program text, so one bad
  // row does not hide the rest.
  void ExpectInSandbox(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      std::string got = Evaluate(row.program, game_);
      EXPECT_TRUE(Matches(got, row.want)) << "program: " << row.program << "\n   got: " << got
                                          << "\n  want: " << row.want;
    }
  }

  // Set by SetUp for each test. GoogleTest builds a new fixture object per test, so score starts
  // at 0 again and no definitions carry over from another test's sandbox. The fixture does not
  // free the frame.
  SymbolTableFrame* game_ = nullptr;
};

// Tries the ways from a restricted environment to an outer one and expects an error for each.
// Which error appears depends on the layer that stops the call: the four restricted primitives do
// not run at all, the open ones refuse an unrestricted target, and set! and eval have messages of
// their own. make-top-level-environment without arguments gives the restriction error, so that
// test comes before the one on the argument count.
TEST_F(SandboxTest, KnownEscapesAreRefused) {
  // The common end of the messages from EscapeRefused; a row adds "error: " and the primitive's
  // name in front. The eval rows spell out their text because it is worded differently.
  const std::string reach = " cannot reach an unrestricted environment from a restricted one";
  ExpectInSandbox({
      // Climbing to the global or other top-level environments.
      {"(system-global-environment)", Restricted("system-global-environment")},
      {"(environment-parent (the-environment))", Restricted("environment-parent")},
      {"(find-top-level-environment \"SystemGlobal\")", Restricted("find-top-level-environment")},
      {"(make-top-level-environment)", Restricted("make-top-level-environment")},
      {"(make-top-level-environment '(a))", Restricted("make-top-level-environment")},
      // A function defined outside leads to its closure environment.
      {"(procedure-environment sandbox-global-helper)", "error: procedure-environment" + reach},
      // So does one made in the sandbox before it was restricted.
      {"(procedure-environment made-before)", "error: procedure-environment" + reach},
      // Names bound outside are visible but not assignable through the sandbox.
      {"(environment-assign! (the-environment) 'sandbox-secret 666)",
       "error: environment-assign! cannot change sandbox-secret: it is bound outside the restricted environment"},
      {"(environment-assign! (the-environment) 'car 5)",
       "error: environment-assign! cannot change car: it is bound outside the restricted environment"},
      // Nor through assignment.
      {"(set! sandbox-secret 666)",
       "error: sandbox-secret is bound outside the restricted environment and cannot be assigned from it"},
      {"(set! sandbox-global-helper (lambda () 666))",
       "error: sandbox-global-helper is bound outside the restricted environment and cannot be assigned from it"},
      {"(define (try-set) (set! car cdr)) (try-set)",
       "error: car is bound outside the restricted environment and cannot be assigned from it"},
      // An outside environment handed in by the host or by outside code.
      {"(environment-define outside 'sandbox-secret 1)", "error: environment-define" + reach},
      {"(environment-assign! outside 'sandbox-secret 1)", "error: environment-assign!" + reach},
      {"(environment-lookup outside 'sandbox-secret)", "error: environment-lookup" + reach},
      {"(environment-bindings outside)", "error: environment-bindings" + reach},
      {"(environment-bound-names outside)", "error: environment-bound-names" + reach},
      {"(environment-define (sandbox-global-env-getter) 'x 1)", "error: environment-define" + reach},
      // Evaluation with an explicit environment keeps the restriction.
      {"(eval '(define sandbox-secret 1) outside)",
       "error: eval cannot evaluate in an unrestricted environment from a restricted one"},
      {"(eval '(system-global-environment) (sandbox-global-env-getter))",
       "error: eval cannot evaluate in an unrestricted environment from a restricted one"},
      {"(eval '(exec \"true\") (the-environment))", Restricted("exec")},
      {"(eval '(load \"/etc/passwd\"))", Restricted("load")},
      // Environments made in the sandbox after restriction are restricted too.
      {"(define (try) (system-global-environment)) (try)", Restricted("system-global-environment")},
      {"(let ((e 1)) (find-top-level-environment \"SystemGlobal\"))", Restricted("find-top-level-environment")},
      {"(send {m: (lambda () (system-global-environment))} m:)", Restricted("system-global-environment")},
  });
  // The refusals above are only half the proof: these lines look from outside to confirm that
  // nothing was changed before the error was raised.
  EXPECT_EQ(Evaluate("sandbox-secret"), "untouched");
  EXPECT_EQ(Evaluate("(sandbox-global-helper)"), "1");
  // Rows above tried to set car to 5 and to cdr. With cdr in its place this would print (2)
  // instead of 1.
  EXPECT_EQ(Evaluate("(car '(1 2))"), "1");
  // The mark belongs to the sandbox frame and must not spread upward to its parent, or the whole
  // runtime would lose the restricted primitives.
  EXPECT_FALSE(Global->IsRestricted());
}

// The counterpart to the refusals: a rule that is too strict would break the game's own code, and
// this test would show it. Reading an outer name such as sandbox-secret stays allowed, since only
// the starting environment of a lookup has to be restricted. The last check runs outside, where
// fresh must be unknown, because a search goes from a frame to its parents and never down into the
// sandbox.
TEST_F(SandboxTest, TheSandboxStillWorksWithinItself) {
  // The rows form a sequence around score. It starts at 0, two calls of handler make it 2, and the
  // lookup reads that 2. environment-assign! then sets 10, set! makes it 7, and the let with x as
  // 1 brings it to 8. Restricting a second time is harmless and gives "OK" again.
  ExpectInSandbox({
      {"(restrict-environment)", "\"OK\""},
      {"(environment? 1)", "#f"},
      {"(environment? (the-environment))", "#t"},
      {"(handler) (handler)", "2"},
      {"(environment-lookup (the-environment) 'score)", "2"},
      {"(environment-lookup (the-environment) 'sandbox-secret)", "untouched"},
      {"(environment-assign! (the-environment) 'score 10) score", "10"},
      {"(set! score 7) (let ((x 1)) (set! score (+ score x))) score", "8"},
      {"(environment-define (the-environment) 'fresh 3) fresh", "3"},
      {"(define (mine) 1) (environment? (procedure-environment mine))", "#t"},
      {"(eval '(+ 1 2) (the-environment))", "3"},
      {"(eval '(+ 1 2) (procedure-environment handler))", "3"},
      {"(lisp->json (json->lisp \"{\\\"b\\\":1,\\\"a\\\":[2.0]}\"))", "\"{\\\"a\\\":[2],\\\"b\\\":1}\""},
      {"(environment-reference-type (the-environment) 'fresh)", "normal"},
  });
  // The sandbox's own definitions stayed in it.
  EXPECT_EQ(Evaluate("(environment-bound? (system-global-environment) 'fresh)"), "#f");
}

}  // namespace
}  // namespace ostrum

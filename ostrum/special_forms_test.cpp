// The special forms of the dialect, as programs and what they give.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ostrum/eval_testing.h"
#include "ostrum/primitive.h"
#include "ostrum/profiler.h"

namespace ostrum {
namespace {

using testing::ExpectRows;

// Runs small programs through the interpreter and compares the printed value, or the text after
// "ERROR: ", with what each special form must give. The fixture prepares the interpreter before
// each test, and the table tests hand pairs of source and expected text to ExpectRows. Other tests
// go lower: one runs the body of `if` directly and again through Eval, one registers primitives to
// see what apply passes, and one inspects the environment a let leaves behind. These touch
// process-wide state such as Global, ProfileGUID and ProfileEnabled, so a switch turned on in a
// test has to be turned off there.
class SpecialFormsTest : public ::testing::Test {
 protected:
  // GoogleTest calls this before every test of the fixture, so the initialization has to bear
  // being repeated within one process.
  void SetUp() override { testing::InitializeForTests(); }
};

// The application of `if` runs the test and the branch itself, without a
// call of the form's body: it must answer, fail and take call numbers as
// that body does, with one call number of its own.
TEST_F(SpecialFormsTest, IfAppliedInPlaceAnswersAsItsBody) {
  PrimitiveFunction* form = PrimitiveOf(Global->ValueOf(Intern("if")));
  // Fatal checks, because the loop below calls through this pointer, and the comparison is about
  // the form marked for application in place.
  ASSERT_NE(form, nullptr);
  ASSERT_TRUE(form->Conditional);
  // With x bound to 5, the lists cover both branches, a missing else, nil and 0 as tests, quoted
  // data, and failures in the test or in the taken branch. In ((< x 9) (+ x 1) (undefined)) the
  // answer is 6 and the failing branch must stay unevaluated.
  for (std::string_view args : {"(#t 1 2)", "(#f 1 2)", "(#f 1)", "('() x 2)", "(0 x)", "(x 'a 'b)",
                                "((< x 9) (+ x 1) (undefined))", "((< 9 x) (undefined) (- x 1))",
                                "((undefined) 1 2)", "(#t (undefined))", "(#f 1 (car 5 6))",
                                "((if x #f #t) 1 (if #f 2))"}) {
    // Each argument list gets its own environment, shared by its two runs. No list assigns a
    // variable, so the second run starts from the same bindings as the first.
    SymbolTableFrame* env = testing::NewTestEnvironment();
    env->BindLocallyTo(Intern("x"), MakeIntegerCell(5));
    Data* arguments = Parse(args).value;
    // The counter is read around each run, so the differences count the call numbers each one
    // took. If the direct body takes 2, Eval must take 3, the extra one being for the `if` call
    // itself.
    std::int64_t before = ProfileGUID.load();
    base::Result<Data*> body = form->Body(arguments, env);
    std::int64_t between = ProfileGUID.load();
    // The same argument cells are put behind the symbol `if`, so Eval sees an ordinary call of the
    // form.
    Data* list = NewListCell(Intern("if"), arguments);
    base::Result<Data*> applied = Eval(list, env);
    std::int64_t after = ProfileGUID.load();
    EXPECT_EQ(after - between, between - before + 1) << args;
    // Fatal on a mismatch, since the code below picks error or value for both results from the
    // body's outcome alone.
    ASSERT_EQ(applied.error.failed(), body.error.failed()) << args;
    if (body.error.failed()) {
      // Calling the body directly skips the layer that names the expression being evaluated, so
      // Eval's message must be the body's with exactly one such prefix.
      EXPECT_EQ(applied.error.message(), "\nEvaling " + String(list) + ". " + body.error.message()) << args;
    } else {
      // Printed forms are compared, so equal values held in different cells count as the same.
      EXPECT_EQ(String(applied.value), String(body.value)) << args;
    }
  }
  // Its profile records bracket the branch's.
  ProfileEnabled = true;
  ::testing::internal::CaptureStdout();
  std::string value = testing::RunProgram("(if #t (+ 1 2))");
  std::string records = ::testing::internal::GetCapturedStdout();
  // The switch is global: left on, it would make later tests emit records too.
  ProfileEnabled = false;
  EXPECT_EQ(value, "3");
  std::size_t enter = records.find("mode: 'enter type: 'form name: 'if}");
  std::size_t sum = records.find("mode: 'exit type: 'prim name: '+}");
  std::size_t exit = records.find("mode: 'exit type: 'form name: 'if}");
  // A failed find gives npos, the largest value, so a missing enter or sum already breaks the
  // ordering. A missing exit would pass sum < exit, hence its own check.
  EXPECT_TRUE(enter < sum && sum < exit && exit != std::string::npos) << records;
}

TEST_F(SpecialFormsTest, Conditionals) {
  // Only #f and nil choose the else side, so (if 0 1 2) gives 1. Case evaluates its key but not
  // the clause data: with x as 5, the key 'x matches (x) while the key 5 does not. Strings and
  // lists match by content, and an else clause wins at once even when a later clause would match.
  ExpectRows({
      {"(cond)", "()"},
      {"(cond (#f 1))", "()"},
      {"(cond (#t))", "()"},
      {"(cond (else 1) (#t 2))", "1"},
      {"(cond (#f 1) (2 3 4))", "4"},
      {"(cond ((tick) 1) (else 2))", "1"},
      {"(cond 5)", "ERROR: \nEvaling (cond 5). Cond expect a sequence of clauses that are lists"},
      {"(cond ((undefined) 1))",
       "ERROR: \nEvaling (cond ((undefined) 1)). Nil when function or macro expected for undefined."},
      {"(case 2 ((1 2) 'a) (else 'b))", "a"},
      {"(case 3 ((1 2) 'a) (else 'b))", "b"},
      {"(define x 5) (case 'x ((x) 'sym) ((5) 'val))", "sym"},
      {"(define x 5) (case 5 ((x) 'sym) ((5) 'val))", "val"},
      {"(case 9 ((1) 'a))", "()"},
      {"(case \"s\" ((\"s\") 1))", "1"},
      {"(case '(1 2) (((1 2)) 'whole-list))", "whole-list"},
      {"(case 5 (else 1) ((5) 2))", "1"},
      {"(case 5 (5 'a))", "ERROR: \nEvaling (case 5 (5 'a)). Case the condition part of clauses to be lists of 'else"},
      {"(case 5 7)", "ERROR: \nEvaling (case 5 7). Case expectes a sequence of clauses that are lists"},
      {"(if #f 1)", "()"},
      {"(if 0 1 2)", "1"},
      {"(if '() 1 2)", "2"},
      {"(if nil 1 2)", "2"},
      {"(if)", "ERROR: \nEvaling (if). Wrong number of args to if. Expected 2|3 but got 0.\n"},
      {"(if 1 2 3 4)", "ERROR: \nEvaling (if 1 2 3 4). Wrong number of args to if. Expected 2|3 but got 4.\n"},
      {"(when #f 1)", "()"},
      {"(when 1 2 3)", "3"},
      {"(unless #f 1 2)", "2"},
      {"(unless #t 1)", "()"},
      {"(when 1)", "ERROR: \nEvaling (when 1). Wrong number of args to when. Expected >=2 but got 1.\n"},
  });
}

TEST_F(SpecialFormsTest, LambdaDefineAndDefmacro) {
  // Forms after the value in a define do not change the result: (define x 1 2) gives 1. The name
  // car may be given a plain value, but the function form of define refuses it. A failure inside a
  // named lambda carries its name in the message, as in 'broken'.
  ExpectRows({
      {"(lambda x x)", "ERROR: \nEvaling (lambda x x). A lambda requires a parameter list"},
      {"((lambda ()))", "()"},
      {"((lambda (a b) (+ a b)) 1 2)", "3"},
      {"((named-lambda (add a b) (+ a b)) 2 3)", "5"},
      {"(named-lambda 5 1)", "ERROR: \nEvaling (named-lambda 5 1). A lambda requires a name/parameter list"},
      {"(named-lambda (5 a) 1)",
       "ERROR: \nEvaling (named-lambda (5 a) 1). A named lambda requires a name that is a symbol"},
      {"((named-lambda (broken) (undefined)))",
       "ERROR: \nEvaling ((named-lambda (broken) (undefined))). In 'broken': Nil when function or macro "
       "expected for undefined."},
      {"(define x)", "()"},
      {"(define x) x", "()"},
      {"(define x 1 2)", "1"},
      {"(define x 1 (tick)) x", "1"},
      {"(define car 5) car", "5"},
      {"(define (car l) l)", "ERROR: \nEvaling (define (car l) l). Primitive function car can not be redefined."},
      {"(define \"x\" 1)", "ERROR: \nEvaling (define \"x\" 1). Invalid definition"},
      {"(define (5 a) a)", "ERROR: \nEvaling (define (5 a) a). Function name has to be a symbol"},
      {"(define (f a) (+ a 1)) (f 2)", "3"},
      {"(define (f) 1) (define (f) 2) (f)", "2"},
      {"(defmacro (m a) a extra) (m 5)", "5"},
      {"(defmacro m 1)", "ERROR: \nEvaling (defmacro m 1). Invalid macro definition"},
      {"(defmacro (5) 1)", "ERROR: \nEvaling (defmacro (5) 1). Macro name has to be a symbol"},
  });
}

TEST_F(SpecialFormsTest, LocalBindings) {
  // Let evaluates its values outside the new bindings, so y is the outer 10, while let* sees the
  // new x and gives 1. Do computes every step from the old values: a=1, b=2 become 2 and 1.
  // Without a result form, do gives the last body value, here 2 * 10 = 20.
  ExpectRows({
      {"(define x 10) (let ((x 1) (y x)) y)", "10"},
      {"(let* ((x 1) (y x)) y)", "1"},
      {"(letrec ((ev (lambda (n) (if (== n 0) #t (od (- n 1)))))"
       "         (od (lambda (n) (if (== n 0) #f (ev (- n 1))))))"
       "  (ev 10))",
       "#t"},
      {"(let (x) x)",
       "ERROR: \nEvaling (let (x) x). Let requires a list of bindings (with are pairs) as it's first argument"},
      {"(let ((1 2)) 1)", "ERROR: \nEvaling (let ((1 2)) 1). First part of a let binding pair must be a symbol"},
      {"(let ((x (tick)) (1 2)) 1)",
       "ERROR: \nEvaling (let ((x (tick)) (1 2)) 1). First part of a let binding pair must be a symbol"},
      {"(let ((x)) x)", "()"},
      {"(let 5 1)", "ERROR: \nEvaling (let 5 1). Let requires a list of bindings as it's first argument"},
      {"(let ((x 1) (x 2)) x)", "2"},
      {"(let ((x 1)))", "()"},
      {"(let ((x 1)) (define y 2)) y", "()"},
      {"(let ((x (undefined))) x)",
       "ERROR: \nEvaling (let ((x (undefined))) x). Nil when function or macro expected for undefined."},
      {"(let loop ((i 0)) (if (< i 3) (loop (+ i 1)) i))", "3"},
      {"(let loop ((i 0)) i) loop", "()"},
      {"(let loop ((i 0) (acc '())) (if (< i 3) (loop (+ i 1) (cons i acc)) acc))", "(2 1 0)"},
      {"(let loop 5 1)",
       "ERROR: \nEvaling (let loop 5 1). A named let requires a list of bindings as it's second argument"},
      {"(let loop ((5 1)) 1)",
       "ERROR: \nEvaling (let loop ((5 1)) 1). The first element of a binding must be a symbol"},
      {"(begin)", "()"},
      {"(begin 1 2 3)", "3"},
      {"(do ((i 0 (+ i 1))) ((== i 3) 'done))", "done"},
      {"(do ((i 0 (+ i 1)) (j 10)) ((== i 2) j))", "10"},
      {"(do ((a 1 b) (b 2 a) (i 0 (+ i 1))) ((== i 1) (list a b)))", "(2 1)"},
      {"(do ((i 0 (+ i 1))) ((== i 3)) (* i 10))", "20"},
      {"(do ((i 0 (+ i 1))) (#t))", "()"},
      {"(do ((i 0 (+ i 1)) (s 0 (+ s i))) ((== i 5) s))", "10"},
      {"(do 5 (#t))", "ERROR: \nEvaling (do 5 (#t)). Do requires a list of bindings as it's first argument"},
      {"(do () 5)", "ERROR: \nEvaling (do () 5). Do requires a list as it's second argument"},
      {"(do ((i 0 (undefined))) ((== i 1)))",
       "ERROR: \nEvaling (do ((i 0 (undefined))) ((== i 1))). Nil when function or macro expected for "
       "undefined."},
  });
}

// A loop rebinds its variables by position when they fit its small table
// and by name past it: both give the same values, whatever the body binds
// in the loop's environment and whatever the steps assign.
TEST_F(SpecialFormsTest, DoRebindsEveryVariableAsItsStepsSay) {
  // In the nine-variable row a reaches 3 while e, stepped from the old a, holds 2. A stepless j is
  // captured as 5 before the step of i sets it to 6, and rebinding puts 5 back; a set! in the body
  // comes before the capture, so three rounds of +10 give 30. With i assigned in the body, it goes
  // 0, 4, 5, 9, 10.
  ExpectRows({
      // the body's definitions grow the loop's environment past its first bindings
      {"(do ((i 0 (+ i 1)) (acc '() (cons i acc))) ((== i 3) (list acc seen more)) (define seen i) "
       "(define more (list i)))",
       "((2 1 0) 2 (2))"},
      // nine variables, then eight: the two ways of rebinding
      {"(do ((a 0 (+ a 1)) (b 0 (+ b 2)) (c 0 (+ c 3)) (d 0) (e 0 a) (f 0 b) (g 0 c) (h 0 (+ h 1)) (k 0 (+ k 1))) "
       "((== a 3) (list a b c d e f g h k)))",
       "(3 6 9 0 2 4 6 3 3)"},
      {"(do ((a 0 (+ a 1)) (b 0 (+ b 2)) (c 0 (+ c 3)) (d 0) (e 0 a) (f 0 b) (g 0 c) (h 0 (+ h 1))) "
       "((== a 3) (list a b c d e f g h)))",
       "(3 6 9 0 2 4 6 3)"},
      // a name given twice: the later step wins
      {"(do ((i 0 (+ i 1)) (i 10 (+ i 2))) ((> i 20) i))", "22"},
      // a variable without a step keeps the value it had when its turn came
      {"(do ((j 5) (i 0 (begin (set! j (+ j 1)) (+ i 1)))) ((== i 2) j))", "5"},
      {"(do ((i 0 (+ i 1)) (j 0)) ((== i 3) j) (set! j (+ j 10)))", "30"},
      // the body assigns a variable that has a step
      {"(do ((i 0 (+ i 1))) ((>= i 10) i) (set! i (+ i 4)))", "10"},
  });
}

TEST_F(SpecialFormsTest, ApplicationAndThreading) {
  // The arrow -> inserts each result as the first argument: 5 - 2 = 3, then 3 * 3 = 9; => gives
  // every form the first value and returns that value. The inserted value is evaluated again,
  // which is why 'a ends as 7. Definition-of prints the function's own name, so h shows as inner.
  ExpectRows({
      {"(apply + 1 2 '(3 4))", "10"},
      {"(define (f . a) a) (apply f '())", "()"},
      {"(define (f . a) a) (apply f 1 '(2))", "(1 2)"},
      {"(apply list '(a b))", "(a b)"},
      {"(apply + 1 2)", "ERROR: \nEvaling (apply + 1 2). The last argument to apply must be a list"},
      {"(defmacro (m) 1) (apply m '())",
       "ERROR: \nEvaling (apply m '()). apply requires a function as it's first argument, but got "
       "<macro: m>."},
      {"(apply 5 '())",
       "ERROR: \nEvaling (apply 5 '()). apply requires a function as it's first argument, but got 5."},
      {"(apply +)", "ERROR: \nEvaling (apply +). apply requires a list of arguments after the function"},
      {"(-> 5 (- 2) (* 3))", "9"},
      {"(define (f x) (* x 10)) (-> 5 f)", "50"},
      {"(=> 5 (- 2))", "5"},
      {"(define a 7) (-> 'a (list))", "(7)"},
      {"(-> 5)", "5"},
      {"(=> 5 (undefined))",
       "ERROR: \nEvaling (=> 5 (undefined)). Nil when function or macro expected for undefined."},
      {"(define (f a) (+ a 1)) (definition-of f)", "(define (f a) (+ a 1))"},
      {"(define g (lambda (a) a)) (definition-of g)", "(define g (lambda (a) a))"},
      {"(definition-of (lambda (x) x))", "(define anonymous (lambda (x) x))"},
      {"(define h (named-lambda (inner y) y)) (definition-of h)", "(define (inner y) y)"},
      {"(define (k . args) args) (definition-of k)", "(define (k . args) args)"},
      {"(definition-of car)",
       "ERROR: \nEvaling (definition-of car). code requires a function argument, but received a Primitive."},
      {"(definition-of undefined-thing)",
       "ERROR: \nEvaling (definition-of undefined-thing). code requires a function argument, but received a "
       "Nil."},
  });
}

TEST_F(SpecialFormsTest, ApplyOfPrimitiveToNoValuesPassesOneNil) {
  MakePrimitiveFunction("test-zero-args", "0", [](Data*, SymbolTableFrame*) -> base::Result<Data*> {
    return MakeIntegerCell(0);
  });
  // Returns its argument list unchanged, so the printed result shows exactly what apply handed
  // over.
  MakePrimitiveFunction("test-arguments", "*", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> {
    return args;
  });
  // The outer parentheses are the argument list and the inner () its single nil. A lambda differs:
  // (apply f '()) with a rest parameter gives () in the table above.
  EXPECT_EQ(testing::RunProgram("(apply test-arguments '())"), "(())");
  // That one nil counts as an argument, so a primitive declared with "0" is refused.
  EXPECT_EQ(testing::RunProgram("(apply test-zero-args '())"),
            "ERROR: \nEvaling (apply test-zero-args '()). Wrong number of args to test-zero-args. "
            "Expected 0 but got 1.\n");
}

TEST_F(SpecialFormsTest, LetAtTopLevelReplacesTheTopLevelEnvironmentOfItsName) {
  // Evaluated directly in Global, which makes this a top-level let; the fatal check stops the test
  // if no environment could have been left to inspect.
  ASSERT_TRUE(Eval(ParseAll("(let ((marker 1)) marker)").value[0], Global).ok());
  // The lookup comes after the let has returned, so its environment must still be reachable under
  // the form's name, with marker bound and Global as its parent.
  SymbolTableFrame* let = FindTopLevelEnvironment("let");
  ASSERT_NE(let, nullptr);
  EXPECT_EQ(String(let->ValueOf(Intern("marker"))), "1");
  EXPECT_EQ(let->Previous(), Global);
}

}  // namespace
}  // namespace ostrum

// Quotation, quasiquote templates and expand.
#include <gtest/gtest.h>

#include "ostrum/eval_testing.h"

namespace ostrum {
namespace {

using testing::ExpectRows;

// Rows are given as program text and the expected print of the result. The fixture holds no state
// of its own; SetUp only makes the interpreter ready before a test body runs.
class QuasiquoteTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitializeForTests(); }
};

// The nested rows depend on the level count. In `(a `(b ,(c ,x))) the inner template raises the
// level to 2, the first unquote lowers it to 1, and only ,x is evaluated there, giving 5. In ,,@y
// the splice supplies the whole argument list of the kept unquote, hence (unquote 1 2). A splice
// at the very top has no list to join, so `,@y gives just the first element, 7.
TEST_F(QuasiquoteTest, Templates) {
  ExpectRows({
      {"'x", "x"},
      {"(quote (1 2))", "(1 2)"},
      {"`(1 ,(+ 1 1) ,@(list 3 4))", "(1 2 3 4)"},
      {"`(a ,@nil b)", "(a b)"},
      {"`(a ,nil b)", "(a () b)"},
      {"`(a () b)", "(a () b)"},
      {"`()", "()"},
      {"`x", "x"},
      {"`5", "5"},
      {"(define x 5) `,x", "5"},
      {"(define y '(7 8)) `,@y", "7"},
      {"`,@5", "()"},
      {"`(a ,@5)", "(a 5)"},
      {"`(a ,@5 b)", "(a 5 b)"},
      {"(define y '(7 8)) `(a ,@y ,@y)", "(a 7 8 7 8)"},
      {"(define y '(7 8)) `((,@y) ,y)", "((7 8) (7 8))"},
      {"(define x 5) `(a `(b ,(c ,x)))", "(a (quasiquote (b (unquote (c 5)))))"},
      {"(define x 5) `(a `(b ,,x))", "(a (quasiquote (b (unquote 5))))"},
      {"(define y '(1 2)) `(a `(b ,,@y))", "(a (quasiquote (b (unquote 1 2))))"},
      {"(define c 3) `(a '(b ,c))", "(a '(b 3))"},
      {"`(a . b)", "(a . b)"},
      {"(define v '(x)) `(1 ,(car v))", "(1 x)"},
      {"(define s 'car) `(,s (list 1))", "(car (list 1))"},
      {"(unquote x)", "ERROR: \nEvaling (unquote x). unquote should not be used outside of a quasiquoted expression."},
      {"(unquote-splicing x)",
       "ERROR: \nEvaling (unquote-splicing x). unquote-splicing should not be used outside of a quasiquoted "
       "expression."},
      {"`(a ,(undefined) b)",
       "ERROR: \nEvaling (quasiquote (a (unquote (undefined)) b)). Nil when function or macro expected for "
       "undefined."},
      {"(quasiquote 1 2)",
       "ERROR: \nEvaling (quasiquote 1 2). Wrong number of args to quasiquote. Expected 1 but got 2.\n"},
  });
}

// With n as 2, (twice ,n) first becomes (twice 2), and evaluating that gives 4.
TEST_F(QuasiquoteTest, UnquotedExpressionIsExpandedBeforeItIsEvaluated) {
  // The inner unquote is evaluated first and its value put into the
  // expression, which is then evaluated as a whole.
  EXPECT_EQ(testing::RunProgram("(define n 2) (define (twice x) (* 2 x)) `(r ,(twice ,n))"), "(r 4)");
}

TEST_F(QuasiquoteTest, TemplateEvaluationStopsAtTheFirstError) {
  // The counter is shared by the whole test program, so it is set to 0 before counting.
  testing::ticks = 0;
  // Only the seven characters of the error prefix are compared. The first (tick) runs, (undefined)
  // fails, and the loop over the template returns before it reaches the second (tick), so the
  // count stays at 1.
  EXPECT_EQ(testing::RunProgram("`(,(tick) ,(undefined) ,(tick))").substr(0, 7), "ERROR: ");
  EXPECT_EQ(testing::ticks, 1);
}

// The comparisons are of pointers, not of printed text: quote hands back the very list that sits
// in the expression, so a destructive change to the result would show in the next evaluation.
TEST_F(QuasiquoteTest, QuoteReturnsTheSameObjectEachTime) {
  Data* expression = ParseAll("'(1 2)").value[0];
  SymbolTableFrame* env = testing::NewTestEnvironment();
  base::Result<Data*> first = Eval(expression, env);
  base::Result<Data*> second = Eval(expression, env);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value, second.value);
  EXPECT_EQ(first.value, Cadr(expression));
}

TEST_F(QuasiquoteTest, TemplateIsNotChangedAndInsertedValuesAreNotCopied) {
  SymbolTableFrame* env = testing::NewTestEnvironment();
  ASSERT_TRUE(Eval(ParseAll("(define inner '(1 2))").value[0], env).ok());
  Data* expression = ParseAll("`(a ,inner (b c))").value[0];
  std::string before = String(expression);
  base::Result<Data*> result = Eval(expression, env);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(String(expression), before);
  // The same pointer is expected: the list bound to inner becomes an element of the result, shared
  // with the variable.
  EXPECT_EQ(Cadr(result.value), env->ValueOf(Intern("inner")));
  // The expression reads (quasiquote (a ,inner (b c))), so its Cadr is the template and the Caddr
  // of that is (b c).
  EXPECT_NE(Caddr(result.value), Caddr(Cadr(expression)));  // a new spine for (b c)
}

// The first argument is evaluated to find the macro, which is why car arrives as a primitive and
// is refused. The others go to the macro unevaluated, so (undefined) appears in the expansion
// without raising an error.
TEST_F(QuasiquoteTest, Expand) {
  ExpectRows({
      {"(defmacro (m a b) `(+ ,a ,b)) (expand m 1 2)", "(+ 1 2)"},
      {"(defmacro (m a) `(list ,a)) (expand m (undefined))", "(list (undefined))"},
      {"(defmacro (m a) a) (expand m)", "ERROR: \nEvaling (expand m). m expected 1 parameters, received 0."},
      {"(expand car 1)", "ERROR: \nEvaling (expand car 1). expand expected a macro, received <prim: car>"},
      {"(expand (undefined))",
       "ERROR: \nEvaling (expand (undefined)). Nil when function or macro expected for undefined."},
  });
}

}  // namespace
}  // namespace ostrum

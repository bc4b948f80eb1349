/*
 * Evaluates source text and compares the printed result with the expected one. Most cases are rows
 * for CheckRows, pairing an expression with its output, where a leading "!" marks an expected
 * failure message. The remaining cases call Initialize first, then bind cells in Global under
 * names that the evaluated text can use.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ostrum/prims_lists_testing.h"
#include "ostrum/testing_cells.h"

namespace ostrum {
namespace {

using lists_testing::CheckRows;
using lists_testing::Evaluate;

// Neighbouring rows pin down types that look alike: a quoted list of dotted pairs is a List, while
// the result of acons is an association list. The only failing row fails on its argument count,
// not on a type.
TEST(TypePredicates, AnswerByTypeTagAndNeverFail) {
  CheckRows({
      {"(list? nil)", "#t"},
      {"(pair? '())", "#t"},
      {"(nil? nil)", "#t"},
      {"(null? '())", "#t"},
      {"(notnil? nil)", "#f"},
      {"(notnull? '(1))", "#t"},
      {"(atom? nil)", "#f"},
      // An empty List cell is a List, not an association list.
      {"(alist? '())", "#f"},
      {"(alist? (acons 'a 1))", "#t"},
      {"(list? (acons 'a 1))", "#f"},
      {"(pair? (acons 'a 1))", "#f"},
      {"(list? '((a . 1) (b . 2)))", "#t"},
      {"(alist? '((a . 1) (b . 2)))", "#f"},
      {"(atom? \"abc\")", "#t"},
      {"(atom? 'a)", "#t"},
      {"(atom? #f)", "#t"},
      {"(atom? 1.5)", "#t"},
      {"(atom? car)", "#f"},
      {"(atom? '(1))", "#f"},
      {"(symbol? 'a)", "#t"},
      {"(symbol? 'size:)", "#t"},
      {"(symbol? \"a\")", "#f"},
      {"(string? \"a\")", "#t"},
      {"(string? 'a)", "#f"},
      {"(integer? 3)", "#t"},
      {"(integer? 3.0)", "#f"},
      {"(number? 3)", "#t"},
      {"(number? 3.5)", "#t"},
      {"(number? \"3\")", "#f"},
      {"(float? 3.5)", "#t"},
      {"(float? 3)", "#f"},
      {"(function? car)", "#t"},
      {"(function? and)", "#t"},
      {"(function? 'car)", "#f"},
      {"(macro? car)", "#f"},
      {"(frame? 5)", "#f"},
      {"(bytearray? 5)", "#f"},
      {"(port? 5)", "#f"},
      {"(boolean? #f)", "#t"},
      {"(boolean? nil)", "#f"},
      {"(atom? 1 2)", "!Wrong number of args to atom?. Expected 1 but got 2.\n"},
  });
}

// Both values are cells built in C++ and reached by name through Global. The byte array is also
// checked not to be an atom.
TEST(TypePredicates, ExtObjectsAreBytearraysOnlyByTheirTypeName) {
  lists_testing::Initialize();
  std::uint8_t bytes[] = {1, 2, 3};
  Global->BindTo(Intern("lt-bytes"), MakeByteArrayCell(bytes));
  Global->BindTo(Intern("lt-process"), MakeExtObjectCell("Process", nullptr));
  EXPECT_EQ(Evaluate("(bytearray? lt-bytes)"), "#t");
  EXPECT_EQ(Evaluate("(bytearray? lt-process)"), "#f");
  EXPECT_EQ(Evaluate("(atom? lt-bytes)"), "#f");
}

// A float has 24 significant bits, so 16777217 is the first positive integer it cannot hold, and
// it rounds to 16777216. The two largest 64-bit integers likewise both round to 2 to the power 63.
// In the failing rows with two bad arguments, the first one is reported.
TEST(Comparisons, OrderNumbersThroughSinglePrecision) {
  CheckRows({
      {"(< 1 2)", "#t"},
      {"(< 2 1)", "#f"},
      {"(< 1 2.5)", "#t"},
      {"(> 2.5 1)", "#t"},
      {"(>= 2 2.0)", "#t"},
      {"(<= 2.0 2)", "#t"},
      {"(> 1 1)", "#f"},
      {"(< 1 1.0)", "#f"},
      {"(> 1 1.0)", "#f"},
      {"(< -3 -2)", "#t"},
      // Both have the same nearest single-precision value.
      {"(< 16777216 16777217)", "#f"},
      {"(<= 16777217 16777216)", "#t"},
      {"(>= 16777216 16777217)", "#t"},
      {"(< 9223372036854775807 9223372036854775806)", "#f"},
      {"(< \"a\" 1)", "!Number expected, received \"a\""},
      {"(< 1 'b)", "!Number expected, received b"},
      {"(> 'x \"y\")", "!Number expected, received x"},
      {"(<= nil 1)", "!Number expected, received ()"},
      {"(< 1 2 3)", "!Wrong number of args to <. Expected 2 but got 3.\n"},
  });
}

TEST(Comparisons, NaNMakesEveryOrderingFalse) {
  lists_testing::Initialize();
  Global->BindTo(Intern("lt-nan"), MakeFloatCell(std::nanf("")));
  // NaN is tried on the left, on the right and on both sides. The `<=` rows would catch an
  // ordering built by negating `>`.
  for (const char* text : {"(< lt-nan 1)", "(> lt-nan 1)", "(<= lt-nan 1)", "(>= 1 lt-nan)", "(<= lt-nan lt-nan)"}) {
    EXPECT_EQ(Evaluate(text), "#f") << text;
  }
}

// The lists compared are separate literals, so a true answer under eq? shows that contents are
// compared. An Integer never equals a Float here, even when the values match.
TEST(Equality, IsStructuralUnderEveryName) {
  CheckRows({
      {"(eq? '(1 2) '(1 2))", "#t"},
      {"(eqv? '(1 2) '(1 2))", "#t"},
      {"(equal? '(1 (2 \"x\")) '(1 (2 \"x\")))", "#t"},
      {"(== 'a 'a)", "#t"},
      {"(== 1 1.0)", "#f"},
      {"(!= 1 1.0)", "#t"},
      {"(neq? 'a 'b)", "#t"},
      {"(neq? \"a\" \"a\")", "#f"},
      {"(== nil '())", "#t"},
      {"(== car car)", "#t"},
      {"(== car cdr)", "#f"},
  });
}

// A form that fails if evaluated is placed after the deciding one, so a row passes only if
// evaluation stopped in time. The rows (or #f nil) and (or nil #f) differ because the last value
// itself is returned.
TEST(Logic, NotAndOrReturnTheFormsOwnValues) {
  CheckRows({
      {"(not 0)", "#f"},
      {"(not \"\")", "#f"},
      {"(not nil)", "#t"},
      {"(not '())", "#t"},
      {"(! #f)", "#t"},
      {"(not)", "!Wrong number of args to not. Expected 1 but got 0.\n"},
      {"(and)", "()"},
      {"(or)", "()"},
      {"(and 1 2 3)", "3"},
      {"(and 1 #f (lt-fail))", "#f"},
      {"(and 1 nil 2)", "()"},
      {"(or #f 3 (lt-fail))", "3"},
      {"(or #f nil)", "()"},
      {"(or nil #f)", "#f"},
      {"(and 1 (lt-fail) (lt-count 2))", "!lt-fail called"},
      {"(or #f (lt-fail) (lt-count 2))", "!lt-fail called"},
  });
  // A position of 0 means the output begins with ERROR.
  EXPECT_EQ(Evaluate("(and 1 (lt-fail) (lt-count 2))").find("ERROR"), 0u);
  EXPECT_EQ(lists_testing::count_calls.load(), 0) << "a form after the failing one was evaluated";
}

}  // namespace
}  // namespace ostrum

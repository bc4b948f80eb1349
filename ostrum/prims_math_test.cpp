/*
 * Checks the numeric primitives mainly by running short program texts: a text is parsed, evaluated
 * in Global, and its printed value, or "error: " and the message, is compared with the expected
 * string. Where printed text can't tell enough, tests take the primitive out of Global and call
 * its body, compare cell addresses, or watch the profile counter. The fixture must register the
 * primitives before any lookup. Tests share Global, the profile state and the random generator, so
 * they bind their own names, switch profiling off again, and seed before expecting a given
 * sequence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostrum/primitive.h"
#include "ostrum/profiler.h"
#include "ostrum/prims_text_testing.h"
#include "ostrum/random.h"
#include "ostrum/registry.h"

namespace ostrum {
namespace {

using text_testing::EvalRow;
using text_testing::ExpectOutcomes;
using text_testing::Outcome;

// Registration runs before every test. Values the tests bind go into Global under names starting
// with "t-"; binding over a primitive's name would change what later expressions call.
class MathPrimitives : public ::testing::Test {
 protected:
  void SetUp() override { text_testing::InitPrimitives(); }
};

// Arity is kept as text: "*" takes any count, and "1|2|3" lists the accepted counts. The "1" of
// min and max means one list, not one number.
TEST_F(MathPrimitives, RegistersEveryNameWithItsArity) {
  struct Row {
    const char* name;
    const char* arity;
  } rows[] = {
      {"+", "*"},          {"-", "*"},          {"*", "*"},
      {"/", "*"},          {"quotient", "*"},   {"succ", "1"},
      {"pred", "1"},       {"%", "2"},          {"modulo", "2"},
      {"random-byte", "0"}, {"interval", "1|2|3"}, {"integer", "1"},
      {"float", "1"},      {"number->string", "1|2"}, {"string->number", "1|2"},
      {"min", "1"},        {"max", "1"},        {"floor", "1"},
      {"ceiling", "1"},    {"abs", "1"},        {"zero?", "1"},
      {"positive?", "1"},  {"negative?", "1"},  {"even?", "1"},
      {"odd?", "1"},       {"sign", "1"},
  };
  for (const Row& row : rows) {
    PrimitiveFunction* p = PrimitiveOf(Global->ValueOf(Intern(row.name)));
    // Stops the test on a missing name, since the next lines dereference the pointer.
    ASSERT_NE(p, nullptr) << row.name;
    EXPECT_EQ(p->NumberOfArgs->view(), row.arity) << row.name;
    EXPECT_FALSE(p->Special) << row.name;
    EXPECT_FALSE(p->IsRestricted) << row.name;
  }
  // Names on one row of the family share one body.
  EXPECT_EQ(PrimitiveOf(Global->ValueOf(Intern("/")))->Body,
            PrimitiveOf(Global->ValueOf(Intern("quotient")))->Body);
  EXPECT_EQ(PrimitiveOf(Global->ValueOf(Intern("%")))->Body, PrimitiveOf(Global->ValueOf(Intern("modulo")))->Body);
}

// One float among the arguments moves the whole call to single precision; otherwise the result
// stays an Integer. Integer division drops the fraction toward zero, so -7 by 2 gives -3, and
// longer calls fold from the left: 100 / 5 / 2 goes 20, then 10. A lone argument comes back
// unchanged, so (- 5) is 5, not -5. With no arguments at all, * gives 1 and the other three give
// 0.
TEST_F(MathPrimitives, FourOperationsPickTheIntegerOrFloatPath) {
  ExpectOutcomes({
      {"(+)", "0"},
      {"(*)", "1"},
      {"(-)", "0"},
      {"(/)", "0"},
      {"(- 5)", "5"},
      {"(/ 5)", "5"},
      {"(+ 2.5)", "2.5"},
      {"(+ 1 2)", "3"},
      {"(+ 1 2.0)", "3.0"},
      {"(* 2 0.5)", "1.0"},
      {"(- 10 1 2 3)", "4"},
      {"(- 10 0.5)", "9.5"},
      {"(* 2 3 4)", "24"},
      {"(/ 7 2)", "3"},
      {"(/ -7 2)", "-3"},
      {"(/ 7 -2)", "-3"},
      {"(/ 100 5 2)", "10"},
      {"(/ 7 2.0)", "3.5"},
      {"(quotient 7 2.0)", "3.5"},
      {"(/ 1 3.0)", "0.33333334"},
      // Single precision throughout: 2^24 + 1 is not a float.
      {"(+ 16777216 1.0)", "1.6777216e+07"},
  });
}

// Results are kept modulo 2^64: the largest Integer times 2 is 2^64 - 2, which reads as -2. The
// smallest Integer divided by -1 needs its own handling in the primitives, because both / and % on
// that pair are undefined in C++ and trap on some processors.
TEST_F(MathPrimitives, IntegersWrapAround) {
  ExpectOutcomes({
      {"(+ 9223372036854775807 1)", "-9223372036854775808"},
      {"(- -9223372036854775808 1)", "9223372036854775807"},
      {"(* 9223372036854775807 2)", "-2"},
      {"(* -9223372036854775808 -1)", "-9223372036854775808"},
      {"(/ -9223372036854775808 -1)", "-9223372036854775808"},
      {"(/ -9223372036854775808 1)", "-9223372036854775808"},
      {"(succ 9223372036854775807)", "-9223372036854775808"},
      {"(pred -9223372036854775808)", "9223372036854775807"},
      {"(% -9223372036854775808 -1)", "0"},
      {"(modulo 5 -1)", "0"},
  });
}

// Messages are compared whole, so any change of wording, spelling or the newline ending the arity
// message shows up here. A zero divisor is caught at any later position and the message lists all
// the arguments, as in (8 2 0 3). Negative zero counts as zero too.
TEST_F(MathPrimitives, FailuresNameTheOffendingValue) {
  ExpectOutcomes({
      {"(+ 1 \"a\")", "error: Number expected, received \"a\""},
      {"(+ 1.5 \"a\")", "error: Number expected, received \"a\""},
      {"(- 'x 1.5)", "error: Number expected, received x"},
      {"(* 2.0 #t)", "error: Number expected, received #t"},
      {"(/ 10 0)", "error: Quotent: (10 0) -> Divide by zero."},
      {"(/ 1.5 0.0)", "error: Quotent: (1.5 0.0) -> Divide by zero."},
      {"(/ 1.5 -0.0)", "error: Quotent: (1.5 -0.0) -> Divide by zero."},
      {"(quotient 8 2 0 3)", "error: Quotent: (8 2 0 3) -> Divide by zero."},
      {"(succ 1.5)", "error: 1+ requires an integer argument"},
      {"(pred \"1\")", "error: 1- requires an integer argument"},
      {"(% 7 2.0)", "error: %/modulo expected an integer second arg, received 2.0"},
      {"(% 7.0 2)", "error: %/modulo expected an integer first arg, received 7.0"},
      {"(% 5 0)", "error: Quotent: (5 0) -> Divide by zero."},
      {"(integer \"3\")", "error: integer expected an number, received \"3\""},
      {"(float 'a)", "error: float expected a number, received a"},
      {"(floor \"x\")", "error: floor expected an number, received \"x\""},
      {"(ceiling nil)", "error: ceiling expected a number, received ()"},
      {"(abs 'q)", "error: abs expected a number, received q"},
      {"(zero? \"0\")", "error: zero? expected a number, received \"0\""},
      {"(positive? 'a)", "error: positive? expected a number, received a"},
      {"(negative? 'a)", "error: negative expected a number, received a"},
      {"(even? 2.0)", "error: even? expected an integer, received 2.0"},
      {"(odd? 'a)", "error: odd? expected an integer, received a"},
      {"(sign \"s\")", "error: sign expected a nunber, received \"s\""},
      {"(min 1 2)", "error: Wrong number of args to min. Expected 1 but got 2.\n"},
  });
}

// Both names follow C++'s truncating division, so modulo does not give a result with the divisor's
// sign. -7 is 2 * -3 - 1, hence -1; 7 is -2 * -3 + 1, hence 1.
TEST_F(MathPrimitives, RemainderTakesTheSignOfTheDividend) {
  ExpectOutcomes({
      {"(% 7 3)", "1"},
      {"(modulo -7 2)", "-1"},
      {"(% -7 2)", "-1"},
      {"(% 7 -2)", "1"},
      {"(% -7 -2)", "-1"},
      {"(% 6 3)", "0"},
  });
}

// With one argument the walk starts at 1 and only goes up, so 0 or -3 gives the empty list; with
// two it may go down. A step must point toward the end, but any nonzero step shown passes when
// both ends are equal. Ends are read as integers: 1.9 becomes 1, and a string becomes 0. From 1 to
// 10 by 4 the walk stops at 9, as 13 would pass the end. Near the range's ends the next element
// may overflow, so the distance left has to be tested before adding.
TEST_F(MathPrimitives, IntervalWalksFromStartToEnd) {
  ExpectOutcomes({
      {"(interval 5)", "(1 2 3 4 5)"},
      {"(interval 3)", "(1 2 3)"},
      {"(interval 1)", "(1)"},
      {"(interval 0)", "()"},
      {"(interval -3)", "()"},
      {"(interval 2 5)", "(2 3 4 5)"},
      {"(interval 5 2)", "(5 4 3 2)"},
      {"(interval 3 3)", "(3)"},
      {"(interval -2 1)", "(-2 -1 0 1)"},
      {"(interval 1 10 3)", "(1 4 7 10)"},
      {"(interval 1 10 4)", "(1 5 9)"},
      {"(interval 10 1 -3)", "(10 7 4 1)"},
      {"(interval 3 3 5)", "(3)"},
      {"(interval 1.9 3.7)", "(1 2 3)"},
      {"(interval \"x\" 2)", "(0 1 2)"},
      {"(interval 1 5 -1)", "error: The sign of step has to match the direction of the interval"},
      {"(interval 5 1 1)", "error: The sign of step has to match the direction of the interval"},
      {"(interval 1 5 0)", "error: The sign of step has to match the direction of the interval"},
      {"(interval 1 5 1.0)", "error: interval step must be an integer, received 1.0"},
      // Walks near the ends of the range neither wrap nor run away.
      {"(interval 9223372036854775806 9223372036854775807)", "(9223372036854775806 9223372036854775807)"},
      {"(interval -9223372036854775807 -9223372036854775808)", "(-9223372036854775807 -9223372036854775808)"},
      {"(interval 9223372036854775800 9223372036854775807 5)", "(9223372036854775800 9223372036854775805)"},
      {"(interval -9223372036854775808 9223372036854775807 9223372036854775807)",
       "(-9223372036854775808 -1 9223372036854775806)"},
      {"(interval 9223372036854775807 -9223372036854775808 -9223372036854775808)", "(9223372036854775807 -1)"},
      {"(interval 0 10000000)", "error: interval from 0 to 10000000 by 1 would make more than 4194304 elements."},
      {"(interval -9223372036854775808 9223372036854775807)",
       "error: interval from -9223372036854775808 to 9223372036854775807 by 1 would make more than 4194304 "
       "elements."},
  });
}

TEST_F(MathPrimitives, IntervalReachesItsLimitExactly) {
  // 4194304 elements are allowed; one more is refused.
  base::Result<Data*> parsed = Parse("(interval 4194304)");
  ASSERT_TRUE(parsed.ok());
  base::Result<Data*> longest = Eval(parsed.value, Global);
  ASSERT_TRUE(longest.ok()) << longest.error.message();
  // Only the length is compared, which avoids printing over four million numbers. The list runs
  // from 1 to 4194304, so it has exactly the allowed count; starting at 0 instead adds the one
  // element too many.
  EXPECT_EQ(Length(longest.value), 4194304);
  EXPECT_EQ(Outcome("(interval 0 4194304)"),
            "error: interval from 0 to 4194304 by 1 would make more than 4194304 elements.");
}

// Number to string knows bases 2, 8, 10 and 16; for base 7 it returns a string saying so, not an
// error, while the reverse direction returns 0. Reading stops at the first character that is no
// digit of the base: "102" in base 2 reads "10", which is 2. A hexadecimal prefix is not skipped,
// so "0x1f" yields 0. The symbol abc in base 16 is 10 * 256 + 11 * 16 + 12 = 2748. The smallest
// Integer must work both ways although its magnitude, 2^63, does not fit a signed value.
TEST_F(MathPrimitives, Conversions) {
  ExpectOutcomes({
      {"(integer 3.99)", "3"},
      {"(integer -2.7)", "-2"},
      {"(integer 7)", "7"},
      {"(float 2)", "2.0"},
      {"(float 16777217)", "1.6777216e+07"},
      {"(float 2.5)", "2.5"},
      {"(number->string 10)", "\"10\""},
      {"(number->string 10 2)", "\"1010\""},
      {"(number->string 8 8)", "\"10\""},
      {"(number->string 255 16)", "\"ff\""},
      {"(number->string -10 2)", "\"-1010\""},
      {"(number->string -255 16)", "\"-ff\""},
      {"(number->string 0 2)", "\"0\""},
      {"(number->string -9223372036854775808 16)", "\"-8000000000000000\""},
      {"(number->string 3.7)", "\"3\""},
      {"(number->string \"x\")", "\"0\""},
      {"(number->string 10 7)", "\"Unsupported base: 7\""},
      {"(number->string 10 16.9)", "\"a\""},
      {"(string->number \"42\")", "42"},
      {"(string->number \"-17\")", "-17"},
      {"(string->number \"+17\")", "17"},
      {"(string->number \"  12\")", "12"},
      {"(string->number 'abc 16)", "2748"},
      {"(string->number \"ff\" 16)", "255"},
      {"(string->number \"FF\" 16)", "255"},
      {"(string->number \"101\" 2)", "5"},
      {"(string->number \"777\" 8)", "511"},
      {"(string->number \"102\" 2)", "2"},
      {"(string->number \"12abc\")", "12"},
      {"(string->number \"3.5\")", "3"},
      {"(string->number \"0x1f\" 16)", "0"},
      {"(string->number \"12\" 7)", "0"},
      {"(string->number \"9223372036854775807\")", "9223372036854775807"},
      {"(string->number \"-9223372036854775808\")", "-9223372036854775808"},
      {"(string->number \"abc\")", "error: string->number found no digits in \"abc\""},
      {"(string->number \"\")", "error: string->number found no digits in \"\""},
      {"(string->number \"+-5\")", "error: string->number found no digits in \"+-5\""},
      {"(string->number 12)", "error: string->number found no digits in \"\""},
      {"(string->number \"9223372036854775808\")",
       "error: string->number: \"9223372036854775808\" is out of the range of 64-bit integers"},
      {"(string->number \"-9223372036854775809\")",
       "error: string->number: \"-9223372036854775809\" is out of the range of 64-bit integers"},
      {"(string->number \"99999999999999999999999\")",
       "error: string->number: \"99999999999999999999999\" is out of the range of 64-bit integers"},
  });
}

TEST_F(MathPrimitives, MinAndMaxOfOneList) {
  ExpectOutcomes({
      {"(min '(3 1 2))", "1"},
      {"(max '(3 1 2))", "3"},
      {"(max '(1 2.5 2))", "2.5"},
      {"(max '(3 2.5))", "3.0"},
      {"(min '(-1 -9223372036854775808 5))", "-9223372036854775808"},
      {"(min '())", "0"},
      {"(min nil)", "0"},
      {"(max '(7))", "7"},
      {"(min 5)", "error: min requires a list of numbers, received 5"},
      {"(max \"abc\")", "error: max requires a list of numbers, received \"abc\""},
      {"(min '(1 \"a\"))", "error: Number expected, received \"a\""},
      {"(min '(1.0 \"a\"))", "error: min requires numbers, received \"a\""},
      {"(max '(\"a\" 1.0))", "error: Number expected, received \"a\""},
      {"(max '(1 2.0 x))", "error: max requires numbers, received x"},
  });
}

// Any comparison with NaN is false, so a later NaN never replaces the best value so far: 2, NaN, 1
// has minimum 1.0 and maximum 2.0. A NaN in first place stays for the same reason, since nothing
// compares below it.
TEST_F(MathPrimitives, MinAndMaxKeepTheFirstOfEqualsAndSkipLaterNaN) {
  float nan = std::nanf("");
  Global->BindTo(Intern("t-nan-last"), InternalMakeList({MakeFloatCell(2), MakeFloatCell(nan), MakeIntegerCell(1)}));
  Global->BindTo(Intern("t-nan-first"), InternalMakeList({MakeFloatCell(nan), MakeFloatCell(2)}));
  ExpectOutcomes({
      {"(min t-nan-last)", "1.0"},
      {"(max t-nan-last)", "2.0"},
      {"(min t-nan-first)", "NaN.0"},
      {"(max '(2 2.0))", "2.0"},
  });
}

// Rounding gives a float even for an Integer argument, so (floor 3) is 3.0, while sign gives an
// Integer even for a float. The abs of an Integer passes through single precision: 16777217 has no
// exact float and comes back as 16777216.
TEST_F(MathPrimitives, RoundingMagnitudeAndTests) {
  ExpectOutcomes({
      {"(floor 2.5)", "2.0"},
      {"(floor -2.5)", "-3.0"},
      {"(floor 3)", "3.0"},
      {"(ceiling 2.1)", "3.0"},
      {"(ceiling -2.1)", "-2.0"},
      {"(abs -3)", "3"},
      {"(abs -2.5)", "2.5"},
      {"(abs -16777217)", "16777216"},
      // 2^63 - 1 rounds up to 2^63 in single precision; it saturates.
      {"(abs 9223372036854775807)", "9223372036854775807"},
      {"(abs -9223372036854775808)", "9223372036854775807"},
      {"(zero? 0)", "#t"},
      {"(zero? 0.0)", "#t"},
      {"(zero? -0.0)", "#t"},
      {"(zero? 1)", "#f"},
      {"(positive? 0)", "#f"},
      {"(negative? 0)", "#f"},
      {"(positive? 0.5)", "#t"},
      {"(negative? -1)", "#t"},
      {"(even? 0)", "#t"},
      {"(even? -4)", "#t"},
      {"(odd? -3)", "#t"},
      {"(odd? 4)", "#f"},
      {"(even? -9223372036854775808)", "#t"},
      {"(sign -5)", "-1"},
      {"(sign 0.0)", "0"},
      {"(sign 3.2)", "1"},
      {"(sign -2.5)", "-1"},
      {"(sign 0)", "0"},
  });
  Global->BindTo(Intern("t-nan"), MakeFloatCell(std::nanf("")));
  // 1e30 lies far beyond 2^63, about 9.2e18, where a plain C++ cast to a 64-bit integer is
  // undefined. The readings have to clamp first. An interval starting from this value therefore
  // starts at the largest Integer and steps down once to reach its end.
  Global->BindTo(Intern("t-huge"), MakeFloatCell(1e30f));
  Global->BindTo(Intern("t-tiny"), MakeFloatCell(-1e30f));
  // Float-to-integer readings of values no Integer holds saturate, and NaN
  // reads as 0.
  ExpectOutcomes({
      {"(integer t-huge)", "9223372036854775807"},
      {"(integer t-tiny)", "-9223372036854775808"},
      {"(number->string t-huge 16)", "\"7fffffffffffffff\""},
      {"(interval t-huge 9223372036854775806)", "(9223372036854775807 9223372036854775806)"},
      {"(sign t-nan)", "0"},
      {"(zero? t-nan)", "#f"},
      {"(positive? t-nan)", "#f"},
      {"(negative? t-nan)", "#f"},
      {"(integer t-nan)", "0"},
      {"(interval t-nan)", "()"},
  });
}

// A body that handed back its only argument would print the right number and pass the tests above.
// Comparing addresses catches that, so callers can rely on the result being a cell apart from the
// one bound to the name.
TEST_F(MathPrimitives, ResultsAreNewCells) {
  Data* n = MakeIntegerCell(5);
  Global->BindTo(Intern("t-five"), n);
  for (const char* text : {"(+ t-five)", "(- t-five)", "(* t-five)", "(/ t-five)", "(integer t-five)"}) {
    base::Result<Data*> parsed = Parse(text);
    base::Result<Data*> value = Eval(parsed.value, Global);
    ASSERT_TRUE(value.ok()) << text;
    EXPECT_NE(value.value, n) << text;
    EXPECT_EQ(value.value->integer, 5) << text;
  }
}

// A call with two Integer values runs the primitive's pair body: it must
// give what the general body gives for the same values, a new cell for a
// number, with the same call number and profile records.
TEST_F(MathPrimitives, PairBodiesAnswerAsTheGeneralBodies) {
  // The pairs cover equal values, mixed signs and wrap-around at both ends. 16777217 and 16777216
  // become the same float, so a comparison made in single precision would give the wrong answer
  // for < and >.
  const std::int64_t pairs[][2] = {{1, 2},
                                   {-5, 3},
                                   {0, 0},
                                   {std::numeric_limits<std::int64_t>::max(), 1},
                                   {std::numeric_limits<std::int64_t>::min(), -1},
                                   {16777217, 16777216},
                                   {-16777217, -16777216}};
  for (const char* name : {"+", "-", "*", "<", ">", "<=", ">="}) {
    PrimitiveFunction* primitive = PrimitiveOf(Global->ValueOf(Intern(name)));
    ASSERT_NE(primitive, nullptr) << name;
    EXPECT_NE(primitive->IntegerPair, nullptr) << name;
    for (const auto& pair : pairs) {
      Data* a = MakeIntegerCell(pair[0]);
      Data* b = MakeIntegerCell(pair[1]);
      // Binding the two cells lets the evaluated call receive these very cells, which the address
      // checks below depend on.
      Global->BindTo(Intern("t-pair-a"), a);
      Global->BindTo(Intern("t-pair-b"), b);
      base::Result<Data*> general = primitive->Body(InternalMakeList({a, b}), Global);
      ASSERT_TRUE(general.ok()) << name;
      std::string call = std::string("(") + name + " t-pair-a t-pair-b)";
      // Read after the direct call to Body, so the difference covers just the evaluated call. It
      // must be 1: the shortcut may neither skip the number nor take a second one.
      std::int64_t before = ProfileGUID.load();
      base::Result<Data*> paired = Eval(Parse(call).value, Global);
      EXPECT_EQ(ProfileGUID.load() - before, 1) << call;
      ASSERT_TRUE(paired.ok()) << call;
      EXPECT_EQ(String(paired.value), String(general.value)) << call << " with " << pair[0] << ", " << pair[1];
      EXPECT_NE(paired.value, a) << call;
      EXPECT_NE(paired.value, b) << call;
      // Comparisons yield booleans, for which no fresh cell is asked; only numeric results must
      // differ from the general body's cell.
      if (paired.value->type == IntegerType) {
        EXPECT_NE(paired.value, general.value) << call;
      }
    }
  }
  // A float, or a third value, takes the general body.
  EXPECT_EQ(Outcome("(+ 1 2.5)"), Outcome("(+ 2.5 1)"));
  EXPECT_EQ(Outcome("(- 10 1 2)"), "7");
  EXPECT_EQ(Outcome("(< 1 2.5)"), "#t");
}

// A call of two names or constants goes to the pair body before the general
// application counts its arguments: it must still be refused as any call
// is, and fall back in general for every other shape of arguments.
TEST_F(MathPrimitives, PairCallsOfNamesAndConstantsAreCheckedAsAnyCall) {
  // The two bodies give answers that can't be confused: the general one returns a symbol, the pair
  // one a * 10 + b. So 4 and 2 show as 42 when the pair body ran, and the digits also prove the
  // order of the arguments.
  auto general = [](Data*, SymbolTableFrame*) -> base::Result<Data*> { return Intern("general"); };
  auto pair = [](std::int64_t a, std::int64_t b) -> Data* { return MakeIntegerCell(a * 10 + b); };
  // Its pair body would accept two Integers, but the declared count is three. The call must be
  // refused before that body gets a chance to run.
  MakePrimitiveFunction("t-pair-of-three", "3", general);
  SetIntegerPairBody("t-pair-of-three", pair);
  MakeRestrictedPrimitiveFunction("t-pair-restricted", "2", general);
  SetIntegerPairBody("t-pair-restricted", pair);
  MakePrimitiveFunction("t-pair", "*", general);
  SetIntegerPairBody("t-pair", pair);
  Global->BindTo(Intern("t-pair-x"), MakeIntegerCell(4));
  Global->BindTo(Intern("t-pair-f"), MakeFloatCell(1.5));
  Global->BindTo(Intern("t-pair-s"), Intern("t-pair-s-value"));
  // A frame below Global still finds the primitives there, so the same call can be tried in both:
  // it gives 12 in Global and is refused here.
  SymbolTableFrame* restricted = NewSymbolTableFrameBelow(Global, "restricted");
  restricted->SetRestricted(true);
  // The environment is part of the row because one program appears twice with different outcomes.
  // An unbound name as argument is not a failure here: the call simply goes to the general body.
  struct Row {
    const char* program;
    SymbolTableFrame* env;
    const char* expected;
  } rows[] = {
      {"(t-pair 1 2)", Global, "12"},
      {"(t-pair t-pair-x 2)", Global, "42"},
      {"(t-pair t-pair-x t-pair-x)", Global, "44"},
      {"(t-pair t-pair-x (+ 1 1))", Global, "42"},
      {"(t-pair t-pair-x t-pair-f)", Global, "general"},
      {"(t-pair t-pair-s 1)", Global, "general"},
      {"(t-pair t-pair-unbound 1)", Global, "general"},
      {"(t-pair 1 \"2\")", Global, "general"},
      {"(t-pair 1)", Global, "general"},
      {"(t-pair 1 2 3)", Global, "general"},
      {"(t-pair-of-three 1 2)", Global,
       "ERROR: \nEvaling (t-pair-of-three 1 2). Wrong number of args to t-pair-of-three. Expected 3 but got 2.\n"},
      {"(t-pair-restricted 1 2)", Global, "12"},
      {"(t-pair-restricted 1 2)", restricted,
       "ERROR: \nEvaling (t-pair-restricted 1 2). The t-pair-restricted primitive is restricted from execution "
       "in this environment\n"},
  };
  for (const Row& row : rows) {
    std::int64_t before = ProfileGUID.load();
    base::Result<Data*> result = Eval(Parse(row.program).value, row.env);
    // Takes the evaluator's message as it is, with the "Evaling" line around it, so the refusal's
    // full context is checked.
    std::string shown = result.error.failed() ? "ERROR: " + result.error.message() : String(result.value);
    EXPECT_EQ(shown, row.expected) << row.program;
    // Refused calls take no number; the one with an argument to evaluate
    // takes one for it.
    std::int64_t numbers = result.error.failed() ? 0 : std::string_view(row.program).find("(+") != std::string_view::npos ? 2 : 1;
    EXPECT_EQ(ProfileGUID.load() - before, numbers) << row.program;
  }
}

// The remainder's pair body gives no value for a zero divisor: the general
// body then reports it, within the same call. Every other pair of Integers
// is answered by the pair body, as the general body would.
TEST_F(MathPrimitives, RemainderOfTwoIntegersAnswersAsTheGeneralBody) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Row {
    std::int64_t a, b;
    const char* want;
  };
  // The edge rows follow from truncation. The smallest Integer is -1 times the largest, minus 1,
  // so that remainder is -1. A dividend smaller in magnitude than the divisor comes back whole, as
  // with kMin + 1 by kMin. Division by -1 always leaves 0, the smallest Integer included.
  const Row rows[] = {
      {7, 2, "1"},
      {-7, 2, "-1"},
      {7, -2, "1"},
      {-7, -2, "-1"},
      {0, 5, "0"},
      {5, 0, "error: Quotent: (5 0) -> Divide by zero."},
      {0, 0, "error: Quotent: (0 0) -> Divide by zero."},
      {kMin, 0, "error: Quotent: (-9223372036854775808 0) -> Divide by zero."},
      {kMin, -1, "0"},
      {kMax, -1, "0"},
      {kMin, 1, "0"},
      {kMax, kMin, "9223372036854775807"},
      {kMin, kMax, "-1"},
      {kMin + 1, kMin, "-9223372036854775807"},
      {1000999, 1000, "999"},
  };
  for (const char* name : {"%", "modulo"}) {
    PrimitiveFunction* primitive = PrimitiveOf(Global->ValueOf(Intern(name)));
    ASSERT_NE(primitive, nullptr) << name;
    EXPECT_NE(primitive->IntegerPair, nullptr) << name;
    for (const Row& row : rows) {
      Data* a = MakeIntegerCell(row.a);
      Data* b = MakeIntegerCell(row.b);
      Global->BindTo(Intern("t-rem-a"), a);
      Global->BindTo(Intern("t-rem-b"), b);
      // The general body's own answer is taken first, so the evaluated call is held against both
      // the fixed text and this result, failures included.
      base::Result<Data*> general = primitive->Body(InternalMakeList({a, b}), Global);
      std::string general_outcome = general.ok() ? String(general.value) : "error: " + general.error.message();
      std::string call = std::string("(") + name + " t-rem-a t-rem-b)";
      std::int64_t before = ProfileGUID.load();
      std::string paired = Outcome(call);
      // Holds for a zero divisor too: falling back to the general body must stay inside the call
      // already numbered.
      EXPECT_EQ(ProfileGUID.load() - before, 1) << call << " with " << row.a << ", " << row.b;
      EXPECT_EQ(paired, row.want) << call << " with " << row.a << ", " << row.b;
      EXPECT_EQ(paired, general_outcome) << call << " with " << row.a << ", " << row.b;
      if (general.ok()) {
        // Outcome returns only text, so the call is evaluated once more to get a cell whose
        // address can be compared.
        base::Result<Data*> value = Eval(Parse(call).value, Global);
        ASSERT_TRUE(value.ok()) << call;
        EXPECT_NE(value.value, a) << call;
        EXPECT_NE(value.value, b) << call;
        EXPECT_NE(value.value, general.value) << call;
      }
    }
  }
  // A zero divisor's failure comes within the call's own pair of profile
  // records.
  ProfileEnabled = true;
  ::testing::internal::CaptureStdout();
  std::string failed = Outcome("(modulo 7 0)");
  std::string records = ::testing::internal::GetCapturedStdout();
  // No assertion stands between switching profiling on and off, so a failed check can't return
  // early and leave it on for later tests.
  ProfileEnabled = false;
  EXPECT_EQ(failed, "error: Quotent: (7 0) -> Divide by zero.");
  std::size_t enter = records.find(" mode: 'enter type: 'prim name: 'modulo}\n");
  std::size_t exit = records.find(" mode: 'exit type: 'prim name: 'modulo}\n");
  ASSERT_NE(enter, std::string::npos) << records;
  ASSERT_NE(exit, std::string::npos) << records;
  // One line for entering and one for leaving. A fallback that started the call afresh would write
  // more.
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 2) << records;
  // Searching backwards from the mode field finds the guid of the same record. The text from there
  // up to the mode must be equal in both records, which ties entry and exit to one call.
  std::size_t enter_guid = records.rfind(" guid: ", enter);
  std::size_t exit_guid = records.rfind(" guid: ", exit);
  EXPECT_EQ(records.substr(enter_guid, enter - enter_guid), records.substr(exit_guid, exit - exit_guid)) << records;
  // Anything but two Integers takes the general body, failures included.
  ExpectOutcomes({
      {"(modulo 7.5 2)", "error: %/modulo expected an integer first arg, received 7.5"},
      {"(modulo 7 2.0)", "error: %/modulo expected an integer second arg, received 2.0"},
      {"(% 7 0.0)", "error: %/modulo expected an integer second arg, received 0.0"},
      {"(modulo 'x 0)", "error: %/modulo expected an integer first arg, received x"},
      {"(modulo \"7\" 2)", "error: %/modulo expected an integer first arg, received \"7\""},
      {"(modulo -9223372036854775808 -1)", "0"},
      {"(% 1000999 1000)", "999"},
  });
}

// The first part sets no seed and checks only range and spread. Of 2000 even draws over 256 values
// nearly all values should appear, so asking for more than 200 leaves ample room for chance.
TEST_F(MathPrimitives, RandomBytesComeFromOneSeedableGenerator) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string byte = Outcome("(random-byte)");
    int value = std::stoi(byte);
    ASSERT_GE(value, 0);
    ASSERT_LE(value, 255);
    seen.insert(byte);
  }
  EXPECT_GT(seen.size(), 200u) << "the bytes should spread over the range";

  SeedRandom(42);
  std::vector<std::string> first;
  for (int i = 0; i < 16; ++i) first.push_back(Outcome("(random-byte)"));
  // The second run is compared with the first, not with fixed numbers, so what is checked is that
  // a seed repeats its sequence.
  SeedRandom(42);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(Outcome("(random-byte)"), first[i]) << i;
}

TEST_F(MathPrimitives, RandomGeneratorServesConcurrentCallers) {
  SeedRandom(7);
  std::vector<std::uint64_t> expected;
  // Drawn by one thread, these 4000 values are the reference for four threads drawing 1000 each
  // from the same seed.
  for (int i = 0; i < 4000; ++i) expected.push_back(NextRandom());
  SeedRandom(7);
  std::vector<std::vector<std::uint64_t>> drawn(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread appends only to its own vector, and the outer vector already has its four slots,
    // so the test needs no lock. The index is captured by value because the loop goes on changing
    // it.
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < 1000; ++i) drawn[t].push_back(NextRandom());
    });
  }
  // All threads must have finished before their vectors are read.
  for (std::thread& thread : threads) thread.join();
  // Serialised draws hand out each value of the sequence exactly once.
  std::multiset<std::uint64_t> all;
  for (const auto& values : drawn) all.insert(values.begin(), values.end());
  // Threads may interleave in any order, so order is ignored, but repeats still count. Two callers
  // given the same state would produce a value twice and lose another, and the sets would differ.
  EXPECT_EQ(all, std::multiset<std::uint64_t>(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace ostrum

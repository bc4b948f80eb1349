/*
 * Drives the interpreter's string primitives with small programs and compares the printed result
 * or error text with what is expected. Most tests hand tables of program and outcome to
 * ExpectOutcomes. Where a printed form is not enough, for raw bytes, cell identity or huge texts,
 * a test evaluates the program itself and inspects the returned cell. Values that are awkward to
 * write as source are bound to names in Global first, and those bindings are not undone here, so a
 * name used by one test can still be bound in the next. Text is UTF-8, but lengths and positions
 * are counted in bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "ostrum/error_report.h"
#include "ostrum/flags.h"
#include "ostrum/primitive.h"
#include "ostrum/prims_text_testing.h"

namespace ostrum {
namespace {

using text_testing::ExpectOutcomes;
using text_testing::Outcome;

class StringPrimitives : public ::testing::Test {
 protected:
  void SetUp() override { text_testing::InitPrimitives(); }

  // Reads one program and evaluates it in Global, returning the cell itself rather than its
  // printed form. A text that cannot be read comes back as the parse error, so a caller sees both
  // kinds of failure as a result that is not ok.
  static base::Result<Data*> Evaluate(std::string_view text) {
    base::Result<Data*> parsed = Parse(text);
    if (!parsed.ok()) return parsed;
    return Eval(parsed.value, Global);
  }
};

// The arity is compared as text: "1|2" accepts one or two arguments. A changed name or arity in
// the registration has to be changed in this table too.
TEST_F(StringPrimitives, RegistersEveryNameWithItsArity) {
  struct Row {
    const char* name;
    const char* arity;
  } rows[] = {
      {"string-split", "2"},       {"string-join", "1|2"},        {"string-trim", "1|2"},
      {"string-trim-left", "1|2"}, {"string-trim-right", "1|2"},  {"string-upcase", "1"},
      {"string-upcase!", "1"},     {"string-downcase", "1"},      {"string-downcase!", "1"},
      {"string-capitalize", "1"},  {"string-capitalize!", "1"},   {"string-length", "1"},
      {"string-null?", "1"},       {"substring", "3"},            {"substring?", "2"},
      {"string-prefix?", "2"},     {"string-suffix?", "2"},       {"string=?", "2"},
      {"string-ci=?", "2"},        {"string<?", "2"},             {"string-ci<?", "2"},
      {"string>?", "2"},           {"string-ci>?", "2"},          {"string<=?", "2"},
      {"string-ci<=?", "2"},       {"string>=?", "2"},            {"string-ci>=?", "2"},
      {"parse", "1"},
  };
  for (const Row& row : rows) {
    PrimitiveFunction* p = PrimitiveOf(Global->ValueOf(Intern(row.name)));
    // The next line dereferences p, so a name that is not bound to a primitive has to end the test
    // here.
    ASSERT_NE(p, nullptr) << row.name;
    EXPECT_EQ(p->NumberOfArgs->view(), row.arity) << row.name;
  }
}

// Pieces between separators are kept even when empty, so "a,b,,c" gives four and ",a," gives
// three. Matches are taken from the left without overlap: in "a---b" the separator "--" covers
// bytes 1 and 2, and the third dash stays with the b. An empty separator cuts between characters,
// not bytes, so "été" gives three pieces. An empty text holds no characters and gives the empty
// list, while with a real separator it gives one empty piece.
TEST_F(StringPrimitives, SplitCutsAtEveryOccurrenceOrIntoCharacters) {
  ExpectOutcomes({
      {"(string-split \"a,b,,c\" \",\")", "(\"a\" \"b\" \"\" \"c\")"},
      {"(string-split \",a,\" \",\")", "(\"\" \"a\" \"\")"},
      {"(string-split \"abc\" \"x\")", "(\"abc\")"},
      {"(string-split \"abc\" \"\")", "(\"a\" \"b\" \"c\")"},
      {"(string-split \"\" \",\")", "(\"\")"},
      {"(string-split \"\" \"\")", "()"},
      {"(string-split \"a--b\" \"--\")", "(\"a\" \"b\")"},
      {"(string-split \"a---b\" \"--\")", "(\"a\" \"-b\")"},
      {"(string-split \"été\" \"\")", "(\"é\" \"t\" \"é\")"},
      {"(string-split \"aébéc\" \"é\")", "(\"a\" \"b\" \"c\")"},
      {"(string-split 5 \",\")", "error: string-split requires a string but was given 5."},
      {"(string-split 'a \",\")", "error: string-split requires a string but was given a."},
      {"(string-split \"a\" 5)", "error: string-split requires a string separater but was given 5."},
  });
}

// The byte 0xff never occurs in valid UTF-8, and 0xc3 opens a two-byte character that the end of
// the text cuts short. Each must come out as a piece of its own, so that no byte of the input is
// lost or merged with a neighbour.
TEST_F(StringPrimitives, SplitByCharactersKeepsStrayBytesAsCharacters) {
  Global->BindTo(Intern("t-bad"), MakeStringCell("a\xff\xc3"));
  base::Result<Data*> pieces = Evaluate("(string-split t-bad \"\")");
  ASSERT_TRUE(pieces.ok()) << pieces.error.message();
  // Car, Cadr and Caddr below need three cells, so a wrong length ends the test here.
  ASSERT_EQ(Length(pieces.value), 3);
  EXPECT_EQ(TextOf(Car(pieces.value)), "a");
  EXPECT_EQ(TextOf(Cadr(pieces.value)), "\xff");
  EXPECT_EQ(TextOf(Caddr(pieces.value)), "\xc3");
}

// The separator goes between items only, so a single item gets none, and nil counts as no
// separator. The last row has two faults, the 1 in the list and the separator 5, and expects the
// separator to be reported: it is checked before the items.
TEST_F(StringPrimitives, Join) {
  ExpectOutcomes({
      {"(string-join '(\"a\" \"b\" \"c\"))", "\"abc\""},
      {"(string-join '(\"a\" \"b\") \", \")", "\"a, b\""},
      {"(string-join '(\"a\") \", \")", "\"a\""},
      {"(string-join '(\"a\" \"b\") nil)", "\"ab\""},
      {"(string-join '() \"-\")", "\"\""},
      {"(string-join '())", "\"\""},
      {"(string-join '(\"a\" 1) \"-\")", "error: string-join requires a list of strings but 1 was in the list."},
      {"(string-join '(\"a\" b))", "error: string-join requires a list of strings but b was in the list."},
      {"(string-join \"abc\")",
       "error: string-join requires a list of strings to be joined but was given \"abc\"."},
      {"(string-join '(\"a\" 1) 5)", "error: string-join requires a string separater but was given 5."},
  });
}

// Each big text has 2^25 bytes, so two of them make exactly 2^26 = 67108864, which is still
// allowed. One byte more must fail, whether it comes from a third item or from the separator.
TEST_F(StringPrimitives, JoinIsCapped) {
  Global->BindTo(Intern("t-big"), MakeStringCell(std::string(std::size_t{1} << 25, 'x')));
  base::Result<Data*> full = Evaluate("(string-join '(t-big t-big))");
  ASSERT_FALSE(full.ok());  // the quoted symbols are not strings
  // The lists are built from the cells themselves, because a quoted list in the program would hold
  // the names and not the texts.
  Global->BindTo(Intern("t-bigs"), InternalMakeList({Global->ValueOf(Intern("t-big")),
                                                     Global->ValueOf(Intern("t-big"))}));
  Global->BindTo(Intern("t-bigs3"), InternalMakeList({Global->ValueOf(Intern("t-big")),
                                                      Global->ValueOf(Intern("t-big")), MakeStringCell("y")}));
  base::Result<Data*> at_cap = Evaluate("(string-join t-bigs)");
  ASSERT_TRUE(at_cap.ok()) << at_cap.error.message();
  EXPECT_EQ(TextOf(at_cap.value).size(), std::size_t{1} << 26);
  EXPECT_EQ(Outcome("(string-join t-bigs3)"), "error: string-join would make a text of more than 67108864 bytes.");
  // The separator counts towards the limit: 33554432 + 1 + 33554432 = 67108865, one byte too many.
  EXPECT_EQ(Outcome("(string-join t-bigs \"-\")"),
            "error: string-join would make a text of more than 67108864 bytes.");
}

// The second argument is a set of characters and not a word to remove: trimming "abcba" with "ab"
// takes a and b from the left, b and a from the right, and stops at c. Characters inside the text
// stay, as in "h i", and an empty set removes nothing. The left and right forms name string-trim
// in their errors, and the rows pin that wording.
TEST_F(StringPrimitives, Trim) {
  Global->BindTo(Intern("t-blanks"), MakeStringCell("\t\n\v\f hi \r\n"));
  ExpectOutcomes({
      {"(string-trim \"  hi \")", "\"hi\""},
      {"(string-trim t-blanks)", "\"hi\""},
      {"(string-trim-left \"  hi  \")", "\"hi  \""},
      {"(string-trim-right \"  hi  \")", "\"  hi\""},
      {"(string-trim-left \"xxhixx\" \"x\")", "\"hixx\""},
      {"(string-trim-right \"xxhixx\" \"x\")", "\"xxhi\""},
      {"(string-trim \"abcba\" \"ab\")", "\"c\""},
      {"(string-trim \"abab\" \"ba\")", "\"\""},
      {"(string-trim \"hi\" \"\")", "\"hi\""},
      {"(string-trim \"\")", "\"\""},
      {"(string-trim \"h i\")", "\"h i\""},
      {"(string-trim \"éaé\" \"é\")", "\"a\""},
      // A set character that shares a first byte with a text character
      // does not cut that character in half.
      {"(string-trim \"èaè\" \"é\")", "\"èaè\""},
      {"(string-trim-left 5)", "error: string-trim requires a string but was given 5."},
      {"(string-trim-right 'a)", "error: string-trim requires a string but was given a."},
      {"(string-trim \"a\" 5)", "error: string-trim requires a string set of trim characters but was given 5."},
  });
}

// Each code point maps to at most one other, so ß, whose capital form is two letters, stays as it
// is. Capitalizing lowers everything after the first character and does not start again at a new
// word. A first character outside ASCII is expected to keep its case: "élan" stays "élan", and
// "ÉLAN" becomes "Élan".
TEST_F(StringPrimitives, CaseMappingWorksOnCodePoints) {
  ExpectOutcomes({
      {"(string-upcase \"été\")", "\"ÉTÉ\""},
      {"(string-upcase \"straße\")", "\"STRAßE\""},
      {"(string-downcase \"ABC\")", "\"abc\""},
      {"(string-downcase \"ÀÉÎ Ω\")", "\"àéî ω\""},
      {"(string-upcase \"abc123\")", "\"ABC123\""},
      // A mapping may change the byte length: U+0131 (2 bytes) to I (1 byte).
      {"(string-upcase \"ı\")", "\"I\""},
      {"(string-length (string-upcase \"ı\"))", "1"},
      {"(string-capitalize \"hELLO wORLD\")", "\"Hello world\""},
      {"(string-capitalize \"hello WORLD\")", "\"Hello world\""},
      {"(string-capitalize \"élan\")", "\"élan\""},
      {"(string-capitalize \"ÉLAN\")", "\"Élan\""},
      {"(string-capitalize \"1ABC\")", "\"1abc\""},
      {"(string-capitalize \"\")", "\"\""},
      {"(string-capitalize! \"\")", "\"\""},
      {"(string-upcase 5)", "error: string-upcase requires a string but was given 5."},
      {"(string-upcase! 'a)", "error: string-upcase! requires a string but was given a."},
      {"(string-downcase 1.5)", "error: string-downcase requires a string but was given 1.5."},
      {"(string-downcase! #t)", "error: string-downcase! requires a string but was given #t."},
      {"(string-capitalize '(1))", "error: string-capitalize requires a string but was given (1)."},
      {"(string-capitalize! 2)", "error: string-capitalize! requires a string but was given 2."},
  });
}

TEST_F(StringPrimitives, CaseMappingLeavesStrayBytesAlone) {
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // the b would be read as part of it.
  Global->BindTo(Intern("t-bad"), MakeStringCell("a\xff" "b\xc3"));
  base::Result<Data*> up = Evaluate("(string-upcase t-bad)");
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(TextOf(up.value), "A\xff" "B\xc3");
}

// A bang form must change the cell it is given and return that same cell, so that every other
// holder of the cell sees the new text. The list in t-holder plays the other holder.
TEST_F(StringPrimitives, BangFormsChangeTheSharedCell) {
  struct Row {
    const char* primitive;
    const char* before;
    const char* after;
  } rows[] = {
      {"string-upcase!", "abc", "ABC"},
      {"string-downcase!", "ÀBC", "àbc"},
      {"string-capitalize!", "hELLO", "Hello"},
  };
  for (const Row& row : rows) {
    Data* s = MakeStringCell(row.before);
    Global->BindTo(Intern("s"), s);
    Global->BindTo(Intern("t-holder"), InternalMakeList({s}));
    base::Result<Data*> result = Evaluate(std::string("(") + row.primitive + " s)");
    ASSERT_TRUE(result.ok()) << row.primitive << ": " << result.error.message();
    // Compares pointers: a new cell with the right text would fail here.
    EXPECT_EQ(result.value, s) << row.primitive;
    EXPECT_EQ(TextOf(s), row.after) << row.primitive;
    EXPECT_EQ(Outcome("t-holder"), std::string("(\"") + row.after + "\")") << row.primitive;
  }
  // The counterpart: the form without the bang returns a new text and leaves the cell it was given
  // unchanged.
  Data* s = MakeStringCell("abc");
  Global->BindTo(Intern("s"), s);
  EXPECT_EQ(Outcome("(string-upcase s)"), "\"ABC\"");
  EXPECT_EQ(TextOf(s), "abc");
}

// Positions are byte offsets with the end excluded, so in "aéb" the range 1 to 3 covers the two
// bytes of é. Start and end may both equal the length, which gives an empty text. The rows with
// the extreme 64-bit integers check that a range is refused by comparison and that no arithmetic
// on the positions overflows first; a negative start is reported before the end is looked at.
TEST_F(StringPrimitives, LengthsAndPositionsCountBytes) {
  ExpectOutcomes({
      {"(string-length \"é\")", "2"},
      {"(string-length \"\")", "0"},
      {"(string-length \"abc\")", "3"},
      {"(string-null? \"\")", "#t"},
      {"(string-null? \" \")", "#f"},
      {"(string-length 'abc)", "error: string-length requires a string but was given abc."},
      {"(string-null? nil)", "error: string-null? requires a string but was given ()."},
      {"(substring \"hello\" 1 3)", "\"el\""},
      {"(substring \"hello\" 0 5)", "\"hello\""},
      {"(substring \"hello\" 5 5)", "\"\""},
      {"(substring \"hello\" 0 0)", "\"\""},
      {"(substring \"aéb\" 1 3)", "\"é\""},
      {"(substring \"hello\" 6 6)", "error: substring requires start < length of the string."},
      {"(substring \"hello\" 0 6)", "error: substring requires end < length of the string."},
      {"(substring \"hello\" 3 2)", "error: substring requires start <= end."},
      {"(substring \"hello\" 1.0 2)", "error: substring requires integer start but was given 1.0."},
      {"(substring \"hello\" 1 \"2\")", "error: substring requires integer end but was given \"2\"."},
      {"(substring 'hello 1 2)", "error: substring requires a string but was given hello."},
      {"(substring \"hello\" -1 2)", "error: substring requires a start of at least 0 but was given -1."},
      {"(substring \"hello\" 0 -1)", "error: substring requires an end of at least 0 but was given -1."},
      {"(substring \"hello\" -9223372036854775808 9223372036854775807)",
       "error: substring requires a start of at least 0 but was given -9223372036854775808."},
      {"(substring \"hello\" 2 9223372036854775807)", "error: substring requires end < length of the string."},
  });
}

TEST_F(StringPrimitives, SubstringCutMaySplitACharacter) {
  base::Result<Data*> cut = Evaluate("(substring \"é\" 0 1)");
  ASSERT_TRUE(cut.ok()) << cut.error.message();
  // The character é is the two bytes 0xc3 0xa9, and the cut keeps the first one alone.
  EXPECT_EQ(TextOf(cut.value), "\xc3");
}

// Swapping the two arguments changes the answer, which the "ell" and "hello" rows pin down in both
// directions. An empty part is found in every text, the empty one included.
TEST_F(StringPrimitives, PartTestsTakeThePartFirst) {
  ExpectOutcomes({
      {"(substring? \"ell\" \"hello\")", "#t"},
      {"(substring? \"hello\" \"ell\")", "#f"},
      {"(substring? \"\" \"x\")", "#t"},
      {"(substring? \"\" \"\")", "#t"},
      {"(string-prefix? \"he\" \"hello\")", "#t"},
      {"(string-prefix? \"hello\" \"he\")", "#f"},
      {"(string-prefix? \"\" \"he\")", "#t"},
      {"(string-suffix? \"lo\" \"hello\")", "#t"},
      {"(string-suffix? \"he\" \"hello\")", "#f"},
      {"(string-suffix? \"\" \"\")", "#t"},
      {"(substring? 1 \"a\")", "error: substring? requires strings but was given 1."},
      {"(substring? \"a\" 'b)", "error: substring? requires strings but was given b."},
      {"(string-prefix? 'a \"a\")", "error: string-prefix? requires a string but was given a."},
      {"(string-suffix? \"a\" 2)", "error: string-suffix? requires a string but was given 2."},
  });
}

// Plain comparison goes byte by byte, so "B" (66) sorts before "a" (97), while the ci forms ignore
// case and put it after. A text that is the start of another sorts first. The first byte of é is
// 195, above z at 122; read as a signed char it would be -61 and sort before it. When both
// arguments are wrong, the first one is reported.
TEST_F(StringPrimitives, ComparisonsOrderByUnsignedBytes) {
  ExpectOutcomes({
      {"(string<? \"B\" \"a\")", "#t"},
      {"(string-ci<? \"B\" \"a\")", "#f"},
      {"(string<? \"ab\" \"abc\")", "#t"},
      {"(string<? \"abc\" \"ab\")", "#f"},
      {"(string<=? \"abc\" \"abc\")", "#t"},
      {"(string>=? \"abc\" \"abc\")", "#t"},
      {"(string>? \"b\" \"a\")", "#t"},
      {"(string>? \"a\" \"a\")", "#f"},
      {"(string=? \"a\" \"a\")", "#t"},
      {"(string=? \"a\" \"A\")", "#f"},
      {"(string-ci=? \"ABC\" \"abc\")", "#t"},
      {"(string-ci=? \"ÉTÉ\" \"été\")", "#t"},
      {"(string-ci>? \"b\" \"A\")", "#t"},
      {"(string-ci<=? \"A\" \"a\")", "#t"},
      {"(string-ci>=? \"a\" \"B\")", "#f"},
      // Bytes above 127 sort after ASCII: unsigned, not signed, order.
      {"(string<? \"z\" \"é\")", "#t"},
      {"(string>? \"é\" \"z\")", "#t"},
      {"(string=? \"a\" 'a)", "error: string=? requires a string but was given a."},
      {"(string-ci<? 1 \"a\")", "error: string-ci<? requires a string but was given 1."},
      {"(string>=? \"a\" 2.5)", "error: string>=? requires a string but was given 2.5."},
      {"(string-ci>? 'x 'y)", "error: string-ci>? requires a string but was given x."},
  });
}

// Only the first value in the text is read: "1 2" gives 1 and the rest is ignored. The list (+ 1
// 2) comes back as a list and not as 3.
TEST_F(StringPrimitives, ParseReadsOneValueWithoutEvaluating) {
  ExpectOutcomes({
      {"(parse \"(+ 1 2)\")", "(+ 1 2)"},
      {"(parse \"1 2\")", "1"},
      {"(parse \"\\\"s\\\"\")", "\"s\""},
      {"(parse \"[1 2]\")", "[1 2]"},
      {"(parse 5)", "error: parse requires its argument to be a string but it was 5"},
  });
  // A text with no value in it is not an error but gives nil.
  base::Result<Data*> empty = Evaluate("(parse \"\")");
  EXPECT_TRUE(empty.ok()) << empty.error.message();
  EXPECT_TRUE(NilP(empty.value));
  // A reader failure comes back as the reader's own error.
  EXPECT_EQ(Outcome("(parse \"(1 2\")").rfind("error: ", 0), 0u);
}

TEST_F(StringPrimitives, OnlyParseBypassesTheErrorReport) {
  // With debug-on-error in the interactive loop, a reported failure opens
  // the debugger and then yields nil; parse's failure is a plain error.
  static int debugger_runs = 0;
  // A static keeps its value when the test runs again in the same process, so the count starts
  // over here.
  debugger_runs = 0;
  SetDebugRepl([](SymbolTableFrame*) { ++debugger_runs; });
  DebugOnError.store(true);
  IsInteractive.store(true);
  base::Result<Data*> reported = Evaluate("(string-length 5)");
  base::Result<Data*> plain = Evaluate("(parse 5)");
  // The flags and the hook are global, so they are put back before the first assertion that can
  // leave the test; otherwise later tests would run with the debugger switched on.
  DebugOnError.store(false);
  IsInteractive.store(false);
  SetDebugRepl(nullptr);
  EXPECT_TRUE(reported.ok()) << reported.error.message();
  EXPECT_TRUE(NilP(reported.value));
  // Two evaluations failed but the debugger ran once, so the failure of parse did not open it.
  EXPECT_EQ(debugger_runs, 1);
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error.message().find("parse requires its argument to be a string but it was 5"), std::string::npos);
}

}  // namespace
}  // namespace ostrum

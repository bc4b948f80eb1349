/*
 * Runs the bit and bytearray primitives through the evaluator and compares printed results and
 * exact error texts, so a reworded message fails here. Most cases are rows of source text and
 * expected outcome given to ExpectOutcomes. Where cell identity or sharing matters, the tests keep
 * the cell returned by Bind or Evaluate and inspect it directly. Names are bound in the Global
 * environment that the evaluated text reads, so a binding must be made before the text that uses
 * it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ostrum/primitive.h"
#include "ostrum/prims_text_testing.h"

namespace ostrum {
namespace {

using text_testing::ExpectOutcomes;
using text_testing::Outcome;

// The primitives are initialised before each test, since both the lookups by name and the
// evaluated texts need them in Global.
class BitPrimitives : public ::testing::Test {
 protected:
  void SetUp() override { text_testing::InitPrimitives(); }
};

class BytearrayPrimitives : public ::testing::Test {
 protected:
  void SetUp() override { text_testing::InitPrimitives(); }

  // Binds the name to a new bytearray of the bytes and returns its cell.
  static Data* Bind(std::string_view name, std::vector<std::uint8_t> bytes) {
    // The same cell is bound and returned, so a test can watch through the pointer what evaluated
    // code does to the named value.
    Data* cell = MakeByteArrayCell(bytes);
    Global->BindTo(Intern(name), cell);
    return cell;
  }

  // Gives back the result cell itself, which Outcome's text cannot offer; the tests use it to
  // compare pointers or reach into the bytes. A parse failure is returned without evaluating
  // anything.
  static base::Result<Data*> Evaluate(std::string_view text) {
    base::Result<Data*> parsed = Parse(text);
    if (!parsed.ok()) return parsed;
    return Eval(parsed.value, Global);
  }
};

TEST_F(BitPrimitives, RegistersEveryNameWithItsArity) {
  struct Row {
    const char* name;
    const char* arity;
  } rows[] = {
      {"binary-and", "2"}, {"binary-or", "2"}, {"binary-not", "1"}, {"left-shift", "2"}, {"right-shift", "2"},
  };
  for (const Row& row : rows) {
    PrimitiveFunction* p = PrimitiveOf(Global->ValueOf(Intern(row.name)));
    // A fatal assertion, because the next line dereferences `p`; a name that is not registered as
    // a primitive stops the test here.
    ASSERT_NE(p, nullptr) << row.name;
    EXPECT_EQ(p->NumberOfArgs->view(), row.arity) << row.name;
  }
}

// The rows sit at the edges of the rules. For example, binary-not of 4294967296 keeps bit 32 and
// sets the 32 bits below it, giving 8589934591, and 3 shifted left by 63 loses its upper bit,
// leaving just the sign bit.
TEST_F(BitPrimitives, WorkOnTheUnsigned64BitPatterns) {
  ExpectOutcomes({
      {"(binary-and 12 10)", "8"},
      {"(binary-or 12 10)", "14"},
      {"(binary-and -1 255)", "255"},
      {"(binary-or -9223372036854775808 1)", "-9223372036854775807"},
      {"(binary-not 0)", "4294967295"},
      {"(binary-not 5)", "4294967290"},
      {"(binary-not -1)", "-4294967296"},
      {"(binary-not 4294967295)", "0"},
      {"(binary-not 4294967296)", "8589934591"},
      {"(left-shift 1 0)", "1"},
      {"(left-shift 1 63)", "-9223372036854775808"},
      {"(left-shift 3 63)", "-9223372036854775808"},
      {"(left-shift 1 64)", "0"},
      {"(left-shift 1 100)", "0"},
      {"(left-shift 1 -1)", "0"},
      {"(left-shift 1 -9223372036854775808)", "0"},
      {"(left-shift -1 4)", "-16"},
      {"(right-shift -1 1)", "9223372036854775807"},
      {"(right-shift -8 1)", "9223372036854775804"},
      {"(right-shift -1 63)", "1"},
      {"(right-shift 256 4)", "16"},
      {"(right-shift 256 64)", "0"},
      {"(right-shift 256 -1)", "0"},
  });
}

// Floats with whole values are refused too: 2.0 is not converted to 2.
TEST_F(BitPrimitives, RefuseAnythingButIntegers) {
  ExpectOutcomes({
      {"(binary-and 1.5 1)", "error: Integer expected, received Float 1.5"},
      {"(binary-and 1 \"a\")", "error: Integer expected, received String \"a\""},
      {"(binary-or 'a 2.0)", "error: Integer expected, received Symbol a"},
      {"(binary-not 2.0)", "error: Integer expected, received Float 2.0"},
      {"(left-shift 1 2.0)", "error: Integer expected, received Float 2.0"},
      {"(right-shift #t 1)", "error: Integer expected, received Boolean #t"},
  });
  // An absent operand is named Nil; only the first of two bad operands is
  // named. (The primitive apply hands bodies empty lists for absent values,
  // so the body is called directly here.)
  PrimitiveFunction* and_prim = PrimitiveOf(Global->ValueOf(Intern("binary-and")));
  // Both operands are bad here, an absent one and then a Float, so the message also proves that
  // the first is checked first.
  base::Result<Data*> absent = and_prim->Body(NewListCell(nullptr, NewListCell(MakeFloatCell(2), nullptr)), Global);
  EXPECT_EQ(absent.error.message(), "Integer expected, received Nil ()");
  // Through the evaluator, nil reaches the body as an empty list cell, so the type is named List
  // and not Nil.
  EXPECT_EQ(Outcome("(binary-or nil 1)"), "error: Integer expected, received List ()");
}

TEST_F(BytearrayPrimitives, RegistersEveryNameWithItsArity) {
  struct Row {
    const char* name;
    const char* arity;
  } rows[] = {
      {"list-to-bytearray", "1"}, {"list->bytearray", "1"}, {"bytearray-to-list", "1"},
      {"bytearray->list", "1"},   {"replace-byte", "3"},    {"replace-byte!", "3"},
      {"extract-byte", "2"},      {"append-bytes", "*"},    {"append-bytes!", "*"},
      {"extract-bytes", "3"},
  };
  // Aliases have their own rows, so dropping either spelling of a conversion is noticed.
  for (const Row& row : rows) {
    PrimitiveFunction* p = PrimitiveOf(Global->ValueOf(Intern(row.name)));
    ASSERT_NE(p, nullptr) << row.name;
    EXPECT_EQ(p->NumberOfArgs->view(), row.arity) << row.name;
  }
}

TEST_F(BytearrayPrimitives, ListToBytearrayEvaluatesAndSplicesItsElements) {
  Global->BindTo(Intern("x"), MakeIntegerCell(7));
  Bind("t-inner", {2, 3});
  // This list holds the bytearray cell itself, while the quoted lists below hold the symbol
  // t-inner. Both must splice: one evaluates to itself, the other is looked up.
  Global->BindTo(Intern("t-mixed"), InternalMakeList({MakeIntegerCell(1), Global->ValueOf(Intern("t-inner")),
                                                      MakeIntegerCell(4)}));
  // In these texts [1 2] is a bytearray literal. It may be an element of the list but is refused
  // as the list argument itself.
  ExpectOutcomes({
      {"(list->bytearray '(1 2 255))", "[1 2 255]"},
      {"(list-to-bytearray '(0))", "[0]"},
      {"(list->bytearray t-mixed)", "[1 2 3 4]"},
      {"(list->bytearray '(1 x))", "[1 7]"},
      {"(list->bytearray '(t-inner t-inner))", "[2 3 2 3]"},
      {"(list->bytearray '(1 256))", "error: Byte arrays can only contain bytes, but found 256."},
      {"(list->bytearray '(-1))", "error: Byte arrays can only contain bytes, but found -1."},
      {"(list->bytearray '(1 \"a\"))", "error: Byte arrays can only contain numbers, but found \"a\"."},
      {"(list->bytearray '(1.5))", "error: Byte arrays can only contain numbers, but found 1.5."},
      {"(list->bytearray '())", "error: Argument to list->bytes can not be nil."},
      {"(list->bytearray nil)", "error: Argument to list->bytes can not be nil."},
      {"(list->bytearray 5)", "error: Argument to list->bytes must be a list."},
      {"(list->bytearray [1 2])", "error: Argument to list->bytes must be a list."},
  });
  // A nested list is a call, not a list to flatten: its evaluation fails.
  EXPECT_EQ(Outcome("(list->bytearray '(1 (2 3)))").rfind("error: ", 0), 0u);
}

TEST_F(BytearrayPrimitives, ListToBytearrayEndsOnACyclicList) {
  Data* cycle = InternalMakeList({MakeIntegerCell(1), MakeIntegerCell(2)});
  // Links the second cell back to the first, giving the endless spine 1, 2, 1, 2 and so on. The
  // expected [1 2] shows that each cell contributed once.
  SetCdr(Cdr(cycle), cycle);
  Global->BindTo(Intern("t-cycle"), cycle);
  EXPECT_EQ(Outcome("(list->bytearray t-cycle)"), "[1 2]");
}

TEST_F(BytearrayPrimitives, BytearrayToList) {
  // An Ext Object of another type, with no object behind it. Its type name appears in the message,
  // whereas a plain Integer leaves that place empty.
  Global->BindTo(Intern("t-channel"), MakeExtObjectCell("Channel", nullptr));
  Bind("t-empty", {});
  ExpectOutcomes({
      {"(bytearray->list [10 20])", "(10 20)"},
      {"(bytearray-to-list [0 255])", "(0 255)"},
      {"(bytearray->list t-empty)", "()"},
      {"(bytearray->list 5)", "error: Bytearray object should return []byte but returned ."},
      {"(bytearray->list t-channel)", "error: Bytearray object should return []byte but returned Channel."},
  });
}

TEST_F(BytearrayPrimitives, ReplaceByteCopiesAndReplaceByteBangChangesInPlace) {
  Data* b = Bind("b", {1, 2, 3});
  EXPECT_EQ(Outcome("(replace-byte b 0 9)"), "[9 2 3]");
  // The cell is read again after the copying form, since the printed result alone would not reveal
  // a change to the argument.
  EXPECT_EQ(String(b), "[1 2 3]");

  // Fetched before the change, so it stands for another holder of the same cell.
  Data* alias = Global->ValueOf(Intern("b"));
  base::Result<Data*> changed = Evaluate("(replace-byte! b 2 255)");
  ASSERT_TRUE(changed.ok()) << changed.error.message();
  // Pointer equality: the in-place form must return its argument, not an equal copy.
  EXPECT_EQ(changed.value, b);
  EXPECT_EQ(String(alias), "[1 2 255]");

  // Used with replace-byte! below, whose message still says replace-byte because both forms share
  // their checks.
  Global->BindTo(Intern("t-process"), MakeExtObjectCell("Process", nullptr));
  ExpectOutcomes({
      {"(replace-byte [1 2 3] 3 0)",
       "error: replace-byte index was out of range. Was 3 but bytearray has length of 3."},
      {"(replace-byte [1 2 3] -1 0)", "error: replace-byte index was out of range: -1."},
      {"(replace-byte [1 2 3] 0 256)", "error: replace-byte value was not a byte. Was 256."},
      {"(replace-byte [1 2 3] 0 -1)", "error: replace-byte value was not a byte. Was -1."},
      {"(replace-byte [1 2 3] 1.0 0)", "error: Bytearray index should be an integer."},
      {"(replace-byte [1 2 3] 0 1.0)", "error: Bytearray value should be an integer."},
      {"(replace-byte [1 2 3] 5 300)",
       "error: replace-byte index was out of range. Was 5 but bytearray has length of 3."},
      {"(replace-byte 5 0 0)", "error: replace-byte expects a bytearray as it's first argument but received ."},
      {"(replace-byte! t-process 0 0)",
       "error: replace-byte expects a bytearray as it's first argument but received Process."},
      {"(replace-byte [] 0 0)", "error: replace-byte index was out of range. Was 0 but bytearray has length of 0."},
  });
  // A failing replace-byte! leaves the bytearray as it was.
  EXPECT_EQ(Outcome("(replace-byte! b 1 999)"), "error: replace-byte value was not a byte. Was 999.");
  // The index 1 was valid and only the value 999 failed, so unchanged bytes show that the write
  // waits for the last check.
  EXPECT_EQ(String(b), "[1 2 255]");
}

TEST_F(BytearrayPrimitives, ExtractByteAndExtractBytes) {
  // Bound to show that even start 0 with count 0 is refused on an empty bytearray, while a count
  // of 0 from a valid start gives [].
  Bind("t-empty", {});
  ExpectOutcomes({
      {"(extract-byte [5 6 7] 2)", "7"},
      {"(extract-byte [5 6 255] 2)", "255"},
      {"(extract-byte [5 6 7] 3)", "error: extract-byte index was out of range. Was 3 but bytearray has length of 3."},
      {"(extract-byte [5 6 7] -1)", "error: extract-byte index was out of range: -1."},
      {"(extract-byte [5 6 7] 1.0)", "error: Bytearray index should be a number."},
      {"(extract-byte '(1) 0)", "error: Bytearray object should return []byte but returned ."},
      {"(extract-bytes [1 2 3 4] 1 2)", "[2 3]"},
      {"(extract-bytes [1 2 3 4] 0 4)", "[1 2 3 4]"},
      {"(extract-bytes [1 2 3] 1 0)", "[]"},
      {"(extract-bytes [1 2 3] 2 2)",
       "error: extract-bytes final index was out of range.  Was 3 but bytearray has length of 3."},
      {"(extract-bytes [1 2 3] 3 0)",
       "error: extract-bytes index was out of range. Was 3 but bytearray has length of 3."},
      {"(extract-bytes [1 2 3] -1 1)",
       "error: extract-bytes index was out of range. Was -1 but bytearray has length of 3."},
      {"(extract-bytes t-empty 0 0)",
       "error: extract-bytes index was out of range. Was 0 but bytearray has length of 0."},
      {"(extract-bytes [1 2 3] 0 1.5)", "error: Number to extract must be a number, but was Float."},
      {"(extract-bytes [1 2 3] 0 \"2\")", "error: Number to extract must be a number, but was String."},
      {"(extract-bytes [1 2 3] 0 -1)", "error: Number to extract can not be negative."},
      {"(extract-bytes [1 2 3] 'a 1)", "error: Bytearray index should be a number."},
      {"(extract-bytes 5 0 1)", "error: Bytearray object should return []byte but returned ."},
      // A huge count cannot overflow the bound check.
      {"(extract-bytes [1 2 3] 2 9223372036854775807)",
       "error: extract-bytes final index was out of range.  Was 9223372036854775808 but bytearray has length of 3."},
  });
}

TEST_F(BytearrayPrimitives, ExtractBytesMakesACopy) {
  Data* b = Bind("b", {1, 2, 3, 4});
  base::Result<Data*> part = Evaluate("(extract-bytes b 1 2)");
  ASSERT_TRUE(part.ok()) << part.error.message();
  ASSERT_TRUE(IsByteArray(part.value));
  // Writes straight into the extracted bytes. If the part shared storage with `b`, its second byte
  // would now read 99.
  ByteArrayOf(part.value)->bytes[0] = 99;
  EXPECT_EQ(String(b), "[1 2 3 4]");
}

TEST_F(BytearrayPrimitives, AppendBytesTakesBytesListsAndBytearrays) {
  // Needed by the row with 'x: the quote yields the symbol as the argument, and the append then
  // evaluates that symbol to 7.
  Global->BindTo(Intern("x"), MakeIntegerCell(7));
  Data* b = Bind("b", {1});
  ExpectOutcomes({
      {"(append-bytes [1] 2)", "[1 2]"},
      {"(append-bytes [1] 2 3)", "[1 2 3]"},
      {"(append-bytes [1] '(2 3))", "[1 2 3]"},
      {"(append-bytes [1] [2 3])", "[1 2 3]"},
      {"(append-bytes [1] 2 [3 4])", "[1 2 3 4]"},
      {"(append-bytes [] [])", "[]"},
      {"(append-bytes [1] 'x)", "[1 7]"},
      {"(append-bytes b b)", "[1 1]"},
      {"(append-bytes [1])", "error: Argument to list->bytes can not be nil."},
      {"(append-bytes [1] '())", "error: Argument to list->bytes can not be nil."},
      {"(append-bytes [1] 256)", "error: Byte arrays can only contain bytes, but found 256."},
      {"(append-bytes [1] 2 \"a\")", "error: Byte arrays can only contain numbers, but found \"a\"."},
      {"(append-bytes 5 1)", "error: append-bytes extects first argument to be a bytearray, but was ."},
      {"(append-bytes)", "error: append-bytes extects first argument to be a bytearray, but was ."},
      {"(append-bytes! 5 1)", "error: append-bytes extects first argument to be a bytearray, but was ."},
  });
  // `b` was both arguments of one append-bytes row above, and must still hold its single byte.
  EXPECT_EQ(String(b), "[1]");
}

TEST_F(BytearrayPrimitives, AppendBytesBangLengthensTheSharedBytearray) {
  Data* b = Bind("b", {1, 2});
  // Two names now hold one cell, so the longer content must be visible through the name the call
  // did not mention.
  Global->BindTo(Intern("alias"), b);
  base::Result<Data*> appended = Evaluate("(append-bytes! b 9)");
  ASSERT_TRUE(appended.ok()) << appended.error.message();
  // The cell stays the same although its bytes have grown; later appends in this test rely on
  // that.
  EXPECT_EQ(appended.value, b);
  EXPECT_EQ(Outcome("alias"), "[1 2 9]");
  EXPECT_EQ(Outcome("(append-bytes! b 1 300)"), "error: Byte arrays can only contain bytes, but found 300.");
  // The byte 1 was accepted before 300 failed. It went only into the temporary addition, so
  // nothing of the failed call remains.
  EXPECT_EQ(String(b), "[1 2 9]");
  // Appending to itself must double the three old bytes exactly once, which works because the
  // addition is copied before the new array is installed.
  EXPECT_EQ(Outcome("(append-bytes! b b)"), "[1 2 9 1 2 9]");
}

TEST_F(BytearrayPrimitives, GrowthIsCapped) {
  // Half the cap, so two of these fill it exactly: 2^25 + 2^25 = 2^26 = 67108864.
  std::vector<std::uint8_t> big(std::size_t{1} << 25, 7);  // 32 MiB
  Bind("t-big", big);
  // Exactly at the cap is allowed; one byte more is refused.
  base::Result<Data*> full = Evaluate("(append-bytes t-big t-big)");
  ASSERT_TRUE(full.ok()) << full.error.message();
  // Checks the size directly, because printing 64 MiB of bytes would be wasteful.
  EXPECT_EQ(ByteArrayOf(full.value)->bytes.size(), std::size_t{1} << 26);
  // The addition is 2^25 + 1 bytes, within the cap by itself; the refusal comes when it is weighed
  // against the first argument.
  EXPECT_EQ(Outcome("(append-bytes t-big t-big 1)"), "error: Byte arrays can hold at most 67108864 bytes.");
  // Here the addition alone reaches the cap and is still accepted by CollectBytes, leaving no room
  // for the first argument.
  EXPECT_EQ(Outcome("(append-bytes t-big '(t-big t-big))"), "error: Byte arrays can hold at most 67108864 bytes.");
  // The two splices fill the cap, so this row reaches the separate check made before a single byte
  // is pushed.
  EXPECT_EQ(Outcome("(list->bytearray '(t-big t-big 1))"), "error: Byte arrays can hold at most 67108864 bytes.");
}

}  // namespace
}  // namespace ostrum

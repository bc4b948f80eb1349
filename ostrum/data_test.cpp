/*
 * Checks cell size, the two forms of nil, truth values, conversions, naked symbols and in-place
 * changes. Every test uses the DataTest fixture, whose SetUp calls Initialize first. Several tests
 * go through a table of rows, each with its own expected result. Equality checks between two cells
 * compare addresses, not contents.
 */
#include "ostrum/data.h"

#include <gc/gc.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ostrum/frame.h"
#include "ostrum/interpreter.h"
#include "ostrum/lists.h"
#include "ostrum/testing_cells.h"

namespace ostrum {
namespace {

using namespace ostrum::testing;

class DataTest : public ::testing::Test {
 protected:
  void SetUp() override { Initialize(); }
};

TEST_F(DataTest, NumberCellsTakeHalfACellAndKeepTheirValues) {
  // Neighbouring number cells share no bytes: each keeps the extreme values
  // written into the last bytes of its own.
  std::vector<Data*, base::gc::Allocator<Data*>> cells;
  // All cells are made before one is read, so a later cell that overwrote its neighbour would
  // show. Integers land at even indexes and floats at odd ones.
  for (int i = 0; i < 1000; ++i) {
    cells.push_back(MakeIntegerCell(i % 2 == 0 ? std::numeric_limits<std::int64_t>::min() : -1));
    cells.push_back(MakeFloatCell(-std::numeric_limits<float>::max()));
  }
  for (std::size_t i = 0; i < cells.size(); i += 2) {
    EXPECT_EQ(GC_size(cells[i]), 16u);
    EXPECT_EQ(GC_size(cells[i + 1]), 16u);
    EXPECT_EQ(TagOf(cells[i]), IntegerType);
    // i / 2 gives back the round that made the cell: i = 6 comes from round 3, which is odd and
    // stored -1.
    EXPECT_EQ(cells[i]->integer, (i / 2) % 2 == 0 ? std::numeric_limits<std::int64_t>::min() : -1);
    EXPECT_EQ(TagOf(cells[i + 1]), FloatType);
    EXPECT_EQ(cells[i + 1]->real, -std::numeric_limits<float>::max());
  }
}

TEST_F(DataTest, NilHasTwoFormsAndPairsOfAbsentCellsAreNil) {
  // The absent element is stored as an empty list cell, so the outer cell has a car and is not
  // nil.
  Data* one_absent_element = ArrayToList(std::vector<Data*>{nullptr});
  struct Row {
    const char* what;
    Data* cell;
    bool nil;
  } rows[] = {
      {"absent cell", nullptr, true},
      {"empty list cell", NewEmptyList(), true},
      {"pair of two absent cells", NewAlistPairCell(nullptr, nullptr), true},
      {"alist cell of two absent cells", NewAlistCell(nullptr, nullptr), true},
      {"(()) from one absent element", one_absent_element, false},
      {"integer 0", I(0), false},
      {"empty string", Str(""), false},
      {"false", LispFalse, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(NilP(row.cell), row.nil) << row.what;
    EXPECT_EQ(NotNilP(row.cell), !row.nil) << row.what;
  }
}

TEST_F(DataTest, ArrayToListStoresEmptyListsForAbsentElements) {
  Data* empty = ArrayToList({});
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(NilP(empty));

  Data* one = ArrayToList(std::vector<Data*>{nullptr});
  ASSERT_TRUE(NotNilP(one));
  EXPECT_NE(Car(one), nullptr);
  EXPECT_TRUE(NilP(Car(one)));
  EXPECT_EQ(Cdr(one), nullptr);

  Data* tail = I(9);
  // With nothing to put in front, the tail itself comes back, not a copy.
  EXPECT_EQ(ArrayToListWithTail({}, tail), tail);
  Data* dotted = ArrayToListWithTail(std::vector<Data*>{I(1)}, tail);
  EXPECT_EQ(Cdr(dotted), tail);
}

// False is a value and not nil, yet counts as false; zeros, the empty string and an empty frame
// count as true, unlike zero in C.
TEST_F(DataTest, TruthinessOnlyNilAndFalseAreFalse) {
  struct Row {
    const char* what;
    Data* cell;
    bool truth;
  } rows[] = {
      {"absent", nullptr, false},
      {"empty list", NewEmptyList(), false},
      {"#f", LispFalse, false},
      {"#t", LispTrue, true},
      {"0", I(0), true},
      {"0.0", F(0.0f), true},
      {"empty string", Str(""), true},
      {"empty frame", MakeFrameCell(FrameMap::New()), true},
  };
  for (const Row& row : rows) EXPECT_EQ(BooleanValue(row.cell), row.truth) << row.what;
  EXPECT_EQ(BooleanCellFor(true), LispTrue);
  EXPECT_EQ(BooleanCellFor(false), LispFalse);
}

// 1e30 lies beyond 2^63, about 9.2e18, and so saturates, while -2^63 is exactly the smallest
// integer and converts without being clamped. The String "12" gives 0 because text is not parsed.
TEST_F(DataTest, IntegerOfTruncatesAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Row {
    Data* cell;
    std::int64_t expected;
  } rows[] = {
      {I(-7), -7},
      {F(2.9f), 2},
      {F(-2.9f), -2},
      {F(std::nanf("")), 0},
      {F(std::numeric_limits<float>::infinity()), kMax},
      {F(-std::numeric_limits<float>::infinity()), kMin},
      {F(1e30f), kMax},
      {F(-1e30f), kMin},
      {F(-9223372036854775808.0f), kMin},
      {Str("12"), 0},
      {nullptr, 0},
  };
  for (const Row& row : rows) EXPECT_EQ(IntegerOf(row.cell), row.expected) << FloatOf(row.cell);
}

TEST_F(DataTest, FloatOfRoundsIntegersToSinglePrecision) {
  // 16777217 is 2^24 + 1, which a float's 24-bit significand cannot hold; the tie rounds to the
  // even neighbour, 16777216.
  EXPECT_EQ(FloatOf(I(16777217)), 16777216.0f);
  EXPECT_EQ(FloatOf(F(0.5f)), 0.5f);
  EXPECT_EQ(FloatOf(Str("1")), 0.0f);
}

TEST_F(DataTest, TypeNamesAndAccessorsOfTheWrongTypeGiveDefaults) {
  EXPECT_EQ(TypeName(ListType), "List");
  EXPECT_EQ(TypeName(AlistCellType), "Association List Cell");
  EXPECT_EQ(TypeName(ExtObjectType), "Ext Object");
  EXPECT_EQ(TypeName(PortType), "Port");
  EXPECT_EQ(TypeName(16), "Unknown");
  EXPECT_EQ(TagOf(nullptr), NilType);
  EXPECT_EQ(TextOf(I(1)), "");
  EXPECT_EQ(FrameOf(I(1)), nullptr);
  EXPECT_EQ(ConsValue(I(1)), nullptr);
  EXPECT_EQ(Car(I(1)), nullptr);
  EXPECT_EQ(ExtTypeOf(Str("x")), "");
}

TEST_F(DataTest, NakedSymbols) {
  EXPECT_TRUE(NakedP(S("color:")));
  EXPECT_FALSE(NakedP(S("color")));
  EXPECT_FALSE(NakedP(S("")));
  EXPECT_FALSE(NakedP(Str("color:")));
  // Holds only if interning one name twice gives the same cell, as the addresses are compared.
  EXPECT_EQ(NakedSymbolFrom(Str("size")), S("size:"));
  EXPECT_EQ(NakedSymbolFrom(S("size")), S("size:"));
  EXPECT_EQ(NakedSymbolFrom(I(3)), S(":"));
  EXPECT_EQ(NakedSymbolWithName("a"), S("a:"));
}

TEST_F(DataTest, StringCellsChangeTheirTextInPlace) {
  Data* s = Str("before");
  Data* holder = L({s});
  SetStringText(s, "after");
  // Read through the list to show that the cell kept its identity and only its text was replaced.
  EXPECT_EQ(TextOf(Car(holder)), "after");
}

TEST_F(DataTest, ByteArraysAreExtObjectsOfTheirOwnType) {
  std::uint8_t bytes[] = {1, 2, 255};
  Data* array = MakeByteArrayCell(bytes);
  EXPECT_TRUE(IsByteArray(array));
  EXPECT_EQ(ExtTypeOf(array), "[]byte");
  EXPECT_EQ(Length(array), 3);
  // The kind alone decides; the null object is not looked at.
  EXPECT_FALSE(IsByteArray(MakeExtObjectCell("Process", nullptr)));
}

}  // namespace
}  // namespace ostrum

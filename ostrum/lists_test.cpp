/*
 * Exercises the list operations by building small structures from the cell helpers, running an
 * operation and comparing printed text, numbers or cell pointers. Text comparisons show contents
 * and order, and go through the printer, so a change in its output can fail tests here too.
 * Pointer comparisons pin down sharing: whether a result is the very cell handed in, a cell linked
 * into it, or a fresh one. Cyclic data starts as a proper list and is closed with SetCdr or
 * SetCar. Tests of in-place operations keep using the changed list, so the order of their
 * statements matters.
 */
#include "ostrum/lists.h"

#include <gtest/gtest.h>

#include "ostrum/frame.h"
#include "ostrum/interpreter.h"
#include "ostrum/printer.h"
#include "ostrum/testing_cells.h"

namespace ostrum {
namespace {

using namespace ostrum::testing;

class ListsTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so Initialize runs again before every test
  // body and has to tolerate repeated calls in one process.
  void SetUp() override { Initialize(); }
};

// Sets the slots in the order written. Equality must not depend on that order: the row "frames in
// other order" builds the same two slots both ways round and expects them equal.
Data* Frame(std::initializer_list<std::pair<const char*, Data*>> slots) {
  FrameMap* frame = FrameMap::New();
  for (const auto& [name, value] : slots) frame->Set(name, value);
  return MakeFrameCell(frame);
}

TEST_F(ListsTest, IsEqualFollowsItsRulesIncludingTheAsymmetries) {
  Data* a = S("a");
  Data* b = S("b");
  Data* alist = AL({{a, I(1)}, {b, I(2)}});
  // Holds the pairs of the alist above in the opposite order. With the alist on the left the two
  // are equal, so order does not count there; with this list on the left they are not. Swapping d
  // and o in a row can therefore change its expected result.
  Data* list_of_pairs = L({Pair(b, I(2)), Pair(a, I(1))});
  std::uint8_t bytes[] = {1, 2};
  struct Row {
    const char* what;
    Data* d;
    Data* o;
    bool equal;
  } rows[] = {
      {"absent vs empty list", nullptr, NewEmptyList(), false},
      {"empty list vs absent", NewEmptyList(), nullptr, false},
      {"two empty lists", NewEmptyList(), NewEmptyList(), true},
      {"1 vs 1.0", I(1), F(1.0f), false},
      {"0.1 vs 0.1", F(0.1f), F(0.1f), true},
      {"NaN vs NaN", F(std::nanf("")), F(std::nanf("")), false},
      {"alist vs list of the same pairs", alist, list_of_pairs, true},
      {"list of pairs vs alist", list_of_pairs, alist, false},
      {"(1 . 2) vs (1 . 2)", Dotted({I(1)}, I(2)), Dotted({I(1)}, I(2)), true},
      {"(1 . 2) vs (1 . 3)", Dotted({I(1)}, I(2)), Dotted({I(1)}, I(3)), false},
      {"(1) vs (1 . 2)", L({I(1)}), Dotted({I(1)}, I(2)), false},
      {"(1 2) vs (1 2 3)", L({I(1), I(2)}), L({I(1), I(2), I(3)}), false},
      {"nested lists", L({L({I(1), Str("x")}), S("q")}), L({L({I(1), Str("x")}), S("q")}), true},
      {"strings", Str("abc"), Str("abc"), true},
      {"string vs symbol", Str("abc"), S("abc"), false},
      {"bytearrays", MakeByteArrayCell(bytes), MakeByteArrayCell(bytes), true},
      {"frames in other order", Frame({{"a:", I(1)}, {"b:", I(2)}}), Frame({{"b:", I(2)}, {"a:", I(1)}}), true},
      {"frame with an extra slot", Frame({{"a:", I(1)}}), Frame({{"a:", I(1)}, {"b:", I(2)}}), false},
      {"pair vs list", Pair(a, I(1)), Dotted({a}, I(1)), true},
      {"list vs pair", Dotted({a}, I(1)), Pair(a, I(1)), false},
  };
  for (const Row& row : rows) EXPECT_EQ(IsEqual(row.d, row.o), row.equal) << row.what;
}

// An atom in the tail is not counted, so (1 2 . 3) has length 2. A pair counts 0 although a
// one-cell dotted list with the same parts counts 1, which means the kind of cell decides and not
// its printed form.
TEST_F(ListsTest, LengthCountsListCellsFramesAndBytes) {
  std::uint8_t bytes[] = {1, 2, 3, 4, 5};
  struct Row {
    const char* what;
    Data* cell;
    std::int64_t length;
  } rows[] = {
      {"(1 2 . 3)", Dotted({I(1), I(2)}, I(3)), 2},
      {"(1 2 3)", L({I(1), I(2), I(3)}), 3},
      {"empty list", NewEmptyList(), 0},
      {"absent", nullptr, 0},
      {"frame of three", Frame({{"a:", I(1)}, {"b:", I(1)}, {"c:", I(1)}}), 3},
      {"bytearray of five", MakeByteArrayCell(bytes), 5},
      {"string", Str("abc"), 0},
      {"number", I(4), 0},
      {"pair", Pair(S("a"), I(1)), 0},
      {"alist of two", AL({{S("a"), I(1)}, {S("b"), I(2)}}), 2},
  };
  for (const Row& row : rows) EXPECT_EQ(Length(row.cell), row.length) << row.what;
}

TEST_F(ListsTest, PositionalAccess) {
  Data* list = L({I(1), I(2), I(3)});
  // Reading at position 0 finds nothing, unlike NthCell and SetNth, where 0 and below mean the
  // first cell.
  EXPECT_EQ(Nth(list, 0), nullptr);
  EXPECT_EQ(IntegerOf(Nth(list, 1)), 1);
  EXPECT_EQ(IntegerOf(Nth(list, 3)), 3);
  EXPECT_EQ(Nth(list, 4), nullptr);
  EXPECT_EQ(Third(L({I(1), I(2)})), nullptr);
  // The 3 here is the tail of the second cell, not the car of a third one, so position 3 is
  // absent.
  EXPECT_EQ(Nth(Dotted({I(1), I(2)}, I(3)), 3), nullptr);
  // The path is applied from its right end: "d" gives (2 3), then "a" gives 2, the same as Cadr.
  EXPECT_EQ(IntegerOf(WalkList(list, "ad")), 2);
  EXPECT_EQ(IntegerOf(Caddr(list)), 3);
  EXPECT_EQ(WalkList(I(1), "a"), nullptr);
  EXPECT_EQ(WalkList(list, "x"), nullptr);
  // One unknown letter makes the whole result absent, even next to a valid step.
  EXPECT_EQ(WalkList(list, "ax"), nullptr);
}

TEST_F(ListsTest, ToArrayVisitsAnAtomTailAsAnAbsentElement) {
  CellVector cars = ToArray(Dotted({I(1)}, I(2)));
  ASSERT_EQ(cars.size(), 2u);
  EXPECT_EQ(IntegerOf(cars[0]), 1);
  EXPECT_EQ(cars[1], nullptr);
  EXPECT_TRUE(ToArray(NewEmptyList()).empty());
}

TEST_F(ListsTest, CopyRebuildsAlistsAndSharesAtoms) {
  Data* a = S("a");
  Data* b = S("b");
  // The copied alist comes out in reverse, as its entries are put in front one by one. With a
  // repeated key the later value replaces the earlier one in its place: a=1, b=2, a=3 gives b=2 in
  // front of a=3.
  EXPECT_EQ(String(Copy(AL({{a, I(1)}, {b, I(2)}}))), "((b . 2) (a . 1))");
  EXPECT_EQ(String(Copy(AL({{a, I(1)}, {b, I(2)}, {a, I(3)}}))), "((b . 2) (a . 3))");

  Data* text = Str("s");
  Data* inner = L({I(1)});
  Data* list = L({text, a, inner});
  Data* copy = Copy(list);
  EXPECT_TRUE(IsEqual(list, copy));
  EXPECT_NE(copy, list);
  // Strings and symbols stay the same cells in the copy, while the nested list is rebuilt. A
  // caller that changes the copy's inner list leaves the original's alone.
  EXPECT_EQ(Car(copy), text);
  EXPECT_EQ(Cadr(copy), a);
  EXPECT_NE(Caddr(copy), inner);

  Data* empty = NewEmptyList();
  // An empty list has nothing to rebuild, so the same cell comes back and callers can't count on a
  // fresh one.
  EXPECT_EQ(Copy(empty), empty);
  Data* frame = Frame({{"x:", L({I(1)})}});
  Data* frame_copy = Copy(frame);
  EXPECT_NE(FrameOf(frame_copy), FrameOf(frame));
  EXPECT_NE(FrameOf(frame_copy)->Get("x:"), FrameOf(frame)->Get("x:"));
  EXPECT_TRUE(IsEqual(frame, frame_copy));
}

TEST_F(ListsTest, AssociationListOperations) {
  Data* a = S("a");
  Data* b = S("b");
  Data* c = S("c");
  // Here the first value of a repeated key wins, so a keeps 1, whereas Copy of an alist with a
  // repeated key keeps the last.
  EXPECT_EQ(String(Alist(L({Pair(a, I(1)), Pair(b, I(2)), Pair(a, I(3))}))), "((b . 2) (a . 1))");

  base::Result<Data*> removed = Dissoc(b, AL({{a, I(1)}, {b, I(2)}, {c, I(3)}}));
  ASSERT_TRUE(removed.ok());
  // The remaining entries come back in reverse order, c before a.
  EXPECT_EQ(String(removed.value), "((c . 3) (a . 1))");

  Data* bad = L({Pair(a, I(1)), I(5)});
  // The key matches the first pair, yet the 5 behind it still makes the call fail: Dissoc has to
  // go through the rest of the list to build its result, so it meets the bad element.
  base::Result<Data*> refused = Dissoc(a, bad);
  EXPECT_EQ(refused.value, nullptr);
  EXPECT_EQ(refused.error.message(), "An alist MUST be made of pairs.");
  // The lookup stops at the first match, so a bad element after it is unseen.
  base::Result<Data*> found = Assoc(a, bad);
  EXPECT_TRUE(found.ok());
  EXPECT_EQ(IntegerOf(Cdr(found.value)), 1);
  EXPECT_EQ(Assoc(b, bad).error.message(), "An alist MUST be made of pairs.");

  Data* alist = AL({{a, I(1)}, {b, I(2)}});
  // Keeps a second reference to the alist, to show that Acons on an existing key changes the entry
  // in place. Other holders see the 9, and the length stays 2. For a new key the caller must take
  // the returned head.
  Data* holder = L({alist});
  EXPECT_EQ(Acons(a, I(9), alist), alist);
  EXPECT_EQ(String(Car(holder)), "((a . 9) (b . 2))");
  EXPECT_EQ(Length(alist), 2);
  Data* grown = Acons(c, I(3), alist);
  EXPECT_EQ(String(grown), "((c . 3) (a . 9) (b . 2))");
}

TEST_F(ListsTest, AssocWithAnIntegerKeyComparesEveryKindOfKey) {
  // Keys of every kind before the one looked up; the answer is the first
  // pair whose key IsEqual to the integer, the same cell or another.
  Data* seven = I(7);
  // The symbol, the string "7", the float 7.0 and the missing key must all be passed over. The
  // values number the entries, so "(7 . 6)" proves that the sixth pair was found and not the equal
  // key in the seventh.
  Data* table = L({Pair(S("seven"), I(1)), Pair(Str("7"), I(2)), Pair(F(7.0f), I(3)), Pair(nullptr, I(4)),
                   Pair(I(6), I(5)), Pair(seven, I(6)), Pair(I(7), I(7)), Pair(I(-7), I(8))});
  struct Row {
    Data* key;
    const char* found;  // the pair, or "absent"
  } rows[] = {
      {I(7), "(7 . 6)"}, {seven, "(7 . 6)"}, {I(6), "(6 . 5)"}, {I(-7), "(-7 . 8)"}, {I(8), "absent"},
  };
  for (const Row& row : rows) {
    base::Result<Data*> found = Assoc(row.key, table);
    ASSERT_TRUE(found.ok()) << String(row.key);
    // A lookup without a match is a success with a null value, so null has to be told apart before
    // printing.
    EXPECT_EQ(found.value == nullptr ? "absent" : String(found.value), row.found) << String(row.key);
  }
  // A cyclic spine ends the walk once every cell is seen, and a bad element
  // is found on the way whatever the key.
  Data* cyclic = L({Pair(I(1), I(1)), Pair(I(2), I(2)), Pair(I(3), I(3))});
  SetCdr(Cddr(cyclic), cyclic);
  EXPECT_EQ(Assoc(I(9), cyclic).value, nullptr);
  EXPECT_EQ(String(Assoc(I(3), cyclic).value), "(3 . 3)");
  Data* bad = L({Pair(I(1), I(1)), I(5), Pair(I(2), I(2))});
  EXPECT_EQ(IntegerOf(Cdr(Assoc(I(1), bad).value)), 1);
  EXPECT_EQ(Assoc(I(2), bad).error.message(), "An alist MUST be made of pairs.");
}

// The integer-key walk leaves its quick loop wherever a table stops looking
// like the one it started as; the lookup must answer as if it had never
// been in it.
TEST_F(ListsTest, AssocWithAnIntegerKeyAnswersTheSameWhereverTheTableChangesShape) {
  // Builds the entry as a list cell with the value in its cdr. Pair gives another kind of cell
  // that prints the same, and the rows below mix both on purpose.
  auto list_pair = [](Data* key, Data* value) { return Dotted({key}, value); };
  // A table of n entries (i . i) after the given head, made cell by cell so
  // that it can be longer than any literal.
  auto long_table = [](std::int64_t n, Data* tail) {
    Data* table = tail;
    // Counts down because each entry goes in front, leaving key 0 at the head: n = 3 gives keys 0,
    // 1, 2 and then the given tail. Prepending also avoids walking to the end for each new entry.
    for (std::int64_t i = n - 1; i >= 0; --i) table = NewListCell(Dotted({I(i)}, I(i)), table);
    return table;
  };
  // Serves as the tail of a spine that begins with list cells, so the kind of spine cell changes
  // midway while the key 3 lies beyond the change.
  Data* alist_tail = AL({{I(3), I(30)}});
  Data* float_one = F(1.0f);  // its value's bits read as an integer: 1065353216
  struct Row {
    const char* what;
    Data* table;
    std::int64_t key;
    const char* found;  // the pair, "absent", or "!" and the error
  } rows[] = {
      {"spine of another kind further on", Dotted({list_pair(I(1), I(10)), list_pair(I(2), I(20))}, alist_tail), 3,
       "(3 . 30)"},
      {"pairs of another kind further on", L({list_pair(I(1), I(10)), Pair(I(2), I(20)), list_pair(I(3), I(30))}), 3,
       "(3 . 30)"},
      {"an empty list among the pairs", L({list_pair(I(1), I(10)), nullptr, list_pair(I(3), I(30))}), 3, "(3 . 30)"},
      {"a missing key before a 0", L({list_pair(nullptr, I(10)), list_pair(I(0), I(20))}), 0, "(0 . 20)"},
      {"false before a 0", L({list_pair(LispFalse, I(10)), list_pair(I(0), I(20))}), 0, "(0 . 20)"},
      {"a float whose bits are the key", L({list_pair(float_one, I(10)), list_pair(I(1065353216), I(20))}),
       1065353216, "(1065353216 . 20)"},
      {"a dotted end", Dotted({list_pair(I(1), I(10))}, I(3)), 3, "absent"},
      {"a bad element after a shape change", L({list_pair(I(1), I(10)), Pair(I(2), I(20)), I(5)}), 3,
       "!An alist MUST be made of pairs."},
      {"past the quick walk's budget", long_table(70000, nullptr), 69999, "(69999 . 69999)"},
      {"absent from a long table", long_table(70000, nullptr), 70000, "absent"},
      {"a bad element past the budget", long_table(70000, L({I(5)})), 70000, "!An alist MUST be made of pairs."},
  };
  for (const Row& row : rows) {
    base::Result<Data*> found = Assoc(I(row.key), row.table);
    // The error is tested first, since a null value by itself stands for "absent".
    std::string answer = !found.ok() ? "!" + found.error.message()
                         : found.value == nullptr ? "absent"
                                                  : String(found.value);
    EXPECT_EQ(answer, row.found) << row.what;
  }
  // A long cyclic spine without the key: the walk ends after the quick
  // loop's budget, still having seen every pair first.
  Data* cyclic = long_table(1000, nullptr);
  // The last cell must be found while the table still ends in nil; once the cycle is closed this
  // loop would not stop.
  Data* last = cyclic;
  while (Cdr(last) != nullptr) last = Cdr(last);
  SetCdr(last, cyclic);
  EXPECT_EQ(Assoc(I(1000), cyclic).value, nullptr);
  // Keys run from 0 to 999, so 999 sits in the last cell before the spine leads back to the head.
  EXPECT_EQ(String(Assoc(I(999), cyclic).value), "(999 . 999)");
}

TEST_F(ListsTest, InPlaceChanges) {
  Data* list = L({I(1), I(2), I(3)});
  Data* second = Cdr(list);
  // Removing the first element only returns the next cell. The caller's variable still points at
  // the old head, so list remains (1 2 3) and the next call can remove the 2 from its middle.
  EXPECT_EQ(RemoveFromListBang(list, I(1)), second);
  EXPECT_EQ(Cdr(list), second);  // the first cell stays linked
  EXPECT_EQ(String(RemoveFromListBang(list, I(2))), "(1 3)");
  EXPECT_EQ(String(RemoveFromListBang(list, I(7))), "(1 3)");

  Data* dotted = Dotted({I(1)}, I(2));
  // SetNth returns the value even when no cell has that position: the tail atom of (1 . 2) is not
  // replaced, and position 9 does not lengthen the list.
  EXPECT_EQ(IntegerOf(SetNth(dotted, 2, I(5))), 5);
  EXPECT_EQ(String(dotted), "(1 . 2)");
  EXPECT_EQ(IntegerOf(SetNth(list, 9, I(5))), 5);
  SetNth(list, 2, I(8));
  EXPECT_EQ(String(list), "(1 8)");

  EXPECT_EQ(String(AppendBang(list, I(4))), "(1 8 4)");
  EXPECT_EQ(String(AppendBang(NewEmptyList(), I(4))), "(4)");
  // An empty list cell in the last cdr ends the list just as nil does, so the new cell takes its
  // place.
  Data* ended_by_empty = NewListCell(I(1), NewEmptyList());
  EXPECT_EQ(String(AppendBang(ended_by_empty, I(2))), "(1 2)");
  Data* other = L({I(5)});
  // The list has three cells by now, (1 8 4), so three cdrs lead to the appended list itself. It
  // is linked and not copied, and later changes to other show in list.
  EXPECT_EQ(Cdddr(AppendBangList(list, other)), other);
  EXPECT_EQ(AppendBangList(nullptr, other), other);

  Data* original = L({L({I(1)})});
  Data* appended = Append(original, I(2));
  EXPECT_EQ(String(appended), "((1) 2)");
  EXPECT_EQ(String(original), "((1))");
  // Append works on a deep copy, so even the nested (1) is a different cell and the original keeps
  // its single element.
  EXPECT_NE(Car(appended), Car(original));
}

TEST_F(ListsTest, AppendingToAnAtomOrAnImproperListChangesNothing) {
  Data* atom = I(5);
  EXPECT_EQ(AppendBang(atom, I(6)), atom);
  Data* dotted = Dotted({I(1)}, I(2));
  EXPECT_EQ(AppendBang(dotted, I(3)), dotted);
  EXPECT_EQ(String(dotted), "(1 . 2)");
  EXPECT_EQ(AppendBangList(dotted, L({I(3)})), dotted);
  // Append too hands back the argument itself here, so its result is not always a fresh list.
  EXPECT_EQ(Append(dotted, I(3)), dotted);
}

TEST_F(ListsTest, ReverseFlattenAndQuote) {
  EXPECT_EQ(String(Reverse(L({I(1), I(2), I(3)}))), "(3 2 1)");
  // An empty list reverses to nil, not to an empty list cell.
  EXPECT_EQ(Reverse(NewEmptyList()), nullptr);
  Data* atom = I(4);
  EXPECT_EQ(Reverse(atom), atom);
  EXPECT_EQ(TagOf(Reverse(AL({{S("a"), I(1)}}))), ListType);

  Data* nested = L({I(1), L({I(2), L({I(3)})}), I(4)});
  // Flatten opens one level only, so (3) survives inside; RecursiveFlatten opens it as well.
  EXPECT_EQ(String(Flatten(nested).value), "(1 2 (3) 4)");
  EXPECT_EQ(String(RecursiveFlatten(nested).value), "(1 2 3 4)");
  EXPECT_EQ(Flatten(atom).value, atom);
  EXPECT_TRUE(Flatten(nested).error.ok());
  // An empty list element adds one nil element; an absent one adds nothing.
  Data* with_nils = NewListCell(I(1), NewListCell(NewEmptyList(), nullptr));
  EXPECT_EQ(String(Flatten(with_nils).value), "(1 ())");

  EXPECT_EQ(String(QuoteIt(nullptr)), "'()");
  // The quoted form has two cells even for nil: the quoting head and one absent element.
  EXPECT_EQ(Length(QuoteIt(nullptr)), 2);
  EXPECT_EQ(String(QuoteAll(nullptr)), "('())");
  EXPECT_EQ(String(QuoteAll(NewEmptyList())), "('())");
  EXPECT_EQ(String(QuoteAll(L({S("a"), S("b")}))), "('a 'b)");
}

TEST_F(ListsTest, LongListsNeedNoStack) {
  constexpr int kCount = 500000;
  CellVector cells;
  for (int i = 0; i < kCount; ++i) cells.push_back(I(i));
  Data* list = ArrayToList(cells);
  EXPECT_EQ(Length(list), kCount);
  Data* copy = Copy(list);
  EXPECT_TRUE(IsEqual(list, copy));
  EXPECT_EQ(Length(Reverse(list)), kCount);
  // Positions count from 1 and the values from 0, so the last position holds 499999.
  EXPECT_EQ(IntegerOf(Nth(list, kCount)), kCount - 1);
  std::string printed = String(list);
  EXPECT_EQ(printed.substr(0, 7), "(0 1 2 ");
  EXPECT_EQ(printed.substr(printed.size() - 7), "499999)");
}

TEST_F(ListsTest, CyclicSpinesAreMeasuredCopiedComparedAndWalkedOnce) {
  Data* cycle = L({I(1), I(2), I(3)});
  SetCdr(Cddr(cycle), Cdr(cycle));  // (1 2 3 2 3 ...)
  SpineShape shape = MeasureSpine(cycle);
  EXPECT_TRUE(shape.cyclic);
  EXPECT_EQ(shape.cells, 3);
  EXPECT_EQ(shape.lead, 1);
  EXPECT_EQ(Length(cycle), 3);
  EXPECT_EQ(ToArray(cycle).size(), 3u);
  EXPECT_EQ(String(cycle), "(1 2 3 ...)");
  // Nth goes round the cycle instead of stopping after three cells: from position 2 on, even
  // positions hold 2 and odd ones 3, so 5 and 2000001 both give 3.
  EXPECT_EQ(IntegerOf(Nth(cycle, 5)), 3);
  EXPECT_EQ(IntegerOf(Nth(cycle, 2000001)), 3);

  Data* copy = Copy(cycle);
  EXPECT_NE(copy, cycle);
  EXPECT_TRUE(MeasureSpine(copy).cyclic);
  // The copy's third cell leads back to its own second cell, so the lead of one cell is kept and
  // the copy does not point into the original.
  EXPECT_EQ(Cdr(Cddr(copy)), Cdr(copy));
  EXPECT_TRUE(IsEqual(cycle, copy));

  Data* other = L({I(1), I(2), I(9)});
  SetCdr(Cddr(other), Cdr(other));
  EXPECT_FALSE(IsEqual(cycle, other));
  // Equal elements are not enough: a cyclic spine differs from a proper list with the same three
  // cells.
  EXPECT_FALSE(IsEqual(cycle, L({I(1), I(2), I(3)})));

  EXPECT_EQ(AppendBang(cycle, I(4)), cycle);
  EXPECT_EQ(Length(cycle), 3);
  EXPECT_EQ(Length(Reverse(cycle)), 3);
  EXPECT_EQ(String(RecursiveFlatten(cycle).value), "(1 2 3)");
}

// Reverse walks a spine once as it builds; every shape of spine gives each
// cell's element once, last first: proper lists, an atom or empty list at
// the end, and cycles after leads of every length around the points where
// the cycle detection moves its mark.
TEST_F(ListsTest, ReverseTakesEachSpineCellOnceWhateverTheShape) {
  // The atom tail counts as one absent element. Being last in the spine it comes first in the
  // result, printed as ().
  EXPECT_EQ(String(Reverse(NewListCell(I(1), NewListCell(I(2), I(3))))), "(() 2 1)");
  EXPECT_EQ(String(Reverse(NewListCell(I(1), NewListCell(I(2), NewEmptyList())))), "(2 1)");
  EXPECT_EQ(String(Reverse(NewListCell(I(1), nullptr))), "(1)");
  for (int lead = 0; lead <= 9; ++lead) {
    for (int cycle = 1; cycle <= 17; ++cycle) {
      CellVector cells;
      for (int i = 0; i < lead + cycle; ++i) cells.push_back(I(i));
      Data* list = ArrayToList(cells);
      Data* last = list;
      Data* loop_start = list;
      for (int i = 1; i < lead + cycle; ++i) {
        last = Cdr(last);
        // With lead 0 this never matches and the loop starts at the head. With lead 2 and cycle 3
        // the cells are 0 to 4, and cell 4 is linked back to cell 2.
        if (i == lead) loop_start = last;
      }
      SetCdr(last, loop_start);
      Data* reversed = Reverse(list);
      ASSERT_FALSE(MeasureSpine(reversed).cyclic) << lead << " " << cycle;
      CellVector elements = ToArray(reversed);
      ASSERT_EQ(elements.size(), cells.size()) << lead << " " << cycle;
      for (std::size_t i = 0; i < elements.size(); ++i) {
        // Compares pointers, so Reverse must reuse the element cells. For five cells, element 0 of
        // the result is cell 4. The size check above keeps the index in range.
        EXPECT_EQ(elements[i], cells[cells.size() - 1 - i]) << lead << " " << cycle << " " << i;
      }
    }
  }
}

TEST_F(ListsTest, CyclesThroughElementsAndFramesTerminate) {
  Data* list = L({I(1), I(2)});
  SetCar(Cdr(list), list);  // (1 <itself>)
  EXPECT_EQ(String(list), "(1 ...)");
  Data* copy = Copy(list);
  // The element that was the original list becomes the copy itself, not a reference back to the
  // original.
  EXPECT_EQ(Cadr(copy), copy);
  EXPECT_TRUE(IsEqual(list, copy));
  EXPECT_EQ(Length(RecursiveFlatten(list).value), 2);

  FrameMap* a = FrameMap::New();
  FrameMap* b = FrameMap::New();
  a->Set("proto*:", MakeFrameCell(b));
  // The cell stored here and the one printed below come from separate MakeFrameCell calls. What
  // they share is the frame a, so a cycle through frames has to be recognised by the frame and not
  // by the cell.
  b->Set("proto*:", MakeFrameCell(a));
  a->Set("x:", I(1));
  Data* frame = MakeFrameCell(a);
  EXPECT_EQ(String(frame), "{proto*: {proto*: ...} x: 1}");
  Data* frame_copy = Copy(frame);
  EXPECT_TRUE(IsEqual(frame, frame_copy));
  EXPECT_NE(FrameOf(frame_copy), a);
}

TEST_F(ListsTest, DeepNestingIsBounded) {
  Data* deep = I(0);
  for (int i = 0; i < 3 * kMaxNestingDepth; ++i) deep = L({deep});
  std::string printed = String(deep);
  EXPECT_NE(printed.find("..."), std::string::npos);
  Data* copy = Copy(deep);
  // The list is 3000 levels deep. Copy rebuilds down to the limit and shares what lies below, and
  // IsEqual compares that shared part by identity, so the two still come out equal.
  EXPECT_TRUE(IsEqual(deep, copy));
  // This difference lies in the first element, a list against the integer 1, far above the depth
  // limit.
  EXPECT_FALSE(IsEqual(deep, L({I(1)})));
}

}  // namespace
}  // namespace ostrum

/*
 * Checks the list-reading primitives by evaluating source text and comparing what is printed. Most
 * tests hand CheckRows a table of pairs, a text and its expected result; a result that starts with
 * ! stands for an error message. Two tests work differently: one builds its calls from the
 * accessor names, the other binds a bytearray in the global frame and compares pointers. Rows that
 * change a list define it anew in the same text, so they don't depend on what another row leaves
 * behind.
 */
#include <gtest/gtest.h>

#include "ostrum/prims_lists_testing.h"

namespace ostrum {
namespace prims_list_access_test {

using lists_testing::CheckRows;
using lists_testing::Evaluate;

// Reading past the end or into something that is not a pair gives the empty list, so the only
// errors here come from a wrong number of arguments. (cadar '((1 2) 3)) shows the order: car gives
// (1 2), cdr gives (2), car gives 2.
TEST(ListAccess, CarCdrFamilyNeverFails) {
  CheckRows({
      {"(car '(1 2 3))", "1"},
      {"(head '(1 2 3))", "1"},
      {"(cdr '(1 2 3))", "(2 3)"},
      {"(rest '(1 2 3))", "(2 3)"},
      {"(tail '(1 2 3))", "(2 3)"},
      {"(cadr '(1 2 3))", "2"},
      {"(cddr '(1 2 3))", "(3)"},
      {"(caddr '(1 2))", "()"},
      {"(car '())", "()"},
      {"(cdr 7)", "()"},
      {"(car 5)", "()"},
      {"(cdr 'x)", "()"},
      {"(cadr '(1))", "()"},
      {"(caar '((1 2) 3))", "1"},
      {"(cdar '((1 2) 3))", "(2)"},
      {"(caadr '(1 (2 3)))", "2"},
      {"(cadar '((1 2) 3))", "2"},
      {"(cdddr '(1 2 3 4))", "(4)"},
      {"(cadddr '(1 2 3 4))", "4"},
      {"(cddddr '(1 2 3 4 5))", "(5)"},
      {"(caaaar '((((x)))))", "x"},
      {"(cdaddr '(1 2 (3 4)))", "(4)"},
      {"(car (acons 'a 1))", "(a . 1)"},
      {"(cdr (car (acons 'a 1)))", "1"},
      {"(car 1 2)", "!Wrong number of args to car. Expected 1 but got 2.\n"},
      {"(car)", "!Wrong number of args to car. Expected 1 but got 0.\n"},
  });
}

TEST(ListAccess, EveryCompoundAccessorFollowsItsLetters) {
  // A tree where every path of up to four steps leads somewhere distinct:
  // each accessor must agree with general-car-cdr on the same path.
  const char* names[] = {"caar",   "cadr",   "cdar",   "cddr",   "caaar",  "caadr",  "cadar",
                         "caddr",  "cdaar",  "cdadr",  "cddar",  "cdddr",  "caaaar", "caaadr",
                         "caadar", "caaddr", "cadaar", "cadadr", "caddar", "cadddr", "cdaaar",
                         "cdaadr", "cdadar", "cdaddr", "cddaar", "cddadr", "cdddar", "cddddr"};
  // The symbols are all different and sit five levels down, so each path of up to four steps ends
  // at a pair of its own, and a swapped letter changes the printed result.
  std::string tree = "'(((((a . b) . (c . d)) . ((e . f) . (g . h))) . (((i . j) . (k . l)) . ((m . n) . (o . p))))"
                     " . ((((q . r) . (s . t)) . ((u . v) . (w . x))) . (((y . z) . (aa . bb)) . ((cc . dd) . (ee . ff)))))";
  for (std::string name : names) {
    std::string letters = name.substr(1, name.size() - 2);
    long path = 1;
    // The starting 1 becomes the end marker at the top, and the rightmost letter lands in the
    // lowest bit, which general-car-cdr uses first. For "ad" the path goes 1, 3, 6.
    for (char c : letters) path = path * 2 + (c == 'a' ? 1 : 0);
    std::string direct = Evaluate("(" + name + " " + tree + ")");
    std::string general = Evaluate("(general-car-cdr " + tree + " " + std::to_string(path) + ")");
    EXPECT_EQ(direct, general) << name;
    // Two calls that fail alike could compare equal, so the result is also searched for an error.
    EXPECT_EQ(direct.find("ERROR"), std::string::npos) << name << ": " << direct;
  }
}

// Path 2 is 10 in binary: one cdr, then the marker. 2.9 acts as 2 and a string as 0, because the
// path is converted and not type-checked.
TEST(ListAccess, GeneralCarCdrReadsBitsFromTheLowest) {
  CheckRows({
      {"(general-car-cdr '(1 2 3) 6)", "2"},
      {"(general-car-cdr '(1 2 3) 1)", "(1 2 3)"},
      {"(general-car-cdr '(1 2 3) 2)", "(2 3)"},
      {"(general-car-cdr '(1 2 3) 3)", "1"},
      {"(general-car-cdr '(1 2 3) 2.9)", "(2 3)"},
      {"(general-car-cdr '(1 2 3) 0)", "!general-car-cdr requires a non-zero path specifier"},
      {"(general-car-cdr '(1 2 3) \"x\")", "!general-car-cdr requires a non-zero path specifier"},
      {"(general-car-cdr 5 7)", "()"},
      // A negative path never shifts down to 1; it is refused instead of looping.
      {"(general-car-cdr '(1 2) -2)", "!general-car-cdr requires a positive path specifier"},
  });
}

// nth and list-ref differ from the ordinals in refusing wrong types, and even 1.0 is no index.
// Positions outside the list give the empty list and no error.
TEST(ListAccess, PositionsCountFromOneForNthAndFromZeroForListRef) {
  CheckRows({
      {"(nth '(a b c) 1)", "a"},
      {"(nth '(a b c) 3)", "c"},
      {"(nth '(a b c) 0)", "()"},
      {"(nth '(a b c) 4)", "()"},
      {"(nth '(a b c) -1)", "()"},
      {"(nth nil 1)", "()"},
      {"(nth '(a b) 1.0)", "!Second arg to nth must be a number"},
      {"(nth (acons 'a 1) 1)", "!First arg to nth must be a list"},
      {"(nth 5 'x)", "!First arg to nth must be a list"},
      {"(list-ref '(a b c) 0)", "a"},
      {"(list-ref '(a b c) 2)", "c"},
      {"(list-ref '(a b c) 3)", "()"},
      {"(list-ref '(a b c) -1)", "()"},
      {"(list-ref '(a b c) 9223372036854775807)", "()"},
      {"(list-ref '(a) \"0\")", "!Second arg to list-ref must be a number"},
      {"(list-ref \"abc\" 0)", "!First arg to list-ref must be a list"},
      {"(first '())", "()"},
      {"(first 5)", "()"},
      {"(first '(1 2 3))", "1"},
      {"(second '(1 2 3))", "2"},
      {"(third '(1 2 3))", "3"},
      {"(fourth '(1 2 3))", "()"},
      {"(fifth '(1 2 3 4 5))", "5"},
      {"(sixth '(1 2 3 4 5 6))", "6"},
      {"(seventh '(1 2 3 4 5 6 7))", "7"},
      {"(eighth '(1 2 3 4 5 6 7 8))", "8"},
      {"(ninth '(1 2 3 4 5 6 7 8 9))", "9"},
      {"(tenth '(1 2 3 4 5 6 7 8 9 10))", "10"},
      {"(tenth '(1 2 3))", "()"},
  });
}

// On (1 2 . 3), dropping 2 reaches the atom 3 itself, and dropping 3 takes the cdr of that atom,
// the empty list.
TEST(ListAccess, TakeDropHeadTailCount) {
  CheckRows({
      {"(take 2 '(1 2 3))", "(1 2)"},
      {"(take 5 '(1 2))", "(1 2)"},
      {"(take 0 '(1 2))", "()"},
      {"(take -3 '(1 2))", "()"},
      {"(take 2 nil)", "()"},
      {"(take 2 (acons 'a 1 (acons 'b 2)))", "((a . 1) (b . 2))"},
      {"(list? (take 1 (acons 'a 1)))", "#t"},
      {"(drop 1 '(1 2 3))", "(2 3)"},
      {"(drop 9 '(1 2))", "()"},
      {"(drop -1 '(1 2))", "(1 2)"},
      {"(drop 2 '(1 2 . 3))", "3"},
      {"(drop 3 '(1 2 . 3))", "()"},
      {"(take 'x '(1 2))", "!take requires a number as its first argument."},
      {"(take 1.0 '(1 2))", "!take requires a number as its first argument."},
      {"(take 1 \"ab\")", "!take requires a list or bytearray as its second argument."},
      {"(drop 'x 5)", "!drop requires a number as its first argument."},
      {"(drop 1 5)", "!drop requires a list or bytearray as its second argument."},
      {"(list-head '(1 2 3) 2)", "(1 2)"},
      {"(list-head '(1 2 3) 0)", "()"},
      {"(list-tail '(1 2 3) 2)", "(3)"},
      {"(list-tail '(1 2 3) 0)", "(1 2 3)"},
      {"(list-head 'x 'y)", "!list-head requires a number as its second argument."},
      {"(list-head 'x 1)", "!list-head requires a list as its first argument."},
      {"(list-tail '(1) 'y)", "!list-tail requires a number as its second argument."},
      {"(list-tail 5 1)", "!list-tail requires a list or bytearray as its first argument."},
  });
}

// A write through the result shows whether cells are shared: (drop 1 l) is the second cell of l,
// so setting its car turns (1 2 3) into (1 9 3).
TEST(ListAccess, DropAndListTailShareTheArgumentsCells) {
  CheckRows({
      {"(lt-def 'l '(1 2 3)) (set-car! (drop 1 l) 9) l", "(1 9 3)"},
      {"(lt-def 'l '(1 2 3)) (set-car! (list-tail l 2) 9) l", "(1 2 9)"},
      {"(lt-def 'l '(1 2 3)) (eq? (drop -1 l) l)", "#t"},
      // take builds a new spine.
      {"(lt-def 'l '(1 2 3)) (set-car! (take 2 l) 9) l", "(1 2 3)"},
      {"(lt-def 'l '(1 2 3)) (set-car! (list-head l 2) 9) l", "(1 2 3)"},
  });
}

TEST(ListAccess, BytearraysAreCutIntoNewBytearrays) {
  lists_testing::Initialize();
  std::uint8_t bytes[] = {1, 2, 3};
  Data* b = MakeByteArrayCell(bytes);
  Global->BindTo(Intern("lt-b"), b);
  struct {
    const char* text;
    const char* want;
  } rows[] = {
      {"(take 2 lt-b)", "[1 2]"},  {"(take 9 lt-b)", "[1 2 3]"}, {"(take -1 lt-b)", "[]"},
      {"(drop 1 lt-b)", "[2 3]"},  {"(drop 3 lt-b)", "[]"},      {"(drop -1 lt-b)", "[1 2 3]"},
      {"(list-tail lt-b 2)", "[3]"},
  };
  for (const auto& row : rows) EXPECT_EQ(Evaluate(row.text), row.want) << row.text;
  EXPECT_EQ(String(b), "[1 2 3]");
  // Even a full copy is a new bytearray.
  EXPECT_EQ(Evaluate("(drop -1 lt-b)"), "[1 2 3]");
  // Evaluate gives only text, which cannot tell a copy from the original, so this form is parsed
  // and evaluated directly to get the cell.
  base::Result<CellVector> form = ParseAll("(take 9 lt-b)");
  base::Result<Data*> copy = Eval(form.value.front(), Global);
  ASSERT_TRUE(copy.ok());
  // Compares the byte arrays behind the cells, so a new cell around the same array would fail.
  EXPECT_NE(ByteArrayOf(copy.value), ByteArrayOf(b));
}

// The result is a cell and not its element, hence (3) for (1 2 3); the eq? row shows that it is
// the list's own cell. An improper list keeps its tail in the result.
TEST(ListAccess, LastPair) {
  CheckRows({
      {"(last-pair '(1 2 3))", "(3)"},
      {"(last-pair '(1 2 . 3))", "(2 . 3)"},
      {"(lt-def 'l '(1 2 3)) (eq? (last-pair l) (drop 2 l))", "#t"},
      {"(last-pair (acons 'a 1 (acons 'b 2)))", "((b . 2))"},
      {"(last-pair '())", "!last-pair requires a non-empty list as its argument."},
      {"(last-pair 5)", "!last-pair requires a list as its argument."},
  });
}

// Positions in the three-cell cycle repeat every 3: nth 5 makes 4 steps, which ends 1 past the
// start, at 2, and 3000000001 steps also end there. Collecting goes round the cycle for small
// counts, as in (1 2 3 1 2), and is refused for huge ones, while length and append count each cell
// once.
TEST(ListAccess, CyclicListsDoNotHang) {
  // Rows whose result is itself cyclic take its car, so that a single element is printed.
  CheckRows({
      // l is (1 2 3) with the last cell pointing back to the first.
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (nth l 5)", "2"},
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (list-ref l 3000000000)", "1"},
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (car (drop 3000000001 l))", "2"},
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (car (list-tail l 9223372036854775807))", "2"},
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (take 5 l)", "(1 2 3 1 2)"},
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (car (last-pair l))", "3"},
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (take 9223372036854775807 l)",
       "!take cannot collect that many elements of a cyclic list."},
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (list-head l 100000000)",
       "!list-head cannot collect that many elements of a cyclic list."},
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (sublist l 2 9223372036854775807)",
       "!sublist cannot collect that many elements of a cyclic list."},
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (sublist l 2 7)", "(2 3 1 2 3)"},
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (length l)", "3"},
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (length (map list l))", "3"},
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (sort l <)", "(1 2 3)"},
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (memv 4 l)", "#f"},
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (union l l)", "(1 2 3)"},
      {"(lt-def 'l '(1 2 3)) (set-cdr! (drop 2 l) l) (append l '(4))", "(1 2 3 4)"},
  });
}

}  // namespace prims_list_access_test
}  // namespace ostrum

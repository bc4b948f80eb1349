/*
 * Runs short Lisp sources through the primitives that build, measure, join, cut, sort and change
 * lists, and compares the value of the last expression with expected text. A row pairs a source
 * with its printed result; a result that begins with an exclamation mark stands for a refusal with
 * that message. Many rows bind a list, run a primitive and read the list again, so they pin down
 * sharing and copying as well as values. lt-fail serves as a probe: its own message shows up when
 * it was called.
 */
#include <gtest/gtest.h>

#include "ostrum/prims_lists_testing.h"

namespace ostrum {
namespace prims_list_construction_test {

using lists_testing::CheckRows;
using lists_testing::Evaluate;

// A list given to make-list as the fill is one shared cell in all positions, so changing the first
// of three (q) elements gives ((z) (z) (z)). Without a fill the positions hold separate empty
// lists, and the same change gives ((z) ()). length counts cells, so (1 2 . 3) has length 2.
// flatten opens one level, while flatten* goes all the way down.
TEST(ListConstruction, BuildAndMeasure) {
  // cons* keeps its last argument as the actual tail, which eq? confirms. copy rebuilds nested
  // lists too, so writing into (2 3) of the copy leaves the source alone.
  CheckRows({
      {"(list 1 'a \"s\")", "(1 a \"s\")"},
      {"(list)", "()"},
      {"(list nil)", "(())"},
      {"(make-list 3 'x)", "(x x x)"},
      {"(make-list 2)", "(() ())"},
      {"(make-list 0 'x)", "()"},
      {"(make-list -1)", "!make-list requires a non-negative integer as it's first argument."},
      {"(make-list 2.0)", "!make-list requires a integer as it's first argument."},
      {"(make-list 9223372036854775807)", "!make-list count is too large."},
      {"(make-list 1 2 3)", "!Wrong number of args to make-list. Expected 1|2 but got 3.\n"},
      {"(lt-def 'l (make-list 3 '(q))) (set-car! (car l) 'z) l", "((z) (z) (z))"},
      {"(lt-def 'l (make-list 2)) (set-car! (car l) 'z) l", "((z) ())"},
      {"(length '(1 2 3))", "3"},
      {"(length \"abc\")", "0"},
      {"(length nil)", "0"},
      {"(length '(1 2 . 3))", "2"},
      {"(length (acons 'a 1 (acons 'b 2)))", "2"},
      {"(cons 1 '(2))", "(1 2)"},
      {"(cons 1 2)", "(1 . 2)"},
      {"(list? (cons 1 (acons 'a 1)))", "#t"},
      {"(cons* 1 2 '(3 4))", "(1 2 3 4)"},
      {"(cons* 1 2)", "(1 . 2)"},
      {"(cons* 5)", "5"},
      {"(lt-def 't '(3 4)) (eq? (cddr (cons* 1 2 t)) t)", "#t"},
      {"(reverse '(1 2 3))", "(3 2 1)"},
      {"(reverse 7)", "7"},
      {"(reverse nil)", "()"},
      {"(flatten '(1 (2 (3)) 4))", "(1 2 (3) 4)"},
      {"(flatten* '(1 (2 (3)) 4))", "(1 2 3 4)"},
      {"(flatten 5)", "5"},
      {"(copy '(1 (2 3)))", "(1 (2 3))"},
      {"(lt-def 'l '(1 (2 3))) (lt-def 'c (copy l)) (set-car! (cadr c) 9) l", "(1 (2 3))"},
  });
}

// A non-list argument joins as a single element, and an alist joins pair by pair. Standard Scheme
// shares the last argument of append; here it is copied too, so changing the second cell of the
// result leaves b as (2 3).
TEST(ListConstruction, AppendCopiesEveryListArgument) {
  CheckRows({
      {"(append '(1) '(2) 3 '(4 5))", "(1 2 3 4 5)"},
      {"(append '(1) nil)", "(1)"},
      {"(append)", "()"},
      {"(append 1)", "(1)"},
      {"(append (acons 'a 1) '(2))", "((a . 1) 2)"},
      {"(lt-def 'b '(2 3)) (set-car! (cdr (append '(1) b)) 9) b", "(2 3)"},
  });
}

// append! links its second argument to the last cell of the first, so ys, another name for the
// same list, sees the change, and the added list is shared, not copied. Nil has no last cell to
// link to; there the result is bound to the symbol that was passed, which is how xs goes from nil
// to (1 2).
TEST(ListConstruction, AppendBangExtendsInPlaceAndWritesBackSymbols) {
  CheckRows({
      {"(lt-def 'xs nil) (append! xs '(1 2)) xs", "(1 2)"},
      {"(lt-def 'xs '(1)) (lt-def 'ys xs) (append! xs 2) ys", "(1 2)"},
      {"(lt-def 'xs '(1)) (lt-def 't '(3)) (append! xs t) (eq? (cdr xs) t)", "#t"},
      {"(lt-def 'xs nil) (append! xs 5) xs", "(5)"},
      {"(append! (list 1) (list 2))", "(1 2)"},
      {"(lt-def 'xs '(1)) (append! xs (lt-fail))", "!lt-fail called"},
      // No last cell to extend: refused rather than silently ignored.
      {"(lt-def 'xs '(1 . 2)) (append! xs 3)", "!append! requires a proper list as it's first argument."},
      {"(append! 5 3)", "!append! requires a proper list as it's first argument."},
      {"(lt-def 'xs '(1)) (append! xs 3 4)", "!Wrong number of args to append!. Expected 2 but got 3.\n"},
  });
}

// sublist counts from 1, includes the start and leaves out the end: 2 and 4 on (a b c d e) give (b
// c). An end past the list stops at its last element, and a start past the list or past the end
// gives nil.
TEST(ListConstruction, SublistAndPartition) {
  // The refusals fix the order of the checks: the list, the start's type and range, then the end's
  // type and range. So (sublist '(a) 0 'y) reports the index, not the symbol y. Unlike filter,
  // partition accepts a verdict that is not a Boolean, as the lt-odd-num row shows.
  CheckRows({
      {"(sublist '(a b c d e) 2 4)", "(b c)"},
      {"(sublist '(a b) 2 9)", "(b)"},
      {"(sublist '(a b c) 3 2)", "()"},
      {"(sublist '(a b c) 9 12)", "()"},
      {"(sublist '(a b) 0 2)", "!sublist requires positive indecies."},
      {"(sublist '(a b) 1 0)", "!sublist requires positive indecies."},
      {"(sublist 5 'x 'y)", "!sublist requires a list as it's first argument."},
      {"(sublist '(a) 'x 0)", "!sublist requires a number as it's second argument (start)."},
      {"(sublist '(a) 0 'y)", "!sublist requires positive indecies."},
      {"(sublist '(a) 1 'y)", "!sublist requires a number as it's third argument (end)."},
      {"(partition 2 '(1 2 3 4 5))", "((1 2) (3 4) (5))"},
      {"(partition 2 '(1 2 3))", "((1 2) (3))"},
      {"(partition 2 '())", "()"},
      {"(partition 0 '(1))", "!partition requires a non negative clump size."},
      {"(partition 'x '(1))", "!partition requires an integer or function as it's first argument."},
      {"(partition 1 5)", "!partition requires a list as it's second argument."},
      {"(partition lt-odd? '(1 2 3))", "((1 3) (2))"},
      {"(partition lt-odd? '(2 4))", "(() (2 4))"},
      {"(partition lt-odd-num '(1 2 3))", "((1 3) (2))"},
      {"(partition lt-fail '(1 2))", "!lt-fail called"},
  });
}

// A merge takes the left head when the comparator answers true and the right head otherwise. Three
// elements split into one and two: for (3 1 2) the right run compares 1 with 2, then 3 meets 1 and
// 2, and is added without a call once the right run is used up. A single element never reaches the
// comparator, so lt-fail is not called for (5).
TEST(ListConstruction, SortIsAStableMergeSortWithNonStrictComparators) {
  CheckRows({
      {"(sort '(3 1 2) <)", "(1 2 3)"},
      {"(lt-def 'l '(3 1 2)) (sort l <) l", "(3 1 2)"},
      {"(sort '() <)", "()"},
      {"(sort '(5) lt-fail)", "(5)"},
      {"(sort '(5 4 3 2 1 0 9 8 7 6) <)", "(0 1 2 3 4 5 6 7 8 9)"},
      {"(sort '(2.5 1 -3 2) <)", "(-3 1 2 2.5)"},
      // Equal keys: <= keeps the input order, < takes the right run's first.
      {"(sort '((1 . a) (1 . b)) lt-car<)", "((1 . b) (1 . a))"},
      {"(sort '((1 . a) (1 . b)) lt-car<=)", "((1 . a) (1 . b))"},
      {"(sort '((2 . a) (1 . b) (2 . c) (1 . d) (2 . e)) lt-car<=)", "((1 . b) (1 . d) (2 . a) (2 . c) (2 . e))"},
      {"(sort '((1 x) (0 y)) lt-car<)", "((0 y) (1 x))"},
      {"(sort '(2 1) lt-fail)", "!lt-fail called"},
      {"(sort '((1 . a) (1 . b)) (lambda (x y) (< (car x) (car y))))", "((1 . b) (1 . a))"},
      {"(sort '((1 . a) (1 . b)) (lambda (x y) (<= (car x) (car y))))", "((1 . a) (1 . b))"},
      // The comparator sees (left head, right head), runs split at half.
      {"(lt-def 'calls nil) (sort '(3 1 2) (lambda (a b) (append! calls (list (list a b))) (< a b))) calls",
       "((1 2) (3 1) (3 2))"},
      {"(lt-def 'calls nil) (sort '(5 4 3 2 1) (lambda (a b) (append! calls (list (list a b))) (< a b))) calls",
       "((5 4) (2 1) (3 1) (3 2) (4 1) (4 2) (4 3))"},
      {"(sort 5 <)", "!sort requires a list as it's first argument."},
      {"(sort '(1) 'x)", "!sort requires a function or primitive as it's second argument."},
  });
}

// A bad target is reported ahead of a failing value: (set-car! 5 (lt-fail)) names the pair, not
// lt-fail. The quoted empty list accepts a write, whereas nil is refused. set-nth! counts from 1;
// 0 or a symbol as position changes the first element, and a position past the last cell changes
// nothing yet still returns the value.
TEST(Mutators, ChangeVariablesAndCellsInPlace) {
  CheckRows({
      {"(lt-def 'x 1) (set! x 2) x", "2"},
      {"(lt-def 'x 1) (set! x 2)", "2"},
      {"(set! undefined-name-for-set 1)", "!undefined-name-for-set is undefined"},
      {"(set! undefined-name-for-set 1) undefined-name-for-set", "!undefined-name-for-set is undefined"},
      {"(set! \"x\" (lt-fail))", "!set! requires a raw (unevaluated) symbol as it's first argument."},
      {"(lt-def 'x 1) (set! x (lt-fail))", "!lt-fail called"},
      {"(lt-def 'p '(1 2)) (lt-def 'q p) (set-car! p 9)", "9"},
      {"(lt-def 'p '(1 2)) (lt-def 'q p) (set-car! p 9) q", "(9 2)"},
      {"(lt-def 'p '(1 2)) (set-cdr! p 3) p", "(1 . 3)"},
      {"(set-car! '() 1)", "1"},
      {"(set-cdr! '() 1)", "1"},
      {"(set-car! nil 1)", "!set-car! requires a pair as it's first argument."},
      {"(set-cdr! nil 1)", "!set-cdr! requires a pair as it's first argument."},
      {"(set-car! 5 (lt-fail))", "!set-car! requires a pair as it's first argument."},
      {"(set-cdr! 5 1)", "!set-cdr! requires a pair as it's first argument."},
      {"(set-car! (lt-fail) 1)", "!lt-fail called"},
      {"(lt-def 'al (acons 'k 1)) (set-cdr! (assoc 'k al) 2) al", "((k . 2))"},
      {"(lt-def 'l '(a b c)) (set-nth! l 2 'x)", "x"},
      {"(lt-def 'l '(a b c)) (set-nth! l 2 'x) l", "(a x c)"},
      {"(lt-def 'l '(a b c)) (set-nth! l 0 'y) l", "(y b c)"},
      {"(lt-def 'l '(a b c)) (set-nth! l 'q 'y) l", "(y b c)"},
      {"(lt-def 'l '(a b c)) (set-nth! l 9 'z)", "z"},
      {"(lt-def 'l '(a b c)) (set-nth! l 9 'z) l", "(a b c)"},
      {"(lt-def 'l '(a b . c)) (set-nth! l 3 'z) l", "(a b . c)"},
      {"(set-nth! 5 1 'q)", "!set-nth! requires a list as it's first argument."},
  });
  // nil itself is never changed by the mutators.
  Evaluate("(set-car! nil 1)");
  Evaluate("(set-cdr! nil 1)");
  // The two refused calls above have their results ignored; what counts is that nil, read in a
  // later evaluation, still prints as an empty list.
  EXPECT_EQ(Evaluate("nil"), "()");
}

}  // namespace prims_list_construction_test
}  // namespace ostrum

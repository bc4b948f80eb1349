/*
 * Checks the higher-order list functions, the set operations and the association lists by
 * evaluating short Lisp sources and comparing the printed results or refusal messages. Beyond the
 * values, the rows fix which argument is checked first, whether a result shares cells with its
 * arguments, and what a search returns when it finds nothing. Some checks need state that outlives
 * one evaluation, such as a call counter or a global binding, and use Evaluate directly. The last
 * test switches on the debugger flags, which it has to switch off again for whatever runs after
 * it.
 */
#include <gtest/gtest.h>

#include "ostrum/error_report.h"
#include "ostrum/flags.h"
#include "ostrum/prims_lists_testing.h"

namespace ostrum {
namespace prims_list_functions_test {

using lists_testing::CheckRows;
using lists_testing::Evaluate;

// map and for-each stop at the shortest list. map returns nil at the first empty list, before it
// looks at later arguments, so (map lt-fail '() 5) gives () while (map car 5 '()) is refused.
// for-each has no such early exit and still refuses the 7 after an empty list.
TEST(ListFunctions, MapForEachReduce) {
  // reduce uses its second argument only for an empty list and otherwise starts from the first
  // element, working from the left: (10 3 2) with minus gives 10 - 3 = 7, then 7 - 2 = 5. A single
  // element is returned without calling the function.
  CheckRows({
      {"(map list '(1 2 3) '(10 20))", "((1 10) (2 20))"},
      {"(map + '(1 2 3) '(10 20))", "(11 22)"},
      {"(map (lambda (x) (* x x)) '(1 2 3))", "(1 4 9)"},
      {"(reduce + 0 '())", "0"},
      {"(reduce + 0 '(5))", "5"},
      {"(reduce + 0 '(1 2 3))", "6"},
      {"(reduce - 0 '(10 3 2))", "5"},
      {"(filter (lambda (x) (odd? x)) '(1 2 3))", "(1 3)"},
      {"(filter (lambda (x) (if (odd? x) 1 nil)) '(1 2 3))", "!filter needs a predicate function as its first argument."},
      {"(map car '((a 1) (b 2)))", "(a b)"},
      {"(map lt-fail '() 5)", "()"},
      {"(map 5 '(1))", "!map needs a function as its first argument, but got 5."},
      {"(map car '(1) 5)", "!map needs lists as its other arguments, but got 5."},
      {"(map car 5 '())", "!map needs lists as its other arguments, but got 5."},
      {"(map lt-fail '(1))", "!lt-fail called"},
      {"(map lt-odd-num '(1 2))", "(1 ())"},
      {"(map car (acons 'a 1 (acons 'b 2)))", "(a b)"},
      {"(map list)", "!Wrong number of args to map. Expected >=2 but got 1.\n"},
      {"(for-each lt-count '(1 2))", "()"},
      {"(for-each lt-fail '() 7)", "!foreach needs lists as its other arguments, but got 7."},
      {"(for-each 'x '(1))", "!foreach needs a function as its first argument, but got x."},
      {"(for-each lt-fail '(1))", "!lt-fail called"},
      {"(reduce list 0 '())", "0"},
      {"(reduce lt-fail 0 '(5))", "5"},
      {"(reduce list 0 '(1 2 3))", "((1 2) 3)"},
      {"(reduce list 0 '(1 2 3 4))", "(((1 2) 3) 4)"},
      {"(reduce 5 0 '(1))", "!reduce needs a function as its first argument"},
      {"(reduce list 0 5)", "!reduce needs a list as its third argument, but got 5."},
      {"(reduce lt-fail 0 '(1 2))", "!lt-fail called"},
  });
  Evaluate("(for-each lt-count '(1 2))");
  // One call for each element; the printed result of for-each is nil either way, so only the
  // counter can show this.
  EXPECT_EQ(lists_testing::count_calls.load(), 2);
  // The counter read 2 before this evaluation and must read 0 after it, so a count belongs to the
  // latest Evaluate and has to be read before the next one.
  Evaluate("(map lt-count '(1 2 3) '(4 5))");
  EXPECT_EQ(lists_testing::count_calls.load(), 0) << "lt-count takes one argument; map passed two";
}

// memq, memv and member share one implementation that compares by structure, so member finds (1)
// inside a list, while the integer 1 does not match 1.0. They return the cell of the list itself,
// as eq? with cddr shows, and give #f even for a non-list such as 5. The predicate searches refuse
// a non-list instead.
TEST(ListFunctions, FilterRemoveAndSearches) {
  // lt-odd-num answers 1 or nil, and neither is a Boolean cell, so filter, remove and the searches
  // stop at the first element with a refusal instead of treating 1 as true.
  CheckRows({
      {"(filter lt-odd? '(1 2 3))", "(1 3)"},
      {"(remove lt-odd? '(1 2 3))", "(2)"},
      {"(filter lt-odd? '())", "()"},
      {"(filter lt-odd-num '(1 2 3))", "!filter needs a predicate function as its first argument."},
      {"(remove lt-odd-num '(1 2 3))", "!remove needs a predicate function as its first argument."},
      {"(filter 5 '(1))", "!filter needs a function as its first argument, but got 5."},
      {"(remove 5 '(1))", "!remove needs a function as its first argument, but got 5."},
      {"(filter lt-odd? 5)", "!filter needs a list as its second argument, but got 5."},
      {"(remove lt-odd? \"s\")", "!remove needs a list as its second argument, but got \"s\"."},
      {"(filter lt-fail '(1))", "!lt-fail called"},
      {"(lt-def 'l '(1 2 3)) (filter lt-odd? l) l", "(1 2 3)"},
      {"(memq 'c '(a b c d))", "(c d)"},
      {"(lt-def 'l '(a b c d)) (eq? (memq 'c l) (cddr l))", "#t"},
      {"(member '(1) '((0) (1)))", "((1))"},
      {"(memv 9 '(1 2))", "#f"},
      {"(memq 1 5)", "#f"},
      {"(memv 1 '(1.0))", "#f"},
      {"(find-tail lt-odd? '(2 3 4))", "(3 4)"},
      {"(memp lt-odd? '(2 3 4))", "(3 4)"},
      {"(find lt-odd? '(2 3 4))", "3"},
      {"(find-tail lt-odd? '(2 4))", "#f"},
      {"(find lt-odd? '(2 4))", "#f"},
      {"(find lt-fail '(1))", "!lt-fail called"},
      {"(find-tail 5 '(1))", "!find-tail/memp needs a function as its first argument"},
      {"(memp lt-odd? 5)", "!find-tail needs a list as its second argument, but got 5."},
      {"(find-tail lt-odd-num '(1))", "!find-tail needs a predicate function as its first argument."},
      {"(find 5 '(1))", "!find needs a function as its first argument"},
      {"(find lt-odd? 5)", "!find needs a list as its second argument, but got 5."},
      {"(find lt-odd-num '(1))", "!find needs a predicate function as its first argument."},
  });
}

// union drops duplicates within one argument as well as between them, while intersection keeps
// those of its first argument: (1 2 2 3) against (2 3 4) gives (2 2 3). Equality depends on the
// type, so 1 and 1.0 both stay, but 0.0 and -0.0 count as one. A pair made by acons and a quoted
// pair with the same contents are different too.
TEST(ListSets, UnionIntersectionComplement) {
  // In (complement '(1 1 2) '(1)) both matches lie at the front, so the head of the result has to
  // move twice before 2 is kept. The union row that changes an element uses the first of two,
  // which is a copy; the last element of a union remains the argument's own cell.
  CheckRows({
      {"(union '(1 2 2) '(2 3))", "(1 2 3)"},
      {"(union)", "()"},
      {"(union '() '())", "()"},
      {"(union '(1) 5)", "!union needs lists as its arguments, but got 5."},
      {"(union '(1 1.0) '(1))", "(1 1.0)"},
      {"(union '(1 \"a\" a \"a\" (1) #t (1) a) '(0.0 -0.0 #t))", "(1 \"a\" a (1) #t 0.0)"},
      {"(union (list (acons 'k 1)) '(((k . 1))))", "(((k . 1)) ((k . 1)))"},
      {"(intersection '(1 \"a\" b (2) 3.5) '(3.5 (2) \"a\"))", "(\"a\" (2) 3.5)"},
      {"(complement '(1 \"a\" b (2) 3.5) '(3.5 (2) \"a\"))", "(1 b)"},
      {"(intersection '(1 2 2 3) '(2 3 4))", "(2 2 3)"},
      {"(intersection '(1 2))", "(1 2)"},
      {"(intersection)", "()"},
      {"(intersection '(1 2 3) '(2 3) '(3))", "(3)"},
      {"(intersection '(1 2) '(3))", "()"},
      {"(intersection 5)", "!intersection needs lists as its arguments, but got 5."},
      {"(intersection '(1) '(1) \"x\")", "!intersection needs lists as its arguments, but got \"x\"."},
      {"(complement '(1 2 3 4) '(2) '(4))", "(1 3)"},
      {"(complement '(1 1 2) '(1))", "(2)"},
      {"(complement '(1 2) '(1 2))", "()"},
      {"(complement '(1) 'x)", "!complement needs lists as its arguments, but got x."},
      // The results are copies: changing them leaves the arguments alone.
      {"(lt-def 'a '((1) (2))) (set-car! (car (intersection a)) 9) a", "((1) (2))"},
      {"(lt-def 'a '((1) (2))) (set-car! (car (union a)) 9) a", "((1) (2))"},
  });
}

// acons with a known key replaces the value in place and returns the same list; a new key goes in
// front. pairlis repeats this from left to right: keys (a b a) with 1 2 3 give (a . 1), then b in
// front, then 3 in place of 1. dissoc leaves its argument alone and returns the remaining pairs in
// reverse order.
TEST(AssociationLists, BuildLookUpAndRemove) {
  // A missing key gives nil here, not the #f of the memq family.
  CheckRows({
      {"(acons 'a 1)", "((a . 1))"},
      {"(alist? (acons 'a 1))", "#t"},
      {"(acons 'a 1 nil)", "((a . 1))"},
      {"(lt-def 'al (acons 'a 1)) (eq? (acons 'a 2 al) al)", "#t"},
      {"(lt-def 'al (acons 'a 1)) (acons 'a 2 al) al", "((a . 2))"},
      {"(acons 'b 2 (acons 'a 1))", "((b . 2) (a . 1))"},
      {"(acons '(x) 1)", "!Alist key can not be a list"},
      {"(acons nil 1)", "!Alist key can not be a list"},
      {"(acons \"k\" 1)", "((\"k\" . 1))"},
      {"(pairlis '(a b) '(1 2))", "((b . 2) (a . 1))"},
      {"(pairlis '(a) '(1 2))", "!Pairlis requires the same number of keys and values"},
      {"(pairlis '(c) '(3) (pairlis '(a) '(1)))", "((c . 3) (a . 1))"},
      {"(pairlis '(a b a) '(1 2 3))", "((b . 2) (a . 3))"},
      {"(pairlis '() '())", "()"},
      {"(pairlis 5 '(1))", "!First arg of pairlis must be a list"},
      {"(pairlis '(a) 5)", "!Second arg of Pairlis must be a list"},
      {"(pairlis '(a) '(1) 5)", "!Third arg of pairlis must be an association list (if provided)"},
      {"(pairlis '(a) '(1) nil)", "((a . 1))"},
      {"(pairlis '(a ()) '(1 2))", "!Assoc list keys can not be nil"},
      {"(lt-def 'al (acons 'a 1)) (pairlis '(a ()) '(5 6) al)", "!Assoc list keys can not be nil"},
      {"(assoc 'b '((a . 1) (b . 2)))", "(b . 2)"},
      {"(assq 'b (acons 'a 1 (acons 'b 2)))", "(b . 2)"},
      {"(assv 'z (acons 'a 1))", "()"},
      {"(assoc 'a '(1 2))", "!An alist MUST be made of pairs."},
      {"(assoc 1 '((1.0 . x)))", "()"},
      {"(rassoc 2 '((a . 1) (b . 2)))", "(b . 2)"},
      {"(rassoc 2 (acons 'a 1 (acons 'b 2)))", "(b . 2)"},
      {"(rassoc 9 '((a . 1)))", "()"},
      {"(rassoc 1 '(a))", "!Assoc list must consist of dotted pairs"},
      {"(dissoc 'b (acons 'a 1 (acons 'b 2 (acons 'c 3))))", "((c . 3) (a . 1))"},
      {"(dissoc 'b '((a . 1) (b . 2) (c . 3)))", "((c . 3) (a . 1))"},
      {"(lt-def 'al (acons 'a 1 (acons 'b 2))) (dissoc 'b al) al", "((a . 1) (b . 2))"},
      {"(dissoc 'a '(1))", "!An alist MUST be made of pairs."},
      {"(alist '((a . 1) (b . 2)))", "((a . 1) (b . 2))"},
      {"(alist? (alist '((a . 1) (b . 2))))", "#t"},
      {"(alist 5)", "5"},
      {"(alist nil)", "()"},
  });
  // A value that a key already had in the given list stays replaced even
  // when a later key is refused.
  Global->BindTo(Intern("lt-al"), Acons(Intern("a"), MakeIntegerCell(1), nullptr));
  // The lengths match, so the loop starts: a already has its value replaced by 5 when the nil key
  // is met and the call fails.
  EXPECT_EQ(Evaluate("(pairlis '(a ()) '(5 6) lt-al)").rfind("ERROR", 0), 0u);
  EXPECT_EQ(Evaluate("lt-al"), "((a . 5))");
}

// Under the debugger a refused argument or predicate result ends the call
// with nil and no error, after the debugger has had its say.
TEST(ListFunctions, RefusalsUnderTheDebuggerEndTheCallWithNil) {
  lists_testing::Initialize();
  // Static, so the lambda below can count without capturing anything.
  static std::atomic<int> debugger_entries{0};
  // A static keeps its value if the test is repeated in one process, so the count starts from zero
  // here.
  debugger_entries = 0;
  SetDebugRepl([](SymbolTableFrame*) { ++debugger_entries; });
  IsInteractive = true;
  DebugOnError = true;
  std::string not_function = Evaluate("(filter 5 '(1))");
  // lt-count does not return a Boolean, and under the debugger the refusal comes back as nil
  // without an error. The walk therefore has to stop because Test returned an outcome at all;
  // checking that outcome for an error would let it go on to 2 and 3.
  std::string not_boolean = Evaluate("(find lt-count '(1 2 3))");
  // Read now, because the next Evaluate starts the count again.
  int calls = lists_testing::count_calls;
  std::string not_number = Evaluate("(< 'a 1)");
  // The flags and the hook are shared by the whole process, so they are reset before the results
  // are checked; otherwise later refusals would still enter the debugger.
  DebugOnError = false;
  IsInteractive = false;
  SetDebugRepl(nullptr);
  EXPECT_EQ(not_function, "()");
  EXPECT_EQ(not_boolean, "()");
  EXPECT_EQ(calls, 1) << "the walk went on after a non-Boolean verdict";
  EXPECT_EQ(not_number, "()");
  // One entry for each of the three refused evaluations, including the one from the number
  // comparison.
  EXPECT_EQ(debugger_entries.load(), 3);
}

}  // namespace prims_list_functions_test
}  // namespace ostrum

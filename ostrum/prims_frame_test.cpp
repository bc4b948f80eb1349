/*
 * Runs small programs through the evaluator and compares the printed value of the last expression
 * with the expected text. A failing program prints as "error: " and the message, so the rows fix
 * the exact wording of the errors they list. The fixture prepares the runtime and registers the
 * family before each test; the first test looks at the registered primitives themselves, the
 * others work through source text. Where rows share frames, a setup string is put in front of each
 * program.
 */
#include <gtest/gtest.h>

#include <string>

#include "ostrum/builtins.h"
#include "ostrum/environment.h"
#include "ostrum/primitive.h"
#include "ostrum/runtime_testing.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

using runtime_testing::Evaluate;
using runtime_testing::ExpectRows;
using runtime_testing::Matches;
using runtime_testing::Row;

// Other tests replace primitives of the global environment with stand-ins;
// these run against the real family.
class FramePrimitivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registering comes after Initialize, so the real primitives end up bound to their names
    // whatever an earlier test put there.
    Initialize();
    RegisterFramePrimitives();
  }
};

TEST_F(FramePrimitivesTest, RegistersThirteenPlainPrimitives) {
  Initialize();
  struct Expected {
    const char* name;
    const char* arity;
  } rows[] = {
      {"make-frame", "*"}, {"has-slot?", "2"},  {"get-slot", "2"},   {"get-slot-or-nil", "2"}, {"remove-slot!", "2"},
      {"set-slot!", "3"},  {"send", ">=2"},     {"send-super", ">=1"}, {"clone", "1"},         {"json->lisp", "1"},
      {"lisp->json", "1"}, {"frame-keys", "1"}, {"frame-values", "1"},
  };
  // Just the names in rows are looked up, so a new primitive needs its own row. The null check is
  // an ASSERT because the lines after it dereference p.
  for (const Expected& row : rows) {
    PrimitiveFunction* p = PrimitiveOf(Global->ValueOf(Intern(row.name)));
    ASSERT_NE(p, nullptr) << row.name;
    EXPECT_EQ(p->NumberOfArgs->view(), row.arity) << row.name;
    EXPECT_FALSE(p->Special) << row.name;
    EXPECT_FALSE(p->IsRestricted) << row.name;
  }
}

// Keys are set from left to right, so the later value of a repeated key wins. A slot holding nil
// still exists: has-slot? answers #t and get-slot gives (), while get-slot-or-nil gives () for a
// missing slot too. remove-slot! answers #f for a nil frame, whereas get-slot-or-nil reports the
// same nil as a wrong first argument.
TEST_F(FramePrimitivesTest, MakingAndReadingFrames) {
  ExpectRows({
      {"(make-frame)", "{}"},
      {"{b: 2 a: 1}", "{a: 1 b: 2}"},
      {"(make-frame a: 1 a: 2)", "{a: 2}"},
      {"(make-frame a: 1 b:)", "error: Frames must be initialized with an even number of arguments."},
      {"(make-frame 'a 1)", "error: Frame keys must be naked symbols, but was given a."},
      {"(make-frame \"a:\" 1)", "error: Frame keys must be naked symbols, but was given \"a:\"."},
      {"(define f {s: nil n: 3}) (list (has-slot? f s:) (get-slot f s:) (has-slot? f q:))", "(#t () #f)"},
      {"(get-slot {a: 1} missing:)", "error: get-slot requires an existing slot, but was given missing:."},
      {"(get-slot-or-nil {a: 1} missing:)", "()"},
      {"(get-slot 5 a:)", "error: get-slot requires a frame as it's first argument, but was given 5."},
      {"(get-slot {} 'a)", "error: get-slot requires a naked symbol as it's second argument, but was given a."},
      {"(has-slot? '(1) a:)", "error: has-slot? requires a frame as it's first argument, but was given (1)."},
      {"(has-slot? {} \"a\")", "error: has-slot? requires a naked symbol as it's second argument, but was given \"a\"."},
      {"(get-slot-or-nil nil a:)",
       "error: get-slot-or-nil requires a frame as it's first argument, but was given ()."},
      {"(set-slot! 1 a: 2)", "error: set-slot! requires a frame as it's first argument, but was given 1."},
      {"(set-slot! {} 1 2)", "error: set-slot! requires a naked symbol as it's second argument, but was given 1."},
      {"(remove-slot! nil a:)", "#f"},
      {"(remove-slot! 5 a:)", "error: remove-slot! requires a frame as it's first argument, but was given 5."},
      {"(remove-slot! {} 'a)", "error: remove-slot! requires a naked symbol as it's second argument, but was given a."},
      {"(define f {a: 1}) (list (remove-slot! f a:) (remove-slot! f a:) f)", "(#t #f {})"},
      {"(define f {}) (list (set-slot! f x: 4) (x: f))", "(4 4)"},
      {"(define f {}) (x:! f 9) (list (x:? f) (x: f))", "(#t 9)"},
  });
}

// Lookups go on into the frames held in slots such as proto*:, but writes, removals and frame-keys
// act on the frame itself: setting x: on c to 5 leaves 1 in p, and removing the inherited x:
// answers #f. The me*: and loop*: rows build cycles (p to p, and q to c to p to q) on which the
// search for a missing slot has to end. Parent slots holding 5, a string or nil are passed over.
TEST_F(FramePrimitivesTest, ParentsAndInheritance) {
  std::string setup = "(define p (make-frame x: 1)) (define c (make-frame proto*: p y: 2)) ";
  ExpectRows({
      {setup + "(get-slot c x:)", "1"},
      {setup + "(has-slot? c x:)", "#t"},
      {setup + "(sort (map str (frame-keys c)) string<?)", "(\"proto*:\" \"y:\")"},
      {setup + "(list (remove-slot! c x:) p)", "(#f {x: 1})"},
      {setup + "(set-slot! c x: 5) (list (get-slot c x:) (get-slot p x:))", "(5 1)"},
      {setup + "(set-slot! p me*: p) (list (get-slot-or-nil c nothing:) (has-slot? c nothing:))", "(() #f)"},
      {setup + "(define q {base*: c}) (set-slot! p loop*: q) (list (get-slot q x:) (has-slot? q zz:))", "(1 #f)"},
      {"(define f {p*: 5 s*: \"x\" n*: nil a: 1}) (list (get-slot f a:) (has-slot? f b:))", "(1 #f)"},
      {"(length (frame-values {a: 1 b: 2}))", "2"},
      {"(frame-keys {})", "()"},
      {"(frame-keys 3)", "error: frame-keys requires a frame as it's argument, but was given 3."},
      {"(frame-values \"s\")", "error: frame-values requires a frame as it's argument, but was given \"s\"."},
  });
}

// The copy has its own slots but shares their values: setting a: on g leaves f alone, while
// set-car! through g changes the one list both frames hold, so f shows (9 2).
TEST_F(FramePrimitivesTest, CloneIsShallow) {
  ExpectRows({
      {"(define f {a: 1}) (define g (clone f)) (set-slot! g new: 1) (list (has-slot? f new:) (has-slot? g a:))",
       "(#f #t)"},
      {"(define f {a: 1 l: (list 1 2)}) (define g (clone f)) (set-slot! g a: 5) (list (a: f) (a: g))", "(1 5)"},
      {"(define f {a: 1 l: (list 1 2)}) (define g (clone f)) (set-car! (l: g) 9) (l: f)", "(9 2)"},
      {"(clone '(1))", "error: clone requires a frame as it's argument, but was given (1)."},
  });
}

// self is the receiver, not the frame where the function was found: child inherits sum: but has
// its own x:, giving 100 + 4 = 104. It is the frame itself and no copy, so move: leaves 3 + 10 =
// 13 in point. The slot must hold a Function; car is a Primitive and is refused.
TEST_F(FramePrimitivesTest, SendingMessages) {
  std::string point =
      "(define point {x: 3 y: 4 "
      "  sum: (lambda () (+ (x: self) (y: self))) "
      "  add: (lambda (a b) (+ a b (x: self))) "
      "  id: (lambda (v) v) "
      "  move: (lambda (dx) (x:! self (+ (x: self) dx)) self)}) ";
  ExpectRows({
      {point + "(send point sum:)", "7"},
      {point + "(send point add: 1 2)", "6"},
      {point + "(sum:> point)", "7"},
      {point + "(send point move: 10) (x: point)", "13"},
      // Arguments are not evaluated again by send.
      {point + "(send point id: '(car '(1)))", "(car '(1))"},
      {point + "(define child {proto*: point x: 100}) (send child sum:)", "104"},
      {point + "(send point x: 1)", "error: send requires a function slot, but was given a slot containing a Integer."},
      {point + "(send point none: 1)", "error: send requires an existing slot, but was given none:."},
      {"(send {p: car} p: '(1))", "error: send requires a function slot, but was given a slot containing a Primitive."},
      {"(send {n: nil} n:)", "error: send requires a function slot, but was given a slot containing a Nil."},
      {"(send 4 n:)", "error: send requires a frame as it's first argument, but was given 4."},
      {"(send {} 'n)", "error: send requires a naked symbol as it's second argument, but was given n."},
  });
}

TEST_F(FramePrimitivesTest, SendSuperRunsTheParentsMethodOnTheReceiver) {
  std::string setup =
      "(define animal {name: \"animal\" "
      "  describe: (lambda (suffix) (str \"I am \" (name: self) suffix)) "
      "  who: (lambda () (name: self))}) "
      "(define dog {proto*: animal name: \"rex\" "
      "  describe: (lambda (suffix) (str (describe:^ suffix) \", a dog\")) "
      "  bad: (lambda () (send-super 'describe)) "
      "  missing: (lambda () (send-super nothing:)) "
      "  notfn: (lambda () (send-super name:))}) ";
  ExpectRows({
      {setup + "(send dog describe: \"!\")", "\"I am rex!, a dog\""},
      {setup + "(send animal describe: \".\")", "\"I am animal.\""},
      {setup + "(send dog bad:)", "error: Selector must be a naked symbol but was Symbol."},
      {setup + "(send dog missing:)", "error: Message sent must select a function slot but was Nil."},
      {setup + "(send dog notfn:)", "error: Message sent must select a function slot but was String."},
      {"(send-super m:)", "error: send-super can only be used within the context of a frame."},
  });
}

TEST_F(FramePrimitivesTest, FrameLiteralsPrintInSlotOrder) {
  // The reader's frame literal goes through make-frame: the printed frame
  // lists its slots in order of name whatever the literal's order.
  EXPECT_EQ(Evaluate("{z: 1 b: {d: 4 c: 3} a: \"x\"}"), "{a: \"x\" b: {c: 3 d: 4} z: 1}");
}

}  // namespace
}  // namespace ostrum

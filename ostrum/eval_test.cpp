// The evaluator, primitive application and user functions and macros.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostrum/error_report.h"
#include "ostrum/eval_testing.h"
#include "ostrum/flags.h"
#include "ostrum/frame.h"
#include "ostrum/function.h"
#include "ostrum/primitive.h"
#include "ostrum/profiler.h"

namespace ostrum {
namespace {

using testing::ExpectRows;
using testing::RunProgram;

// Tests share process-wide state: the Global environment, the trace, debug and profile switches
// and the counters. There is no TearDown here, so a test that turns a switch on has to turn it off
// itself, and names it binds in Global are prefixed to keep them apart from real ones.
class EvalTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitializeForTests(); }
};

// Uses EXPECT and not ASSERT because gtest's ASSERT macros return without a value and so cannot
// stand in a function that returns one. After a failed parse the caller still gets parsed.value.
Data* Parsed(std::string_view text) {
  base::Result<Data*> parsed = Parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.value;
}

// ---- Evaluation of cells ---------------------------------------------------------

TEST_F(EvalTest, WhatCellsEvaluateTo) {
  // An unbound name evaluates to nil and is no error by itself; it becomes one when it is the head
  // of a call. A nil head is then reported without an "Evaling" line for that call, whereas an
  // integer or string head gets one.
  ExpectRows({
      {"5", "5"},
      {"\"text\"", "\"text\""},
      {"#t", "#t"},
      {"1.5", "1.5"},
      {"unbound-name", "()"},
      {"(define a: 5) a:", "a:"},
      {"(define f (lambda () 1)) (== f f)", "#t"},
      {"(1 2)", "ERROR: \nEvaling (1 2). Integer when function or macro expected for 1."},
      {"(\"s\")", "ERROR: \nEvaling (\"s\"). String when function or macro expected for \"s\"."},
      {"(undefined-function 1)", "ERROR: Nil when function or macro expected for undefined-function."},
      {"((undefined-function) 1)",
       "ERROR: Nil when function or macro expected for undefined-function."},
  });
}

TEST_F(EvalTest, EmptyListAndAbsentCellEvaluateToNil) {
  base::Result<Data*> empty = Eval(NewEmptyList(), Global);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(NilP(empty.value));
  Data* expression = NewEmptyList();
  // Compares pointers: nil for an empty list must not be the expression cell itself, or a program
  // changing the result would change its own code.
  EXPECT_NE(Eval(expression, Global).value, expression);  // a fresh empty list
  // A null cell is valid input and gives a successful nil result, not an error.
  base::Result<Data*> absent = Eval(nullptr, Global);
  EXPECT_TRUE(absent.ok());
  EXPECT_TRUE(NilP(absent.value));
}

TEST_F(EvalTest, AssociationListsAndFramesEvaluateToThemselves) {
  Data* alist = NewAlistCell(NewAlistPairCell(Intern("a"), MakeIntegerCell(1)), nullptr);
  // Pointer equality, so that a copy with the same contents would fail the test.
  EXPECT_EQ(Eval(alist, Global).value, alist);
  Data* frame = MakeFrameCell(FrameMap::New());
  EXPECT_EQ(Eval(frame, Global).value, frame);
}

TEST_F(EvalTest, ErrorsCarryOneLinePerEnclosingApplication) {
  // Context is put in front of the message on the way out, so the outermost application reads
  // first. The "In 'f': " part sits between the line of the call to f and whatever failed in its
  // body. In the last row the failing (1) has its own line, after the three additions that enclose
  // it.
  ExpectRows({
      {"(define (f x) (undefined x)) (f 1)",
       "ERROR: \nEvaling (f 1). In 'f': Nil when function or macro expected for undefined."},
      {"(define (f x) (undefined x)) (define (g x) (f x)) (g 1)",
       "ERROR: \nEvaling (g 1). In 'g': \nEvaling (f x). In 'f': Nil when function or macro expected for "
       "undefined."},
      {"(+ 1 (+ 2 (+ 3 (1))))",
       "ERROR: \nEvaling (+ 1 (+ 2 (+ 3 (1)))). \nEvaling (+ 2 (+ 3 (1))). \nEvaling (+ 3 (1)). \nEvaling (1). "
       "Integer when function or macro expected for 1."},
  });
}

TEST_F(EvalTest, ShortcutHeadsAreRewritten) {
  struct ShortcutRow {
    std::string_view written;
    std::string_view rewritten;
  };
  // The marks around the head pick the form: a trailing colon reads a slot, and !, ?, > or ^ after
  // the colon choose set, test, send and send-super. Missing operands of the slot read and write
  // are filled with (), while the other forms pass on just what was written. In "(<- x)" nothing
  // follows the arrow, so the channel symbol has an empty name and prints as two spaces in a row.
  // In "(<-c<- x)" the leading arrow wins and the trailing one stays part of the name.
  const ShortcutRow rows[] = {
      {"(size: obj)", "(get-slot obj size:)"},
      {"(size:)", "(get-slot () size:)"},
      {"(size: obj extra)", "(get-slot obj size: extra)"},
      {"(size:! obj v)", "(set-slot! obj size: v)"},
      {"(size:! obj)", "(set-slot! obj size: ())"},
      {"(size:! obj v extra)", "(set-slot! obj size: v extra)"},
      {"(size:? obj)", "(has-slot? obj size:)"},
      {"(size:? obj extra)", "(has-slot? obj size: extra)"},
      {"(size:> obj a b)", "(send obj size: a b)"},
      {"(size:> obj)", "(send obj size:)"},
      {"(size:^ a b)", "(send-super size: a b)"},
      {"(size:^)", "(send-super size:)"},
      {"(<-c)", "(channel-read c)"},
      {"(<-c 1 2)", "(channel-read c 1 2)"},
      {"(c<- v)", "(channel-write c v)"},
      {"(c<-)", "(channel-write c)"},
      {"(<- x)", "(channel-read  x)"},
      {"(<-c<- x)", "(channel-read c<- x)"},
  };
  for (const ShortcutRow& row : rows) {
    Data* written = Parsed(row.written);
    // The text is taken before the rewrite because the written list belongs to the program: a
    // rewrite in place would show up as a different text afterwards.
    std::string before = String(written);
    EXPECT_EQ(String(postProcessShortcuts(written)), row.rewritten) << row.written;
    EXPECT_EQ(String(written), before) << "the written list is not changed: " << row.written;
  }
  // Heads that are no shortcut: a colon in the middle, a ! with no colon before it, a number, a
  // list. These must come back as the very same cell, not an equal copy.
  for (std::string_view unchanged : {"(f 1)", "(a:b 1)", "(! 1)", "(x! 1)", "(5 1)", "((size:) 1)"}) {
    Data* written = Parsed(unchanged);
    EXPECT_EQ(postProcessShortcuts(written), written) << unchanged;
  }
}

TEST_F(EvalTest, RewrittenListAppearsInTheContextLine) {
  // A stand-in for get-slot, bound in the program's own environment only.
  MakePrimitiveFunction("test-get-slot", "2", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> {
    // Failing is what makes the rewritten call visible, since the context line is printed with an
    // error.
    return base::Error(std::string("no slot\n"));
  });
  SymbolTableFrame* env = testing::NewTestEnvironment();
  // Binding the name in env leaves any get-slot in Global alone for the other tests.
  env->BindLocallyTo(Intern("get-slot"), Global->ValueOf(Intern("test-get-slot")));
  EXPECT_EQ(RunProgram("(size: 5)", env), "ERROR: \nEvaling (get-slot 5 size:). no slot\n");
}

TEST_F(EvalTest, TraceLinesShowDepthAndValues) {
  SymbolTableFrame* env = testing::NewTestEnvironment();
  // Switched on after the environment is made, so that the captured text holds nothing but the two
  // evaluations below.
  LispTrace = true;
  ::testing::internal::CaptureStdout();
  base::Result<Data*> empty = Eval(NewEmptyList(), env);
  base::Result<Data*> sum = Eval(Parsed("(+ 1 2)"), env);
  std::string trace = ::testing::internal::GetCapturedStdout();
  // Cleared before the ASSERT, which leaves the test at once on failure and would otherwise leave
  // tracing on for the tests that follow.
  LispTrace = false;
  ASSERT_TRUE(empty.ok() && sum.ok());
  // The head and the arguments of an application are traced at the same depth as the application
  // itself. The closing "<- 3" belongs to the whole sum, and the numbering is back at 1 for the
  // second evaluation.
  EXPECT_EQ(trace,
            "  1: -> ()\n"
            "  1: <- ()\n"
            "  1: -> (+ 1 2)\n"
            "  1: -> +\n"
            "  1: <- <prim: +>\n"
            "  1: -> 1\n"
            "  1: <- 1\n"
            "  1: -> 2\n"
            "  1: <- 2\n"
            "  1: <- 3\n");
}

TEST_F(EvalTest, TraceDepthFollowsCalls) {
  SymbolTableFrame* env = testing::NewTestEnvironment();
  // Defined before tracing starts, so the capture holds the call alone.
  ASSERT_TRUE(Eval(Parsed("(define (id x) x)"), env).ok());
  LispTrace = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Eval(Parsed("(id 7)"), env).ok());
  std::string trace = ::testing::internal::GetCapturedStdout();
  LispTrace = false;
  // The body of id runs one level deeper than the call, which shows both in the number 2 and in an
  // arrow longer by one dash.
  EXPECT_NE(trace.find("  2: --> x\n  2: <-- 7\n"), std::string::npos) << trace;
}

TEST_F(EvalTest, TracingSwitchedOnByAnArgumentTracesTheArgumentsAfterIt) {
  MakePrimitiveFunction("test-trace-on", "0", [](Data*, SymbolTableFrame*) -> base::Result<Data*> {
    // The switch changes in the middle of an evaluation, so an evaluator that read it once before
    // going through the arguments would miss the ones that follow.
    LispTrace = true;
    return MakeIntegerCell(1);
  });
  SymbolTableFrame* env = testing::NewTestEnvironment();
  ASSERT_TRUE(Eval(Parsed("(define x 2)"), env).ok());
  // Two arguments and more take different paths.
  for (const char* program : {"(+ (test-trace-on) x)", "(+ (test-trace-on) x 3)"}) {
    ::testing::internal::CaptureStdout();
    base::Result<Data*> sum = Eval(Parsed(program), env);
    std::string trace = ::testing::internal::GetCapturedStdout();
    // Each program has to start with tracing off, or the second one would also trace its head and
    // the entry of its first argument.
    LispTrace = false;
    ASSERT_TRUE(sum.ok()) << program;
    // The first line has no matching "-> (test-trace-on)" because tracing was still off when that
    // argument was entered. What follows is traced in full: x with its value 2.
    std::string expected = "  1: <- 1\n  1: -> x\n  1: <- 2\n";
    // The program ending in "3)" adds a third argument and totals 1 + 2 + 3 = 6; the other totals
    // 1 + 2 = 3.
    expected += std::string_view(program).ends_with("3)") ? "  1: -> 3\n  1: <- 3\n  1: <- 6\n" : "  1: <- 3\n";
    EXPECT_EQ(trace, expected) << program;
  }
}

// Each switch that makes the evaluator watch is seen through one word; it
// must follow every way of setting and clearing each switch.
TEST_F(EvalTest, EveryWatchSwitchIsSeenWhileItIsOn) {
  SymbolTableFrame* frame = testing::NewTestEnvironment();
  struct Switch {
    const char* name;
    std::function<void(bool)> set;
  };
  // The setters deliberately differ in how they write: plain assignment, store and exchange, and
  // for the last two a pointer or null instead of a bool. A write that bypassed the shared word
  // would fail here.
  std::vector<Switch> switches = {
      {"IsInteractive", [](bool on) { IsInteractive = on; }},
      {"LispTrace", [](bool on) { LispTrace.store(on); }},
      {"DebugSingleStep", [](bool on) { DebugSingleStep.exchange(on); }},
      {"DebugCurrentFrame", [frame](bool on) { DebugCurrentFrame.store(on ? frame : nullptr); }},
      {"DebugReturnValue", [](bool on) { DebugReturnValue = on ? MakeIntegerCell(1) : nullptr; }},
  };
  // Precondition for all that follows: a switch left on by an earlier test would make every later
  // check meaningless.
  ASSERT_FALSE(eval_internal::Watched());
  for (const Switch& first : switches) {
    first.set(true);
    EXPECT_TRUE(eval_internal::Watched()) << first.name;
    for (const Switch& second : switches) {
      second.set(true);
      second.set(false);
      // Clearing a second switch must not hide the first, which is still on. When both are the
      // same switch, clearing it turns off the one that was on, so the expected answer becomes
      // false.
      EXPECT_EQ(eval_internal::Watched(), &second != &first) << first.name << " then " << second.name;
      // The inner loop also visits the first switch and clears it, so it is turned on again before
      // the next round.
      first.set(true);
    }
    first.set(false);
    EXPECT_FALSE(eval_internal::Watched()) << first.name;
  }
  // Switched from many threads at once, each ends as its last store says.
  std::vector<std::thread> threads;
  // One thread per entry of switches; the bound has to follow the size of that list. Thread t
  // touches switch t alone, so the final state of each switch is fixed by that thread's own order
  // of stores. The last round has i = 999, which is odd and stores "off".
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([&switches, t] {
      for (int i = 0; i < 1000; ++i) switches[static_cast<std::size_t>(t)].set(i % 2 == 0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(eval_internal::Watched());
  // The shared word and the switches are checked apart, since a lost update could leave one of
  // them wrong while the other looks right.
  EXPECT_FALSE(IsInteractive.load() || LispTrace.load() || DebugSingleStep.load() || DebugCurrentFrame.load() ||
               DebugReturnValue.load());
}

TEST_F(EvalTest, InteractiveUseKeepsTheCodeOfFailedEvaluations) {
  SymbolTableFrame* env = testing::NewTestEnvironment();
  // Failed evaluations leave their code on the environment in this mode; the successful sum run
  // first shows that success leaves nothing behind.
  IsInteractive = true;
  base::Result<Data*> fine = Eval(Parsed("(+ 1 2)"), env);
  std::vector<std::string> after_success = env->CurrentCode();
  base::Result<Data*> failed = Eval(Parsed("(+ 1 (2))"), env);
  std::vector<std::string> after_failure = env->CurrentCode();
  IsInteractive = false;
  EXPECT_TRUE(fine.ok());
  EXPECT_TRUE(after_success.empty());
  EXPECT_TRUE(failed.error.failed());
  // The innermost failure comes first: (2) fails, and then the sum that contains it.
  EXPECT_EQ(after_failure, (std::vector<std::string>{"Eval (2)", "Eval (+ 1 (2))"}));
}

TEST_F(EvalTest, DebugReturnValueReplacesTheResultOnce) {
  MakePrimitiveFunction("test-set-return", "0", [](Data*, SymbolTableFrame*) -> base::Result<Data*> {
    DebugReturnValue = MakeIntegerCell(42);
    return MakeIntegerCell(1);
  });
  // The primitive returns 1, but its result is replaced by 42. The enclosing list completes later
  // and keeps its own result, which shows that the value is used once.
  EXPECT_EQ(RunProgram("(list (test-set-return) 2)"), "(42 2)");
  // Using the value resets the switch to null; otherwise every later application would return 42
  // as well.
  EXPECT_EQ(DebugReturnValue.load(), nullptr);
}

// The debugger's return value replaces the result of the application that
// completes next after it is set, on every path of the evaluation.
TEST_F(EvalTest, DebugReturnValueReplacesTheNextApplicationToComplete) {
  MakePrimitiveFunction("test-set-return-value", "0", [](Data*, SymbolTableFrame*) -> base::Result<Data*> {
    DebugReturnValue = MakeIntegerCell(42);
    return MakeIntegerCell(1);
  });
  // The application that completes next is the primitive that set the value, so 42 takes the place
  // of its 1: 42 + 1 = 43 and 2 + 42 = 44. Where a body or begin goes on to another form, the 42
  // is dropped with that primitive's result and the last form decides, which gives (3 7) and 5.
  struct Row {
    const char* program;
    const char* expected;
  } rows[] = {
      {"(+ (test-set-return-value) 1)", "43"},
      {"(define x 2) (+ x (test-set-return-value))", "44"},
      {"(if (test-set-return-value) 'yes 'no)", "yes"},
      {"(define (f) (test-set-return-value)) (list (f) 7)", "(42 7)"},
      {"(list ((lambda () (test-set-return-value) 3)) 7)", "(3 7)"},
      {"(begin (test-set-return-value) 5)", "5"},
      {"(define y (test-set-return-value)) y", "42"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RunProgram(row.program), row.expected) << row.program;
    EXPECT_EQ(DebugReturnValue.load(), nullptr) << row.program;
    // The value counts as a watch switch, so using it up must also clear the shared word.
    EXPECT_FALSE(eval_internal::Watched()) << row.program;
  }
}

// At namespace scope so that the debugger hook, a lambda without captures, can write to it. It
// starts as null, which lets the test tell "not opened" from "opened in env".
SymbolTableFrame* debugged_in = nullptr;

TEST_F(EvalTest, DebugOnEntryOpensTheDebuggerBeforeTheCall) {
  // The installed debugger is kept and put back at the end, because the hook is shared by the
  // whole process.
  DebugReplFunction installed = InstalledDebugRepl();
  SetDebugRepl([](SymbolTableFrame* env) { debugged_in = env; });
  SymbolTableFrame* env = testing::NewTestEnvironment();
  AddDebugOnEntry("watched");
  // Defining watched and calling a different function must not open the debugger; the value noted
  // below is therefore still null.
  std::string result = RunProgram("(define (watched) 1) (define (other) 2) (other)", env);
  SymbolTableFrame* after_other = debugged_in;
  result += RunProgram("(watched)", env);
  RemoveDebugOnEntry("watched");
  SetDebugRepl(installed);
  // The two programs return "2" and "1", and the texts are joined in that order. The calls still
  // give their normal values although the debugger was opened.
  EXPECT_EQ(result, "21");
  EXPECT_EQ(after_other, nullptr);
  EXPECT_EQ(debugged_in, env);
  EXPECT_TRUE(DebugOnEntryNames().empty());
}

TEST_F(EvalTest, SingleStepStopsOnceAtTheNextEvaluation) {
  // Static because the hook has no captures. It is reset on the next line, since a static keeps
  // its value when the test is run again in the same process.
  static int stops = 0;
  stops = 0;
  DebugReplFunction installed = InstalledDebugRepl();
  SetDebugRepl([](SymbolTableFrame*) { ++stops; });
  DebugSingleStep = true;
  std::string result = RunProgram("(+ 1 2)");
  SetDebugRepl(installed);
  EXPECT_EQ(result, "3");
  // The program evaluates several cells (the call, its head and two numbers) yet stops once,
  // because the switch is turned off by the stop.
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(DebugSingleStep.load());
}

// ---- Evaluation depth -------------------------------------------------------------

// ThreadSanitizer keeps each thread's call stack in a table of at most 65536
// frames and stops the process beyond it, well short of what these tests
// nest.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "nests deeper than ThreadSanitizer can follow"
#else
// Expands to one empty statement, so that the use with its semicolon is valid anywhere a statement
// is. It has to be a macro: GTEST_SKIP returns from the function it stands in, and from a helper
// that would not end the test.
#define SKIP_UNDER_THREAD_SANITIZER() \
  do {                                \
  } while (false)
#endif

// The pending (+ 1 ...) keeps every level alive until the one below it answers, so this cannot run
// as a loop. Each of the 10,000 levels adds 1 to the final 0, which makes the result equal the
// depth.
constexpr std::string_view kDeepProgram =
    "(define (deep n) (if (== n 0) 0 (+ 1 (deep (- n 1))))) (deep 10000)";

TEST_F(EvalTest, DeepNonTailRecursionSucceedsOnAnEvaluationThread) {
  SKIP_UNDER_THREAD_SANITIZER();
  std::string result;
  // The result is read right after this call, which relies on the call returning only when the
  // callable has finished.
  RunWithEvaluationStack([&] { result = RunProgram(kDeepProgram); });
  EXPECT_EQ(result, "10000");
}

TEST_F(EvalTest, UnwindingFailureOfAnEvaluationThreadReachesTheCaller) {
  // An exception must cross from the evaluation stack to the caller with its type intact; one that
  // escaped a plain std::thread would end the process.
  EXPECT_THROW(RunWithEvaluationStack([] { throw std::runtime_error("unwound"); }), std::runtime_error);
}

TEST_F(EvalTest, DeepNonTailRecursionSucceedsOnAnyThread) {
  SKIP_UNDER_THREAD_SANITIZER();
  // The test's own thread, and a thread with a small stack, hand the deeper
  // part of the evaluation over to a larger stack.
  EXPECT_EQ(RunProgram(kDeepProgram), "10000");
  std::string result;
  // Asks for a stack of 256 * 1024 = 262,144 bytes, too little for the recursion by itself, so the
  // handover must happen early.
  EvaluationThread thread([&] { result = RunProgram(kDeepProgram); }, std::size_t{256} << 10);
  // The thread writes result through a reference, so it must be joined before the value is read.
  thread.Join();
  EXPECT_EQ(result, "10000");
}

TEST_F(EvalTest, RunawayRecursionFailsInsteadOfOverflowingTheStack) {
  SKIP_UNDER_THREAD_SANITIZER();
  auto started = std::chrono::steady_clock::now();
  // There is no base case, so the single way out is the depth limit, reported as an ordinary
  // error.
  std::string result = RunProgram("(define (forever n) (+ 1 (forever n))) (forever 1)");
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(result.substr(0, 7), "ERROR: ");
  // The innermost context stays; the outermost is cut rather than copied
  // over and over on the way out.
  EXPECT_TRUE(result.starts_with("ERROR: ...\nEvaling (")) << result.substr(0, 200);
  EXPECT_TRUE(result.ends_with(std::string(". ") + std::string(kEvaluationTooDeep)))
      << result.substr(result.size() - 200);
  // Without the cut, the text would grow by one context line for each of the many levels unwound.
  EXPECT_LT(result.size(), 2 * kMaxErrorContextBytes);
  // A generous bound: it is there to catch an unwinding whose cost grows with the square of the
  // depth, not to measure speed.
  EXPECT_LT(elapsed, std::chrono::seconds(60));
  // The thread is fine afterwards.
  EXPECT_EQ(RunProgram("(+ 1 2)"), "3");
}

TEST_F(EvalTest, ShortErrorsAreNotCut) {
  base::Error inner(std::string("inner"));
  EXPECT_EQ(AddEvalContext(Parsed("(f 1)"), inner).message(), "\nEvaling (f 1). inner");
  EXPECT_EQ(AddFunctionContext("f", inner).message(), "In 'f': inner");
  // One byte past the limit, the smallest message that counts as too long.
  base::Error huge(std::string(kMaxErrorContextBytes + 1, 'x'));
  std::string cut = AddFunctionContext("f", AddEvalContext(Parsed("(f 1)"), huge)).message();
  // Two contexts are added, but the message grows by just three characters, the dots. A message
  // already over the limit is marked once and then passed on as it is.
  EXPECT_EQ(cut.size(), kMaxErrorContextBytes + 1 + 3);
  EXPECT_TRUE(cut.starts_with("...x"));
}

// ---- Apply and ApplyWithoutEval ---------------------------------------------------

TEST_F(EvalTest, ApplyDispatch) {
  SymbolTableFrame* env = testing::NewTestEnvironment();
  // Called directly, Apply and ApplyWithoutEval return the bare message, with no "Evaling" line in
  // front. Their texts for a missing function differ: the second one also mentions macros. An
  // empty list counts as missing just like null.
  EXPECT_EQ(Apply(nullptr, nullptr, env).error.message(), "Nil when function expected.");
  EXPECT_EQ(Apply(NewEmptyList(), nullptr, env).error.message(), "Nil when function expected.");
  EXPECT_EQ(ApplyWithoutEval(nullptr, nullptr, env).error.message(), "Nil when function or macro expected.");
  EXPECT_EQ(Apply(MakeStringCell("s"), nullptr, env).error.message(),
            "String when function or macro expected for \"s\".");
  EXPECT_EQ(ApplyWithoutEval(MakeIntegerCell(3), nullptr, env).error.message(),
            "Integer when function or macro expected for 3.");
  Data* plus = Global->ValueOf(Intern("+"));
  // Apply evaluates the arguments first, so (+ 1 1) becomes 2 and the sum is 5. The next line
  // hands over finished values.
  EXPECT_EQ(String(Apply(plus, Parsed("((+ 1 1) 3)"), env).value), "5");
  EXPECT_EQ(String(ApplyWithoutEval(plus, Parsed("(2 3)"), env).value), "5");
}

TEST_F(EvalTest, ApplyWithoutEvalPassesValuesAsTheyAre) {
  SymbolTableFrame* env = testing::NewTestEnvironment();
  // x is bound to 99 so that an argument evaluated by mistake would show as 99 instead of the
  // symbol x. The expected text is the value of the last form, the macro.
  ASSERT_EQ(RunProgram("(define x 99) (define (f a) a) (defmacro (m a) `(quote ,a))", env), "<macro: m>");
  Data* list = Global->ValueOf(Intern("list"));
  EXPECT_EQ(String(ApplyWithoutEval(list, Parsed("(x (+ 1 2))"), env).value), "(x (+ 1 2))");
  EXPECT_EQ(String(ApplyWithoutEval(env->ValueOf(Intern("f")), Parsed("(x)"), env).value), "x");
  // The macro receives the list (+ 1 2) itself and expands to (quote (+ 1 2)). The expansion is
  // evaluated, which takes off the quote but does not compute the sum.
  EXPECT_EQ(String(ApplyWithoutEval(env->ValueOf(Intern("m")), Parsed("((+ 1 2))"), env).value), "(+ 1 2)");
  // A null argument list reaches the primitive as one nil argument, so the result is a list
  // holding nil and not an empty list.
  EXPECT_EQ(String(ApplyWithoutEval(list, nullptr, env).value), "(())");
  Data* quote = Global->ValueOf(Intern("quote"));
  EXPECT_EQ(String(ApplyWithoutEval(quote, Parsed("(x)"), env).value), "x");
}

// ---- Primitives -------------------------------------------------------------------

TEST_F(EvalTest, ArityTexts) {
  struct ArityRow {
    std::string_view arity;
    std::vector<int> accepted;
    std::vector<int> rejected;
  };
  // Alternatives, open minimums and inclusive ranges are understood. Leading blanks, a plus sign
  // and text after a number are tolerated. "1|*" accepts 1 but not 2: the star means "any number"
  // when it stands alone. Texts without a usable number match none of the counts tried.
  const ArityRow rows[] = {
      {"*", {0, 1, 5, 100}, {}},
      {"1", {1}, {0, 2}},
      {"1|2", {1, 2}, {0, 3}},
      {">=1", {1, 2, 70}, {0}},
      {"0|1", {0, 1}, {2}},
      {"2|3", {2, 3}, {1, 4}},
      {"1|2|3", {1, 2, 3}, {0, 4}},
      {"(2,4)", {2, 3, 4}, {1, 5}},
      {"(60,70)", {60, 64, 70}, {59, 71}},
      {"1|*", {1}, {0, 2}},
      {"", {}, {0, 1}},
      {"nonsense", {}, {0, 1}},
      {" 2 args", {2}, {1, 3}},
      {"+2", {2}, {1}},
  };
  for (const ArityRow& row : rows) {
    // The same name is registered anew for every row, so the primitive has to be looked up again
    // after each registration. The null body is harmless here because only the argument count is
    // checked and the primitive is not called.
    MakePrimitiveFunction("test-arity", row.arity, nullptr);
    PrimitiveFunction* registered = PrimitiveOf(Global->ValueOf(Intern("test-arity")));
    ASSERT_NE(registered, nullptr);
    for (int count : row.accepted) {
      EXPECT_TRUE(registered->checkArgumentCount(count)) << "\"" << row.arity << "\" " << count;
    }
    for (int count : row.rejected) {
      EXPECT_FALSE(registered->checkArgumentCount(count)) << "\"" << row.arity << "\" " << count;
    }
  }
}

TEST_F(EvalTest, PrimitiveApplication) {
  // Returns its arguments as received, which shows that a special form gets them unevaluated:
  // (undefined) stays a list and causes no error.
  MakeSpecialForm("test-form", "*", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> { return args; });
  MakeRestrictedPrimitiveFunction("test-restricted", "1", [](Data*, SymbolTableFrame*) -> base::Result<Data*> {
    return MakeStringCell("ran");
  });
  MakePrimitiveFunction("test-fail", "*", [](Data*, SymbolTableFrame*) -> base::Result<Data*> {
    return base::Error(std::string("body failed\n"));
  });
  ExpectRows({
      {"(car)", "ERROR: \nEvaling (car). Wrong number of args to car. Expected 1 but got 0.\n"},
      {"(test-form (undefined) x)", "((undefined) x)"},
      {"(test-restricted 1)", "\"ran\""},
      {"(test-fail)", "ERROR: \nEvaling (test-fail). body failed\n"},
  });

  testing::ticks = 0;
  // Arguments are evaluated from left to right and the first failure ends the call: the first tick
  // runs, the second does not, and the counter stands at 1.
  EXPECT_EQ(RunProgram("(list (tick) (undefined) (tick))"),
            "ERROR: \nEvaling (list (tick) (undefined) (tick)). Nil when function or macro expected for undefined.");
  EXPECT_EQ(testing::ticks, 1);
  // The count is checked before any argument is evaluated, so both ticks are left out and the
  // counter stays at 1.
  EXPECT_EQ(RunProgram("(car (tick) (tick))"),
            "ERROR: \nEvaling (car (tick) (tick)). Wrong number of args to car. Expected 1 but got 2.\n");
  EXPECT_EQ(testing::ticks, 1);

  SymbolTableFrame* restricted = testing::NewTestEnvironment();
  restricted->SetRestricted(true);
  // The call has two arguments where one is allowed, yet the error names the restriction: that
  // check comes before the count check and before the arguments are evaluated.
  EXPECT_EQ(RunProgram("(test-restricted (tick) (tick))", restricted),
            "ERROR: \nEvaling (test-restricted (tick) (tick)). The test-restricted primitive is restricted from "
            "execution in this environment\n");
  EXPECT_EQ(testing::ticks, 1);
}

TEST_F(EvalTest, ArgumentListIsFresh) {
  MakePrimitiveFunction("test-args", "*", [](Data* args, SymbolTableFrame*) -> base::Result<Data*> { return args; });
  Data* call = Parsed("(test-args 1 2)");
  base::Result<Data*> result = Eval(call, Global);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(String(result.value), "(1 2)");
  // The primitive must get a new list and not the tail of the call. Otherwise a primitive that
  // changes or keeps its arguments would change the program's code.
  EXPECT_NE(result.value, Cdr(call));
}

TEST_F(EvalTest, RegistrationReplacesEarlierBindings) {
  MakePrimitiveFunction("test-twice", "0", [](Data*, SymbolTableFrame*) -> base::Result<Data*> {
    return MakeIntegerCell(1);
  });
  MakePrimitiveFunction("test-twice", "0", [](Data*, SymbolTableFrame*) -> base::Result<Data*> {
    return MakeIntegerCell(2);
  });
  EXPECT_EQ(RunProgram("(test-twice)"), "2");
  // Evaluated in Global itself, where primitives are bound too, so that the registration below
  // meets an existing user function of the same name.
  ASSERT_TRUE(Eval(Parsed("(define (test-user-fn) 'user)"), Global).ok());
  EXPECT_EQ(RunProgram("(test-user-fn)"), "user");
  MakePrimitiveFunction("test-user-fn", "0", [](Data*, SymbolTableFrame*) -> base::Result<Data*> {
    return MakeStringCell("primitive");
  });
  EXPECT_EQ(RunProgram("(test-user-fn)"), "\"primitive\"");
}

TEST_F(EvalTest, StartUpState) {
  EXPECT_EQ(RunProgram("nil"), "()");
  EXPECT_TRUE(IsConsType(Global->ValueOf(Intern("nil"))));
  EXPECT_EQ(FindTopLevelEnvironment("SystemGlobal"), Global);
  EXPECT_EQ(EofObject, Intern("__EOF__"));
  PrimitiveFunction* form = PrimitiveOf(Global->ValueOf(Intern("if")));
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->Special);
  EXPECT_FALSE(form->IsRestricted);
  EXPECT_EQ(form->NumberOfArgs->view(), "2|3");
  EXPECT_TRUE(form->String().starts_with("<prim: if, ")) << form->String();
  // These have to be special because they decide themselves which of their arguments to evaluate
  // and when. Registered as an ordinary primitive, one of them would have its arguments evaluated
  // before its body ran.
  for (std::string_view name : {"cond", "case", "if", "when", "unless", "lambda", "named-lambda", "define",
                                "defmacro", "let", "let*", "letrec", "begin", "do", "apply", "->", "=>",
                                "definition-of", "quote", "quasiquote", "unquote", "unquote-splicing", "expand"}) {
    PrimitiveFunction* primitive = PrimitiveOf(Global->ValueOf(Intern(name)));
    ASSERT_NE(primitive, nullptr) << name;
    EXPECT_TRUE(primitive->Special) << name;
  }
}

// Programs run in the global environment, whose names a call reads from
// their bindings by way of the symbol: a later definition, assignment or
// shadowing binding must be seen by the very next call.
TEST_F(EvalTest, CallsSeeEveryChangeOfAGlobalNameAtOnce) {
  // In the third row the inner define binds cache-w for that call alone, giving (3 1). In the
  // fourth the parameter is 10, while cache-fp still reads the global 1, so the sum is 11. In the
  // last the operator changes from + to -, so 1 - 1 = 0. The definitions stay in Global after the
  // test, hence the prefix on the names.
  const testing::Row rows[] = {
      {"(define (cache-g) 1) (define (cache-f) (cache-g)) (cache-f) (define (cache-g) 2) (cache-f)", "2"},
      {"(define cache-x 1) (define (cache-fx) cache-x) (cache-fx) (set! cache-x 5) (cache-fx)", "5"},
      {"(define cache-w 1) (define (cache-fw) cache-w) (cache-fw) (define (cache-gw) (define cache-w 3) cache-w) "
       "(list (cache-gw) (cache-fw))",
       "(3 1)"},
      {"(define cache-p 1) (define (cache-fp) cache-p) (cache-fp) (define (cache-gp cache-p) (+ cache-p (cache-fp))) "
       "(cache-gp 10)",
       "11"},
      {"(define cache-op +) (define (cache-fo a) (cache-op a 1)) (cache-fo 1) (set! cache-op -) (cache-fo 1)", "0"},
  };
  for (const testing::Row& row : rows) {
    EXPECT_EQ(RunProgram(row.source, Global), row.expected) << "program: " << row.source;
  }
  // A sandbox's own definition of a global name holds inside it only.
  SymbolTableFrame* restricted = testing::NewTestEnvironment();
  restricted->SetRestricted(true);
  // The global function is called before and after the sandbox defines the same name, so that a
  // binding remembered from the first call would be caught if the sandbox had replaced it.
  EXPECT_EQ(RunProgram("(define (cache-s) 1) (define (cache-t) (cache-s)) (cache-t)", Global), "1");
  EXPECT_EQ(RunProgram("(define (cache-s) 2) (cache-s)", restricted), "2");
  EXPECT_EQ(RunProgram("(cache-t)", Global), "1");
}

TEST_F(EvalTest, EveryApplicationTakesACallNumber) {
  // The counter runs on through the whole process, so the test compares a difference and not an
  // absolute number.
  std::int64_t before = ProfileGUID.load();
  ASSERT_EQ(RunProgram("(define (f x) (+ x 1)) (f 1)"), "2");
  // define, f and +.
  EXPECT_EQ(ProfileGUID.load() - before, 3);
}

TEST_F(EvalTest, ProfileRecordsBracketEachCallAfterItsArguments) {
  SymbolTableFrame* env = testing::NewTestEnvironment();
  ASSERT_EQ(RunProgram("(define (f x) (+ x 1))", env), "<function: f>");
  Data* call = Parsed("(f (+ 1 1))");
  // Read after the setup and just before the call, so that the numbers shown below start at 0.
  std::int64_t base = ProfileGUID.load();
  ProfileEnabled = true;
  ::testing::internal::CaptureStdout();
  base::Result<Data*> result = Eval(call, env);
  std::string records = ::testing::internal::GetCapturedStdout();
  // Turned off before the ASSERT, so that a failed evaluation does not leave profiling on for
  // later tests.
  ProfileEnabled = false;
  ASSERT_TRUE(result.ok());
  // Strip the times, which differ from run to run.
  std::string shown;
  // Takes one record per round and relies on each of them ending in a newline. The marker " guid:
  // " is 7 characters long, so the number starts at guid + 7 and runs up to the next space. With
  // base 41, a record with "guid: 42 mode: ..." becomes "1 mode: ...".
  for (std::size_t start = 0; start < records.size();) {
    std::size_t end = records.find('\n', start);
    std::string line = records.substr(start, end - start);
    std::size_t guid = line.find(" guid: ");
    std::size_t after = line.find(' ', guid + 7);
    shown += fmt::format("{} {}\n", std::stoll(line.substr(guid + 7, after - guid - 7)) - base, line.substr(after + 1));
    start = end + 1;
  }
  // The addition in the argument has number 0 and is finished before f is entered as 1, so the
  // time of f does not include its arguments. The addition in the body, number 2, lies between the
  // entry and the exit of f.
  EXPECT_EQ(shown,
            "0 mode: 'enter type: 'prim name: '+}\n"
            "0 mode: 'exit type: 'prim name: '+}\n"
            "1 mode: 'enter type: 'func name: 'f}\n"
            "2 mode: 'enter type: 'prim name: '+}\n"
            "2 mode: 'exit type: 'prim name: '+}\n"
            "1 mode: 'exit type: 'func name: 'f}\n");
  EXPECT_TRUE(records.starts_with("{time: ")) << records;
}

TEST_F(EvalTest, SeveralThreadsEvaluateAtOnce) {
  // Defined once in Global, so that all the threads call the same function object at the same
  // time.
  ASSERT_EQ(RunProgram("(define (test-shared-fib n) (if (< n 2) n (+ (test-shared-fib (- n 1)) "
                       "(test-shared-fib (- n 2)))))",
                       Global),
            "<function: test-shared-fib>");
  constexpr int kThreads = 4;
  std::string results[kThreads];
  {
    std::vector<std::unique_ptr<EvaluationThread>> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is captured by value because the loop goes on changing it while the thread runs. Each
      // thread writes to its own element of results, so no lock is needed.
      threads.push_back(std::make_unique<EvaluationThread>([&results, i] {
        results[i] = RunProgram(
            "(define (make-adder n) (lambda (x) (+ x n)))"
            "(define total (do ((i 0 (+ i 1)) (sum 0 ((make-adder i) sum))) ((== i 2000) sum)))"
            "(list (test-shared-fib 15) total `(,@(list 1 2) ,(+ 1 2)))");
      }));
    }
  }
  // Read after the block above has destroyed the thread objects. The Fibonacci number for 15 is
  // 610, and the sum of 0 to 1999 is 1999 * 2000 / 2 = 1,999,000.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], "(610 1999000 (1 2 3))") << i;
}

// ---- Functions and macros -----------------------------------------------------------

TEST_F(EvalTest, ParameterLists) {
  struct ParamsRow {
    std::string_view params;
    std::int64_t required;
    bool var_args;
  };
  // Names before the dot are required and the one after it takes the rest. A bare symbol requires
  // nothing and takes everything.
  const ParamsRow rows[] = {
      {"()", 0, false}, {"(a b c)", 3, false}, {"(a b . more)", 2, true}, {"args", 0, true}, {"(a . b)", 1, true},
  };
  for (const ParamsRow& row : rows) {
    ParameterCount count = computeRequiredArgumentCount(Parsed(row.params));
    EXPECT_EQ(count.required, row.required) << row.params;
    EXPECT_EQ(count.var_args, row.var_args) << row.params;
  }
  // A null parameter list counts as an empty one.
  EXPECT_EQ(computeRequiredArgumentCount(nullptr).required, 0);
  EXPECT_FALSE(computeRequiredArgumentCount(nullptr).var_args);
}

TEST_F(EvalTest, FunctionCalls) {
  testing::ticks = 0;
  // In the counter row, define inside the lambda binds a new n in that call's own environment
  // instead of changing the captured one. Each call therefore computes 0 + 1, and the second still
  // answers 1. A rest parameter with nothing left over is nil, and so is the value of an empty
  // body.
  ExpectRows({
      {"(define (f a b) a) (f 1)", "ERROR: \nEvaling (f 1). f expected 2 parameters, received 1."},
      {"(define (f a b) a) (f 1 2 3)", "ERROR: \nEvaling (f 1 2 3). f expected 2 parameters, received 3."},
      {"(define (f a b) a) (f (tick))", "ERROR: \nEvaling (f (tick)). f expected 2 parameters, received 1."},
      {"(define (g a . rest) rest) (g 1)", "()"},
      {"(define (g a . rest) rest) (g 1 2 3)", "(2 3)"},
      {"(define (g a . rest) rest) (g)", "ERROR: \nEvaling (g). g expected at least 1 parameters, received 0."},
      {"(define (h . args) args) (h)", "()"},
      {"(define (h . args) args) (h 1 (+ 1 1))", "(1 2)"},
      {"(define (e)) (e)", "()"},
      {"(define (f a) (undefined) (tick)) (f 1)",
       "ERROR: \nEvaling (f 1). In 'f': Nil when function or macro expected for undefined."},
      {"(define (f a) a) (f (undefined))",
       "ERROR: \nEvaling (f (undefined)). Nil when function or macro expected for undefined."},
      {"(define (adder n) (lambda (x) (+ x n))) (define add2 (adder 2)) (add2 5)", "7"},
      {"(define (counter) (let ((n 0)) (lambda () (define n (+ n 1)) n))) (define c (counter)) (c) (c)", "1"},
      {"(define (f self) self) (f 5)", "5"},
      {"(define (f) (define x 1) x) (f) x", "()"},
  });
  // Neither tick ran: one is an argument of a call refused for its argument count, the other comes
  // after a body form that failed.
  EXPECT_EQ(testing::ticks, 0);
}

TEST_F(EvalTest, FunctionsCallEnvironmentsAreNamedAndLinked) {
  ASSERT_EQ(RunProgram("(define (test-named) 1) (test-named)", Global), "1");
  // The environment made for the call can still be found by the function's name after the call has
  // returned.
  SymbolTableFrame* call = FindTopLevelEnvironment("test-named");
  ASSERT_NE(call, nullptr);
  // Both links are Global because the function was defined there and also called from there.
  EXPECT_EQ(call->Parent(), Global);
  EXPECT_EQ(call->Previous(), Global);
}

TEST_F(EvalTest, RestrictionFollowsWhereTheFunctionWasMade) {
  MakeRestrictedPrimitiveFunction("test-guarded", "0", [](Data*, SymbolTableFrame*) -> base::Result<Data*> {
    return MakeStringCell("ran");
  });
  ASSERT_EQ(RunProgram("(define (test-global-caller) (test-guarded))", Global), "<function: test-global-caller>");
  SymbolTableFrame* restricted = testing::NewTestEnvironment();
  restricted->SetRestricted(true);
  // The guarded primitive runs although the caller is restricted, because the function was made in
  // Global and its body runs below that environment.
  EXPECT_EQ(RunProgram("(test-global-caller)", restricted), "\"ran\"");
  EXPECT_EQ(RunProgram("(define (local) (test-guarded)) (local)", restricted),
            "ERROR: \nEvaling (local). In 'local': \nEvaling (test-guarded). The test-guarded primitive is "
            "restricted from execution in this environment\n");
  SymbolTableFrame* open = testing::NewTestEnvironment();
  // The reverse case: a function made in the restricted environment takes its restriction along
  // and fails even when it is called from an open one.
  open->BindLocallyTo(Intern("made-restricted"), restricted->ValueOf(Intern("local")));
  EXPECT_EQ(RunProgram("(made-restricted)", open).substr(0, 7), "ERROR: ");
}

TEST_F(EvalTest, MethodsSeeSelf) {
  FrameMap* frame = FrameMap::New();
  frame->Set("size:", MakeIntegerCell(3));
  SymbolTableFrame* method_env = NewSymbolTableFrameBelowWithFrame(Global, frame, "test-method");
  Data* frame_cell = MakeFrameCell(frame);
  // self is bound by hand next to the frame, as the environment is built directly here and not by
  // a method call.
  method_env->BindLocallyTo(Intern("self"), frame_cell);
  ASSERT_EQ(RunProgram("(define (test-global-self) self)", Global), "<function: test-global-self>");
  // The program ends in an error, but its define has already taken effect by then; the evaluation
  // of (who) below depends on that.
  EXPECT_EQ(RunProgram("(define (who) self) (eq-frame (who))", method_env).substr(0, 7), "ERROR: ");  // no eq-frame
  base::Result<Data*> local_self = Eval(Parsed("(who)"), method_env);
  ASSERT_TRUE(local_self.ok());
  EXPECT_EQ(FrameOf(local_self.value), frame);
  // Found in the global environment: run plainly, without self.
  base::Result<Data*> global_self = Eval(Parsed("(test-global-self)"), method_env);
  ASSERT_TRUE(global_self.ok());
  EXPECT_TRUE(NilP(global_self.value));
  // A frame given explicitly is self.
  Function* who = FunctionOf(method_env->ValueOf(Intern("who")));
  FrameMap* other = FrameMap::New();
  // other differs from the frame who was defined with, so getting it back shows that the explicit
  // frame takes precedence. The null stands for an empty argument list.
  EXPECT_EQ(FrameOf(who->ApplyWithFrame(nullptr, Global, other).value), other);
  EXPECT_EQ(FrameOf(who->ApplyWithoutEvalWithFrame(nullptr, Global, other).value), other);
}

TEST_F(EvalTest, ApplyOveriddingEnvironment) {
  SymbolTableFrame* defining = testing::NewTestEnvironment();
  ASSERT_EQ(RunProgram("(define (uses-free a) (+ a only-in-d))", defining), "<function: uses-free>");
  Function* function = FunctionOf(defining->ValueOf(Intern("uses-free")));
  SymbolTableFrame* device = testing::NewTestEnvironment();
  device->BindLocallyTo(Intern("only-in-d"), MakeIntegerCell(40));
  device->BindLocallyTo(Intern("arg"), MakeIntegerCell(2));
  // Both names are bound in device and not where the function was defined: the argument evaluates
  // to 2 there and the free name only-in-d to 40, which gives 42.
  base::Result<Data*> result = function->ApplyOveriddingEnvironment(Parsed("(arg)"), device);
  ASSERT_TRUE(result.ok()) << result.error.message();
  EXPECT_EQ(String(result.value), "42");
  EXPECT_EQ(function->ApplyOveriddingEnvironment(Parsed("(1 2)"), device).error.message(),
            "uses-free expected 1 parameters, received 2.");
  EXPECT_EQ(function->ApplyOveriddingEnvironment(Parsed("((undefined))"), device).error.message(),
            "Nil when function or macro expected for undefined.");
}

TEST_F(EvalTest, Macros) {
  testing::ticks = 0;
  // Arguments reach a macro unevaluated, so (q (tick)) gives the list and the counter stays at 0.
  // In the swap! row the expansion's defines stand inside a let and bind x and y there, so the
  // outer values are still 1 and 2 afterwards.
  ExpectRows({
      {"(defmacro (m a) `(+ ,a 1)) (m 2)", "3"},
      {"(defmacro (m) (list '+ 1 2)) (m)", "3"},
      {"(defmacro (q a) `(quote ,a)) (q (tick))", "(tick)"},
      {"(defmacro (m a b) a) (m 1)", "ERROR: \nEvaling (m 1). m expected 2 parameters, received 1."},
      {"(defmacro (m . forms) `(list ,@forms)) (m 1 2 3)", "(1 2 3)"},
      {"(defmacro (m) '(undefined)) (m)",
       "ERROR: \nEvaling (m). Nil when function or macro expected for undefined."},
      {"(defmacro (swap! a b) `(let ((tmp ,a)) (define ,a ,b) (define ,b tmp))) "
       "(define x 1) (define y 2) (swap! x y) (list x y)",
       "(1 2)"},
  });
  EXPECT_EQ(testing::ticks, 0);
  // Null parameters and body are enough here, because the macro is printed and not called.
  Macro* macro = MacroOf(MacroWithNameParamsBodyAndParent("mac", nullptr, nullptr, Global));
  ASSERT_NE(macro, nullptr);
  EXPECT_EQ(macro->String(), "<macro: mac>");
  // This String gives "<func: fun>", while a function printed as the value of a program reads
  // "<function: f>"; the two texts are separate.
  EXPECT_EQ(FunctionOf(FunctionWithNameParamsBodyAndParent("fun", nullptr, nullptr, Global))->String(), "<func: fun>");
}

TEST_F(EvalTest, MacroExpandsIntoTheCallersEnvironment) {
  // The expansion is the bare symbol x, and it is evaluated where the macro was called, inside f
  // with x bound to 9. Where the macro was defined, x is unbound and would give nil.
  EXPECT_EQ(RunProgram("(defmacro (get-x) 'x) (define (f x) (get-x)) (f 9)"), "9");
}

}  // namespace
}  // namespace ostrum

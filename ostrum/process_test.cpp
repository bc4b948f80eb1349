/*
 * Runs small Lisp programs against the process and atomic primitives and compares the printed
 * result, the printed error or the captured standard output with what is expected. The fixture
 * prepares the runtime once and adds two primitives, a millisecond clock and one that throws,
 * which the Lisp snippets call. Timing tests measure with a steady clock and mostly use wide upper
 * bounds, so a slow machine does not fail them. Tests that watch for leftover tasks take the
 * running count first and wait at the end until it has dropped back to that number. Joins inside
 * the snippets order the steps: what a program reads after a join is what the task left behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "ostrum/primitive.h"
#include "ostrum/process.h"
#include "ostrum/registry.h"
#include "ostrum/runtime_testing.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace process_test {

using runtime_testing::Evaluate;
using runtime_testing::ExpectRows;
using runtime_testing::Matches;
using Clock = std::chrono::steady_clock;

// Milliseconds since the start, as a Lisp program sees them through the test
// primitive `now-ms`.
const Clock::time_point kEpoch = Clock::now();

// The cast cuts toward zero, so 49.9 ms reads as 49. A lower bound such as "at least 50" therefore
// holds only once the full 50 ms have passed.
std::int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The set-up is static and runs once before the first test of the suite, so `now-ms` and
// `test-throw` are there for every test. Tests share one process and its count of running tasks,
// which is why they compare with a starting count and not with zero.
class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Initialize();
    MakePrimitiveFunction("now-ms", "0", [](Data*, SymbolTableFrame*) -> base::Result<Data*> {
      return MakeIntegerCell(ElapsedMs(kEpoch));
    });
    // A native failure that unwinds, as a host primitive's fault would.
    MakePrimitiveFunction("test-throw", "0", [](Data*, SymbolTableFrame*) -> base::Result<Data*> {
      // Thrown as a C++ exception, not returned as an error Result, so it takes the unwinding path
      // that callWithPanicProtection has to catch.
      throw std::runtime_error("native failure");
    });
  }

  // Waits until no task started by the test runs any more.
  static void ExpectTasksEnd(std::size_t running_before) {
    Clock::time_point start = Clock::now();
    // Polled because a join returns once the result is there, which may be slightly before the
    // task has left the running count. The 5 second limit turns a stuck task into a failed
    // expectation below instead of a hanging test.
    while (RunningProcessCount() > running_before && ElapsedMs(start) < 5000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // At most, not equal: a task left over from an earlier test may end meanwhile and take the
    // count below its starting value.
    EXPECT_LE(RunningProcessCount(), running_before);
  }
};

TEST_F(ProcessTest, RegistersThirteenPlainPrimitives) {
  // The arity is compared as text, in the form the primitive was registered with: ">=1" has no
  // upper limit, "0|1" allows either count.
  struct {
    const char* name;
    const char* arity;
  } rows[] = {
      {"fork", ">=1"},        {"proc-sleep", "2"},    {"wake", "1"},          {"schedule", ">=2"},
      {"reset-timeout", "1"}, {"abandon", "1"},       {"join", "1"},          {"atomic", "0|1"},
      {"atomic-load", "1"},   {"atomic-store!", "2"}, {"atomic-add!", "2"},   {"atomic-swap!", "2"},
      {"atomic-compare-and-swap!", "3"},
  };
  for (const auto& row : rows) {
    PrimitiveFunction* p = PrimitiveOf(Global->ValueOf(Intern(row.name)));
    // An assertion, not an expectation, because the next lines dereference the pointer; a missing
    // name ends the test here.
    ASSERT_NE(p, nullptr) << row.name;
    EXPECT_EQ(p->NumberOfArgs->view(), row.arity) << row.name;
    EXPECT_FALSE(p->IsRestricted) << row.name;
    EXPECT_FALSE(p->Special) << row.name;
  }
}

TEST_F(ProcessTest, ForkRunsAndJoinTakesTheResultOnce) {
  // The process object takes the first parameter, so 21 lands in `x` and gives 42, and `count-all`
  // with three extra arguments counts 4. In the last row the task joins itself under two names and
  // gets nil both times instead of waiting for its own result.
  ExpectRows({
      {"(join (fork (lambda (p x) (* x 2)) 21))", "42"},
      {"(define t (fork (lambda (p) 1))) (join t) (join t)", "error: tried to join on a task twice"},
      {"(join (fork (lambda (p . rest) rest) 1 2))", "(1 2)"},
      {"(join (fork (lambda (p a . rest) (list a rest)) 1))", "(1 ())"},
      {"(define (count-all . args) (length args)) (join (fork count-all 1 2 3))", "4"},
      {"(join (fork (lambda (p) 'done)))", "done"},
      // The function sees its process as first argument and as parentProcess.
      {"(define t (fork (lambda (p) (list (eq? p parentProcess) (join p) (join parentProcess))))) (join t)",
       "(#t () ())"},
  });
}

TEST_F(ProcessTest, ForkChecksItsFunction) {
  // The expected arity is one for the process object plus the number of extra arguments: with none
  // it is 1, so `(p x)` is refused. With a rest parameter the required parameters may not exceed
  // that sum: `(p a b . rest)` needs 3, but one extra argument supplies just 2.
  ExpectRows({
      {"(fork (lambda (p x) x))", "error: fork expected a function with arity of 1, but it was 2."},
      {"(fork (lambda () 1))", "error: fork expected a function with arity of 1, but it was 0."},
      {"(fork (lambda (p a b . rest) 1) 1)", "error: fork expected a function with arity of at most 2, but it was 3."},
      {"(fork car)", "error: fork expected a function, but received <prim: car>."},
      {"(fork 5 1)", "error: fork expected a function, but received 5."},
      {"(fork)", "error: Wrong number of args to fork. Expected >=1 but got 0.\n"},
      {"(schedule 10 (lambda (p x) x))", "error: schedule expected a function with arity of 1, but it was 2."},
      {"(schedule 10 (lambda (p a . r) x))",
       "error: schedule expected a function with arity of at most 1, but it was 2."},
      {"(schedule \"10\" (lambda (p) 1))", "error: schedule expected an integer as a delay, but received \"10\"."},
      {"(schedule 10 'f)", "error: schedule expected a function, but received f."},
  });
}

TEST_F(ProcessTest, ProcessArgumentTypeErrors) {
  // The integer, the symbol and nil leave the type after "received" blank, while the atomic, the
  // channel and the byte array name theirs. The last two rows pass a real process made by fork,
  // which has no timer to abandon or reset.
  ExpectRows({
      {"(proc-sleep 1 10)", "error: proc-sleep expects a Process object expected but received ."},
      {"(proc-sleep (atomic) 10)", "error: proc-sleep expects a Process object expected but received Atomic."},
      {"(proc-sleep (fork (lambda (p) 1)) \"x\")", "error: proc-sleep expected an integer as a delay, but received \"x\"."},
      {"(wake (make-channel))", "error: wake expects a Process object expected but received Channel."},
      {"(reset-timeout 'p)", "error: restart expects a Process object expected but received ."},
      {"(abandon [1])", "error: adandon expects a Process object expected but received []byte."},
      {"(join nil)", "error: join expects a Process object but received ."},
      {"(abandon (fork (lambda (p) 1)))", "error: tried to adandon a Process that isn't scheduled"},
      {"(reset-timeout (fork (lambda (p) 1)))", "error: tried to reset a Process that isn't scheduled"},
  });
}

TEST_F(ProcessTest, AFailingTaskPrintsItsErrorAndJoinsAsNil) {
  std::size_t before = RunningProcessCount();
  ::testing::internal::CaptureStdout();
  // The output is read straight after the join, so this also requires the task to print its error
  // before its result becomes available. The failed call yields no value, and the join gives nil.
  std::string value = Evaluate("(join (fork (lambda (p) (car 1 2))))");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(value, "()");
  EXPECT_NE(out.find("Wrong number of args to car. Expected 1 but got 2.\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n")) << out;
  ExpectTasksEnd(before);
}

TEST_F(ProcessTest, AnUnwindingFailureEndsOnlyItsTask) {
  std::size_t before = RunningProcessCount();
  ::testing::internal::CaptureStdout();
  // The throw skips `'unreached`, so the join gives nil; the 3 shows that the joining program goes
  // on evaluating afterwards.
  std::string value = Evaluate("(define t (fork (lambda (p) (test-throw) 'unreached))) (list (join t) (+ 1 2))");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(value, "(() 3)");
  // Seven lines: the failure's own text, then the call stack.
  int lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, 7) << out;
  EXPECT_NE(out.find("[panicking]: native failure\n"), std::string::npos) << out;
  ExpectTasksEnd(before);
  // panic! unwinds the same way.
  ::testing::internal::CaptureStdout();
  // The panic value is printed as Lisp data, so the string keeps its quotes in the message looked
  // for below.
  value = Evaluate("(list (join (fork (lambda (p) (panic! \"boom\")))) 'alive)");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(value, "(() alive)");
  lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, 7) << out;
  EXPECT_NE(out.find("[panicking]: \"boom\"\n"), std::string::npos) << out;
  ExpectTasksEnd(before);
  // The same for a scheduled task.
  ::testing::internal::CaptureStdout();
  value = Evaluate("(join (schedule 1 (lambda (p) (test-throw))))");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(value, "()");
  EXPECT_FALSE(out.empty());
}

TEST_F(ProcessTest, PanicProtectionReportsWhetherTheOperationReturned) {
  ::testing::internal::CaptureStdout();
  bool returned = callWithPanicProtection([] {});
  // An int is not a std::exception, so this passes only if the protection catches exceptions of
  // any type.
  bool thrown = callWithPanicProtection([] { throw 42; });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(thrown);
  EXPECT_FALSE(out.empty());
}

TEST_F(ProcessTest, SleepEndsByWakeOrByTime) {
  Clock::time_point start = Clock::now();
  // The task has ended and been joined, yet its process object still serves to sleep on. Nobody
  // wakes it, so the full 50 ms pass and the answer is #f.
  EXPECT_EQ(Evaluate("(define t (fork (lambda (p) 1))) (join t) (proc-sleep t 50)"), "#f");
  EXPECT_GE(ElapsedMs(start), 50);
  start = Clock::now();
  // The wake comes before the sleep and stays pending. The sleep takes it at once and answers #t,
  // far short of its 5000 ms.
  EXPECT_EQ(Evaluate("(define t (fork (lambda (p) 1))) (join t) (list (wake t) (proc-sleep t 5000))"), "(\"OK\" #t)");
  EXPECT_LT(ElapsedMs(start), 2000);
  // One pending signal at most; a zero or negative delay does not wait.
  EXPECT_EQ(Evaluate("(define t (fork (lambda (p) 1))) (join t) (wake t) (wake t)"
                     "(list (proc-sleep t 0) (proc-sleep t 0) (proc-sleep t -5))"),
            "(#t #f #f)");
}

TEST_F(ProcessTest, ASleepingTaskIsWokenByAnother) {
  Clock::time_point start = Clock::now();
  // The main program's own 30 ms sleep on `t` gives the task time to start sleeping, and it is
  // over before the wake is sent, so it cannot take that signal. If the task starts late, the wake
  // is still pending and the result is the same.
  EXPECT_EQ(Evaluate("(define t (fork (lambda (p) (proc-sleep p 10000)))) (proc-sleep t 30) (wake t) (join t)"), "#t");
  EXPECT_LT(ElapsedMs(start), 5000);
}

TEST_F(ProcessTest, HugeDelaysDoNotOverflowTheClock) {
  // The delay is the largest 64-bit integer; kMaxDelayMilliseconds cuts it to 315,360,000,000 ms.
  // An overflow in the clock arithmetic could put the deadline in the past, and the sleep would
  // answer #f instead of waiting for the wake.
  EXPECT_EQ(Evaluate("(define t (fork (lambda (p) (proc-sleep p 9223372036854775807)))) (wake t) (join t)"), "#t");
  // Here the same bound applies to the timer: an expiry in the past would run the function and
  // give 1, while the abandoned wait gives nil.
  EXPECT_EQ(Evaluate("(define t (schedule 9223372036854775807 (lambda (p) 1))) (abandon t) (join t)"), "()");
}

TEST_F(ProcessTest, ScheduleRunsAfterItsDelay) {
  // Taken before the evaluation, so the span covers the whole delay and the lower bound of 100 ms
  // cannot fail through late measuring.
  Clock::time_point start = Clock::now();
  std::string got = Evaluate("(define start (now-ms)) (join (schedule 100 (lambda (p x) (list x (- (now-ms) start))) 'ran))");
  std::int64_t elapsed = ElapsedMs(start);
  EXPECT_TRUE(got.starts_with("(ran ")) << got;
  EXPECT_GE(elapsed, 100);
  EXPECT_LT(elapsed, 3000);
  // A zero or negative delay runs at once.
  EXPECT_EQ(Evaluate("(join (schedule -5 (lambda (p) 'now)))"), "now");
}

TEST_F(ProcessTest, AbandonBeforeTheDelayMeansTheFunctionNeverRuns) {
  // The atomic separates "never ran" from "ran, but its result was dropped": it would hold 1 in
  // the second case. Abandon stands first in the list so that it is sent long before the 1000 ms
  // are over.
  EXPECT_EQ(Evaluate("(define a (atomic)) (define t (schedule 1000 (lambda (p) (atomic-store! a 1) 'ran)))"
                     "(list (abandon t) (join t) (atomic-load a))"),
            "(\"OK\" () 0)");
  // After the function ran, abandon changes nothing.
  EXPECT_EQ(Evaluate("(define t (schedule 1 (lambda (p) 'ran))) (list (join t) (abandon t) (abandon t))"),
            "(ran \"OK\" \"OK\")");
}

TEST_F(ProcessTest, ResetTimeoutPushesTheRunBackByTheFullDelay) {
  // A 300 ms schedule reset at about 200 ms runs about 500 ms after the
  // start: at least the full delay after the reset. A loaded machine may
  // make the reset come late; only a reset well before the expiry counts.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The 200 ms pause sleeps on a throwaway process, not on `t`, so it leaves the signals of `t`
    // alone. `reset-at` is read just before the reset, so the new delay cannot begin earlier than
    // that reading.
    std::string got = Evaluate(
        "(define start (now-ms))"
        "(define t (schedule 300 (lambda (p) (- (now-ms) start))))"
        "(join (fork (lambda (p) (proc-sleep p 200))))"
        "(define reset-at (- (now-ms) start))"
        "(list reset-at (reset-timeout t) (join t))");
    std::int64_t reset_at = 0, ran_at = 0;
    char ok[8] = {};
    // The set `%2[OK]` reads the two letters between the quotes, and a count of 3 means that both
    // numbers and the OK were there. Any other answer of reset-timeout stops the test and shows
    // the text.
    ASSERT_EQ(std::sscanf(got.c_str(), "(%ld \"%2[OK]\" %ld)", &reset_at, ok, &ran_at), 3) << got;
    // 270 leaves 30 ms before the expiry at 300. A later reset could race with the run itself, so
    // that attempt proves nothing and is repeated.
    if (reset_at > 270) continue;
    // With a reset at 203 the run must come at 503 or later; without the reset it would come at
    // about 300.
    EXPECT_GE(ran_at, reset_at + 300) << got;
    EXPECT_LT(ran_at, reset_at + 1500) << got;
    return;
  }
  GTEST_SKIP() << "the machine was too slow to reset before the expiry";
}

TEST_F(ProcessTest, ResetAfterTheTaskEndedStaysPending) {
  // After the task has ended nothing takes the restart signal. The first reset puts it and answers
  // OK; the second finds one of its kind still pending and gets the message.
  EXPECT_EQ(Evaluate("(define t (schedule 1 (lambda (p) 1))) (join t) (list (reset-timeout t) (reset-timeout t))"),
            "(\"OK\" \"task was already completed or abandoned\")");
}

TEST_F(ProcessTest, AtomicsTable) {
  // Add returns the new value (5 + 3 gives 8), swap the old one (4, with 7 stored), and store
  // returns nil. Addition wraps around at both ends of the 64-bit range instead of failing.
  ExpectRows({
      {"(atomic-load (atomic))", "0"},
      {"(atomic-add! (atomic 5) 3)", "8"},
      {"(define a (atomic 4)) (list (atomic-swap! a 7) (atomic-load a))", "(4 7)"},
      {"(define a (atomic 1)) (list (atomic-compare-and-swap! a 2 3) (atomic-load a))", "(#f 1)"},
      {"(define a (atomic 1)) (list (atomic-compare-and-swap! a 1 3) (atomic-load a))", "(#t 3)"},
      {"(define a (atomic)) (list (atomic-store! a -9) (atomic-load a))", "(() -9)"},
      {"(atomic-add! (atomic 9223372036854775807) 1)", "-9223372036854775808"},
      {"(atomic-add! (atomic -9223372036854775808) -1)", "9223372036854775807"},
      {"(atomic \"x\")", "error: atomic expects an Integer as its argument but received String."},
      {"(atomic '(1))", "error: atomic expects an Integer as its argument but received List."},
      {"(atomic 1.5)", "error: atomic expects an Integer as its argument but received Float."},
      {"(atomic-load 5)", "error: atomic-load expects an Atomic object but received ."},
      {"(atomic-load (make-channel))", "error: atomic-load expects an Atomic object but received Channel."},
      {"(atomic-store! 1 1)", "error: atomic-store! expects an Atomic object but received ."},
      {"(atomic-add! 1 1)", "error: atomic-add! expects an Atomic object but received ."},
      {"(atomic-swap! 1 1)", "error: atomic-swap! expects an Atomic object but received ."},
      {"(atomic-compare-and-swap! 1 1 1)", "error: atomic-compare-and-swap! expects an Atomic object but received ."},
      {"(atomic-store! (atomic) 'x)",
       "error: atomic-store! expects an Integer as its second argument but received Symbol."},
      {"(atomic-add! (atomic) \"1\")", "error: atomic-add! expects an Integer as its second argument but received String."},
      {"(atomic-swap! (atomic) 1.0)", "error: atomic-swap! expects an Integer as its second argument but received Float."},
      {"(atomic-compare-and-swap! (atomic) 'a 1)",
       "error: atomic-compare-and-swap! expects an Integer as its second argument but received Symbol."},
      {"(atomic-compare-and-swap! (atomic) 0 '(1))",
       "error: atomic-compare-and-swap! expects an Integer as its third argument but received List."},
      {"(atomic 1 2)", "error: Wrong number of args to atomic. Expected 0|1 but got 2.\n"},
  });
}

TEST_F(ProcessTest, AtomicsCountEveryAdditionFromManyTasks) {
  std::size_t before = RunningProcessCount();
  // Eight tasks adding 1 five hundred times make 4000; a single lost update would give less.
  // `bump` receives the process as `p` and must hand it on in its recursion, and the joins ensure
  // that the load comes after the last addition.
  EXPECT_EQ(Evaluate("(define a (atomic))"
                     "(define (bump p n) (if (> n 0) (begin (atomic-add! a 1) (bump p (- n 1))) 'done))"
                     "(define tasks (map (lambda (i) (fork bump 500)) '(1 2 3 4 5 6 7 8)))"
                     "(map join tasks)"
                     "(atomic-load a)"),
            "4000");
  ExpectTasksEnd(before);
}

TEST_F(ProcessTest, TasksEvaluatingInSharedEnvironmentsAgree) {
  // Each task has its own local bindings and calls shared global functions;
  // none assigns what another reads.
  std::size_t before = RunningProcessCount();
  // The results follow the order of the task list, not the order in which tasks finish, because
  // `map` joins them one after another. For n = 10 the sum of squares is 385.
  EXPECT_EQ(Evaluate("(define (square x) (* x x))"
                     "(define (sum-squares n acc) (if (== n 0) acc (sum-squares (- n 1) (+ acc (square n)))))"
                     "(define (work p n) (let ((local (sum-squares n 0))) (list n local)))"
                     "(define tasks (map (lambda (n) (fork work n)) '(10 20 30 40 50 60 70 80)))"
                     "(map join tasks)"),
            "((10 385) (20 2870) (30 9455) (40 22140) (50 42925) (60 73810) (70 116795) (80 173880))");
  ExpectTasksEnd(before);
}

TEST_F(ProcessTest, TasksAssigningTheirOwnBindingsOfOneEnvironmentKeepThemWhole) {
  // Four tasks assign their own global while reading the others'; the
  // binding table is shared, its values must stay intact.
  std::size_t before = RunningProcessCount();
  // The last `i` is 1999, which leaves 1999, 2 * 1999 = 3998, 3 * 1999 = 5997 and the list (1999).
  // The final `peek` stands after the four joins, so it sees the finished values; the peeks inside
  // the loops just add concurrent reads.
  EXPECT_EQ(Evaluate("(define a 0) (define b 0) (define c 0) (define d 0)"
                     "(define (peek) (list a b c d))"
                     "(define ta (fork (lambda (p) (do ((i 0 (+ i 1))) ((== i 2000) a) (set! a i) (peek)))))"
                     "(define tb (fork (lambda (p) (do ((i 0 (+ i 1))) ((== i 2000) b) (set! b (* 2 i)) (peek)))))"
                     "(define tc (fork (lambda (p) (do ((i 0 (+ i 1))) ((== i 2000) c) (set! c (* 3 i)) (peek)))))"
                     "(define td (fork (lambda (p) (do ((i 0 (+ i 1))) ((== i 2000) d) (set! d (list i)) (peek)))))"
                     "(list (join ta) (join tb) (join tc) (join td) (peek))"),
            "(1999 3998 5997 (1999) (1999 3998 5997 (1999)))");
  ExpectTasksEnd(before);
}

TEST_F(ProcessTest, ATaskThatJoinsItselfByAnyNameGetsNil) {
  // The helper's own environment has no parentProcess; the task still must
  // not wait for itself.
  EXPECT_EQ(Evaluate("(define (helper q) (join q)) (join (fork (lambda (p) (list 'joined (helper p)))))"),
            "(joined ())");
}

TEST_F(ProcessTest, ADroppedProcessObjectStillRunsToTheEnd) {
  std::size_t before = RunningProcessCount();
  // Both evaluations below use this environment, so the channels defined by the first are still
  // bound for the second.
  SymbolTableFrame* env = NewSymbolTableFrameBelow(Global, "test");
  // The value of `fork` is not bound to a name, so the program keeps no hold on the process.
  // Reading `ready` makes sure that the task is running before the collections start.
  ASSERT_EQ(Evaluate("(define in (make-channel)) (define out (make-channel 1)) (define ready (make-channel))"
                     "(fork (lambda (p) (channel-write ready 'up) (channel-write out (list 'got (car (channel-read in))))))"
                     "(car (channel-read ready))",
                     env),
            "up");
  // Under ThreadSanitizer a task that is still allocating when the collector
  // stops the world cannot take the stop signal (the sanitizer holds it back
  // while the task waits for the collector's lock); let it reach its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The task is waiting on `in` while these collections run, so its process must stay reachable
  // through the table of running processes alone.
  for (int i = 0; i < 3; ++i) base::gc::Collect();
  // The 7 comes back wrapped by the task, which shows that its code and environment outlived the
  // collections.
  EXPECT_EQ(Evaluate("(channel-write in 7) (car (channel-read out))", env), "(got 7)");
  ExpectTasksEnd(before);
}

TEST_F(ProcessTest, ForkingTheSameFunctionPointsParentProcessAtTheLatest) {
  // Both processes run the same function, and the later fork rebinds its `parentProcess`. The 300
  // ms delay lets that happen before `first` runs, so `first` finds `second` there and answers #f.
  EXPECT_EQ(Evaluate("(define (f p) (eq? p parentProcess))"
                     "(define first (schedule 300 f)) (define second (fork f))"
                     "(list (join second) (join first))"),
            "(#t #f)");
}

}  // namespace process_test
}  // namespace ostrum

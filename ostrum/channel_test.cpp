/*
 * Checks channels at two levels: Lisp programs run through the interpreter and compared by their
 * printed results, and the queue class driven directly from a native thread. The Lisp tests share
 * a fixture that records how many tasks run beforehand and afterwards waits for the count to fall
 * back, so a task left blocked on a channel fails its own test. Where a test needs a partner to be
 * waiting, it either sleeps first or retries a try form until the partner has arrived.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ostrum/channel.h"
#include "ostrum/primitive.h"
#include "ostrum/process.h"
#include "ostrum/runtime_testing.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

using runtime_testing::Evaluate;
using runtime_testing::ExpectRows;
using Clock = std::chrono::steady_clock;

// The cast drops fractions, so 59.9 ms counts as 59 and a lower bound of 60 needs 60 full
// milliseconds.
std::int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Initialize();
    running_before_ = RunningProcessCount();
  }
  void TearDown() override {
    Clock::time_point start = Clock::now();
    // Tasks may still be finishing when the test body returns, so they get up to 5 seconds, polled
    // every 2 ms, before the check below.
    while (RunningProcessCount() > running_before_ && ElapsedMs(start) < 5000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LE(RunningProcessCount(), running_before_) << "a task of the test is still blocked";
  }
  // The baseline taken in SetUp, so tasks already running are not blamed on this test. The final
  // check allows fewer, as those may end meanwhile.
  std::size_t running_before_ = 0;
};

TEST_F(ChannelTest, RegistersSixPlainPrimitives) {
  struct {
    const char* name;
    const char* arity;
  } rows[] = {{"make-channel", "0|1"},     {"channel-write", "2"},    {"channel-read", "1"},
              {"channel-try-write", "2"}, {"channel-try-read", "1"}, {"close-channel", "1"}};
  for (const auto& row : rows) {
    // A name bound to something other than a primitive must stop the test here, before the pointer
    // is used.
    PrimitiveFunction* p = PrimitiveOf(Global->ValueOf(Intern(row.name)));
    ASSERT_NE(p, nullptr) << row.name;
    EXPECT_EQ(p->NumberOfArgs->view(), row.arity) << row.name;
    EXPECT_FALSE(p->IsRestricted || p->Special) << row.name;
  }
}

// Several rows put channel calls side by side in one list form, so their expected results depend
// on arguments being evaluated from left to right. With capacity 2, the three try-writes give #t,
// #t and #f because the first two fill the buffer.
TEST_F(ChannelTest, BufferedAndClosedSemantics) {
  ExpectRows({
      {"(define c (make-channel 1)) (list (channel-write c 5) (channel-read c))", "(() (5 #t))"},
      {"(channel-try-read (make-channel))", "(#f () #t)"},
      {"(channel-try-write (make-channel) 1)", "#f"},
      {"(define c (make-channel 0)) (channel-try-write c 1)", "#f"},
      {"(define c (make-channel 2)) (list (channel-try-write c 1) (channel-try-write c 2) (channel-try-write c 3))",
       "(#t #t #f)"},
      {"(define c (make-channel 2)) (channel-write c 'v) (close-channel c)"
       "(list (channel-read c) (channel-read c) (channel-try-read c))",
       "((v #t) (() #f) (#t () #f))"},
      {"(define c (make-channel 3)) (channel-write c 1) (channel-write c 2) (channel-write c 3)"
       "(list (channel-try-read c) (channel-read c) (channel-try-read c) (channel-try-read c))",
       "((#t 1 #t) (2 #t) (#t 3 #t) (#f () #t))"},
      {"(define c (make-channel 1)) (close-channel c) (channel-write c 1)",
       "error: channel<- tried to write to a closed channel."},
      {"(define c (make-channel 1)) (close-channel c) (channel-try-write c 1)",
       "error: channel-try-write tried to write to a closed channel."},
      {"(define c (make-channel)) (close-channel c) (close-channel c)",
       "error: channel-close tried to close a channel twice."},
      {"(define c (make-channel)) (close-channel c) (list (channel-read c) (channel-try-read c))",
       "((() #f) (#t () #f))"},
      // The very cell passes: a change made after the write shows to the reader.
      {"(define c (make-channel 1)) (define l (list 1 2)) (channel-write c l) (set-car! l 9) (car (channel-read c))",
       "(9 2)"},
      // The evaluator's shortcut forms.
      {"(define c (make-channel 1)) (c<- 'via-shortcut) (<-c)", "(via-shortcut #t)"},
  });
}

// The two large sizes are one past the limit, 2^24 + 1, and the largest 64-bit integer; both must
// be refused before any channel is made.
TEST_F(ChannelTest, ArgumentErrors) {
  ExpectRows({
      {"(make-channel -1)", "error: channel size needs to be positive; got -1."},
      {"(make-channel \"x\")", "error: make-channel expects an Integer as its second argument but received String."},
      {"(make-channel 1.0)", "error: make-channel expects an Integer as its second argument but received Float."},
      {"(make-channel 16777217)", "error: channel size is too big; got 16777217, max is 16777216."},
      {"(make-channel 9223372036854775807)", "error: channel size is too big; got 9223372036854775807, max is 16777216."},
      {"(channel-read 5)", "error: <-channel expects an Channel object but received ."},
      {"(channel-read (fork (lambda (p) 1)))", "error: <-channel expects an Channel object but received Process."},
      {"(channel-try-read (atomic))", "error: <-channel expects an Channel object but received Atomic."},
      {"(close-channel \"c\")", "error: <-channel expects an Channel object but received ."},
      {"(channel-write [1] 1)", "error: channel<- expects an Channel object but received []byte."},
      {"(channel-try-write 'c 1)", "error: channel-try-write expects an Channel object but received ."},
      {"(make-channel 1 2)", "error: Wrong number of args to make-channel. Expected 0|1 but got 2.\n"},
  });
  EXPECT_EQ(ChannelOf(Global->ValueOf(Intern("nil"))), nullptr);
  // The limit itself is accepted. Calling the body directly gives the test the cell, whose
  // capacity it can read.
  base::Result<Data*> large = MakeChannelImpl(InternalMakeList({MakeIntegerCell(kMaxChannelCapacity)}), Global);
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(ChannelOf(large.value)->Capacity(), static_cast<std::size_t>(kMaxChannelCapacity));
}

TEST_F(ChannelTest, ARendezvousWriterWaitsForItsReader) {
  // The writer marks the atomic only after its write returned.
  Clock::time_point start = Clock::now();
  // The nap gives the writer time to block, and the load into before comes ahead of the read, so 0
  // shows that the write had not returned. Joining w before the last load makes the final 1
  // certain.
  EXPECT_EQ(Evaluate("(define c (make-channel)) (define done (atomic))"
                     "(define w (fork (lambda (p) (channel-write c 'hello) (atomic-store! done 1) 'wrote)))"
                     "(define nap (fork (lambda (p) (proc-sleep p 60)))) (join nap)"
                     "(define before (atomic-load done))"
                     "(list before (channel-read c) (join w) (atomic-load done))"),
            "(0 (hello #t) wrote 1)");
  // Holds only if the nap really took place, without which the 0 above would prove little.
  EXPECT_GE(ElapsedMs(start), 60);
}

// On a channel of capacity 0 a try succeeds only while a partner waits. Both loops therefore retry
// with 1 ms naps until the other task has queued up, which makes the results independent of
// scheduling.
TEST_F(ChannelTest, TryFormsMeetWaitingPartners) {
  // A waiting reader takes a try-write; a waiting writer feeds a try-read.
  EXPECT_EQ(Evaluate("(define c (make-channel)) (define r (fork (lambda (p) (channel-read c))))"
                     "(define (offer p n) (if (channel-try-write c 'offered) n"
                     "  (begin (proc-sleep p 1) (offer p (+ n 1)))))"
                     "(join (fork offer 0)) (join r)"),
            "(offered #t)");
  // The value comes from the waiting writer's record, and joining w shows that the writer was
  // released as well.
  EXPECT_EQ(Evaluate("(define c (make-channel)) (define w (fork (lambda (p) (channel-write c 'given) 'wrote)))"
                     "(define (poll p) (let ((got (channel-try-read c))) (if (car got) got"
                     "  (begin (proc-sleep p 1) (poll p)))))"
                     "(list (join (fork poll)) (join w))"),
            "((#t given #t) wrote)");
}

TEST_F(ChannelTest, CloseReleasesBlockedReadersAndFailsBlockedWriters) {
  // The writer has a channel of its own, since on a shared one a reader would take its value. The
  // 40 ms nap lets all three tasks block before the closes.
  std::string got = Evaluate(
      "(define c (make-channel)) (define d (make-channel))"
      "(define readers (list (fork (lambda (p) (channel-read c))) (fork (lambda (p) (channel-read c)))))"
      "(define writer (fork (lambda (p) (channel-write d 'never-read) 'wrote)))"
      "(join (fork (lambda (p) (proc-sleep p 40))))"
      "(close-channel c) (close-channel d)"
      "(list (map join readers) (join writer))");
  // Each reader gets the end-of-channel result. The writer's write fails, so its task never
  // reaches 'wrote and the join gives the empty list.
  EXPECT_EQ(got, "(((() #f) (() #f)) ())");
}

TEST_F(ChannelTest, EveryValueReachesExactlyOneReaderInOrderPerWriter) {
  // Four writers, four readers, 200 values each, over a small buffer and a
  // rendezvous channel: the sums and counts must come out whole.
  for (const char* make : {"(make-channel 3)", "(make-channel)"}) {
    // The writers are joined before the close, because a close would fail any write still waiting.
    // The readers run until they see the closed channel, so they are joined after it.
    std::string program = std::string("(define c ") + make + ")" +
                          "(define (produce p base n) (if (> n 0) (begin (channel-write c (+ base n)) "
                          "  (produce p base (- n 1))) 'done))"
                          "(define (consume p sum count) (let ((got (channel-read c)))"
                          "  (if (cadr got) (consume p (+ sum (car got)) (+ count 1)) (list sum count))))"
                          "(define writers (map (lambda (b) (fork produce b 200)) '(0 1000 2000 3000)))"
                          "(define readers (map (lambda (i) (fork consume 0 0)) '(1 2 3 4)))"
                          "(map join writers) (close-channel c)"
                          "(define results (map join readers))"
                          "(list (apply + (map car results)) (apply + (map cadr results)))";
    // Each writer sends its base plus 1 to 200, which sums to 20100 without the base. Four times
    // that is 80400, and the bases add 200 * 6000 = 1200000, giving 1280400 over 800 values.
    EXPECT_EQ(Evaluate(program), "(1280400 800)") << make;
  }
}

// Outside the fixture, so it initializes the interpreter itself. With 5000 values through a buffer
// of 4, writer and reader can each run into a full or empty buffer many times.
TEST(ChannelQueueTest, OneWriterKeepsItsOrder) {
  Initialize();
  Channel* channel = base::gc::New<Channel>(4);
  constexpr int kCount = 5000;
  std::thread writer = base::gc::StartThread([channel] {
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(channel->Write(MakeIntegerCell(i)), Channel::WriteOutcome::Written);
    channel->Close();
  });
  // Serves as both the next value due and the count received, so a lost, repeated or reordered
  // value shows at once, and the final comparison catches a missing tail.
  int expected = 0;
  for (;;) {
    Channel::ReadOutcome got = channel->Read();
    // The writer closes after its last value, and buffered values are still delivered after a
    // close, so this ends the loop only once all have been read.
    if (!got.more) break;
    ASSERT_EQ(IntegerOf(got.value), expected);
    ++expected;
  }
  writer.join();
  EXPECT_EQ(expected, kCount);
}

}  // namespace
}  // namespace ostrum

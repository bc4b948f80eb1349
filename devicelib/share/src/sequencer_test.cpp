// The sequencer stepped by hand (no threads): exact frame orders, end
// callbacks and results; then with its threads: deleting a sequence from its
// own end callback, and the threads asleep while no sequence runs.
#include "devicelib/share/src/sequencer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/share/src/testing_clock.h"

namespace devicelib {
namespace {

using ::testing::ElementsAre;

// What a sequence wrote: the first template byte is patched with the frame
// byte, so each write shows the frame it came from.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> writes;  // (handle, template)
  std::vector<uint32_t> ends;
};
Recorder* g_recorder = nullptr;

void RecordEnd(uint32_t id) {
  std::lock_guard<std::mutex> hold(g_recorder->mutex);
  g_recorder->ends.push_back(id);
}

class SequencerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recorder = &recorder_;
    sequencer_.Initialize();
    sequencer_.SetCallback(RecordEnd);
  }
  void TearDown() override { g_recorder = nullptr; }

  // Frames 0..count-1, one byte each, patched into template byte 0.
  uint32_t Add(const char* name, uint32_t repeat, uint8_t frames, uint32_t handle = 7) {
    std::vector<uint8_t> data;
    for (uint8_t i = 0; i < frames; ++i) data.push_back(i);
    const uint8_t templ[] = {0xFF, 0xEE};
    const uint16_t rewrite[] = {1, 0, 0};
    return sequencer_.NewSequence(name, handle, 0, repeat, templ, 2, rewrite, 3, data.data(), data.size());
  }
  void Steps(int count) {
    for (int i = 0; i < count; ++i) {
      sequencer_.Tick();
      sequencer_.Work();
    }
  }
  std::vector<int> Frames() {
    std::vector<int> frames;
    for (auto& [handle, bytes] : recorder_.writes) frames.push_back(bytes[0]);
    return frames;
  }

  Recorder recorder_;
  testing::FakeClock clock_;
  Sequencer sequencer_{clock_,
                       [this](uint32_t handle, uint32_t, uint8_t* bytes, uint32_t length) {
                         recorder_.writes.emplace_back(handle, std::vector<uint8_t>(bytes, bytes + length));
                         return 0u;
                       },
                       false};
};

TEST_F(SequencerTest, RepeatTwoOfThreeFramesWritesFiveFramesAndEndsTwice) {
  uint32_t id = Add("a", 2, 3);
  EXPECT_EQ(id, 1u);  // the first sequence gets id 1
  Steps(8);
  EXPECT_THAT(Frames(), ElementsAre(0, 1, 2, 0, 1));
  EXPECT_THAT(recorder_.ends, ElementsAre(id, id));
  EXPECT_EQ(sequencer_.StopSequence(id), SEQUENCER_ERR_NOT_RUNNING);
}

TEST_F(SequencerTest, OnePassAndOneFrame) {
  uint32_t three = Add("three", 1, 3);
  Steps(4);
  EXPECT_THAT(Frames(), ElementsAre(0, 1));  // the step that ends the pass writes nothing
  uint32_t one = Add("one", 0, 1);
  recorder_.writes.clear();
  Steps(3);
  EXPECT_TRUE(Frames().empty());
  EXPECT_THAT(recorder_.ends, ElementsAre(three, one));
}

TEST_F(SequencerTest, ForeverSequencesFollowTheGlobalStep) {
  uint32_t a = Add("a", 255, 3, 1);
  uint32_t b = Add("b", 255, 3, 2);
  Steps(7);
  std::vector<int> first, second;
  for (auto& [handle, bytes] : recorder_.writes) (handle == 1 ? first : second).push_back(bytes[0]);
  // Each writes the frame it stood on before the step: the global position
  // one step late, so both show the same frame at every step.
  EXPECT_THAT(first, ElementsAre(0, 0, 1, 2, 0, 1, 2));
  EXPECT_EQ(first, second);
  EXPECT_THAT(recorder_.ends, ElementsAre(a, b, a, b));  // each wrap of the global position
}

TEST_F(SequencerTest, OneFrameForeverNeverEnds) {
  Add("a", 255, 1);
  Steps(5);
  EXPECT_EQ(Frames().size(), 5u);
  EXPECT_TRUE(recorder_.ends.empty());
}

TEST_F(SequencerTest, GlobalCounterStaysAtZeroWithoutForeverSequences) {
  Add("a", 3, 4);
  Steps(3);
  EXPECT_EQ(sequencer_.global_step(), 0u);
  Add("b", 255, 4);
  Steps(2);
  EXPECT_EQ(sequencer_.global_step(), 2u);
}

TEST_F(SequencerTest, RewriteListCopiesFrameBytesIntoTheTemplate) {
  const uint8_t templ[] = {0, 0, 0, 0};
  const uint16_t rewrite[] = {4, 1, 0, 2, 3};
  const uint8_t frames[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3};
  ASSERT_EQ(sequencer_.NewSequence("r", 7, 0, 255, templ, 4, rewrite, 5, frames, 8), 1u);
  Steps(3);
  ASSERT_EQ(recorder_.writes.size(), 3u);
  EXPECT_THAT(recorder_.writes[0].second, ElementsAre(0, 0xA0, 0xA3, 0));
  EXPECT_THAT(recorder_.writes[2].second, ElementsAre(0, 0xB0, 0xB3, 0));
}

TEST_F(SequencerTest, PatchOutsideTheTemplateSkipsTheWrite) {
  const uint8_t templ[] = {0, 0};
  const uint16_t rewrite[] = {2, 0, 0, 5, 1, 1};  // the second pair points past the template; the last is cut
  const uint8_t frames[] = {1, 2};
  ASSERT_EQ(sequencer_.NewSequence("p", 7, 0, 255, templ, 2, rewrite, 6, frames, 2), 1u);
  Steps(2);
  EXPECT_TRUE(recorder_.writes.empty());
}

TEST_F(SequencerTest, ElevenSequencesAndReplacementByName) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Add(std::to_string(i).c_str(), 255, 2), static_cast<uint32_t>(i + 1));
  EXPECT_EQ(Add("new", 255, 2), SEQUENCER_ERR_NO_SLOT);
  EXPECT_EQ(Add("3", 255, 2), 12u);  // the refused one used id 11
  EXPECT_EQ(sequencer_.SequenceCount(), 10u);
  EXPECT_EQ(sequencer_.DeleteSequence(4), SEQUENCER_ERR_UNKNOWN_ID);  // replaced
  EXPECT_EQ(sequencer_.DeleteSequence(12), 0u);
  EXPECT_EQ(sequencer_.DeleteSequence(12), SEQUENCER_ERR_UNKNOWN_ID);
}

TEST_F(SequencerTest, StartStopResumeResults) {
  uint32_t id = Add("a", 1, 5);
  EXPECT_EQ(sequencer_.StartSequence(id), SEQUENCER_ERR_RUNNING);
  EXPECT_EQ(sequencer_.ResumeSequence(id), SEQUENCER_ERR_RUNNING);
  Steps(2);
  EXPECT_EQ(sequencer_.StopSequence(id), 0u);
  EXPECT_EQ(sequencer_.StopSequence(id), SEQUENCER_ERR_NOT_RUNNING);
  Steps(2);
  EXPECT_EQ(sequencer_.ResumeSequence(id), 0u);
  Steps(1);
  EXPECT_EQ(sequencer_.StopDevice(7), 0u);
  EXPECT_EQ(sequencer_.StartSequence(id), 0u);
  Steps(1);
  EXPECT_THAT(Frames(), ElementsAre(0, 1, 2, 0));
  for (uint32_t unknown : {99u}) {
    EXPECT_EQ(sequencer_.StartSequence(unknown), SEQUENCER_ERR_UNKNOWN_ID);
    EXPECT_EQ(sequencer_.ResumeSequence(unknown), SEQUENCER_ERR_UNKNOWN_ID);
    EXPECT_EQ(sequencer_.StopSequence(unknown), SEQUENCER_ERR_UNKNOWN_ID);
  }
}

TEST_F(SequencerTest, RefusedFormsCreateNothing) {
  const uint8_t templ[] = {0};
  const uint8_t frames[] = {1, 2, 3};
  const uint16_t rewrite[] = {2, 0, 0};
  const uint16_t zero_size[] = {0, 0, 0};
  struct Row {
    const char* name;
    const char* sequence_name;
    const uint8_t* templ;
    uint32_t templ_length;
    const uint16_t* rewrite;
    uint32_t rewrite_count;
    uint32_t frames_length;
  } rows[] = {
      {"null name", nullptr, templ, 1, rewrite, 3, 3},
      {"empty template", "s", templ, 0, rewrite, 3, 3},
      {"empty rewrite list", "s", templ, 1, rewrite, 0, 3},
      {"frame size 0", "s", templ, 1, zero_size, 3, 3},
      {"no whole frame", "s", templ, 1, rewrite, 3, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sequencer_.NewSequence(row.sequence_name, 7, 0, 1, row.templ, row.templ_length, row.rewrite,
                                     row.rewrite_count, frames, row.frames_length),
              SEQUENCER_ERR_BAD_ARGUMENTS);
  }
  EXPECT_EQ(sequencer_.SequenceCount(), 0u);
  EXPECT_EQ(Add("a", 1, 2), 1u);
}

// With threads: a sequence deleted from its own end callback (its worker
// is not joined from inside itself), and a replacement made there.
Sequencer* g_threaded = nullptr;
struct Ended {
  std::mutex mutex;
  std::condition_variable signal;
  std::vector<uint32_t> ids;
} g_ended;

void DeleteItself(uint32_t id) {
  uint32_t result = g_threaded->DeleteSequence(id);
  std::lock_guard<std::mutex> hold(g_ended.mutex);
  g_ended.ids.push_back(result == 0 ? id : 0);
  g_ended.signal.notify_all();
}

TEST(SequencerThreads, DeletingFromTheEndCallback) {
  std::mutex writes_mutex;
  int writes = 0;
  Sequencer sequencer(RealClock(),
                      [&](uint32_t, uint32_t, uint8_t*, uint32_t) {
                        std::lock_guard<std::mutex> hold(writes_mutex);
                        ++writes;
                        return 0u;
                      },
                      true);
  g_threaded = &sequencer;
  sequencer.SetCallback(DeleteItself);
  sequencer.Initialize();
  const uint8_t templ[] = {0};
  const uint16_t rewrite[] = {1, 0, 0};
  const uint8_t frames[] = {1, 2};
  uint32_t id = sequencer.NewSequence("x", 7, 0, 1, templ, 1, rewrite, 3, frames, 2);
  ASSERT_EQ(id, 1u);
  std::unique_lock<std::mutex> hold(g_ended.mutex);
  ASSERT_TRUE(g_ended.signal.wait_for(hold, std::chrono::seconds(20), [] { return !g_ended.ids.empty(); }));
  EXPECT_THAT(g_ended.ids, ElementsAre(id));
  hold.unlock();
  EXPECT_EQ(sequencer.SequenceCount(), 0u);
  sequencer.SetCallback(nullptr);
  std::lock_guard<std::mutex> writes_hold(writes_mutex);
  EXPECT_EQ(writes, 1);
}

// The real clock, counting the pauses taken through it: every pause is a
// wake-up of the step thread (100 ms) or of a worker (10 ms).
class CountingClock : public Clock {
 public:
  int64_t NowMicros() override { return RealClock().NowMicros(); }
  void SleepMicros(int64_t micros) override {
    (micros == kGlobalStepMillis * 1000 ? steps_ : polls_).fetch_add(1);
    RealClock().SleepMicros(micros);
  }
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, int64_t micros,
               const std::function<bool()>& ready) override {
    return RealClock().WaitFor(lock, signal, micros, ready);
  }
  uint32_t WallMillis32() override { return RealClock().WallMillis32(); }
  int steps() const { return steps_.load(); }
  int polls() const { return polls_.load(); }

 private:
  std::atomic<int> steps_{0};
  std::atomic<int> polls_{0};
};

// An idle sequencer (none present, or one stopped) takes no pause at all;
// a running sequence is stepped every 100 ms and written at each step, and
// its stop puts both threads back to sleep.
TEST(SequencerThreads, IdleThreadsSleepUntilASequenceRuns) {
  CountingClock clock;
  std::atomic<int> writes{0};
  Sequencer sequencer(clock, [&](uint32_t, uint32_t, uint8_t*, uint32_t) { return writes.fetch_add(1), 0u; }, true);
  sequencer.Initialize();
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(clock.steps(), 0);

  const uint8_t templ[] = {0};
  const uint16_t rewrite[] = {1, 0, 0};
  const uint8_t frames[] = {1, 2};
  uint32_t id = sequencer.NewSequence("x", 7, 0, kRepeatForever, templ, 1, rewrite, 3, frames, 2);
  ASSERT_EQ(id, 1u);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (writes.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(writes.load(), 3);
  ASSERT_EQ(sequencer.StopSequence(id), 0u);
  // The step under way and the worker's last poll finish; then nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  int steps = clock.steps();
  int polls = clock.polls();
  int written = writes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(clock.steps(), steps);
  EXPECT_EQ(clock.polls(), polls);
  EXPECT_EQ(writes.load(), written);

  // Resumed, it is stepped and written again.
  ASSERT_EQ(sequencer.ResumeSequence(id), 0u);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (writes.load() < written + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(writes.load(), written + 2);
  EXPECT_GT(clock.steps(), steps);
}

}  // namespace
}  // namespace devicelib

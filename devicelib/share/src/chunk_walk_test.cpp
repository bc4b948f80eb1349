/*
 * Runs both walks over streams built in memory, with a fake clock and a runner that records what
 * it is handed. The cases cover where the next chunk starts, which result comes back, what happens
 * to read bits, and the two ends of the length range: nothing at all and a tail too short for a
 * header.
 */
#include "devicelib/share/src/chunk_walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/src/testing_chunks.h"
#include "devicelib/share/src/testing_clock.h"

namespace devicelib {
namespace {

using ::testing::ElementsAre;
using testing::Bytes;
using testing::MakeChunk;
using testing::Stream;

// Records every chunk and answers a scripted result per chunk.
class Recorder final : public ChunkRunner {
 public:
  // Chunks beyond the end of the script answer 0, so an empty script lets every chunk succeed.
  explicit Recorder(std::vector<uint32_t> results = {}) : results_(std::move(results)) {}
  uint32_t Run(const Chunk& chunk) override {
    // Copies the data, because the chunk is just a view of a buffer that a later walk may change.
    seen.push_back({chunk.type, chunk.size, Bytes(chunk.data, chunk.data + chunk.size)});
    size_t i = seen.size() - 1;
    return i < results_.size() ? results_[i] : 0;
  }
  struct Seen {
    uint32_t type;
    uint32_t size;
    Bytes data;
  };
  std::vector<Seen> seen;

 private:
  std::vector<uint32_t> results_;
};

TEST(ChunkWalk, PaddingPlacesTheNextChunk) {
  testing::FakeClock clock;
  Recorder recorder;
  Bytes stream = Stream({MakeChunk(1, {1}), MakeChunk(2, {2, 2, 2, 2, 2}), MakeChunk(3, {})});
  // 8 + 1 bytes pad to 12, 8 + 5 = 13 pad to 16, and an empty chunk is its bare 8-byte header.
  ASSERT_EQ(stream.size(), 12u + 16u + 8u);
  EXPECT_EQ(WalkAsGiven(recorder, clock, stream.data(), stream.size()), 0u);
  ASSERT_EQ(recorder.seen.size(), 3u);
  EXPECT_EQ(recorder.seen[1].data, (Bytes{2, 2, 2, 2, 2}));
  EXPECT_EQ(recorder.seen[2].type, 3u);
}

TEST(ChunkWalk, LastChunkResultIsReturnedAndAnEarlierFailureStops) {
  testing::FakeClock clock;
  Bytes stream = Stream({MakeChunk(1, {}), MakeChunk(2, {})});
  Recorder last({0, 7});
  EXPECT_EQ(WalkAsGiven(last, clock, stream.data(), stream.size()), 7u);
  Recorder first({5, 0});
  EXPECT_EQ(WalkAsGiven(first, clock, stream.data(), stream.size()), 5u);
  EXPECT_EQ(first.seen.size(), 1u);
  Recorder marked({0, 9});
  // The marked walk runs the chunks one by one, so this shows that it too hands back the result of
  // the last one, 9.
  EXPECT_EQ(WalkMarked(marked, clock, stream.data(), stream.size(), true), 9u);
}

TEST(ChunkWalk, SendCommandKeepsEachReadBitAndReadSetsThem) {
  testing::FakeClock clock;
  Bytes stream = Stream({MakeChunk(kReadBit | 2, {}), MakeChunk(2, {})});
  Recorder given;
  EXPECT_EQ(WalkAsGiven(given, clock, stream.data(), stream.size()), 0u);
  EXPECT_EQ(given.seen[0].type, kReadBit | 2);
  EXPECT_EQ(given.seen[1].type, 2u);
  Recorder write;
  EXPECT_EQ(WalkMarked(write, clock, stream.data(), stream.size(), false), 0u);
  EXPECT_EQ(write.seen[0].type, 2u);
  // The bit is cleared in the caller's own buffer, not just in the chunk the runner sees.
  EXPECT_EQ(LoadU32(stream.data()), 2u);
}

TEST(ChunkWalk, ZeroLengthTouchesNothing) {
  testing::FakeClock clock;
  Recorder recorder;
  uint8_t untouched = 0x5A;
  EXPECT_EQ(WalkMarked(recorder, clock, &untouched, 0, true), 0u);
  EXPECT_EQ(WalkAsGiven(recorder, clock, &untouched, 0), 0u);
  EXPECT_EQ(untouched, 0x5A);
  EXPECT_TRUE(recorder.seen.empty());
}

TEST(ChunkWalk, TrailingBytesTooShortForAHeaderOverrun) {
  testing::FakeClock clock;
  // The good chunk ends at offset 8 of 12, while a second header would need 16 bytes. The first
  // chunk has already run when the overrun is found.
  Bytes stream = Stream({MakeChunk(1, {}), Bytes{1, 2, 3, 4}});
  Recorder marked;
  EXPECT_EQ(WalkMarked(marked, clock, stream.data(), stream.size(), false), DEVICELIB_ERR_CHUNK_OVERRUN);
  EXPECT_EQ(marked.seen.size(), 1u);
  Recorder given;
  EXPECT_EQ(WalkAsGiven(given, clock, stream.data(), stream.size()), DEVICELIB_ERR_CHUNK_OVERRUN);
}

}  // namespace
}  // namespace devicelib

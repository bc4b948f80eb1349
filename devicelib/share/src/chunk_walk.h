// Walking a chunk stream: chunks laid end to end, each a little-endian u32
// type word (bit 31: read), a u32 data size, the data and zero padding to a
// multiple of 4 bytes. The walk honours pause chunks itself and hands every
// other chunk to a runner; it stops at the first chunk that fails.
//
// Every walk checks, in 64-bit arithmetic, that each chunk's header and
// declared data lie inside the buffer before it touches them.
#ifndef ZEL_DEVICELIB_SHARE_SRC_CHUNK_WALK_H_
#define ZEL_DEVICELIB_SHARE_SRC_CHUNK_WALK_H_

#include <cstdint>
#include <cstring>

#include "devicelib/share/src/clock.h"

namespace devicelib {

inline constexpr uint32_t kReadBit = 0x80000000u;
inline constexpr uint32_t kPauseType = 8;
// Longer pauses are not honoured.
inline constexpr uint32_t kLongestPauseMillis = 59999;

// A view of one chunk inside the caller's buffer; replies are written into
// `data` in place.
struct Chunk {
  uint32_t type = 0;  // whole type word, read bit included
  uint32_t size = 0;
  uint8_t* data = nullptr;
};

class ChunkRunner {
 public:
  virtual ~ChunkRunner() = default;
  virtual uint32_t Run(const Chunk& chunk) = 0;
};

inline uint32_t LoadU32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;  // little-endian hosts only, as the stream's producer
}

inline void StoreU32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }

// Runs the chunks as given (each keeps its read bit).
uint32_t WalkAsGiven(ChunkRunner& runner, Clock& clock, uint8_t* buffer, uint32_t length);

// Sets (read) or clears the read bit of every chunk in the caller's buffer
// as it reaches it, then runs it.
uint32_t WalkMarked(ChunkRunner& runner, Clock& clock, uint8_t* buffer, uint32_t length, bool read);

}  // namespace devicelib

#endif  // ZEL_DEVICELIB_SHARE_SRC_CHUNK_WALK_H_

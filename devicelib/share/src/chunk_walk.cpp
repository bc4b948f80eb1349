#include "devicelib/share/src/chunk_walk.h"

#include "devicelib/share/inc/ZELdevice.h"

namespace devicelib {
namespace {

// The offset of the chunk after one at `offset` with `size` data bytes.
uint64_t NextOffset(uint64_t offset, uint32_t size) {
  uint64_t end = offset + 8 + size;
  return end + (4 - end % 4) % 4;
}

// Whether the chunk at `offset` (header and declared data) lies inside.
bool Fits(uint64_t offset, uint64_t length, const uint8_t* buffer) {
  if (length < offset + 8) return false;
  uint64_t size = LoadU32(buffer + offset + 4);
  return offset + 8 + size <= length;
}

uint32_t RunOne(ChunkRunner& runner, Clock& clock, const Chunk& chunk) {
  if (chunk.type != kPauseType) return runner.Run(chunk);
  // A pause with fewer than 4 data bytes reads the missing ones as 0.
  uint8_t bytes[4] = {0, 0, 0, 0};
  std::memcpy(bytes, chunk.data, chunk.size < 4 ? chunk.size : 4);
  uint32_t millis = LoadU32(bytes);
  if (millis <= kLongestPauseMillis) clock.SleepMillis(millis);
  return 0;
}

}  // namespace

uint32_t WalkAsGiven(ChunkRunner& runner, Clock& clock, uint8_t* buffer, uint32_t length) {
  if (length == 0) return 0;
  uint64_t offset = 0;
  for (;;) {
    if (!Fits(offset, length, buffer)) return DEVICELIB_ERR_CHUNK_OVERRUN;
    Chunk chunk{LoadU32(buffer + offset), LoadU32(buffer + offset + 4), buffer + offset + 8};
    uint32_t result = RunOne(runner, clock, chunk);
    uint64_t next = NextOffset(offset, chunk.size);
    if (next >= length || result != 0) return result;
    offset = next;
  }
}

uint32_t WalkMarked(ChunkRunner& runner, Clock& clock, uint8_t* buffer, uint32_t length, bool read) {
  uint64_t offset = 0;
  uint32_t result = 0;
  while (offset < length) {
    if (!Fits(offset, length, buffer)) return DEVICELIB_ERR_CHUNK_OVERRUN;
    uint32_t type = LoadU32(buffer + offset);
    type = read ? (type | kReadBit) : (type & ~kReadBit);
    StoreU32(buffer + offset, type);
    uint32_t size = LoadU32(buffer + offset + 4);
    result = WalkAsGiven(runner, clock, buffer + offset, 8 + size);
    if (result != 0) return result;
    offset = NextOffset(offset, size);
  }
  return result;
}

}  // namespace devicelib

// Chunk streams for tests and benchmarks.
#ifndef ZEL_DEVICELIB_SHARE_SRC_TESTING_CHUNKS_H_
#define ZEL_DEVICELIB_SHARE_SRC_TESTING_CHUNKS_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace devicelib::testing {

using Bytes = std::vector<uint8_t>;

inline void PutU32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// One chunk: type word, size (the data's, unless declared), data, padding
// to a multiple of 4.
inline Bytes MakeChunk(uint32_t type, const Bytes& data, std::optional<uint32_t> declared = std::nullopt) {
  Bytes out;
  PutU32(out, type);
  PutU32(out, declared ? *declared : static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

inline Bytes U32Data(uint32_t value) {
  Bytes out;
  PutU32(out, value);
  return out;
}

inline Bytes Stream(std::initializer_list<Bytes> chunks) {
  Bytes out;
  for (const Bytes& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

}  // namespace devicelib::testing

#endif  // ZEL_DEVICELIB_SHARE_SRC_TESTING_CHUNKS_H_

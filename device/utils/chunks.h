// Small helpers for the chunk stream the core writes to the device access
// library: records that frame themselves as one whole chunk, joining them
// into one stream, header-only chunks, and zero-terminated texts inside
// packed structures.
#ifndef ZEL_DEVICE_UTILS_CHUNKS_H_
#define ZEL_DEVICE_UTILS_CHUNKS_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace device::utils {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kChunkHeaderSize = 8;

// A record that knows its own chunk: header (type, data size) included.
class Serializable {
 public:
  virtual ~Serializable() = default;
  // The length Serialize will append, so that a stream is allocated once.
  virtual std::size_t SerializedSize() const = 0;
  virtual void SerializeInto(Bytes& out) const = 0;
  Bytes Serialize() const {
    Bytes out;
    out.reserve(SerializedSize());
    SerializeInto(out);
    return out;
  }
};

// The chunks of the records, in order, laid end to end; no records, no
// bytes.
Bytes Serialize(std::span<const std::unique_ptr<Serializable>> records);

// A chunk header of that type with data size 0.
Bytes ClearChunkBytes(std::uint32_t type);

// Copies the text's bytes to bytes[offset...] and a terminating 0 after
// them. The caller reserves text.size() + 1 bytes from the offset on; a
// buffer without that room is left untouched and false is answered.
bool AddStringToByteArray(std::string_view text, std::size_t offset, std::span<std::uint8_t> bytes);

// Little-endian appends.
inline void PutU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void PutU32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace device::utils

#endif  // ZEL_DEVICE_UTILS_CHUNKS_H_

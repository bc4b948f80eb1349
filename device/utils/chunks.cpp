/*
 * Builds chunk bytes in memory: it joins framed records, makes header-only chunks, and places
 * zero-terminated text in a caller's buffer.
 */
#include "device/utils/chunks.h"

#include <cstring>

namespace device::utils {

Bytes Serialize(std::span<const std::unique_ptr<Serializable>> records) {
  std::size_t total = 0;
  for (const auto& r : records) total += r->SerializedSize();
  Bytes out;
  out.reserve(total);
  for (const auto& r : records) r->SerializeInto(out);
  return out;
}

Bytes ClearChunkBytes(std::uint32_t type) {
  Bytes out;
  out.reserve(kChunkHeaderSize);
  PutU32(out, type);
  PutU32(out, 0);
  return out;
}

bool AddStringToByteArray(std::string_view text, std::size_t offset, std::span<std::uint8_t> bytes) {
  // Offset is compared first, since the unsigned subtraction would wrap past the end.
  if (offset > bytes.size() || bytes.size() - offset < text.size() + 1) return false;
  // An empty view may hold a null pointer, which memcpy must not get.
  if (!text.empty()) std::memcpy(bytes.data() + offset, text.data(), text.size());
  bytes[offset + text.size()] = 0;
  return true;
}

}  // namespace device::utils

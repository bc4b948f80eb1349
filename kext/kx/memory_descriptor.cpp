/*
 * Copies bytes out of a caller's buffer, but only between prepare and complete. The buffer is
 * viewed, not copied, so it must outlive the descriptor.
 */
#include "kext/kx/memory_descriptor.h"

#include <algorithm>
#include <cstring>

namespace kext::kx {

Ref<MemoryDescriptor> MemoryDescriptor::withAddress(std::span<const std::uint8_t> buffer, std::size_t length) {
  if (buffer.data() == nullptr || buffer.size() != length) return nullptr;
  return Ref<MemoryDescriptor>::Adopt(new MemoryDescriptor(buffer));
}

Status MemoryDescriptor::prepare() {
  prepared_ = true;
  return kStatusSuccess;
}

std::size_t MemoryDescriptor::readBytes(std::size_t offset, void* destination, std::size_t length) const {
  if (!prepared_ || destination == nullptr || offset >= buffer_.size()) return 0;
  // Cut to what is left after the offset: 8 bytes asked at offset 1 of 4 copies 3.
  std::size_t count = std::min(length, buffer_.size() - offset);
  std::memcpy(destination, buffer_.data() + offset, count);
  return count;
}

Status MemoryDescriptor::complete() {
  prepared_ = false;
  return kStatusSuccess;
}

}  // namespace kext::kx

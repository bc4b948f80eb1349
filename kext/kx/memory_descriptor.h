// A view of a caller's memory that the engine copies from, the way a driver
// reads a record a program passed in. A descriptor is made only over a real
// buffer whose length is exactly the length asked for; otherwise there is no
// descriptor and the caller does without.
//
// Reading follows the prepare / read / complete order: readBytes before
// prepare (or after complete) reads nothing.
#ifndef ZEL_KEXT_KX_MEMORY_DESCRIPTOR_H_
#define ZEL_KEXT_KX_MEMORY_DESCRIPTOR_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "kext/kx/object.h"
#include "kext/kx/status.h"

namespace kext::kx {

class MemoryDescriptor final : public Object {
 public:
  // A descriptor over `buffer` for `length` bytes; null when the buffer has
  // no address or its size is not `length`.
  static Ref<MemoryDescriptor> withAddress(std::span<const std::uint8_t> buffer, std::size_t length);

  Status prepare();
  // Copies up to `length` bytes from `offset` into `destination`; returns the
  // number copied (0 when not prepared or the offset is past the end).
  std::size_t readBytes(std::size_t offset, void* destination, std::size_t length) const;
  Status complete();
  std::size_t getLength() const { return buffer_.size(); }

 private:
  explicit MemoryDescriptor(std::span<const std::uint8_t> buffer) : buffer_(buffer) {}

  std::span<const std::uint8_t> buffer_;
  bool prepared_ = false;
};

}  // namespace kext::kx

#endif  // ZEL_KEXT_KX_MEMORY_DESCRIPTOR_H_

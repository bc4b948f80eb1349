/*
 * Checks when a descriptor may be made and when it lets bytes be read.
 */
#include "kext/kx/memory_descriptor.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace kext::kx {
namespace {

TEST(MemoryDescriptorTest, IsNotMadeOverNullOrAnotherLength) {
  std::vector<std::uint8_t> buffer(2060, 7);
  // Each refusal has its own cause: no address, a buffer one byte short, then a buffer one byte
  // longer than the length asked for.
  EXPECT_FALSE(MemoryDescriptor::withAddress(std::span<const std::uint8_t>(), 2060));
  EXPECT_FALSE(MemoryDescriptor::withAddress(std::span<const std::uint8_t>(buffer.data(), 2059), 2060));
  EXPECT_FALSE(MemoryDescriptor::withAddress(buffer, 2059));
  EXPECT_TRUE(MemoryDescriptor::withAddress(buffer, 2060));
}

TEST(MemoryDescriptorTest, ReadsOnlyWhilePreparedAndWithinItsLength) {
  std::array<std::uint8_t, 4> buffer = {1, 2, 3, 4};
  Ref<MemoryDescriptor> descriptor = MemoryDescriptor::withAddress(buffer, buffer.size());
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->getLength(), 4u);
  std::array<std::uint8_t, 8> out{};
  // Nothing is read before prepare.
  EXPECT_EQ(descriptor->readBytes(0, out.data(), 4), 0u);
  EXPECT_EQ(descriptor->prepare(), kStatusSuccess);
  // Asks for 8 bytes from offset 1 and gets the 3 that remain: 2, 3 and 4.
  EXPECT_EQ(descriptor->readBytes(1, out.data(), 8), 3u);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[2], 4);
  // Offset 4 is just past the last byte.
  EXPECT_EQ(descriptor->readBytes(4, out.data(), 1), 0u);
  EXPECT_EQ(descriptor->complete(), kStatusSuccess);
  EXPECT_EQ(descriptor->readBytes(0, out.data(), 4), 0u);
}

}  // namespace
}  // namespace kext::kx

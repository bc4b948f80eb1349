// Report descriptors of three common devices, for tests and the simulator:
// the boot keyboard (8-byte reports: modifiers, a reserved byte, six key
// places), a keyboard whose 32-byte reports are a bitmap of all 256 keyboard
// usages, and an 8-byte mouse (buttons 1 to 8; 16-bit X and Y; two vendor
// bytes; an 8-bit wheel), none with report ids.
#ifndef ZEL_KEXT_KX_STANDARD_DESCRIPTORS_H_
#define ZEL_KEXT_KX_STANDARD_DESCRIPTORS_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace kext::kx {

std::span<const std::uint8_t> BootKeyboardDescriptor();
std::span<const std::uint8_t> BitmapKeyboardDescriptor();
std::span<const std::uint8_t> EightByteMouseDescriptor();

// One of the above by name ("boot-keyboard", "bitmap-keyboard", "mouse"); an
// empty span for any other name.
std::span<const std::uint8_t> StandardDescriptor(std::string_view name);

}  // namespace kext::kx

#endif  // ZEL_KEXT_KX_STANDARD_DESCRIPTORS_H_

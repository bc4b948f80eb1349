// HID usages as Linux input codes: what the engine's output device sends
// for a key of the keyboard page (7), a key of the consumer page (12) and
// the buttons 1 to 8. Usages without a code have none (nothing is sent).
#ifndef ZEL_KEXT_LINUX_INPUT_CODES_H_
#define ZEL_KEXT_LINUX_INPUT_CODES_H_

#include <cstdint>
#include <optional>
#include <span>

namespace kext::linux {

// The key code of a usage of the keyboard page (7) or the consumer page
// (12); page 1 counts as the keyboard page, as the engine's key steps do.
std::optional<std::uint16_t> KeyCodeOf(std::uint32_t page, std::uint32_t usage);
// The button code of button n (1 to 8).
std::optional<std::uint16_t> ButtonCodeOf(std::uint32_t button);
// Every key and button code the output device announces.
std::span<const std::uint16_t> AnnouncedCodes();

}  // namespace kext::linux

#endif  // ZEL_KEXT_LINUX_INPUT_CODES_H_

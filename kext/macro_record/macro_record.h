// The 2060-byte macro record that the core service writes, the device access
// library passes on unchanged and the driver engine plays: an 8-byte trigger,
// a 32-bit step count and 256 steps of 8 bytes, all little-endian, no padding
// (trigger at 0, count at 8, step i at 12 + 8i).
//
// Besides the bytes, a record has a text form for scripts and tests, one
// statement per step separated by ";":
//
//   trigger key 4 press mode 0; key 7 5 1; delay 50; key 7 5 0
//
// Trigger statements (at most one, first; without one the trigger is all
// zeros): "trigger key K press|release [page P] [mode M]" (type 2, page 7 unless
// given), "trigger button MASK press|release [page P] [mode M]" (type 0),
// "trigger wheel V [page P] [mode M]" (type 1, V a signed byte), and the
// exact form "trigger type T page P code C reserved R mode M value V".
// Step statements: "buttons MASK V" (0), "scroll V" (1, signed), "key P C V"
// (2), "delay MS" (4), "repeat N" (5), "command ID" (6), "button-remap MASK"
// (7), "key-remap P C" (8), and the exact form "step T P C V" for any step.
// Numbers are decimal or 0x-hexadecimal; signed fields take a minus sign.
// ToText writes the shortest of these forms that gives the same bytes.
#ifndef ZEL_KEXT_MACRO_RECORD_MACRO_RECORD_H_
#define ZEL_KEXT_MACRO_RECORD_MACRO_RECORD_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kext::macro_record {

inline constexpr std::size_t kRecordSize = 2060;
inline constexpr std::size_t kMaxSteps = 256;
inline constexpr std::size_t kStepCountOffset = 8;
inline constexpr std::size_t kStepsOffset = 12;
inline constexpr std::size_t kEventSize = 8;

// One step, or the trigger read as a step: type, usage page, usage or button
// mask, value.
struct MacroEvent {
  std::uint8_t type = 0;
  std::uint8_t page = 0;
  std::uint16_t code = 0;
  std::uint32_t value = 0;
  friend bool operator==(const MacroEvent&, const MacroEvent&) = default;
};
static_assert(sizeof(MacroEvent) == kEventSize);

// Step types.
inline constexpr std::uint8_t kStepMouseButtons = 0;
inline constexpr std::uint8_t kStepScroll = 1;
inline constexpr std::uint8_t kStepKey = 2;
inline constexpr std::uint8_t kStepNone = 3;
inline constexpr std::uint8_t kStepDelay = 4;
inline constexpr std::uint8_t kStepRepeat = 5;
inline constexpr std::uint8_t kStepCommandBinding = 6;
inline constexpr std::uint8_t kStepButtonRemap = 7;
inline constexpr std::uint8_t kStepKeyRemap = 8;

// Trigger types and playback modes.
inline constexpr std::uint8_t kTriggerMouseButton = 0;
inline constexpr std::uint8_t kTriggerWheel = 1;
inline constexpr std::uint8_t kTriggerKey = 2;
inline constexpr std::uint8_t kPlayOnce = 0;
inline constexpr std::uint8_t kPlayRepeatCount = 5;
inline constexpr std::uint8_t kPlayWhileHeld = 9;
inline constexpr std::uint8_t kPlayToggle = 10;
inline constexpr std::uint8_t kPlayPassThrough = 11;

// The trigger's bytes 4 to 7 live in `value`: bytes 4-5 reserved, byte 6 the
// playback mode, byte 7 the trigger value (pressed 1 / released 0, or the
// wheel value as a signed byte).
constexpr std::uint16_t TriggerReserved(const MacroEvent& trigger) {
  return static_cast<std::uint16_t>(trigger.value & 0xFFFF);
}
constexpr std::uint8_t PlaybackMode(const MacroEvent& trigger) {
  return static_cast<std::uint8_t>(trigger.value >> 16);
}
constexpr std::uint8_t TriggerValue(const MacroEvent& trigger) {
  return static_cast<std::uint8_t>(trigger.value >> 24);
}
constexpr MacroEvent MakeTrigger(std::uint8_t type, std::uint8_t page, std::uint16_t code, std::uint8_t mode,
                                 std::uint8_t triggerValue, std::uint16_t reserved = 0) {
  return MacroEvent{type, page, code,
                    std::uint32_t{reserved} | (std::uint32_t{mode} << 16) | (std::uint32_t{triggerValue} << 24)};
}

// The record in memory; its layout is the wire layout on a little-endian
// machine.
struct ZELMacro {
  MacroEvent trigger;
  std::uint32_t stepCount = 0;
  std::array<MacroEvent, kMaxSteps> steps{};
  friend bool operator==(const ZELMacro&, const ZELMacro&) = default;
};
static_assert(sizeof(ZELMacro) == kRecordSize);

using RecordBytes = std::array<std::uint8_t, kRecordSize>;

RecordBytes Encode(const ZELMacro& macro);
// Fails unless there are exactly kRecordSize bytes. The step count is kept
// as it stands, even above kMaxSteps: what to do with such a record is the
// player's decision.
base::Result<ZELMacro> Decode(std::span<const std::uint8_t> bytes);

// Fails for a step count above kMaxSteps. Steps past the count are not
// written.
base::Result<std::string> ToText(const ZELMacro& macro);
// The record the text describes; steps past the last statement are zero.
base::Result<ZELMacro> FromText(std::string_view text);

}  // namespace kext::macro_record

#endif  // ZEL_KEXT_MACRO_RECORD_MACRO_RECORD_H_

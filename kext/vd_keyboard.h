// VDKeyboard: the macro driver for the maker's keyboards. Each keyboard
// report becomes the key edge sets and the filtered report on which trigger
// recognition works, before the base class parses it into key events.
#ifndef ZEL_KEXT_VD_KEYBOARD_H_
#define ZEL_KEXT_VD_KEYBOARD_H_

#include <cstdint>
#include <span>

#include "kext/zel_hid_event_driver.h"

namespace kext {

class VDKeyboard final : public ZELHIDEventDriver {
 public:
  // A report of 32 bytes (after its id byte, when the report id is not 0)
  // is a bitmap of the 256 keyboard usages; any other is a standard report:
  // modifiers, a reserved byte, six key places.
  void handleInterruptReport(std::uint64_t timestamp, std::span<const std::uint8_t> report, kx::ReportType type,
                             std::uint32_t reportId) override;
  bool ping() override { return true; }
};

}  // namespace kext

#endif  // ZEL_KEXT_VD_KEYBOARD_H_

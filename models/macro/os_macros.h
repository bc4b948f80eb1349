// Operating-system macros: named key combinations of the desktop (copy,
// paste, undo, screen capture, ...) that a binding of type "os_macro" names
// and the device plays as a short keyboard macro.
//
// A table turns a name into the events: presses, one 20 ms pause, then the
// releases in reverse order. Every key event is kind 2 on page 1 (the USB
// keyboard usage as code) unless the entry names the consumer page 12;
// timestamps are 0. Two tables exist: the one of macOS desktops and the one
// this platform installs (Command combinations do nothing on Linux
// desktops). Tables are read-only and may be used from any task.
#ifndef ZEL_MODELS_MACRO_OS_MACROS_H_
#define ZEL_MODELS_MACRO_OS_MACROS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/driver/driver.h"

namespace models::macro {

using Events = std::vector<::device::driver::DeviceEvent>;

class IOSMacros {
 public:
  virtual ~IOSMacros() = default;
  // A fresh list for a name of the table (compared exactly); nothing, with
  // a warning, for any other name.
  virtual std::optional<Events> GetEventsForMacro(const std::string& name) const = 0;
};

// The pause between presses and releases: kind 4, 20 ms.
inline constexpr ::device::driver::DeviceEvent delayEvent{4, 0, 0, 20, 0};

// Builders (keys are USB keyboard usages on page 1 unless given).
Events makeSingleKey(std::uint16_t key, std::uint8_t page = 1);
Events makeOneModifierCombo(std::uint16_t modifier, std::uint16_t key);
Events makeTwoModifierCombo(std::uint16_t modifier1, std::uint16_t modifier2, std::uint16_t key);
Events makeThreeModifierCombo(std::uint16_t modifier1, std::uint16_t modifier2, std::uint16_t modifier3,
                              std::uint16_t key);

// The macOS table (Command, Shift, Control combinations).
class darwinOSMacrosModel final : public IOSMacros {
 public:
  std::optional<Events> GetEventsForMacro(const std::string& name) const override;
};

// The table of Linux desktops: the same 21 names, with Ctrl, Alt and Super
// combinations and the consumer brightness keys.
class linuxOSMacrosModel final : public IOSMacros {
 public:
  std::optional<Events> GetEventsForMacro(const std::string& name) const override;
};

// The table of the platform this service runs on.
std::shared_ptr<const IOSMacros> makeIOSMacros();

// The process-wide table (made on first use by makeIOSMacros).
const IOSMacros& OSMacros();

}  // namespace models::macro

#endif  // ZEL_MODELS_MACRO_OS_MACROS_H_

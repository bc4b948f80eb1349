// The simulator's keyboard driver class: a VDKeyboard with a test user
// client that serves the driver's own selectors (0 ping, 1 add a macro,
// 2 clear the macros, 9 restore the defaults, 11 and 12 register and clear
// the command-binding callback, 13 play a macro at once) with the argument
// shapes the device access library uses; any other selector is refused.
// Each simulated millisecond runs one playback tick.
#ifndef ZEL_KEXT_SIM_KEYBOARD_CLASS_H_
#define ZEL_KEXT_SIM_KEYBOARD_CLASS_H_

#include "base/error.h"
#include "kext/kx/user_client.h"
#include "kext/sim/harness.h"
#include "kext/zel_hid_event_driver.h"

namespace kext::sim {

// Registers the class as "keyboard".
void RegisterKeyboardClass();

base::Result<Instance> MakeKeyboard(const Environment& environment);

// The test user client on its own, for tests that make their driver.
kx::Ref<kx::UserClient> MakeDriverTestClient(ZELHIDEventDriver* driver);

}  // namespace kext::sim

#endif  // ZEL_KEXT_SIM_KEYBOARD_CLASS_H_

// The simulator's driver engine classes: "keyboard" (a VDKeyboard) and
// "mouse" (a VDMouse), each with a ZELUserClient as its connection. Each
// simulated millisecond runs one playback tick.
#ifndef ZEL_KEXT_SIM_ENGINE_CLASSES_H_
#define ZEL_KEXT_SIM_ENGINE_CLASSES_H_

#include "base/error.h"
#include "kext/kx/object.h"
#include "kext/sim/harness.h"
#include "kext/zel_hid_event_driver.h"

namespace kext::sim {

void RegisterEngineClasses();

// An instance of an engine driver class made with the environment: the
// driver initialised and started, its connection open.
base::Result<Instance> MakeEngineInstance(kx::Ref<ZELHIDEventDriver> driver, const Environment& environment);

}  // namespace kext::sim

#endif  // ZEL_KEXT_SIM_ENGINE_CLASSES_H_

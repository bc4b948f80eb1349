/*
 * Makes the macro drivers available to the simulator by name. Each factory creates a fresh driver,
 * and a shared function wires it to the simulated environment, starts it and opens a client on it.
 * RegisterEngineClasses must run before a harness asks for these names.
 */
#include "kext/sim/engine_classes.h"

#include "kext/vd_keyboard.h"
#include "kext/vd_mouse.h"
#include "kext/zel_user_client.h"

namespace kext::sim {

base::Result<Instance> MakeEngineInstance(kx::Ref<ZELHIDEventDriver> driver, const Environment& environment) {
  driver->setEventSink(environment.sink);
  driver->setClock(environment.clock);
  driver->setThreadFactory(environment.threads);
  if (!driver->init()) return base::Error("the driver did not initialise");
  if (!driver->start(environment.interface)) return driver->startError();
  kx::Ref<ZELUserClient> client = ZELUserClient::Create();
  if (!client->start(driver.get())) return base::Error("the connection did not start");
  Instance instance;
  instance.client = client;
  // The plain pointer stays valid because the same Instance also holds a reference to the driver.
  instance.tick = [raw = driver.get()] { raw->Tick(); };
  instance.driver = driver;
  return instance;
}

void RegisterEngineClasses() {
  RegisterDriverClass("keyboard", [](const Environment& environment) {
    return MakeEngineInstance(kx::Ref<ZELHIDEventDriver>::Adopt(new VDKeyboard()), environment);
  });
  RegisterDriverClass("mouse", [](const Environment& environment) {
    return MakeEngineInstance(kx::Ref<ZELHIDEventDriver>::Adopt(new VDMouse()), environment);
  });
}

}  // namespace kext::sim

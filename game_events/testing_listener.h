// For the tests and the benchmark: a device-library listener that ignores
// every report (the engine reads the registry, not the reports).
#ifndef ZEL_GAME_EVENTS_TESTING_LISTENER_H_
#define ZEL_GAME_EVENTS_TESTING_LISTENER_H_

#include <cstdint>
#include <span>

#include "device/driver/driver.h"

namespace game_events::testing {

class NoListener final : public device::driver::EventListener {
 public:
  void OnCommandInterfaceEvents(const device::driver::DeviceInfo&, std::span<const std::uint8_t>) override {}
  void OnDeviceConnected(const device::driver::DeviceInfo&) override {}
  void OnDeviceDisconnected(const device::driver::DeviceInfo&) override {}
  void OnFirmwareUpdateEvent(const device::driver::DeviceInfo&, std::uint32_t, std::uint32_t) override {}
  void OnHIDEvent(const device::driver::DeviceEvent&) override {}
  void OnZELCommandBinding(const device::driver::DeviceInfo&, std::int32_t) override {}
};

}  // namespace game_events::testing

#endif  // ZEL_GAME_EVENTS_TESTING_LISTENER_H_

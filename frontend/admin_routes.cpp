// Admin routes, registered only with the admin interfaces on: simulated
// device connections, input injected into a running macro recording, and
// the reset of the user-related tables.
#include <cstdint>
#include <string>

#include "db/maintenance.h"
#include "device/support/events_recorder.h"
#include "frontend/handlers.h"
#include "logger/logger.h"
#include "models/device/device.h"
#include "models/device_connector/device_connector.h"

namespace frontend {

Answer adminConnectDevice(std::int64_t id) {
  base::Result<domains::Device> device = models::device::Find(id);
  // A connection needs a record with a physical device to stand for.
  if (!device.ok() || !device.value.PhysicalDevices || device.value.PhysicalDevices->empty()) {
    logger::Warn("Cannot simulate the connection of device {}: {}\r\n", id,
                 device.ok() ? std::string("it has no physical device") : device.error.message());
    return Answer("Server Error", 500);
  }
  (void)models::device_connector::Connector().Connect(
      static_cast<std::uint32_t>(device.value.ProductId),
      static_cast<std::uint32_t>(device.value.PhysicalDevices->front().ProductId));
  return Answer("{}", 200);
}

HandlerResult adminDisconnectDevice(std::int64_t id) {
  base::Result<domains::Device> device = models::device::Find(id);
  (void)models::device_connector::Connector().Disconnect(static_cast<std::uint32_t>(device.value.ProductId),
                                                         static_cast<std::uint32_t>(device.value.ConnectedProductId));
  return NoValue();
}

HandlerResult adminMacroEvents(DeviceEvents& events) {
  for (const device::driver::DeviceEvent& event : events.Events) device::support::FeedRecorder(event);
  return NoValue();
}

Answer resetDatabase() {
  if (base::Error e = db::ResetDatabase(); e.failed()) logger::Warn("Resetting the database: {}\r\n", e.message());
  return Answer("{}", 200);
}

}  // namespace frontend

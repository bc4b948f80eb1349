// The device connector: what the core does when the device library reports
// a device connecting or going, firmware progress, or an event that a
// device description raises.
//
// It keeps the device rows in step, attaches devices (and their companion
// applications) to the current user, tells the front-end client, starts and
// ends poll jobs, and runs the device events a description raises on two
// loops: the core loop, one event at a time with the raiser waiting for
// it, and the asynchronous loop, each event on a task of its own.
#ifndef ZEL_MODELS_DEVICE_CONNECTOR_DEVICE_CONNECTOR_H_
#define ZEL_MODELS_DEVICE_CONNECTOR_DEVICE_CONNECTOR_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "device/support/runtime.h"

namespace models::device_connector {

// The bits of a device event's type.
inline constexpr std::uint32_t kDispatchToUI = 1;
inline constexpr std::uint32_t kProcessInCore = 2;
inline constexpr std::uint32_t kProcessInCoreAsync = 4;

class DeviceConnector final : public ::device::support::IDeviceConnector {
 public:
  // productId: the catalogue (main) product id; connectedProductId: the
  // unit's own.
  base::Error Connect(std::uint32_t productId, std::uint32_t connectedProductId) override;
  // Pushes (bit 1), runs in the core loop and waits for it (bit 2), hands
  // to the asynchronous loop (bit 4). Bit 2 raised from an event the core
  // loop is running fails at once: the loop would wait for itself.
  base::Error DeviceEvent(std::uint32_t productId, std::uint32_t eventType, const std::string& json) override;
  base::Error Disconnect(std::uint32_t productId, std::uint32_t physicalDeviceId) override;
  base::Error FirmwareUpdateProgress(std::uint32_t physicalDeviceId, std::uint32_t status,
                                     std::uint32_t progress) override;
};

// The process-wide connector.
DeviceConnector& Connector();

// The package's start-up: starts the two event loops (once).
void InitializeModule();

// Starts the device runtime at service start: every device marked
// disconnected, the device files, sequencer and device library (whose
// reports of present devices arrive here), the support files; then the
// companion applications installed since the last start are attached to
// the current user. Aborts (throws base::Error) when a device or support
// file fails to load.
void Initialize();

}  // namespace models::device_connector

#endif  // ZEL_MODELS_DEVICE_CONNECTOR_DEVICE_CONNECTOR_H_

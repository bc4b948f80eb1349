// The device model: the layer between the stored device catalogue and the
// live device runtime. It answers which devices a user sees, keeps the
// connection and firmware state of the rows in step with what is plugged
// in, decides whether a firmware update is due, carries a device's type
// across a flash, and forwards commands and device functions to the device
// handler for devices that are connected.
//
// Product ids are combined ids: (vendor id × 65536) | USB product id. The
// model keeps no state: every operation reads and writes the store. Store
// errors are returned unchanged; operations on a device that is not
// connected answer empty results and no error.
#ifndef ZEL_MODELS_DEVICE_DEVICE_H_
#define ZEL_MODELS_DEVICE_DEVICE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "domains/device.h"
#include "domains/device_command.h"
#include "domains/device_metadata.h"

namespace models::device {

// The user's visible devices whose product id is declared (as a device or
// an application; every one in the test environment), ordered by name
// byte-wise. An application device is completed from its application's
// status.
base::Result<std::vector<domains::Device>> UserDevices(std::int64_t userId);
base::Result<domains::Device> UserDevice(std::int64_t userId, std::int64_t deviceId);

base::Result<domains::Device> Find(std::int64_t deviceId);
base::Result<domains::Device> FindByProductId(std::int64_t productId);
base::Result<domains::PhysicalDevice> FindPhysicalDeviceByProductId(std::int64_t productId);
base::Result<domains::PhysicalDevice> FindPhysicalDeviceByBootloaderPId(std::int64_t productId);

struct ConnectedPhysicalDevice {
  domains::PhysicalDevice device;
  bool inBootloader = false;
};
// By product id, else by bootloader product id (in-bootloader set, also
// when that lookup fails too; its error is returned).
base::Result<ConnectedPhysicalDevice> FindConnectedPhysicalDevice(std::int64_t connectedProductId);

struct ConnectedDevice {
  domains::Device device;
  bool inBootloader = false;
};
// The catalogue device of a connected unit; its ConnectedProductId is the
// unit's normal product id, also while the unit runs its bootloader.
base::Result<ConnectedDevice> FindConnectedDevice(std::int64_t connectedProductId, std::int64_t mainDevicePid);

struct ConnectResult {
  domains::Device device;
  // False when nothing was connected (a lookup or store failed, or the
  // unit restarted in its bootloader in the middle of a flash).
  bool connected = false;
};
base::Result<ConnectResult> Connect(std::int64_t connectedProductId, std::int64_t mainDevicePid);
// The device that was connected through the unit; an empty record when
// none is, or when the unit is connected through its other interface
// (normal or bootloader) than the one removed.
base::Result<domains::Device> Disconnect(std::int64_t connectedProductId);

base::Error ResetAllDevices();
base::Error OptimizeForChildDevice(std::int64_t userId, std::int64_t deviceId, std::int64_t childId);
base::Error ClearFirstPluginForDevice(std::int64_t userId, std::int64_t deviceId);
base::Error UpdateFirmware(std::int64_t deviceId);

base::Result<std::string> ExecuteCommand(const domains::DeviceCommand& command);
base::Result<std::string> ExecuteWriteCommand(const domains::DeviceCommand& command);
// The function's JSON value as text; empty for a disconnected device.
base::Result<std::string> ExecuteFunction(std::int64_t deviceId, const std::string& functionName);
base::Result<std::string> ExecuteReadFromDevice(std::int64_t deviceId, const std::string& readJson);

base::Error FirmwareUpgradeStarting(std::int64_t connectedProductId);
base::Error FirmwareUpgradeFailed(std::int64_t connectedProductId);
base::Error FirmwareUpgradeFinished(std::int64_t connectedProductId);
bool IsFirmwareUpgradeAvailable(std::int64_t connectedProductId, const std::string& deviceVersion, bool compatible);

base::Result<std::vector<domains::DeviceMetadata>> GetDeviceMetadata(std::int64_t userId);
base::Result<std::vector<domains::Device>> GetConnectedDevices();

// The package's start-up: creates the poll-job executor.
void InitializeModule();

}  // namespace models::device

#endif  // ZEL_MODELS_DEVICE_DEVICE_H_

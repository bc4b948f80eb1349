// The device catalogue: device models, the physical USB devices they
// consist of, their child devices and lighting templates; and the state of
// the user's devices (links, connection and firmware state).
//
// The catalogue rows are installed with the database; the service writes
// only the connection and firmware state and the per-user links.
#ifndef ZEL_DB_DEVICE_H_
#define ZEL_DB_DEVICE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/row.h"
#include "domains/device.h"
#include "domains/device_metadata.h"
#include "domains/user_device.h"

namespace db {

// The column lists every device and physical-device query starts with.
extern const std::string BASE_SELECT_QUERY;
extern const std::string SELECT_DEVICE_QUERY;
extern const std::string SELECT_USER_DEVICE_QUERY;
extern const std::string SELECT_PHYSICAL_DEVICE_QUERY;

base::Result<domains::Device> transformToDevice(const Row& row);
base::Result<domains::Device> transformToUserDevice(const Row& row);
base::Result<domains::PhysicalDevice> transformToPhysicalDevice(const Row& row);
base::Result<domains::ChildDevice> transformToChildDevice(const Row& row);
base::Result<domains::LightingTemplate> transformToLightingTemplate(const Row& row);

// A model with its physical devices; "deviceFrom: Device not found" when
// none matches.
base::Result<domains::Device> FindDeviceById(std::int64_t id);
base::Result<domains::Device> FindDeviceByProductId(std::int64_t productId);
base::Result<std::vector<domains::Device>> FindDevicesByPhysicalDeviceProductId(std::int64_t productId);

// The physical devices of a model in row order; absent (null in JSON) when
// it has none.
base::Result<domains::OptionalList<domains::PhysicalDevice>> PhysicalDevicesOfADevice(std::int64_t mainProductId);
// "Physical Device not found" when none matches.
base::Result<domains::PhysicalDevice> FindPhysicalDeviceByProductId(std::int64_t productId);
base::Result<domains::PhysicalDevice> FindPhysicalDeviceByBootloaderPId(std::int64_t bootloaderProductId);

// Always a list (empty on failure); no error is reported.
std::vector<domains::ChildDevice> childDevicesFor(std::int64_t modelId);
std::vector<domains::LightingTemplate> lightingTemplatesFor(std::int64_t modelId);

base::Result<std::string> FactorySettingsForDevice(std::int64_t modelId);
base::Result<std::string> FactoryUndeployedSettingsForDevice(std::int64_t modelId);

// ---- The user's devices -----------------------------------------------------

// The user's visible links to visible models, each with its configuration
// metadata, child devices, display name, lighting templates and physical
// devices.
base::Result<std::vector<domains::Device>> UserDevices(std::int64_t userId);
// One of them; "Device not found: <id>" when the link is missing or hidden.
base::Result<domains::Device> UserDevice(std::int64_t userId, std::int64_t modelId);
base::Result<bool> DoesUserHaveDevice(std::int64_t userId, std::int64_t modelId);
// Links the model to the user unless the link exists (which keeps its
// hidden flag). The test and the insert are one transaction, so two tasks
// linking the same pair at once leave one row and both succeed.
base::Error AddDeviceToUser(std::int64_t userId, std::int64_t modelId, bool hidden);
// Both change the links of every user to the model.
base::Error OptimizeForChildDevice(std::int64_t modelId, std::int64_t childDeviceId);
base::Error ClearFirstPluginForDevice(std::int64_t modelId);
base::Result<std::vector<domains::DeviceMetadata>> UserDevicesMetadata(std::int64_t userId);
// Adds configuration metadata, child devices, display name and lighting
// templates; returns the configuration metadata's error.
base::Error calculateUserDeviceMetadata(std::int64_t userId, domains::Device& device);
domains::DeviceMetadata metadataFromDevice(domains::Device device);

// Connection and firmware state.
base::Error UpdateDevice(const domains::Device& device);
base::Error UpdatePhysicalDevice(const domains::PhysicalDevice& device);
// Every model disconnected; bootloader, update-in-progress and
// incompatible flags cleared. Runs when the device connector starts.
base::Error ResetAllDevices();
base::Result<std::vector<domains::Device>> GetConnectedDevices();

// ---- Links as whole records (account synchroniser) ---------------------------

base::Result<std::vector<domains::UserDevice>> AllUserDevices(std::int64_t userId);
base::Error InsertUserDevice(const domains::UserDevice& link);
base::Error UpdateUserDevice(const domains::UserDevice& link);
base::Error UpdateUserDeviceCloudLastUpdatedAt(std::int64_t userId, std::int64_t deviceId, const std::string& stamp);
base::Result<domains::UserDevice> transformToUserDeviceDomain(const Row& row);

}  // namespace db

#endif  // ZEL_DB_DEVICE_H_

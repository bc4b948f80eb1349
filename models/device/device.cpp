/*
 * Keeps the stored device and physical-device rows in step with what is plugged in, and sends
 * commands and firmware to connected units. Connect and Disconnect take the product id a unit
 * reports, which may be its normal or its bootloader id, resolve it to the physical row and write
 * the change back. The FirmwareUpgrade functions leave flags and a cached type id in that row, and
 * Connect reads them when the unit returns. The listing functions drop devices the runtime does
 * not know and fill in live status for companion applications.
 */
#include "models/device/device.h"

#include <algorithm>

#include "config/config.h"
#include "db/device.h"
#include "device/handler.h"
#include "device/support/runtime.h"
#include "logger/logger.h"
#include "models/device/companion_apps.h"
#include "models/device/poll_jobs.h"
#include "utils/panic.h"
#include "utils/version/version.h"

namespace models::device {
namespace {

constexpr std::int64_t kApplicationDeviceType = 6;

// Prefers the connected unit's id, then the first linked physical device, then the catalogue id.
// With ConnectedProductId 0 and physical devices 0x11 and 0x12, the answer is 0x11.
std::int64_t EffectiveProductId(const domains::Device& d) {
  if (d.ConnectedProductId != 0) return d.ConnectedProductId;
  if (d.PhysicalDevices && !d.PhysicalDevices->empty()) return d.PhysicalDevices->front().ProductId;
  return d.ProductId;
}

// HasConfigs is tested first so that Configs is not called before a configuration exists; without
// one the answer is false.
bool IsTestEnv() { return config::HasConfigs() && config::Configs().IsTestEnv(); }

// Changes the record in memory and stores nothing: an application's connection state comes from
// the runtime at the time of asking. Devices of other types are left as they are.
void CompleteApplicationDevice(domains::Device& d, ICompanionApps& apps) {
  if (d.DeviceType != kApplicationDeviceType) return;
  AppStatus status = apps.GetAppStatus(d.ProductId);
  d.Connected = status.Connected ? 1 : 0;
  d.SoftwareUpdateURL = status.UpdateURL;
  d.DeviceCardApp = status.DeviceCardApp;
}

// Whether the user sees the device among UserDevices.
base::Result<bool> IsAmongUserDevices(std::int64_t userId, std::int64_t deviceId) {
  // Goes through the filtered list, so a linked device that the runtime does not know counts as
  // not seen.
  auto devices = UserDevices(userId);
  if (devices.error.failed()) return {false, devices.error};
  for (const domains::Device& d : devices.value) {
    if (d.Id == deviceId) return true;
  }
  return false;
}

// The connected device of a command, or an empty record (with the lookup's
// error) when it is not connected.
base::Result<domains::Device> ConnectedDeviceById(std::int64_t deviceId) {
  auto d = db::FindDeviceById(deviceId);
  // A device that is found but not connected gives an empty record without an error, which is why
  // the Execute functions also test for Id 0.
  if (d.error.failed() || d.value.Connected != 1) return {{}, d.error};
  return d;
}

// The physical device of a connected product id with one change applied,
// stored.
template <typename Change>
base::Error MarkFirmware(std::int64_t connectedProductId, Change change) {
  // Accepts the normal or the bootloader id. The change works on a copy of the row and takes
  // effect when that copy is stored.
  auto found = FindConnectedPhysicalDevice(connectedProductId);
  if (found.error.failed()) return found.error;
  domains::PhysicalDevice p = found.value.device;
  change(p);
  return db::UpdatePhysicalDevice(p);
}

}  // namespace

base::Result<std::vector<domains::Device>> UserDevices(std::int64_t userId) {
  auto stored = db::UserDevices(userId);
  if (stored.error.failed()) return {{}, stored.error};
  const bool everything = IsTestEnv();
  std::shared_ptr<ICompanionApps> apps = CompanionApps();
  std::vector<domains::Device> kept;
  kept.reserve(stored.value.size());
  for (domains::Device& d : stored.value) {
    const std::int64_t pid = EffectiveProductId(d);
    // Outside the test environment a device stays if the runtime knows its effective id as
    // hardware or as a declared application.
    if (!everything && ::device::support::GetDeviceWithPID(static_cast<std::uint32_t>(pid)) == nullptr &&
        !apps->IsAppDeclared(pid)) {
      continue;
    }
    CompleteApplicationDevice(d, *apps);
    kept.push_back(std::move(d));
  }
  // Devices with equal names keep the order the database gave them.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const domains::Device& a, const domains::Device& b) { return a.Name < b.Name; });
  return kept;
}

// Fills in an application's live status as UserDevices does, but does not apply its filter.
base::Result<domains::Device> UserDevice(std::int64_t userId, std::int64_t deviceId) {
  auto d = db::UserDevice(userId, deviceId);
  if (d.error.ok()) CompleteApplicationDevice(d.value, *CompanionApps());
  return d;
}

base::Result<domains::Device> Find(std::int64_t deviceId) { return db::FindDeviceById(deviceId); }
base::Result<domains::Device> FindByProductId(std::int64_t productId) {
  return db::FindDeviceByProductId(productId);
}
base::Result<domains::PhysicalDevice> FindPhysicalDeviceByProductId(std::int64_t productId) {
  return db::FindPhysicalDeviceByProductId(productId);
}
base::Result<domains::PhysicalDevice> FindPhysicalDeviceByBootloaderPId(std::int64_t productId) {
  return db::FindPhysicalDeviceByBootloaderPId(productId);
}

// Tries the normal id first and takes the bootloader id if that lookup fails. When both fail, the
// caller gets the second error, with inBootloader true.
base::Result<ConnectedPhysicalDevice> FindConnectedPhysicalDevice(std::int64_t connectedProductId) {
  auto p = db::FindPhysicalDeviceByProductId(connectedProductId);
  if (p.error.ok()) return ConnectedPhysicalDevice{std::move(p.value), false};
  auto b = db::FindPhysicalDeviceByBootloaderPId(connectedProductId);
  return {{std::move(b.value), true}, b.error};
}

base::Result<ConnectedDevice> FindConnectedDevice(std::int64_t connectedProductId, std::int64_t mainDevicePid) {
  auto physical = FindConnectedPhysicalDevice(connectedProductId);
  if (physical.error.failed()) return {{{}, physical.value.inBootloader}, physical.error};
  const domains::PhysicalDevice& p = physical.value.device;
  // An id cached by Connect while an update was due wins over the one passed in: with 0x10 cached
  // and 0x20 passed, device 0x10 is looked up.
  const std::int64_t catalogue = p.CachedMainDevicePId != 0 ? p.CachedMainDevicePId : mainDevicePid;
  auto d = db::FindDeviceByProductId(catalogue);
  // Set to the normal id even when the unit reported its bootloader id, so the device row refers
  // to the unit in one way. This is in memory; Connect stores it.
  d.value.ConnectedProductId = p.ProductId;
  return {{std::move(d.value), physical.value.inBootloader}, d.error};
}

// The flag in the result turns true once the physical row has been written, and stays true if a
// later step fails. Before that, nothing about this connection has been stored.
base::Result<ConnectResult> Connect(std::int64_t connectedProductId, std::int64_t mainDevicePid) {
  auto found = FindConnectedDevice(connectedProductId, mainDevicePid);
  if (found.error.failed()) return {{std::move(found.value.device), false}, found.error};
  domains::Device device = std::move(found.value.device);
  const bool inBootloader = found.value.inBootloader;
  // Judged on the rows as stored before this connection.
  const bool restoreType = device.RequiresDeviceTypeUpdate();
  domains::PhysicalDevice p = device.ConnectedPhysicalDevice();
  if (p.ProductId == 0) {
    // The catalogue does not link this unit to the device: store nothing
    // rather than a row keyed by product id 0.
    return {{std::move(device), false},
            base::Error::Format("Physical device 0x{:x} is not part of device 0x{:x}", connectedProductId,
                                device.ProductId)};
  }
  p.BootloaderMode = inBootloader;
  // During a flash the unit is expected to appear in its bootloader. Returning without a write
  // leaves the stored BootloaderMode as it was.
  if (inBootloader && p.Firmware.UpdateInProgress) return ConnectResult{std::move(device), false};
  if (inBootloader) {
    // In the bootloader with no flash under way, the unit needs firmware before it can be used
    // normally.
    p.Firmware.UpdateRequired = true;
  } else {
    ::device::IDeviceHandler& handler = ::device::Handler();
    // A failed read (already logged by the handler) answers no version and
    // not compatible, which asks for no update.
    ::device::FirmwareVersion firmware = handler.ReadDeviceFirmwareVersion(p.ProductId).value;
    p.Firmware.Version = firmware.Version;
    p.Firmware.Incompatible = !firmware.Compatible;
    p.Firmware.UpdateRequired = IsFirmwareUpgradeAvailable(p.ProductId, firmware.Version, firmware.Compatible);
    // Puts back the type id that FirmwareUpgradeStarting saved before the flash. A failure is
    // logged and the connection goes on.
    if (restoreType) {
      if (base::Error e = handler.SetDeviceType(p.ProductId, p.CachedTypeId); e.failed()) {
        logger::Error("Could not restore the device type {} of 0x{:x}: {}\r\n", p.CachedTypeId, p.ProductId,
                      e.message());
      }
      p.CachedTypeId = 0;
    }
    // While an update is due, the catalogue id is kept for FindConnectedDevice, which can then
    // find the same device when the unit comes back in its bootloader. Otherwise 0 clears it.
    p.CachedMainDevicePId = p.Firmware.UpdateRequired ? mainDevicePid : 0;
  }
  if (base::Error e = db::UpdatePhysicalDevice(p); e.failed()) return {{std::move(device), false}, e};
  if (base::Error e = db::UpdateDevice(device); e.failed()) return {{std::move(device), true}, e};
  // The record in hand still carries the physical data from before the update, since p was a copy,
  // so the result is read afresh.
  auto reread = db::FindDeviceById(device.Id);
  return {{std::move(reread.value), true}, reread.error};
}

// Returns the device it disconnected. A stale report, or a unit that no device row is connected
// to, gives an empty record without an error.
base::Result<domains::Device> Disconnect(std::int64_t connectedProductId) {
  auto physical = FindConnectedPhysicalDevice(connectedProductId);
  if (physical.error.failed()) return {{}, physical.error};
  // Around a flash the library may report the removal of one of the unit's
  // interfaces (normal or bootloader) after the other has arrived: such a
  // report is stale and must not disconnect the unit that is there now.
  if (physical.value.device.BootloaderMode != physical.value.inBootloader) return domains::Device{};
  // Device rows hold the normal id, so that is the one compared below. For a unit with normal id
  // 0x10 and bootloader id 0x11, removing 0x11 still searches for 0x10.
  const std::int64_t pid = physical.value.device.ProductId;
  auto devices = db::FindDevicesByPhysicalDeviceProductId(pid);
  if (devices.error.failed()) return {{}, devices.error};
  for (domains::Device& d : devices.value) {
    if (d.ConnectedProductId != pid) continue;
    d.ConnectedProductId = 0;
    base::Error e = db::UpdateDevice(d);
    return {std::move(d), e};
  }
  return domains::Device{};
}

base::Error ResetAllDevices() { return db::ResetAllDevices(); }

// A device the user does not see is passed over without an error and nothing is changed;
// ClearFirstPluginForDevice follows the same rule.
base::Error OptimizeForChildDevice(std::int64_t userId, std::int64_t deviceId, std::int64_t childId) {
  auto among = IsAmongUserDevices(userId, deviceId);
  if (among.error.failed() || !among.value) return among.error;
  return db::OptimizeForChildDevice(deviceId, childId);
}

base::Error ClearFirstPluginForDevice(std::int64_t userId, std::int64_t deviceId) {
  auto among = IsAmongUserDevices(userId, deviceId);
  if (among.error.failed() || !among.value) return among.error;
  return db::ClearFirstPluginForDevice(deviceId);
}

// Having no update to install counts as success, so a caller cannot take a clean return as proof
// that a flash was started.
base::Error UpdateFirmware(std::int64_t deviceId) {
  auto d = db::FindDeviceById(deviceId);
  if (d.error.failed()) return d.error;
  domains::PhysicalDevice p = d.value.ConnectedPhysicalDevice();
  if (!IsFirmwareUpgradeAvailable(d.value.ConnectedProductId, p.Firmware.Version, !p.Firmware.Incompatible)) {
    return {};
  }
  // The id to flash comes from the physical device, while the firmware file is chosen by the
  // connected product id.
  return ::device::Handler().UpdateFirmware(p.ProductIdForFirmwareUpdate(),
                                   utils::version::VersionUtils().FirmwareFilePath(d.value.ConnectedProductId));
}

// For a device that is not connected the answer is an empty string without an error, the same as
// in the two functions below.
base::Result<std::string> ExecuteCommand(const domains::DeviceCommand& command) {
  auto d = ConnectedDeviceById(command.Id);
  if (d.error.failed() || d.value.Id == 0) return {{}, d.error};
  return ::device::Handler().ExecuteCommand(d.value.ConnectedProductId, command.Command);
}

base::Result<std::string> ExecuteWriteCommand(const domains::DeviceCommand& command) {
  auto d = ConnectedDeviceById(command.Id);
  if (d.error.failed() || d.value.Id == 0) return {{}, d.error};
  return ::device::Handler().ExecuteWriteCommand(d.value.ConnectedProductId, command.Command);
}

base::Result<std::string> ExecuteFunction(std::int64_t deviceId, const std::string& functionName) {
  auto d = ConnectedDeviceById(deviceId);
  if (d.error.failed() || d.value.Id == 0) return {{}, d.error};
  return ::device::Handler().EvalDeviceFunction(d.value.ConnectedProductId, functionName);
}

base::Result<std::string> ExecuteReadFromDevice(std::int64_t deviceId, const std::string& readJson) {
  return ExecuteCommand({deviceId, readJson});
}

// Must be stored before the unit restarts: the flag makes Connect pass over the bootloader's
// arrival, and the saved type id lets it restore the type afterwards.
base::Error FirmwareUpgradeStarting(std::int64_t connectedProductId) {
  return MarkFirmware(connectedProductId, [](domains::PhysicalDevice& p) {
    p.Firmware.UpdateInProgress = true;
    p.CachedTypeId = ::device::Handler().GetCachedTypeId(p.ProductId).value;
  });
}

// Drops the saved type id, but leaves UpdateRequired as it was, so the update can still be shown
// as due.
base::Error FirmwareUpgradeFailed(std::int64_t connectedProductId) {
  return MarkFirmware(connectedProductId, [](domains::PhysicalDevice& p) {
    p.Firmware.UpdateInProgress = false;
    p.CachedTypeId = 0;
  });
}

// Keeps CachedTypeId, unlike the failure case, because Connect still needs it to restore the type
// when the unit returns.
base::Error FirmwareUpgradeFinished(std::int64_t connectedProductId) {
  return MarkFirmware(connectedProductId, [](domains::PhysicalDevice& p) {
    p.Firmware.UpdateRequired = false;
    p.Firmware.UpdateInProgress = false;
  });
}

// Tests for a difference, not for a newer version: a unit on "1.3" with "1.2" on offer also gets
// true. An incompatible unit, or one whose version could not be read in Connect, gets false.
bool IsFirmwareUpgradeAvailable(std::int64_t connectedProductId, const std::string& deviceVersion, bool compatible) {
  if (!compatible) return false;
  return utils::version::VersionUtils().FirmwareVersion(connectedProductId) != deviceVersion;
}

base::Result<std::vector<domains::DeviceMetadata>> GetDeviceMetadata(std::int64_t userId) {
  auto metadata = db::UserDevicesMetadata(userId);
  if (metadata.error.failed()) return {{}, metadata.error};
  return metadata;
}

base::Result<std::vector<domains::Device>> GetConnectedDevices() { return db::GetConnectedDevices(); }

void InitializeModule() {
  utils::CallWithPanicProtection([] {}, "device model initialization", true);
  DJExecutor();
}

}  // namespace models::device

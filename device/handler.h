// The device handler: the one door through which the rest of the service
// operates on a connected device, named by its connected product id.
//
// Every operation except GetCachedTypeId and UpdateFirmware's argument check
// runs its work under the device's deploy lock (device/mutex.h) and does
// nothing while the admin switch is on. A failure inside the work is logged
// with the operation's name and product id and also handed back, so that a
// caller can tell work that reached the device from work that did not;
// callers that answer the front-end keep their answers as they were (an
// empty result) and may ignore it.
#ifndef ZEL_DEVICE_HANDLER_H_
#define ZEL_DEVICE_HANDLER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "device/driver/driver.h"
#include "domains/binding.h"

namespace device {

struct FirmwareVersion {
  std::string Version;
  bool Compatible = false;
};

class IDeviceHandler {
 public:
  virtual ~IDeviceHandler() = default;
  // Writes an application's settings (not forced).
  virtual base::Error DeployApplication(std::int64_t pid, const std::string& settingsJson) = 0;
  // Adds the macros beside those on the device; nothing is cleared.
  virtual base::Error DeployMacros(std::int64_t pid, const std::vector<domains::MacroBindingWithEvents>& macros) = 0;
  // Clears the device's macros and command bindings and sends the new ones
  // while the settings are written; then, when asked, the device's
  // post-deploy step and the reinitialisation of active games.
  virtual base::Error DeployToDevice(std::int64_t pid, const std::string& settingsJson,
                                     const std::vector<domains::MacroBindingWithEvents>& macros,
                                     const std::vector<domains::ZelCommandBinding>& zelCommands, bool doPostDeploy,
                                     bool force) = 0;
  // The device function's result as JSON text ("" when it returned
  // nothing).
  virtual base::Result<std::string> EvalDeviceFunction(std::int64_t pid, const std::string& name) = 0;
  // A read: the reply JSON text ("" when nothing was read).
  virtual base::Result<std::string> ExecuteCommand(std::int64_t pid, const std::string& commandJson) = 0;
  // A forced write: "{}" once done ("" while the admin switch is on).
  virtual base::Result<std::string> ExecuteWriteCommand(std::int64_t pid, const std::string& commandJson) = 0;
  virtual base::Result<std::uint8_t> GetCachedTypeId(std::int64_t pid) = 0;
  // Plays the events once, at once, without storing them on the device.
  virtual base::Error PlayMacro(std::int64_t pid, const std::vector<driver::DeviceEvent>& events) = 0;
  virtual base::Result<FirmwareVersion> ReadDeviceFirmwareVersion(std::int64_t pid) = 0;
  virtual base::Error SetDeviceType(std::int64_t pid, std::uint8_t typeId) = 0;
  // Starts a flash on a task of its own and returns once it holds no more
  // than the argument checks and the type id lookup; progress arrives
  // through the firmware callbacks.
  virtual base::Error UpdateFirmware(std::int64_t pid, const std::string& firmwarePath) = 0;
};

// The settings write path and the reads the handler's work is made of. The
// handler uses the device runtime's (device/support/device_io.h) by
// default; tests may put their own in. Both raise their failures (throw
// base::Error).
class ISettingsIo {
 public:
  virtual ~ISettingsIo() = default;
  virtual void WriteToDevice(std::uint32_t pid, const std::string& settingsJson, bool force) = 0;
  virtual std::string ReadFromDevice(std::uint32_t pid, const std::string& commandJson) = 0;
};

// What the deploy needs of the game-event subsystem. Without one installed
// no game is initialised.
class IGameEvents {
 public:
  virtual ~IGameEvents() = default;
  virtual bool IsAnyGameInitialized() = 0;
  virtual void ReinitializeActiveGames() = 0;
};

class DeviceHandler final : public IDeviceHandler {
 public:
  base::Error DeployApplication(std::int64_t pid, const std::string& settingsJson) override;
  base::Error DeployMacros(std::int64_t pid, const std::vector<domains::MacroBindingWithEvents>& macros) override;
  base::Error DeployToDevice(std::int64_t pid, const std::string& settingsJson,
                             const std::vector<domains::MacroBindingWithEvents>& macros,
                             const std::vector<domains::ZelCommandBinding>& zelCommands, bool doPostDeploy,
                             bool force) override;
  base::Result<std::string> EvalDeviceFunction(std::int64_t pid, const std::string& name) override;
  base::Result<std::string> ExecuteCommand(std::int64_t pid, const std::string& commandJson) override;
  base::Result<std::string> ExecuteWriteCommand(std::int64_t pid, const std::string& commandJson) override;
  base::Result<std::uint8_t> GetCachedTypeId(std::int64_t pid) override;
  base::Error PlayMacro(std::int64_t pid, const std::vector<driver::DeviceEvent>& events) override;
  base::Result<FirmwareVersion> ReadDeviceFirmwareVersion(std::int64_t pid) override;
  base::Error SetDeviceType(std::int64_t pid, std::uint8_t typeId) override;
  base::Error UpdateFirmware(std::int64_t pid, const std::string& firmwarePath) override;
};

// The process-wide handler (a DeviceHandler unless a double is installed).
IDeviceHandler& Handler();
// Installs a double (null puts the DeviceHandler back). Not meant to be
// called while other tasks use the handler.
void SetHandler(std::shared_ptr<IDeviceHandler> handler);

void SetSettingsIo(std::shared_ptr<ISettingsIo> io);
void SetGameEvents(std::shared_ptr<IGameEvents> games);

// The settings text of a flash: {"fw_update": {"filename": [...]}} with the
// path's bytes and zeros up to 512 elements.
std::string FirmwareUpdateSettings(const std::string& firmwarePath);
inline constexpr std::size_t kFirmwareNameSize = 512;

// The module's start-up: the Lisp primitive `if-deploying`.
void InitializeModule();

}  // namespace device

#endif  // ZEL_DEVICE_HANDLER_H_

// Deploying configurations and the two marks.
#include <utility>

#include "db/bindings.h"
#include "db/configuration.h"
#include "db/device.h"
#include "db/zel_command.h"
#include "device/handler.h"
#include "logger/logger.h"
#include "models/configuration/configuration.h"
#include "models/device/device.h"
#include "models/macro/macro_model.h"
#include "utils/commandbindings/commandbindings.h"

namespace models::configuration {

namespace {

// A companion application presented as a software device.
constexpr std::int64_t kApplicationDeviceType = 6;

}  // namespace

// Works in two branches: an application gets its settings by catalogue ProductId, a hardware unit
// gets settings, macros and commands by ConnectedProductId. Both then set the active mark and run
// the on-deploy command. doPostDeploy and force reach the hardware branch alone.
base::Error ConfigurationModel::DeployToDevice(const domains::Configuration& configuration, bool doPostDeploy,
                                               bool force) {
  auto device = models::device::Find(configuration.DeviceId);
  if (device.error.failed()) return device.error;
  const domains::Device& d = device.value;

  if (d.DeviceType == kApplicationDeviceType) {
    if (base::Error e = ::device::Handler().DeployApplication(d.ProductId, configuration.Settings); e.failed()) {
      return e;
    }
  } else {
    // Nothing is written to an absent unit or one running its bootloader;
    // the last-deployed mark brings the choice back when it returns.
    if (d.Connected == 0) return {};
    // Like the test above it, this returns success, so a caller cannot tell a skipped deploy from
    // a written one by the error. The active mark stays untouched and the on-deploy command does
    // not run.
    if (d.ConnectedPhysicalDevice().BootloaderMode) return {};

    // Macros and commands are both read before the handler is called, so a failed read returns
    // while the unit still has its old settings.
    auto macros = models::macro::MacroBindingEventsForConfig(configuration.Id);
    if (macros.error.failed()) return macros.error;
    auto commands = db::ZelCommandBindingsForConfig(configuration.Id);
    if (commands.error.failed()) return commands.error;
    if (base::Error e = ::device::Handler().DeployToDevice(d.ConnectedProductId, configuration.Settings,
                                                           macros.value, commands.value, doPostDeploy, force);
        e.failed()) {
      return e;
    }
  }
  // Comes after the handler has succeeded: a failed write must not move the active mark. If
  // setting the mark fails, the on-deploy command is not run.
  if (base::Error e = db::SetConfigToActive(configuration); e.failed()) return e;
  return RunOnDeployZelCommand(configuration);
}

// A local id of 0 means there is no command to run and counts as success. The result of the
// hand-over is discarded, so a dropped command does not fail the deploy; a failed id lookup does.
base::Error ConfigurationModel::RunOnDeployZelCommand(const domains::Configuration& configuration) {
  auto localId = db::ZelCommandGetLocalIdById(configuration.OnDeployZelCommandId);
  if (localId.error.failed()) return localId.error;
  if (localId.value != 0) {
    // Waits for room a bounded time: with nothing draining the channel a
    // deploy must not hang for good (the hand-over logs the drop).
    (void)utils::commandbindings::HandOverCommandBinding({localId.value, std::nullopt});
  }
  return {};
}

// lastDeployed is a flag: 1 moves the last-deployed mark to this configuration, other values
// deploy it and leave the mark where it was.
base::Error ConfigurationModel::DeployConfiguration(const std::string& configId, std::int64_t userId,
                                                    std::int64_t lastDeployed) {
  auto configuration = FindNonDeleted(configId);
  if (configuration.error.failed()) return configuration.error;
  if (lastDeployed == 1) {
    // Marked before deploying, because DeployToDevice returns early for an absent unit and the
    // mark must already be stored by then. It also stays in place when the deploy itself fails.
    if (base::Error e = db::SetConfigToBeLastDeployed(configId, userId, configuration.value.DeviceId); e.failed()) {
      return e;
    }
  }
  return DeployToDevice(configuration.value, true, false);
}

// Shared by the three methods below: active picks which of the two marks is looked up, the other
// flags go on to DeployToDevice unchanged.
base::Error ConfigurationModel::deployLastMarked(std::int64_t deviceId, std::int64_t userId, bool active,
                                                 bool doPostDeploy, bool force) {
  auto configuration =
      active ? db::LastActiveConfigurationFor(deviceId, userId) : db::LastDeployedConfigurationFor(deviceId, userId);
  if (configuration.error.failed()) return configuration.error;
  // With none marked the record is empty: its device id 0 is not found.
  return DeployToDevice(configuration.value, doPostDeploy, force);
}

base::Error ConfigurationModel::DeployLastDeployedConfiguration(std::int64_t deviceId, std::int64_t userId) {
  return deployLastMarked(deviceId, userId, false, true, false);
}

base::Error ConfigurationModel::ForceDeployLastDeployedConfiguration(std::int64_t deviceId, std::int64_t userId,
                                                                     bool postDeploy) {
  return deployLastMarked(deviceId, userId, false, postDeploy, true);
}

base::Error ConfigurationModel::ForceDeployLastActiveConfiguration(std::int64_t deviceId, std::int64_t userId,
                                                                   bool postDeploy) {
  return deployLastMarked(deviceId, userId, true, postDeploy, true);
}

// Skips the write when the last-deployed configuration is already the active one. After a deploy
// that found the unit absent, Active can still be 0 and the configuration is sent now.
base::Error ConfigurationModel::DeployLastDeployedIfActiveChanged(std::int64_t deviceId, std::int64_t userId) {
  auto configuration = db::LastDeployedConfigurationFor(deviceId, userId);
  if (configuration.error.failed()) return configuration.error;
  if (configuration.value.Active != 0) return {};
  return DeployToDevice(configuration.value, true, false);
}

// Visits the user's devices in turn and stops at the first failure: devices before it keep what
// was deployed, those after it are not looked at.
base::Error ConfigurationModel::DeployDefaultIfNothingDeployed(std::int64_t userId) {
  auto devices = db::AllUserDevices(userId);
  if (devices.error.failed()) return devices.error;
  for (const domains::UserDevice& link : devices.value) {
    auto last = db::LastDeployedConfigurationFor(link.DeviceId, userId);
    if (last.error.failed()) {
      logger::Error("Sync Cleanup: Could not fetch Last Deployed: {}\r\n", last.error.message());
      return last.error;
    }
    // A non-empty Id means a last-deployed mark exists, and the user's choice is left alone.
    if (!last.value.Id.empty()) continue;
    auto fallback = db::GetDefaultConfigFor(userId, link.DeviceId);
    if (fallback.error.failed()) {
      logger::Error("Sync Cleanup: Error in fetching Default: {}\r\n", fallback.error.message());
      return fallback.error;
    }
    // Passing 1 gives the default the last-deployed mark, so the next run skips this device even
    // if the unit was absent and nothing was written.
    if (base::Error e = DeployConfiguration(fallback.value.Id, userId, 1); e.failed()) {
      logger::Error("Sync Cleanup: Unable to deploy Default after Delete sync: {}\r\n", e.message());
      return e;
    }
  }
  return {};
}

}  // namespace models::configuration

// The configuration model as the rest of the service calls it. The model
// that implements it installs itself with SetModel at start-up; until then
// Model() is empty and callers treat the steps as failed.
#ifndef ZEL_MODELS_CONFIGURATION_CONFIGURATION_MODEL_H_
#define ZEL_MODELS_CONFIGURATION_CONFIGURATION_MODEL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/instance_slot.h"

namespace models::configuration {

class IConfigurationModel {
 public:
  virtual ~IConfigurationModel() = default;

  // Sets up the device's configurations for the user on first use. The
  // value tells whether the user already had configurations for the device
  // (it counts also when the error is set).
  virtual base::Result<bool> InitConfigsforDevice(std::int64_t userId, std::int64_t deviceId) = 0;

  // Deploys the user's last deployed configuration of the device.
  virtual base::Error DeployLastDeployedConfiguration(std::int64_t deviceId, std::int64_t userId) = 0;

  // The same, written whole (not only what changed); the device's
  // post-deploy function runs when `postDeploy` is set.
  virtual base::Error ForceDeployLastDeployedConfiguration(std::int64_t deviceId, std::int64_t userId,
                                                           bool postDeploy) {
    (void)deviceId, (void)userId, (void)postDeploy;
    return base::Error("ForceDeployLastDeployedConfiguration is not part of this build yet");
  }
  // Writes whole the configuration last active on the device.
  virtual base::Error ForceDeployLastActiveConfiguration(std::int64_t deviceId, std::int64_t userId,
                                                         bool postDeploy) {
    (void)deviceId, (void)userId, (void)postDeploy;
    return base::Error("ForceDeployLastActiveConfiguration is not part of this build yet");
  }

  // The id of the configuration associated with the application on the
  // device; empty when there is none.
  virtual base::Result<std::string> AssociatedConfigurationIdFor(std::int64_t applicationId, std::int64_t deviceId) {
    (void)applicationId, (void)deviceId;
    return base::Error("AssociatedConfigurationIdFor is not part of this build yet");
  }
  // Deploys the configuration; `lastDeployed` 1 also marks it the user's
  // last deployed one.
  virtual base::Error DeployConfiguration(const std::string& configId, std::int64_t userId, int lastDeployed) {
    (void)configId, (void)userId, (void)lastDeployed;
    return base::Error("DeployConfiguration is not part of this build yet");
  }
  // Deploys the user's last deployed configuration unless it is already
  // the device's active one.
  virtual base::Error DeployLastDeployedIfActiveChanged(std::int64_t deviceId, std::int64_t userId) {
    (void)deviceId, (void)userId;
    return base::Error("DeployLastDeployedIfActiveChanged is not part of this build yet");
  }
};

inline base::InstanceSlot<IConfigurationModel>& ModelSlot() {
  static auto* const slot = new base::InstanceSlot<IConfigurationModel>();
  return *slot;
}

// The process-wide model; empty before one is installed.
inline std::shared_ptr<IConfigurationModel> Model() { return ModelSlot().Get(); }

// Installs the process-wide model; returns the one it replaces.
inline std::shared_ptr<IConfigurationModel> SetModel(std::shared_ptr<IConfigurationModel> model) {
  return ModelSlot().Set(std::move(model));
}

}  // namespace models::configuration

#endif  // ZEL_MODELS_CONFIGURATION_CONFIGURATION_MODEL_H_

// The configuration model as the rest of the service calls it. The model
// that implements it installs itself with SetModel at start-up; until then
// Model() is empty and callers treat the steps as failed.
#ifndef ZEL_MODELS_CONFIGURATION_CONFIGURATION_MODEL_H_
#define ZEL_MODELS_CONFIGURATION_CONFIGURATION_MODEL_H_

#include <cstdint>
#include <memory>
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

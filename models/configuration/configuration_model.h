// The configuration model: the one way the rest of the service works with
// configurations (create, validate, update, delete, find, deploy, and the
// set-up of a device's factory configurations for a user).
//
// Two marks per configuration: the last-deployed mark (per user and device
// model) records the user's choice and is what a device gets back when it
// connects; the active mark (per device model, across users) records what
// was last written to the device. The last-deployed mark is set before the
// device is written, the active mark only after a deploy reached it.
//
// The model keeps no state; the process-wide instance is installed by the
// package's start-up (InitializeModule). Until then Model() is empty and
// callers treat their steps as failed. Every method returns its error value;
// none throws.
#ifndef ZEL_MODELS_CONFIGURATION_CONFIGURATION_MODEL_H_
#define ZEL_MODELS_CONFIGURATION_CONFIGURATION_MODEL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/instance_slot.h"
#include "domains/binding.h"
#include "domains/configuration.h"

namespace models::configuration {

// The answer of validation: one code per objection, empty lists when there
// is none.
struct ConfigurationValidations {
  std::vector<std::string> NameValidations;
  std::vector<std::string> AppValidations;

  friend bool operator==(const ConfigurationValidations&, const ConfigurationValidations&) = default;
};

template <typename Json>
void to_json(Json& j, const ConfigurationValidations& v) {
  j = Json::object();
  j["nameValidations"] = v.NameValidations;
  j["appValidations"] = v.AppValidations;
}

inline constexpr const char* kConfigNameRequired = "configNameRequired";
inline constexpr const char* kConfigNameTaken = "configNameTaken";
inline constexpr const char* kInvalidCharacters = "invalidCharacters";

class IConfigurationModel {
 public:
  virtual ~IConfigurationModel() = default;

  // The id of the configuration the application is associated with on the
  // device; empty when there is none.
  virtual base::Result<std::string> AssociatedConfigurationIdFor(std::int64_t appId, std::int64_t deviceId) = 0;
  // The user's configurations of the device, deleted ones left out.
  virtual base::Result<std::vector<domains::Configuration>> ConfigurationsForDevice(std::int64_t userId,
                                                                                    std::int64_t deviceId) = 0;
  // Stores a new editable configuration (empty settings and no bindings
  // take the device's factory ones), deploys it as last deployed (a deploy
  // failure is only logged) and answers the stored record.
  virtual base::Result<domains::Configuration> Create(std::int64_t userId, std::int64_t deviceId,
                                                      const std::string& name, std::int64_t active,
                                                      const std::string& settings,
                                                      const std::string& undeployedSettings,
                                                      const std::string& localizationKey,
                                                      const std::vector<std::string>& applicationNames,
                                                      const std::vector<domains::Binding>& bindings) = 0;
  // A user's read-only copy of a factory configuration: its id is the uid.
  // Never deployed, no factory fill-in.
  virtual base::Result<domains::Configuration> CreateImmutable(const std::string& uid, std::int64_t userId,
                                                               std::int64_t deviceId, const std::string& name,
                                                               std::int64_t active, const std::string& settings,
                                                               const std::string& undeployedSettings,
                                                               const std::string& localizationKey,
                                                               const std::vector<domains::Binding>& bindings) = 0;
  // As Create, without the deploy.
  virtual base::Result<domains::Configuration> CreateWithoutDeploy(
      std::int64_t userId, std::int64_t deviceId, const std::string& name, std::int64_t active,
      const std::string& settings, const std::string& undeployedSettings, const std::string& localizationKey,
      const std::vector<std::string>& applicationNames, const std::vector<domains::Binding>& bindings) = 0;
  // Soft delete; neither mark moves to another configuration.
  virtual base::Error DeleteConfiguration(const std::string& configId) = 0;

  // Reads the configuration (deleted ones fail), marks it last deployed
  // when lastDeployed is 1, and deploys it (post-deploy on, not forced).
  virtual base::Error DeployConfiguration(const std::string& configId, std::int64_t userId,
                                          std::int64_t lastDeployed) = 0;
  // For every device of the user without a last deployed configuration,
  // deploys its "Default" as last deployed; stops at the first failure.
  virtual base::Error DeployDefaultIfNothingDeployed(std::int64_t userId) = 0;
  // Deploys the user's last deployed configuration of the device.
  virtual base::Error DeployLastDeployedConfiguration(std::int64_t deviceId, std::int64_t userId) = 0;
  // The same, unless it is already the active one.
  virtual base::Error DeployLastDeployedIfActiveChanged(std::int64_t deviceId, std::int64_t userId) = 0;
  // The deploy sequence: an absent device or one in its bootloader is no
  // failure and changes nothing; an application device gets its settings
  // through the handler's application deploy. After a deploy that reached
  // the device the configuration is marked active and its on-deploy
  // command runs.
  virtual base::Error DeployToDevice(const domains::Configuration& configuration, bool doPostDeploy,
                                     bool force) = 0;

  // With applications and bindings; "No results from FindConfigurationById"
  // when nothing matches.
  virtual base::Result<domains::Configuration> Find(const std::string& configId) = 0;
  virtual base::Result<domains::Configuration> FindNonDeleted(const std::string& configId) = 0;

  // The user's active configuration of the device, written whole (not
  // only what changed); the post-deploy step runs when postDeploy is set.
  virtual base::Error ForceDeployLastActiveConfiguration(std::int64_t deviceId, std::int64_t userId,
                                                         bool postDeploy) = 0;
  // The last deployed configuration, written whole.
  virtual base::Error ForceDeployLastDeployedConfiguration(std::int64_t deviceId, std::int64_t userId,
                                                           bool postDeploy) = 0;

  // Sets up the device's configurations for the user on first use (the
  // factory set); later only templates added since. The value tells
  // whether the user already had configurations for the device (it counts
  // also when the error is set).
  virtual base::Result<bool> InitConfigsforDevice(std::int64_t userId, std::int64_t deviceId) = 0;
  // Copies of the device's immutable templates, each with Config replaced
  // by the stored copy (an empty record where the copy failed).
  virtual base::Result<std::vector<domains::ImmutableConfiguration>> InitImmutableConfigsForDevice(
      std::int64_t userId, std::int64_t deviceId) = 0;
  // Configurations made from the device's initial templates.
  virtual base::Result<std::vector<domains::InitialConfiguration>> InitInitialConfigsForDevice(
      std::int64_t userId, std::int64_t deviceId) = 0;

  // Posts the configuration's on-deploy command, if it names one, to the
  // command-binding channel.
  virtual base::Error RunOnDeployZelCommand(const domains::Configuration& configuration) = 0;
  // Stores the record; does not deploy.
  virtual base::Error Update(const domains::Configuration& configuration) = 0;
  // Update, then DeployConfiguration (id, user, 1).
  virtual base::Error UpdateAndDeploy(std::int64_t userId, const domains::Configuration& configuration) = 0;
  // Name and application codes; never changes the database. The error is
  // set only when a check itself could not run.
  virtual base::Result<ConfigurationValidations> ValidateConfiguration(
      std::int64_t userId, const domains::Configuration& configuration) = 0;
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

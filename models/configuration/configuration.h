// The configuration model of this service: IConfigurationModel on the
// configuration, binding, command and application stores, the macro model
// and the device handler.
//
// The model keeps no state between calls and takes no lock, with one
// exception: the first set-up of a device for a user is serialised per
// (user, device), so that the device connector and the account watcher
// calling at once cannot both create the factory set.
#ifndef ZEL_MODELS_CONFIGURATION_CONFIGURATION_H_
#define ZEL_MODELS_CONFIGURATION_CONFIGURATION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/configuration/configuration_model.h"

namespace models::configuration {

class ConfigurationModel final : public IConfigurationModel {
 public:
  base::Result<std::string> AssociatedConfigurationIdFor(std::int64_t appId, std::int64_t deviceId) override;
  base::Result<std::vector<domains::Configuration>> ConfigurationsForDevice(std::int64_t userId,
                                                                            std::int64_t deviceId) override;
  base::Result<domains::Configuration> Create(std::int64_t userId, std::int64_t deviceId, const std::string& name,
                                              std::int64_t active, const std::string& settings,
                                              const std::string& undeployedSettings,
                                              const std::string& localizationKey,
                                              const std::vector<std::string>& applicationNames,
                                              const std::vector<domains::Binding>& bindings) override;
  base::Result<domains::Configuration> CreateImmutable(const std::string& uid, std::int64_t userId,
                                                       std::int64_t deviceId, const std::string& name,
                                                       std::int64_t active, const std::string& settings,
                                                       const std::string& undeployedSettings,
                                                       const std::string& localizationKey,
                                                       const std::vector<domains::Binding>& bindings) override;
  base::Result<domains::Configuration> CreateWithoutDeploy(std::int64_t userId, std::int64_t deviceId,
                                                           const std::string& name, std::int64_t active,
                                                           const std::string& settings,
                                                           const std::string& undeployedSettings,
                                                           const std::string& localizationKey,
                                                           const std::vector<std::string>& applicationNames,
                                                           const std::vector<domains::Binding>& bindings) override;
  base::Error DeleteConfiguration(const std::string& configId) override;
  base::Error DeployConfiguration(const std::string& configId, std::int64_t userId,
                                  std::int64_t lastDeployed) override;
  base::Error DeployDefaultIfNothingDeployed(std::int64_t userId) override;
  base::Error DeployLastDeployedConfiguration(std::int64_t deviceId, std::int64_t userId) override;
  base::Error DeployLastDeployedIfActiveChanged(std::int64_t deviceId, std::int64_t userId) override;
  base::Error DeployToDevice(const domains::Configuration& configuration, bool doPostDeploy, bool force) override;
  base::Result<domains::Configuration> Find(const std::string& configId) override;
  base::Result<domains::Configuration> FindNonDeleted(const std::string& configId) override;
  base::Error ForceDeployLastActiveConfiguration(std::int64_t deviceId, std::int64_t userId,
                                                 bool postDeploy) override;
  base::Error ForceDeployLastDeployedConfiguration(std::int64_t deviceId, std::int64_t userId,
                                                   bool postDeploy) override;
  base::Result<bool> InitConfigsforDevice(std::int64_t userId, std::int64_t deviceId) override;
  base::Result<std::vector<domains::ImmutableConfiguration>> InitImmutableConfigsForDevice(
      std::int64_t userId, std::int64_t deviceId) override;
  base::Result<std::vector<domains::InitialConfiguration>> InitInitialConfigsForDevice(
      std::int64_t userId, std::int64_t deviceId) override;
  base::Error RunOnDeployZelCommand(const domains::Configuration& configuration) override;
  base::Error Update(const domains::Configuration& configuration) override;
  base::Error UpdateAndDeploy(std::int64_t userId, const domains::Configuration& configuration) override;
  base::Result<ConfigurationValidations> ValidateConfiguration(std::int64_t userId,
                                                               const domains::Configuration& configuration) override;

  // The set-up of the templates added to the database since the first
  // set-up (those still marked unprocessed).
  base::Result<std::vector<domains::InitialConfiguration>> InitUnprocessedInitialConfigsForDevice(
      std::int64_t userId, std::int64_t deviceId);

 private:
  // Shared by Create and CreateWithoutDeploy: the new configuration's id.
  base::Result<std::string> createConfig(std::int64_t userId, std::int64_t deviceId, const std::string& name,
                                         std::int64_t active, const std::string& settings,
                                         const std::string& undeployedSettings, const std::string& localizationKey,
                                         const std::vector<std::string>& applicationNames,
                                         const std::vector<domains::Binding>& bindings);
  base::Result<std::vector<domains::InitialConfiguration>> initInitialConfigs(std::int64_t userId,
                                                                             std::int64_t deviceId,
                                                                             bool onlyUnprocessed);
  base::Result<bool> initConfigsforDeviceLocked(std::int64_t userId, std::int64_t deviceId);
  // The deploy sequence after the configuration was read.
  base::Error deployLastMarked(std::int64_t deviceId, std::int64_t userId, bool active, bool doPostDeploy,
                               bool force);
};

std::shared_ptr<IConfigurationModel> MakeConfigurationModel();

// Whether the name is well-formed UTF-8 without a zero byte.
bool hasValidChars(const std::string& name);

// The package's start-up: installs the process-wide model (once).
void InitializeModule();

}  // namespace models::configuration

#endif  // ZEL_MODELS_CONFIGURATION_CONFIGURATION_H_

// Configurations of device models, per user, and the factory templates a
// user's first configurations are made from.
//
// Every user's copy of an immutable template has the template's uid as its
// id, so a configuration is identified by (id, owner). Statements that
// address a configuration by id alone act on the current user's row only:
// one user's update, delete, binding change or mark never touches another
// user's copy.
#ifndef ZEL_DB_CONFIGURATION_H_
#define ZEL_DB_CONFIGURATION_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/row.h"
#include "domains/configuration.h"
#include "domains/configuration_metadata.h"

namespace db {

// The id of the current user, as a subquery statements put in their text.
inline constexpr const char* kCurrentUserId = "(select id from users where current = 1)";

inline constexpr const char* kNoResultsFromFindConfigurationById = "No results from FindConfigurationById";

// With applications and bindings; "No results from FindConfigurationById"
// when the current user has no such row.
base::Result<domains::Configuration> FindConfigurationById(const std::string& id, bool excludeDeleted);
// With applications; none is an empty record and no error.
base::Result<domains::Configuration> LastDeployedConfigurationFor(std::int64_t deviceId, std::int64_t userId);
base::Result<domains::Configuration> LastActiveConfigurationFor(std::int64_t deviceId, std::int64_t userId);
// The configuration named exactly "Default", deleted ones included.
base::Result<domains::Configuration> GetDefaultConfigFor(std::int64_t userId, std::int64_t deviceId);

base::Result<std::vector<domains::Configuration>> ConfigurationsForDevice(std::int64_t deviceId, std::int64_t userId,
                                                                          bool includeDeleted);
base::Result<std::vector<domains::Configuration>> ConfigurationsForApplication(std::int64_t appId);
base::Result<std::vector<domains::ConfigurationMetaData>> ConfigurationsMetaDataForDevice(std::int64_t deviceId,
                                                                                          std::int64_t userId);
base::Result<std::vector<domains::ConfigurationMetaData>> ConfigurationsMetaDataForApplication(std::int64_t appId);
// The metadata of the user's configurations of each of the devices (at
// most kMaxIdsPerStatement), in one statement; devices without any have
// no entry. A failure of the statement or of any row is returned alone.
base::Result<std::map<std::int64_t, std::vector<domains::ConfigurationMetaData>>> ConfigurationsMetaDataForDevices(
    const std::vector<std::int64_t>& deviceIds, std::int64_t userId);
base::Result<std::vector<domains::Configuration>> FindAllActiveConfigurations();
base::Result<std::vector<domains::ImmutableConfiguration>> GetImmutableConfigurationsForDevice(std::int64_t userId,
                                                                                              std::int64_t deviceId);
base::Result<std::vector<domains::InitialConfiguration>> GetInitialConfigurationsForDevice(std::int64_t userId,
                                                                                          std::int64_t deviceId,
                                                                                          bool onlyUnprocessed);

base::Result<std::string> AssociatedConfigurationIdFor(std::int64_t appId, std::int64_t deviceId);
// True also when the count cannot be read (logged): a failing read must
// never make a device look new and receive a second factory set.
bool DoesConfigurationExistsForDevice(std::int64_t userId, std::int64_t deviceId);
base::Result<bool> IsConfigNameAvailable(const std::string& name, std::int64_t deviceId, const std::string& configId,
                                         std::int64_t userId);
base::Result<std::string> GetConfigAlreadyUsingApplication(std::int64_t appId, const std::string& configId,
                                                           std::int64_t deviceId, std::int64_t userId);

base::Result<std::string> CreateMutableConfiguration(const std::string& name, std::int64_t userId,
                                                     std::int64_t deviceId, std::int64_t active,
                                                     const std::string& settings,
                                                     const std::string& undeployedSettings, std::int64_t isDeleted,
                                                     const std::string& onDeployZelCommandId,
                                                     const std::string& modalLocalizationKey);
base::Result<std::string> CreateImmutableConfiguration(const std::string& uid, const std::string& name,
                                                       std::int64_t userId, std::int64_t deviceId,
                                                       std::int64_t active, const std::string& settings,
                                                       const std::string& undeployedSettings, std::int64_t isDeleted,
                                                       const std::string& onDeployZelCommandId,
                                                       const std::string& modalLocalizationKey);
// Applications, bindings and (for an editable configuration) name, active,
// settings and deleted flag, in one transaction.
base::Error UpdateConfiguration(const domains::Configuration& configuration);
// Associations, bindings, references in deploy commands, then the deleted
// mark, in one transaction.
base::Error DeleteConfiguration(const std::string& id);
base::Error SetConfigToBeLastDeployed(const std::string& id, std::int64_t userId, std::int64_t deviceId);
base::Error SetConfigToActive(const domains::Configuration& configuration);
base::Error ReplaceConfigurationId(const std::string& oldId, const std::string& newId);
base::Error UpdateConfigurationCloudLastUpdatedTime(const std::string& id, const std::string& stamp);
base::Error MarkInitialConfigurationsForDeviceProcessed(std::int64_t deviceId);

base::Result<domains::Configuration> transformToConfiguration(const Row& row);

}  // namespace db

#endif  // ZEL_DB_CONFIGURATION_H_

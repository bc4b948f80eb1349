/*
 * Creates, validates, updates and looks up device configurations stored in the database. Create
 * and CreateWithoutDeploy share createConfig, which fills blank settings from the device's factory
 * data, inserts the record and then attaches applications and bindings; Create also deploys before
 * it reads the record back. CreateImmutable instead takes the id from the caller and stores the
 * settings as given. Once a record is inserted, a failure to attach something to it is logged and
 * does not undo the creation.
 */
#include "models/configuration/configuration.h"

#include <fmt/format.h>

#include <utility>

#include "db/application.h"
#include "db/bindings.h"
#include "db/configuration.h"
#include "db/device.h"
#include "logger/logger.h"
#include "utils/unicode_text.h"

namespace models::configuration {

namespace {

// Text made only of Unicode white space counts as blank, like the empty string.
bool IsBlank(const std::string& text) { return utils::TrimUnicodeSpace(text).empty(); }

// The record printed with its field names, as the update failure shows it.
std::string RecordText(const domains::Configuration& c) {
  // Doubled braces print as single ones. Applications and bindings appear as counts, and absent
  // bindings print as 0.
  return fmt::format(
      "{{Id:{} Name:{} Active:{} Settings:{} UndeployedSettings:{} DeviceId:{} Applications:{} LastDeployed:{} "
      "Mutable:{} Bindings:{} CloudLastUpdatedAt:{} IsDeleted:{} OnDeployZelCommandId:{} "
      "ConfigPageModalLocalizationKey:{}}}",
      c.Id, c.Name, c.Active, c.Settings, c.UndeployedSettings, c.DeviceId, c.Applications.size(), c.LastDeployed,
      c.Mutable, c.Bindings ? c.Bindings->size() : 0, c.CloudLastUpdatedAt, c.IsDeleted, c.OnDeployZelCommandId,
      c.ConfigPageModalLocalizationKey);
}

void StoreBindings(const std::string& configId, const std::string& configName,
                   const std::vector<domains::Binding>& bindings) {
  // Each binding is copied because its owner id is replaced: the list may come from the caller or
  // from factory data, and neither needs to know the new id.
  for (domains::Binding b : bindings) {
    b.ConfigId = configId;
    auto stored = db::CreateBinding(b);
    // One binding that cannot be stored does not keep the rest from being stored.
    if (stored.error.failed()) {
      logger::Error("Unable to create binding with type {} when creating config {}, error {}\n", b.Type, configName,
                    stored.error.message());
    }
  }
}

}  // namespace

// The zero byte needs its own test because it is well-formed UTF-8: a name of 'a', zero, 'b'
// passes the second check and fails only the first.
bool hasValidChars(const std::string& name) {
  return name.find('\0') == std::string::npos && utils::IsWellFormedUtf8(name);
}

base::Result<std::string> ConfigurationModel::AssociatedConfigurationIdFor(std::int64_t appId,
                                                                          std::int64_t deviceId) {
  return db::AssociatedConfigurationIdFor(appId, deviceId);
}

base::Result<std::vector<domains::Configuration>> ConfigurationModel::ConfigurationsForDevice(std::int64_t userId,
                                                                                            std::int64_t deviceId) {
  // The database call takes the device before the user, the reverse of this method; both are
  // 64-bit integers, so a swap would compile unnoticed.
  return db::ConfigurationsForDevice(deviceId, userId, false);
}

base::Result<std::string> ConfigurationModel::createConfig(std::int64_t userId, std::int64_t deviceId,
                                                           const std::string& name, std::int64_t active,
                                                           const std::string& settings,
                                                           const std::string& undeployedSettings,
                                                           const std::string& localizationKey,
                                                           const std::vector<std::string>& applicationNames,
                                                           const std::vector<domains::Binding>& bindings) {
  std::vector<domains::Binding> toStore = bindings;
  // Factory bindings apply only when the settings are blank and no bindings are given. Real
  // settings with an empty list therefore create a configuration without bindings.
  if (IsBlank(settings) && bindings.empty()) {
    auto factory = db::LoadInitialBindingsForNewConfig(userId, deviceId);
    if (factory.error.failed()) {
      logger::Error("Error reading factory bindings for device {}: {}", deviceId, factory.error.message());
      return factory.error;
    }
    // A device without factory bindings is no error; toStore then stays the empty list that was
    // passed in.
    if (factory.value) toStore = std::move(*factory.value);
  }
  std::string storedSettings = settings;
  // Decided apart from the bindings: blank settings with two bindings take the factory settings
  // and keep those two bindings.
  if (IsBlank(settings)) {
    auto factory = db::FactorySettingsForDevice(deviceId);
    if (factory.error.failed()) {
      logger::Error("Error reading factory settings for device {}: {}", deviceId, factory.error.message());
      return factory.error;
    }
    storedSettings = std::move(factory.value);
  }
  std::string storedUndeployed = undeployedSettings;
  // Blank undeployed settings have a factory value of their own and do not fall back to
  // storedSettings.
  if (IsBlank(undeployedSettings)) {
    auto factory = db::FactoryUndeployedSettingsForDevice(deviceId);
    if (factory.error.failed()) {
      logger::Error("Error reading factory undeployed settings for device {}: {}", deviceId,
                    factory.error.message());
      return factory.error;
    }
    storedUndeployed = std::move(factory.value);
  }

  // The factory reads come before this insert, so a failed read returns without leaving a
  // half-filled configuration behind.
  auto id = db::CreateMutableConfiguration(name, userId, deviceId, active, storedSettings, storedUndeployed, 0, "0",
                                           localizationKey);
  if (id.error.failed()) {
    logger::Error("Error creating configuration: {}", id.error.message());
    return id.error;
  }
  logger::Info("User {} created configuration {} \r\n", userId, name);

  for (const std::string& appName : applicationNames) {
    auto app = db::FindOrCreateApplication(userId, appName, "", "");
    if (app.error.failed()) {
      logger::Error("Unable to find/create application name: {}\r\n", appName);
      // Skips this application only; the remaining ones and the bindings are still attached.
      continue;
    }
    if (base::Error e = db::AssociateAppToConfig(app.value.Id, id.value, deviceId); e.failed()) {
      logger::Error("Unable to associate application name: {} with config {}, error {}\n, ", appName, name,
                    e.message());
    }
  }
  StoreBindings(id.value, name, toStore);
  return id.value;
}

base::Result<domains::Configuration> ConfigurationModel::Create(
    std::int64_t userId, std::int64_t deviceId, const std::string& name, std::int64_t active,
    const std::string& settings, const std::string& undeployedSettings, const std::string& localizationKey,
    const std::vector<std::string>& applicationNames, const std::vector<domains::Binding>& bindings) {
  auto id = createConfig(userId, deviceId, name, active, settings, undeployedSettings, localizationKey,
                         applicationNames, bindings);
  if (id.error.failed()) return id.error;
  // A failed deploy does not fail the creation, because the record already exists and can be
  // deployed later.
  if (base::Error e = DeployConfiguration(id.value, userId, 1); e.failed()) {
    logger::Error("Unable to deploy after creating configuration: {}\r\n", name);
  }
  // Read back from the database so that the caller sees the stored values, including factory
  // settings used in place of blank ones.
  return Find(id.value);
}

base::Result<domains::Configuration> ConfigurationModel::CreateWithoutDeploy(
    std::int64_t userId, std::int64_t deviceId, const std::string& name, std::int64_t active,
    const std::string& settings, const std::string& undeployedSettings, const std::string& localizationKey,
    const std::vector<std::string>& applicationNames, const std::vector<domains::Binding>& bindings) {
  auto id = createConfig(userId, deviceId, name, active, settings, undeployedSettings, localizationKey,
                         applicationNames, bindings);
  if (id.error.failed()) return id.error;
  return Find(id.value);
}

base::Result<domains::Configuration> ConfigurationModel::CreateImmutable(
    const std::string& uid, std::int64_t userId, std::int64_t deviceId, const std::string& name, std::int64_t active,
    const std::string& settings, const std::string& undeployedSettings, const std::string& localizationKey,
    const std::vector<domains::Binding>& bindings) {
  // Blank settings stay blank here: there is no factory fallback, and no application is attached
  // and nothing is deployed.
  auto id = db::CreateImmutableConfiguration(uid, name, userId, deviceId, active, settings, undeployedSettings, 0,
                                             "0", localizationKey);
  if (id.error.failed()) {
    logger::Error("Error creating configuration: {}", id.error.message());
    return id.error;
  }
  logger::Info("User {} created configuration {} \r\n", userId, name);
  // The record is stored under the caller's uid, so the bindings and the read below use it rather
  // than the returned id.
  StoreBindings(uid, name, bindings);
  return Find(uid);
}

base::Error ConfigurationModel::DeleteConfiguration(const std::string& configId) {
  return db::DeleteConfiguration(configId);
}

base::Result<domains::Configuration> ConfigurationModel::Find(const std::string& configId) {
  return db::FindConfigurationById(configId, false);
}

base::Result<domains::Configuration> ConfigurationModel::FindNonDeleted(const std::string& configId) {
  // The flag is the only difference from Find: true leaves out records marked as deleted.
  return db::FindConfigurationById(configId, true);
}

base::Error ConfigurationModel::Update(const domains::Configuration& configuration) {
  return db::UpdateConfiguration(configuration);
}

base::Error ConfigurationModel::UpdateAndDeploy(std::int64_t userId, const domains::Configuration& configuration) {
  // The deploy is given only the id, so the new values must be stored first; going on after a
  // failed update would deploy the old ones.
  if (base::Error e = Update(configuration); e.failed()) {
    logger::Error("Unable to update configuration: {} \r\n", RecordText(configuration));
    return e;
  }
  return DeployConfiguration(configuration.Id, userId, 1);
}

// Problems with the input are returned as findings in the value; an error means that a check could
// not be carried out.
base::Result<ConfigurationValidations> ConfigurationModel::ValidateConfiguration(
    std::int64_t userId, const domains::Configuration& configuration) {
  ConfigurationValidations v;
  // A blank name gets this one finding and skips the other name checks. A name that is both taken
  // and malformed gets two.
  if (IsBlank(configuration.Name)) {
    v.NameValidations.push_back(kConfigNameRequired);
  } else {
    auto available =
        db::IsConfigNameAvailable(configuration.Name, configuration.DeviceId, configuration.Id, userId);
    if (available.error.failed()) return available.error;
    if (!available.value) v.NameValidations.push_back(kConfigNameTaken);
    if (!hasValidChars(configuration.Name)) v.NameValidations.push_back(kInvalidCharacters);
  }
  for (const domains::Application& app : configuration.Applications) {
    auto other =
        db::GetConfigAlreadyUsingApplication(app.Id, configuration.Id, configuration.DeviceId, userId);
    if (other.error.failed()) {
      // Application findings gathered so far are dropped as incomplete, while the name findings go
      // back with the error.
      v.AppValidations.clear();
      return {std::move(v), other.error};
    }
    // An empty value means no other configuration uses the application. For application "Game" and
    // the value "Work" the finding is "alreadyAutolaunches|Game|Work".
    if (!other.value.empty()) v.AppValidations.push_back("alreadyAutolaunches|" + app.Name + "|" + other.value);
  }
  return v;
}

std::shared_ptr<IConfigurationModel> MakeConfigurationModel() { return std::make_shared<ConfigurationModel>(); }

void InitializeModule() {
  // A model that is already installed stays, so a repeated call changes nothing and a model set
  // earlier by a test is kept.
  if (!Model()) SetModel(MakeConfigurationModel());
}

}  // namespace models::configuration

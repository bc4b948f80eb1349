// A stored configuration: the complete setting of one device model for one
// user, and the factory templates a user's first configurations are made
// from.
#ifndef ZEL_DOMAINS_CONFIGURATION_H_
#define ZEL_DOMAINS_CONFIGURATION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "domains/application.h"
#include "domains/binding.h"
#include "domains/configuration_metadata.h"
#include "domains/json_list.h"

namespace domains {

// Gathers a configuration with its applications and bindings and converts them to and from JSON as
// one tree. The immutable and initial forms wrap a Configuration under an id of their own and can
// only be written. Bindings lose their ConfigId on the way through JSON, which does not carry it.
struct Configuration {
  std::string Id;
  std::string Name;
  // Active, Mutable and IsDeleted are integers and travel as JSON numbers; a JSON true in their
  // place makes value() throw.
  std::int64_t Active = 0;
  std::string Settings;
  std::string UndeployedSettings;
  std::int64_t DeviceId = 0;
  std::vector<Application> Applications;
  std::int64_t LastDeployed = 0;
  std::int64_t Mutable = 0;
  // Absent (null) when a factory load found no binding.
  OptionalList<Binding> Bindings = std::vector<Binding>{};
  std::string CloudLastUpdatedAt;
  std::int64_t IsDeleted = 0;
  std::string OnDeployZelCommandId;
  std::string ConfigPageModalLocalizationKey;

  // Builds the short form by position, so the order here must match the members of
  // ConfigurationMetaData. DeviceId and LastDeployed are both 64-bit integers: swapping them on
  // one side would still compile and, for DeviceId 7 and LastDeployed 100, give a DeviceId of 100.
  ConfigurationMetaData MetaData() const { return {Id, Name, DeviceId, LastDeployed}; }

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

template <typename Json>
void to_json(Json& j, const Configuration& c) {
  j = Json::object();
  j["id"] = c.Id;
  j["name"] = c.Name;
  j["active"] = c.Active;
  j["settings"] = c.Settings;
  // The one camelCase key among snake_case ones. The reader expects this exact spelling; a change
  // on one side would make the text read as empty.
  j["undeployedSettings"] = c.UndeployedSettings;
  j["device_id"] = c.DeviceId;
  j["applications"] = ListJson<Json>(c.Applications);
  j["last_deployed"] = c.LastDeployed;
  j["mutable"] = c.Mutable;
  j["bindings"] = ListJson<Json>(c.Bindings);
  j["cloud_last_updated_at"] = c.CloudLastUpdatedAt;
  j["is_deleted"] = c.IsDeleted;
  j["on_deploy_zel_command_id"] = c.OnDeployZelCommandId;
  j["config_page_modal_localization_key"] = c.ConfigPageModalLocalizationKey;
}

template <typename Json>
void from_json(const Json& j, Configuration& c) {
  c.Id = j.value("id", std::string());
  c.Name = j.value("name", std::string());
  c.Active = j.value("active", std::int64_t{0});
  c.Settings = j.value("settings", std::string());
  c.UndeployedSettings = j.value("undeployedSettings", std::string());
  c.DeviceId = j.value("device_id", std::int64_t{0});
  ReadList(j, "applications", c.Applications);
  c.LastDeployed = j.value("last_deployed", std::int64_t{0});
  c.Mutable = j.value("mutable", std::int64_t{0});
  ReadList(j, "bindings", c.Bindings);
  c.CloudLastUpdatedAt = j.value("cloud_last_updated_at", std::string());
  c.IsDeleted = j.value("is_deleted", std::int64_t{0});
  c.OnDeployZelCommandId = j.value("on_deploy_zel_command_id", std::string());
  c.ConfigPageModalLocalizationKey = j.value("config_page_modal_localization_key", std::string());
}

// The number and UUID stand beside Config.Id and are not checked against it.
struct ImmutableConfiguration {
  std::int64_t ImmutableConfigurationId = 0;
  std::string ImmutableConfigurationUUID;
  Configuration Config;

  friend bool operator==(const ImmutableConfiguration&, const ImmutableConfiguration&) = default;
};

template <typename Json>
void to_json(Json& j, const ImmutableConfiguration& c) {
  j = Json::object();
  j["ImmutableConfigurationId"] = c.ImmutableConfigurationId;
  j["ImmutableConfigurationUUID"] = c.ImmutableConfigurationUUID;
  // Goes through Configuration's own to_json, so snake_case keys sit below the wrapper's
  // field-name keys.
  j["Config"] = Json(c.Config);
}

struct InitialConfiguration {
  std::int64_t InitialConfigurationId = 0;
  Configuration Config;

  friend bool operator==(const InitialConfiguration&, const InitialConfiguration&) = default;
};

template <typename Json>
void to_json(Json& j, const InitialConfiguration& c) {
  j = Json::object();
  j["InitialConfigurationId"] = c.InitialConfigurationId;
  j["Config"] = Json(c.Config);
}

}  // namespace domains

#endif  // ZEL_DOMAINS_CONFIGURATION_H_

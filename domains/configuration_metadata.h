// The short form of a configuration listed with devices and applications.
#ifndef ZEL_DOMAINS_CONFIGURATION_METADATA_H_
#define ZEL_DOMAINS_CONFIGURATION_METADATA_H_

#include <cstdint>
#include <string>

namespace domains {

// Holds and converts the values by which lists refer to a configuration. Configuration::MetaData
// fills it by position, so members must keep their order and a new one belongs at the end.
struct ConfigurationMetaData {
  std::string Id;
  std::string Name;
  std::int64_t DeviceId = 0;
  std::int64_t LastDeployed = 0;

  friend bool operator==(const ConfigurationMetaData&, const ConfigurationMetaData&) = default;
};

template <typename Json>
void to_json(Json& j, const ConfigurationMetaData& c) {
  j = Json::object();
  j["id"] = c.Id;
  j["name"] = c.Name;
  j["device_id"] = c.DeviceId;
  j["last_deployed"] = c.LastDeployed;
}

// Each member is assigned, so a reused record keeps no old value; an empty object gives empty
// texts and zeros.
template <typename Json>
void from_json(const Json& j, ConfigurationMetaData& c) {
  c.Id = j.value("id", std::string());
  c.Name = j.value("name", std::string());
  c.DeviceId = j.value("device_id", std::int64_t{0});
  c.LastDeployed = j.value("last_deployed", std::int64_t{0});
}

}  // namespace domains

#endif  // ZEL_DOMAINS_CONFIGURATION_METADATA_H_

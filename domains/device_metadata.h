// A short summary of one of the user's devices, sent with the update check.
#ifndef ZEL_DOMAINS_DEVICE_METADATA_H_
#define ZEL_DOMAINS_DEVICE_METADATA_H_

#include <cstdint>
#include <string>

namespace domains {

// Carries a device's id, names and firmware version to and from JSON, with every field written
// under a fixed key and each missing key read as zero or the empty string.
struct DeviceMetadata {
  std::int64_t Id = 0;
  std::string Name;
  std::string DisplayName;
  std::string FWVersion;

  friend bool operator==(const DeviceMetadata&, const DeviceMetadata&) = default;
};

template <typename Json>
void to_json(Json& j, const DeviceMetadata& d) {
  j = Json::object();
  j["id"] = d.Id;
  j["name"] = d.Name;
  j["display_name"] = d.DisplayName;
  j["fw_version"] = d.FWVersion;
}

template <typename Json>
void from_json(const Json& j, DeviceMetadata& d) {
  // The fallback covers a missing key only: a member that is present but null or of another type
  // throws instead.
  d.Id = j.value("id", std::int64_t{0});
  d.Name = j.value("name", std::string());
  d.DisplayName = j.value("display_name", std::string());
  d.FWVersion = j.value("fw_version", std::string());
}

}  // namespace domains

#endif  // ZEL_DOMAINS_DEVICE_METADATA_H_

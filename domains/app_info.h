// The application's own metadata as the front end and the update check see
// it.
#ifndef ZEL_DOMAINS_APP_INFO_H_
#define ZEL_DOMAINS_APP_INFO_H_

#include <string>
#include <vector>

#include "domains/device_metadata.h"

namespace domains {

// Holds the application's version, update and device data and converts it to and from JSON.
// Writing puts out every member, also when it is empty. Reading takes missing scalars as empty or
// false and rebuilds the device list, so a reused object keeps nothing from before.
struct AppInfo {
  std::string Version;
  std::string UpdateVersion;
  std::string ReleaseNotes;
  std::string DownloadUrl;
  bool UpdateRequired = false;
  std::string GUID;
  std::vector<DeviceMetadata> Devices;

  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

// Members are written in declaration order (an ordered JSON type keeps it).
template <typename Json>
void to_json(Json& j, const AppInfo& a) {
  j = Json::object();
  j["version"] = a.Version;
  j["update_version"] = a.UpdateVersion;
  j["release_notes"] = a.ReleaseNotes;
  j["download_url"] = a.DownloadUrl;
  j["update_required"] = a.UpdateRequired;
  j["guid"] = a.GUID;
  // Starts as an array because a default Json is null: with no devices the member is written as
  // [].
  Json devices = Json::array();
  for (const auto& d : a.Devices) devices.push_back(Json(d));
  j["device_metadata"] = std::move(devices);
}

template <typename Json>
void from_json(const Json& j, AppInfo& a) {
  a.Version = j.value("version", std::string());
  a.UpdateVersion = j.value("update_version", std::string());
  a.ReleaseNotes = j.value("release_notes", std::string());
  a.DownloadUrl = j.value("download_url", std::string());
  a.UpdateRequired = j.value("update_required", false);
  a.GUID = j.value("guid", std::string());
  a.Devices.clear();
  // A missing, null or non-array member leaves the list empty instead of throwing.
  if (auto it = j.find("device_metadata"); it != j.end() && it->is_array()) {
    for (const auto& d : *it) a.Devices.push_back(d.template get<DeviceMetadata>());
  }
}

}  // namespace domains

#endif  // ZEL_DOMAINS_APP_INFO_H_

// An application of the user, which configurations can be tied to.
#ifndef ZEL_DOMAINS_APPLICATION_H_
#define ZEL_DOMAINS_APPLICATION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "domains/configuration_metadata.h"
#include "domains/json_list.h"

namespace domains {

// Carries one application record between memory and JSON. Writer and reader must agree on the key
// names, since a scalar key that is not found silently becomes empty or 0. Configurations are held
// in their short form, because Configuration itself contains a list of Application.
struct Application {
  std::int64_t Id = 0;
  std::string Name;
  std::string Path;
  std::string ImagePath;
  std::vector<ConfigurationMetaData> ConfigurationMetadata;
  std::int64_t LastPid = 0;

  friend bool operator==(const Application&, const Application&) = default;
};

template <typename Json>
void to_json(Json& j, const Application& a) {
  j = Json::object();
  j["id"] = a.Id;
  j["name"] = a.Name;
  j["path"] = a.Path;
  j["image_path"] = a.ImagePath;
  j["configuration_metadata"] = ListJson<Json>(a.ConfigurationMetadata);
  j["last_pid"] = a.LastPid;
}

template <typename Json>
void from_json(const Json& j, Application& a) {
  // The typed zero makes value() return 64 bits; a plain 0 would narrow the id to int.
  a.Id = j.value("id", std::int64_t{0});
  a.Name = j.value("name", std::string());
  a.Path = j.value("path", std::string());
  a.ImagePath = j.value("image_path", std::string());
  ReadList(j, "configuration_metadata", a.ConfigurationMetadata);
  a.LastPid = j.value("last_pid", std::int64_t{0});
}

}  // namespace domains

#endif  // ZEL_DOMAINS_APPLICATION_H_

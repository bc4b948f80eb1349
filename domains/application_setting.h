// One saved application setting as the front-end client sends it: the
// option's key and its new value as text.
#ifndef ZEL_DOMAINS_APPLICATION_SETTING_H_
#define ZEL_DOMAINS_APPLICATION_SETTING_H_

#include <string>

namespace domains {

struct ApplicationSetting {
  std::string Key;
  std::string Value;

  friend bool operator==(const ApplicationSetting&, const ApplicationSetting&) = default;
};

template <typename Json>
void to_json(Json& j, const ApplicationSetting& s) {
  j = Json::object();
  j["key"] = s.Key;
  j["value"] = s.Value;
}

template <typename Json>
void from_json(const Json& j, ApplicationSetting& s) {
  s.Key = j.value("key", std::string());
  s.Value = j.value("value", std::string());
}

}  // namespace domains

#endif  // ZEL_DOMAINS_APPLICATION_SETTING_H_

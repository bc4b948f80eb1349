// A stored macro.
#ifndef ZEL_DOMAINS_MACRO_H_
#define ZEL_DOMAINS_MACRO_H_

#include <cstdint>
#include <string>

namespace domains {

struct Macro {
  std::string Id;
  std::string Name;
  std::string Events;
  std::string RecordingOptions;
  std::string CloudLastUpdatedAt;
  std::int64_t IsDeleted = 0;

  friend bool operator==(const Macro&, const Macro&) = default;
};

template <typename Json>
void to_json(Json& j, const Macro& m) {
  j = Json::object();
  j["id"] = m.Id;
  j["name"] = m.Name;
  j["events"] = m.Events;
  j["recordingOptions"] = m.RecordingOptions;
  j["cloud_last_updated_at"] = m.CloudLastUpdatedAt;
  j["is_deleted"] = m.IsDeleted;
}

template <typename Json>
void from_json(const Json& j, Macro& m) {
  m.Id = j.value("id", std::string());
  m.Name = j.value("name", std::string());
  m.Events = j.value("events", std::string());
  m.RecordingOptions = j.value("recordingOptions", std::string());
  m.CloudLastUpdatedAt = j.value("cloud_last_updated_at", std::string());
  m.IsDeleted = j.value("is_deleted", std::int64_t{0});
}

}  // namespace domains

#endif  // ZEL_DOMAINS_MACRO_H_

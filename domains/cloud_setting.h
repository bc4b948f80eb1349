// A user's cloud switches (key and value) and the bookkeeping of the
// account's synchronisation with the cloud profile service.
#ifndef ZEL_DOMAINS_CLOUD_SETTING_H_
#define ZEL_DOMAINS_CLOUD_SETTING_H_

#include <cstdint>
#include <string>

namespace domains {

// Converts two independent records to and from JSON: a key and value pair, and the state of the
// last synchronisation. Both readers overwrite every member, so values from an earlier use of the
// object do not survive. The points in time are kept as plain text and are neither parsed nor
// checked here.
struct CloudSetting {
  std::string Key;
  std::string Value;

  friend bool operator==(const CloudSetting&, const CloudSetting&) = default;
};

template <typename Json>
void to_json(Json& j, const CloudSetting& s) {
  j = Json::object();
  j["key"] = s.Key;
  j["value"] = s.Value;
}

template <typename Json>
void from_json(const Json& j, CloudSetting& s) {
  s.Key = j.value("key", std::string());
  // Expects a JSON string: "true" is accepted, a bare true makes value() throw.
  s.Value = j.value("value", std::string());
}

struct CloudSyncInfo {
  std::string LastSyncAt;
  std::string LastSyncErrorAt;
  std::string LastSyncErrorMsg;
  std::string CloudLastUpdatedAt;
  // An integer, not a bool, so it travels as a number: 1 is read, true makes value() throw.
  std::int64_t FullSync = 0;

  friend bool operator==(const CloudSyncInfo&, const CloudSyncInfo&) = default;
};

template <typename Json>
void to_json(Json& j, const CloudSyncInfo& s) {
  j = Json::object();
  j["last_sync_at"] = s.LastSyncAt;
  j["last_sync_error_at"] = s.LastSyncErrorAt;
  j["last_sync_error_msg"] = s.LastSyncErrorMsg;
  j["cloud_last_updated_at"] = s.CloudLastUpdatedAt;
  j["full_sync"] = s.FullSync;
}

template <typename Json>
void from_json(const Json& j, CloudSyncInfo& s) {
  s.LastSyncAt = j.value("last_sync_at", std::string());
  s.LastSyncErrorAt = j.value("last_sync_error_at", std::string());
  s.LastSyncErrorMsg = j.value("last_sync_error_msg", std::string());
  s.CloudLastUpdatedAt = j.value("cloud_last_updated_at", std::string());
  s.FullSync = j.value("full_sync", std::int64_t{0});
}

}  // namespace domains

#endif  // ZEL_DOMAINS_CLOUD_SETTING_H_

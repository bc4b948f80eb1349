// One link between a user and a device model, as the account synchroniser
// reads and writes it whole.
#ifndef ZEL_DOMAINS_USER_DEVICE_H_
#define ZEL_DOMAINS_USER_DEVICE_H_

#include <cstdint>
#include <string>

namespace domains {

struct UserDevice {
  std::int64_t UserId = 0;
  std::int64_t DeviceId = 0;
  std::int64_t Hidden = 0;
  std::int64_t OptimizedFor = 0;
  std::string CloudLastUpdatedAt;

  friend bool operator==(const UserDevice&, const UserDevice&) = default;
};

template <typename Json>
void to_json(Json& j, const UserDevice& u) {
  j = Json::object();
  j["user_id"] = u.UserId;
  j["device_id"] = u.DeviceId;
  j["hidden"] = u.Hidden;
  j["optimized_for"] = u.OptimizedFor;
  j["cloud_last_updated_at"] = u.CloudLastUpdatedAt;
}

template <typename Json>
void from_json(const Json& j, UserDevice& u) {
  u.UserId = j.value("user_id", std::int64_t{0});
  u.DeviceId = j.value("device_id", std::int64_t{0});
  u.Hidden = j.value("hidden", std::int64_t{0});
  u.OptimizedFor = j.value("optimized_for", std::int64_t{0});
  u.CloudLastUpdatedAt = j.value("cloud_last_updated_at", std::string());
}

}  // namespace domains

#endif  // ZEL_DOMAINS_USER_DEVICE_H_

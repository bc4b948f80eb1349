// The user's switches for the cloud features, as a key-value list. The
// service itself writes only AUTO_SYNC; other keys come from the front end
// and are stored unchanged.
#ifndef ZEL_MODELS_CLOUD_SETTING_CLOUD_SETTING_H_
#define ZEL_MODELS_CLOUD_SETTING_CLOUD_SETTING_H_

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "domains/cloud_setting.h"

namespace models::cloud_setting {

inline constexpr const char* kAutoSync = "AUTO_SYNC";

// Every setting of the user; a key stored twice keeps the row read last.
// On failure an empty map and the error.
base::Result<std::map<std::string, std::string>> GetCloudSettings(std::int64_t userId);

// Updates the user's key, or inserts it when the user lacks it; one
// transaction, so two saves of a new key leave one row.
base::Error SaveCloudSetting(std::int64_t userId, const domains::CloudSetting& setting);

// Gives the user AUTO_SYNC "true" unless the user has the key already.
void PopulateDefaultCloudSettings(std::int64_t userId);

}  // namespace models::cloud_setting

#endif  // ZEL_MODELS_CLOUD_SETTING_CLOUD_SETTING_H_

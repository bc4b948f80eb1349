// A user's cloud switches and the bookkeeping of the account's
// synchronisation with the cloud profile service.
#ifndef ZEL_DB_CLOUD_SETTING_H_
#define ZEL_DB_CLOUD_SETTING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/row.h"
#include "domains/cloud_setting.h"

namespace db {

base::Result<std::vector<domains::CloudSetting>> GetCloudSettings(std::int64_t userId);
// The no-rows error when the user lacks the key.
base::Result<domains::CloudSetting> GetCloudSetting(std::int64_t userId, const std::string& key);
base::Error UpdateCloudSetting(std::int64_t userId, const domains::CloudSetting& setting);
base::Result<std::int64_t> InsertCloudSetting(std::int64_t userId, const domains::CloudSetting& setting);
base::Result<domains::CloudSetting> transformToCloudSetting(const Row& row);

// The user's sync record and whether it exists (no row is not an error).
struct SyncInfo {
  domains::CloudSyncInfo info;
  bool exists = false;
};
base::Result<SyncInfo> GetSyncInfo(std::int64_t userId);
// Stores the outcome of a sync: creates the row (stamp empty) or updates
// it (stamp kept), in one transaction.
base::Error UpdateSyncInfo(std::int64_t userId, const domains::CloudSyncInfo& info);
base::Result<std::int64_t> insertSyncInfo(std::int64_t userId, const domains::CloudSyncInfo& info);
// Stores nothing while the user has no row.
base::Error StoreCloudLastUpdatedAt(std::int64_t userId, const std::string& stamp);
// Clears the stamp of every user.
base::Error ResetCloudLastUpdatedAt();

}  // namespace db

#endif  // ZEL_DB_CLOUD_SETTING_H_

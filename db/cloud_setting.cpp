/*
 * Keeps each user's cloud settings as key and value pairs, and one record per user about the last
 * synchronisation. Settings are inserted and updated by separate calls, while UpdateSyncInfo
 * chooses between the two itself. The sync record has two writers: the outcome of a sync goes
 * through UpdateSyncInfo, and the cloud stamp is changed on its own by the last two functions.
 */
#include "db/cloud_setting.h"

#include "db/statements.h"

namespace db {

base::Result<domains::CloudSetting> transformToCloudSetting(const Row& row) {
  domains::CloudSetting s;
  base::Error err = row.Scan(s.Key, s.Value);
  return base::Result<domains::CloudSetting>(std::move(s), err);
}

base::Result<std::vector<domains::CloudSetting>> GetCloudSettings(std::int64_t userId) {
  return QueryList<domains::CloudSetting>("select key, value from cloud_settings where user_id = ? ",
                                            Params(userId), transformToCloudSetting);
}

base::Result<domains::CloudSetting> GetCloudSetting(std::int64_t userId, const std::string& key) {
  domains::CloudSetting s;
  base::Error err = QueryRow("select key, value from cloud_settings where user_id = ? and key = ?",
                             Params(userId, key), s.Key, s.Value);
  // Returns a fresh setting with the error, so nothing half read reaches the caller.
  if (err.failed()) return base::Result<domains::CloudSetting>(domains::CloudSetting(), err);
  return s;
}

// Works on a key the user already has; a new key needs InsertCloudSetting.
base::Error UpdateCloudSetting(std::int64_t userId, const domains::CloudSetting& setting) {
  return UpdateQuery("update cloud_settings set value = ? where user_id = ? and key = ?",
                     Params(setting.Value, userId, setting.Key));
}

base::Result<std::int64_t> InsertCloudSetting(std::int64_t userId, const domains::CloudSetting& setting) {
  return Insert("insert into cloud_settings(key, value, user_id) values(?,?,?)",
                Params(setting.Key, setting.Value, userId));
}

// Counts first so that a user without a record gives exists = false and no error, while a failed
// read gives an error.
base::Result<SyncInfo> GetSyncInfo(std::int64_t userId) {
  std::int64_t count = 0;
  if (auto err = QueryRow("select count(*) from cloud_sync_info where user_id = ?", Params(userId), count);
      err.failed()) {
    return base::Result<SyncInfo>(SyncInfo(), err);
  }
  SyncInfo out;
  if (count == 0) return out;
  out.exists = true;
  // A reference into the result, so the query below fills the returned record directly.
  domains::CloudSyncInfo& i = out.info;
  base::Error err = QueryRow(
      "select last_sync_at, last_sync_error_msg, last_sync_error_at, full_sync, cloud_last_updated_at from "
      "cloud_sync_info where user_id = ?",
      Params(userId), i.LastSyncAt, i.LastSyncErrorMsg, i.LastSyncErrorAt, i.FullSync, i.CloudLastUpdatedAt);
  // exists is already true here even if this second read fails, so the error has to be checked
  // first.
  return base::Result<SyncInfo>(std::move(out), err);
}

// Six columns but five parameters: the stamp is written as empty text, and the CloudLastUpdatedAt
// passed in is ignored.
base::Result<std::int64_t> insertSyncInfo(std::int64_t userId, const domains::CloudSyncInfo& info) {
  return Insert(
      "Insert into cloud_sync_info(last_sync_at,last_sync_error_msg,last_sync_error_at, full_sync "
      ",user_id,cloud_last_updated_at) values(?,?,?,?,?,'')",
      Params(info.LastSyncAt, info.LastSyncErrorMsg, info.LastSyncErrorAt, info.FullSync, userId));
}

// The immediate kind takes the write lock before the check for a row. Otherwise two callers could
// both find none and both insert one.
base::Error UpdateSyncInfo(std::int64_t userId, const domains::CloudSyncInfo& info) {
  return InTransaction(
      [&]() -> base::Error {
        auto existing = GetSyncInfo(userId);
        if (existing.error.failed() || !existing.value.exists) return insertSyncInfo(userId, info).error;
        // The stamp is left out of the update, so recording a sync outcome does not wipe what
        // StoreCloudLastUpdatedAt saved.
        return UpdateQuery(
            "update cloud_sync_info set last_sync_at = ?, last_sync_error_msg = ?, last_sync_error_at = ?, full_sync "
            "= ? where user_id = ?",
            Params(info.LastSyncAt, info.LastSyncErrorMsg, info.LastSyncErrorAt, info.FullSync, userId));
      },
      TransactionKind::kImmediate);
}

base::Error StoreCloudLastUpdatedAt(std::int64_t userId, const std::string& stamp) {
  return UpdateQuery("update cloud_sync_info set cloud_last_updated_at = ? where user_id = ?", Params(stamp, userId));
}

base::Error ResetCloudLastUpdatedAt() {
  return UpdateQuery("update cloud_sync_info set cloud_last_updated_at = ''", {});
}

}  // namespace db

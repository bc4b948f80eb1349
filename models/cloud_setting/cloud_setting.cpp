/*
 * Keeps per-user settings in the database; both writers look the key up and write it inside one
 * immediate transaction, so the lookup still holds when the write happens.
 */
#include "models/cloud_setting/cloud_setting.h"

#include "db/cloud_setting.h"
#include "db/statements.h"

namespace models::cloud_setting {

base::Result<std::map<std::string, std::string>> GetCloudSettings(std::int64_t userId) {
  auto rows = db::GetCloudSettings(userId);
  std::map<std::string, std::string> out;
  // Rows that arrive with an error are dropped, so a partial list is not taken for the full set.
  if (rows.error.failed()) return base::Result<std::map<std::string, std::string>>(std::move(out), rows.error);
  for (auto& s : rows.value) out[s.Key] = std::move(s.Value);
  return out;
}

base::Error SaveCloudSetting(std::int64_t userId, const domains::CloudSetting& setting) {
  return db::InTransaction(
      [&]() -> base::Error {
        // A missing row counts as a failed lookup, so ok() means the key exists.
        if (db::GetCloudSetting(userId, setting.Key).ok()) return db::UpdateCloudSetting(userId, setting);
        return db::InsertCloudSetting(userId, setting).error;
      },
      db::TransactionKind::kImmediate);
}

void PopulateDefaultCloudSettings(std::int64_t userId) {
  (void)db::InTransaction(
      [&]() -> base::Error {
        // An existing row is kept whatever its value, so a stored "false" survives.
        if (db::GetCloudSetting(userId, kAutoSync).ok()) return {};
        return db::InsertCloudSetting(userId, domains::CloudSetting{kAutoSync, "true"}).error;
      },
      db::TransactionKind::kImmediate);
}

}  // namespace models::cloud_setting

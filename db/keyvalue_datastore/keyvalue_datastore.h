// Tables of key and value texts: the saved settings (application_settings)
// and the application's own metadata (application_metadata).
#ifndef ZEL_DB_KEYVALUE_DATASTORE_KEYVALUE_DATASTORE_H_
#define ZEL_DB_KEYVALUE_DATASTORE_KEYVALUE_DATASTORE_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/appsetting/app_setting.h"
#include "domains/app_info.h"

namespace db::keyvalue_datastore {

// The key-value tables there are. The table name becomes part of the
// statement texts, so it only ever comes from this list.
enum class Table { kApplicationMetadata, kApplicationSettings };

std::string_view TableName(Table table);

// Reads and writes one key-value table. Each statement borrows the pool for
// itself; no lock spans the existence test and the write of SetStringValue
// (the table's key constraint keeps one row per key).
class KeyValueTableInteractor : public config::appsetting::AppSettingDatabaseInteractor {
 public:
  explicit KeyValueTableInteractor(Table table);

  base::Result<bool> DoesKeyExist(std::string_view key) override;
  // A missing key: the empty text, exists false and no error. A failing
  // read of an existing key: exists true with the error.
  base::Result<StringValue> GetStringValue(std::string_view key) override;
  // Updates the key's row, or inserts it when the key is missing.
  base::Error SetStringValue(std::string_view key, std::string_view value) override;

  std::string_view table() const { return table_; }

 private:
  std::string table_;
};

// Application metadata (application_metadata).
base::Error SetAppUUID(std::string_view uuid);
base::Error SetAppVersion(std::string_view version);
base::Result<std::string> GetAppUUID();
base::Result<std::string> GetAppVersion();
base::Result<std::string> GetSchemaMajorVersion();
base::Result<std::string> GetSchemaMinorVersion();
// "major.minor".
base::Result<std::string> GetSchemaVersion();
// Stores the result of an update check.
base::Error UpdateAppInfo(bool update_required, std::string_view new_version, std::string_view download_url);
// Version, update, release notes, download address and installation id;
// the device list is left empty for the caller to fill.
base::Result<domains::AppInfo> GetAppInfo();

}  // namespace db::keyvalue_datastore

#endif  // ZEL_DB_KEYVALUE_DATASTORE_KEYVALUE_DATASTORE_H_

/*
 * Reads and writes texts by key in one of two tables, with the table name fixed when an interactor
 * is built. GetStringValue and SetStringValue both ask DoesKeyExist first and then send a second
 * statement, so the row can change in between. The free functions work on application_metadata
 * through a new interactor per call, and GetRequired turns a missing key into an error for the
 * getters. GetAppInfo goes round the interactor and gathers six keys with one select.
 */
#include "db/keyvalue_datastore/keyvalue_datastore.h"

#include <optional>

#include "db/statements.h"

namespace db::keyvalue_datastore {

std::string_view TableName(Table table) {
  switch (table) {
    case Table::kApplicationMetadata: return "application_metadata";
    case Table::kApplicationSettings: return "application_settings";
  }
  // Reached just for a number cast to Table that matches no enumerator; it ends up at the settings
  // table.
  return "application_settings";
}

KeyValueTableInteractor::KeyValueTableInteractor(Table table) : table_(TableName(table)) {}

base::Result<bool> KeyValueTableInteractor::DoesKeyExist(std::string_view key) {
  // A placeholder can stand for a value but not for a table name, so the name is joined into the
  // text while the key is bound.
  auto counts = QueryRows<std::int64_t>("select count(*) from " + table_ + " where key = ?", Params(key),
                                        TransformToInt);
  // A failed count also gives false, so a caller has to look at the error to tell it from a
  // missing key.
  if (counts.error.failed()) return base::Result<bool>(false, counts.error);
  return !counts.value.empty() && counts.value.front() > 0;
}

base::Result<KeyValueTableInteractor::StringValue> KeyValueTableInteractor::GetStringValue(std::string_view key) {
  auto exists = DoesKeyExist(key);
  // Covers a missing key, where the error is empty, and a failed existence test, whose error is
  // passed on.
  if (!exists.value) return base::Result<StringValue>(StringValue{}, exists.error);
  auto values = QueryRows<std::string>("select value from " + table_ + " where key = ?", Params(key),
                                       TransformToString);
  // The count has already found the row, so exists stays true. A stored NULL takes this path: it
  // is counted, but cannot be read as text.
  if (values.error.failed()) return base::Result<StringValue>(StringValue{"", true}, values.error);
  // The key vanished between the two statements.
  if (values.value.empty()) return StringValue{};
  return StringValue{values.value.front(), true};
}

base::Error KeyValueTableInteractor::SetStringValue(std::string_view key, std::string_view value) {
  auto exists = DoesKeyExist(key);
  if (exists.ok() && exists.value) {
    // Parameters follow the order of the question marks: value before key here, key before value
    // in the insert.
    return UpdateQuery("update " + table_ + " set value = ? where key = ?", Params(value, key));
  }
  return Insert("insert into " + table_ + "(key,value) values (?,?)", Params(key, value)).error;
}

namespace {

KeyValueTableInteractor Metadata() { return KeyValueTableInteractor(Table::kApplicationMetadata); }

// Adds the error text `missing` when the key has no row. A stored empty text counts as found and
// is returned without an error.
base::Result<std::string> GetRequired(std::string_view key, std::string_view missing) {
  auto v = Metadata().GetStringValue(key);
  // The error test keeps a failed read from being reported as a missing key.
  if (v.value.exists || v.error.failed()) return base::Result<std::string>(v.value.value, v.error);
  return base::Result<std::string>("", base::Error(std::string(missing)));
}

// Matches these exact spellings. Anything else, such as "tRUE" or "yes", gives nullopt, which
// leaves the default to the caller.
std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

}  // namespace

base::Error SetAppUUID(std::string_view uuid) { return Metadata().SetStringValue("UUID", uuid); }
base::Error SetAppVersion(std::string_view version) { return Metadata().SetStringValue("VERSION", version); }

base::Result<std::string> GetAppUUID() { return GetRequired("UUID", "No UUID found"); }
base::Result<std::string> GetAppVersion() { return GetRequired("VERSION", "No application version found"); }
base::Result<std::string> GetSchemaMajorVersion() {
  return GetRequired("SCHEMA_VERSION_MAJOR", "No major schema version found");
}
base::Result<std::string> GetSchemaMinorVersion() {
  return GetRequired("SCHEMA_VERSION_MINOR", "No minor schema version found");
}

// Major is read first, so its error is the one returned when both are missing. With "2" and "7"
// stored the result is "2.7".
base::Result<std::string> GetSchemaVersion() {
  auto major = GetSchemaMajorVersion();
  if (major.error.failed()) return base::Result<std::string>("", major.error);
  auto minor = GetSchemaMinorVersion();
  if (minor.error.failed()) return base::Result<std::string>("", minor.error);
  return major.value + "." + minor.value;
}

// Three separate writes that stop at the first failure; values written before it stay stored. The
// flag is saved as a word that ParseBool understands.
base::Error UpdateAppInfo(bool update_required, std::string_view new_version, std::string_view download_url) {
  auto kv = Metadata();
  if (auto err = kv.SetStringValue("UPDATE_VERSION", new_version); err.failed()) return err;
  if (auto err = kv.SetStringValue("DOWNLOAD_URL", download_url); err.failed()) return err;
  return kv.SetStringValue("UPDATED_REQUIRED", update_required ? "true" : "false");
}

base::Result<domains::AppInfo> GetAppInfo() {
  domains::AppInfo info;
  base::Error err = ForEachRow(
      "select * from application_metadata where key in (?, ?, ?, ?, ?, ?)",
      Params("VERSION", "UPDATE_VERSION", "RELEASE_NOTES", "DOWNLOAD_URL", "UPDATED_REQUIRED", "UUID"),
      [&](const Row& row, bool&) -> base::Error {
        // `select *` returns the columns in table order and Scan fills by position, so a table of
        // another width is refused before its values can land in the wrong variables.
        if (row.ColumnCount() != 2) {
          return base::Error::Format("application_metadata has {} columns, expected key and value",
                                     row.ColumnCount());
        }
        std::string key;
        std::string value;
        if (auto e = row.Scan(key, value); e.failed()) return e;
        // A key without a row never gets here, and its field keeps the default.
        if (key == "VERSION") info.Version = value;
        else if (key == "UPDATE_VERSION") info.UpdateVersion = value;
        else if (key == "RELEASE_NOTES") info.ReleaseNotes = value;
        else if (key == "DOWNLOAD_URL") info.DownloadUrl = value;
        else if (key == "UUID") info.GUID = value;
        else if (key == "UPDATED_REQUIRED") info.UpdateRequired = ParseBool(value).value_or(false);
        return {};
      });
  // After an error, info still holds what the earlier rows filled in, so the error has to be
  // checked first.
  return base::Result<domains::AppInfo>(std::move(info), err);
}

}  // namespace db::keyvalue_datastore

/*
 * Runs the key-value code against a temporary database and checks both the returned values and the
 * stored rows. The fixture tests start from the default tables, while the last three build a
 * database with no tables or with odd ones to reach the error paths. Functions under test take no
 * database handle: they reach whichever temporary database is alive, so it has to exist before the
 * first call. Rows counts directly in SQL, which keeps the row checks independent of the
 * interactor.
 */
#include "db/keyvalue_datastore/keyvalue_datastore.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "db/testdata/test_database.h"

namespace db::keyvalue_datastore {
namespace {

class KeyValueTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on a
  // database that did not open.
  void SetUp() override { ASSERT_TRUE(db_.error().ok()) << db_.error().message(); }

  std::int64_t Rows(const std::string& table, const std::string& key) {
    // count(*) cannot give -1, so a query that fails without setting n is not mistaken for zero
    // rows.
    std::int64_t n = -1;
    EXPECT_TRUE(QueryRow("select count(*) from " + table + " where key = ?", Params(key), n).ok());
    return n;
  }

  testing::TempDatabase db_;
};

// The first write takes the insert path and the second the update path. A count of 1 at the end
// shows that "fr" replaced "de" instead of adding a second row.
TEST_F(KeyValueTest, SetInsertsThenUpdatesTheSameRow) {
  for (Table table : {Table::kApplicationSettings, Table::kApplicationMetadata}) {
    KeyValueTableInteractor kv(table);
    // Needed as a std::string for Rows, and added to each message to show which table failed.
    std::string name(TableName(table));
    EXPECT_FALSE(kv.DoesKeyExist("locale").value) << name;
    ASSERT_TRUE(kv.SetStringValue("locale", "de").ok()) << name;
    EXPECT_TRUE(kv.DoesKeyExist("locale").value) << name;
    ASSERT_TRUE(kv.SetStringValue("locale", "fr").ok()) << name;
    EXPECT_EQ(Rows(name, "locale"), 1) << name;
    auto got = kv.GetStringValue("locale");
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_EQ(got.value.value, "fr") << name;
    EXPECT_TRUE(got.value.exists) << name;
  }
  // The two tables are separate.
  EXPECT_EQ(Rows("application_settings", "locale"), 1);
  // "locale" is in both tables by now and cannot show that they are separate, so a key written to
  // one of them is looked up in the other.
  ASSERT_TRUE(KeyValueTableInteractor(Table::kApplicationSettings).SetStringValue("only", "s").ok());
  EXPECT_EQ(Rows("application_metadata", "only"), 0);
}

// A missing key and a stored empty text both read as "", and exists is what tells them apart.
TEST_F(KeyValueTest, AMissingKeyIsEmptyWithoutError) {
  KeyValueTableInteractor kv(Table::kApplicationSettings);
  auto got = kv.GetStringValue("nothing");
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.value.value, "");
  EXPECT_FALSE(got.value.exists);
  // Storing "" still creates a row, so the second read has to report exists as true.
  ASSERT_TRUE(kv.SetStringValue("empty", "").ok());
  got = kv.GetStringValue("empty");
  EXPECT_TRUE(got.value.exists);
  EXPECT_EQ(got.value.value, "");
}

TEST_F(KeyValueTest, KeysAreBoundNeverSpliced) {
  KeyValueTableInteractor kv(Table::kApplicationSettings);
  // Placed between quotes in the statement, this key would turn the condition into `key = 'k' or
  // '1'='1'`, which is true for every row.
  const std::string key = "k' or '1'='1";
  // The table needs a row that such a condition would match; with an empty table the count would
  // be 0 either way.
  ASSERT_TRUE(kv.SetStringValue("other", "x").ok());
  EXPECT_FALSE(kv.DoesKeyExist(key).value);
  ASSERT_TRUE(kv.SetStringValue(key, "v").ok());
  EXPECT_EQ(kv.GetStringValue(key).value.value, "v");
  // An update with a widened condition would have changed this row to "v" too.
  EXPECT_EQ(kv.GetStringValue("other").value.value, "x");
}

TEST_F(KeyValueTest, MetadataGettersNameTheMissingKey) {
  struct Row {
    // The getters share one signature, so a plain function pointer lets a single loop test all
    // four.
    base::Result<std::string> (*get)();
    const char* key;
    const char* missing;
  };
  for (const Row& row : {
           Row{GetAppUUID, "UUID", "No UUID found"},
           Row{GetAppVersion, "VERSION", "No application version found"},
           Row{GetSchemaMajorVersion, "SCHEMA_VERSION_MAJOR", "No major schema version found"},
           Row{GetSchemaMinorVersion, "SCHEMA_VERSION_MINOR", "No minor schema version found"},
       }) {
    auto before = row.get();
    // The value has to be empty and the message exact, because each getter passes its own text to
    // GetRequired.
    EXPECT_EQ(before.value, "") << row.key;
    EXPECT_EQ(before.error.message(), row.missing) << row.key;
    // Written through the interactor because the two schema version keys have no setter function
    // of their own.
    ASSERT_TRUE(KeyValueTableInteractor(Table::kApplicationMetadata).SetStringValue(row.key, "v-1").ok());
    auto after = row.get();
    EXPECT_TRUE(after.ok()) << row.key;
    EXPECT_EQ(after.value, "v-1") << row.key;
  }
}

TEST_F(KeyValueTest, SettersWriteTheirKeys) {
  ASSERT_TRUE(SetAppUUID("0b7e3a5c-1111-4222-8333-444455556666").ok());
  ASSERT_TRUE(SetAppVersion("1.2.3").ok());
  // A second call with a new version has to replace "1.2.3", which the row count below confirms.
  ASSERT_TRUE(SetAppVersion("1.2.4").ok());
  EXPECT_EQ(GetAppUUID().value, "0b7e3a5c-1111-4222-8333-444455556666");
  EXPECT_EQ(GetAppVersion().value, "1.2.4");
  EXPECT_EQ(Rows("application_metadata", "VERSION"), 1);
}

TEST_F(KeyValueTest, SchemaVersionIsMajorDotMinor) {
  KeyValueTableInteractor kv(Table::kApplicationMetadata);
  ASSERT_TRUE(kv.SetStringValue("SCHEMA_VERSION_MAJOR", "2").ok());
  // With just the major part stored, the result is an empty text with the minor part's error, not
  // a half-built "2.".
  auto missing_minor = GetSchemaVersion();
  EXPECT_EQ(missing_minor.value, "");
  EXPECT_EQ(missing_minor.error.message(), "No minor schema version found");
  ASSERT_TRUE(kv.SetStringValue("SCHEMA_VERSION_MINOR", "7").ok());
  auto version = GetSchemaVersion();
  EXPECT_TRUE(version.ok());
  EXPECT_EQ(version.value, "2.7");
}

TEST_F(KeyValueTest, UpdateAppInfoStoresTheCheckResult) {
  ASSERT_TRUE(UpdateAppInfo(true, "3.0.0", "https://example.invalid/dl").ok());
  KeyValueTableInteractor kv(Table::kApplicationMetadata);
  EXPECT_EQ(kv.GetStringValue("UPDATE_VERSION").value.value, "3.0.0");
  EXPECT_EQ(kv.GetStringValue("DOWNLOAD_URL").value.value, "https://example.invalid/dl");
  EXPECT_EQ(kv.GetStringValue("UPDATED_REQUIRED").value.value, "true");
  // UpdateAppInfo writes three keys, and the release notes are not among them.
  EXPECT_FALSE(kv.DoesKeyExist("RELEASE_NOTES").value);
  // The second call finds the three rows in place, so it also covers changing the flag from "true"
  // back to "false".
  ASSERT_TRUE(UpdateAppInfo(false, "3.0.1", "u").ok());
  EXPECT_EQ(kv.GetStringValue("UPDATED_REQUIRED").value.value, "false");
}

TEST_F(KeyValueTest, AppInfoCollectsTheKnownKeys) {
  // The schema version row is there to be ignored: its key is not in GetAppInfo's list. The flag
  // is stored as '1' to show that a form other than "true" is read as well.
  ASSERT_TRUE(db_.Exec("insert into application_metadata values ('VERSION', '1.0'), ('UPDATE_VERSION', '2.0'),"
                       " ('RELEASE_NOTES', 'notes'), ('DOWNLOAD_URL', 'u'), ('UUID', 'g'),"
                       " ('SCHEMA_VERSION_MAJOR', '1'), ('UPDATED_REQUIRED', '1');")
                  .ok());
  auto info = GetAppInfo();
  ASSERT_TRUE(info.ok()) << info.error.message();
  EXPECT_EQ(info.value, (domains::AppInfo{"1.0", "2.0", "notes", "u", true, "g", {}}));
  // ordered_json keeps the fields in the order they were added, so comparing the text also fixes
  // their order.
  nlohmann::ordered_json j = info.value;
  EXPECT_EQ(j.dump(),
            R"({"version":"1.0","update_version":"2.0","release_notes":"notes","download_url":"u",)"
            R"("update_required":true,"guid":"g","device_metadata":[]})");
}

// The loop writes one key again and again. "yes", "" and "tRUE" match no known spelling and fall
// back to false without making GetAppInfo fail.
TEST_F(KeyValueTest, UpdateRequiredReadsOnlyTheTextsOfTrue) {
  struct Row {
    const char* stored;
    bool want;
  };
  for (const Row& row : {Row{"1", true}, Row{"t", true}, Row{"T", true}, Row{"TRUE", true}, Row{"true", true},
                         Row{"True", true}, Row{"0", false}, Row{"false", false}, Row{"yes", false},
                         Row{"", false}, Row{"tRUE", false}}) {
    ASSERT_TRUE(KeyValueTableInteractor(Table::kApplicationMetadata).SetStringValue("UPDATED_REQUIRED", row.stored).ok());
    auto info = GetAppInfo();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info.value.UpdateRequired, row.want) << "stored \"" << row.stored << "\"";
  }
  // VERSION was not written in this test, so its field stays at the default empty text.
  auto empty = GetAppInfo();
  EXPECT_EQ(empty.value.Version, "");
}

TEST(KeyValueOddTableTest, AThreeColumnTableFailsAppInfo) {
  // An empty statement list gives a database without the usual tables, which lets the test create
  // its own. The row matters too: the column check runs per row and would not be reached in an
  // empty table.
  testing::TempDatabase db(std::vector<std::string>{});
  ASSERT_TRUE(db.Exec("create table application_metadata (key text, value text, extra text);"
                      "insert into application_metadata values ('VERSION', '1', 'x');")
                  .ok());
  auto info = GetAppInfo();
  EXPECT_EQ(info.error.message(), "application_metadata has 3 columns, expected key and value");
}

// The first failing statement's message has to come through unchanged. For GetAppUUID this means
// the database's own error and not "No UUID found", and GetSchemaVersion stops at the major part.
TEST(KeyValueMissingTableTest, EngineErrorsPassThrough) {
  testing::TempDatabase db(std::vector<std::string>{});
  KeyValueTableInteractor kv(Table::kApplicationSettings);
  auto exists = kv.DoesKeyExist("k");
  EXPECT_FALSE(exists.value);
  EXPECT_EQ(exists.error.message(), "no such table: application_settings");
  auto got = kv.GetStringValue("k");
  EXPECT_FALSE(got.value.exists);
  EXPECT_EQ(got.error.message(), "no such table: application_settings");
  EXPECT_EQ(kv.SetStringValue("k", "v").message(), "no such table: application_settings");
  EXPECT_EQ(GetAppUUID().error.message(), "no such table: application_metadata");
  EXPECT_EQ(GetSchemaVersion().error.message(), "no such table: application_metadata");
}

TEST(KeyValueNullTest, AStoredNullFailsTheRead) {
  testing::TempDatabase db(std::vector<std::string>{});
  // The table is created here without constraints so that value can hold NULL.
  ASSERT_TRUE(db.Exec("create table application_settings (key text, value text);"
                      "insert into application_settings values ('k', NULL);")
                  .ok());
  auto got = KeyValueTableInteractor(Table::kApplicationSettings).GetStringValue("k");
  // The existence test counts rows by key and does not look at value, so the NULL row exists and
  // just the second statement fails.
  EXPECT_TRUE(got.value.exists);
  EXPECT_EQ(got.error.message(), "column 0 (value): NULL cannot be read as text");
}

}  // namespace
}  // namespace db::keyvalue_datastore

/*
 * Checks the settings functions, and the sync bookkeeping of the database layer, against a
 * temporary database with the default schema. The fixture gives each test its own database, which
 * is why counts over whole tables can be exact. The functions under test take no database handle,
 * so the fixture must have opened the database before a test body calls them. A derived fixture
 * opens three connections for the test that saves one key from many threads.
 */
#include "models/cloud_setting/cloud_setting.h"

#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/cloud_setting.h"
#include "db/statements.h"
#include "db/testdata/test_database.h"

namespace models::cloud_setting {
namespace {

using Json = nlohmann::ordered_json;
using Settings = std::map<std::string, std::string>;

class CloudSettingTest : public ::testing::Test {
 protected:
  explicit CloudSettingTest(int connections = 1) : db_(db::testing::DefaultSchema(), connections) {}
  // A fatal failure here keeps the test body from running without a database.
  void SetUp() override { ASSERT_TRUE(db_.error().ok()) << db_.error().message(); }
  std::int64_t Count(const std::string& sql) {
    // Starts at -1 so that a failed query cannot pass for a count of zero.
    std::int64_t n = -1;
    EXPECT_TRUE(db::QueryRow(sql, {}, n).ok()) << sql;
    return n;
  }

  db::testing::TempDatabase db_;
};

TEST_F(CloudSettingTest, SaveInsertsThenOverwritesOneRow) {
  auto none = GetCloudSettings(1);
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
  ASSERT_TRUE(SaveCloudSetting(1, {"THEME", "dark"}).ok());
  ASSERT_TRUE(SaveCloudSetting(1, {"THEME", "light"}).ok());
  // The same key for another user must neither replace nor be replaced by user 1's row, hence two
  // rows in all.
  ASSERT_TRUE(SaveCloudSetting(2, {"THEME", "other user"}).ok());
  EXPECT_EQ(GetCloudSettings(1).value, (Settings{{"THEME", "light"}}));
  EXPECT_EQ(Count("select count(*) from cloud_settings"), 2);
  EXPECT_EQ(Json(db::GetCloudSetting(1, "THEME").value).dump(), R"({"key":"THEME","value":"light"})");
}

TEST_F(CloudSettingTest, DefaultsAreAddedOnlyWhereMissing) {
  PopulateDefaultCloudSettings(1);
  PopulateDefaultCloudSettings(1);
  // User 2 has switched the setting off beforehand, and the defaults must not switch it back on.
  ASSERT_TRUE(SaveCloudSetting(2, {kAutoSync, "false"}).ok());
  PopulateDefaultCloudSettings(2);
  EXPECT_EQ(GetCloudSettings(1).value, (Settings{{"AUTO_SYNC", "true"}}));
  EXPECT_EQ(GetCloudSettings(2).value, (Settings{{"AUTO_SYNC", "false"}}));
}

TEST_F(CloudSettingTest, AKeyStoredTwiceKeepsTheRowReadLast) {
  // Written with raw SQL because SaveCloudSetting would update the first row instead of adding a
  // second.
  ASSERT_TRUE(db_.Exec("insert into cloud_settings (key, value, user_id) values ('K', 'first', 1), ('K', 'second', 1)")
                  .ok());
  EXPECT_EQ(GetCloudSettings(1).value, (Settings{{"K", "second"}}));
}

TEST_F(CloudSettingTest, SyncBookkeeping) {
  auto none = db::GetSyncInfo(1);
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none.value.exists);
  // Storing the stamp for a user without a row succeeds but creates no row.
  ASSERT_TRUE(db::StoreCloudLastUpdatedAt(1, "early").ok());
  EXPECT_EQ(Count("select count(*) from cloud_sync_info"), 0);

  // The fourth field is the cloud's stamp, which UpdateSyncInfo does not write: "ignored" reads
  // back as empty.
  domains::CloudSyncInfo info{"t1", "", "", "ignored", 1};
  ASSERT_TRUE(db::UpdateSyncInfo(1, info).ok());
  auto first = db::GetSyncInfo(1);
  ASSERT_TRUE(first.value.exists);
  EXPECT_EQ(first.value.info, (domains::CloudSyncInfo{"t1", "", "", "", 1}));

  ASSERT_TRUE(db::StoreCloudLastUpdatedAt(1, "stamp").ok());
  // Now that a row exists the stamp is kept, and the "x" passed here must not overwrite it.
  ASSERT_TRUE(db::UpdateSyncInfo(1, {"t2", "e-at", "boom", "x", 0}).ok());
  auto second = db::GetSyncInfo(1).value;
  EXPECT_EQ(Json(second.info).dump(), R"({"last_sync_at":"t2","last_sync_error_at":"e-at","last_sync_error_msg":)"
                                      R"("boom","cloud_last_updated_at":"stamp","full_sync":0})");
  ASSERT_TRUE(db::UpdateSyncInfo(2, {"u2", "", "", "", 0}).ok());
  ASSERT_TRUE(db::StoreCloudLastUpdatedAt(2, "stamp2").ok());
  // The reset covers all users, so both rows end with an empty stamp.
  ASSERT_TRUE(db::ResetCloudLastUpdatedAt().ok());
  EXPECT_EQ(Count("select count(*) from cloud_sync_info where cloud_last_updated_at = ''"), 2);
}

class ConcurrentCloudSettingTest : public CloudSettingTest {
 protected:
  ConcurrentCloudSettingTest() : CloudSettingTest(3) {}
};

TEST_F(ConcurrentCloudSettingTest, SavingANewKeyAtOnceLeavesOneRow) {
  constexpr int kTasks = 8;
  // Holds the threads until all eight have arrived, so that their saves overlap.
  std::latch start(kTasks);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      start.arrive_and_wait();
      EXPECT_TRUE(SaveCloudSetting(1, {"K", std::to_string(i)}).ok());
      EXPECT_TRUE(db::UpdateSyncInfo(1, {std::to_string(i), "", "", "", 0}).ok());
    });
  }
  for (auto& t : tasks) t.join();
  // If lookup and insert were separate, two threads could both miss the key and both insert it.
  EXPECT_EQ(Count("select count(*) from cloud_settings where user_id = 1 and key = 'K'"), 1);
  EXPECT_EQ(Count("select count(*) from cloud_sync_info"), 1);
}

}  // namespace
}  // namespace models::cloud_setting

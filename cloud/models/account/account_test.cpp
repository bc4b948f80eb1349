/*
 * Checks the account document in both directions: built from a temporary database through the
 * factory, written as JSON, read back and searched. The fixture opens a database for each test,
 * and the first two tests fill it with rows for user 1 before asking for the account. They compare
 * dumped text, so key order and null against empty list count as well as values. The last test
 * needs no database and feeds small JSON texts to the readers to fix what they accept.
 */
#include "cloud/models/account/account.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/application.h"
#include "db/bindings.h"
#include "db/cloud_setting.h"
#include "db/configuration.h"
#include "db/device.h"
#include "db/keyvalue_datastore/keyvalue_datastore.h"
#include "db/macro.h"
#include "db/statements.h"
#include "db/testdata/test_database.h"

namespace cloud::models::account {
namespace {

class AccountTest : public ::testing::Test {
 protected:
  AccountTest() : db_(db::testing::DefaultSchema(true), 1) {}
  // The check sits here and not in the constructor because a fatal gtest assertion returns from
  // its function, which a constructor does not allow.
  void SetUp() override { ASSERT_TRUE(db_.error().ok()) << db_.error().message(); }
  std::string Text(const std::string& sql) {
    std::string s;
    EXPECT_TRUE(db::QueryRow(sql, {}, s).ok()) << sql;
    return s;
  }
  std::int64_t Int(const std::string& sql) {
    // Starts at -1 so that a query that fails does not pass for a count or id of 0.
    std::int64_t n = -1;
    EXPECT_TRUE(db::QueryRow(sql, {}, n).ok()) << sql;
    return n;
  }
  db::testing::TempDatabase db_;
};

// With no devices, macros or applications added, the first two lists are written as [] but apps as
// null. The GUID and the app version come from the key-value store, so they are set before the
// account is built.
TEST_F(AccountTest, AnEmptyUsersDocument) {
  ASSERT_TRUE(db::keyvalue_datastore::SetAppUUID("guid-1").ok());
  ASSERT_TRUE(db::keyvalue_datastore::SetAppVersion("3.7.0").ok());
  auto account = AccountFactoryInstance()->createAccount(1);
  ASSERT_TRUE(account.ok()) << account.error.message();
  // Read from the store rather than written out, so a schema change does not break the expected
  // text.
  std::string schema = db::keyvalue_datastore::GetSchemaVersion().value;
  EXPECT_EQ(ToJson(account.value).dump(),
            R"({"devices":[],"macros":[],"metadata":{"updated_at":"","client":{"GUID":"guid-1","app_version":"3.7.0",)"
            R"("schema_version":")" + schema + R"("}},"apps":null,"need_to_sync":false})");
}

TEST_F(AccountTest, DevicesConfigurationsMacrosAndApplications) {
  std::int64_t device = Int("select id from devices where hidden = 0 order by id limit 1");
  std::string name = Text("select name from devices where id = " + std::to_string(device));
  ASSERT_TRUE(db::AddDeviceToUser(1, device, false).ok());
  ASSERT_TRUE(db::UpdateUserDeviceCloudLastUpdatedAt(1, device, "t-link").ok());
  // Stored for the same user and device but expected nowhere in the document: the device below
  // lists two configurations, the mutable ones.
  auto immutable = db::CreateImmutableConfiguration("factory-uid", "Factory", 1, device, 0, "{}", "{}", 0, "", "");
  ASSERT_TRUE(immutable.ok()) << immutable.error.message();
  auto config = db::CreateMutableConfiguration("Mine", 1, device, 1, R"({"a":1})", "{}", 0, "0", "");
  ASSERT_TRUE(config.ok()) << config.error.message();
  // The 1 in seventh place comes out as "is_deleted":1. A deleted configuration stays in the
  // document with its flag set.
  auto deleted = db::CreateMutableConfiguration("Old", 1, device, 0, "{}", "{}", 1, "0", "");
  ASSERT_TRUE(deleted.ok()) << deleted.error.message();
  domains::Binding binding;
  binding.ConfigId = config.value;
  binding.TriggerData = "t";
  binding.Type = "zel_command";
  binding.ZelCommandId = "cmd-1";
  binding.IsPassthrough = true;
  binding.PlaybackOptionsData = "p";
  auto bindingId = db::CreateBinding(binding);
  ASSERT_TRUE(bindingId.ok()) << bindingId.error.message();
  ASSERT_TRUE(db::UpdateConfigurationCloudLastUpdatedTime(config.value, "t-config").ok());
  auto macro = db::CreateMacro(1, "M", "[]", "{}");
  ASSERT_TRUE(macro.ok());
  // The last field marks the macro as deleted, and it too is still listed, with "is_deleted":1.
  ASSERT_TRUE(db::UpdateMacro({macro.value, "M", "[]", "{}", "", 1}).ok());
  auto app = db::FindOrCreateApplication(1, "Game", "/games/game", "");
  ASSERT_TRUE(app.ok()) << app.error.message();
  ASSERT_TRUE(db::AssociateAppToConfig(app.value.Id, config.value, device).ok());
  ASSERT_TRUE(db::UpdateSyncInfo(1, {"", "", "", "", 0}).ok());
  ASSERT_TRUE(db::StoreCloudLastUpdatedAt(1, "t-user").ok());

  auto account = AccountFactoryInstance()->createAccount(1);
  ASSERT_TRUE(account.ok()) << account.error.message();
  Json j = ToJson(account.value);
  std::string d = std::to_string(device);
  ASSERT_EQ(j["devices"].size(), 1u);
  ASSERT_EQ(j["devices"][0]["configurations"].size(), 2u);
  Json& configs = j["devices"][0]["configurations"];
  // The test does not rely on the order of the two configurations. If "Mine" is at 0 the other is
  // at 1 - 0 = 1, and if it is at 1 the other is at 0.
  std::size_t mine = configs[0]["name"] == "Mine" ? 0 : 1;
  EXPECT_EQ(configs[1 - mine].dump(), R"({"id":")" + deleted.value +
                                          R"(","name":"Old","settings":"{}","undeployedSettings":"{}","bindings":[],)"
                                          R"("cloud_last_updated_at":"","is_deleted":1})");
  // A copy, taken before the erase. configs refers into j, so erasing there shortens the devices
  // list that is compared next, leaving "Mine" alone in it.
  Json old = configs[1 - mine];
  configs.erase(1 - mine);
  EXPECT_EQ(j["devices"].dump(),
            R"([{"id":)" + d + R"(,"name":")" + name + R"(","configurations":[{"id":")" + config.value +
                R"(","name":"Mine","settings":"{\"a\":1}","undeployedSettings":"{}","bindings":[{"Id":)" +
                std::to_string(bindingId.value) +
                R"(,"trigger":"t","type":"zel_command","macro_id":"","zel_command_id":"cmd-1","transparent_macro_data":"",)"
                R"("playback_options_data":"p","os_macro_type":"","is_passthrough":true}],)"
                R"("cloud_last_updated_at":"t-config","is_deleted":0}],"hidden":0,"optimized_for":0,)"
                R"("cloud_last_updated_at":"t-link"}])");
  EXPECT_EQ(j["macros"].dump(), R"([{"id":")" + macro.value +
                                    R"(","name":"M","events":"[]","recordingOptions":"{}","cloud_last_updated_at":"",)"
                                    R"("is_deleted":1}])");
  EXPECT_EQ(j["apps"].dump(), R"([{"name":"Game","config_id":")" + config.value + R"(","device_id":)" + d +
                                  R"(,"device_name":")" + name + R"("}])");
  EXPECT_EQ(j["metadata"]["updated_at"], "t-user");

  // The document reads back as it was written.
  configs.push_back(old);
  // The second configuration has been put back at the end of the list, so j may differ in order
  // from the first document. That does no harm, as the result is compared with j itself.
  auto back = AccountFromJson(j);
  ASSERT_TRUE(back.ok()) << back.error.message();
  EXPECT_EQ(back.value.Devices[0].Configurations.size(), 2u);
  EXPECT_EQ(ToJson(back.value), j);
  auto found = extractConfig(config.value, back.value);
  EXPECT_EQ(found.value.config.Name, "Mine");
  EXPECT_EQ(found.value.deviceId, device);
  // An unknown id is no error to look for by: the search gives a configuration with an empty Id,
  // and a device with Id 0. The synchroniser tests for exactly these values.
  EXPECT_EQ(extractConfig("absent", back.value).value.config.Id, "");
  EXPECT_EQ(extractDevice(device, back.value).value.CloudLastUpdatedAt, "t-link");
  EXPECT_EQ(extractDevice(99999, back.value).value.Id, 0);
}

TEST(AccountJsonTest, ReadingRules) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Missing fields, nulls and unknown keys are accepted. A value of the wrong type is refused
  // without conversion, such as the id "1" as a string or is_deleted as true instead of a number,
  // and so is a document that is not an object.
  const Case cases[] = {
      {R"({})", true},
      {R"({"devices":null,"macros":null,"apps":null,"extra":{"x":1}})", true},
      {R"({"devices":[{"id":1,"configurations":null}],"need_to_sync":true})", true},
      {R"({"devices":[{"id":"1"}]})", false},
      {R"({"devices":{}})", false},
      {R"({"need_to_sync":"true"})", false},
      {R"({"metadata":{"updated_at":5}})", false},
      {R"({"macros":[{"is_deleted":true}]})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AccountFromJson(Json::parse(c.json)).ok(), c.ok) << c.json;
  EXPECT_TRUE(AccountFromJson(Json::parse(R"({"need_to_sync":true})")).value.NeedToSync);
  EXPECT_EQ(MetadataFromJson(Json::parse(R"({"updated_at":"u","client":{"GUID":"g"}})")).value.UpdatedAt, "u");
}

}  // namespace
}  // namespace cloud::models::account

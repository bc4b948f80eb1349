/*
 * Runs the device queries against a temporary database holding the shipped schema and catalogue,
 * and checks both the returned records and the stored rows. Most tests arrange rows with Exec,
 * call the functions under test and compare results, often as a JSON dump, which pins field order
 * and the difference between null and an empty list. Two tests work on plain records without a
 * database. The last one uses several connections and threads to check that linking a device is
 * atomic.
 */
#include "db/device.h"

#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/statements.h"
#include "db/testdata/test_database.h"

namespace db {
namespace {

using Json = nlohmann::ordered_json;

// The shipped schema and catalogue: models 1 (mouse), 2 (keyboard with a
// default and a non-default child device) and 3 (headset of two physical
// devices); user 1 is the current default user.
class DeviceTest : public ::testing::Test {
 protected:
  // With the default single connection, a function cannot depend on a second one for follow-up
  // reads while its listing is still open. Tests that need real concurrency pass a higher number.
  explicit DeviceTest(int connections = 1) : db_(testing::DefaultSchema(), connections) {}
  void SetUp() override { ASSERT_TRUE(db_.error().ok()) << db_.error().message(); }
  // A fatal assertion leaves only this helper, not the test that called it, so the test goes on
  // after a failed statement and may report further failures.
  void Exec(const std::string& sql) { ASSERT_TRUE(db_.Exec(sql).ok()) << sql; }
  // Starts at -1 so that a query that fails is not mistaken for a count of 0.
  std::int64_t Count(const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_TRUE(QueryRow(sql, {}, n).ok()) << sql;
    return n;
  }

  testing::TempDatabase db_;
};

// A catalogue lookup loads physical devices only. Configuration metadata, child devices and
// lighting templates are therefore null, and display_name is empty because nothing has calculated
// it.
TEST_F(DeviceTest, CatalogueModelJsonHasNullForListsItDoesNotLoad) {
  auto d = FindDeviceById(1);
  ASSERT_TRUE(d.ok()) << d.error.message();
  EXPECT_EQ(Json(d.value).dump(),
            R"({"id":1,"product_id":272166913,"connected_product_id":0,"name":"sim_mouse","full_name":"Simulated Mouse",)"
            R"("display_name":"","type":1,"connected":0,"configuration_metadata":null,"optimized_for":0,)"
            R"("child_devices":null,"physical_devices":[{"product_id":272166913,"name":"sim_mouse",)"
            R"("full_name":"Simulated Mouse","firmware":{"version":"1.0.0","incompatible":false,)"
            R"("should_update":false,"update_in_progress":false,"re_pair_required":false},)"
            R"("bootloader_product_id":272167169,"bootloader_mode":false,"CachedMainDevicePId":0,"is_exclusive":false,)"
            R"("CachedTypeId":0}],"lighting_templates":null,"hidden":false,"persist_changes":false,)"
            R"("software_update_url":"","device_card_app":"","about_page_disabled":false,"first_plugin":false,)"
            R"("ModelTypeId":1})");

  // The new model has no row in the link table, so its physical devices are absent and appear as
  // null, not as [].
  Exec("insert into devices (id, product_id, name, full_name) values (9, 4660, 'bare', 'Bare')");
  auto bare = FindDeviceByProductId(4660);
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(Json(bare.value)["physical_devices"].is_null());
}

TEST_F(DeviceTest, FindersReportMissingRowsWithTheirTexts) {
  EXPECT_EQ(FindDeviceById(77).error.message(), "deviceFrom: Device not found");
  EXPECT_EQ(FindDeviceByProductId(77).error.message(), "deviceFrom: Device not found");
  EXPECT_EQ(FindPhysicalDeviceByProductId(77).error.message(), "Physical Device not found");
  EXPECT_EQ(FindPhysicalDeviceByBootloaderPId(77).error.message(), "Physical Device not found");
  // Searches by the product id used in bootloader mode and must return the device under its normal
  // product id.
  auto boot = FindPhysicalDeviceByBootloaderPId(272167170);
  ASSERT_TRUE(boot.ok());
  EXPECT_EQ(boot.value.ProductId, 272166914);
  EXPECT_TRUE(IsNoRows(FactorySettingsForDevice(77).error));
  EXPECT_EQ(FactorySettingsForDevice(1).value, "{}");

  // The id searched for is one of the headset's two physical devices. The model found must still
  // carry both, since its list is read separately from the search.
  auto models = FindDevicesByPhysicalDeviceProductId(272166916);
  ASSERT_TRUE(models.ok());
  ASSERT_EQ(models.value.size(), 1u);
  EXPECT_EQ(models.value[0].Id, 3);
  ASSERT_TRUE(models.value[0].PhysicalDevices);
  EXPECT_EQ(models.value[0].PhysicalDevices->size(), 2u);
}

TEST_F(DeviceTest, FlagsAreTrueOnlyForTheStoredValueOne) {
  // The value 2 is neither of the usual flag values and shows that the test is for exactly 1, not
  // for anything other than 0.
  Exec("update physical_devices set fw_update_required = 2, fw_incompatible = 1, bootloader_mode = 1, "
       "fw_update_in_progress = 1 where product_id = 272166913;"
       "update devices set connected_product_id = 272166913 where id = 1");
  auto p = FindPhysicalDeviceByProductId(272166913);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p.value.Firmware.UpdateRequired);
  EXPECT_TRUE(p.value.Firmware.Incompatible);
  EXPECT_TRUE(p.value.BootloaderMode);
  EXPECT_TRUE(p.value.IsBeingUpdatedAndInBootloaderMode());
  // While the device is in bootloader mode, the update has to address its bootloader product id.
  EXPECT_EQ(p.value.ProductIdForFirmwareUpdate(), 272167169);
  auto d = FindDeviceById(1);
  // Connected is not set by the update above; the query derives 1 from the non-zero
  // connected_product_id.
  EXPECT_EQ(d.value.Connected, 1);
  EXPECT_EQ(d.value.ConnectedProductId, 272166913);
}

TEST_F(DeviceTest, ANullColumnFailsTheListing) {
  // Rebuilds the table without constraints so that full_name can hold NULL. Its columns must still
  // cover everything SELECT_DEVICE_QUERY names, or the query would fail for a different reason.
  Exec("create table loose as select * from devices; drop table devices;"
       "create table devices (id integer, product_id integer, name text, full_name text, type integer,"
       " connected_product_id integer, model_type_id integer, hidden integer, about_page_disabled integer);"
       "insert into devices values (1, 272166913, 'm', NULL, 1, 0, 1, 0, 0)");
  auto d = FindDeviceById(1);
  // Positions in the message count from 0: id, product_id and name are 0 to 2, so full_name is 3.
  EXPECT_EQ(d.error.message(), "column 3 (full_name): NULL cannot be read as text");
  // The fields scanned before the NULL must not leak out; a failed lookup gives a fresh record.
  EXPECT_EQ(d.value, domains::Device());
}

TEST(DeviceRecordTest, ConnectedPhysicalDeviceAndTypeUpdate) {
  domains::PhysicalDevice first;
  first.ProductId = 10;
  domains::PhysicalDevice second;
  second.ProductId = 11;
  second.CachedTypeId = 5;
  domains::Device d;
  d.PhysicalDevices = std::vector{first, second};
  // ConnectedProductId is still 0 and matches neither 10 nor 11, so a default record comes back
  // and there is nothing to update.
  EXPECT_EQ(d.ConnectedPhysicalDevice(), domains::PhysicalDevice());
  EXPECT_FALSE(d.RequiresDeviceTypeUpdate());
  // Selects the second device, which is why the steps below change index 1. Its cached type 5
  // alone does not call for an update, as no main device id is cached yet.
  d.ConnectedProductId = 11;
  EXPECT_EQ(d.ConnectedPhysicalDevice().ProductId, 11);
  EXPECT_FALSE(d.RequiresDeviceTypeUpdate());
  (*d.PhysicalDevices)[1].CachedMainDevicePId = 77;
  // Now a main device id is cached and its type 5 differs from the model's own type, so an update
  // is due.
  EXPECT_TRUE(d.RequiresDeviceTypeUpdate());
  (*d.PhysicalDevices)[1].Firmware.UpdateRequired = true;
  // A required firmware update takes precedence and suppresses the type update, though the cached
  // values are unchanged.
  EXPECT_FALSE(d.RequiresDeviceTypeUpdate());
  EXPECT_TRUE(d.ConnectedPhysicalDevice().HasCachedMainDevicePId());
}

TEST(DeviceRecordTest, DisplayName) {
  struct Case {
    std::int64_t optimized_for;
    std::int64_t child_is_default;
    std::string want;
  };
  // The only child has id 3. It gives its name when it is selected and not the default; a default
  // child, no selection (0) and an unknown id (4) all fall back to the full name.
  for (const Case& c : {Case{3, 0, "Child"}, Case{3, 1, "Full"}, Case{0, 0, "Full"}, Case{4, 0, "Full"}}) {
    domains::Device d;
    d.FullName = "Full";
    d.OptimizedFor = c.optimized_for;
    domains::ChildDevice child;
    child.Id = 3;
    child.FullName = "Child";
    child.IsDefault = c.child_is_default;
    d.ChildDevices = std::vector{child};
    d.CalculateDisplayName();
    EXPECT_EQ(d.DisplayName, c.want) << c.optimized_for << " " << c.child_is_default;
  }
}

TEST_F(DeviceTest, UserDevicesListsVisibleLinksToVisibleModels) {
  // User 1 has one link for each case: model 1 is visible, model 2 has a hidden link, and model 3
  // has a visible link but is itself hidden. Only model 1 may remain.
  Exec("insert into users_devices (user_id, device_id, hidden) values (1, 1, 0), (1, 2, 1), (1, 3, 0), (2, 2, 0);"
       "update devices set hidden = 1 where id = 3");
  auto list = UserDevices(1);
  ASSERT_TRUE(list.ok()) << list.error.message();
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0].Id, 1);
  EXPECT_EQ(UserDevice(1, 2).error.message(), "Device not found: 2");
  EXPECT_EQ(UserDevice(1, 3).error.message(), "Device not found: 3");
  // Hiding belongs to the link, so user 2 still sees the model that user 1 has hidden.
  auto other = UserDevice(2, 2);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value.DisplayName, "Simulated Keyboard");
}

// The list reads each kind of detail for all devices at once; it must give
// what reading them device by device gives.
TEST_F(DeviceTest, UserDevicesGivesWhatTheOneDeviceReadsGive) {
  // The rows are inserted out of order and mixed with ones that must not show up: another user's
  // link and configuration, and a deleted configuration. Models 1 and 2 both get extra details, so
  // a row put in the wrong group would change the dump.
  Exec("insert into users_devices (user_id, device_id, hidden, optimized_for) values (1, 1, 0, 0), (1, 2, 0, 2),"
       " (1, 3, 0, 0), (2, 1, 0, 0);"
       "insert into child_devices (id, name, full_name, is_default, parent_device_id) values (7, 'x', 'X', 0, 1);"
       "insert into lighting_templates values ('b', 'B', 'b', '{}'), ('a', 'A', 'a', '{}');"
       "insert into lighting_templates_per_device values (2, 'b'), (2, 'a'), (3, 'a');"
       "insert into configurations (id, device_id, user_id, name) values ('z', 2, 1, 'Z'), ('y', 1, 1, 'Y'),"
       " ('x', 2, 1, 'X'), ('w', 2, 2, 'other user');"
       "insert into configurations (id, device_id, user_id, name, is_deleted) values ('v', 2, 1, 'gone', 1)");
  auto listed = UserDevices(1);
  ASSERT_TRUE(listed.ok()) << listed.error.message();
  ASSERT_EQ(listed.value.size(), 3u);
  for (const domains::Device& d : listed.value) {
    // Starts from the listed record but clears its detail lists, so that values copied from the
    // bulk read cannot stand in for ones the single reads failed to deliver.
    domains::Device one = d;
    one.ConfigurationMetadata.reset();
    one.ChildDevices.reset();
    one.LightingTemplates.reset();
    one.PhysicalDevices.reset();
    ASSERT_TRUE(calculateUserDeviceMetadata(1, one).ok());
    one.PhysicalDevices = PhysicalDevicesOfADevice(one.ProductId).value;
    EXPECT_EQ(Json(d).dump(), Json(one).dump());
  }
  // Of the four configurations of model 2, 'z' and 'x' count; 'w' belongs to user 2 and 'v' is
  // deleted.
  EXPECT_EQ(listed.value[1].ConfigurationMetadata->size(), 2u);
  EXPECT_EQ(listed.value[1].DisplayName, "Simulated Keyboard TKL");
  EXPECT_EQ(listed.value[2].PhysicalDevices->size(), 2u);
}

TEST_F(DeviceTest, UserDeviceJson) {
  // Three configurations for model 1, of which only c1 may appear: c2 belongs to another user and
  // c3 is marked deleted afterwards.
  Exec("insert into users_devices (user_id, device_id, hidden) values (1, 1, 0), (1, 2, 0);"
       "insert into configurations (id, device_id, user_id, name, last_deployed) values"
       " ('c1', 1, 1, 'Default', 1), ('c2', 1, 2, 'Other user', 0), ('c3', 1, 1, 'Gone', 0);"
       "update configurations set is_deleted = 1 where id = 'c3'");
  auto list = UserDevices(1);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value.size(), 2u);
  // Unlike the catalogue lookup, lists that were loaded and found empty are [], as child_devices
  // shows here. first_plugin is true although the insert does not name it, so it comes from the
  // column's default.
  EXPECT_EQ(Json(list.value[0]).dump(),
            R"({"id":1,"product_id":272166913,"connected_product_id":0,"name":"sim_mouse","full_name":"Simulated Mouse",)"
            R"("display_name":"Simulated Mouse","type":1,"connected":0,"configuration_metadata":[{"id":"c1",)"
            R"("name":"Default","device_id":1,"last_deployed":1}],"optimized_for":0,"child_devices":[],)"
            R"("physical_devices":[{"product_id":272166913,"name":"sim_mouse","full_name":"Simulated Mouse",)"
            R"("firmware":{"version":"1.0.0","incompatible":false,"should_update":false,"update_in_progress":false,)"
            R"("re_pair_required":false},"bootloader_product_id":272167169,"bootloader_mode":false,)"
            R"("CachedMainDevicePId":0,"is_exclusive":false,"CachedTypeId":0}],"lighting_templates":[{"id":)"
            R"("solid_white","englishLabel":"Solid White","localeSubkey":"solidWhite","settings":)"
            R"("{\"color\":\"#FFFFFF\"}"}],"hidden":false,"persist_changes":false,"software_update_url":"",)"
            R"("device_card_app":"","about_page_disabled":false,"first_plugin":true,"ModelTypeId":1})");
  Json keyboard = list.value[1];
  EXPECT_EQ(keyboard["child_devices"].size(), 2u);
  EXPECT_EQ(keyboard["configuration_metadata"], Json::array());

  Exec("delete from lighting_templates_per_device where device_id = 2");
  // Checks the same rule on the single-device path, which does not use the grouped reads.
  EXPECT_EQ(Json(UserDevice(1, 2).value)["lighting_templates"], Json::array());
}

TEST_F(DeviceTest, AddDeviceToUserTwiceKeepsOneRowAndItsHiddenFlag) {
  EXPECT_TRUE(AddDeviceToUser(1, 2, true).ok());
  // Asks for a visible link where a hidden one exists. The call succeeds without writing, so the
  // stored flag stays 1.
  EXPECT_TRUE(AddDeviceToUser(1, 2, false).ok());
  EXPECT_EQ(Count("select count(*) from users_devices where user_id = 1 and device_id = 2"), 1);
  EXPECT_EQ(Count("select hidden from users_devices where user_id = 1 and device_id = 2"), 1);
  auto has = DoesUserHaveDevice(1, 2);
  EXPECT_TRUE(has.ok() && has.value);
  has = DoesUserHaveDevice(2, 2);
  EXPECT_TRUE(has.ok() && !has.value);
  // The defaults of the columns the insert does not name read back whole.
  auto links = AllUserDevices(1);
  ASSERT_TRUE(links.ok());
  ASSERT_EQ(links.value.size(), 1u);
  // The fields are user, model, hidden, optimized_for and cloud stamp; the last two were never
  // given and must read as 0 and empty text, not fail as NULL.
  EXPECT_EQ(links.value[0], (domains::UserDevice{1, 2, 1, 0, ""}));
}

TEST_F(DeviceTest, OptimizeForChildDeviceChangesEveryUsersLink) {
  Exec("insert into users_devices (user_id, device_id) values (1, 2), (2, 2)");
  // The arguments are the model and then the child device. The call names no user, so the links of
  // both users change.
  ASSERT_TRUE(OptimizeForChildDevice(2, 2).ok());
  EXPECT_EQ(Count("select count(*) from users_devices where optimized_for = 2"), 2);
  EXPECT_EQ(UserDevices(1).value.at(0).DisplayName, "Simulated Keyboard TKL");
  ASSERT_TRUE(OptimizeForChildDevice(2, 1).ok());  // the default child
  EXPECT_EQ(UserDevices(2).value.at(0).DisplayName, "Simulated Keyboard");
  ASSERT_TRUE(ClearFirstPluginForDevice(2).ok());
  EXPECT_EQ(Count("select count(*) from users_devices where first_plugin = 0"), 2);
}

TEST_F(DeviceTest, UserDevicesMetadata) {
  // Model 9 has no physical devices, and the keyboard link is optimised for child 2, whose name
  // must not appear in this short form.
  Exec("insert into devices (id, product_id, name, full_name) values (9, 4660, 'bare', 'Bare');"
       "insert into users_devices (user_id, device_id) values (1, 9), (1, 2);"
       "update users_devices set optimized_for = 2 where device_id = 2");
  auto m = UserDevicesMetadata(1);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m.value.size(), 2u);
  // The display name is the model's full name, not the TKL child's, because this listing does not
  // load child devices.
  EXPECT_EQ(Json(m.value[0]).dump(), R"({"id":2,"name":"sim_keyboard","display_name":"Simulated Keyboard",)"
                                     R"("fw_version":"1.0.0"})");
  // Having no physical devices is not a failure, so the model is kept and its version becomes
  // "N/A".
  EXPECT_EQ(m.value[1].FWVersion, "N/A");
}

TEST_F(DeviceTest, ResetAllDevicesAndStateWrites) {
  Exec("update devices set connected_product_id = product_id;"
       "update physical_devices set bootloader_mode = 1, fw_update_in_progress = 1, fw_incompatible = 1,"
       " fw_update_required = 1, firmware_version = '2.0'");
  // The update connected every model in the catalogue, which holds three.
  EXPECT_EQ(GetConnectedDevices().value.size(), 3u);
  ASSERT_TRUE(ResetAllDevices().ok());
  auto connected = GetConnectedDevices();
  EXPECT_TRUE(connected.ok());
  EXPECT_TRUE(connected.value.empty());
  // Adds up the three cleared flags, so a single one left set on any device makes the count
  // non-zero.
  EXPECT_EQ(Count("select count(*) from physical_devices where bootloader_mode + fw_update_in_progress + "
                  "fw_incompatible > 0"),
            0);
  // All four physical devices, one each for mouse and keyboard and two for the headset, keep the
  // update-required flag and their version through the reset.
  EXPECT_EQ(Count("select count(*) from physical_devices where fw_update_required = 1 and firmware_version = '2.0'"),
            4);

  domains::Device d = FindDeviceById(3).value;
  d.ConnectedProductId = 272166916;
  ASSERT_TRUE(UpdateDevice(d).ok());
  EXPECT_EQ(GetConnectedDevices().value.at(0).Id, 3);

  domains::PhysicalDevice p = FindPhysicalDeviceByProductId(272166913).value;
  p.BootloaderMode = true;
  // Changed in the record only to show that UpdatePhysicalDevice does not store it; the value read
  // back below is still the catalogue's.
  p.BootloaderProductId = 1;
  p.Firmware.Version = "3.1";
  p.CachedTypeId = 7;
  ASSERT_TRUE(UpdatePhysicalDevice(p).ok());
  auto stored = FindPhysicalDeviceByProductId(272166913).value;
  EXPECT_TRUE(stored.BootloaderMode);
  EXPECT_EQ(stored.BootloaderProductId, 272167169);
  EXPECT_EQ(stored.Firmware.Version, "3.1");
  EXPECT_EQ(stored.CachedTypeId, 7);
}

TEST_F(DeviceTest, LinksAsWholeRecords) {
  EXPECT_TRUE(AllUserDevices(1).ok());
  EXPECT_TRUE(AllUserDevices(1).value.empty());
  ASSERT_TRUE(InsertUserDevice({1, 3, 1, 0, "t1"}).ok());
  ASSERT_TRUE(UpdateUserDevice({1, 9, 0, 4, "t2"}).ok());  // no such pair: nothing changes
  // Changes the stamp alone: the JSON below still shows hidden 1 and optimized_for 0 from the
  // insert, and no trace of the "t2" update.
  ASSERT_TRUE(UpdateUserDeviceCloudLastUpdatedAt(1, 3, "t3").ok());
  auto links = AllUserDevices(1);
  ASSERT_EQ(links.value.size(), 1u);
  EXPECT_EQ(Json(links.value[0]).dump(),
            R"({"user_id":1,"device_id":3,"hidden":1,"optimized_for":0,"cloud_last_updated_at":"t3"})");
  // Changes all three writable fields at once, so exchanging hidden and optimized_for in the
  // statement would be noticed.
  ASSERT_TRUE(UpdateUserDevice({1, 3, 0, 2, "t4"}).ok());
  EXPECT_EQ(AllUserDevices(1).value.at(0), (domains::UserDevice{1, 3, 0, 2, "t4"}));
}

class ConcurrentDeviceTest : public DeviceTest {
 protected:
  // More than one connection lets transactions really overlap, while eight tasks on three
  // connections also make some of them wait for a free one.
  ConcurrentDeviceTest() : DeviceTest(3) {}
};

TEST_F(ConcurrentDeviceTest, LinkingOnePairFromManyTasksLeavesOneRow) {
  constexpr int kTasks = 8;
  // Holds every thread until all eight have arrived, which makes it likely that several test for
  // the link before any has inserted it.
  std::latch start(kTasks);
  std::vector<base::Error> errors(kTasks);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of a vector sized beforehand, so no lock is needed, and the results are read
    // after the joins.
    tasks.emplace_back([&, i] {
      start.arrive_and_wait();
      errors[i] = AddDeviceToUser(1, 1, false);
    });
  }
  for (auto& t : tasks) t.join();
  for (const auto& e : errors) EXPECT_TRUE(e.ok()) << e.message();
  // Together with the error check, this shows that the tasks that came too late found the link and
  // succeeded without adding a row.
  EXPECT_EQ(Count("select count(*) from users_devices"), 1);
}

}  // namespace
}  // namespace db

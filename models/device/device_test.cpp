/*
 * Runs the device model against a temporary database with a simulated catalogue, with a fake
 * device handler and fake shipped firmware versions in place of hardware. The fixture links three
 * devices to user 1 and installs the fakes; a test then calls the model and judges it by the
 * returned value, the rows read back from the store and the calls the handler recorded. Tests
 * change the fakes between model calls, so the order of connecting, raising a version and
 * connecting again matters.
 */
#include "models/device/device.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "db/device.h"
#include "db/testdata/test_database.h"
#include "device/support/language_testing.h"
#include "models/device/testing.h"

namespace models::device {
namespace {

// The simulated catalogue of the seed: combined product ids.
constexpr std::int64_t kMouse = 0x1038F001;
// The same unit as kMouse while it runs its bootloader: the upper half 0x1038 stays and only the
// low 16 bits differ, 0xF101 against 0xF001. Its state is still kept in the row of kMouse.
constexpr std::int64_t kMouseBootloader = 0x1038F101;
constexpr std::int64_t kKeyboard = 0x1038F002;

class DeviceModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok()) << db_.error().message();
    ::device::support::testing::InitializeLanguage();
    // The mouse and the keyboard are declared; the headset is not.
    ::device::support::testing::MustRun(fmt::format("(device (list {}) (usage-page 65472) (usage 1))"
                                                    "(device (list {}) (usage-page 65472) (usage 1))",
                                                    kMouse, kKeyboard));
    ::device::SetHandler(handler_);
    utils::version::SetVersionUtils(versions_);
    // The headset is linked although it is not declared, so its absence from a list comes from the
    // declaration filter and not from a missing link.
    ASSERT_TRUE(db_.Exec("insert into users_devices (user_id, device_id, hidden) values (1, 1, 0), (1, 2, 0),"
                         " (1, 3, 0)")
                    .ok());
    // Set again for each test, since some switch to "test", where undeclared devices are listed
    // too.
    testing::InstallConfigs("production");
  }
  void TearDown() override { ::device::SetHandler(nullptr); }

  // Reads the row afresh on each call, so an assertion sees what the model stored and not an
  // earlier copy.
  domains::PhysicalDevice Physical(std::int64_t pid) { return db::FindPhysicalDeviceByProductId(pid).value; }
  // Uses EXPECT because GoogleTest's fatal ASSERT macros need a function returning void; after a
  // failed query the loop still runs over whatever value came back.
  std::vector<std::string> Names(std::int64_t userId) {
    auto devices = UserDevices(userId);
    EXPECT_TRUE(devices.error.ok()) << devices.error.message();
    std::vector<std::string> names;
    for (const auto& d : devices.value) names.push_back(d.Name);
    return names;
  }
  // Every row the connection state lives in, as text.
  std::string Rows() {
    // Meant for comparing before and after: a connected product id per device, then one bracket of
    // eight fields per physical device. State that is not printed here can change without the
    // comparison noticing.
    std::string text;
    for (std::int64_t id : {1, 2, 3}) {
      auto d = db::FindDeviceById(id);
      text += fmt::format("{}:{} ", id, d.value.ConnectedProductId);
      for (const auto& p : *d.value.PhysicalDevices) {
        text += fmt::format("[{} {} {} {} {} {} {} {}]", p.ProductId, p.Firmware.Version, p.Firmware.Incompatible,
                            p.Firmware.UpdateRequired, p.Firmware.UpdateInProgress, p.BootloaderMode,
                            p.CachedMainDevicePId, p.CachedTypeId);
      }
    }
    return text;
  }

  db::testing::TempDatabase db_{db::testing::DefaultSchema()};
  // Shared with the installed handler, so a field changed in the middle of a test takes effect at
  // the model's next call.
  std::shared_ptr<testing::FakeHandler> handler_ = std::make_shared<testing::FakeHandler>();
  std::shared_ptr<testing::FakeVersions> versions_ = std::make_shared<testing::FakeVersions>();
};

TEST_F(DeviceModelTest, UserDevicesKeepsDeclaredDevicesOnlyOutsideTheTestEnvironment) {
  EXPECT_EQ(Names(1), (std::vector<std::string>{"sim_keyboard", "sim_mouse"}));
  testing::InstallConfigs("test");
  EXPECT_EQ(Names(1), (std::vector<std::string>{"sim_headset", "sim_keyboard", "sim_mouse"}));
}

TEST_F(DeviceModelTest, UserDevicesOrderByBytes) {
  testing::InstallConfigs("test");
  // The capitals tell byte order from alphabetical order: 'H' is 0x48, 'M' 0x4D and 'k' 0x6B, so
  // "Mouse" comes before "keyboard". Ignoring case would swap those two.
  ASSERT_TRUE(db_.Exec("update devices set name = 'Mouse' where id = 1; update devices set name = 'keyboard'"
                       " where id = 2; update devices set name = 'Headset' where id = 3")
                  .ok());
  EXPECT_EQ(Names(1), (std::vector<std::string>{"Headset", "Mouse", "keyboard"}));
}

TEST_F(DeviceModelTest, ConnectReadsTheFirmwareAndStoresTheConnection) {
  auto r = Connect(kMouse, kMouse);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_TRUE(r.value.connected);
  EXPECT_EQ(r.value.device.Id, 1);
  EXPECT_EQ(r.value.device.ConnectedProductId, kMouse);
  EXPECT_EQ(r.value.device.Connected, 1);
  // Compares the whole list, so an extra type write or flash during a plain connection would fail
  // here.
  EXPECT_EQ(handler_->calls(), (std::vector<std::string>{fmt::format("version {}", kMouse)}));
  // The shipped version is the device's: nothing to update.
  EXPECT_FALSE(Physical(kMouse).Firmware.UpdateRequired);

  // Only the shipped version rises; the device still reports its old one. Connecting again without
  // a disconnection must work the update flag out anew.
  versions_->version = "2.0.0";
  ASSERT_TRUE(Connect(kMouse, kMouse).error.ok());
  EXPECT_TRUE(Physical(kMouse).Firmware.UpdateRequired);
  EXPECT_EQ(Physical(kMouse).CachedMainDevicePId, kMouse);
}

TEST_F(DeviceModelTest, ConnectInTheBootloaderOnly) {
  auto r = Connect(kMouseBootloader, kMouse);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_TRUE(r.value.connected);
  EXPECT_EQ(r.value.device.Id, 1);
  EXPECT_EQ(r.value.device.ConnectedProductId, kMouse);
  domains::PhysicalDevice p = Physical(kMouse);
  EXPECT_TRUE(p.BootloaderMode);
  EXPECT_TRUE(p.Firmware.UpdateRequired);
  // This version comes from the stored row, since the handler was not asked for one.
  EXPECT_EQ(p.Firmware.Version, "1.0.0");
  // A unit in its bootloader is not asked for anything.
  EXPECT_TRUE(handler_->calls().empty());
}

TEST_F(DeviceModelTest, ConnectDuringAFlashChangesNothing) {
  // Sets up the rows as they stand in the middle of a flash: update running, unit in its
  // bootloader, main device remembered.
  ASSERT_TRUE(db_.Exec(fmt::format("update physical_devices set fw_update_in_progress = 1, bootloader_mode = 1,"
                                   " cached_main_device_pid = {0} where product_id = {0}",
                                   kMouse))
                  .ok());
  const std::string before = Rows();
  auto r = Connect(kMouseBootloader, 0);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  // No error and yet not connected: callers have to check the flag as well as the error.
  EXPECT_FALSE(r.value.connected);
  EXPECT_EQ(Rows(), before);
}

TEST_F(DeviceModelTest, ConnectWithIncompatibleFirmware) {
  handler_->version = "0.1";
  handler_->compatible = false;
  versions_->version = "2.0.0";
  ASSERT_TRUE(Connect(kMouse, kMouse).value.connected);
  domains::PhysicalDevice p = Physical(kMouse);
  EXPECT_TRUE(p.Firmware.Incompatible);
  // Incompatibility takes precedence: 0.1 is older than the shipped 2.0.0, but no ordinary update
  // is marked and, below, no main device is remembered.
  EXPECT_FALSE(p.Firmware.UpdateRequired);
  EXPECT_EQ(p.Firmware.Version, "0.1");
  EXPECT_EQ(p.CachedMainDevicePId, 0);
}

// The type id taken before a flash survives the flash in the marks and is
// written back at the next connection.
TEST_F(DeviceModelTest, TypeIdCarriedAcrossAFlash) {
  // A newer shipped version makes the first connection mark an update, which also stores the main
  // device id that the last assertion expects to be cleared.
  versions_->version = "2.0.0";
  ASSERT_TRUE(Connect(kMouse, kMouse).value.connected);
  handler_->cachedTypeId = 3;
  ASSERT_TRUE(FirmwareUpgradeStarting(kMouse).ok());
  EXPECT_TRUE(Physical(kMouse).Firmware.UpdateInProgress);
  EXPECT_EQ(Physical(kMouse).CachedTypeId, 3);
  ASSERT_TRUE(FirmwareUpgradeFinished(kMouse).ok());
  EXPECT_FALSE(Physical(kMouse).Firmware.UpdateRequired);
  EXPECT_EQ(Physical(kMouse).CachedTypeId, 3);

  // The device now reports the shipped version, as after a successful flash, so this connection
  // finds no update due, writes type 3 back and clears both marks.
  handler_->version = "2.0.0";
  ASSERT_TRUE(Connect(kMouse, kMouse).value.connected);
  EXPECT_EQ(handler_->Count(fmt::format("type {} 3", kMouse)), 1u);
  EXPECT_EQ(Physical(kMouse).CachedTypeId, 0);
  EXPECT_EQ(Physical(kMouse).CachedMainDevicePId, 0);
}

TEST_F(DeviceModelTest, AFailedFlashForgetsTheTypeId) {
  handler_->cachedTypeId = 3;
  // Both calls are given the bootloader id, but the assertions read the row of the normal id.
  // Unlike a finished flash, a failed one resets the stored type to 0.
  ASSERT_TRUE(FirmwareUpgradeStarting(kMouseBootloader).ok());
  ASSERT_TRUE(FirmwareUpgradeFailed(kMouseBootloader).ok());
  EXPECT_FALSE(Physical(kMouse).Firmware.UpdateInProgress);
  EXPECT_EQ(Physical(kMouse).CachedTypeId, 0);
}

TEST_F(DeviceModelTest, Disconnect) {
  auto unknown = Disconnect(0x1038FFFF);
  EXPECT_EQ(unknown.error.message(), "Physical Device not found");

  // A known unit that is not connected is no error; the empty record, Id 0, is the only sign.
  auto none = Disconnect(kMouse);
  EXPECT_TRUE(none.error.ok());
  EXPECT_EQ(none.value.Id, 0);

  ASSERT_TRUE(Connect(kMouse, kMouse).value.connected);
  auto was = Disconnect(kMouse);
  ASSERT_TRUE(was.error.ok());
  EXPECT_EQ(was.value.Id, 1);
  EXPECT_EQ(db::FindDeviceById(1).value.ConnectedProductId, 0);
}

// The removal of the bootloader interface may be reported after the unit
// is back under its normal id, and the other way round.
TEST_F(DeviceModelTest, ARemovalOfTheOtherInterfaceLeavesTheUnitConnected) {
  ASSERT_TRUE(Connect(kMouse, kMouse).value.connected);
  // The unit is connected under its normal id, so this removal is out of date and must not clear
  // the connection.
  auto stale = Disconnect(kMouseBootloader);
  EXPECT_TRUE(stale.error.ok());
  EXPECT_EQ(stale.value.Id, 0);
  EXPECT_EQ(db::FindDeviceById(1).value.ConnectedProductId, kMouse);

  // The reverse case: now connected through the bootloader, the unit ignores the removal of its
  // normal id and only the bootloader's removal clears the row.
  ASSERT_TRUE(Connect(kMouseBootloader, kMouse).value.connected);
  EXPECT_EQ(Disconnect(kMouse).value.Id, 0);
  EXPECT_EQ(db::FindDeviceById(1).value.ConnectedProductId, kMouse);
  EXPECT_EQ(Disconnect(kMouseBootloader).value.Id, 1);
  EXPECT_EQ(db::FindDeviceById(1).value.ConnectedProductId, 0);
}

TEST_F(DeviceModelTest, CommandsReachOnlyConnectedDevices) {
  // Device 1 exists but is not connected, so the answer is empty text and the handler is never
  // reached.
  auto text = ExecuteCommand({1, R"({"x":1})"});
  EXPECT_TRUE(text.error.ok());
  EXPECT_EQ(text.value, "");
  EXPECT_EQ(ExecuteFunction(1, "f").value, "");
  EXPECT_TRUE(handler_->calls().empty());

  ASSERT_TRUE(Connect(kMouse, kMouse).value.connected);
  EXPECT_EQ(ExecuteCommand({1, R"({"x":1})"}).value, "{}");
  // The doubled braces are fmt escapes, giving {"x":1}. The handler is addressed by product id,
  // not by device id 1.
  EXPECT_EQ(handler_->Count(fmt::format("command {} {{\"x\":1}}", kMouse)), 1u);
  // An unknown device id is an error, unlike a known device that is disconnected.
  EXPECT_EQ(ExecuteFunction(99, "f").error.message(), "deviceFrom: Device not found");
}

TEST_F(DeviceModelTest, UpdateFirmwareOnlyWhenANewerOneShips) {
  ASSERT_TRUE(Connect(kMouse, kMouse).value.connected);
  // With nothing newer to install the call still succeeds, so only the flash count shows that
  // nothing was written.
  EXPECT_TRUE(UpdateFirmware(1).ok());
  EXPECT_EQ(handler_->Count(fmt::format("flash {0} /fw/{0}", kMouse)), 0u);
  versions_->version = "2.0.0";
  EXPECT_TRUE(UpdateFirmware(1).ok());
  EXPECT_EQ(handler_->Count(fmt::format("flash {0} /fw/{0}", kMouse)), 1u);
  // In its bootloader the unit answers under the bootloader's product id.
  ASSERT_TRUE(db_.Exec(fmt::format("update physical_devices set bootloader_mode = 1 where product_id = {}", kMouse))
                  .ok());
  // Only the target changes to the bootloader id; the firmware path stays that of the normal
  // product id.
  EXPECT_TRUE(UpdateFirmware(1).ok());
  EXPECT_EQ(handler_->Count(fmt::format("flash {} /fw/{}", kMouseBootloader, kMouse)), 1u);
}

TEST_F(DeviceModelTest, ChangesOnlyForTheUsersOwnDevices) {
  ASSERT_TRUE(db_.Exec("update users_devices set first_plugin = 1").ok());
  // User 2 has no link to device 1 from the fixture: the call reports success but must leave user
  // 1's flag set.
  EXPECT_TRUE(ClearFirstPluginForDevice(2, 1).ok());
  EXPECT_TRUE(db::UserDevice(1, 1).value.FirstPlugin);
  EXPECT_TRUE(ClearFirstPluginForDevice(1, 1).ok());
  EXPECT_FALSE(db::UserDevice(1, 1).value.FirstPlugin);
}

TEST_F(DeviceModelTest, MetadataOfAUserWithoutDevices) {
  auto metadata = GetDeviceMetadata(42);
  EXPECT_TRUE(metadata.error.ok());
  EXPECT_TRUE(metadata.value.empty());
}

}  // namespace
}  // namespace models::device

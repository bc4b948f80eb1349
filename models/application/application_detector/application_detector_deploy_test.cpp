// The detector on the real configuration model and store: what the two
// configuration marks and the device handler see when applications come to
// the front.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/application.h"
#include "db/configuration.h"
#include "db/testdata/store_fixture.h"
#include "models/application/application_detector/application_handler.h"
#include "models/configuration/configuration.h"
#include "models/device/testing.h"

namespace models::application::application_detector {
namespace {

// Ignores every device signal, so no background polling adds calls to the fake handler's record.
class NoPolls final : public models::device::IJobExecutor {
 public:
  void DeviceConnected(std::int64_t) override {}
  void DeviceDisconnected(std::int64_t) override {}
  void SignalDevice(std::int64_t, bool) override {}
};

// A platform handler that watches nothing: Start is empty, so application changes come only from
// the tests' own calls. The empty icon result counts as success.
class NoNames final : public IApplicationHandler {
 public:
  base::Result<std::string> CreateApplicationIcon(const std::string&, const std::string&) override { return {}; }
  base::Result<std::string> GetApplicationName(const std::string& name, const std::string&) override { return name; }
  void Start() override {}
};

// The seed's simulated mouse (device 1) does not keep changes; its keyboard
// (device 2) is made to keep them. Both are connected and the user's.
class DetectorDeployTest : public db::testing::StoreTest {
 protected:
  static constexpr std::int64_t kMouse = 1, kKeyboard = 2;
  // Product ids, by which the fake handler's records name a device ("deploy 272166913" is the
  // mouse). They are unrelated to the process ids the tests pass with a path.
  static constexpr std::int64_t kMousePid = 272166913, kKeyboardPid = 272166914;

  void SetUp() override {
    StoreTest::SetUp();
    models::device::testing::InstallConfigs("test");
    handler_ = std::make_shared<models::device::testing::FakeHandler>();
    ::device::SetHandler(handler_);
    Exec("update devices set connected_product_id = product_id where id in (1, 2)");
    Exec("update devices set persist_changes = 1 where id = 2");
    Exec("insert into users_devices (user_id, device_id) values (1, 1), (1, 2)");
    mouseDefault_ = Configuration("Mouse Default", kMouse);
    mouseGame_ = Configuration("Mouse Game", kMouse);
    keyboardDefault_ = Configuration("Keyboard Default", kKeyboard);
    keyboardOther_ = Configuration("Keyboard Other", kKeyboard);
    // The user's choices, each also active on its device.
    for (const std::string& id : {mouseDefault_, keyboardDefault_}) {
      // The last argument decides the mark: with 1 the configuration becomes both active and last
      // deployed, with 0 only active. The keyboard therefore ends with Other active and Default
      // last deployed, two values the tests can tell apart.
      ASSERT_TRUE(model_->DeployConfiguration(id, 1, 1).ok());
    }
    // The keyboard keeps a change the user made without choosing it.
    ASSERT_TRUE(model_->DeployConfiguration(keyboardOther_, 1, 0).ok());
    game_ = db::FindOrCreateApplication(1, "Game", "/Applications/Game.app", "").value.Id;
    ASSERT_NE(game_, 0);
    // Only the mouse gets an association, so the game must leave the keyboard as it is.
    ASSERT_TRUE(db::AssociateAppToConfig(game_, mouseGame_, kMouse).ok());

    DetectorStore store = DefaultStore();
    // Gives the detector the same model the fixture deploys with, in place of the default one.
    store.ConfigurationModel = [this] { return model_; };
    detector_ = std::make_unique<ApplicationDetector>(std::make_shared<NoNames>(), store, GameHooks{}, jobs_);
    // Taken last, because the deployments made during set-up may have reached the handler too;
    // NewHandlerCalls skips that many entries.
    handler_baseline_ = handler_->calls().size();
  }
  void TearDown() override { ::device::SetHandler(nullptr); }

  std::string Configuration(const std::string& name, std::int64_t device) {
    auto id = db::CreateMutableConfiguration(name, 1, device, 0, "{}", "{}", 0, "", "");
    // A value-returning function cannot use ASSERT, so a failure is noted and the id returned as
    // it is.
    EXPECT_TRUE(id.ok()) << id.error.message();
    return id.value;
  }
  // Reads the store, not the detector, so the tests see what was really written. Active and
  // LastDeployed differ after a deployment without the mark.
  std::string Active(std::int64_t device) { return db::LastActiveConfigurationFor(device, 1).value.Id; }
  std::string LastDeployed(std::int64_t device) { return db::LastDeployedConfigurationFor(device, 1).value.Id; }
  std::vector<std::string> NewHandlerCalls() {
    auto calls = handler_->calls();
    return std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(handler_baseline_), calls.end());
  }

  NoPolls jobs_;
  std::shared_ptr<models::device::testing::FakeHandler> handler_;
  std::shared_ptr<models::configuration::ConfigurationModel> model_ =
      std::make_shared<models::configuration::ConfigurationModel>();
  std::unique_ptr<ApplicationDetector> detector_;
  std::size_t handler_baseline_ = 0;
  std::string mouseDefault_, mouseGame_, keyboardDefault_, keyboardOther_;
  std::int64_t game_ = 0;
};

TEST_F(DetectorDeployTest, AKnownPathDeploysItsConfigurationUnmarkedAndStoresThePid) {
  ASSERT_EQ(Active(kMouse), mouseDefault_);
  // The path lies inside the stored bundle /Applications/Game.app, so the application is
  // recognised by its folder and not by an equal path.
  detector_->ActiveApplicationPathChanged("/Applications/Game.app/Contents/MacOS/game", 4242);
  EXPECT_EQ(Active(kMouse), mouseGame_);
  EXPECT_EQ(LastDeployed(kMouse), mouseDefault_);  // not marked
  EXPECT_EQ(Active(kKeyboard), keyboardOther_);      // keeps its changes
  EXPECT_EQ(db::GetLastPidForApplicationById(game_).value, 4242);
  EXPECT_EQ(NewHandlerCalls(), std::vector<std::string>{"deploy 272166913"});
}

TEST_F(DetectorDeployTest, AnUnknownPathRestoresTheLastDeployedConfigurationWhereChangesAreNotKept) {
  // Moves the mouse to the game's configuration first; without this there would be nothing to
  // restore.
  detector_->ActiveApplicationPathChanged("/Applications/Game.app/Contents/MacOS/game", 1);
  ASSERT_EQ(Active(kMouse), mouseGame_);
  detector_->ActiveApplicationPathChanged("/usr/local/bin/tool", 2);
  EXPECT_EQ(Active(kMouse), mouseDefault_);
  EXPECT_EQ(LastDeployed(kMouse), mouseDefault_);
  EXPECT_EQ(Active(kKeyboard), keyboardOther_);
  // The keyboard's two marks still differ: the detector neither restored Default nor marked Other.
  EXPECT_EQ(LastDeployed(kKeyboard), keyboardDefault_);
  // Once restored, another unknown application writes nothing.
  detector_->ActiveApplicationPathChanged("/usr/bin/another", 3);
  // One call for going to the game's configuration and one for coming back; the third path adds
  // none.
  EXPECT_EQ(NewHandlerCalls(), (std::vector<std::string>{"deploy 272166913", "deploy 272166913"}));
}

TEST_F(DetectorDeployTest, NoConfigurationCanFollowEveryUnknownApplication) {
  // Associations of id 0 are refused by the store; one left by older data
  // is never looked up.
  EXPECT_TRUE(db::AssociateAppToConfig(0, mouseGame_, kMouse).failed());
  // Written with plain SQL, since the store's own function has just refused id 0.
  Exec("insert into apps_configs (app_id, config_id, device_id, user_id) values (0, '" + mouseGame_ + "', 1, 1)");
  detector_->ActiveApplicationPathChanged("/usr/local/bin/tool", 2);
  // Had the unknown program been looked up as id 0, the mouse would now have the game's
  // configuration and the handler one new call.
  EXPECT_EQ(Active(kMouse), mouseDefault_);
  EXPECT_TRUE(NewHandlerCalls().empty());
}

}  // namespace
}  // namespace models::application::application_detector

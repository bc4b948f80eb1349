/*
 * Drives a DeviceConnector against a temporary database, with fakes standing in for the deployment
 * model, the device handler and the companion applications. A test raises a connection, firmware
 * or device event and then reads what came out on three sides: the events recorded for the client,
 * the deployments recorded by FakeConfigurations and the log lines caught by the recording writer.
 * The fixture installs the fakes before it calls InitializeModule and puts the replaced ones back
 * afterwards, because they are set process-wide. Recorders accumulate, so a test with several
 * stages clears them between stages.
 */
#include "models/device_connector/device_connector.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>

#include "config/config.h"
#include "db/device.h"
#include "db/testdata/test_database.h"
#include "frontend/outgoing/recording_model.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"
#include "models/configuration/configuration_model.h"
#include "models/configuration/testing.h"
#include "models/device/companion_apps.h"
#include "models/device/poll_jobs.h"
#include "models/device/testing.h"

namespace models::device_connector {
namespace device_connector_test {

// The expectations below tie these product ids to database ids: the mouse is device 1 and the
// keyboard is device 2.
constexpr std::uint32_t kMouse = 0x1038F001;
constexpr std::uint32_t kKeyboard = 0x1038F002;

// Records the deployments asked of it; fails those named in `failing`.
class FakeConfigurations : public configuration::testing::ConfigurationModelStub {
 public:
  base::Result<bool> InitConfigsforDevice(std::int64_t, std::int64_t) override { return true; }
  base::Error DeployLastDeployedConfiguration(std::int64_t d, std::int64_t u) override {
    return Call(fmt::format("deploy {} {}", d, u));
  }
  base::Error ForceDeployLastDeployedConfiguration(std::int64_t d, std::int64_t u, bool post) override {
    return Call(fmt::format("force {} {} {}", d, u, post));
  }
  base::Error ForceDeployLastActiveConfiguration(std::int64_t d, std::int64_t u, bool post) override {
    return Call(fmt::format("active {} {} {}", d, u, post));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Matched as a prefix of the recorded text: "deploy" refuses "deploy 2 1" but lets "force 2 1
  // true" through. Empty refuses nothing.
  std::string failing;
  // Runs inside a deployment call, on the thread that makes it, after the call has been recorded.
  // Tests use it to learn that a call has happened or to raise an event from within one.
  std::function<void()> during;

 private:
  base::Error Call(std::string call) {
    {
      // The lock covers only the append. It must be released before the hook runs, since the hook
      // may lead to another deployment or read calls(), and std::mutex cannot be locked twice by
      // one thread.
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    if (during) during();
    // An empty prefix matches at position 0 of any text, so without the second test the default
    // value would refuse all deployments.
    if (call.rfind(failing, 0) == 0 && !failing.empty()) return base::Error("refused");
    return {};
  }
  // Guards calls_ alone, which an asynchronous event can append to while the test thread reads.
  // The two public members are not covered by it.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Makes the keyboard's id the companion application of the mouse, so connecting the mouse also
// brings up device 2. The running flag is what the tests flip to decide whether the application
// outlives its device.
class FakeApps : public device::ICompanionApps {
 public:
  bool IsAppDeclared(std::int64_t) override { return true; }
  device::AppStatus GetAppStatus(std::int64_t) override { return {running, "", ""}; }
  std::vector<std::int64_t> GetAppsWithDevicePID(std::int64_t pid) override {
    return pid == kMouse ? std::vector<std::int64_t>{kKeyboard} : std::vector<std::int64_t>{};
  }
  std::vector<std::int64_t> GetNewInstalledApps() override { return {}; }
  bool running = false;
};

class DeviceConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok()) << db_.error().message();
    device::testing::InstallConfigs();
    // Keeps the model that was set before, so that TearDown can put it back for whatever runs next
    // in the process.
    previous_model_ = configuration::SetModel(configurations_);
    ::device::SetHandler(handler_);
    utils::version::SetVersionUtils(std::make_shared<device::testing::FakeVersions>());
    logger::AddFilter("test", logger::Level::kInfo, log_);
    // Comes last so that the module starts with the fake model, handler, versions and log filter
    // already in place.
    InitializeModule();
  }
  void TearDown() override {
    logger::CloseAllFilters();
    configuration::SetModel(previous_model_);
    ::device::SetHandler(nullptr);
    // Undoes the replacement made by the companion application test; for the other tests it just
    // installs a fresh runtime object.
    device::SetCompanionApps(std::make_shared<device::RuntimeCompanionApps>());
  }
  // The recorded client messages as JSON text, in the order they were recorded. Comparing whole
  // vectors therefore checks order and the absence of extra events too.
  std::vector<std::string> Events() {
    std::vector<std::string> events;
    for (const auto& e : outgoing_.model().events()) events.push_back(e.Message());
    return events;
  }
  std::vector<std::string> Lines(logger::Level level) {
    // Lines still held by the logger have to reach the recording writer before its records are
    // read.
    logger::Flush();
    std::vector<std::string> lines;
    for (const auto& r : log_->records()) {
      if (r.level == level) lines.push_back(r.message);
    }
    return lines;
  }

  // Members are destroyed in reverse order, so the connector at the end goes first and the
  // database outlives everything declared after it.
  db::testing::TempDatabase db_{db::testing::DefaultSchema()};
  frontend::outgoing::ScopedRecordingModel outgoing_;
  std::shared_ptr<FakeConfigurations> configurations_ = std::make_shared<FakeConfigurations>();
  std::shared_ptr<configuration::IConfigurationModel> previous_model_;
  std::shared_ptr<device::testing::FakeHandler> handler_ = std::make_shared<device::testing::FakeHandler>();
  std::shared_ptr<logger::RecordingWriter> log_ = std::make_shared<logger::RecordingWriter>();
  DeviceConnector connector_;
};

TEST_F(DeviceConnectorTest, ConnectAttachesTheDeviceAndTellsTheClient) {
  ASSERT_TRUE(connector_.Connect(kMouse, kMouse).ok());
  EXPECT_EQ(db::FindDeviceById(1).value.ConnectedProductId, kMouse);
  EXPECT_TRUE(db::UserDevice(1, 1).error.ok());
  EXPECT_EQ(configurations_->calls(), (std::vector<std::string>{"deploy 1 1"}));
  EXPECT_EQ(Events(), (std::vector<std::string>{R"({"event":"deviceConnected","data":{"id":1}})"}));
  // The poll job was asked for under the unit's product id.
  EXPECT_EQ(handler_->Count(fmt::format("function {} function_to_poll_on_connect", kMouse)), 1u);

  outgoing_.model().Clear();
  log_->Clear();
  // The first id is 0 here, yet device 1 is found through the second. The log line prints the pair
  // in hexadecimal, hence "0:1038f001".
  ASSERT_TRUE(connector_.Disconnect(0, kMouse).ok());
  EXPECT_EQ(db::FindDeviceById(1).value.ConnectedProductId, 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{R"({"event":"deviceDisconnected","data":{"id":1}})"}));
  EXPECT_EQ(Lines(logger::Level::kInfo), (std::vector<std::string>{"Disconnecting device 0:1038f001\r\n"}));
}

TEST_F(DeviceConnectorTest, ConnectOfAnUnknownUnitFails) {
  EXPECT_EQ(connector_.Connect(0x1038FFFF, 0x1038FFFF).message(), "Physical Device not found");
  EXPECT_TRUE(Events().empty());
}

TEST_F(DeviceConnectorTest, CompanionApplicationsComeAndGoWithTheirDevice) {
  auto apps = std::make_shared<FakeApps>();
  device::SetCompanionApps(apps);
  ASSERT_TRUE(connector_.Connect(kMouse, kMouse).ok());
  EXPECT_EQ(Events(), (std::vector<std::string>{R"({"event":"deviceConnected","data":{"id":1}})",
                                                R"({"event":"deviceConnected","data":{"id":2}})"}));
  // A running application stays connected when its device goes.
  apps->running = true;
  // The application is running now, so only device 1 is reported gone. After the reconnect below
  // it is stopped, and the same disconnect takes device 2 along.
  outgoing_.model().Clear();
  ASSERT_TRUE(connector_.Disconnect(kMouse, kMouse).ok());
  EXPECT_EQ(Events(), (std::vector<std::string>{R"({"event":"deviceDisconnected","data":{"id":1}})"}));
  ASSERT_TRUE(connector_.Connect(kMouse, kMouse).ok());
  apps->running = false;
  outgoing_.model().Clear();
  ASSERT_TRUE(connector_.Disconnect(kMouse, kMouse).ok());
  EXPECT_EQ(Events(), (std::vector<std::string>{R"({"event":"deviceDisconnected","data":{"id":1}})",
                                                R"({"event":"deviceDisconnected","data":{"id":2}})"}));
}

// Walks one unit through the update statuses. The cases depend on their order: a status 0 row
// precedes each row that ends an update, directly or through the progress row, so that the
// in-progress flag is true and its change to false can be seen. With status 3 the second number is
// logged as an error code, so 0x21 reaches the client as progress 33; with the unlisted status 7
// the log shows the status itself.
TEST_F(DeviceConnectorTest, FirmwareProgress) {
  struct Case {
    std::uint32_t status;
    std::uint32_t progress;
    const char* message;
    bool inProgress;
    const char* logged;
  } cases[] = {
      {0, 0, R"({"event":"firmwareUpdateProgress","data":{"progress":0,"status":"started"}})", true, nullptr},
      {1, 40, R"({"event":"firmwareUpdateProgress","data":{"progress":40,"status":"progress"}})", true, nullptr},
      {2, 100, R"({"event":"firmwareUpdateProgress","data":{"progress":100,"status":"finished"}})", false, nullptr},
      {0, 0, R"({"event":"firmwareUpdateProgress","data":{"progress":0,"status":"started"}})", true, nullptr},
      {3, 0x21, R"({"event":"firmwareUpdateProgress","data":{"progress":33,"status":"error"}})", false,
       "|ERROR| Firmware update: FAILED (0x21)\r\n"},
      {0, 0, R"({"event":"firmwareUpdateProgress","data":{"progress":0,"status":"started"}})", true, nullptr},
      {7, 5, R"({"event":"firmwareUpdateProgress","data":{"progress":5,"status":""}})", false,
       "|ERROR| Firmware update: UNKNOWN EVENT (0x7)\r\n"},
  };
  for (const Case& c : cases) {
    outgoing_.model().Clear();
    log_->Clear();
    EXPECT_TRUE(connector_.FirmwareUpdateProgress(kMouse, c.status, c.progress).ok());
    EXPECT_EQ(Events(), (std::vector<std::string>{c.message})) << c.status;
    EXPECT_EQ(db::FindPhysicalDeviceByProductId(kMouse).value.Firmware.UpdateInProgress, c.inProgress) << c.status;
    std::vector<std::string> errors = Lines(logger::Level::kError);
    // A null entry means that no error line at all may appear, not merely that its text is left
    // unchecked.
    EXPECT_EQ(errors, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{}) << c.status;
  }
  // A unit the catalogue does not know: logged, still told to the client.
  outgoing_.model().Clear();
  log_->Clear();
  // The expected log text gives the product id in decimal: 0x1038FFFF is 272171007.
  EXPECT_TRUE(connector_.FirmwareUpdateProgress(0x1038FFFF, 2, 100).ok());
  EXPECT_EQ(Lines(logger::Level::kError),
            (std::vector<std::string>{
                "Could not mark firmware upgrade finished for connectedProductId: 272171007Physical Device not found\r\n"}));
  EXPECT_EQ(Events().size(), 1u);
}

// Type 3: pushed to the client, then processed in the core before the
// call returns.
TEST_F(DeviceConnectorTest, DeviceEventPushedThenProcessedBeforeReturning) {
  // The payload carries no device id; the connector adds "id":2, and the keys come out sorted,
  // which puts it between "deployLastDeployed" and "x". The deployment is checked without any
  // wait, so the test relies on the work being done when the call returns.
  ASSERT_TRUE(connector_.DeviceEvent(kKeyboard, 3, R"({"deployLastDeployed":true,"x":[1]})").ok());
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          R"({"event":"device_event","data":{"deployLastDeployed":true,"id":2,"x":[1]}})"}));
  EXPECT_EQ(configurations_->calls(), (std::vector<std::string>{"deploy 2 1"}));
  EXPECT_EQ(Lines(logger::Level::kInfo),
            (std::vector<std::string>{"processDeviceEvent: deployLastDeployed for deviceId 2 and userId 1\r\n"}));
}

TEST_F(DeviceConnectorTest, ActionsRunInKeyOrderAndStopAtTheFirstFailure) {
  // The keys are written in the reverse of the order in which the actions are expected. That order
  // is not alphabetical either: the last-active action comes after both forced last-deployed ones,
  // so it is the connector's own fixed order that is checked.
  const std::string all =
      R"({"forceDeployLastActiveNoPostDeploy":1,"forceDeployLastDeployedNoPostDeploy":1,)"
      R"("forceDeployLastDeployed":1,"deployLastDeployed":1})";
  ASSERT_TRUE(connector_.DeviceEvent(kKeyboard, 2, all).ok());
  EXPECT_EQ(configurations_->calls(),
            (std::vector<std::string>{"deploy 2 1", "force 2 1 true", "force 2 1 false", "active 2 1 false"}));

  configurations_->Clear();
  // Refuses the first action only, by prefix. The event itself still succeeds: the refusal shows
  // up as one error line, and the three later actions are not attempted.
  configurations_->failing = "deploy";
  ASSERT_TRUE(connector_.DeviceEvent(kKeyboard, 2, all).ok());
  EXPECT_EQ(configurations_->calls(), (std::vector<std::string>{"deploy 2 1"}));
  std::vector<std::string> errors = Lines(logger::Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "error in processDeviceEvent for deployLastDeployed, trying to call DeployLastDeployedConfiguration: "
            "refused\r\n");
}

TEST_F(DeviceConnectorTest, EventsOfUnknownDevicesOrOfTypeZeroDoNothing) {
  // Both calls report success, so the ignored events can only be told from handled ones by the
  // empty recorders.
  EXPECT_TRUE(connector_.DeviceEvent(0x1038FFFF, 3, R"({"deployLastDeployed":1})").ok());
  EXPECT_TRUE(connector_.DeviceEvent(kKeyboard, 0, R"({"deployLastDeployed":1})").ok());
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(configurations_->calls().empty());
}

TEST_F(DeviceConnectorTest, AsynchronousEventsRunOnTasksOfTheirOwn) {
  // DeviceEvent may return before the deployment has run. The event holds a single action, so one
  // count is enough, and since a call is recorded before the hook fires, the list is complete once
  // the wait ends.
  std::latch ran(1);
  configurations_->during = [&] { ran.count_down(); };
  ASSERT_TRUE(connector_.DeviceEvent(kKeyboard, 4, R"({"forceDeployLastDeployed":1})").ok());
  ran.wait();
  EXPECT_EQ(configurations_->calls(), (std::vector<std::string>{"force 2 1 true"}));
}

// An event the core loop runs may raise another; one that would wait for
// the core loop fails at once instead of waiting for itself.
TEST_F(DeviceConnectorTest, CoreEventRaisedFromTheCoreLoopFailsAtOnce) {
  base::Error inner;
  configurations_->during = [&] {
    configurations_->during = nullptr;
    inner = connector_.DeviceEvent(kKeyboard, 2, R"({"deployLastDeployed":1})");
  };
  ASSERT_TRUE(connector_.DeviceEvent(kKeyboard, 2, R"({"deployLastDeployed":1})").ok());
  // The refusal names the flags of the inner event, while the outer one succeeded. A single
  // recorded deployment shows that the inner event did no work.
  EXPECT_EQ(inner.message(), "device-event for 0x1038f002: an event run in the core cannot wait for the core (flags 2)");
  EXPECT_EQ(configurations_->calls(), (std::vector<std::string>{"deploy 2 1"}));
}

}  // namespace device_connector_test
}  // namespace models::device_connector

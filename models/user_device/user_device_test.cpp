/*
 * Checks how a device is attached to a user, with a temporary database and recorders around the
 * sequence. The fixture installs a fake configuration model and a sync queue that only notes its
 * calls, and also captures outgoing events and error log lines. A test sets the fake's answers,
 * runs AddDeviceToUser or AddConnectedDevicesToUser, and compares what was recorded with the link
 * rows. The model and the queue are process-wide, so each must be put back after use.
 */
#include "models/user_device/user_device.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "db/device.h"
#include "db/statements.h"
#include "db/testdata/test_database.h"
#include "frontend/outgoing/recording_model.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"
#include "models/configuration/configuration_model.h"
#include "models/configuration/testing.h"

namespace models::user_device {
namespace {

// Records what AddDeviceToUser asks of the configuration model and answers
// as told.
class FakeConfigurationModel : public configuration::testing::ConfigurationModelStub {
 public:
  base::Result<bool> InitConfigsforDevice(std::int64_t userId, std::int64_t deviceId) override {
    // The user comes first here and the device first in the deploy entry: user 1 with device 2
    // gives "init 1 2" and "deploy 2 1".
    calls.push_back(fmt::format("init {} {}", userId, deviceId));
    return init_answer;
  }
  base::Error DeployLastDeployedConfiguration(std::int64_t deviceId, std::int64_t userId) override {
    calls.push_back(fmt::format("deploy {} {}", deviceId, userId));
    return deploy_answer;
  }

  // Both methods append to one list, so a comparison also checks their order. It has no lock and
  // suits a single thread only.
  std::vector<std::string> calls;
  // True means the device already had configurations, which queues no sync. False means it had
  // none.
  base::Result<bool> init_answer{false};
  base::Error deploy_answer;
};

class AddDeviceToUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok()) << db_.error().message();
    // The returned model is kept so that TearDown can put it back.
    previous_model_ = configuration::SetModel(configurations_);
    // The lambda holds this, so the queue must be replaced before the fixture is destroyed.
    previous_queue_ = SetConfigSyncQueue([this](const user::User& u, std::int64_t deviceId) {
      queued_.push_back(fmt::format("sync {} {}", u.Id, deviceId));
    });
    logger::AddFilter("test", logger::Level::kError, log_);
    user_ = user::Current().value;
  }
  void TearDown() override {
    logger::CloseAllFilters();
    configuration::SetModel(previous_model_);
    SetConfigSyncQueue(previous_queue_);
  }
  std::vector<std::string> ErrorLines() {
    // Flushed first so that lines logged just before are among the records.
    logger::Flush();
    std::vector<std::string> lines;
    for (const auto& r : log_->records()) lines.push_back(r.message);
    return lines;
  }
  // Reads the row at each call, so changes made earlier in the test by SQL show in the result.
  domains::Device Device(std::int64_t id) { return db::FindDeviceById(id).value; }

  // Declared first, so it is built before the other members and destroyed after them.
  db::testing::TempDatabase db_{db::testing::DefaultSchema()};
  std::shared_ptr<FakeConfigurationModel> configurations_ = std::make_shared<FakeConfigurationModel>();
  std::shared_ptr<configuration::IConfigurationModel> previous_model_;
  ConfigSyncQueue previous_queue_;
  std::vector<std::string> queued_;
  std::shared_ptr<logger::RecordingWriter> log_ = std::make_shared<logger::RecordingWriter>();
  frontend::outgoing::ScopedRecordingModel outgoing_;
  user::User user_;
};

TEST_F(AddDeviceToUserTest, FirstConnectionOfAHiddenModel) {
  // The hidden flag passes from the device to its new link. The sequence then finds a hidden link,
  // shows it and sends one event.
  ASSERT_TRUE(db_.Exec("update devices set hidden = 1 where id = 2").ok());
  EXPECT_TRUE(AddDeviceToUser(user_, Device(2)).ok());
  EXPECT_FALSE(user_.IsDeviceHidden(2));
  ASSERT_EQ(outgoing_.model().events().size(), 1u);
  EXPECT_EQ(outgoing_.model().events()[0].Message(), R"({"event":"deviceConnected","data":{"id":2}})");
  EXPECT_EQ(configurations_->calls, (std::vector<std::string>{"init 1 2", "deploy 2 1"}));
  EXPECT_EQ(queued_, (std::vector<std::string>{"sync 1 2"}));
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(AddDeviceToUserTest, AHiddenLinkPluggedInAgainIsShownWithOneNotice) {
  ASSERT_TRUE(db_.Exec("insert into users_devices (user_id, device_id, hidden) values (1, 1, 1)").ok());
  // With configurations already there, no sync may follow from showing the link again.
  configurations_->init_answer = true;
  EXPECT_TRUE(AddDeviceToUser(user_, Device(1)).ok());
  EXPECT_EQ(outgoing_.model().events().size(), 1u);
  EXPECT_TRUE(queued_.empty());
  // Attaching a linked device again must not add a second row.
  EXPECT_EQ(db::UserDevices(1).value.size(), 1u);
}

TEST_F(AddDeviceToUserTest, AVisibleLinkOnlyDeploys) {
  ASSERT_TRUE(db_.Exec("insert into users_devices (user_id, device_id, hidden) values (1, 1, 0)").ok());
  configurations_->init_answer = true;
  EXPECT_TRUE(AddDeviceToUser(user_, Device(1)).ok());
  EXPECT_TRUE(outgoing_.model().events().empty());
  EXPECT_TRUE(queued_.empty());
  EXPECT_EQ(configurations_->calls.back(), "deploy 1 1");
}

TEST_F(AddDeviceToUserTest, FailedSetUpIsLoggedAndStillQueuesASync) {
  // The link is new, so the false answer queues a sync despite the error. The deployment's own
  // answer is still a success, and that is what the caller gets.
  configurations_->init_answer = base::Result<bool>(false, base::Error("template missing"));
  EXPECT_TRUE(AddDeviceToUser(user_, Device(1)).ok());
  EXPECT_EQ(queued_, (std::vector<std::string>{"sync 1 1"}));
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{"Internal error (initializing default config):template missing"}));
}

// What queues a sync: configurations made for the device now. Attaching a
// device that is already the user's again (as the account device watcher
// does after every sync) queues nothing unless its configurations were made
// now, so a sync can never cause the next one.
TEST_F(AddDeviceToUserTest, ASyncIsQueuedByAChangeOnly) {
  struct Row {
    const char* what;
    bool linked;
    base::Result<bool> init_answer;
    bool queued;
  };
  // A sync is expected when the answer is false and either the link is new or the set-up
  // succeeded. In the fifth row the answer is false, but the link exists and the set-up failed, so
  // nothing is queued.
  const Row rows[] = {
      {"new link, configurations made", false, base::Result<bool>(false), true},
      {"new link, set-up failed part-way", false, base::Result<bool>(false, base::Error("template missing")), true},
      {"new link, configurations there", false, base::Result<bool>(true), false},
      {"existing link, configurations made now", true, base::Result<bool>(false), true},
      {"existing link, set-up failed", true, base::Result<bool>(false, base::Error("template missing")), false},
      {"existing link, configurations there", true, base::Result<bool>(true), false},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(row.what);
    // Removes the link left by the previous row, so that the linked field alone decides whether
    // one exists.
    ASSERT_TRUE(db_.Exec("delete from users_devices").ok());
    if (row.linked) {
      ASSERT_TRUE(db_.Exec("insert into users_devices (user_id, device_id, hidden) values (1, 1, 0)").ok());
    }
    configurations_->init_answer = row.init_answer;
    queued_.clear();
    (void)AddDeviceToUser(user_, Device(1));
    EXPECT_EQ(queued_.size(), row.queued ? 1u : 0u);
  }
}

// The account device watcher's round after a sync, again and again, with a
// set-up that keeps failing: no sync follows from it.
TEST_F(AddDeviceToUserTest, RepeatedAttachingOfConnectedDevicesQueuesNoSync) {
  // Setting connected_product_id makes the default source list these devices as connected.
  ASSERT_TRUE(db_.Exec("update devices set connected_product_id = product_id where id in (1, 2)").ok());
  configurations_->init_answer = base::Result<bool>(false, base::Error("template missing"));
  ASSERT_TRUE(AddConnectedDevicesToUser(user_).ok());
  EXPECT_EQ(queued_, (std::vector<std::string>{"sync 1 1", "sync 1 2"}));  // the new links
  queued_.clear();
  // Both links exist now, so the same failing set-up takes the other branch and queues nothing.
  for (int round = 0; round < 5; ++round) ASSERT_TRUE(AddConnectedDevicesToUser(user_).ok());
  EXPECT_TRUE(queued_.empty());
}

TEST_F(AddDeviceToUserTest, OnlyTheDeploymentsFailureReachesTheCaller) {
  // Without the table, the links cannot be read or written. Those steps are logged and the
  // sequence still reaches the deployment.
  ASSERT_TRUE(db_.Exec("drop table users_devices").ok());
  configurations_->init_answer = base::Result<bool>(true, base::Error("init failed"));
  EXPECT_TRUE(AddDeviceToUser(user_, Device(1)).ok());
  configurations_->deploy_answer = base::Error("no such configuration");
  EXPECT_EQ(AddDeviceToUser(user_, Device(1)).message(), "no such configuration");
  auto lines = ErrorLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Internal error (deploying last config):no such configuration");
  // rfind with position 0 tests for a prefix. This first line lacks the "Internal error" prefix of
  // the sequence's own steps, so it was logged elsewhere.
  EXPECT_EQ(lines.front().rfind("no such table: users_devices", 0), 0u) << lines.front();
}

TEST_F(AddDeviceToUserTest, WithoutAConfigurationModelTheDeviceIsLinkedAndNothingElseHappens) {
  // TearDown restores the model saved in SetUp, so the return value is not needed here.
  configuration::SetModel(nullptr);
  EXPECT_EQ(AddDeviceToUser(user_, Device(1)).message(), "the configuration model is not available");
  EXPECT_EQ(db::UserDevices(1).value.size(), 1u);
  // Not a failure of the start, nor a change to sync.
  EXPECT_TRUE(ErrorLines().empty());
  EXPECT_TRUE(queued_.empty());
}

TEST_F(AddDeviceToUserTest, ConnectedDevicesAreAttachedInListOrder) {
  // No device is connected yet: an empty list is a success and calls nothing.
  EXPECT_TRUE(AddConnectedDevicesToUser(user_).ok());
  EXPECT_TRUE(configurations_->calls.empty());
  ASSERT_TRUE(db_.Exec("update devices set connected_product_id = product_id where id in (1, 3)").ok());
  EXPECT_TRUE(AddConnectedDevicesToUser(user_).ok());
  EXPECT_EQ(configurations_->calls, (std::vector<std::string>{"init 1 1", "deploy 1 1", "init 1 3", "deploy 3 1"}));
  // This source replaces the database listing. Its error must come back unchanged, before any
  // device is attached.
  auto previous = SetConnectedDevicesSource([] {
    return base::Result<std::vector<domains::Device>>({}, base::Error("device layer down"));
  });
  EXPECT_EQ(AddConnectedDevicesToUser(user_).message(), "device layer down");
  // TearDown does not restore the source, so the test does it itself.
  SetConnectedDevicesSource(previous);
}

TEST(AddDeviceToUserConcurrencyTest, TheConnectorAndTheWatcherLinkingAtOnceLeaveOneRow) {
  db::testing::TempDatabase db(db::testing::DefaultSchema(), 3);
  ASSERT_TRUE(db.error().ok());
  // Without a model each thread stops after linking and showing the device, which keeps the test
  // on the link row alone.
  auto previous = configuration::SetModel(nullptr);
  user::User u = user::Current().value;
  domains::Device d = db::FindDeviceById(2).value;
  constexpr int kTasks = 8;
  // Releases all eight threads together, so several can find no link before one has been added.
  std::latch start(kTasks);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&] {
      start.arrive_and_wait();
      (void)AddDeviceToUser(u, d);
    });
  }
  for (auto& t : tasks) t.join();
  std::int64_t n = 0;
  ASSERT_TRUE(db::QueryRow("select count(*) from users_devices", {}, n).ok());
  // Eight attempts must leave one row, however they overlap.
  EXPECT_EQ(n, 1);
  configuration::SetModel(previous);
}

}  // namespace
}  // namespace models::user_device

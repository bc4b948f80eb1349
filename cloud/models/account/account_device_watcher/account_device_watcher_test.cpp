// The device watcher and the cloud poll. No consumer task runs in this
// test program, so what the poll queues stays in the queue.
#include "cloud/models/account/account_device_watcher/account_device_watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "cloud/cloud.h"
#include "cloud/models/account/sync_scheduler.h"
#include "cloud/models/account/synchronizer.h"
#include "db/cloud_setting.h"
#include "db/testdata/test_database.h"
#include "db/user.h"
#include "models/user_device/user_device.h"
#include "utils/https/testing_fake_server.h"
#include "utils/services.h"

namespace cloud::models::account {
namespace {

using utils::https::testing::FakeServer;

// Records what is scheduled and runs it when the test says so.
class ManualScheduler : public utils::IScheduler {
 public:
  // Accepts one-off work but drops it, so only repeated work can be run by a test.
  base::Error ScheduleAfter(utils::SchedulerFunc, std::string_view) override { return {}; }
  base::Error ScheduleEvery(utils::SchedulerFunc work, std::string_view duration) override {
    // The parameters hide the members of the same name, hence this->.
    this->work = std::move(work);
    this->duration = std::string(duration);
    return {};
  }
  utils::SchedulerFunc work;
  std::string duration;
};

// Gives each test a temporary database, separate fake servers for the account service and the
// cloud, and a scheduler driven by hand.
class PollTest : public ::testing::Test {
 protected:
  PollTest() : db_(db::testing::DefaultSchema(true), 1) {}
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok());
    config::DeploymentSettings settings;
    settings.accountServiceUrl = account_.url();
    settings.connectivityProbePort = account_.port();
    settings.cloudProductionUrl = cloud_.url();
    config::InstallDeploymentSettings(settings);
    // The environment is kept once built, so without this reset the poll could use the address of
    // an earlier test's server.
    ResetEnvironmentModelForTesting();
    previous_ = utils::Scheduler;
    utils::Scheduler = &scheduler_;
  }
  void TearDown() override {
    // The global pointer must be put back before scheduler_ is destroyed with the fixture.
    utils::Scheduler = previous_;
    config::InstallDeploymentSettings(config::DeploymentSettings());
    ResetEnvironmentModelForTesting();
  }
  db::testing::TempDatabase db_;
  FakeServer account_;
  FakeServer cloud_;
  ManualScheduler scheduler_;
  utils::IScheduler* previous_ = nullptr;
};

// Start clears the stored "T1", so the first poll compares an empty text with the cloud's "T1" and
// queues a sync. Once "T1" is stored again, the same answer queues nothing.
TEST_F(PollTest, AStartSyncsALoggedInUserOnceThenOnlyWhenTheCloudMoves) {
  ASSERT_TRUE(db::SaveToken(1, {"a1", "r1", 0}).ok());
  ASSERT_TRUE(db::UpdateSyncInfo(1, {}).ok());
  ASSERT_TRUE(db::StoreCloudLastUpdatedAt(1, "T1").ok());
  SyncScheduler().Start();
  EXPECT_EQ(db::GetSyncInfo(1).value.info.CloudLastUpdatedAt, "");  // cleared
  EXPECT_EQ(scheduler_.duration, "15m");
  ASSERT_TRUE(scheduler_.work);

  // Taken after Start and compared as a difference, so syncs that were already queued do not
  // matter.
  std::size_t before = PendingSyncs();
  cloud_.Queue({200, R"({"updated_at":"T1"})"});
  scheduler_.work();
  EXPECT_EQ(PendingSyncs(), before + 1);
  EXPECT_EQ(cloud_.requests().back().target, "/account/metadata");

  // Stores what a finished sync would have left behind, as no sync runs in this test.
  ASSERT_TRUE(db::StoreCloudLastUpdatedAt(1, "T1").ok());
  cloud_.Queue({200, R"({"updated_at":"T1"})"});
  scheduler_.work();
  EXPECT_EQ(PendingSyncs(), before + 1);

  // Logged out: nothing is asked, nothing queued.
  ASSERT_TRUE(db::DeleteToken(1).ok());
  std::size_t requests = cloud_.requests().size();
  scheduler_.work();
  EXPECT_EQ(PendingSyncs(), before + 1);
  EXPECT_EQ(cloud_.requests().size(), requests);
}

// Lets the test thread wait for calls made on the watcher's thread.
class Counting {
 public:
  void Hit() {
    std::lock_guard<std::mutex> lock(mutex);
    ++hits;
    cv.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is checked before waiting, so a hit that came earlier is not missed. The time
    // limit turns a stuck watcher into a failed test instead of a hang.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return hits >= n; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  int hits = 0;
};

TEST(WatcherTest, EveryHandedOverUserGetsTheConnectedDevicesAndAFailureDoesNotStopIt) {
  Counting counting;
  bool fail = true;
  auto previous = ::models::user_device::SetConnectedDevicesSource(
      [&]() -> base::Result<std::vector<domains::Device>> {
        // Counts before throwing, so the broken call is hit 1. Hit 2 can come only if the
        // watcher's loop survived the exception and took the second user.
        counting.Hit();
        if (fail) {
          fail = false;
          throw std::runtime_error("broken device list");
        }
        return std::vector<domains::Device>{};
      });
  account_device_watcher::Start();
  ::models::user::User u;
  u.Id = 7;
  NeedsUserConnectedDeviceRefreshChannel().Put(u);
  ASSERT_TRUE(counting.WaitFor(1));
  NeedsUserConnectedDeviceRefreshChannel().Put(u);
  // EXPECT continues after a failure, so the previous source is still restored before the locals
  // captured by reference go away.
  EXPECT_TRUE(counting.WaitFor(2));
  ::models::user_device::SetConnectedDevicesSource(previous);
}

}  // namespace
}  // namespace cloud::models::account

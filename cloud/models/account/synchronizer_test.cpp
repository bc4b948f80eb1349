/*
 * Runs account syncs against two local fake servers, one in the place of the account service and
 * one in the place of the cloud, with a temporary database behind them. A syncing test queues the
 * replies first, then runs one item directly through doTheThing, and finally compares the requests
 * received, the sync bookkeeping of user 1 and the recorded events. The hand-over channel outlives
 * a single test, so the fixture empties it beforehand. The last tests cover that channel, the
 * request queue under load and the time format.
 */
#include "cloud/models/account/synchronizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "cloud/cloud.h"
#include "db/cloud_setting.h"
#include "db/configuration.h"
#include "db/device.h"
#include "db/macro.h"
#include "db/statements.h"
#include "db/testdata/test_database.h"
#include "db/user.h"
#include "frontend/outgoing/recording_model.h"
#include "models/cloud_setting/cloud_setting.h"
#include "utils/https/testing_fake_server.h"

namespace cloud::models::account {
namespace {

using utils::https::testing::FakeServer;

class SynchronizerTest : public ::testing::Test {
 protected:
  SynchronizerTest() : db_(db::testing::DefaultSchema(true), 1) {}
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok()) << db_.error().message();
    config::DeploymentSettings settings;
    // Both addresses, and the port of the connectivity probe, point at the local fakes. The
    // settings go in before the environment model is reset, here and in TearDown, so that a model
    // built afterwards finds the new addresses.
    settings.accountServiceUrl = account_.url();
    settings.connectivityProbePort = account_.port();
    settings.cloudProductionUrl = cloud_.url();
    config::InstallDeploymentSettings(settings);
    ResetEnvironmentModelForTesting();
    // A fixed clock lets the tests compare sync times literally; this same text appears again in
    // the expected bookkeeping.
    SetClockForTesting([] { return std::string("12/17/2026 16:45"); });
    // The token has to be saved before the user is read, since the user must come back as logged
    // in. The copy kept in user_ does not change when a test logs the user out in the database.
    ASSERT_TRUE(db::SaveToken(1, {"a1", "r1", 0}).ok());
    user_ = ::models::user::Current().value;
    ASSERT_TRUE(user_.LoggedIn);
    // A user left over from an earlier test would make HandedOver report true wrongly. With a wait
    // of zero the loop ends as soon as the channel is empty.
    while (NeedsUserConnectedDeviceRefreshChannel().TakeFor(std::chrono::milliseconds(0))) {
    }
  }
  void TearDown() override {
    SetClockForTesting(nullptr);
    config::InstallDeploymentSettings(config::DeploymentSettings());
    ResetEnvironmentModelForTesting();
  }
  domains::CloudSyncInfo Bookkeeping() { return db::GetSyncInfo(1).value.info; }
  std::vector<std::string> EventNames() {
    std::vector<std::string> names;
    for (const auto& e : events_.model().events()) names.push_back(e.name);
    return names;
  }
  // This takes the user out of the channel, so asking twice after one hand-over gives true and
  // then false.
  bool HandedOver() { return NeedsUserConnectedDeviceRefreshChannel().TakeFor(std::chrono::milliseconds(0)).has_value(); }

  db::testing::TempDatabase db_;
  FakeServer account_;
  FakeServer cloud_;
  ::models::user::User user_;
  frontend::outgoing::ScopedRecordingModel events_;
};

TEST_F(SynchronizerTest, ALoggedInStartAsksForTheMetadataUploadsTheDocumentAndRecordsTheSync) {
  ASSERT_TRUE(AccountSynchronizer()->Reset().ok());
  // The cloud reports stamp T1 while nothing is stored locally yet; the two differ, so a sync is
  // due.
  cloud_.Queue({200, R"({"updated_at":"T1","client":{}})"});
  EXPECT_TRUE(AccountSynchronizer()->NeedToSync(user_));
  ASSERT_EQ(cloud_.requests().size(), 1u);
  EXPECT_EQ(cloud_.requests()[0].method, "GET");
  EXPECT_EQ(cloud_.requests()[0].target, "/account/metadata");
  EXPECT_EQ(cloud_.requests()[0].header("authorization"), "Bearer a1");

  // Built before the sync runs, so that nothing the sync writes can slip into the expected body.
  std::string expected = ToJson(AccountFactoryInstance()->createAccount(1).value).dump();
  cloud_.Queue({200, R"({"devices":[],"macros":[],"metadata":{"updated_at":"T1"},"apps":null,"need_to_sync":false})"});
  // The second member lists configuration ids, the fourth forces the sync and the last names a
  // macro. With all of them empty or false this is a full sync, hence the 1 at the end of the
  // bookkeeping below.
  doTheThing(Sync{user_, {}, 0, false, ""});
  ASSERT_EQ(cloud_.requests().size(), 2u);
  EXPECT_EQ(cloud_.requests()[1].method, "PUT");
  EXPECT_EQ(cloud_.requests()[1].target, "/account");
  EXPECT_EQ(cloud_.requests()[1].body, expected);
  // The members are, in order, the time of the last sync, the time of the last error, its message,
  // the cloud's stamp and the full-sync mark.
  EXPECT_EQ(Bookkeeping(), (domains::CloudSyncInfo{"12/17/2026 16:45", "", "", "T1", 1}));
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"cloud_sync_started", "cloud_sync_completed"}));
  // The completed notice carries the stamp stored before this sync.
  EXPECT_EQ(nlohmann::json::parse(events_.model().events()[1].Message())["data"]["cloud_last_updated_at"], "");
  EXPECT_TRUE(HandedOver());

  // Same stamp in the cloud: no sync due.
  cloud_.Queue({200, R"({"updated_at":"T1"})"});
  EXPECT_FALSE(AccountSynchronizer()->NeedToSync(user_));
  // Unreachable cloud: due.
  cloud_.Queue({500, ""});
  EXPECT_TRUE(AccountSynchronizer()->NeedToSync(user_));
}

TEST_F(SynchronizerTest, ATargetedSyncAdoptsOnlyTheNamedStamps) {
  std::int64_t device = 1;
  ASSERT_TRUE(db::AddDeviceToUser(1, device, false).ok());
  auto config = db::CreateMutableConfiguration("Mine", 1, device, 0, "{}", "{}", 0, "0", "");
  auto other = db::CreateMutableConfiguration("Other", 1, device, 0, "{}", "{}", 0, "0", "");
  ASSERT_TRUE(config.ok() && other.ok());
  // Starts from empty bookkeeping, so the T2 expected below can only come from this sync.
  ASSERT_TRUE(db::UpdateSyncInfo(1, {}).ok());
  cloud_.Queue({200, R"({"devices":[{"id":1,"configurations":[{"id":")" + config.value +
                         R"(","name":"Renamed","cloud_last_updated_at":"C2"},{"id":")" + other.value +
                         R"(","cloud_last_updated_at":"C3"}]}],"metadata":{"updated_at":"T2"},"need_to_sync":false})"});
  // Only the first configuration is named, although the reply carries new stamps for both.
  doTheThing(Sync{user_, {config.value}, 0, false, ""});
  auto mine = db::FindConfigurationById(config.value, false).value;
  EXPECT_EQ(mine.CloudLastUpdatedAt, "C2");
  // Without need_to_sync only the stamp is adopted: the name "Renamed" in the reply does not
  // replace the local one.
  EXPECT_EQ(mine.Name, "Mine");
  EXPECT_EQ(db::FindConfigurationById(other.value, false).value.CloudLastUpdatedAt, "");
  EXPECT_EQ(Bookkeeping().CloudLastUpdatedAt, "T2");
  EXPECT_EQ(Bookkeeping().FullSync, 0);
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"cloud_sync_started", "cloud_sync_completed"}));
}

TEST_F(SynchronizerTest, TheCloudBeingAheadTurnsAMacroSyncIntoAFullSync) {
  cloud_.Queue({200, R"({"macros":[{"id":"cloud-macro","name":"From cloud","events":"[1]","recordingOptions":"{}",)"
                     R"("cloud_last_updated_at":"M1","is_deleted":1}],"metadata":{"updated_at":"T3"},"need_to_sync":true})"});
  // The item names some-macro, but need_to_sync in the reply widens it: cloud-macro, which nobody
  // asked for, is stored with its name, stamp and deleted mark, and the sync counts as full.
  doTheThing(Sync{user_, {}, 0, false, "some-macro"});
  auto macro = db::FindMacroById("cloud-macro").value;
  EXPECT_EQ(macro.Name, "From cloud");
  EXPECT_EQ(macro.IsDeleted, 1);
  EXPECT_EQ(macro.CloudLastUpdatedAt, "M1");
  EXPECT_EQ(Bookkeeping().FullSync, 1);
  EXPECT_EQ(Bookkeeping().CloudLastUpdatedAt, "T3");
}

TEST_F(SynchronizerTest, AutomaticSyncSwitch) {
  struct Case {
    const char* value;
    bool forced;
    bool sent;
  };
  // Only the exact text "false" switches automatic syncing off, so "False" still sends. A forced
  // item goes out even when it is off.
  for (const Case& c : {Case{"false", false, false}, Case{"false", true, true}, Case{"False", false, true}}) {
    ASSERT_TRUE(::models::cloud_setting::SaveCloudSetting(1, {"AUTO_SYNC", c.value}).ok());
    // Requests pile up over the three cases, so each case compares against the count before it.
    std::size_t before = cloud_.requests().size();
    cloud_.Queue({200, R"({"need_to_sync":false})"});
    doTheThing(Sync{user_, {}, 0, c.forced, ""});
    EXPECT_EQ(cloud_.requests().size() > before, c.sent) << c.value << c.forced;
    if (!c.sent) {
      EXPECT_FALSE(AccountSynchronizer()->NeedToSync(user_));
    }
  }
}

TEST_F(SynchronizerTest, AnUploadFailureIsRecorded) {
  // Fills the bookkeeping with earlier values to show which of them a failure keeps.
  ASSERT_TRUE(db::UpdateSyncInfo(1, {"01/01/2026 10:00", "", "", "", 1}).ok());
  ASSERT_TRUE(db::StoreCloudLastUpdatedAt(1, "T0").ok());
  cloud_.Queue({500, "down"});
  doTheThing(Sync{user_, {}, 0, false, ""});
  // The time of the last good sync survives, the error time and text are filled in, and both the
  // stamp T0 and the full-sync mark are cleared.
  EXPECT_EQ(Bookkeeping(), (domains::CloudSyncInfo{"01/01/2026 10:00", "12/17/2026 16:45", "Could not upload account", "", 0}));
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"cloud_sync_started", "cloud_sync_completed"}));
  EXPECT_FALSE(HandedOver());
}

TEST_F(SynchronizerTest, ARefusedTokenRefreshLogsOutAndTellsTheFrontEndOnce) {
  // The 401 makes the synchronizer renew the token at the account service, whose invalid_grant
  // answer ends the login.
  cloud_.Queue({401, ""});
  account_.Queue({400, R"({"error":"invalid_grant"})"});
  doTheThing(Sync{user_, {}, 0, false, ""});
  EXPECT_FALSE(::models::user::Current().value.LoggedIn);
  EXPECT_EQ(EventNames(),
            (std::vector<std::string>{"cloud_sync_started", "cloud_logged_out", "cloud_sync_completed"}));
  EXPECT_EQ(Bookkeeping().LastSyncErrorMsg, "Could not upload account");
  // A second item queued while still logged in: the renewal finds no token,
  // so nothing more is pushed about the logout.
  cloud_.Queue({401, ""});
  events_.model().Clear();
  doTheThing(Sync{user_, {}, 0, false, ""});
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"cloud_sync_started", "cloud_sync_completed"}));
  EXPECT_EQ(account_.requests().size(), 1u);
}

TEST_F(SynchronizerTest, TheHandOverNeverWaitsAndKeepsTheLatestUser) {
  ::models::user::User a = user_, b = user_;
  a.Name = "first";
  b.Name = "second";
  NeedsUserConnectedDeviceRefreshChannel().Put(a);
  NeedsUserConnectedDeviceRefreshChannel().Put(b);  // would block with a channel of one
  auto taken = NeedsUserConnectedDeviceRefreshChannel().TakeFor(std::chrono::milliseconds(0));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->Name, "second");
  // The second user replaced the first instead of queuing behind it, so one take leaves the
  // channel empty.
  EXPECT_FALSE(HandedOver());
}

TEST_F(SynchronizerTest, AFloodOfRequestsIsServedToTheLast) {
  InitializeModule();
  // The counter may already include earlier items, so the wait below is for 60 more than this
  // value.
  std::uint64_t before = Handled();
  ::models::user::User loggedOut = user_;
  loggedOut.LoggedIn = false;  // handled at once, without requests
  std::thread producer([&] {
    for (int i = 0; i < 60; ++i) (void)AccountSynchronizer()->EnqueueMacroSync(loggedOut, std::to_string(i));
  });
  producer.join();
  // Joining the producer only proves that the items were queued; this waits until they have been
  // handled.
  EXPECT_TRUE(WaitForHandled(before + 60, std::chrono::seconds(30)));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST(SynchronizerClockTest, BookkeepingTimeFormat) {
  // The text is in local time, so the zone is pinned; tzset makes the C library pick up the
  // changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  // 1781708700 seconds are 20621 whole days, which lead to 17 June 2026, and 54300 seconds, which
  // are 15:05. The month comes first and the clock has 24 hours.
  EXPECT_EQ(LocalTimeText(1781708700), "06/17/2026 15:05");
}

}  // namespace
}  // namespace cloud::models::account

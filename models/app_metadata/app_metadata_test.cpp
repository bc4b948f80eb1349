/*
 * Runs the metadata start-up and its periodic job on the test's own thread, with recorders in
 * place of the cloud service, scheduler, task bar, log and outgoing events, while the key-value
 * store works on a temporary database. RunStartup hands its job to the capturing scheduler; a test
 * then calls that job by hand and looks at what reached the store, the front end, the task bar and
 * the log. The collaborators are installed process-wide, so the fixture puts them in before each
 * test and takes them out after it. Answers and failures must be set on the fake cloud before the
 * step that asks for them.
 */
#include "models/app_metadata/app_metadata.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/keyvalue_datastore/keyvalue_datastore.h"
#include "db/testdata/test_database.h"
#include "frontend/outgoing/recording_model.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"
#include "utils/localization/localization.h"
#include "utils/services.h"
#include "utils/taskbar/taskbar.h"
#include "utils/version/version.h"

namespace models::app_metadata {
namespace {

namespace kv = db::keyvalue_datastore;

// The cloud service as the metadata sees it: answers set by the test,
// requests counted.
class FakeCloud : public ICloudClient {
 public:
  base::Result<CloudAppUpdate> CheckForAppUpdate(const std::string& version) override {
    std::lock_guard lock(mu);
    // Recorded before the failure is decided, so a refused check still counts as asked.
    checked_versions.push_back(version);
    if (fail_check) return base::Error("connection refused");
    return answer;
  }
  base::Error PostInstallationInfo() override {
    std::lock_guard lock(mu);
    ++posts;
    // A default-constructed error means success. The post is counted either way, which lets a test
    // tell a refused post from one that was not made.
    return fail_post ? base::Error("post refused") : base::Error();
  }
  std::string AppUpdateCheckInterval() override { return interval; }

  std::mutex mu;
  CloudAppUpdate answer;
  bool fail_check = false;
  bool fail_post = false;
  std::string interval = "24h";
  std::vector<std::string> checked_versions;
  int posts = 0;
};

// Keeps the scheduled work so that the test runs it by hand.
class CapturingScheduler : public utils::IScheduler {
 public:
  // One-shot work is refused and not kept, so ScheduleEvery is the only source of entries in jobs.
  base::Error ScheduleAfter(utils::SchedulerFunc, std::string_view) override { return base::Error("unused"); }
  base::Error ScheduleEvery(utils::SchedulerFunc work, std::string_view duration) override {
    // Knows just the two texts the tests need instead of parsing durations. Others, such as
    // "soon", are refused before anything is recorded, so both vectors stay the same length and
    // share their indexes.
    if (duration != "24h" && duration != "1h") return base::Error::Format("time: invalid duration \"{}\"", duration);
    durations.emplace_back(duration);
    jobs.push_back(std::move(work));
    return {};
  }
  std::vector<std::string> durations;
  std::vector<utils::SchedulerFunc> jobs;
};

class RecordingTaskBar : public utils::taskbar::TaskBar {
 public:
  void Clear() override {}
  void DisplayNotification(const std::string& title, const std::string& text) override {
    // Joined with a bar so that one comparison covers title, text and number of notifications.
    notifications.push_back(title + "|" + text);
  }
  void SetDownloadUrl(const std::string& url) override { urls.push_back(url); }
  void SetShutdownAction(std::function<void()>) override {}
  void SetTaskBarStatus(utils::taskbar::TaskBarStatus) override {}
  std::vector<std::string> notifications;
  std::vector<std::string> urls;
};

class AppMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok()) << db_.error().message();
    folder_ = db::testing::MakeTempFolder();
    ::mkdir((folder_ + "/localization").c_str(), 0755);
    // The files are written before the configuration points at the folder and the modules are
    // initialised, so a module that reads them early finds them. 3.2.1 is the installed version
    // the tests expect.
    Write("/version.json", R"({"version": "3.2.1", "build": "77"})");
    // The placeholder stands twice in the text to show that each occurrence is replaced: with
    // 4.0.0 it becomes "4.0.0 is here; get 4.0.0 now".
    Write("/localization/en_US.json",
          R"({"locale": {"main": {"update": {"taskbarNotificationTitle": "Update ready",
              "taskbarNotificationText": "#VERSION# is here; get #VERSION# now"}}}})");
    Install({});
    utils::version::Initialize();
    utils::localization::Initialize();
    utils::localization::SetSupportedLocales([] { return base::Result<std::vector<std::string>>(std::vector<std::string>{"en_US"}); });
    // Kept for TearDown: the global is a plain pointer to a member of this fixture and would
    // dangle once the test object is gone.
    previous_scheduler_ = utils::Scheduler;
    utils::Scheduler = &scheduler_;
    // Must come before the test's own task starter is set, since it restores the defaults and
    // would undo it. It also clears the shown-once mark an earlier test may have left.
    ResetForTesting();
    SetCloudClient(cloud_);
    // Runs the notification inline, so it is recorded by the time the job returns and no test has
    // to wait.
    SetTaskStarterForTesting([](std::function<void()> work) { work(); });
    utils::taskbar::InstallTaskBar(taskbar_);
    logger::AddFilter("rec", logger::Level::kDebug, recording_);
  }
  void TearDown() override {
    logger::CloseAllFilters();
    utils::taskbar::InstallTaskBar(nullptr);
    utils::Scheduler = previous_scheduler_;
    utils::localization::SetSupportedLocales(nullptr);
    ResetForTesting();
    std::string command = "rm -rf '" + folder_ + "'";
    (void)std::system(command.c_str());
  }
  // Parses the flags into a fresh record through its fields and only then makes it the process's
  // configuration. A test may call it again to replace the one from SetUp; a failed parse leaves
  // the earlier one installed.
  void Install(const std::vector<std::string>& args) {
    config::ConfigStruct::Defaults d;
    d.data_path = folder_;
    d.install_path = folder_;
    d.lib_path = folder_;
    auto record = std::make_shared<config::ConfigStruct>(d);
    config::types::FlagSet flags("zel3core");
    auto fields = record->Fields();
    ASSERT_EQ(config::types::ParseFlags(fields, flags, args).outcome, config::types::FlagSet::Outcome::kOk);
    config::InstallConfigs(record);
  }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // next step reads it. An existing file is replaced; a missing folder is not created.
  void Write(const std::string& name, const std::string& text) { std::ofstream(folder_ + name) << text; }
  std::string Read(const std::string& name) {
    std::ifstream in(folder_ + name);
    // A missing file reads as an empty string, which then fails the comparison in the test.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (const auto& r : recording_->records()) {
      if (r.level == logger::Level::kError) out.push_back(r.message);
    }
    return out;
  }

  // Declared first, hence destroyed last: the database outlives the other members.
  db::testing::TempDatabase db_;
  std::string folder_;
  std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
  CapturingScheduler scheduler_;
  utils::IScheduler* previous_scheduler_ = nullptr;
  std::shared_ptr<RecordingTaskBar> taskbar_ = std::make_shared<RecordingTaskBar>();
  std::shared_ptr<logger::RecordingWriter> recording_ = std::make_shared<logger::RecordingWriter>();
  frontend::outgoing::ScopedRecordingModel outgoing_;
};

TEST_F(AppMetadataTest, AnIdentifierInTheFileIsStoredAndTheFileLeftAlone) {
  Write("/guid.json", R"({"guid":"11111111-2222-4333-8444-555555555555"})");
  RunStartup();
  EXPECT_EQ(kv::GetAppUUID().value, "11111111-2222-4333-8444-555555555555");
  // Compares the whole text, so even a rewrite with the same identifier in another layout would
  // fail.
  EXPECT_EQ(Read("/guid.json"), R"({"guid":"11111111-2222-4333-8444-555555555555"})");
  EXPECT_EQ(kv::GetAppVersion().value, "3.2.1");
  EXPECT_EQ(scheduler_.durations, std::vector<std::string>{"24h"});
}

TEST_F(AppMetadataTest, WithoutAnIdentifierANewOneIsStoredAndSaved) {
  RunStartup();
  std::string uuid = kv::GetAppUUID().value;
  // The pattern of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << uuid;
  EXPECT_EQ(Read("/guid.json"), "{\"guid\":\"" + uuid + "\"}");
}

TEST_F(AppMetadataTest, TheUpdateNoticeIsShownOnceAndEveryAnswerIsStoredAndPushed) {
  cloud_->answer = CloudAppUpdate{"https://example.invalid/dl", "4.0.0", true};
  RunStartup();
  ASSERT_EQ(scheduler_.jobs.size(), 1u);
  // Two calls stand for two elapsed intervals. Checks, posts and events come to two each, while
  // the notification and the download address reach the task bar once.
  scheduler_.jobs[0]();
  scheduler_.jobs[0]();
  EXPECT_EQ(cloud_->checked_versions, (std::vector<std::string>{"3.2.1", "3.2.1"}));
  EXPECT_EQ(cloud_->posts, 2);
  EXPECT_EQ(taskbar_->notifications, std::vector<std::string>{"Update ready|4.0.0 is here; get 4.0.0 now"});
  EXPECT_EQ(taskbar_->urls, std::vector<std::string>{"https://example.invalid/dl"});
  auto events = outgoing_.model().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Message(),
            R"({"event":"appUpdateRequired","data":{"download_url":"https://example.invalid/dl","new_version":"4.0.0","update_required":true}})");
  auto info = AppInfo();
  ASSERT_TRUE(info.ok()) << info.error.message();
  EXPECT_TRUE(info.value.UpdateRequired);
  EXPECT_EQ(info.value.UpdateVersion, "4.0.0");
  EXPECT_EQ(info.value.DownloadUrl, "https://example.invalid/dl");
  // The installed version stays apart from the offered one, 4.0.0, which is in UpdateVersion.
  EXPECT_EQ(info.value.Version, "3.2.1");
  EXPECT_TRUE(Errors().empty());
}

TEST_F(AppMetadataTest, AnAnswerWithoutRequiredUpdateIsStoredAndPushedWithoutNotice) {
  cloud_->answer = CloudAppUpdate{"u", "3.2.1", false};
  RunStartup();
  // Throws if nothing was scheduled, so the test fails cleanly instead of reading past the end.
  scheduler_.jobs.at(0)();
  EXPECT_TRUE(taskbar_->notifications.empty());
  EXPECT_EQ(outgoing_.model().events().size(), 1u);
  // The offered version is stored even though no update is required.
  EXPECT_EQ(kv::GetAppInfo().value.UpdateVersion, "3.2.1");
}

TEST_F(AppMetadataTest, AFailedCheckStillPostsAndBothAreLogged) {
  cloud_->fail_check = true;
  cloud_->fail_post = true;
  RunStartup();
  scheduler_.jobs.at(0)();
  EXPECT_EQ(cloud_->posts, 1);
  // The order shows that the check runs before the post and that its failure does not stop the
  // post.
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Error checking for app update: connection refused\r\n",
                                                 "Error posting installation info for app: post refused\r\n"}));
  EXPECT_TRUE(outgoing_.model().events().empty());
}

TEST_F(AppMetadataTest, AdminModeStoresTheVersionButNeverAsksTheCloud) {
  // Replaces the configuration before the start-up runs; the cloud client stays installed, so only
  // the flag can keep the job from being scheduled.
  Install({"-adminApisEnabled"});
  RunStartup();
  EXPECT_EQ(kv::GetAppVersion().value, "3.2.1");
  EXPECT_TRUE(scheduler_.jobs.empty());
  EXPECT_TRUE(cloud_->checked_versions.empty());
}

TEST_F(AppMetadataTest, WithoutACloudClientNothingIsScheduled) {
  SetCloudClient(nullptr);
  RunStartup();
  EXPECT_EQ(kv::GetAppVersion().value, "3.2.1");
  EXPECT_TRUE(scheduler_.jobs.empty());
  // A missing client is a normal state, not a failure, so nothing is logged.
  EXPECT_TRUE(Errors().empty());
}

TEST_F(AppMetadataTest, StartupFailuresAreLoggedAndEndTheTask) {
  cloud_->interval = "soon";
  RunStartup();
  EXPECT_EQ(Errors(), std::vector<std::string>{"Error scheduling app update check: time: invalid duration \"soon\"\r\n"});
  EXPECT_TRUE(scheduler_.jobs.empty());

  recording_->Clear();
  // A number where a text is expected makes reading the version fail. The interval is still
  // "soon", so a start-up that went on to scheduling would log a second error; the count of one
  // shows that it stopped.
  Write("/version.json", R"({"version": 3})");
  RunStartup();
  ASSERT_EQ(Errors().size(), 1u);
  // Zero from rfind with position 0 means "starts with"; the remainder is the reader's own message
  // and is left open.
  EXPECT_EQ(Errors()[0].rfind("Error checking for app update: ", 0), 0u);
}

TEST_F(AppMetadataTest, AppInfoCarriesTheDevicesOrTheirError) {
  SetDeviceMetadataSource([] {
    return base::Result<std::vector<domains::DeviceMetadata>>({domains::DeviceMetadata{7, "mouse", "Mouse", "1.0"}});
  });
  auto info = AppInfo();
  ASSERT_TRUE(info.ok());
  ASSERT_EQ(info.value.Devices.size(), 1u);
  EXPECT_EQ(info.value.Devices[0].Id, 7);
  // Replaces the first source. Its error becomes the error of the whole answer rather than an
  // empty device list.
  SetDeviceMetadataSource([] { return base::Result<std::vector<domains::DeviceMetadata>>(base::Error("no user")); });
  EXPECT_EQ(AppInfo().error.message(), "no user");
}

}  // namespace
}  // namespace models::app_metadata

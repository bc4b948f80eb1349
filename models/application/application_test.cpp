/*
 * Runs the application model against the test database, with the platform's part played by a fake
 * handler. SetUp puts a detector holding that handler in the global place where Create finds it,
 * and TearDown puts the former one back. The first test follows a name and path through clean-up,
 * the handler's answers and storage; the second links applications to configurations and reads the
 * links back through the db functions.
 */
#include "models/application/application.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/application.h"
#include "db/configuration.h"
#include "db/testdata/store_fixture.h"
#include "models/application/application_detector/application_handler.h"

namespace models::application {
namespace {

namespace detector = application_detector;

// Names and icons as a platform handler would give them.
class FakeHandler final : public detector::IApplicationHandler {
 public:
  base::Result<std::string> CreateApplicationIcon(const std::string& appName, const std::string&) override {
    // The error carries a usable path as well, so a test can tell whether the caller falls back on
    // the value of a failed Result.
    if (appName == "Iconless") return base::Result<std::string>("/icons/Iconless.png", base::Error("no icon"));
    return "/icons/" + appName + ".png";
  }
  base::Result<std::string> GetApplicationName(const std::string& defaultAppName, const std::string& path) override {
    if (path.find("unknown") != std::string::npos) return base::Result<std::string>(defaultAppName, base::Error("no"));
    // The blanks around the name are there to be trimmed: "Editor" must be stored as "Display
    // Editor".
    return "  Display " + defaultAppName + "\t";
  }
  void Start() override {}
};

// Gives the detector the job executor it takes, with every call doing nothing, so no device work
// starts from these tests.
class NoJobs final : public models::device::IJobExecutor {
 public:
  void DeviceConnected(std::int64_t) override {}
  void DeviceDisconnected(std::int64_t) override {}
  void SignalDevice(std::int64_t, bool) override {}
};

class ApplicationModelTest : public db::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // SetDetector hands back the detector it replaces, which is kept for TearDown.
    previous_ = detector::SetDetector(std::make_shared<detector::ApplicationDetector>(
        std::make_shared<FakeHandler>(), detector::DefaultStore(), detector::GameHooks{}, jobs_));
  }
  // Runs while jobs_ still exists, since members are destroyed after TearDown, and keeps the fake
  // from staying in place for later tests.
  void TearDown() override { detector::SetDetector(previous_); }

  NoJobs jobs_;
  std::shared_ptr<detector::ApplicationDetector> previous_;
};

TEST_F(ApplicationModelTest, CreateTakesTheHandlersNameAndIconAndFindsExistingPaths) {
  auto app = Create(1, "Editor", "  /Applications/Editor.app ");
  ASSERT_TRUE(app.ok()) << app.error.message();
  EXPECT_EQ(app.value.Name, "Display Editor");
  // The path was trimmed, put in lower case and stripped of ".app".
  EXPECT_EQ(app.value.Path, "/applications/editor");
  // The icon is named after "Editor", the name passed to Create, not after the display name.
  EXPECT_EQ(app.value.ImagePath, "/icons/Editor.png");

  // Failures of the handler are logged; the defaults it gave are used.
  auto iconless = Create(1, "Iconless", "/opt/unknown/iconless");
  ASSERT_TRUE(iconless.ok()) << iconless.error.message();
  EXPECT_EQ(iconless.value.Name, "Iconless");
  EXPECT_EQ(iconless.value.ImagePath, "/icons/Iconless.png");

  // The same path again: the stored application, unchanged.
  auto again = Create(1, "Other", "/applications/editor.app/Contents/MacOS/Editor");
  EXPECT_EQ(again.value, app.value);
  // Editor and Iconless; the third Create added nothing.
  EXPECT_EQ(ApplicationsForUser(1).value.size(), 2u);
  ASSERT_TRUE(Delete(app.value.Id).ok());
  EXPECT_EQ(ApplicationsForUser(1).value.size(), 1u);
}

TEST_F(ApplicationModelTest, AssociationsFollowTheConfigurationsDeviceAndItsDeletion) {
  auto app = Create(1, "Game", "/games/game");
  auto first = db::CreateMutableConfiguration("First", 1, 1, 0, "{}", "{}", 0, "", "");
  auto second = db::CreateMutableConfiguration("Second", 1, 1, 0, "{}", "{}", 0, "", "");
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(AssociateAppToConfig(app.value.Id, first.value).ok());
  ASSERT_TRUE(AssociateAppToConfig(app.value.Id, second.value).ok());  // the first one stays
  // The second call reported success without changing the link, so an ok result doesn't mean that
  // the given configuration is now the linked one.
  EXPECT_EQ(db::AssociatedConfigurationIdFor(app.value.Id, 1).value, first.value);

  EXPECT_EQ(AssociateAppToConfig(app.value.Id, "no-such-configuration").message(),
            "No results from FindConfigurationById");
  // The configuration is valid here, so the message must name the application.
  EXPECT_EQ(AssociateAppToConfig(0, second.value).message(), "Application not found: 0");

  ASSERT_TRUE(db::DeleteConfiguration(second.value).ok());
  // A deleted configuration is treated as unknown when linking, while the dissociation further
  // down still accepts it.
  EXPECT_EQ(AssociateAppToConfig(app.value.Id, second.value).message(), "No results from FindConfigurationById");
  ASSERT_TRUE(DissociateAppFromConfig(app.value.Id, first.value).ok());
  // An empty id means that no configuration is linked.
  EXPECT_EQ(db::AssociatedConfigurationIdFor(app.value.Id, 1).value, "");
  EXPECT_TRUE(DissociateAppFromConfig(app.value.Id, second.value).ok());  // deleted configurations too
  // An id that never existed is still an error, unlike that of a deleted configuration.
  EXPECT_EQ(DissociateAppFromConfig(app.value.Id, "no-such-configuration").message(),
            "No results from FindConfigurationById");
}

}  // namespace
}  // namespace models::application

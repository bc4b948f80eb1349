#include "models/application/application_detector/application_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/application.h"
#include "db/testdata/store_fixture.h"
#include "models/application/application_detector/application_handler_linux.h"
#include "models/configuration/testing.h"

namespace models::application::application_detector {
namespace {

namespace fs = std::filesystem;

// Records the deploy steps asked for; associations from a table of
// (application, device) → configuration id.
class RecordingModel final : public models::configuration::testing::ConfigurationModelStub {
 public:
  // Each lookup is recorded before it can fail, so an empty list proves that the model was not
  // asked. A missing association is a success with an empty string, distinct from the error given
  // for the failing device.
  base::Result<std::string> AssociatedConfigurationIdFor(std::int64_t appId, std::int64_t deviceId) override {
    std::lock_guard lock(mu);
    lookups.push_back(fmt::format("lookup {} {}", appId, deviceId));
    if (deviceId == failingDevice) return base::Error("lookup failed");
    auto it = associations.find({appId, deviceId});
    return it == associations.end() ? std::string() : it->second;
  }
  base::Error DeployConfiguration(const std::string& id, std::int64_t userId, std::int64_t lastDeployed) override {
    std::lock_guard lock(mu);
    deploys.push_back(fmt::format("deploy {} user {} mark {}", id, userId, lastDeployed));
    return {};
  }
  // Shares one list with DeployConfiguration, so a comparison also fixes the order of the two
  // kinds of deploy across devices.
  base::Error DeployLastDeployedIfActiveChanged(std::int64_t deviceId, std::int64_t userId) override {
    std::lock_guard lock(mu);
    deploys.push_back(fmt::format("last deployed to {} user {}", deviceId, userId));
    return {};
  }

  std::mutex mu;
  std::map<std::pair<std::int64_t, std::int64_t>, std::string> associations;
  // No device of the fixture has id -1, so lookups succeed unless a test sets this.
  std::int64_t failingDevice = -1;
  std::vector<std::string> lookups;
  std::vector<std::string> deploys;
};

class RecordingJobs final : public models::device::IJobExecutor {
 public:
  void DeviceConnected(std::int64_t) override {}
  void DeviceDisconnected(std::int64_t) override {}
  // Product id, then the poll flag as a word: 0x10001 with polling becomes "65537 true".
  void SignalDevice(std::int64_t productId, bool poll) override {
    std::lock_guard lock(mu);
    signals.push_back(fmt::format("{} {}", productId, poll));
  }
  std::mutex mu;
  std::vector<std::string> signals;
};

domains::Device MakeDevice(std::int64_t id, std::int64_t connected, bool persist) {
  domains::Device d;
  d.Id = id;
  d.ConnectedProductId = connected;
  d.PersistChanges = persist;
  return d;
}

// Gives each test its own folder, recorders and three connected devices. Tests run as user 1,
// whose devices the store lists in the order 1, 2, 3; the expected deploys follow that order.
class DetectorTest : public db::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/application-detector-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/icons");
    XdgFolders folders;
    // The search path stays empty, and the data and pixmap folders lie under the temporary root,
    // so programs installed on the machine cannot supply a title.
    folders.dataDirs = {root_ + "/data"};
    folders.pixmaps = root_ + "/pixmaps";
    handler_ = std::make_shared<LinuxApplicationHandler>([this] { return root_ + "/icons/"; }, folders);
    store_ = DefaultStore();
    // Devices 1 and 2 do not keep changes, device 3 does.
    store_.UserDevices = [](std::int64_t) -> base::Result<std::vector<domains::Device>> {
      return std::vector<domains::Device>{MakeDevice(1, 0x10001, false), MakeDevice(2, 0x10002, false),
                                          MakeDevice(3, 0x10003, true)};
    };
    store_.ConfigurationModel = [this] { return model_; };
    hooks_ = GameHooks{[this] { games_.push_back("csgo"); }, [this] { games_.push_back("dota2"); }};
  }
  void TearDown() override { fs::remove_all(root_); }

  // Built on request so that a test can first replace parts of store_; each new detector also
  // starts with an empty title.
  ApplicationDetector Detector() { return ApplicationDetector(handler_, store_, hooks_, jobs_); }

  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }

  std::string root_;
  std::shared_ptr<IApplicationHandler> handler_;
  DetectorStore store_;
  GameHooks hooks_;
  RecordingJobs jobs_;
  std::shared_ptr<RecordingModel> model_ = std::make_shared<RecordingModel>();
  std::vector<std::string> games_;
};

// The three property lists drop one key at a time, so each title comes from the next source in
// line; the last has just an identifier and falls back to the executable "foo". Paths outside a
// bundle, even without a folder, also give their last component.
TEST_F(DetectorTest, TheWindowTitleIsTheBundlesDisplayNameElseItsNameElseTheExecutable) {
  const std::string bundle = root_ + "/Applications/FooBar.app";
  const std::string executable = bundle + "/Contents/MacOS/foo";
  Write(executable, "");
  struct Case {
    std::string plist, title;
  };
  for (const Case& c : {Case{"<key>CFBundleDisplayName</key>\n<string>Foo Bar</string>\n"
                             "<key>CFBundleName</key>\n<string>FooBarName</string>",
                             "Foo Bar"},
                        Case{"<key>CFBundleName</key>\n<string>FooBarName</string>", "FooBarName"},
                        Case{"<key>CFBundleIdentifier</key>\n<string>com.example.foo</string>", "foo"}}) {
    Write(bundle + "/Contents/Info.plist", "<plist version=\"1.0\">\n<dict>\n" + c.plist + "\n</dict>\n</plist>\n");
    // A fresh detector per case keeps the title of the previous round from hiding a failure.
    auto detector = Detector();
    detector.ActiveApplicationPathChanged(executable, 7);
    EXPECT_EQ(detector.CurrentWindowTitle(), c.title) << c.plist;
  }
  auto detector = Detector();
  EXPECT_EQ(detector.CurrentWindowTitle(), "");
  detector.ActiveApplicationPathChanged("/usr/local/bin/tool", 7);
  EXPECT_EQ(detector.CurrentWindowTitle(), "tool");
  detector.ActiveApplicationPathChanged("tool-without-folder", 7);
  EXPECT_EQ(detector.CurrentWindowTitle(), "tool-without-folder");
}

TEST_F(DetectorTest, GameHooksRunForTheirExactExecutableNames) {
  auto detector = Detector();
  for (const std::string path : {"/games/csgo/csgo_osx", "/games/csgo/CSGO_OSX", "/games/csgo/Csgo_osx",
                                 "/games/csgo/csgo_osx2", "/games/dota/dota_osx", "/games/csgo_osx/run", "csgo_osx",
                                 "/steam/common/csgo/csgo_linux64", "/steam/common/dota 2 beta/game/bin/dota2",
                                 "/games/dota2x"}) {
    detector.ActiveApplicationPathChanged(path, 1);
  }
  // Five of the ten paths match: csgo_osx, dota_osx, the bare csgo_osx, csgo_linux64 and dota2.
  // Other letter case, a longer name such as csgo_osx2, and a folder called csgo_osx do not.
  EXPECT_EQ(games_, (std::vector<std::string>{"csgo", "dota2", "csgo", "csgo", "dota2"}));
}

TEST_F(DetectorTest, AKnownPathDeploysItsConfigurationUnmarkedAndStoresThePid) {
  auto app = db::FindOrCreateApplication(1, "Game", "/Applications/Game.app", "");
  ASSERT_TRUE(app.ok());
  model_->associations[{app.value.Id, 1}] = "game-config";
  auto detector = Detector();
  // This pid is above 2147483647, the largest signed 32-bit value, so it would come back negative
  // if it were narrowed on its way to the database.
  detector.ActiveApplicationPathChanged("/Applications/Game.app/Contents/MacOS/game", 4000000000u);

  EXPECT_EQ(db::GetLastPidForApplicationById(app.value.Id).value, 4000000000);
  EXPECT_EQ(jobs_.signals, (std::vector<std::string>{"65537 true", "65538 true", "65539 true"}));
  // Device 2 has no association and does not keep changes: its last
  // deployed configuration comes back; device 3 keeps what it has.
  EXPECT_EQ(model_->deploys,
            (std::vector<std::string>{"deploy game-config user 1 mark 0", "last deployed to 2 user 1"}));
}

TEST_F(DetectorTest, AnUnknownPathRestoresTheLastDeployedConfigurationWithoutLookingUpId0) {
  auto app = db::FindOrCreateApplication(1, "Game", "/Applications/Game.app", "");
  // A trap: if the unknown program were looked up as application 0, device 1 would get this
  // configuration. Device 3 keeps its changes and so appears in no deploy.
  model_->associations[{0, 1}] = "must-not-follow-unknown-applications";
  auto detector = Detector();
  detector.ActiveApplicationPathChanged("/usr/bin/unknown", 99);
  EXPECT_TRUE(model_->lookups.empty());
  EXPECT_EQ(model_->deploys, (std::vector<std::string>{"last deployed to 1 user 1", "last deployed to 2 user 1"}));
  EXPECT_EQ(db::GetLastPidForApplicationById(app.value.Id).value, 0);
  EXPECT_EQ(Count("select count(*) from applications where last_pid != 0"), 0);
}

// Device 1 gets neither a configuration nor its last deployed one when its lookup fails, while
// device 2 is still handled. With no current user, later reports send no signals and leave the
// stored pid at 5, not 6.
TEST_F(DetectorTest, AFailedLookupSkipsItsDeviceAndNoCurrentUserEndsTheReaction) {
  auto app = db::FindOrCreateApplication(1, "Game", "/games/game", "");
  model_->failingDevice = 1;
  auto detector = Detector();
  detector.ActiveApplicationPathChanged("/games/game", 5);
  EXPECT_EQ(model_->deploys, (std::vector<std::string>{"last deployed to 2 user 1"}));

  model_->deploys.clear();
  jobs_.signals.clear();
  Exec("update users set current = 0");
  detector.ActiveApplicationPathChanged("/games/game", 6);
  detector.ActiveApplicationChanged("Game");
  EXPECT_TRUE(jobs_.signals.empty());
  EXPECT_TRUE(model_->deploys.empty());
  EXPECT_EQ(db::GetLastPidForApplicationById(app.value.Id).value, 5);
  EXPECT_EQ(detector.CurrentWindowTitle(), "game");  // the title is set before the user is read
}

// The association belongs to device 3, which keeps its changes: that setting prevents the return
// to the last deployed configuration, but not the deploy of an associated one.
TEST_F(DetectorTest, AnApplicationKnownByNameDeploysWithoutTitleOrPid) {
  auto app = db::FindOrCreateApplication(1, "Game", "/games/game", "");
  model_->associations[{app.value.Id, 3}] = "game-config";
  auto detector = Detector();
  detector.ActiveApplicationChanged("Game");
  EXPECT_EQ(model_->deploys,
            (std::vector<std::string>{"last deployed to 1 user 1", "last deployed to 2 user 1",
                                      "deploy game-config user 1 mark 0"}));
  EXPECT_EQ(detector.CurrentWindowTitle(), "");
  EXPECT_EQ(jobs_.signals.size(), 3u);
}

TEST_F(DetectorTest, TheCEntryPointsReachTheProcessWideDetectorWithPid0) {
  auto app = db::FindOrCreateApplication(1, "Game", "/games/game", "");
  // A nonzero pid beforehand makes the later 0 evidence of a write by the path entry point, not
  // just the initial value.
  db::UpdateApplicationWithPID(app.value.Id, 77);
  model_->associations[{app.value.Id, 1}] = "game-config";
  auto previous = SetDetector(std::make_shared<ApplicationDetector>(handler_, store_, hooks_, jobs_));
  currentActiveApplicationPathChanged("/games/game");
  EXPECT_EQ(CurrentWindowTitle(), "game");
  EXPECT_EQ(db::GetLastPidForApplicationById(app.value.Id).value, 0);
  currentActiveApplicationChanged("Game");
  ext_currentActiveApplicationPathChanged(nullptr);
  // The installed detector uses this fixture's recorders, so the previous one goes back before the
  // fixture is destroyed. The checks above are EXPECTs, which let the test run on to this line.
  SetDetector(previous);
  EXPECT_EQ(model_->deploys[0], "deploy game-config user 1 mark 0");
  // One deploy comes from the path and one from the name; the null path adds none.
  EXPECT_EQ(std::count(model_->deploys.begin(), model_->deploys.end(), "deploy game-config user 1 mark 0"), 2);
}

TEST_F(DetectorTest, WithoutAConfigurationModelNothingIsDeployed) {
  // The model is null here, yet the three devices are still signalled.
  store_.ConfigurationModel = [] { return std::shared_ptr<models::configuration::IConfigurationModel>(); };
  auto detector = Detector();
  detector.ActiveApplicationPathChanged("/usr/bin/x", 1);
  EXPECT_EQ(jobs_.signals.size(), 3u);
  EXPECT_TRUE(model_->deploys.empty());
}

// Four threads make 300 reports each while the user lookup fails. The two names differ in length,
// 13 and 6 characters, so a title mixed from both would match neither. Each thread reads after its
// own report, so an empty title is a failure too.
TEST_F(DetectorTest, OverlappingReportsLeaveOneWholeTitle) {
  store_.CurrentUserId = []() -> base::Result<std::int64_t> { return base::Error("no user in this test"); };
  auto detector = Detector();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&detector, i] {
      for (int n = 0; n < 300; ++n) {
        detector.ActiveApplicationPathChanged(i % 2 ? "/usr/bin/first-program" : "/usr/bin/second", 1);
        const std::string title = detector.CurrentWindowTitle();
        EXPECT_TRUE(title == "first-program" || title == "second") << title;
      }
    });
  }
  for (auto& t : threads) t.join();
}

// With nested bundles the innermost one is expected. A path ending in a slash has no executable
// name, and a program outside a bundle has an empty bundle path.
TEST(DetectorPathsTest, ExecutableAndBundlePaths) {
  struct Case {
    std::string path, executable, bundle;
  };
  for (const Case& c : {Case{"/Applications/FooBar.app/Contents/MacOS/foo", "foo", "/Applications/FooBar.app"},
                        Case{"/Applications/Outer.app/Contents/Inner.app/Contents/MacOS/in", "in",
                             "/Applications/Outer.app/Contents/Inner.app"},
                        Case{"/usr/local/bin/tool", "tool", ""}, Case{"tool", "tool", ""},
                        Case{"/folder/", "", ""}}) {
    EXPECT_EQ(ExecutableName(c.path), c.executable) << c.path;
    EXPECT_EQ(BundlePath(c.path), c.bundle) << c.path;
  }
}

}  // namespace
}  // namespace models::application::application_detector

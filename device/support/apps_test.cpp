// Companion applications: the forms that declare them, the registry, the
// status rules under this platform's registry and pipe stubs, the pipe
// message, and starting and stopping a real program from the install folder.
#include "device/support/apps.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "device/support/device_io.h"
#include "device/support/language_testing.h"
#include "device/support/runtime.h"
#include "ostrum/environment.h"
#include "ostrum/printer.h"
#include "ostrum/symbols.h"
#include "utils/services.h"
#include "utils/stubs.h"

namespace device::support {
namespace {

namespace fs = std::filesystem;
using testing::Evaluate;
using testing::MustRun;

// Drives application declarations from their textual forms to a running process. Tests evaluate
// `app` forms, fetch the declaration by id with GetAppWithID, then check it or pass it to the
// status, serialisation and settings calls. The declarations land in the process-wide `__APPS__`,
// so the tests that declare successfully keep to separate ids (7 to 9, 20 to 24, 30, 40 to 42).
// The last test also needs APP_INSTALL_PATH bound to its temporary folder before it starts
// anything.
class AppsTest : public ::testing::Test {
 protected:
  // The stubs are static because the global pointers go on referring to them after the fixture is
  // gone. They are installed only into null pointers, so a service set earlier stays in place.
  void SetUp() override {
    testing::InitializeLanguage();
    static utils::PipeStubModel pipes;
    static utils::RegistryStubModel registry;
    if (utils::PipeCmd == nullptr) utils::PipeCmd = &pipes;
    if (utils::Registry == nullptr) utils::Registry = &registry;
  }
};

TEST_F(AppsTest, FormErrors) {
  struct Row {
    const char* text;
    const char* error;
  };
  // The require-device and start-delay rows have no structure either, yet expect the argument's
  // own error: the body is evaluated before the check for a structure or pipe. In the last two
  // rows the device form is complete, so the second form runs outside any app.
  const std::vector<Row> rows = {
      {R"((app 7 "x"))", "App must have at least one structure/pipe"},
      {R"((app 7 'x (struct s (field a uint8))))", "App name must be a string but was a Symbol"},
      {R"((app "7" "x" (struct s (field a uint8))))", "App ID must be an integer but was a String"},
      {R"((app 7 "x" (require-device '(1 "a"))))", "require-device list must contain numbers but contained a String"},
      {R"((app 7 "x" (require-device "a")))", "require-device argument must be a number or list of numbers but was a String"},
      {R"((app 7 "x" (start-delay "a")))", "start-delay must have a number as the first argument"},
      {R"((registry-get string "k" "v"))", "Windows Registry functions not supported on Darwin"},
      {R"((registry-get dword "k" "v"))", "registry-get has unknown type 'dword'"},
      {R"((registry-get string 1 "v"))", "registry-get requires a string key and a string value name"},
      {R"((device (list 1234500) (usage 1)) (start-delay 5))", "start-delay can only be used inside an app form"},
      {R"((device (list 1234500) (usage 1)) (software-url "u"))", "software-url can only be used inside an app form"},
  };
  for (const Row& row : rows) {
    testing::Outcome outcome = Evaluate(row.text);
    EXPECT_FALSE(outcome.aborted) << row.text;
    EXPECT_EQ(outcome.error, row.error) << row.text;
  }
}

TEST_F(AppsTest, DeclarationsAndTheRegistry) {
  // The id 7.9 is cut to 7, and the stray 5 and string in the body are accepted. The keys go from
  // (7) to (8 7), and the redeclared 7 keeps its place; had 7.9 been rounded to 8, the order would
  // be (7 8).
  MustRun(R"((app 7.9 "first" (struct s (field a uint8)) 5 "ignored"))");
  MustRun(R"((app 8 "other" (struct s (field a uint8))))");
  MustRun(R"((app 7 "second" (struct s (field a uint8)) (require-device '(4660 4661)) (require-device 4662)))");
  AppDeclaration* app = GetAppWithID(7);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->name(), "second");
  // The second require-device replaces the list of the first, so 4660 and 4661 are gone.
  EXPECT_EQ(app->RequireDevicePIDs, (GcVector<std::uint32_t>{4662}));
  EXPECT_NE(app->GetExpandedStructureNamed("s"), nullptr);
  // One pair for 7, at the position of the first declaration.
  EXPECT_EQ(ostrum::String(MustRun("(map car __APPS__)")).find("(8 7"), 0u)
      << ostrum::String(MustRun("(map car __APPS__)"));
  MustRun(R"((app 9 "both" (struct s (field a uint8)) (require-device '(4660 4661 4660))))");
  // The result has one entry per matching list element, not per application: 4660 stands twice in
  // the list of 9, so 9 comes back twice.
  EXPECT_EQ(GetAppsWithDevicePID(4660), (std::vector<std::uint32_t>{9, 9}));
  EXPECT_EQ(GetAppsWithDevicePID(4661), (std::vector<std::uint32_t>{9}));
}

TEST_F(AppsTest, StatusUnderTheStubs) {
  MustRun(R"((app 20 "free" (struct s (field a uint8))))");
  MustRun(R"((app 21 "keyed" (struct s (field a uint8)) (require-registry "HKLM\\Soft\\x")))");
  MustRun(R"((app 22 "card" (struct s (field a uint8)) (device-card-app "a" (car '("b")) (no-such-function)))))");
  // The card is the joined text of its forms: "a" and the evaluated car give "ab", while the form
  // that fails adds nothing and does not spoil the declaration.
  MustRun(R"((app 23 "url" (struct s (field a uint8)) (software-url "https://example.invalid/get") (device-card-app "a")))");
  MustRun(R"((app 24 "needs" (struct s (field a uint8)) (require-device 999888)))");
  struct Row {
    std::int64_t id;
    bool connected;
    const char* url;
    const char* card;
  };
  // Id 25 is never declared and must give the default status, not an error. Row 23 expects the
  // text null for a card whose only form is "a".
  for (const Row& row : {Row{20, true, "", ""}, Row{21, false, "", ""}, Row{22, true, "", "ab"},
                         Row{23, true, "https://example.invalid/get", "null"}, Row{24, false, "", ""},
                         Row{25, false, "", ""}}) {
    AppStatus status = GetAppStatus(row.id);
    EXPECT_EQ(status.connected, row.connected) << row.id;
    EXPECT_EQ(status.update_url, row.url) << row.id;
    EXPECT_EQ(status.device_card, row.card) << row.id;
  }
  // No registry key is ever present: nothing is newly installed.
  EXPECT_TRUE(GetNewInstalledApps().empty());
}

TEST_F(AppsTest, PipeMessages) {
  MustRun(R"((app 30 "piped" (struct six (unaligned) (field a uint16) (field b uint32)) (pipe six "\\\\.\\pipe\\six")
                            (pipe lonely "lonely")))");
  AppDeclaration* app = GetAppWithID(30);
  ASSERT_NE(app, nullptr);
  // The fields are unaligned, so the payload is 2 + 4 = 6 bytes, and the length word in front
  // counts only those. The value 258 is 0x0102, stored low byte first as 2, 1.
  auto message = SerializeAppSettings(app, "six", MustRun(R"('(("a" . 258) ("b" . 1)))"));
  ASSERT_TRUE(message.ok()) << message.error.message();
  EXPECT_EQ(message.value.first, "\\\\.\\pipe\\six");
  EXPECT_EQ(message.value.second, (std::vector<std::uint8_t>{6, 0, 0, 0, 2, 1, 1, 0, 0, 0}));
  // The pipe is looked up before the structure: "lonely" has a pipe and fails on its structure,
  // "none" already fails on the pipe.
  EXPECT_EQ(SerializeAppSettings(app, "lonely", nullptr).error.message(), "Can't find structure for lonely");
  EXPECT_EQ(SerializeAppSettings(app, "none", nullptr).error.message(), "Can't find pipe for none");
  // Not running: the settings are dropped.
  EXPECT_TRUE(WriteToApp(app, R"({"six":{"a":1,"b":2}})").ok());
}

// A file that cannot be opened gives an empty string, so callers wait for the file first.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits, boundedly, until the predicate holds.
template <typename F>
bool Eventually(F&& f) {
  // The steady clock keeps the ten-second limit unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(AppsTest, StartsFromTheInstallFolderOnceAndStopsWithoutAZombie) {
  std::string pattern = (fs::temp_directory_path() / "zel-apps.XXXXXX").string();
  // mkdtemp replaces the X characters in place, hence the writable string rather than a literal.
  fs::path install = ::mkdtemp(pattern.data());
  {
    // The inner scope closes the script before it is run; Unix systems may refuse to execute a
    // file still open for writing.
    std::ofstream script(install / "companion.sh");
    // The rename makes both lines appear at once, so a reader that sees `started` never finds half
    // of it. The exec keeps the shell's process number, so the number written stays that of the
    // running sleep.
    script << "#!/bin/sh\npwd > started.tmp\necho $$ >> started.tmp\nmv started.tmp started\nexec sleep 60\n";
  }
  fs::permissions(install / "companion.sh", fs::perms::owner_all);
  ostrum::Global->BindTo(ostrum::Intern("APP_INSTALL_PATH"), ostrum::MakeStringCell(install.string()));
  MustRun(R"((app 40 "companion.sh" (struct s (field a uint8)) (pipe s "p")))");
  // Names outside the install folder are accepted by the form and refused only at the start, which
  // the loop at the end relies on.
  MustRun(R"((app 41 "../companion.sh" (struct s (field a uint8))))");
  MustRun(R"((app 42 "/bin/sh" (struct s (field a uint8))))");
  AppDeclaration* app = GetAppWithID(40);
  ASSERT_NE(app, nullptr);
  const fs::path before = fs::current_path();

  // A settings write to the application's id reaches the application.
  EXPECT_TRUE(WriteToDevice(40, R"({"running":1})", false).ok());
  EXPECT_TRUE(app->Running());
  ASSERT_TRUE(Eventually([&] { return fs::exists(install / "started"); }));
  std::istringstream started(Slurp(install / "started"));
  std::string folder;
  pid_t pid = 0;
  started >> folder >> pid;
  // Both sides are made canonical because the temporary folder may be reached through a symbolic
  // link.
  EXPECT_EQ(fs::canonical(folder), fs::canonical(install));
  EXPECT_EQ(fs::current_path(), before);
  // Started once: a second start is nothing, settings reach the (stub) pipe.
  fs::remove(install / "started");
  // `running` stands last in the text but is handled first; the application already runs, so
  // nothing is started. The pipe error then proves that the settings were not dropped.
  EXPECT_EQ(WriteToApp(app, R"({"s":{"a":1},"running":1})").message(),
            "Error writing s for (): PipeCmd.Write not implemented on Darwin");
  EXPECT_FALSE(fs::exists(install / "started"));
  // JSON true is not the number 1: this write is expected to stop the application.
  EXPECT_TRUE(WriteToApp(app, R"({"running":true})").ok());
  EXPECT_FALSE(app->Running());
  // Killed and collected: the number is gone, not left as a zombie.
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; })) << pid;

  for (std::uint32_t id : {41u, 42u}) {
    base::Error refused = GetAppWithID(id)->RunApplication(true);
    EXPECT_NE(refused.message().find("the name must be a path inside the install folder"), std::string::npos)
        << refused.message();
  }
  // The error code overload keeps a failed clean-up from throwing out of the test.
  std::error_code ignored;
  fs::remove_all(install, ignored);
}

}  // namespace
}  // namespace device::support

// End to end: the project installed with `cmake --install` into a temporary
// prefix, the installed service started for a user whose folders are
// temporary too, and the installed ZELNextUninstaller run on it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mac/uninstaller/uninstaller_testing.h"

namespace mac::uninstaller {
namespace {

namespace fs = std::filesystem;
using testing::Exists;
using testing::Outcome;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

#ifndef ZEL_CMAKE_COMMAND
#define ZEL_CMAKE_COMMAND "cmake"
#endif

// True when something accepts connections at "host:port".
bool Answers(const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  ::close(fd);
  return connected;
}

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = root_.path() / "prefix";
    home_ = root_.path() / "home";
    data_ = home_ / ".local/share/zel3core";
    system_ = root_.path() / "system";
    fs::create_directories(home_);
    env_ = {{"HOME", home_.string()},
            {"XDG_DATA_HOME", ""},
            {"XDG_CONFIG_HOME", ""},
            {"APP_DATA_PATH", ""},
            {"ZEL_SYSTEM_ROOT", system_.string()}};
  }

  void TearDown() override {
    if (service_ > 0) {
      ::kill(service_, SIGKILL);
      testing::Wait(service_);
    }
  }

  void Install() {
    Outcome outcome = testing::Run(
        {ZEL_CMAKE_COMMAND, "--install", testing::BuildTree().string(), "--prefix", prefix_.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    ASSERT_NO_FATAL_FAILURE(ReadManifest());
  }

  void ReadManifest() {
    manifest_ = ManifestLines();
    ASSERT_GT(manifest_.size(), 5u);
    ASSERT_EQ(manifest_.front(), prefix_.string());
  }

  // Copies the folder as it stands (modes and links too): the installed
  // files name their prefix, so a copy of an installation works only put
  // back where it was.
  static void CopyTree(const fs::path& from, const fs::path& to) {
    Outcome outcome = testing::Run({"/bin/cp", "-a", "--", from.string(), to.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
  }

  std::vector<std::string> ManifestLines() const {
    std::istringstream text(ReadFile(prefix_ / "libexec/zel3/uninstall.manifest"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  Outcome Uninstall(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {(prefix_ / "libexec/zel3/ZELNextUninstaller").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testing::Run(argv, env_);
  }

  // Starts the installed service the way the systemd unit does, and waits
  // until it serves at the address it published.
  void StartService() {
    service_ = testing::Start({(prefix_ / "libexec/zel3/zel3core-session").string()}, env_,
                              root_.path() / "service.out", root_.path() / "service.err");
    ASSERT_GT(service_, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string props = ReadFile(data_ / "coreProps.json");
      std::size_t at = props.find("127.0.0.1:");
      if (at != std::string::npos && Answers(props.substr(at, props.find('"', at) - at))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the installed service did not start: " << ReadFile(root_.path() / "service.err");
  }

  // The installation at prefix_ carries the device descriptions: its
  // service, started by its session script on the repository's simulated
  // devices, binds both. Uninstalled, it leaves the user's data folder as it
  // was.
  void ExpectTheServiceBindsTheSimulatedDevicesAndTheUninstallKeepsTheData() {
    for (const char* installed : {"share/zel3/deviceSpecifications/sim_mouse.device",
                                  "share/zel3/lisp/zel_support.lsp", "share/zel3/version.json",
                                  "share/zel3/localization/en_US.json",
                                  "share/systemd/user/zel3core.service"}) {
      EXPECT_TRUE(fs::exists(prefix_ / installed)) << installed;
    }
    env_["ZEL_HID_SCENARIO"] =
        (fs::path(ZEL_PACKAGE_DIR).parent_path().parent_path() / "packaging/sim_scenario.json").string();
    ASSERT_NO_FATAL_FAILURE(StartService());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadFile(root_.path() / "service.out").find("devices bound") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ReadFile(root_.path() / "service.out"), "2 devices bound (simulated bus)\n");
    ::kill(service_, SIGTERM);
    EXPECT_EQ(ServiceStatus(), 0);
    const std::vector<std::string> data = Tree(data_);

    Outcome outcome = Uninstall({"--yes"});
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(Remaining(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(prefix_)) << outcome.out;
    EXPECT_EQ(outcome.out.find("Left behind"), std::string::npos) << outcome.out;
    EXPECT_EQ(Tree(data_), data);
  }

  int ServiceStatus() {
    int status = testing::Wait(service_);
    service_ = 0;
    return status;
  }

  // The manifest's files that are still there.
  std::vector<std::string> Remaining() const {
    std::vector<std::string> left;
    for (std::size_t i = 1; i < manifest_.size(); ++i) {
      if (Exists(manifest_[i])) left.push_back(manifest_[i]);
    }
    return left;
  }

  // Everything under the folder, relative to it, sorted.
  static std::vector<std::string> Tree(const fs::path& folder) {
    std::vector<std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      entries.push_back(entry.path().lexically_relative(folder).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  TempFolder root_;
  fs::path prefix_, home_, data_, system_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> manifest_;
  pid_t service_ = 0;
};

TEST_F(UninstallTest, EndsTheServiceAndRemovesOnlyWhatTheInstallWrote) {
  ASSERT_NO_FATAL_FAILURE(Install());
  // The install wrote no file outside the prefix, and the service writes
  // nothing under it.
  for (std::size_t i = 1; i < manifest_.size(); ++i) {
    EXPECT_EQ(manifest_[i].rfind(prefix_.string() + "/", 0), 0u) << manifest_[i];
  }
  const fs::path foreign = prefix_ / "share/zel3/notes/mine.txt";
  WriteFile(foreign, "kept\n", 0644);
  const fs::path autostart = home_ / ".config/autostart/zel3core.desktop";
  WriteFile(autostart, "[Desktop Entry]\nExec=\"" + prefix_.string() + "/bin/zel3core\" -auto\n", 0644);
  const fs::path udev = system_ / "etc/udev/rules.d/70-zel-hid.rules";
  const fs::path modules = system_ / "etc/modules-load.d/zel3.conf";
  WriteFile(udev, "# rules\n", 0644);
  WriteFile(modules, "uinput\n", 0644);

  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(fs::exists(data_ / "db/zel3core.sqlite"));
  Outcome outcome = Uninstall({"--yes"});
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(ServiceStatus(), 0);
  EXPECT_EQ(Remaining(), std::vector<std::string>());
  // Only the foreign file and its folders are left: the folders the install
  // made are gone, and the service wrote nothing under the prefix.
  EXPECT_EQ(Tree(prefix_), (std::vector<std::string>{"share", "share/zel3", "share/zel3/notes",
                                                      "share/zel3/notes/mine.txt"}));
  EXPECT_TRUE(fs::exists(data_ / "db/zel3core.sqlite"));
  EXPECT_FALSE(Exists(autostart));
  if (::geteuid() == 0) {
    EXPECT_FALSE(Exists(udev));
    EXPECT_FALSE(Exists(modules));
  } else {
    EXPECT_TRUE(Exists(udev));
    EXPECT_NE(outcome.out.find("sudo rm -f '" + udev.string() + "' '" + modules.string() + "'"), std::string::npos)
        << outcome.out;
  }

  // Installed again, and removed with the user's data this time.
  ASSERT_NO_FATAL_FAILURE(Install());
  outcome = Uninstall({"--yes", "--purge"});
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(Remaining(), std::vector<std::string>());
  EXPECT_FALSE(Exists(data_));
  EXPECT_TRUE(fs::exists(home_ / ".local/share"));
  EXPECT_EQ(Tree(prefix_), (std::vector<std::string>{"share", "share/zel3", "share/zel3/notes",
                                                      "share/zel3/notes/mine.txt"}));
}

// The installed tree carries the device descriptions: the installed
// service, started by its session script on the repository's simulated
// devices, binds both. Uninstalled, it leaves the user's data folder as it
// was.
// The installed tree carries the device descriptions.
TEST_F(UninstallTest, TheInstalledServiceBindsTheSimulatedDevices) {
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_NO_FATAL_FAILURE(ExpectTheServiceBindsTheSimulatedDevicesAndTheUninstallKeepsTheData());
}

// scripts/test installs from its release tree when only scripts/run's
// programs have been built, so that the install has to build the rest
// itself, and names the prefix here. That installation gets the same
// checks, then the same again removed with --purge. The prefix is left as
// it was handed over.
TEST_F(UninstallTest, AnInstallFromATreeWithOnlyTheRunScriptsProgramsWorksAndUninstalls) {
  const char* given = std::getenv("ZEL_INSTALLED_PREFIX");
  if (given == nullptr || *given == '\0') {
    GTEST_SKIP() << "ZEL_INSTALLED_PREFIX names no installation (scripts/test sets it for its release tree)";
  }
  prefix_ = given;
  ASSERT_NO_FATAL_FAILURE(ReadManifest());
  const fs::path copy = root_.path() / "installed-copy";
  ASSERT_NO_FATAL_FAILURE(CopyTree(prefix_, copy));
  ASSERT_NO_FATAL_FAILURE(ExpectTheServiceBindsTheSimulatedDevicesAndTheUninstallKeepsTheData());

  ASSERT_NO_FATAL_FAILURE(CopyTree(copy, prefix_));
  ASSERT_TRUE(fs::exists(data_ / "db/zel3core.sqlite"));
  Outcome outcome = Uninstall({"--yes", "--purge"});
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(Remaining(), std::vector<std::string>());
  EXPECT_FALSE(fs::exists(prefix_)) << outcome.out;
  EXPECT_FALSE(Exists(data_));
  EXPECT_TRUE(fs::exists(home_ / ".local/share"));
  ASSERT_NO_FATAL_FAILURE(CopyTree(copy, prefix_));
}

// Run directly, the installed zel3core would have the prefix as its data
// folder: it stops before writing anything and names the session script.
TEST_F(UninstallTest, TheInstalledServiceRunDirectlyWritesNothingIntoThePrefix) {
  ASSERT_NO_FATAL_FAILURE(Install());
  const std::vector<std::string> installed = Tree(prefix_);
  Outcome outcome = testing::Run({(prefix_ / "bin/zel3core").string()}, env_);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("start it with " + (prefix_ / "libexec/zel3/zel3core-session").string()),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(Tree(prefix_), installed);
  EXPECT_FALSE(Exists(data_));
}

// A zel3core run with the prefix as its data folder wrote there; the
// uninstaller leaves those files and says which.
TEST_F(UninstallTest, WhatTheInstallDidNotWriteIsReportedAsLeftBehind) {
  ASSERT_NO_FATAL_FAILURE(Install());
  WriteFile(prefix_ / "coreProps.json", "{}\n", 0644);
  WriteFile(prefix_ / "share/zel3/deviceSpecifications/mine.device", "(define mine 1)\n", 0644);
  Outcome outcome = Uninstall({"--yes"});
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("Left behind (not written by the installation):\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("  " + (prefix_ / "coreProps.json").string() + "\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("  " + (prefix_ / "share/zel3/deviceSpecifications/mine.device").string() + "\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_TRUE(fs::exists(prefix_ / "coreProps.json"));
}

TEST_F(UninstallTest, DryRunAndUnconfirmedRunsRemoveNothing) {
  ASSERT_NO_FATAL_FAILURE(Install());
  // Another installation's start-at-login entry is not this one's to remove.
  const fs::path autostart = home_ / ".config/autostart/zel3core.desktop";
  WriteFile(autostart, "[Desktop Entry]\nExec=\"/opt/elsewhere/bin/zel3core\" -auto\n", 0644);
  fs::create_directories(data_);
  Outcome outcome = Uninstall({"--dry-run", "--purge"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("Would remove the data folder " + data_.string() + "\n"), std::string::npos);
  EXPECT_EQ(outcome.out.find("start-at-login"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("Would remove " + (prefix_ / "bin/zel3core").string() + "\n"), std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("Would remove " + (prefix_ / "libexec/zel3/uninstall.manifest").string() + "\n"),
            std::string::npos);

  // Standard input is no terminal: without --yes nothing may go.
  outcome = Uninstall({});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err,
            "No terminal to ask for confirmation: nothing was removed. Run with --yes to uninstall without asking.\n");

  outcome = Uninstall({"--force"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err.rfind("Unknown option: --force\n", 0), 0u) << outcome.err;
  EXPECT_EQ(Remaining().size(), manifest_.size() - 1);
  EXPECT_TRUE(fs::exists(autostart));
  EXPECT_TRUE(fs::exists(data_));
}

// At a terminal the uninstaller asks; only a yes removes anything.
TEST_F(UninstallTest, AsksOnTheTerminal) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) gives the uninstaller a terminal";
  ASSERT_NO_FATAL_FAILURE(Install());
  auto at_terminal = [&](const std::string& answers) {
    const std::string command = "printf '" + answers + "' | /usr/bin/script -qec '" +
                                (prefix_ / "libexec/zel3/ZELNextUninstaller").string() + " --purge' /dev/null";
    return testing::Run({"/bin/sh", "-c", command}, env_);
  };
  fs::create_directories(data_);
  Outcome outcome = at_terminal("n\\n");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.out.find("Remove zel3core installed in " + prefix_.string() + "? [y/N] Nothing was removed."),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(Remaining().size(), manifest_.size() - 1);

  outcome = at_terminal("y\\nn\\n");
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_NE(outcome.out.find("Also remove all of zel3core's data in " + data_.string() + "? [y/N]"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(Remaining(), std::vector<std::string>());
  EXPECT_TRUE(fs::exists(data_));
}

// An edited manifest cannot make the uninstaller remove what lies outside
// the prefix, by name, by "..", or through a symbolic link to a folder.
TEST_F(UninstallTest, ManifestLinesOutsideThePrefixAreReportedAndSkipped) {
  ASSERT_NO_FATAL_FAILURE(Install());
  const fs::path outside = root_.path() / "outside/precious.txt";
  const fs::path escaping = root_.path() / "outside/escaping.txt";
  const fs::path through = root_.path() / "outside/through.txt";
  for (const fs::path& path : {outside, escaping, through}) WriteFile(path, "keep\n", 0644);
  fs::create_directory_symlink(root_.path() / "outside", prefix_ / "share/zel3/door");
  // A listed file that has become a symbolic link goes as a link.
  const fs::path linked = root_.path() / "outside/linked.txt";
  WriteFile(linked, "keep\n", 0644);
  fs::remove(prefix_ / "bin/ostrum");
  fs::create_symlink(linked, prefix_ / "bin/ostrum");
  const std::vector<std::string> edited = {
      outside.string(),
      (prefix_ / "share/../../outside/escaping.txt").string(),
      (prefix_ / "share/zel3/door/through.txt").string(),
  };
  std::string text = ReadFile(prefix_ / "libexec/zel3/uninstall.manifest");
  for (const std::string& line : edited) text += line + "\n";
  WriteFile(prefix_ / "libexec/zel3/uninstall.manifest", text, 0644);

  Outcome outcome = Uninstall({"--yes"});
  EXPECT_EQ(outcome.status, 1);
  for (const std::string& line : edited) EXPECT_NE(outcome.err.find(line + "\n"), std::string::npos) << line;
  for (const fs::path& path : {outside, escaping, through, linked}) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_FALSE(Exists(prefix_ / "bin/ostrum"));
  // The rest of the installation is gone all the same; the link stays, as
  // nothing listed it.
  EXPECT_FALSE(Exists(prefix_ / "bin/zel3core"));
  EXPECT_TRUE(Exists(prefix_ / "share/zel3/door"));
}

TEST_F(UninstallTest, AManifestOthersMayWriteIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Install());
  ::chmod((prefix_ / "libexec/zel3/uninstall.manifest").c_str(), 0666);
  Outcome outcome = Uninstall({"--yes"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "Refusing to use uninstall manifest with unsafe permissions: " +
                             (prefix_ / "libexec/zel3").string() + "/uninstall.manifest\n");
  EXPECT_EQ(Remaining().size(), manifest_.size() - 1);
}

// --purge removes the data folder only when that folder is the service's
// own: never the home folder or a folder holding it, the installation, or
// a system folder, however the path reaches them (a parent, "..", a
// symbolic link to them, a home reached through a link).
TEST_F(UninstallTest, PurgeRefusesADataFolderThatHoldsTheHomeTheInstallationOrASystemFolder) {
  ASSERT_NO_FATAL_FAILURE(Install());
  const fs::path root = root_.path();
  // A home of its own beside the installation, not above it.
  const fs::path users = root / "users";
  const fs::path home = users / "u";
  WriteFile(home / "mine.txt", "kept\n", 0644);
  fs::create_symlink(home, root / "home-link");
  fs::create_symlink(users, root / "users-link");
  fs::create_symlink(prefix_, root / "prefix-alias");
  fs::create_symlink("/usr", root / "usr-link");
  struct Row {
    std::map<std::string, std::string> env;  // over the fixture's
    std::string err;                         // the start of the refusal
  };
  const std::string refusing = "Refusing to purge ";
  const std::string holds_home = ": it holds the home folder";
  const Row rows[] = {
      {{{"APP_DATA_PATH", users.string()}}, refusing + users.string() + holds_home},
      {{{"APP_DATA_PATH", (home / "..").string()}}, refusing + users.string() + holds_home},
      {{{"APP_DATA_PATH", (root / "home-link").string()}}, refusing + (root / "home-link").string() + holds_home},
      {{{"APP_DATA_PATH", (root / "users-link").string()}}, refusing + (root / "users-link").string() + holds_home},
      // The home folder reached through a link, its real parent purged.
      {{{"HOME", (root / "home-link").string()}, {"APP_DATA_PATH", users.string()}},
       refusing + users.string() + holds_home},
      {{{"APP_DATA_PATH", (root / "prefix-alias").string()}},
       refusing + (root / "prefix-alias").string() + ": the installation lies inside it"},
      {{{"APP_DATA_PATH", (root / "usr-link").string()}},
       refusing + (root / "usr-link").string() + ": it holds the system folder /usr"},
      {{{"APP_DATA_PATH", "/usr/share"}}, refusing + "/usr/share: it holds the system folder /usr/share"},
      {{{"APP_DATA_PATH", "/var/lib"}}, refusing + "/var/lib: it holds the system folder /var/lib"},
  };
  for (const Row& row : rows) {
    std::map<std::string, std::string> saved = env_;
    env_["HOME"] = home.string();
    for (const auto& [name, value] : row.env) env_[name] = value;
    Outcome outcome = Uninstall({"--yes", "--purge"});
    env_ = saved;
    EXPECT_EQ(outcome.status, 1) << row.err << "\n" << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err.rfind(row.err, 0), 0u) << row.err << "\n" << outcome.err;
    ASSERT_EQ(ReadFile(home / "mine.txt"), "kept\n") << row.err;
    ASSERT_EQ(Remaining(), std::vector<std::string>(manifest_.begin() + 1, manifest_.end())) << row.err;
  }

  // A prefix that is itself a symbolic link is refused whole.
  const fs::path linked = root / "prefix-link";
  fs::create_symlink(prefix_, linked);
  const fs::path manifest = prefix_ / "libexec/zel3/uninstall.manifest";
  std::string text = ReadFile(manifest);
  WriteFile(manifest, linked.string() + text.substr(text.find('\n')), 0644);
  Outcome outcome = Uninstall({"--yes", "--purge"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "Refusing to uninstall: the installation prefix " + linked.string() + " is a symbolic link\n");
  EXPECT_TRUE(Exists(prefix_ / "bin/zel3core"));
  EXPECT_EQ(ReadFile(home / "mine.txt"), "kept\n");
}

}  // namespace
}  // namespace mac::uninstaller

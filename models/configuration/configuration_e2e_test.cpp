// End to end: the real zel3core on a fresh default database with the
// simulated mouse and keyboard of the development scenario. The first start
// gives each device its factory set and writes the mouse's Default to the
// bus; a second start creates nothing; neither logs an error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/core_properties.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Tool(const std::string& name) {
  const char* dir = std::getenv("ZEL_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/bin/" + name;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs one statement; the first column of each row, joined by "\n".
std::string Query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string answer;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        if (!answer.empty()) answer += "\n";
        const unsigned char* text = sqlite3_column_text(statement, 0);
        answer += text ? reinterpret_cast<const char*>(text) : "";
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return answer;
}

class ConfigurationEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zel3core-configuration.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ + "/data");
    fs::create_directories(root_ + "/lib");
    std::string command = Tool("zel3db") + " data-folder '" + root_ + "/data' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ofstream(root_ + "/version.json") << R"({"version":"0.0.0-test"})";
    fs::path packaging = fs::path(ZEL_PACKAGE_DIR).parent_path().parent_path() / "packaging";
    fs::copy(packaging / "install", root_, fs::copy_options::recursive);
    // The development scenario, with the bus's log.
    std::string scenario = ReadFile((packaging / "sim_scenario.json").string());
    scenario.insert(scenario.find('{') + 1, R"("log": "bus.log",)");
    std::ofstream(root_ + "/scenario.json") << scenario;
    // The mouse's factory settings: a logo colour and brightness.
    Query(Database(), R"(update devices set settings = '{"logo":{"color":255,"brightness":50}}' where id = 1)");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string Database() const { return root_ + "/data/db/zel3core.sqlite"; }
  std::string ErrPath(int run) const { return root_ + "/err" + std::to_string(run) + ".txt"; }

  void Start(int run) {
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.rfind("APP_", 0) == 0 || entry.rfind("WEB_SERVER_ADDRESS=", 0) == 0 ||
          entry.rfind("DBENV=", 0) == 0 || entry.rfind("ENABLE_ADMIN_APIS=", 0) == 0 ||
          entry.rfind("ZEL_HID_SCENARIO=", 0) == 0) {
        continue;
      }
      env_texts.push_back(entry);
    }
    env_texts.push_back("APP_DATA_PATH=" + root_ + "/data");
    env_texts.push_back("APP_INSTALL_PATH=" + root_);
    env_texts.push_back("APP_LIB_PATH=" + root_ + "/lib");
    env_texts.push_back("ZEL_HID_SCENARIO=" + root_ + "/scenario.json");
    std::string binary = Tool("zel3core");
    std::vector<char*> argv{binary.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string err = ErrPath(run);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << std::strerror(rc);

    auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      auto address = config::ReadCorePropertiesAddress(root_ + "/data/coreProps.json");
      if (address.ok() && !address.value.empty() &&
          config::HttpRequestStatus(address.value, "GET", "/", "", 500ms).ok()) {
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the service did not start serving; stderr:\n" << ReadFile(err);
  }

  // SIGINT: the orderly shut-down ends the process with status 0.
  void Stop() {
    ::kill(pid_, SIGINT);
    int status = -1;
    auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && ::waitpid(pid_, &status, WNOHANG) == 0) std::this_thread::sleep_for(20ms);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Lines of the console and of errorlog.txt at error level or above.
  std::vector<std::string> ErrorLines(int run) {
    std::vector<std::string> lines;
    for (const std::string& path : {ErrPath(run), root_ + "/data/Logs/errorlog.txt"}) {
      std::istringstream text(ReadFile(path));
      for (std::string line; std::getline(text, line);) {
        if (line.find("[EROR]") != std::string::npos || line.find("[CRIT]") != std::string::npos ||
            line.find("Internal error") != std::string::npos) {
          lines.push_back(line);
        }
      }
    }
    return lines;
  }

  std::string root_;
  pid_t pid_ = -1;
};

TEST_F(ConfigurationEndToEndTest, AFreshDatabaseGetsEachDevicesFactorySetOnceAndTheDefaultReachesTheBus) {
  Start(1);
  if (HasFatalFailure()) return;
  // Both devices were set up before the server answered.
  EXPECT_EQ(Query(Database(),
                  "select device_id || ' ' || name || ' mutable=' || mutable || ' active=' || active || ' last=' || "
                  "last_deployed from configurations where user_id = 1 order by device_id, name"),
            "1 Default mutable=1 active=1 last=1\n"
            "1 Factory Default mutable=0 active=0 last=0\n"
            "1 Gaming mutable=1 active=0 last=0\n"
            "1 Office mutable=1 active=0 last=0\n"
            "2 Default mutable=1 active=1 last=1\n"
            "2 Factory Default mutable=0 active=0 last=0\n"
            "2 Typing mutable=1 active=0 last=0");
  EXPECT_EQ(Query(Database(), "select id from configurations where device_id = 1 and name = 'Factory Default'"),
            "8f0e2c4a-3b6d-4e1f-9a7c-5d2b1e0f6a31");
  EXPECT_EQ(Query(Database(), "select settings from configurations where device_id = 1 and name = 'Default'"),
            R"({"logo":{"color":255,"brightness":50}})");
  // The placeholders of the factory commands now name the new ids.
  const std::string expected_params = R"({"configIds":[")" +
                                      Query(Database(), "select id from configurations where name = 'Gaming'") +
                                      R"(",")" +
                                      Query(Database(), "select id from configurations where name = 'Office'") +
                                      R"(",")" +
                                      Query(Database(),
                                            "select id from configurations where device_id = 1 and name = 'Default'") +
                                      R"("]})";
  EXPECT_EQ(Query(Database(), "select count(*) from zel_commands where params = '" + expected_params + "'"), "2");
  EXPECT_EQ(Query(Database(), "select count(*) from zel_commands where params like '%#%'"), "0");
  // The Default's logo report (id 18: 0x0000FF, 50 %) reached the mouse.
  EXPECT_NE(ReadFile(root_ + "/bus.log").find(R"("data":"12ff000032","id":18)"), std::string::npos);
  EXPECT_EQ(ErrorLines(1), std::vector<std::string>{});
  Stop();

  const std::string before = Query(Database(), "select group_concat(id || user_id, ',') from configurations");
  const std::string commands = Query(Database(), "select count(*) from zel_commands");
  Start(2);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Query(Database(), "select group_concat(id || user_id, ',') from configurations"), before);
  EXPECT_EQ(Query(Database(), "select count(*) from zel_commands"), commands);
  EXPECT_EQ(ErrorLines(2), std::vector<std::string>{});
  Stop();
}

}  // namespace

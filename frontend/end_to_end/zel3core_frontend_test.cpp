// End-to-end tests of the front end in the zel3core executable: the real
// service on a temporary data folder, real HTTP requests and real
// WebSocket clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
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
#include "frontend/communication/test_client.h"
#include "web/test_support.h"
#include "web/web_time.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using frontend::communication::testing::WsClient;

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

class Zel3coreFrontendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zel3core-frontend.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ + "/data");
    fs::create_directories(root_ + "/lib");
    std::string command = Tool("zel3db") + " data-folder '" + root_ + "/data' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void Start(std::vector<std::string> options = {}) {
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.rfind("APP_", 0) == 0 || entry.rfind("WEB_SERVER_ADDRESS=", 0) == 0 ||
          entry.rfind("DBENV=", 0) == 0 || entry.rfind("ENABLE_ADMIN_APIS=", 0) == 0) {
        continue;
      }
      env_texts.push_back(entry);
    }
    env_texts.push_back("APP_DATA_PATH=" + root_ + "/data");
    env_texts.push_back("APP_INSTALL_PATH=" + root_);
    env_texts.push_back("APP_LIB_PATH=" + root_ + "/lib");
    std::string binary = Tool("zel3core");
    std::vector<char*> argv{binary.data()};
    for (std::string& option : options) argv.push_back(option.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string err = root_ + "/err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << std::strerror(rc);

    auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      auto address = config::ReadCorePropertiesAddress(root_ + "/data/coreProps.json");
      if (address.ok() && !address.value.empty() &&
          config::HttpRequestStatus(address.value, "GET", "/", "", 500ms).ok()) {
        port_ = std::stoi(address.value.substr(address.value.rfind(':') + 1));
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the service did not start serving; stderr:\n" << ReadFile(err);
  }

  // The exit status after SIGTERM, or nothing when it did not end in time.
  std::optional<int> Terminate(std::chrono::milliseconds timeout) {
    ::kill(pid_, SIGTERM);
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::string root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(Zel3coreFrontendTest, ServesTheSocketAndGamePreflightsAndStopsWithClientsConnected) {
  Start();
  ASSERT_GT(port_, 0);

  WsClient client(port_, "file://");
  ASSERT_TRUE(client.ok()) << client.handshake_error().message();
  EXPECT_EQ(client.Read(), R"({"event":"hb","data":null})");

  WsClient intruder(port_, "http://evil.example");
  ASSERT_TRUE(intruder.ok());
  EXPECT_EQ(intruder.Read(3000ms), std::nullopt);
  EXPECT_FALSE(intruder.timed_out());

  WsClient anonymous(port_, std::nullopt);
  EXPECT_FALSE(anonymous.ok());
  EXPECT_EQ(anonymous.status(), 403u);

  auto preflight = web::testing::Exchange(
      port_, "OPTIONS /game_event HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://game.example\r\n\r\n");
  EXPECT_EQ(preflight.result_int(), 200u);
  EXPECT_EQ(preflight["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(preflight["Access-Control-Allow-Headers"], "Content-Type");
  EXPECT_EQ(preflight["Content-Type"], "text/html; charset=utf-8");

  // A connected client does not hold the shut-down up.
  auto status = Terminate(5000ms);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0);
}

// The upgrade answer of the WebSocket endpoint carries the framework's own
// "Server" and a "Date", as every other answer does.
TEST_F(Zel3coreFrontendTest, TheSocketUpgradeAnswerCarriesTheFrameworksHeaders) {
  Start();
  ASSERT_GT(port_, 0);
  auto page = web::testing::Exchange(port_, "GET /no-such-page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(page["Server"], "web.ext");

  WsClient client(port_, "file://");
  ASSERT_TRUE(client.ok()) << client.handshake_error().message();
  EXPECT_EQ(client.status(), 101u);
  EXPECT_EQ(std::string(client.response()[boost::beast::http::field::server]), std::string(page["Server"]));
  const std::string date(client.response()[boost::beast::http::field::date]);
  EXPECT_TRUE(date.ends_with(" GMT")) << date;
  EXPECT_TRUE(web::ParseHttpDate(date).has_value()) << date;
}

// Each log line of the web framework names the place in the framework
// that logged it, not the bridge into the service's logger.
TEST_F(Zel3coreFrontendTest, WebLogLinesNameThePlaceThatLoggedThem) {
  Start({"-enableDebugLog"});
  ASSERT_GT(port_, 0);
  web::testing::Exchange(port_, "GET /where-from HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string debug_log = root_ + "/data/Logs/debuglog.txt";
  std::string line;
  auto deadline = Clock::now() + 10s;
  while (line.empty() && Clock::now() < deadline) {
    std::istringstream lines(ReadFile(debug_log));
    for (std::string l; std::getline(lines, l);) {
      if (l.find("GET /where-from") != std::string::npos) line = l;
    }
    if (line.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(line.empty()) << ReadFile(debug_log);
  EXPECT_NE(line.find("] [DEBG] (web::"), std::string::npos) << line;
  EXPECT_EQ(line.find("LogThroughLogger"), std::string::npos) << line;
  EXPECT_EQ(line.find("frontend"), std::string::npos) << line;
}

}  // namespace

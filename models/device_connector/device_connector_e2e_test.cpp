// End to end: the real zel3core on the simulated device bus, seen through
// its database and a real WebSocket client on loopback. The mouse is
// present at start; the keyboard is plugged and unplugged through the
// bus's control socket while a client listens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// The first column of the first row, empty when there is none.
std::string QueryText(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string answer;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return answer;
}

// One command line to the simulated bus's control socket; its reply line.
std::string Control(const std::string& socket_path, const std::string& command) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return std::string("connect: ") + std::strerror(errno);
  }
  std::string line = command + "\n";
  (void)!::write(fd, line.data(), line.size());
  std::string reply;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
  ::close(fd);
  return reply;
}

// The next message that is not the heartbeat (sent at once on connection).
std::optional<std::string> ReadEvent(WsClient& client) {
  for (;;) {
    std::optional<std::string> message = client.Read();
    if (!message || *message != R"({"event":"hb","data":null})") return message;
  }
}

constexpr const char* kScenario = R"({
  "socket": "control.sock",
  "devices": [
    {"location": "0x14100000", "product": "0xF001", "version": "0x0105", "manufacturer": "Simulated Mouse",
     "usages": [["0xffc0", 1], [1, 2]], "driver": true},
    {"location": "0x14200000", "product": "0xF002", "version": "0x0210", "manufacturer": "Simulated Keyboard",
     "usages": [[1, 6], ["0xffc0", 1], [12, 1]], "driver": true, "plugged": false}
  ]
})";

class DeviceConnectorEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zel3core-connector.XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ + "/data");
    fs::create_directories(root_ + "/lib");
    std::string command = Tool("zel3db") + " data-folder '" + root_ + "/data' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    fs::path packaging = fs::path(ZEL_PACKAGE_DIR).parent_path().parent_path() / "packaging";
    fs::copy(packaging / "install", root_, fs::copy_options::recursive);
    // The keyboard tells the client about itself while it is being bound.
    std::ofstream(root_ + "/deviceSpecifications/sim_keyboard.device")
        << "(device (list (zel-product-id 61442))\n"
           "  (usage-page 65472)\n"
           "  (usage 1)\n"
           "  (init (device-event (zel-product-id 61442) DISPATCHTOUI \"{\\\"layout\\\":\\\"us\\\"}\")))\n";
    std::ofstream(root_ + "/scenario.json") << kScenario;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void Start() {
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
    const std::string err = root_ + "/err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << std::strerror(rc);

    auto deadline = Clock::now() + 20s;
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

  std::string Database() const { return root_ + "/data/db/zel3core.sqlite"; }
  std::string ConnectedProductId(int id) const {
    return QueryText(Database(), "select connected_product_id from devices where id = " + std::to_string(id));
  }

  std::string root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(DeviceConnectorEndToEndTest, ReportsDevicesComingAndGoing) {
  Start();
  if (HasFatalFailure()) return;
  // Bound before the server answered: the mouse's row holds its combined id.
  EXPECT_EQ(ConnectedProductId(1), std::to_string(0x1038F001));
  EXPECT_EQ(ConnectedProductId(2), "0");
  EXPECT_EQ(QueryText(Database(), "select count(*) from users_devices where user_id = 1 and device_id = 1"), "1");

  WsClient client(port_, "file://");
  ASSERT_TRUE(client.ok()) << client.handshake_error().message();
  // The server takes a client into its set just after the handshake answer and
  // greets it with a heartbeat: only then does it receive every event.
  ASSERT_EQ(client.Read(), std::optional<std::string>(R"({"event":"hb","data":null})"));
  const std::string control = root_ + "/control.sock";
  ASSERT_EQ(Control(control, "plug 0x14200000"), "ok");
  // Its `init` raised the event while it was being bound, before the
  // connection was stored.
  EXPECT_EQ(ReadEvent(client), R"({"event":"device_event","data":{"id":2,"layout":"us"}})");
  EXPECT_EQ(ReadEvent(client), R"({"event":"deviceConnected","data":{"id":2}})");
  EXPECT_EQ(ConnectedProductId(2), std::to_string(0x1038F002));

  ASSERT_EQ(Control(control, "unplug 0x14200000"), "ok");
  EXPECT_EQ(ReadEvent(client), R"({"event":"deviceDisconnected","data":{"id":2}})");
  EXPECT_EQ(ConnectedProductId(2), "0");
  EXPECT_EQ(ConnectedProductId(1), std::to_string(0x1038F001));
}

}  // namespace

// End to end: the real zel3core on the simulated device bus, seen through
// its database and a real WebSocket client on loopback. The mouse is
// present at start; the keyboard is plugged and unplugged through the
// bus's control socket while a client listens.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/core_properties.h"
#include "frontend/communication/test_client.h"
#include "testing/e2e/service.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using frontend::communication::testing::WsClient;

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

// The next message that is not the heartbeat (sent at once on connection).
std::optional<std::string> ReadEvent(WsClient& client) {
  for (;;) {
    std::optional<std::string> message = client.Read();
    if (!message || *message != R"({"event":"hb","data":null})") return message;
  }
}

constexpr const char* kScenario = R"({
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
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    scratch_.UseInstallTree();
    // The keyboard tells the client about itself while it is being bound.
    testing::e2e::WriteFile(scratch_.install() / "deviceSpecifications" / "sim_keyboard.device",
                            "(device (list (zel-product-id 61442))\n"
                            "  (usage-page 65472)\n"
                            "  (usage 1)\n"
                            "  (init (device-event (zel-product-id 61442) DISPATCHTOUI \"{\\\"layout\\\":\\\"us\\\"}\")))\n");
    scratch_.UseScenario(kScenario);
  }

  void Start() {
    service_ = scratch_.StartServing();
    ASSERT_FALSE(service_->address.empty())
        << "the service did not start serving; stderr:\n" << service_->process.Err();
    port_ = service_->port;
  }

  std::string Database() const { return scratch_.database().string(); }
  std::string ConnectedProductId(int id) const {
    return QueryText(Database(), "select connected_product_id from devices where id = " + std::to_string(id));
  }

  testing::e2e::Scratch scratch_{"zel3core-connector"};
  std::unique_ptr<testing::e2e::Serving> service_;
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
  // The server greets a new client with a heartbeat.
  ASSERT_EQ(client.Read(), std::optional<std::string>(R"({"event":"hb","data":null})"));
  ASSERT_EQ(scratch_.Control("plug 0x14200000"), "ok");
  // Its `init` raised the event while it was being bound, before the
  // connection was stored.
  EXPECT_EQ(ReadEvent(client), R"({"event":"device_event","data":{"id":2,"layout":"us"}})");
  EXPECT_EQ(ReadEvent(client), R"({"event":"deviceConnected","data":{"id":2}})");
  EXPECT_EQ(ConnectedProductId(2), std::to_string(0x1038F002));

  ASSERT_EQ(scratch_.Control("unplug 0x14200000"), "ok");
  EXPECT_EQ(ReadEvent(client), R"({"event":"deviceDisconnected","data":{"id":2}})");
  EXPECT_EQ(ConnectedProductId(2), "0");
  EXPECT_EQ(ConnectedProductId(1), std::to_string(0x1038F001));
}

}  // namespace

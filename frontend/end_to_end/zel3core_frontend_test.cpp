// End-to-end tests of the front end in the zel3core executable: the real
// service on a temporary data folder, real HTTP requests and real
// WebSocket clients.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/core_properties.h"
#include "frontend/communication/test_client.h"
#include "testing/e2e/service.h"
#include "web/test_support.h"
#include "web/web_time.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using frontend::communication::testing::WsClient;

using testing::e2e::ReadFile;

class Zel3coreFrontendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()) << scratch_.error(); }

  void Start(std::vector<std::string> options = {}) {
    service_ = scratch_.StartServing(std::move(options));
    ASSERT_FALSE(service_->address.empty())
        << "the service did not start serving; stderr:\n" << service_->process.Err();
    port_ = service_->port;
  }

  testing::e2e::Scratch scratch_{"zel3core-frontend"};
  std::string root_ = scratch_.root().string();
  std::unique_ptr<testing::e2e::Serving> service_;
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
  auto status = service_->process.Stop(SIGTERM, 5000ms);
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

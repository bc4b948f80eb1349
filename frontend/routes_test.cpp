#include "frontend/routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/gc.h"
#include "config/config.h"
#include "frontend/communication/test_client.h"
#include "frontend/communication/websocket.h"
#include "frontend/outgoing/outgoing.h"
#include "frontend/wrappers.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"
#include "web/server.h"
#include "web/test_support.h"

namespace frontend {
namespace {

using namespace std::chrono_literals;
using communication::testing::WsClient;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

const std::vector<std::string> kPreflightPaths = {
    "/csgo_game_event", "/game_event",    "/game_events",       "/register_game_event", "/bind_game_event",
    "/game_heartbeat",  "/game_metadata", "/remove_game_event", "/remove_game",
};

TEST(RouteTable, HoldsTheGamePreflightsInOrder) {
  for (bool admin : {false, true}) {
    std::vector<RouteRow> rows = RouteTable(admin);
    std::vector<std::string> options;
    for (const RouteRow& row : rows) {
      if (row.method == "OPTIONS") options.push_back(row.pattern);
      EXPECT_NE(row.pattern, "/dota2_game_event") << row.method;
    }
    EXPECT_EQ(options, kPreflightPaths);
  }
}

TEST(UuidPattern, MatchesWholeIdsOnly) {
  web::Server server;
  server.Config = std::make_shared<web::ServerConfig>(*web::Config());
  server.Config->StaticDir = "/nonexistent-static-folder";
  server.Get("/configuration/(" + std::string(kUuidPattern) + ")",
             stringidHandler([](const std::string& id) { return Value("id", id); }));
  struct Row {
    std::string id;
    bool matches;
  };
  const std::vector<Row> rows = {
      {"0c8a7e1e-1b2c-4d3e-8f90-123456789abc", true},
      {"0C8A7E1E-1B2C-1D3E-8F90-123456789ABC", true},
      {"zzzzzzzz-zzzz-5zzz-zzzz-zzzzzzzzzzzz", true},
      {"0c8a7e1e-1b2c-0d3e-8f90-123456789abc", false},
      {"0c8a7e1e-1b2c-6d3e-8f90-123456789abc", false},
      {"0c8a7e1e-1b2c-9d3e-8f90-123456789abc", false},
      {"0c8a7e1-1b2c-4d3e-8f90-123456789abc", false},
      {"0c8a7e1e-1b2c-4d3e-8f90-123456789abcd", false},
      {"0c8a7e1e-1b2c-4d3e-8f90_123456789abc", false},
      {"0c8a7e1e1b2c4d3e8f90123456789abc", false},
  };
  for (const Row& row : rows) {
    web::Request r;
    r.method = "GET";
    r.request_uri = "/configuration/" + row.id;
    ASSERT_TRUE(web::ParseRequestTarget(r.request_uri, &r.url).ok());
    class Writer : public web::ResponseWriter {
     public:
      void Close() override {}
      web::Header& Header() override { return header; }
      base::Result<std::size_t> Write(std::string_view b) override {
        if (status == 0) status = 200;
        body.append(b);
        return b.size();
      }
      void WriteHeader(int s) override {
        if (status == 0) status = s;
      }
      web::Header header;
      int status = 0;
      std::string body;
    } w;
    server.RouteHandler(r, w);
    EXPECT_EQ(w.status, row.matches ? 200 : 404) << row.id;
    if (row.matches) {
      EXPECT_EQ(w.body, R"({"id": ")" + row.id + "\"}") << row.id;
    }
  }
}

// The table on a server of its own, served over real connections.
class RoutesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = web::NewServer();
    RegisterRoutes(*server_, false);
    running_ = std::make_unique<web::testing::RunningServer>(*server_);
    ASSERT_GT(running_->port(), 0);
  }
  void TearDown() override {
    communication::Server().CloseAll();
    EXPECT_TRUE(WaitFor([] { return communication::Server().size() == 0; }));
    running_.reset();
    server_.reset();
  }
  int port() const { return running_->port(); }

  std::unique_ptr<web::Server> server_;
  std::unique_ptr<web::testing::RunningServer> running_;
};

TEST_F(RoutesEndToEnd, GamePathsAnswerPreflightsWithCors) {
  for (const std::string& path : kPreflightPaths) {
    auto answer = web::testing::Exchange(
        port(), "OPTIONS " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://game.example\r\n"
                    "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n\r\n");
    EXPECT_EQ(answer.result_int(), 200u) << path;
    EXPECT_EQ(answer.body(), "") << path;
    EXPECT_EQ(answer["Access-Control-Allow-Origin"], "*") << path;
    EXPECT_EQ(answer["Access-Control-Allow-Headers"], "Content-Type") << path;
    EXPECT_EQ(answer["Content-Type"], "text/html; charset=utf-8") << path;
    EXPECT_EQ(answer.count("Access-Control-Allow-Methods"), 0u) << path;
  }
  auto dota = web::testing::Exchange(port(), "OPTIONS /dota2_game_event HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(dota.result_int(), 404u);
  EXPECT_EQ(dota.body(), "Page not found");
}

TEST_F(RoutesEndToEnd, AdminPathsDoNotExistWhenTheAdminInterfacesAreOff) {
  for (const char* path : {"/resetDatabase", "/admin/device/1/connect", "/admin/device/1/disconnect",
                           "/admin/macroEvents"}) {
    auto answer = web::testing::Exchange(
        port(), std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(answer.result_int(), 404u) << path;
  }
}

TEST_F(RoutesEndToEnd, SockCarriesEventsToFileClientsOnly) {
  WsClient client(port(), "file://");
  WsClient intruder(port(), "http://evil.example");
  ASSERT_TRUE(client.ok() && intruder.ok());
  EXPECT_EQ(client.Read(), R"({"event":"hb","data":null})");
  ASSERT_TRUE(WaitFor([] { return communication::Server().size() == 1; }));
  EXPECT_TRUE(outgoing::Model()->Connected(7).ok());
  EXPECT_EQ(client.Read(), R"({"event":"deviceConnected","data":{"id":7}})");
  EXPECT_EQ(intruder.Read(2000ms), std::nullopt);
  EXPECT_FALSE(intruder.timed_out());
}

// Routes and Shutdown on the process-wide server, with the configured
// address.
TEST(RoutesAndShutdown, ServeUntilShutdown) {
  config::ConfigStruct::Defaults defaults;
  defaults.data_path = "/nonexistent-data";
  defaults.install_path = "/nonexistent-install";
  defaults.lib_path = "/nonexistent-lib";
  defaults.server_address = "127.0.0.1:0";
  config::InstallConfigs(std::make_shared<config::ConfigStruct>(defaults));
  auto log = std::make_shared<logger::RecordingWriter>();
  logger::AddFilter("routes-test", logger::Level::kInfo, log);

  std::atomic<bool> returned{false};
  std::thread serving = base::gc::StartThread([&] {
    Routes();
    returned = true;
  });
  const std::string address = web::MainServer().ListeningAddress(5000ms);
  ASSERT_FALSE(address.empty());
  const int port = std::stoi(address.substr(address.rfind(':') + 1));

  {
    WsClient client(port, "file://");
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.Read(), R"({"event":"hb","data":null})");
    auto answer = web::testing::Exchange(port, "OPTIONS /game_event HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(answer["Access-Control-Allow-Origin"], "*");
  }
  EXPECT_TRUE(WaitFor([] { return communication::Server().size() == 0; }));

  bool logged = false;
  for (const logger::Record& r : log->records()) {
    logged |= r.level == logger::Level::kInfo && r.message == "Running webserver for address \"127.0.0.1:0\"\r\n";
  }
  EXPECT_TRUE(logged);

  EXPECT_FALSE(returned);
  Shutdown();
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
  serving.join();
  Shutdown();  // a second one finds nothing to close
  logger::AddFilter("routes-test", logger::Level::kCritical, std::make_shared<logger::RecordingWriter>());
}

}  // namespace
}  // namespace frontend

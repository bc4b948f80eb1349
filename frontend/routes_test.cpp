/*
 * Tests the route table at three depths. First the rows are compared as plain data with a list
 * written out by hand, and the id pattern is tried on a server without a network. Then a fixture
 * registers the table on a server of its own and sends raw HTTP and WebSocket traffic to it, with
 * the admin routes off. The last test runs Routes() and Shutdown() on the process-wide server. The
 * WebSocket channel is shared by all of them, so tests that open sockets wait until it is empty
 * again before they end.
 */
#include "frontend/routes.h"

#include "frontend/game_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/gc.h"
#include "config/config.h"
#include "frontend/communication/test_client.h"
#include "frontend/communication/websocket.h"
#include "frontend/game_routes.h"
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

// Polls every 5 ms until the condition holds or the time is up. The last check after the deadline
// counts a condition that became true during the final sleep, and makes a timeout of zero still
// look once. The steady clock keeps the wait independent of changes to the system time.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Written out again and not taken from GamePreflightPaths(), so that a path dropped from that list
// by mistake makes a test fail.
const std::vector<std::string> kPreflightPaths = {
    "/csgo_game_event", "/game_event",    "/game_events",       "/register_game_event", "/bind_game_event",
    "/game_heartbeat",  "/game_metadata", "/remove_game_event", "/remove_game",
};

// Holds what can be compared of a row. The function is left out, because std::function objects
// have no equality with each other. The output operator lets a failed comparison print readable
// rows.
struct ExpectedRow {
  std::string method;
  std::string pattern;
  std::string wrapper;
  friend bool operator==(const ExpectedRow&, const ExpectedRow&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ExpectedRow& r) {
    return out << r.method << " " << r.pattern << " " << r.wrapper;
  }
};

// A macro, because adjacent string literals are joined by the compiler, which keeps the patterns
// below readable. The text is spelled out and not taken from kUuidPattern, so a change to that
// constant shows up here.
#define U "([a-zA-Z0-9]{8}-[a-zA-Z0-9]{4}-[1-5][a-zA-Z0-9]{3}-[a-zA-Z0-9]{4}-[a-zA-Z0-9]{12})"
// The numbers at the ends of the lines count from 1. The test of the table without admin rows
// relies on these positions, so a row put in before the admin block shifts the range erased there.
const std::vector<ExpectedRow> kWholeTable = {
      {"GET", "/", "direct"},  // 1
      {"GET", "/user", "noParamsHandler"},  // 2
      {"GET", "/devices", "noParamsHandler"},  // 3
      {"POST", "/device/([0-9]+)/hide", "idHandler"},  // 4
      {"POST", "/device/([0-9]+)/optimizeFor/([0-9]+)", "direct"},  // 5
      {"POST", "/device/([0-9]+)/clearFirstPlugin", "idHandler"},  // 6
      {"GET", "/device/([0-9]+)/configurations", "idHandler"},  // 7
      {"GET", "/device/([0-9]+)", "idHandler"},  // 8
      {"POST", "/device/command", "domainHandler"},  // 9
      {"POST", "/device/writeCommand", "domainHandler"},  // 10
      {"POST", "/device/([0-9]+)/function/([a-zA-Z_]+)", "direct"},  // 11
      {"GET", "/device/([0-9]+)/readFromDevice/([a-zA-Z_]+)", "direct"},  // 12
      {"POST", "/configuration", "domainHandler"},  // 13
      {"POST", "/configuration/noDeploy", "domainHandler"},  // 14
      {"PUT", "/configuration/" U "/save", "updateHandler"},  // 15
      {"PUT", "/configuration/" U, "updateHandler"},  // 16
      {"POST", "/configuration/" U "/deploy", "stringidHandler"},  // 17
      {"DELETE", "/configuration/" U, "stringidHandler"},  // 18
      {"POST", "/device/([0-9]+)/readconfigurations", "idHandler"},  // 19
      {"GET", "/configuration/" U, "stringidHandler"},  // 20
      {"POST", "/configuration/liveDeploy", "domainHandler"},  // 21
      {"POST", "/configuration/validate", "domainHandler"},  // 22
      {"GET", "/applications", "noParamsHandler"},  // 23
      {"POST", "/application", "domainHandler"},  // 24
      {"POST", "/application/deployConfigs", "domainHandler"},  // 25
      {"POST", "/application/([0-9]+)/associateConfiguration/" U, "direct"},  // 26
      {"POST", "/application/([0-9]+)/dissociateConfiguration/" U, "direct"},  // 27
      {"DELETE", "/application/([0-9]+)", "idHandler"},  // 28
      {"POST", "/applicationIcon", "domainHandler"},  // 29
      {"PUT", "/device/([0-9]+)/firmware", "idHandler"},  // 30
      {"GET", "/locale", "direct"},  // 31
      {"GET", "/featureSplashInfos", "noParamsHandler"},  // 32
      {"POST", "/featureSplashInfo", "domainHandler"},  // 33
      {"GET", "/appInfo", "noParamsHandler"},  // 34
      {"GET", "/color_sequences", "noParamsHandler"},  // 35
      {"GET", "/breathe_sequences", "noParamsHandler"},  // 36
      {"GET", "/application_setting", "noParamsHandler"},  // 37
      {"POST", "/application_setting", "domainHandler"},  // 38
      {"GET", "/cloud_settings", "noParamsHandler"},  // 39
      {"POST", "/cloud_settings", "domainHandler"},  // 40
      {"GET", "/cloudSyncInfo", "noParamsHandler"},  // 41
      {"GET", "/supported_locales", "noParamsHandler"},  // 42
      {"GET", "/macros", "noParamsHandler"},  // 43
      {"GET", "/macros/new", "noParamsHandler"},  // 44
      {"POST", "/macros/clearNew", "noParamsHandler"},  // 45
      {"POST", "/startMacroRecording", "domainHandler"},  // 46
      {"POST", "/stopMacroRecording", "noParamsHandler"},  // 47
      {"POST", "/macro", "domainHandler"},  // 48
      {"PUT", "/macro/" U, "updateHandler"},  // 49
      {"DELETE", "/macro/" U, "stringidHandler"},  // 50
      {"POST", "/macro/validate", "domainHandler"},  // 51
      {"GET", "/macro/" U, "stringidHandler"},  // 52
      {"GET", "/macro/" U "/configs", "stringidHandler"},  // 53
      {"GET", "/zelCommands", "noParamsHandler"},  // 54
      {"POST", "/zelCommand", "domainHandler"},  // 55
      {"DELETE", "/zelCommand/" U, "stringidHandler"},  // 56
      {"GET", "/zelCommand/" U, "stringidHandler"},  // 57
      {"PUT", "/zelCommand/" U, "updateHandler"},  // 58
      {"POST", "/login", "domainHandler"},  // 59
      {"GET", "/logout", "noParamsHandler"},  // 60
      {"POST", "/sync", "noParamsHandler"},  // 61
      {"GET", "/resetAndRegisterUrls", "noParamsHandler"},  // 62
      {"POST", "/startClient", "noParamsHandler"},  // 63
      {"GET", "/keyboardRegion", "noParamsHandler"},  // 64
      {"POST", "/keyboardRegion/regionChanged", "domainHandler"},  // 65
      {"POST", "/apps/search", "noParamsHandler"},  // 66
      {"POST", "/csgo_game_event", "csgoHandler"},  // 67
      {"POST", "/dota2_game_event", "dota2Handler"},  // 68
      {"POST", "/game_event", "gameEventHandler"},  // 69
      {"POST", "/game_events", "gameEventHandler"},  // 70
      {"POST", "/register_game_event", "gameEventHandler"},  // 71
      {"POST", "/bind_game_event", "gameEventHandler"},  // 72
      {"POST", "/game_heartbeat", "gameEventHandler"},  // 73
      {"POST", "/game_metadata", "gameEventHandler"},  // 74
      {"POST", "/remove_game_event", "gameEventHandler"},  // 75
      {"POST", "/remove_game", "gameEventHandler"},  // 76
      {"OPTIONS", "/csgo_game_event", "optionsHandler"},  // 77
      {"OPTIONS", "/game_event", "optionsHandler"},  // 78
      {"OPTIONS", "/game_events", "optionsHandler"},  // 79
      {"OPTIONS", "/register_game_event", "optionsHandler"},  // 80
      {"OPTIONS", "/bind_game_event", "optionsHandler"},  // 81
      {"OPTIONS", "/game_heartbeat", "optionsHandler"},  // 82
      {"OPTIONS", "/game_metadata", "optionsHandler"},  // 83
      {"OPTIONS", "/remove_game_event", "optionsHandler"},  // 84
      {"OPTIONS", "/remove_game", "optionsHandler"},  // 85
      {"GET", "/game_integration_devices", "noParamsHandler"},  // 86
      {"POST", "/set_user_handlers", "domainHandler"},  // 87
      {"POST", "/game_integration_toggle", "domainHandler"},  // 88
      {"POST", "/admin/device/([0-9]+)/connect", "idHandler"},  // 89
      {"POST", "/admin/device/([0-9]+)/disconnect", "idHandler"},  // 90
      {"POST", "/admin/macroEvents", "domainHandler"},  // 91
      {"POST", "/resetDatabase", "direct"},  // 92
      {"any", "/sock", "WebSocket"},  // 93
};
#undef U

// Reduces the real table to the comparable columns and keeps its order.
std::vector<ExpectedRow> Rows(bool admin) {
  std::vector<ExpectedRow> out;
  for (const RouteRow& row : RouteTable(admin)) out.push_back({row.method, row.pattern, row.wrapper});
  return out;
}

TEST(RouteTable, HoldsEveryRowInOrderWithItsWrapper) {
  EXPECT_EQ(Rows(true), kWholeTable);
  // Without the admin interfaces the four admin rows (89 to 92) are missing.
  std::vector<ExpectedRow> without = kWholeTable;
  // The range is half open and counts from 0: offset 88 is row 89, and offset 92 is row 93, the
  // socket endpoint, which stays.
  without.erase(without.begin() + 88, without.begin() + 92);
  EXPECT_EQ(Rows(false), without);
  for (const RouteRow& row : RouteTable(true)) {
    // Checks both directions: the socket row has no function, and no other row lacks one, since
    // calling an empty std::function would throw.
    EXPECT_EQ(row.call == nullptr, row.wrapper == "WebSocket") << row.pattern;
  }
}

TEST(UuidPattern, MatchesWholeIdsOnly) {
  web::Server server;
  // Copies the process-wide settings into an object of this server's own, so that the next line
  // does not change the static folder for other tests.
  server.Config = std::make_shared<web::ServerConfig>(*web::Config());
  // A folder that does not exist holds no file that could answer for an id the route rejects, so a
  // miss has to end as 404.
  server.Config->StaticDir = "/nonexistent-static-folder";
  // The handler echoes the captured id, so the body shows what the group caught and not only that
  // the route matched.
  server.Get("/configuration/(" + std::string(kUuidPattern) + ")",
             stringidHandler([](const std::string& id) { return Value("id", id); }));
  struct Row {
    std::string id;
    bool matches;
  };
  // The accepted ids show that either case and letters beyond "f" are allowed, so this is wider
  // than hexadecimal. The rejected ones each break one rule: a third group beginning with 0, 6 or
  // 9, a first group one character short, a last group one too long, an underscore for a hyphen,
  // and no hyphens at all. The id that is too long also proves that the pattern has to cover the
  // whole path.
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
    // The handler is called without a connection, so the step from request line to parsed URL has
    // to be done by hand.
    ASSERT_TRUE(web::ParseRequestTarget(r.request_uri, &r.url).ok());
    // Collects the answer in memory. Like a real HTTP writer, it takes the first status as final
    // and assumes 200 when a body is written before any status was set.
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
      // This body has a space after the colon, unlike the messages on the WebSocket channel, and
      // the comparison is exact.
      EXPECT_EQ(w.body, R"({"id": ")" + row.id + "\"}") << row.id;
    }
  }
}

// The table on a server of its own, served over real connections.
class RoutesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = web::NewServer();
    // Registers without the admin routes, which is what the tests for missing admin paths depend
    // on.
    RegisterRoutes(*server_, false);
    running_ = std::make_unique<web::testing::RunningServer>(*server_);
    ASSERT_GT(running_->port(), 0);
  }
  // Sockets are closed first, then the listener stops, and the server goes last because the
  // running part refers to it.
  void TearDown() override {
    communication::Server().CloseAll();
    // Clients leave the channel some time after their connection closes. Waiting here keeps a late
    // one from being counted by the next test.
    EXPECT_TRUE(WaitFor([] { return communication::Server().size() == 0; }));
    running_.reset();
    server_.reset();
  }
  int port() const { return running_->port(); }

  // Declared before the running part, so that it is destroyed after it even if TearDown did not
  // get that far.
  std::unique_ptr<web::Server> server_;
  std::unique_ptr<web::testing::RunningServer> running_;
};

// Sends what a browser sends before a cross-origin POST with a JSON body. The answer has to allow
// any origin and the Content-Type header, with an empty body.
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
    // A browser accepts POST without this header, since it is one of the methods CORS always
    // permits, so its absence does not block the games' calls.
    EXPECT_EQ(answer.count("Access-Control-Allow-Methods"), 0u) << path;
  }
  // The path exists for POST only, and another method on it is treated as an unknown page, with
  // 404 and not 405.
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

// The game rows answer through their envelopes, each behind what its
// wrapper does first; paths outside the table stay 404.
TEST_F(RoutesEndToEnd, GameRowsAnswerThroughTheirEnvelopesAndOthersStayUnrouted) {
  // An empty body means that the body is not compared. An empty cors value is compared, and
  // requires the header to be missing or empty.
  struct Case {
    std::string request;  // method and path
    std::string origin;   // empty: none
    unsigned status;
    std::string body;
    std::string cors;  // Access-Control-Allow-Origin
  };
  // All requests have empty bodies, so the rows that are reached fail in their own way: front-end
  // routes answer 200 with the failure envelope, game routes answer 400 with a plain text. A
  // foreign origin gets 403 on the front-end routes but passes on the game routes, which also send
  // the open CORS header with their errors. The 404 cases cover a wrong method, a function name
  // with a hyphen or digit, letters where an id belongs, and an admin path.
  const std::vector<Case> cases = {
      {"POST /set_user_handlers", "", 200, std::string(kFailureEnvelope), ""},
      {"POST /game_integration_toggle", "", 200, std::string(kFailureEnvelope), ""},
      {"POST /game_integration_toggle", "http://evil.example", 403, "Forbidden", ""},
      {"POST /game_event", "", 400, "passed value not string or JSON object", "*"},
      {"POST /game_heartbeat", "", 400, "Game string not specified", "*"},
      {"POST /remove_game", "http://game.example", 400, "Game string not specified", "*"},
      {"POST /remove_game_event", "", 400, "Game or event string not specified", "*"},
      {"POST /bind_game_event", "", 400, "Game or event string not specified", "*"},
      {"GET /game_integration_devices", "http://evil.example", 403, "Forbidden", ""},
      {"OPTIONS /dota2_game_event", "", 404, "", ""},
      {"GET /nothing/here", "", 404, "", ""},
      {"GET /device/12/readconfigurations", "", 404, "", ""},
      {"POST /device/12/function/set-color", "", 404, "", ""},
      {"POST /device/12/function/color2", "", 404, "", ""},
      {"GET /device/abc", "", 404, "", ""},
      {"POST /admin/device/1/connect", "", 404, "", ""},
  };
  for (const Case& c : cases) {
    // The blank line that ends the headers is left off here, because an Origin line may still
    // follow. It is added when the request is sent.
    std::string request = c.request + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n";
    if (!c.origin.empty()) request += "Origin: " + c.origin + "\r\n";
    auto answer = web::testing::Exchange(port(), request + "\r\n");
    EXPECT_EQ(answer.result_int(), c.status) << c.request;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body(), c.body) << c.request;
    }
    EXPECT_EQ(std::string(answer["Access-Control-Allow-Origin"]), c.cors) << c.request;
  }
}

// A game route refuses a body over 1 MiB from its announced length, before
// reading it; other routes keep the server's bound.
TEST_F(RoutesEndToEnd, GameRoutesRefuseBodiesOverOneMebibyteBeforeReadingThem) {
  for (const char* path : {"/game_event", "/game_events", "/register_game_event", "/bind_game_event",
                           "/game_heartbeat", "/game_metadata", "/remove_game_event", "/remove_game",
                           "/csgo_game_event", "/dota2_game_event"}) {
    // Announces 1048577 bytes, one more than 1024 * 1024, and sends none of them. An answer can
    // therefore come only from the header: a server that first read the body would be left
    // waiting.
    auto answer = web::testing::Exchange(
        port(), std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048577\r\n\r\n");
    EXPECT_EQ(answer.result_int(), 413u) << path;
    EXPECT_EQ(server_->BodyLimit("POST", path), kGameRouteBodyLimit) << path;
  }
  // The limit belongs to single routes, so a route outside the game group still shows the server's
  // configured maximum.
  EXPECT_EQ(server_->BodyLimit("POST", "/configuration"), server_->Config->MaxBodyBytes);
}

// Both clients connect to the same endpoint and differ only in their origin. The first has to
// receive events, the second must never become a client of the channel.
TEST_F(RoutesEndToEnd, SockCarriesEventsToFileClientsOnly) {
  WsClient client(port(), "file://");
  WsClient intruder(port(), "http://evil.example");
  ASSERT_TRUE(client.ok() && intruder.ok());
  EXPECT_EQ(client.Read(), R"({"event":"hb","data":null})");
  // Waits until the channel counts the client, because an event sent while nobody is registered is
  // dropped without an error and the next read would find nothing. The count of 1 also shows that
  // the second connection was not let in.
  ASSERT_TRUE(WaitFor([] { return communication::Server().size() == 1; }));
  EXPECT_TRUE(outgoing::Model()->Connected(7).ok());
  EXPECT_EQ(client.Read(), R"({"event":"deviceConnected","data":{"id":7}})");
  EXPECT_EQ(intruder.Read(2000ms), std::nullopt);
  // Tells the two reasons for an empty read apart: the connection was ended by the server, and was
  // not merely silent for two seconds.
  EXPECT_FALSE(intruder.timed_out());
}

// Routes and Shutdown on the process-wide server, with the configured
// address.
TEST(RoutesAndShutdown, ServeUntilShutdown) {
  config::ConfigStruct::Defaults defaults;
  defaults.data_path = "/nonexistent-data";
  defaults.install_path = "/nonexistent-install";
  defaults.lib_path = "/nonexistent-lib";
  // Port 0 lets the system choose a free port, so the test cannot collide with a running service.
  // The settings have to be installed before Routes() starts, since it reads the address and the
  // admin switch from them.
  defaults.server_address = "127.0.0.1:0";
  config::InstallConfigs(std::make_shared<config::ConfigStruct>(defaults));
  auto log = std::make_shared<logger::RecordingWriter>();
  logger::AddFilter("routes-test", logger::Level::kInfo, log);

  // Written by the serving thread and read by this one, hence atomic. It is set only after
  // Routes() has come back.
  std::atomic<bool> returned{false};
  std::thread serving = base::gc::StartThread([&] {
    Routes();
    returned = true;
  });
  // Waits up to five seconds for the listener to open and then gives the real address, which is
  // the only way to learn the chosen port.
  const std::string address = web::MainServer().ListeningAddress(5000ms);
  ASSERT_FALSE(address.empty());
  const int port = std::stoi(address.substr(address.rfind(':') + 1));

  {
    // The inner block ends the client's life before the shut-down is tested, so that the channel
    // can be seen to empty by itself afterwards.
    WsClient client(port, "file://");
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.Read(), R"({"event":"hb","data":null})");
    auto answer = web::testing::Exchange(port, "OPTIONS /game_event HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(answer["Access-Control-Allow-Origin"], "*");
  }
  EXPECT_TRUE(WaitFor([] { return communication::Server().size() == 0; }));

  bool logged = false;
  for (const logger::Record& r : log->records()) {
    // The line shows the configured ":0" and not the port that was opened. Both level and text
    // have to match, including the line ending.
    logged |= r.level == logger::Level::kInfo && r.message == "Running webserver for address \"127.0.0.1:0\"\r\n";
  }
  EXPECT_TRUE(logged);

  // Shows that Routes() is still serving at this point, so its return can be credited to the
  // Shutdown() that follows.
  EXPECT_FALSE(returned);
  Shutdown();
  // Waits with a limit before joining, so that a Routes() that does not come back is reported as a
  // failed expectation before the join blocks.
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
  serving.join();
  Shutdown();  // a second one finds nothing to close
  logger::AddFilter("routes-test", logger::Level::kCritical, std::make_shared<logger::RecordingWriter>());
}

}  // namespace
}  // namespace frontend

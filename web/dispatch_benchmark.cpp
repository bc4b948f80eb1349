// Cost of the dispatch over a route table the size of the front end's
// (about ninety regular-expression routes tried in order).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/gc.h"
#include "web/server.h"

namespace {

// Has no parentheses of its own, so the pair added in FrontEndTable makes it exactly one capture
// group. The third block has to begin with 1 to 5, as "4a7b" does in the configuration path used
// below.
const std::string kUuid =
    "[a-zA-Z0-9]{8}-[a-zA-Z0-9]{4}-[1-5][a-zA-Z0-9]{3}-[a-zA-Z0-9]{4}-[a-zA-Z0-9]{12}";

// One route to register. `groups` must equal the number of capture groups in `pattern`, because
// NewTableServer picks the handler by it; a handler with another number of text parameters would
// answer 500, and the benchmark would time the failure path.
struct RouteSpec {
  const char* method;
  std::string pattern;
  int groups;
};

// The order is part of what is measured, since routes are tried from the top. "/device/12", for
// example, is answered by the eighth entry, and moving entries changes the figures of the
// benchmarks that name a path.
std::vector<RouteSpec> FrontEndTable() {
  std::string u = "(" + kUuid + ")";
  return {
      {"GET", "/", 0}, {"GET", "/user", 0}, {"GET", "/devices", 0},
      {"POST", "/device/([0-9]+)/hide", 1}, {"POST", "/device/([0-9]+)/optimizeFor/([0-9]+)", 2},
      {"POST", "/device/([0-9]+)/clearFirstPlugin", 1}, {"GET", "/device/([0-9]+)/configurations", 1},
      {"GET", "/device/([0-9]+)", 1}, {"POST", "/device/command", 0}, {"POST", "/device/writeCommand", 0},
      {"POST", "/device/([0-9]+)/function/([a-zA-Z_]+)", 2},
      {"GET", "/device/([0-9]+)/readFromDevice/([a-zA-Z_]+)", 2}, {"POST", "/configuration", 0},
      {"POST", "/configuration/noDeploy", 0}, {"PUT", "/configuration/" + u + "/save", 1},
      {"PUT", "/configuration/" + u, 1}, {"POST", "/configuration/" + u + "/deploy", 1},
      {"DELETE", "/configuration/" + u, 1}, {"POST", "/device/([0-9]+)/readconfigurations", 1},
      {"GET", "/configuration/" + u, 1}, {"POST", "/configuration/liveDeploy", 0},
      {"POST", "/configuration/validate", 0}, {"GET", "/applications", 0}, {"POST", "/application", 0},
      {"POST", "/application/deployConfigs", 0},
      {"POST", "/application/([0-9]+)/associateConfiguration/" + u, 2},
      {"POST", "/application/([0-9]+)/dissociateConfiguration/" + u, 2},
      {"DELETE", "/application/([0-9]+)", 1}, {"POST", "/applicationIcon", 0},
      {"PUT", "/device/([0-9]+)/firmware", 1}, {"GET", "/locale", 0}, {"GET", "/featureSplashInfos", 0},
      {"POST", "/featureSplashInfo", 0}, {"GET", "/appInfo", 0}, {"GET", "/color_sequences", 0},
      {"GET", "/breathe_sequences", 0}, {"GET", "/application_setting", 0},
      {"POST", "/application_setting", 0}, {"GET", "/cloud_settings", 0}, {"POST", "/cloud_settings", 0},
      {"GET", "/cloudSyncInfo", 0}, {"GET", "/supported_locales", 0}, {"GET", "/macros", 0},
      {"GET", "/macros/new", 0}, {"POST", "/macros/clearNew", 0}, {"POST", "/startMacroRecording", 0},
      {"POST", "/stopMacroRecording", 0}, {"POST", "/macro", 0}, {"PUT", "/macro/" + u, 1},
      {"DELETE", "/macro/" + u, 1}, {"POST", "/macro/validate", 0}, {"GET", "/macro/" + u, 1},
      {"GET", "/macro/" + u + "/configs", 1}, {"GET", "/zelCommands", 0}, {"POST", "/zelCommand", 0},
      {"DELETE", "/zelCommand/" + u, 1}, {"GET", "/zelCommand/" + u, 1}, {"PUT", "/zelCommand/" + u, 1},
      {"POST", "/login", 0}, {"GET", "/logout", 0}, {"POST", "/sync", 0},
      {"GET", "/resetAndRegisterUrls", 0}, {"POST", "/startClient", 0}, {"GET", "/keyboardRegion", 0},
      {"POST", "/keyboardRegion/regionChanged", 0}, {"POST", "/apps/search", 0},
      {"POST", "/csgo_game_event", 0}, {"POST", "/dota2_game_event", 0}, {"POST", "/game_event", 0},
      {"POST", "/game_events", 0}, {"POST", "/register_game_event", 0}, {"POST", "/bind_game_event", 0},
      {"POST", "/game_heartbeat", 0}, {"POST", "/game_metadata", 0}, {"POST", "/remove_game_event", 0},
      {"POST", "/remove_game", 0}, {"OPTIONS", "/csgo_game_event", 0}, {"OPTIONS", "/game_event", 0},
      {"OPTIONS", "/game_events", 0}, {"OPTIONS", "/register_game_event", 0},
      {"OPTIONS", "/bind_game_event", 0}, {"OPTIONS", "/game_heartbeat", 0},
      {"OPTIONS", "/game_metadata", 0}, {"OPTIONS", "/remove_game_event", 0},
      {"OPTIONS", "/remove_game", 0}, {"GET", "/game_integration_devices", 0},
      {"POST", "/set_user_handlers", 0}, {"POST", "/game_integration_toggle", 0},
  };
}

// Drops the body but reports its full length as written, so that the server sees a successful
// write and no output cost enters the figures. The headers are kept in a member because Header()
// hands out a reference that must outlive the call.
class NullWriter : public web::ResponseWriter {
 public:
  void Close() override {}
  web::Header& Header() override { return header_; }
  base::Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
  void WriteHeader(int) override {}

 private:
  web::Header header_;
};

// Builds a server with one small handler for each table entry, registered in table order. The
// caller owns the result; both callers keep it in a static variable until the process ends, so it
// is not deleted.
web::Server* NewTableServer(const std::vector<RouteSpec>& table) {
  base::gc::Initialize();
  auto* s = new web::Server();
  auto config = std::make_shared<web::ServerConfig>(*web::Config());
  // A folder that is not there makes the file lookup of a GET fail, so the answer comes from the
  // routes whatever lies on the machine's disk.
  config->StaticDir = "/nonexistent-static-folder";
  s->Config = config;
  for (const RouteSpec& r : table) {
      web::RouteFunction f;
      // The number of text parameters is fixed at compile time, so each group count needs a lambda
      // of its own. The default case serves entries with two groups; a table entry with three
      // would need another case.
      switch (r.groups) {
        case 0: f = web::AdaptHandler([] { return std::pair<std::string, int>("{}", 200); }); break;
        case 1: f = web::AdaptHandler([](std::string a) { return std::pair<std::string, int>(a, 200); }); break;
        default:
          f = web::AdaptHandler([](std::string a, std::string b) { return std::pair<std::string, int>(a + b, 200); });
      }
    s->AddRoute(r.pattern, r.method, std::move(f));
  }
  return s;
}

// The server is built on the first call and reused afterwards. That call is an argument of
// DispatchOn and so finishes before the timing loop starts, which keeps the compiling of the
// patterns out of the figures.
web::Server& TableServer() {
  static web::Server* server = NewTableServer(FrontEndTable());
  return *server;
}

// The same table with one path answered for GET and for POST at its start
// ("/first") and at its end ("/last"), so that the two methods can be
// compared on one route.
web::Server& MirroredTableServer() {
  static web::Server* server = [] {
    // Neither path occurs in the front end's table, so the entries in between cannot answer for
    // them and "/last" is reached after the whole table has been passed.
    std::vector<RouteSpec> table = {{"GET", "/first", 0}, {"POST", "/first", 0}};
    for (RouteSpec& r : FrontEndTable()) table.push_back(std::move(r));
    table.push_back({"GET", "/last", 0});
    table.push_back({"POST", "/last", 0});
    return NewTableServer(table);
  }();
  return *server;
}

// Times one dispatch per iteration. The request and the writer are made anew inside the loop, so
// that no headers or consumed body carry over; building them and parsing the path are therefore
// part of each figure, and the results serve best for comparison with one another.
void DispatchOn(web::Server& server, benchmark::State& state, const char* method, const char* path) {
  for (auto _ : state) {
    web::Request r;
    r.method = method;
    web::ParseRequestTarget(path, &r.url);
    NullWriter w;
    server.RouteHandler(r, w);
    // Keeps the compiler from treating the writer's contents as unused and dropping work that
    // fills them.
    benchmark::DoNotOptimize(w);
  }
}

void Dispatch(benchmark::State& state, const char* method, const char* path) {
  DispatchOn(TableServer(), state, method, path);
}

void Mirrored(benchmark::State& state, const char* method, const char* path) {
  DispatchOn(MirroredTableServer(), state, method, path);
}

// "/user" is the second entry; just "/" stands before it.
void BM_DispatchFirstRoute(benchmark::State& state) { Dispatch(state, "GET", "/user"); }
void BM_DispatchDeviceById(benchmark::State& state) { Dispatch(state, "GET", "/device/12"); }
// The PUT and DELETE entries for the same path stand before the GET one, so the dispatch has to
// pass them over by method.
void BM_DispatchConfigurationByUuid(benchmark::State& state) {
  Dispatch(state, "GET", "/configuration/0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d");
}
void BM_DispatchGameEvent(benchmark::State& state) { Dispatch(state, "POST", "/game_event"); }
// The path is the final entry of FrontEndTable, so this is the longest walk that still ends in a
// match. Keep it in step when entries are appended to the table.
void BM_DispatchLastRoute(benchmark::State& state) { Dispatch(state, "POST", "/game_integration_toggle"); }
// As a GET without a match it pays for the file lookup, the whole table and the query for the
// index pages.
void BM_DispatchNoRoute(benchmark::State& state) { Dispatch(state, "GET", "/no/such/route"); }

// A GET costs a look at the static folder (one file-status query, which
// the routes cannot spare: a file there answers before any route), a POST
// does not; a miss costs the whole table and, whatever the method, one
// query for the index pages.
void BM_DispatchGetFirst(benchmark::State& state) { Mirrored(state, "GET", "/first"); }
void BM_DispatchPostFirst(benchmark::State& state) { Mirrored(state, "POST", "/first"); }
// Compared with the GET of "/first", the difference is the walk over the front end's table, since
// the file lookup is the same for both.
void BM_DispatchGetLast(benchmark::State& state) { Mirrored(state, "GET", "/last"); }
void BM_DispatchPostLast(benchmark::State& state) { Mirrored(state, "POST", "/last"); }
void BM_DispatchGetMiss(benchmark::State& state) { Mirrored(state, "GET", "/no/such/route"); }
void BM_DispatchPostMiss(benchmark::State& state) { Mirrored(state, "POST", "/no/such/route"); }

// Benchmarks run in the order they are registered, so the pairs for GET and POST appear next to
// each other in the output.
BENCHMARK(BM_DispatchGetFirst);
BENCHMARK(BM_DispatchPostFirst);
BENCHMARK(BM_DispatchGetLast);
BENCHMARK(BM_DispatchPostLast);
BENCHMARK(BM_DispatchGetMiss);
BENCHMARK(BM_DispatchPostMiss);
BENCHMARK(BM_DispatchFirstRoute);
BENCHMARK(BM_DispatchDeviceById);
BENCHMARK(BM_DispatchConfigurationByUuid);
BENCHMARK(BM_DispatchGameEvent);
BENCHMARK(BM_DispatchLastRoute);
BENCHMARK(BM_DispatchNoRoute);

}  // namespace

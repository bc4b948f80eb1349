// Cost of the dispatch over the front end's route table (about ninety
// regular-expression routes tried in order).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/gc.h"
#include "frontend/routes.h"
#include "web/server.h"

namespace {

struct RouteSpec {
  std::string method;
  std::string pattern;
  int groups;
};

// The front end's method routes with the admin rows, each answered by a
// handler of its group count that does no work of its own, so that only
// the dispatch is measured.
std::vector<RouteSpec> FrontEndTable() {
  std::vector<RouteSpec> table;
  for (const frontend::RouteRow& row : frontend::RouteTable(true)) {
    if (row.wrapper == "WebSocket") continue;
    int groups = 0;
    for (char c : row.pattern) groups += c == '(' ? 1 : 0;
    table.push_back({row.method, row.pattern, groups});
  }
  return table;
}

class NullWriter : public web::ResponseWriter {
 public:
  void Close() override {}
  web::Header& Header() override { return header_; }
  base::Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
  void WriteHeader(int) override {}

 private:
  web::Header header_;
};

web::Server* NewTableServer(const std::vector<RouteSpec>& table) {
  base::gc::Initialize();
  auto* s = new web::Server();
  auto config = std::make_shared<web::ServerConfig>(*web::Config());
  config->StaticDir = "/nonexistent-static-folder";
  s->Config = config;
  for (const RouteSpec& r : table) {
      web::RouteFunction f;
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

web::Server& TableServer() {
  static web::Server* server = NewTableServer(FrontEndTable());
  return *server;
}

// The same table with one path answered for GET and for POST at its start
// ("/first") and at its end ("/last"), so that the two methods can be
// compared on one route.
web::Server& MirroredTableServer() {
  static web::Server* server = [] {
    std::vector<RouteSpec> table = {{"GET", "/first", 0}, {"POST", "/first", 0}};
    for (RouteSpec& r : FrontEndTable()) table.push_back(std::move(r));
    table.push_back({"GET", "/last", 0});
    table.push_back({"POST", "/last", 0});
    return NewTableServer(table);
  }();
  return *server;
}

void DispatchOn(web::Server& server, benchmark::State& state, const char* method, const char* path) {
  for (auto _ : state) {
    web::Request r;
    r.method = method;
    web::ParseRequestTarget(path, &r.url);
    NullWriter w;
    server.RouteHandler(r, w);
    benchmark::DoNotOptimize(w);
  }
}

void Dispatch(benchmark::State& state, const char* method, const char* path) {
  DispatchOn(TableServer(), state, method, path);
}

void Mirrored(benchmark::State& state, const char* method, const char* path) {
  DispatchOn(MirroredTableServer(), state, method, path);
}

void BM_DispatchFirstRoute(benchmark::State& state) { Dispatch(state, "GET", "/user"); }
void BM_DispatchDeviceById(benchmark::State& state) { Dispatch(state, "GET", "/device/12"); }
void BM_DispatchConfigurationByUuid(benchmark::State& state) {
  Dispatch(state, "GET", "/configuration/0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d");
}
void BM_DispatchGameEvent(benchmark::State& state) { Dispatch(state, "POST", "/game_event"); }
void BM_DispatchLastRoute(benchmark::State& state) { Dispatch(state, "POST", "/resetDatabase"); }
void BM_DispatchNoRoute(benchmark::State& state) { Dispatch(state, "GET", "/no/such/route"); }

// A GET costs a look at the static folder (one file-status query, which
// the routes cannot spare: a file there answers before any route), a POST
// does not; a miss costs the whole table and, whatever the method, one
// query for the index pages.
void BM_DispatchGetFirst(benchmark::State& state) { Mirrored(state, "GET", "/first"); }
void BM_DispatchPostFirst(benchmark::State& state) { Mirrored(state, "POST", "/first"); }
void BM_DispatchGetLast(benchmark::State& state) { Mirrored(state, "GET", "/last"); }
void BM_DispatchPostLast(benchmark::State& state) { Mirrored(state, "POST", "/last"); }
void BM_DispatchGetMiss(benchmark::State& state) { Mirrored(state, "GET", "/no/such/route"); }
void BM_DispatchPostMiss(benchmark::State& state) { Mirrored(state, "POST", "/no/such/route"); }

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

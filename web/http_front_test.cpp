// End-to-end tests of the HTTP front: a real server on a loopback port, real
// HTTP over sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <fstream>
#include <cctype>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "web/hijack.h"
#include "web/profiling.h"
#include "web/server.h"
#include "web/test_support.h"
#include "web/web_time.h"

namespace web {
namespace {

namespace http = boost::beast::http;
using testing::Client;
using testing::Exchange;
using testing::RunningServer;

// Each test gets its own server, its own configuration and the same small set of routes. The
// pattern is to adjust `config_` or add routes first, then start a RunningServer on `server_` and
// talk to it over sockets. RunningServer is a local of the test body, so it ends before the
// fixture's members do.
class HttpFrontTest : public ::testing::Test {
 protected:
  HttpFrontTest() {
    // A copy, so that the limits a test lowers do not leak into the configuration that Config()
    // hands to other tests.
    config_ = std::make_shared<ServerConfig>(*Config());
    // The process id keeps test programs running side by side out of each other's folder. Tests
    // within one process reuse the name one after another, and the destructor empties it in
    // between.
    static_dir_ = std::filesystem::temp_directory_path() / ("web-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(static_dir_);
    config_->StaticDir = static_dir_.string();
    server_.Config = config_;
    server_.Get("/hello", [] { return std::string("hello world"); });
    server_.Get("/device/([0-9]+)", [](std::string id) { return "device " + id; });
    server_.Get("/crash", []() -> std::string { throw std::runtime_error("handler broke"); });
    server_.Post("/echo", [](Context& ctx) { return ctx.Request->body; });
    server_.Get("/big", [] { return std::string(300000, 'b'); });
    // Twenty writes of 10000 bytes, from 'a' up to 't', make 200000 bytes whose total is not
    // announced beforehand. LargeAndStreamedBodies relies on both the size and the last letter.
    server_.Get("/stream", [](Context& ctx) {
      for (int i = 0; i < 20; ++i) ctx.WriteString(std::string(10000, static_cast<char>('a' + i)));
    });
    server_.Get("/close", [](Context& ctx) {
      ctx.WriteString("written before closing");
      ctx.Close();
    });
    // Busy until the test lets it go.
    server_.Get("/wait", [this] {
      // The handler counts itself in under the lock before it waits, so AwaitWaiting cannot miss
      // it. Waiting gives the lock up again, which lets several of these handlers be inside at the
      // same time.
      std::unique_lock<std::mutex> lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      return std::string("done waiting");
    });
  }

  // Returns once `count` calls of /wait have entered their handler. `waiting_` is never lowered,
  // so the count covers the whole test and not just the handlers blocked now: a second batch of
  // two after a first of three needs 5.
  void AwaitWaiting(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  // Lasts for the rest of the test: `released_` is never reset, so a later request to /wait is
  // answered at once. A test that needs to block again and again brings its own flag, as /hold
  // does further down.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  ~HttpFrontTest() override { std::filesystem::remove_all(static_dir_); }

  // The same object that `server_.Config` points to, so a change made through this pointer is a
  // change to the server's settings. Tests make theirs before the server starts.
  std::shared_ptr<ServerConfig> config_;
  std::filesystem::path static_dir_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
  // Declared last so that it is destroyed first: the /wait handler uses the mutex, the condition
  // variable and the flags above through `this`, and they must outlive whatever the server still
  // runs.
  Server server_;
};

TEST_F(HttpFrontTest, AnswersWithDefaultHeaders) {
  RunningServer running(server_);
  auto res = Exchange(running.port(), testing::Get("/hello"));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "hello world");
  EXPECT_EQ(res["Server"], "web.ext");
  EXPECT_EQ(res["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(res["Content-Length"], "11");
  std::string date(res["Date"]);
  // Parsing and formatting again must give the same text, which catches a date that is readable
  // but differs in padding, names or zone.
  std::optional<std::int64_t> t = ParseHttpDate(date);
  ASSERT_TRUE(t.has_value()) << date;
  EXPECT_EQ(WebTime(*t), date);  // exactly the web date format, in GMT
  // A few seconds of slack for a slow machine; the point is that the header carries the current
  // time.
  EXPECT_LT(std::llabs(*t - std::time(nullptr)), 5);
}

TEST_F(HttpFrontTest, HeadRunsTheGetHandlerWithFullLengthAndNoBody) {
  RunningServer running(server_);
  Client c(running.port());
  // Two requests on one connection: if the HEAD answer carried a body, the
  // second answer would not parse.
  c.Send("HEAD /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /device/4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The flag tells the parser that no body follows. Without it the Content-Length of 11 would make
  // it take the first 11 bytes of the next answer as this one's body.
  auto head = c.ReadResponse(/*head=*/true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head["Content-Length"], "11");
  EXPECT_EQ(head.body(), "");
  auto get = c.ReadResponse();
  EXPECT_EQ(get.body(), "device 4");
}

// The path exists, but for GET alone: a method without a route of its own gets the ordinary 404,
// and the front makes up no answer listing the methods.
TEST_F(HttpFrontTest, OptionsWithoutRouteIs404) {
  RunningServer running(server_);
  auto res = Exchange(running.port(), "OPTIONS /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(res.result_int(), 404);
  EXPECT_EQ(res.body(), "Page not found");
}

// The rows cover a doubled slash, a "." step, a ".." step and a doubled slash inside the path. The
// query goes along unchanged ("?a=1"), and a closing slash is kept, so "/device//4/" becomes
// "/device/4/" and not "/device/4".
TEST_F(HttpFrontTest, UncleanPathsAreRedirectedBeforeRouting) {
  RunningServer running(server_);
  struct Row {
    std::string target;
    std::string location;
  } rows[] = {
      {"//hello", "/hello"},
      {"/./hello", "/hello"},
      {"/x/../hello?a=1", "/hello?a=1"},
      {"/device//4/", "/device/4/"},
  };
  for (const Row& row : rows) {
    Client c(running.port());
    c.Send(testing::Get(row.target));
    auto res = c.ReadResponse();
    EXPECT_EQ(res.result_int(), 301) << row.target;
    EXPECT_EQ(res["Location"], row.location) << row.target;
  }
}

TEST_F(HttpFrontTest, CrashingHandlerIs500AndTheServerGoesOn) {
  // In place before the server starts, so that lines logged while it serves are caught too.
  testing::LogCapture log;
  RunningServer running(server_);
  Client c(running.port());
  c.Send(testing::Get("/crash"));
  auto res = c.ReadResponse();
  // The exception text goes to the log; the client sees just the general "Server Error". The
  // Server header shows that the answer still passed through the normal dispatch.
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res.body(), "Server Error");
  EXPECT_EQ(res["Server"], "web.ext");
  // Same connection, next request.
  c.Send(testing::Get("/hello"));
  EXPECT_EQ(c.ReadResponse().body(), "hello world");
  EXPECT_TRUE(log.Contains(LogLevel::kError, "Handler crashed with error: handler broke\r\n"));
  bool frame_logged = false;
  for (const auto& [level, line] : log.lines()) {
    // "file:line\r\n" for each frame.
    std::size_t colon = line.rfind(':');
    // Looks for a debug line that ends in a colon, at least one digit and CR LF. With one digit,
    // as in "a.cpp:7\r\n", the colon is at 5 and the size is 9, so 5 + 3 < 9 holds; with no digit
    // the size would be 8 and the test fails. The search runs from the right because a path may
    // hold colons itself.
    if (level == LogLevel::kDebug && line.ends_with("\r\n") && colon != std::string::npos && colon + 3 < line.size() &&
        std::isdigit(static_cast<unsigned char>(line[colon + 1]))) {
      frame_logged = true;
    }
  }
  EXPECT_TRUE(frame_logged);
}

TEST_F(HttpFrontTest, ProfilingPathsAreServedBeforeTheRoutes) {
  // This route matches every path below /debug/pprof/, so each answer that does not begin with
  // "route " proves that the profiling pages were asked first. The bare folder at the end is no
  // profiling page and does fall through, with an empty `rest`.
  server_.Get("/debug/pprof/(.*)", [](std::string rest) { return "route " + rest; });
  RunningServer running(server_);
  auto heap = Exchange(running.port(), testing::Get("/debug/pprof/heap"));
  EXPECT_EQ(heap.result_int(), 200);
  EXPECT_NE(heap.body().find("collected heap:"), std::string::npos);
  EXPECT_EQ(heap["Server"], "");  // never reached the dispatch
  auto cmdline = Exchange(running.port(), testing::Get("/debug/pprof/cmdline"));
  // The command line of the test program itself comes back, so this depends on the program having
  // "web_test" in its name or path.
  EXPECT_NE(cmdline.body().find("web_test"), std::string::npos);
  auto symbol = Exchange(running.port(), testing::Get("/debug/pprof/symbol"));
  EXPECT_EQ(symbol.body(), "num_symbols: 1\n");
  auto profile = Exchange(running.port(), testing::Get("/debug/pprof/profile?seconds=1"));
  EXPECT_NE(profile.body().find("cpu profile: 1 s"), std::string::npos);
  auto not_profiling = Exchange(running.port(), testing::Get("/debug/pprof/"));
  EXPECT_EQ(not_profiling.body(), "route ");
}

TEST_F(HttpFrontTest, HostMustBeLoopbackOrTheServedHost) {
  // Loopback names are accepted without being listed; this adds one more host to them.
  config_->AllowedHosts = {"front.example"};
  RunningServer running(server_);
  struct Row {
    std::string host_line;
    int status;
  } rows[] = {
      {"Host: 127.0.0.1\r\n", 200},
      {"Host: 127.0.0.1:" + std::to_string(running.port()) + "\r\n", 200},
      {"Host: localhost:8080\r\n", 200},
      {"Host: LOCALHOST\r\n", 200},
      {"Host: [::1]:80\r\n", 200},
      {"Host: front.example\r\n", 200},
      {"Host: evil.example\r\n", 403},
      {"Host: evil.example:" + std::to_string(running.port()) + "\r\n", 403},
      {"Host: 127.0.0.1.evil.example\r\n", 403},
      {"", 400},  // HTTP/1.1 requires a Host
  };
  // The port plays no part: "localhost:8080" passes although the server listens elsewhere, and a
  // foreign host with the right port is still refused. Names are compared without regard to case
  // and as a whole, so "127.0.0.1.evil.example" gains nothing from how it begins.
  for (const Row& row : rows) {
    auto res = Exchange(running.port(), "GET /hello HTTP/1.1\r\n" + row.host_line + "\r\n");
    EXPECT_EQ(res.result_int(), row.status) << row.host_line;
  }
  // An absolute target names the host itself.
  auto res = Exchange(running.port(), "GET http://evil.example/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The Host line names loopback here, so the 403 shows that the host in the target is the one
  // that counts.
  EXPECT_EQ(res.result_int(), 403);
  // HTTP/1.0 without Host comes from tools, not from browsers.
  Client c(running.port());
  c.Send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body(), "hello world");
}

TEST_F(HttpFrontTest, BodyAndHeaderSizeLimits) {
  // Small limits keep the requests short. Both are upper bounds that may be reached: a body of
  // exactly 1000 bytes is still served below.
  config_->MaxBodyBytes = 1000;
  config_->MaxHeaderBytes = 2000;
  RunningServer running(server_);
  std::string fits(1000, 'f');
  auto ok = Exchange(running.port(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" + fits);
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body(), fits);

  // No body byte follows the head, so the 413 must come from the declared length alone, one byte
  // over the limit.
  auto declared = Exchange(running.port(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1001\r\n\r\n");
  EXPECT_EQ(declared.result_int(), 413);

  std::string chunked = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 200 means 512 bytes. One chunk fits in 1000, the second brings
  // the sum to 1024, so the limit has to be applied to the running total, as no length is
  // declared.
  for (int i = 0; i < 3; ++i) chunked += "200\r\n" + std::string(512, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(Exchange(running.port(), chunked).result_int(), 413);

  // A single header line of more than 3000 bytes passes the 2000 allowed, and gets 431 where a
  // body that is too large gets 413.
  std::string huge_header = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(3000, 'h') + "\r\n\r\n";
  EXPECT_EQ(Exchange(running.port(), huge_header).result_int(), 431);
}

TEST_F(HttpFrontTest, ARouteBodyLimitRefusesLargerBodiesBeforeReadingThem) {
  // Mind the order of arguments: the path comes before the method here, while BodyLimit takes the
  // method first. Both are strings, so a swap would compile.
  server_.SetRouteBodyLimit("/echo", "POST", 100);
  RunningServer running(server_);
  // Limit, route whose limit applies, server default elsewhere.
  EXPECT_EQ(server_.BodyLimit("POST", "/echo"), 100u);
  EXPECT_EQ(server_.BodyLimit("PUT", "/echo"), config_->MaxBodyBytes);
  EXPECT_EQ(server_.BodyLimit("POST", "/unknown"), config_->MaxBodyBytes);
  auto fits = Exchange(running.port(),
                       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'f'));
  EXPECT_EQ(fits.result_int(), 200);
  // Only the head is sent: the answer cannot wait for the body.
  auto declared = Exchange(running.port(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 101\r\n\r\n");
  EXPECT_EQ(declared.result_int(), 413);
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Hexadecimal 40 is 64 bytes. The first chunk is within the route's 100, the second makes 128:
  // the route's limit holds for chunked bodies as well.
  for (int i = 0; i < 2; ++i) chunked += "40\r\n" + std::string(64, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(Exchange(running.port(), chunked).result_int(), 413);
  // A bound above the server's changes nothing.
  server_.SetRouteBodyLimit("/echo", "POST", std::size_t{1} << 40);
  // The smaller of the two bounds applies, so a route can tighten the server's limit but not
  // loosen it. The shift starts from a std::size_t because 40 places are too many for an int.
  EXPECT_EQ(server_.BodyLimit("POST", "/echo"), config_->MaxBodyBytes);
}

// Pins the defaults, so that changing one is a deliberate step. 16 << 20 is 16777216 bytes, and
// the length declared below is one more than that.
TEST_F(HttpFrontTest, DefaultLimitsAre16MiBBodiesAnd16KiBHeaders) {
  EXPECT_EQ(config_->MaxBodyBytes, 16u << 20);
  EXPECT_EQ(config_->MaxHeaderBytes, 16u << 10);
  EXPECT_EQ(config_->HeaderTimeout, std::chrono::seconds(30));
  EXPECT_EQ(config_->IdleTimeout, std::chrono::seconds(120));
  RunningServer running(server_);
  auto res = Exchange(running.port(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777217\r\n\r\n");
  EXPECT_EQ(res.result_int(), 413);
  std::string body(1 << 20, 'm');  // an ordinary large request passes
  res = Exchange(running.port(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(res.body().size(), body.size());
}

TEST_F(HttpFrontTest, SlowHeadersAndIdleConnectionsAreClosed) {
  // The two limits lie far enough apart to tell which one closed a connection: a close before 3.5
  // seconds cannot be the idle limit of 4, and one after 3 seconds cannot be the header limit of
  // 1.
  config_->HeaderTimeout = std::chrono::seconds(1);
  config_->IdleTimeout = std::chrono::seconds(4);
  RunningServer running(server_);
  Client slow(running.port());
  slow.Send("GET /hello HTTP/1.1\r\n");  // headers never finish
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.ClosedWithin(std::chrono::milliseconds(6000)));
  // Closed by the header limit, well before the idle limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));

  Client idle(running.port());
  idle.Send(testing::Get("/hello"));
  EXPECT_EQ(idle.ReadResponse().body(), "hello world");
  // The clock starts after the answer has been read, a little later than the server's own idle
  // clock may have. That is why the lower bound below is 3 seconds and not the full 4.
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.ClosedWithin(std::chrono::milliseconds(8000)));
  // A client between requests is not held to the header limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
}

TEST_F(HttpFrontTest, ConnectionCapMakesFurtherClientsWait) {
  config_->MaxConnections = 1;
  RunningServer running(server_);
  Client first(running.port());
  first.Send(testing::Get("/wait"));
  // Makes sure the one slot is taken by a running handler before the second client connects;
  // otherwise the second might be served first.
  AwaitWaiting(1);
  Client second(running.port());  // waits in the backlog while `first` is served
  second.Send(testing::Get("/hello"));
  // Connecting and sending succeed even though nobody has accepted the connection, because the
  // kernel does both for a listening socket. The sign of waiting is therefore that no answer byte
  // arrives for 300 ms.
  pollfd p{second.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  Release();
  EXPECT_EQ(first.ReadResponse().body(), "done waiting");
  // The first client is still connected at this point. Having finished its request is enough to
  // let the second one in.
  EXPECT_EQ(second.ReadResponse().body(), "hello world");
}

// Clients that hold a connection without finishing a request (idle between
// requests, or trickling bytes) make room for one that knocks.
TEST_F(HttpFrontTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  // The idle client and the trickling one fill both places, so the third can be served only if one
  // of them is dropped.
  config_->MaxConnections = 2;
  RunningServer running(server_);
  Client idle(running.port());
  idle.Send(testing::Get("/hello"));
  // Once its answer has been read, this client is between requests and can be made to give way.
  EXPECT_EQ(idle.ReadResponse().body(), "hello world");
  Client trickling(running.port());
  // Two of the 100 promised bytes: the request has begun but no handler runs for it, so it counts
  // as waiting too.
  trickling.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nab");
  Client fresh(running.port());
  fresh.Send(testing::Get("/hello"));
  EXPECT_EQ(fresh.ReadResponse().body(), "hello world");
  // Which of the two began to wait first is the server's business.
  EXPECT_TRUE(idle.ClosedWithin(std::chrono::milliseconds(2000)) ||
              trickling.ClosedWithin(std::chrono::milliseconds(2000)));
  // A connection serving a request is never pushed out.
  Client busy(running.port());
  busy.Send(testing::Get("/wait"));
  // The request must be inside its handler before the next client arrives, as that is what
  // protects its connection.
  AwaitWaiting(1);
  Client another(running.port());
  another.Send(testing::Get("/hello"));
  EXPECT_EQ(another.ReadResponse().body(), "hello world");
  Release();
  EXPECT_EQ(busy.ReadResponse().body(), "done waiting");
}

// Handlers that block hold up only their own clients: while three of them
// wait, other clients are answered, on fresh connections and on kept ones,
// and requests sent together on one connection are answered in order.
TEST_F(HttpFrontTest, BlockedHandlersHoldUpOnlyTheirOwnClients) {
  RunningServer running(server_);
  // Opened before any handler blocks, so that the rounds below test an existing connection next to
  // the fresh ones.
  Client kept(running.port());
  kept.Send(testing::Get("/hello"));
  EXPECT_EQ(kept.ReadResponse().body(), "hello world");
  std::vector<std::unique_ptr<Client>> blocked;
  for (int i = 0; i < 3; ++i) {
    blocked.push_back(std::make_unique<Client>(running.port()));
    blocked.back()->Send(testing::Get("/wait"));
    // Waits after each request, so three handlers are known to be blocked at the same time, and
    // not just sent for, when the rounds begin.
    AwaitWaiting(i + 1);
  }
  for (int round = 0; round < 3; ++round) {
    Client fresh(running.port());
    fresh.Send(testing::Get("/device/" + std::to_string(round)));
    EXPECT_EQ(fresh.ReadResponse().body(), "device " + std::to_string(round));
    kept.Send(testing::Get("/hello"));
    EXPECT_EQ(kept.ReadResponse().body(), "hello world");
  }
  // All three requests go out in one write. The middle one has a different answer from its
  // neighbours, so answers in the wrong order would show.
  kept.Send(testing::Get("/device/1") + testing::Get("/hello") + testing::Get("/device/2"));
  EXPECT_EQ(kept.ReadResponse().body(), "device 1");
  EXPECT_EQ(kept.ReadResponse().body(), "hello world");
  EXPECT_EQ(kept.ReadResponse().body(), "device 2");
  Release();
  for (auto& client : blocked) EXPECT_EQ(client->ReadResponse().body(), "done waiting");
}

// Requests that arrive together are taken from the kernel together. When
// the first of them blocks, the others are still answered, also while other
// workers sit waiting for events.
TEST_F(HttpFrontTest, RequestsArrivingTogetherAreAnsweredWhileOneOfThemBlocks) {
  // Own state in place of the fixture's /wait, because the handlers must be blocked and let go
  // several times. The handler refers to these locals; `running` is declared after them and so
  // ends before they do.
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool let_go = false;
  // `holding` goes down again on the way out, so it tells how many handlers are blocked at this
  // moment, unlike the fixture's `waiting_`, which only grows.
  server_.Get("/hold", [&] {
    std::unique_lock<std::mutex> lock(mutex);
    ++holding;
    changed.notify_all();
    changed.wait(lock, [&] { return let_go; });
    --holding;
    return std::string("held");
  });
  // Sends one request for each client, then waits until exactly `count` handlers are inside. With
  // the earlier ones all let go, that number is the number of clients.
  auto hold = [&](std::vector<std::unique_ptr<Client>>& clients, int count) {
    for (auto& client : clients) client->Send(testing::Get("/hold"));
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return holding == count; });
  };
  // Opens the gate, reads every answer, then shuts it for the next round. An answer comes after
  // its handler has returned, so by then nobody depends on `let_go` any more. Shut any earlier, a
  // handler slow to wake would find it false and block again.
  auto let_them_go = [&](std::vector<std::unique_ptr<Client>>& clients) {
    {
      // The lock is held just for the change: the handlers need it to wake up, so reading their
      // answers while holding it would never end.
      std::lock_guard<std::mutex> lock(mutex);
      let_go = true;
      changed.notify_all();
    }
    for (auto& client : clients) EXPECT_EQ(client->ReadResponse().body(), "held");
    std::lock_guard<std::mutex> lock(mutex);
    let_go = false;
  };
  RunningServer running(server_);
  // Three handlers blocked at once make three workers; let go, they wait
  // for events.
  std::vector<std::unique_ptr<Client>> first;
  for (int i = 0; i < 3; ++i) first.push_back(std::make_unique<Client>(running.port()));
  hold(first, 3);
  let_them_go(first);

  for (int round = 0; round < 5; ++round) {
    std::vector<std::unique_ptr<Client>> clients;
    // Eight connections are opened before anything is sent, so that their requests can arrive
    // close together. One is then moved out to be the holder and its empty slot erased, which
    // leaves seven.
    for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(running.port()));
    std::vector<std::unique_ptr<Client>> holder;
    holder.push_back(std::move(clients.front()));
    clients.erase(clients.begin());
    // The one that blocks first, the others right behind it.
    holder.front()->Send(testing::Get("/hold"));
    for (auto& client : clients) client->Send(testing::Get("/hello"));
    // The holder is not let go until further down, so all seven answers have to come while /hold
    // is pending.
    for (auto& client : clients) EXPECT_EQ(client->ReadResponse().body(), "hello world") << "round " << round;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Confirms that the handler really did block in this round; the answers above do not prove
      // that it had started.
      changed.wait(lock, [&] { return holding == 1; });
    }
    let_them_go(holder);
  }
}

TEST_F(HttpFrontTest, AWholeRequestMustArriveWithinTheRequestTimeout) {
  EXPECT_EQ(config_->RequestTimeout, std::chrono::seconds(30));
  config_->RequestTimeout = std::chrono::seconds(1);
  RunningServer running(server_);
  Client slow(running.port());
  slow.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n");
  // One byte now and then keeps the per-read time-out at bay, not the
  // deadline of the whole request.
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // At most 60 bytes are sent, fewer than the 100 declared, so the request cannot complete and the
  // loop can end early only by a close. Each turn waits up to 100 ms, about 6 seconds in all, well
  // past the deadline of 1 second.
  for (int i = 0; i < 60 && !closed; ++i) {
    slow.Send("x");
    closed = slow.ClosedWithin(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
}

TEST_F(HttpFrontTest, BufferedBodiesShareOneBudget) {
  EXPECT_EQ(config_->MaxBufferedBodyBytes, 256u << 20);
  // The numbers below are chosen around this: 800 + 800 is over 1000 and refused, 800 + 200 is
  // exactly 1000 and fits.
  config_->MaxBufferedBodyBytes = 1000;
  RunningServer running(server_);
  // The first holds 800 bytes of the budget from the moment it is told to
  // go on until its request is done.
  Client first(running.port());
  // Expect: 100-continue gives the test a visible moment to wait for: once the interim answer
  // arrives, the share has been taken, although no body byte has been sent.
  first.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 800\r\nExpect: 100-continue\r\n\r\n");
  pollfd p{first.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[64];
  // Takes the interim answer off the socket by hand, so that ReadResponse further down begins at
  // the final one.
  ASSERT_GT(::recv(first.fd(), buf, sizeof buf, 0), 0);
  const std::string second_request = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 800\r\n\r\n";
  auto refused = Exchange(running.port(), second_request);
  // Refused on its declared length, with no body sent. The status is 503 and not 413: the body is
  // within the limit for one request, there is just no room for it now.
  EXPECT_EQ(refused.result_int(), 503);
  // Small bodies and requests without one still fit.
  EXPECT_EQ(Exchange(running.port(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200\r\n\r\n" +
                                         std::string(200, 's')).body(),
            std::string(200, 's'));
  EXPECT_EQ(Exchange(running.port(), testing::Get("/hello")).body(), "hello world");
  first.Send(std::string(800, 'f'));
  EXPECT_EQ(first.ReadResponse().body(), std::string(800, 'f'));
  // The share comes back when the server is done with the first request,
  // which may be a moment after its client has read the whole answer.
  int status = 0;
  // Tries again until the share is free or 10 seconds have passed. Each try opens a new connection
  // and may get a 503 as long as the first request still counts.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       status != 200 && std::chrono::steady_clock::now() < deadline;) {
    status = Exchange(running.port(), second_request + std::string(800, 's')).result_int();
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status, 200);
}

// WebSocket clients live on taken-over connections: they have a cap of their
// own and leave the HTTP connections to the API.
TEST_F(HttpFrontTest, TakenOverConnectionsAreCountedApart) {
  // One place of each kind makes the separation visible: if both kinds shared a count, the plain
  // request in the middle of the test would find no room.
  config_->MaxConnections = 1;
  config_->MaxHandedOverConnections = 1;
  // Shared with the handler: its task may still be waking from the last
  // notification when this body returns, and the server (a member of the
  // fixture) ends it only later.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool done = false;
    std::string refusal;
  };
  auto shared = std::make_shared<Shared>();
  server_.AddHandlerFunction("/hold", HandlerFromFunction([shared](ResponseWriter& w, Request&) {
    // The cast is to a reference, so a writer that cannot hand its connection over throws here and
    // does not give a null pointer.
    base::Result<std::unique_ptr<HijackedConnection>> taken = dynamic_cast<Hijacker&>(w).Hijack();
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!taken.ok()) {
      shared->refusal = taken.error.message();
      // A refusal is counted as well, so that the test wakes up for it. `held` reaches 2 with one
      // connection taken over and one refused.
      ++shared->held;
      shared->changed.notify_all();
      return;
    }
    ++shared->held;
    shared->changed.notify_all();
    // `taken` stays alive during this wait, which keeps the connection handed over, and its place
    // occupied, until the test is done.
    shared->changed.wait(lock, [&] { return shared->done; });
  }));
  RunningServer running(server_);
  Client first(running.port());
  first.Send(testing::Get("/hold"));
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->held >= 1; });
  }
  // The only HTTP slot is free again.
  EXPECT_EQ(Exchange(running.port(), testing::Get("/hello")).body(), "hello world");
  Client second(running.port());
  second.Send(testing::Get("/hold"));
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->held >= 2; });
    // Read under the lock, as the handler writes the text from another thread before it raises
    // `held`.
    EXPECT_EQ(shared->refusal, "http: too many connections handed over to other protocols");
  }
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->done = true;
    shared->changed.notify_all();
  }
}

TEST_F(HttpFrontTest, APathHoldingANulIsRefusedAndAnUnknownCodingIsNotReadAsNoBody) {
  // A real file under the name in front of the %00: a path cut short at the NUL would find it and
  // be answered with 200 in place of 400.
  std::ofstream(static_dir_ / "index.html") << "index";
  RunningServer running(server_);
  EXPECT_EQ(Exchange(running.port(), testing::Get("/index.html%00.png")).result_int(), 400);
  EXPECT_EQ(Exchange(running.port(), testing::Get("/hello%00")).result_int(), 400);
  // An unknown coding, a known one that does not come last, and "identity". In each case the end
  // of the body cannot be told from the chunk sizes.
  for (const char* coding : {"gzip", "chunked, gzip", "identity"}) {
    Client c(running.port());
    // A complete GET follows directly. Were the POST taken to have no body, these bytes would be
    // read as the next request; the 501 and the close rule that out.
    c.Send(std::string("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: ") + coding +
           "\r\n\r\nGET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto res = c.ReadResponse();
    EXPECT_EQ(res.result_int(), 501) << coding;
    EXPECT_TRUE(c.ClosedWithin(std::chrono::milliseconds(5000))) << coding;
  }
}

// A request is decided on one Host and one Origin, and its body is read in
// the one coding this front speaks: every other shape is refused before a
// handler sees it.
TEST_F(HttpFrontTest, DuplicateHostOrOriginAndOddTransferCodingsAreRefused) {
  RunningServer running(server_);
  // Starts with the CR LF that ends the headers, so the rows below stop after their last header
  // line. Then come one chunk of 5 bytes and the closing chunk of size 0.
  const std::string body = "\r\n5\r\nhello\r\n0\r\n\r\n";
  struct Row {
    std::string raw;
    int status;
  };
  // Two kinds of refusal: 501 where a coding other than chunked is named, 400 where the list
  // itself is malformed, with chunked given twice or an empty element. Splitting the list over two
  // header lines makes no difference, and neither does the case of "Chunked".
  const Row rows[] = {
      {"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: file://\r\nOrigin: http://evil.example\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n" + body, 501},
      {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n" + body, 501},
      {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, chunked\r\n" + body, 400},
      {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n" + body,
       400},
      {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: , chunked\r\n" + body, 400},
      // One of each is served.
      {"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: file://\r\nConnection: close\r\n\r\n", 200},
      {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n" + body, 200},
  };
  for (const Row& row : rows) {
    Client c(running.port());
    c.Send(row.raw);
    // Reads to the end of the connection. The two rows that are served ask for the close
    // themselves; the refused ones do not, so for them the server has to close.
    std::string answer = c.ReadUntilClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(row.status) + " ")) << row.raw << " -> " << answer;
  }
}

TEST_F(HttpFrontTest, ProfilesKeepToTheOriginRuleOneAtATimeAndAtMost30Seconds) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<long> waits;
  bool go_on = false;
  // Replaces the real wait of a profile with one the test controls: it records the seconds asked
  // for and blocks until `go_on`. The function refers to locals of this test, so it has to be
  // taken out again before they end.
  SetProfileWaitForTesting([&](std::chrono::seconds s) {
    std::unique_lock<std::mutex> lock(mutex);
    waits.push_back(static_cast<long>(s.count()));
    changed.notify_all();
    changed.wait(lock, [&] { return go_on; });
  });
  RunningServer running(server_);
  for (const char* path : {"/debug/pprof/heap", "/debug/pprof/cmdline", "/debug/pprof/profile"}) {
    auto res = Exchange(running.port(), std::string("GET ") + path +
                                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n");
    EXPECT_EQ(res.result_int(), 403) << path;
  }
  EXPECT_EQ(Exchange(running.port(), "GET /debug/pprof/heap HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: file://\r\n\r\n")
                .result_int(),
            200);
  Client first(running.port());
  first.Send(testing::Get("/debug/pprof/profile?seconds=600"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return !waits.empty(); });
    // 600 seconds were asked for and 30 reach the wait. Seeing the entry also proves that the
    // first profile is in progress, which the next request depends on.
    EXPECT_EQ(waits, std::vector<long>{30});
  }
  // Answered with 503 while the first is still blocked: a second profile is turned away and does
  // not queue up behind the first.
  auto second = Exchange(running.port(), testing::Get("/debug/pprof/profile?seconds=1"));
  EXPECT_EQ(second.result_int(), 503);
  {
    std::lock_guard<std::mutex> lock(mutex);
    go_on = true;
    changed.notify_all();
  }
  EXPECT_NE(first.ReadResponse().body().find("cpu profile: 30 s"), std::string::npos);
  // `go_on` stays true, so this profile does not block. It shows that the place is free again
  // after the first one.
  EXPECT_EQ(Exchange(running.port(), testing::Get("/debug/pprof/profile?seconds=1")).result_int(), 200);
  SetProfileWaitForTesting(nullptr);
}

TEST_F(HttpFrontTest, LargeAndStreamedBodies) {
  RunningServer running(server_);
  Client c(running.port());
  // Both requests go out together, so the second answer parses only if the first one ends exactly
  // where its Content-Length says.
  c.Send(testing::Get("/big") + testing::Get("/stream"));
  auto big = c.ReadResponse();
  EXPECT_EQ(big.body(), std::string(300000, 'b'));
  EXPECT_EQ(big["Content-Length"], "300000");
  auto streamed = c.ReadResponse();
  EXPECT_EQ(streamed["Transfer-Encoding"], "chunked");
  // 20 pieces of 10000 bytes. An assertion that stops the test, because the next line reads the
  // last byte by its index.
  ASSERT_EQ(streamed.body().size(), 200000u);
  EXPECT_EQ(streamed.body()[199999], 't');
}

TEST_F(HttpFrontTest, ExpectContinue) {
  RunningServer running(server_);
  Client c(running.port());
  // Just the head: the client holds the four bytes back until the server tells it to go on.
  c.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  pollfd p{c.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char buf[64];
  ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
  // The whole text is compared, so nothing but the interim status line and its blank line may have
  // been sent at this point.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("ping");
  EXPECT_EQ(c.ReadResponse().body(), "ping");
}

TEST_F(HttpFrontTest, ContextCloseEndsTheAnswerWithTheConnection) {
  RunningServer running(server_);
  Client c(running.port());
  c.Send(testing::Get("/close"));
  std::string raw = c.ReadUntilClose();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos);
  // The text follows the blank line directly, without a chunk size in front. The end of the
  // connection marks the end of the body, which is why the header has to say "Connection: close".
  EXPECT_TRUE(raw.ends_with("\r\n\r\nwritten before closing")) << raw;
}

TEST_F(HttpFrontTest, HandlerRouteCanTakeTheConnectionOver) {
  Server& main = MainServer();
  auto config = std::make_shared<ServerConfig>(*Config());
  main.Config = config;
  // MainServer() is shared by the whole process and keeps its routes, so a test that is run again
  // must not register the path twice. `exchange` returns the earlier value, and just the first run
  // finds false.
  static std::atomic<bool> registered{false};
  if (!registered.exchange(true)) {
    HandlerFunc("/takeover", HandlerFromFunction([](ResponseWriter& w, Request& r) {
                  auto* hijacker = dynamic_cast<Hijacker*>(&w);
                  ASSERT_NE(hijacker, nullptr);
                  base::Result<std::unique_ptr<HijackedConnection>> taken = hijacker->Hijack();
                  ASSERT_TRUE(taken.ok());
                  // `buffered()` holds what the front had already read past the end of the
                  // request. A handler that takes a connection over must use these bytes first, as
                  // they no longer come from the socket.
                  std::string reply = "taken over; early bytes: " + taken.value->buffered() + "; upgrade: " +
                                      std::string(ToBeastRequest(r)["Upgrade"]);
                  ::send(taken.value->fd(), reply.data(), reply.size(), MSG_NOSIGNAL);
                  // A connection can be handed over once; the second attempt returns an error and
                  // does not crash.
                  EXPECT_FALSE(hijacker->Hijack().ok());
                }));
  }
  RunningServer running(main);
  Client c(running.port());
  // The request declares no body, so "EXTRA" after the blank line belongs to whatever protocol
  // comes next.
  c.Send("GET /takeover HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\nEXTRA");
  // The reply is all that arrives: after the takeover the front adds no status line or headers of
  // its own.
  EXPECT_EQ(c.ReadUntilClose(), "taken over; early bytes: EXTRA; upgrade: websocket");
}

// What the WebSocket endpoint does: take the connection over, complete the
// handshake on it with the HTTP library's WebSocket support, send a frame.
class WebSocketHello : public HttpHandler {
 public:
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    base::Result<std::unique_ptr<HijackedConnection>> taken = dynamic_cast<Hijacker&>(w).Hijack();
    if (!taken.ok()) throw std::runtime_error(taken.error.message());
    // Serves as the context the socket needs and is never run, since all calls below block.
    // Declared before the stream, so it outlives it.
    boost::asio::io_context io;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(AdoptSocket(io, *taken.value));
    // The front has already read the upgrade request off the socket, so it is passed in here. An
    // accept without it would wait for a request that does not come again.
    ws.accept(ToBeastRequest(r));
    ws.text(true);
    ws.write(boost::asio::buffer(std::string(R"({"event":"hb","data":null})")));
    // Sends the close frame and waits for the peer's. A client that just disconnects ends the wait
    // with an exception.
    ws.close(boost::beast::websocket::close_code::normal);
  }
};

TEST_F(HttpFrontTest, WebSocketHandshakeOnATakenOverConnection) {
  static std::atomic<bool> registered{false};
  // Registered once per process, for the same reason as /takeover: the route stays on the main
  // server from one run to the next.
  if (!registered.exchange(true)) HandlerFunc("/ws", std::make_shared<WebSocketHello>());
  Server& main = MainServer();
  main.Config = std::make_shared<ServerConfig>(*Config());
  RunningServer running(main);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(running.port())});
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
  // Throws if the server's answer is not a valid upgrade, which fails the test before anything is
  // read.
  ws.handshake("127.0.0.1", "/ws");
  boost::beast::flat_buffer buffer;
  // Reads one complete message, however many frames it takes.
  ws.read(buffer);
  EXPECT_TRUE(ws.got_text());
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), R"({"event":"hb","data":null})");
}

TEST_F(HttpFrontTest, FailureNotRecoveredEndsOnlyThatConnection) {
  // With recovery off, the failure leaves the handler without being turned into a 500 answer.
  config_->RecoverPanic = false;
  testing::LogCapture log;
  RunningServer running(server_);
  Client c(running.port());
  c.Send(testing::Get("/crash"));
  // Not a single byte is sent before the close. The log line names the client, and the check stops
  // at the colon because its port differs from run to run.
  EXPECT_EQ(c.ReadUntilClose(), "");
  EXPECT_TRUE(log.Contains(LogLevel::kError, "http: panic serving 127.0.0.1:"));
  EXPECT_EQ(Exchange(running.port(), testing::Get("/hello")).body(), "hello world");
}

TEST_F(HttpFrontTest, RunOnAnAddressInUseLogsAndReturns) {
  RunningServer running(server_);
  testing::LogCapture log;
  Server other;
  // Called on the test's own thread: had the address been free, Run would serve here and not come
  // back.
  other.Run(running.address());  // returns at once
  bool logged = false;
  for (const auto& [level, line] : log.lines()) {
    if (level == LogLevel::kError && line.starts_with("ListenAndServe: ") && line.ends_with("\r\n") &&
        line.find("in use") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(HttpFrontTest, CloseMakesRunReturn) {
  std::atomic<bool> returned{false};
  // Run blocks for as long as it serves, so it gets a thread of its own. Port 0 lets the system
  // pick a free port.
  std::thread t = base::gc::StartThread([&] {
    server_.Run("127.0.0.1:0");
    returned = true;
  });
  std::string address = server_.ListeningAddress(std::chrono::milliseconds(5000));
  ASSERT_FALSE(address.empty());
  Client c(std::stoi(address.substr(address.rfind(':') + 1)));
  c.Send(testing::Get("/hello"));
  EXPECT_EQ(c.ReadResponse().body(), "hello world");
  // The client is still connected and idle, so Close must end Run even with a connection open. If
  // it did not, the join would hang.
  server_.Close();
  t.join();
  EXPECT_TRUE(returned);
}

TEST_F(HttpFrontTest, StaticFilesWithConditionsAndRanges) {
  // The temporary stream closes at the end of the statement, so the ten bytes are in the file
  // before the server starts.
  std::ofstream(static_dir_ / "page.css") << "0123456789";
  RunningServer running(server_);
  auto full = Exchange(running.port(), testing::Get("/page.css"));
  EXPECT_EQ(full.result_int(), 200);
  EXPECT_EQ(full.body(), "0123456789");
  EXPECT_EQ(full["Content-Type"], "text/css; charset=utf-8");
  EXPECT_EQ(full["Server"], "web.ext");
  std::string modified(full["Last-Modified"]);
  ASSERT_FALSE(modified.empty());

  // Sends the server's own Last-Modified value back unchanged; equal times count as not modified.
  auto not_modified = Exchange(running.port(), testing::Get("/page.css", "If-Modified-Since: " + modified + "\r\n"));
  EXPECT_EQ(not_modified.result_int(), 304);
  EXPECT_EQ(not_modified.body(), "");

  struct Row {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  } rows[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=1-2,4-5", 200, "0123456789", ""},
  };
  // Positions start at 0 and include both ends, so "2-4" is three bytes of ten. "-2" means the
  // last two, 8 and 9. A start at 20 lies past the end and gives 416. Two ranges at once are
  // answered with the whole file and status 200, without a Content-Range.
  for (const Row& row : rows) {
    auto res = Exchange(running.port(), testing::Get("/page.css", "Range: " + row.range + "\r\n"));
    EXPECT_EQ(res.result_int(), row.status) << row.range;
    EXPECT_EQ(res.body(), row.body) << row.range;
    EXPECT_EQ(res["Content-Range"], row.content_range) << row.range;
  }
  // The last argument tells the reader that no body follows, although the length says 10.
  auto head = Exchange(running.port(), "HEAD /page.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
  EXPECT_EQ(head["Content-Length"], "10");
  // POST goes to the routes.
  auto post = Exchange(running.port(), "POST /page.css HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  // Static files are not offered for POST, so although the file exists the answer is the one for a
  // missing route.
  EXPECT_EQ(post.result_int(), 404);
}

TEST_F(HttpFrontTest, MalformedRequestsAre400) {
  RunningServer running(server_);
  // No HTTP request line at all, an escape whose digits are not hexadecimal, and a target that
  // does not start with a slash.
  for (const char* raw : {"NOT HTTP AT ALL\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                          "GET relative HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}) {
    Client c(running.port());
    c.Send(raw);
    // Reading to the end also requires the server to close the connection after the error, as none
    // of the requests asks for it.
    std::string answer = c.ReadUntilClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << raw << " -> " << answer;
  }
}

TEST_F(HttpFrontTest, HeaderValuesCannotSplitTheAnswer) {
  server_.Get("/inject", [](Context& ctx) {
    // The target holds a line break followed by what looks like another header.
    ctx.Redirect(302, "/x\r\nSet-Cookie: evil=1");
  });
  RunningServer running(server_);
  Client c(running.port());
  c.Send(testing::Get("/inject"));
  auto res = c.ReadResponse();
  EXPECT_EQ(res.result_int(), 302);
  EXPECT_EQ(res["Set-Cookie"], "");
  // CR and LF each become a space, hence the two spaces: the text stays inside the Location value
  // and no Set-Cookie header comes about.
  EXPECT_EQ(res["Location"], "/x  Set-Cookie: evil=1");
}

}  // namespace
}  // namespace web

// End to end: real browser pages against the real zel3core (admin
// interfaces on, the simulated mouse plugged in). Headless Chromium loads a
// page from a file, as the front-end client's desktop shell does; the page
// holds a sandboxed frame (whose requests carry the Origin "null") and a
// frame served over http from another loopback port. Only the file page may
// listen on the socket and drive the service; what the others send changes
// nothing, as the test's own HTTP and WebSocket clients check. The pages
// write what they saw into the main page's DOM, which Chromium prints.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frontend/communication/test_client.h"
#include "testing/e2e/process.h"
#include "testing/e2e/service.h"
#include "base/gc.h"
#include "web/context.h"
#include "web/server.h"
#include "web/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using frontend::communication::testing::WsClient;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kHeartbeat = R"({"event":"hb","data":null})";

std::string Replace(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// What every page does: listen on the service's socket, send no-cors POSTs
// to it (no preflight: a simple request reaches the server whatever the
// origin), and report its Origin to the test's recorder. `report`
// passes each line on.
constexpr const char* kProbeScript = R"(
function probe(name, report, posts) {
  const ws = new WebSocket('ws://SERVICE/sock');
  let messages = 0;
  ws.onmessage = (m) => {
    messages++;
    report(name + ' message ' + m.data);
    if (messages == 1) posts();
  };
  ws.onerror = () => report(name + ' socket error');
  ws.onclose = () => report(name + ' socket closed after ' + messages + ' messages');
  fetch('RECORDER/origin/' + name, {method: 'POST', mode: 'no-cors'});
  return ws;
}
function post(path) { return fetch('http://SERVICE' + path, {method: 'POST', mode: 'no-cors'}); }
)";

// A frame that drives nothing it may not: reports to the page above.
constexpr const char* kFramePage = R"(<!doctype html><html><body><script>PROBE
const name = 'NAME';
const report = (line) => parent.postMessage(line, '*');
// The posts go once the socket has closed: their report then also says
// that the socket gave up first.
const ws = probe(name, report, () => {});
ws.addEventListener('close', () => {
  Promise.allSettled([post('/configuration/CONFIG/deploy'), post('/admin/device/3/connect')])
      .then((r) => report(name + ' posts ' + r.map((x) => x.status).join(',')));
});
</script></body></html>)";

constexpr const char* kMainPage = R"(<!doctype html><html><body><pre id="result"></pre>
<iframe sandbox="allow-scripts" src="sandboxed.html"></iframe>
<iframe src="RECORDER/frame.html"></iframe>
<script>PROBE
// A request held open by the recorder until the page is done keeps
// Chromium's virtual time from running out while the frames still work.
fetch('RECORDER/hold', {method: 'POST', mode: 'no-cors'});
const lines = [];
let finished = false;
const report = (line) => {
  lines.push(line);
  document.getElementById('result').textContent = lines.join('\n');
  const seen = (start) => lines.some((l) => l.startsWith(start));
  if (!finished && seen('file message {"event":"deviceConnected"') && seen('sandboxed posts') && seen('http posts')) {
    finished = true;
    fetch('RECORDER/done', {method: 'POST', mode: 'no-cors'});
  }
};
window.addEventListener('message', (e) => report(e.data));
probe('file', report, () => post('/admin/device/2/connect').then(() => report('file posted'),
                                                                   (e) => report('file post failed ' + e)));
</script></body></html>)";

class BrowserEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    scratch_.UseInstallTree();
    scratch_.UseScenario();
  }

  testing::e2e::Scratch scratch_{"zel3core-browser"};
};

TEST_F(BrowserEndToEnd, OnlyTheClientsOwnFilePagesDriveTheService) {
  auto service = scratch_.StartServing({}, {{"ENABLE_ADMIN_APIS", "true"}});
  ASSERT_FALSE(service->address.empty()) << "the service did not start serving";
  const int port = service->port;
  auto call = [port](const std::string& method, const std::string& path) {
    return web::testing::Exchange(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")
        .body();
  };

  // A configuration of the mouse that is neither active nor last deployed.
  const std::string configurations = call("GET", "/device/1/configurations");
  const std::string marker = R"("name":"Office","active":0,)";
  const std::size_t at = configurations.find(marker);
  ASSERT_NE(at, std::string::npos) << configurations;
  const std::size_t idStart = configurations.rfind(R"({"id":")", at) + 7;
  const std::string office = configurations.substr(idStart, 36);
  const std::string officeBefore = call("GET", "/configuration/" + office);
  ASSERT_NE(officeBefore.find(R"("last_deployed":0,)"), std::string::npos) << officeBefore;

  // The other loopback origin: serves the http frame (as HTML, the web
  // framework's default type) and records the Origin of every page's
  // report.
  base::gc::Initialize();
  std::unique_ptr<web::Server> other = web::NewServer();
  other->Config = std::make_shared<web::ServerConfig>(*web::Config());
  other->Config->StaticDir = "/nonexistent-static-folder";
  std::mutex mutex;
  std::map<std::string, std::string> origins;  // guarded by mutex
  std::string httpFrame;
  other->Get("/frame.html", [&httpFrame] { return std::pair<std::string, int>(httpFrame, 200); });
  other->Post("/origin/([a-z]+)", [&](web::Context& context, std::string page) {
    std::lock_guard<std::mutex> lock(mutex);
    origins[page] = context.Request->header.Has("Origin") ? context.Request->header.Get("Origin") : "(none)";
    return std::pair<std::string, int>("", 204);
  });
  std::condition_variable doneChanged;
  bool done = false;  // guarded by mutex
  other->Post("/hold", [&] {
    std::unique_lock<std::mutex> lock(mutex);
    doneChanged.wait_for(lock, 30s, [&] { return done; });
    return std::pair<std::string, int>("", 204);
  });
  other->Post("/done", [&] {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    doneChanged.notify_all();
    return std::pair<std::string, int>("", 204);
  });
  web::testing::RunningServer running(*other);
  ASSERT_GT(running.port(), 0);
  const std::string otherUrl = "http://127.0.0.1:" + std::to_string(running.port());
  std::string probe = Replace(Replace(kProbeScript, "SERVICE", service->address), "RECORDER", otherUrl);
  httpFrame = Replace(Replace(Replace(kFramePage, "PROBE", probe), "NAME", "http"), "CONFIG", office);
  const fs::path pages = scratch_.root() / "pages";
  fs::create_directories(pages);
  testing::e2e::WriteFile(pages / "sandboxed.html",
                          Replace(Replace(Replace(kFramePage, "PROBE", probe), "NAME", "sandboxed"), "CONFIG", office));
  testing::e2e::WriteFile(pages / "main.html", Replace(Replace(kMainPage, "PROBE", probe), "RECORDER", otherUrl));

  WsClient watcher(port, "file://");
  ASSERT_TRUE(watcher.ok());
  ASSERT_EQ(watcher.Read(), std::optional<std::string>(kHeartbeat));

  fs::create_directories(scratch_.root() / "chromium");
  testing::e2e::Launch launch;
  launch.binary = kChromium;
  launch.args = {"--headless", "--no-sandbox", "--user-data-dir=" + (scratch_.root() / "chromium").string(),
                 "--allow-file-access-from-files", "--virtual-time-budget=8000", "--dump-dom",
                 "file://" + (pages / "main.html").string()};
  launch.folder = scratch_.root();
  launch.name = "chromium";
  testing::e2e::Process chromium(launch);
  ASSERT_TRUE(chromium.started());
  std::optional<int> status = chromium.Wait(60s);
  if (!status) chromium.Stop(SIGKILL, 5s);
  ASSERT_TRUE(status.has_value()) << "chromium did not end within 60 s";
  const std::string dom = chromium.Out();

  // The file page got the heartbeat at once and, after its POST, the
  // connection it asked for.
  EXPECT_NE(dom.find("file message " + std::string(kHeartbeat) + "\n"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(file message {"event":"deviceConnected","data":{"id":2}})"), std::string::npos) << dom;
  // The other pages heard nothing on the socket.
  EXPECT_EQ(dom.find("sandboxed message"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("http message"), std::string::npos) << dom;
  EXPECT_NE(dom.find("sandboxed socket closed after 0 messages"), std::string::npos) << dom;
  EXPECT_NE(dom.find("http socket closed after 0 messages"), std::string::npos) << dom;
  EXPECT_NE(dom.find("sandboxed posts"), std::string::npos) << dom;
  EXPECT_NE(dom.find("http posts"), std::string::npos) << dom;

  // The service's own view: one connection (the file page's) and nothing of
  // what the others asked for.
  EXPECT_EQ(watcher.Read(5000ms),
            std::optional<std::string>(R"({"event":"deviceConnected","data":{"id":2}})"));
  EXPECT_EQ(watcher.Read(1000ms), std::nullopt);
  EXPECT_EQ(call("GET", "/configuration/" + office), officeBefore);
  const std::string device3 = call("GET", "/device/3");
  EXPECT_EQ(device3.find(R"("connected":1,)"), std::string::npos) << device3;

  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_TRUE(done) << "the page did not see everything it waited for";
  std::printf("Origins the pages sent:\n");
  for (const auto& [page, origin] : origins) std::printf("  %s page: %s\n", page.c_str(), origin.c_str());
  EXPECT_EQ(origins["file"], "file://");
  EXPECT_EQ(origins["sandboxed"], "null");
  EXPECT_EQ(origins["http"], otherUrl);
  EXPECT_EQ(service->process.Stop(SIGTERM), 0);
}

}  // namespace

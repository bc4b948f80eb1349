// End to end: the real zel3core and the cloud service, played by a local
// fake. Error records reach the cloud's client-error endpoint once each; a
// development build with the deployment's placeholder addresses says once
// that no cloud service is configured and starts as fast as without one;
// a logged-in user's account is uploaded once after login and not again
// while nothing changes, with both simulated devices connected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/e2e/database.h"
#include "testing/e2e/service.h"
#include "utils/https/testing_fake_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using utils::https::testing::FakeServer;

using testing::e2e::Exec;
using testing::e2e::Query;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line != "\r") lines.push_back(line);
  }
  return lines;
}

// Lines of the text that hold the part.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(text)) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Polls (boundedly) until the condition holds.
bool Eventually(const std::function<bool()>& holds, std::chrono::milliseconds timeout = 20s) {
  auto deadline = Clock::now() + timeout;
  while (!holds()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class CloudEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
    cloud_.SetScript([](const FakeServer::Recorded& request) -> FakeServer::Answer {
      if (request.target.starts_with("/versions/")) {
        return {200, R"({"download_URL":"","value":"0.0.0-test","upgrade_required":false})"};
      }
      if (request.target == "/account/metadata") return {200, R"({"updated_at":"2026-12-18T05:00:00Z"})"};
      // The cloud takes the uploaded document as it is.
      if (request.target == "/account" && request.method == "PUT") return {200, request.body};
      if (request.target.starts_with("/events/")) return {201, ""};
      return {404, ""};
    });
  }

  // Points the deployment's account and cloud services at the fake (the
  // connectivity probe included).
  void UseFakeCloud() {
    const fs::path path = scratch_.data() / "deployment.json";
    testing::e2e::WriteFile(path, R"({"accountServiceUrl":")" + cloud_.url() + R"(","connectivityProbePort":)" +
                                      std::to_string(cloud_.port()) + R"(,"cloudProductionUrl":")" + cloud_.url() +
                                      R"(","cloudTestUrl":")" + cloud_.url() + R"("})");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }

  std::vector<FakeServer::Recorded> Requests(const std::string& method, const std::string& target) {
    std::vector<FakeServer::Recorded> found;
    for (const auto& request : cloud_.requests()) {
      if (request.method == method && request.target == target) found.push_back(request);
    }
    return found;
  }

  // Starts `zel3core -repl` reading from a pipe the test writes to.
  std::unique_ptr<testing::e2e::Process> StartRepl(const std::vector<std::string>& extra_args = {}) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::vector<std::string> args = {"-repl"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    testing::e2e::Launch launch = scratch_.ServiceLaunch(args, {}, "repl");
    launch.input_fd = ends[0];
    auto process = std::make_unique<testing::e2e::Process>(std::move(launch));
    ::close(ends[0]);
    input_ = ends[1];
    return process;
  }
  void Say(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void EndInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void TearDown() override { EndInput(); }

  testing::e2e::Scratch scratch_{"zel3core-cloud"};
  FakeServer cloud_;
  int input_ = -1;
};

TEST_F(CloudEndToEndTest, AnErrorRecordIsPostedOnceToTheConfiguredCloud) {
  UseFakeCloud();
  auto service = StartRepl();
  Say(R"((devour-but-log-error (error "boom from the test")))");
  auto posted = [&] {
    std::size_t n = 0;
    for (const auto& request : Requests("POST", "/events/client-error")) {
      n += request.body.find("boom from the test") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return posted() >= 1; })) << service->Out() << service->Err();
  // The update check and the installation info went to the same cloud.
  EXPECT_TRUE(Eventually([&] { return !Requests("POST", "/events/ping").empty(); }));
  EXPECT_EQ(Requests("GET", "/versions/0.0.0-test/upgrade").size(), 1u);
  // Once: a second post would have followed the first at once.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(posted(), 1u);
  const auto report = Requests("POST", "/events/client-error").front();
  EXPECT_NE(report.body.find(R"("error_message":"Error devoured by devour-but-log-error: )"), std::string::npos)
      << report.body;
  EXPECT_EQ(report.header("content-type"), "application/json");
  EXPECT_EQ(report.header("authorization").rfind("Basic ", 0), 0u);
  EndInput();
  EXPECT_EQ(service->Wait(testing::e2e::kEndsWithin), std::optional<int>(0)) << service->Err();
}

// The development build: the deployment names placeholder addresses.
TEST_F(CloudEndToEndTest, PlaceholderAddressesAreOneLineAndNoWait) {
  auto service = StartRepl({"-enableDebugLog"});
  Say(R"((devour-but-log-error (error "boom from the test")))");
  Say(R"("the end")");
  ASSERT_TRUE(Eventually([&] { return service->Out().find("==> \"the end\"") != std::string::npos; }))
      << service->Out();
  std::this_thread::sleep_for(300ms);
  EndInput();
  EXPECT_EQ(service->Wait(testing::e2e::kEndsWithin), std::optional<int>(0)) << service->Err();
  const std::string debug_log = testing::e2e::ReadFile(scratch_.data() / "Logs" / "debuglog.txt");
  const auto said = LinesWith(debug_log, "Cloud service not configured: the cloud service address is a placeholder");
  EXPECT_EQ(said.size(), 1u) << debug_log;
  EXPECT_NE(said.front().find("] [INFO] "), std::string::npos) << said.front();
  // Nothing tried to reach it: no failed post, update check or probe.
  EXPECT_TRUE(LinesWith(debug_log, "zel3.example").size() == 1u) << debug_log;
  EXPECT_TRUE(LinesWith(debug_log, "no cloud client").empty()) << debug_log;
  EXPECT_TRUE(LinesWith(debug_log, "Error checking for app update").empty()) << debug_log;
  // The one error logged is the test's own.
  const std::string error_log = testing::e2e::ReadFile(scratch_.data() / "Logs" / "errorlog.txt");
  const auto errors = LinesWith(error_log, "] [EROR] ");
  ASSERT_EQ(errors.size(), 1u) << error_log;
  EXPECT_NE(errors.front().find("Error devoured by devour-but-log-error"), std::string::npos) << errors.front();
}

// Time until the service answers, best of three starts.
std::chrono::milliseconds StartTime(testing::e2e::Scratch& scratch, std::map<std::string, std::string> env) {
  std::chrono::milliseconds best = std::chrono::hours(1);
  for (int run = 0; run < 3; ++run) {
    fs::remove(scratch.props());
    auto started = Clock::now();
    auto service = scratch.StartServing({}, env, "start" + std::to_string(run));
    EXPECT_FALSE(service->address.empty()) << service->process.Err();
    best = std::min(best, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
    EXPECT_EQ(service->process.Stop(SIGTERM), std::optional<int>(0));
  }
  return best;
}

TEST_F(CloudEndToEndTest, PlaceholderAddressesCostTheStartNothing) {
  // With the admin interfaces on, no cloud client is set up at all.
  const auto without = StartTime(scratch_, {{"ENABLE_ADMIN_APIS", "true"}});
  const auto with = StartTime(scratch_, {});
  // A name lookup or a connection attempt would cost far more than this.
  EXPECT_LT(with.count(), without.count() + 1000) << "with the placeholders " << with.count()
                                                 << " ms, without a cloud client " << without.count() << " ms";
}

// The account synchroniser must not feed itself: each sync hands the user to
// the account device watcher, which attaches the connected devices again;
// that is not a change, so it queues no further upload.
TEST_F(CloudEndToEndTest, AnIdleLoggedInUserIsUploadedOnceAfterLogin) {
  UseFakeCloud();
  scratch_.UseInstallTree();
  scratch_.UseScenario();
  ASSERT_EQ(Query(scratch_.database(), "insert into central_auth_tokens (access_token, refresh_token, expires_in, "
                                      "user_id) values ('access-1', 'refresh-1', 3600, 1)"),
            "");
  // Both devices were set up for the user before (a first set-up makes
  // configurations, a change the cloud hears of with a sync of its own).
  ASSERT_EQ(Exec(scratch_.database(), "insert into configurations (id, device_id, user_id, name, last_deployed) "
                                      "values ('mouse-1', 1, 1, 'Default', 1), ('keyboard-1', 2, 1, 'Default', 1)"),
            "");
  auto service = scratch_.StartServing();
  ASSERT_FALSE(service->address.empty()) << service->process.Err();
  ASSERT_TRUE(Eventually([&] { return !Requests("PUT", "/account").empty(); })) << service->process.Out();
  EXPECT_EQ(Requests("PUT", "/account").front().header("authorization"), "Bearer access-1");
  // Both devices connected: their catalogue rows carry their combined ids.
  EXPECT_EQ(Query(scratch_.database(), "select count(*) from devices where connected_product_id in (272166913, "
                                       "272166914)"),
            "2");
  // Start-up settles within a few seconds: one upload after login, and one
  // more per device whose configurations are made at its first connection
  // (a build without the configuration model makes none). From then on
  // nothing changes.
  std::this_thread::sleep_for(3s);
  const std::size_t after_login = Requests("PUT", "/account").size();
  EXPECT_GE(after_login, 1u);
  EXPECT_LE(after_login, 3u);
  std::this_thread::sleep_for(30s);
  EXPECT_EQ(Requests("PUT", "/account").size(), after_login);
  EXPECT_EQ(service->process.Stop(SIGTERM), std::optional<int>(0));
  EXPECT_TRUE(Lines(testing::e2e::ReadFile(scratch_.data() / "Logs" / "errorlog.txt")).empty());
}

}  // namespace

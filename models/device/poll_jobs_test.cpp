#include "models/device/poll_jobs.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "base/gc.h"
#include "config/config.h"
#include "models/device/testing.h"

namespace models::device {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kPid = 0x1038F001;

class PollJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallConfigs(false);
    ::device::SetHandler(handler_);
    Answer(R"({"function":"poll-me","poll_interval":5000})");
  }
  void TearDown() override { ::device::SetHandler(nullptr); }

  static void InstallConfigs(bool admin) { testing::InstallConfigs("production", admin); }
  // What function_to_poll_on_connect returns: a Lisp text, which arrives as
  // a JSON string.
  void Answer(const std::string& text) {
    handler_->onFunction = [text](std::int64_t, const std::string& name) -> base::Result<std::string> {
      if (name == "function_to_poll_on_connect") return nlohmann_quote(text);
      return std::string("null");
    };
  }
  static std::string nlohmann_quote(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted + "\"";
  }
  std::size_t Polls() { return handler_->Count(fmt::format("function {} poll-me", kPid)); }

  std::shared_ptr<testing::FakeHandler> handler_ = std::make_shared<testing::FakeHandler>();
  DeviceJobExecutor executor_;
};

TEST_F(PollJobsTest, PollsAtConnectionAndOncePerTrueSignal) {
  executor_.DeviceConnected(kPid);
  EXPECT_TRUE(executor_.HasJob(kPid));
  EXPECT_EQ(Polls(), 1u);
  executor_.SignalDevice(kPid, true);
  // A signal is taken only once the task waits again, so the poll that the
  // first one asked for has ended when the second returns.
  executor_.SignalDevice(kPid, false);
  EXPECT_EQ(Polls(), 2u);
  executor_.SignalDevice(kPid, false);
  EXPECT_EQ(Polls(), 2u);
  // No timer: the 5000 ms interval the description names plays no part.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Polls(), 2u);
  executor_.DeviceDisconnected(kPid);
  EXPECT_FALSE(executor_.HasJob(kPid));
  executor_.SignalDevice(kPid, true);
  EXPECT_EQ(Polls(), 2u);
}

TEST_F(PollJobsTest, NoJobForAFailingOrEmptyAnswer) {
  for (const char* answer : {"not json", R"({"function":""})", R"({"poll_interval":5})", R"(["poll-me"])"}) {
    Answer(answer);
    executor_.DeviceConnected(kPid);
    EXPECT_FALSE(executor_.HasJob(kPid)) << answer;
  }
  handler_->onFunction = nullptr;  // the description has no such function
  executor_.DeviceConnected(kPid);
  EXPECT_FALSE(executor_.HasJob(kPid));
  EXPECT_EQ(Polls(), 0u);
  // Nothing to signal or end: both return at once.
  executor_.SignalDevice(kPid, true);
  executor_.DeviceDisconnected(kPid);
}

TEST_F(PollJobsTest, AdminSwitchStopsJobsAndSignals) {
  InstallConfigs(true);
  executor_.DeviceConnected(kPid);
  EXPECT_FALSE(executor_.HasJob(kPid));
  InstallConfigs(false);
  executor_.DeviceConnected(kPid);
  InstallConfigs(true);
  executor_.SignalDevice(kPid, true);
  EXPECT_EQ(Polls(), 1u);
  executor_.DeviceDisconnected(kPid);
}

// The disconnection comes from the device library's connection thread: it
// must not wait for a poll that waits for the device.
TEST_F(PollJobsTest, DisconnectionDoesNotWaitForARunningPoll) {
  executor_.DeviceConnected(kPid);
  std::latch polling(1);
  std::latch release(1);
  std::latch returned(1);
  handler_->onFunction = [&](std::int64_t, const std::string&) -> base::Result<std::string> {
    polling.count_down();
    release.wait();
    returned.count_down();
    return std::string("null");
  };
  executor_.SignalDevice(kPid, true);
  polling.wait();
  executor_.DeviceDisconnected(kPid);
  EXPECT_FALSE(executor_.HasJob(kPid));
  release.count_down();
  // The latches and the handler live in this test: the poll is done with
  // them before it ends.
  returned.wait();
}

// A second connection without a disconnection between them replaces the
// job; the earlier task is closed, so a signal reaches only the new one.
TEST_F(PollJobsTest, ANewConnectionClosesTheEarlierTask) {
  executor_.DeviceConnected(kPid);
  executor_.DeviceConnected(kPid);
  EXPECT_EQ(Polls(), 2u);
  executor_.SignalDevice(kPid, true);
  executor_.SignalDevice(kPid, false);
  EXPECT_EQ(Polls(), 3u);
  executor_.DeviceDisconnected(kPid);
}

}  // namespace
}  // namespace models::device

/*
 * Checks the order of the shut-down steps, the choice to spare the client, the single run and the
 * skipping of empty steps. The fixture installs steps that write their names into a shared
 * recorder, and an exit function that records the status instead of ending the process. Steps,
 * listener and exit report from different threads, so the recorder's mutex guards its fields and
 * its condition variable wakes the waiting test.
 */
#include "utils/shutdown/shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace utils::shutdown {
namespace {

using std::chrono::milliseconds;

// Records the steps in the order they ran and the exit.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> steps;
  std::thread::id listener_thread;
  // -1 means that no exit has happened yet; WaitForExit relies on it, and the shut-down passes 0.
  int exit_status = -1;
  std::chrono::steady_clock::time_point exited_at;

  std::function<void()> Step(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> lock(mutex);
      steps.push_back(name);
      cv.notify_all();
    };
  }
  bool WaitForExit(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return exit_status != -1; });
  }
};

class ClientStopper : public iShutdownUtils {
 public:
  explicit ClientStopper(Recorder* r) : r_(r) {}
  void StopClient() override { r_->Step("stop client")(); }
  Recorder* r_;
};

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The started flag outlives a single test; left set, it would make the next Shutdown return
    // without doing anything.
    ResetForTesting();
    Steps steps;
    steps.ShutdownDevices = rec.Step("devices");
    steps.StopCommandExecutor = rec.Step("command executor");
    steps.CleanupEndpoints = rec.Step("endpoints");
    steps.ClearTaskBar = rec.Step("taskbar");
    steps.ShutdownLogger = rec.Step("logger");
    steps.CloseListener = [this] {
      std::lock_guard<std::mutex> lock(rec.mutex);
      rec.steps.push_back("listener");
      rec.listener_thread = std::this_thread::get_id();
      rec.cv.notify_all();
    };
    SetSteps(steps);
    SetPlatformShutdownUtils(std::make_shared<ClientStopper>(&rec));
    // The delay is cut from three seconds to 300 ms to keep the tests short while still leaving a
    // gap that can be measured.
    SetExit(
        [this](int status) {
          std::lock_guard<std::mutex> lock(rec.mutex);
          rec.exit_status = status;
          rec.exited_at = std::chrono::steady_clock::now();
          rec.cv.notify_all();
        },
        milliseconds(300));
  }
  void TearDown() override {
    // The exit thread still refers to rec, so the fixture waits for it before rec is destroyed.
    // When the exit is already recorded, this returns at once.
    rec.WaitForExit(milliseconds(2000));
    ResetForTesting();
  }
  Recorder rec;
};

TEST_F(ShutdownTest, StepsRunInOrderThenTheListenerClosesAndTheProcessExits) {
  auto start = std::chrono::steady_clock::now();
  Shutdown();
  EXPECT_TRUE(Started());
  ASSERT_TRUE(rec.WaitForExit(milliseconds(3000)));
  std::lock_guard<std::mutex> lock(rec.mutex);
  EXPECT_EQ(rec.steps, (std::vector<std::string>{"devices", "command executor", "endpoints",
                                                 "stop client", "taskbar", "logger",
                                                 "listener"}));
  EXPECT_NE(rec.listener_thread, std::this_thread::get_id());
  EXPECT_EQ(rec.exit_status, 0);
  // start was taken before the steps ran, so the recorded exit must lie at least the full delay
  // after it.
  EXPECT_GE(rec.exited_at - start, milliseconds(300));
}

TEST_F(ShutdownTest, TheDuplicatePathLeavesTheClientAlone) {
  ShutdownOptionallyKillClient(false);
  ASSERT_TRUE(rec.WaitForExit(milliseconds(3000)));
  std::lock_guard<std::mutex> lock(rec.mutex);
  for (const auto& step : rec.steps) EXPECT_NE(step, "stop client");
  EXPECT_EQ(rec.steps.front(), "devices");
}

TEST_F(ShutdownTest, RunsOnceWhateverAsksAgain) {
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) askers.emplace_back([] { Shutdown(); });
  // Joining shows only that the calls returned; those that lost the race may return while the
  // winner is still running its steps.
  for (auto& t : askers) t.join();
  ShutdownOptionallyKillClient(false);
  ASSERT_TRUE(rec.WaitForExit(milliseconds(3000)));
  // Longer than the 300 ms exit delay, so steps or an exit from a second shut-down would have time
  // to show.
  std::this_thread::sleep_for(milliseconds(400));
  std::lock_guard<std::mutex> lock(rec.mutex);
  // Five synchronous steps, the client stop and the listener make seven; a second run would add
  // more.
  EXPECT_EQ(rec.steps.size(), 7u);
}

TEST_F(ShutdownTest, MissingStepsAreSkipped) {
  SetSteps({});
  Shutdown();
  ASSERT_TRUE(rec.WaitForExit(milliseconds(3000)));
  std::lock_guard<std::mutex> lock(rec.mutex);
  // The client stopper is installed apart from the steps, so clearing them leaves it in place and
  // it is the one entry recorded.
  EXPECT_EQ(rec.steps, std::vector<std::string>{"stop client"});
}

}  // namespace
}  // namespace utils::shutdown

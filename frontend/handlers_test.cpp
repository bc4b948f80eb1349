/*
 * Calls the recording routes and the model-backed routes directly and compares what handleResponse
 * makes of their results. A recording runs in the background, so the tests poll for its state and
 * read the messages that a recording outgoing model has captured. The recorder and the installed
 * models are process-wide, so a test has to stop or put back what it changed before the next one
 * runs.
 */
#include "frontend/handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "base/gc.h"
#include "db/testdata/test_database.h"
#include "device/support/events_recorder.h"
#include "frontend/outgoing/recording_model.h"
#include "models/configuration/configuration_model.h"
#include "models/macro/macro_model.h"
#include "models/user/user.h"

namespace frontend {
namespace {

using namespace std::chrono_literals;

// Polls every 5 ms until the deadline, then checks once more, so a condition that came true during
// the last sleep still counts.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

std::size_t Count(outgoing::RecordingModel& model, const std::string& event) {
  std::size_t n = 0;
  for (const auto& e : model.events()) n += e.name == event ? 1 : 0;
  return n;
}

// TearDown runs before outgoing_ is destroyed, so a recording that a failed test left running ends
// while the capturing model is still in place. It waits for the end as well, because StopRecording
// can return before IsRecording turns false.
class RecordingRoutes : public ::testing::Test {
 protected:
  void SetUp() override { base::gc::Initialize(); }
  void TearDown() override {
    device::support::StopRecording();
    EXPECT_TRUE(WaitUntil([] { return !device::support::IsRecording(); }));
  }
  outgoing::ScopedRecordingModel outgoing_;
};

// No time-out ends the recording at its first wait; an absurd one is cut
// to a day and waits (no overflow of the deadline) until stopped.
TEST_F(RecordingRoutes, TimeOutsAtAndBeyondTheLimits) {
  for (std::int64_t timeout : {std::int64_t{0}, std::int64_t{-5}}) {
    // Drops the messages of the previous round, so the counts below belong to this time-out alone.
    outgoing_.model().Clear();
    domains::MacroRecordingOptions options{timeout};
    EXPECT_FALSE(handleResponse(startMacroRecording(options)).first.empty());
    EXPECT_TRUE(WaitUntil([&] { return Count(outgoing_.model(), "stoppedDeviceEventRecording") == 1; })) << timeout;
    EXPECT_TRUE(WaitUntil([] { return !device::support::IsRecording(); })) << timeout;
  }
  // The second value, 86,401, is the smallest one that gets cut, to 86,400.
  for (std::int64_t timeout : {std::numeric_limits<std::int64_t>::max(), kMaxRecordingTimeoutSeconds + 1}) {
    outgoing_.model().Clear();
    domains::MacroRecordingOptions options{timeout};
    EXPECT_EQ(handleResponse(startMacroRecording(options)), Answer("{}", 200));
    // Leaves a recording that ended at its first wait time to show it; without the pause the next
    // check could pass too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(device::support::IsRecording()) << timeout;
    EXPECT_EQ(handleResponse(stopMacroRecording()), Answer("{}", 200));
    EXPECT_TRUE(WaitUntil([] { return !device::support::IsRecording(); })) << timeout;
    // A stop by request sends no stopped event, whereas the time-outs above send exactly one.
    EXPECT_EQ(Count(outgoing_.model(), "stoppedDeviceEventRecording"), 0u) << timeout;
  }
}

// Two events give three messages. The pause between them travels as an event of type 4 whose
// extraData is the difference of the timestamps, 1250 - 1000 = 250; no pause precedes the first
// event.
TEST_F(RecordingRoutes, RecordedEventsReachTheClientWithTheirPauses) {
  domains::MacroRecordingOptions options{60};
  ASSERT_EQ(handleResponse(startMacroRecording(options)), Answer("{}", 200));
  // The events are fed only once the recorder reports that it is running.
  ASSERT_TRUE(WaitUntil([] { return device::support::IsRecording(); }));
  device::support::FeedRecorder({2, 7, 4, 1, 1000});
  device::support::FeedRecorder({2, 7, 4, 0, 1250});
  ASSERT_TRUE(WaitUntil([&] { return Count(outgoing_.model(), "recordedDeviceEvent") == 3; }));
  std::vector<std::string> messages;
  for (const auto& e : outgoing_.model().events()) messages.push_back(e.Message());
  // Whole texts are compared, so the order of the members counts as well as their values.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          R"({"event":"recordedDeviceEvent","data":{"type":2,"page":7,"code":4,"extraData":1,"timestamp":1000}})",
                          R"({"event":"recordedDeviceEvent","data":{"type":4,"page":0,"code":0,"extraData":250,"timestamp":0}})",
                          R"({"event":"recordedDeviceEvent","data":{"type":2,"page":7,"code":4,"extraData":0,"timestamp":1250}})",
                      }));
}

// Before the service has installed its models, their routes fail with the
// envelope instead of reaching an empty model.
TEST(ModelRoutes, WithoutInstalledModelsAnswerTheFailureEnvelope) {
  // Some of these handlers look up the current user before they ask for a model, so the database
  // and the user store are set up first.
  base::gc::Initialize();
  db::testing::TempDatabase database{db::testing::DefaultSchema(false)};
  ASSERT_TRUE(database.error().ok());
  ASSERT_TRUE(models::user::Initialize().ok());
  // SetModel hands back the model it replaces; both are kept to be put back at the end.
  auto configurations = models::configuration::SetModel(nullptr);
  auto macros = models::macro::SetModel(nullptr);
  domains::Configuration configuration;
  domains::Macro macro;
  // The failure envelope goes out with status 200, so the body alone tells it from a success.
  const Answer failure(std::string(kFailureEnvelope), 200);
  EXPECT_EQ(handleResponse(createConfiguration(configuration)), failure);
  EXPECT_EQ(handleResponse(getConfiguration("0c8a7e1e-1b2c-4d3e-8f90-123456789abc")), failure);
  EXPECT_EQ(handleResponse(configurationsForDevice(1)), failure);
  EXPECT_EQ(handleResponse(createMacro(macro)), failure);
  EXPECT_EQ(handleResponse(findAllMacrosByUser()), failure);
  EXPECT_EQ(handleResponse(getConfigsByMacro("0c8a7e1e-1b2c-4d3e-8f90-123456789abc")), failure);
  models::configuration::SetModel(configurations);
  models::macro::SetModel(macros);
}

}  // namespace
}  // namespace frontend

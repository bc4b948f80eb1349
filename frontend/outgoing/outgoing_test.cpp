/*
 * Runs one table of model calls, each paired with the literal JSON text it must produce, through
 * two models. The ordinary model sends over the process-wide channel, where a fake client
 * registered by the fixture catches the text. The recording double keeps the messages, and the
 * channel must stay silent. Two further tests cover data that cannot be encoded and calls made
 * while no client is connected. The channel is shared by the whole process, so each fixture test
 * has to take its client off again.
 */
#include "frontend/outgoing/outgoing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frontend/communication/websocket.h"
#include "frontend/outgoing/recording_model.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"

namespace frontend::outgoing {
namespace {

// A client of the process-wide channel that keeps what it is sent.
class FakeClient : public communication::Connection {
 public:
  // Keeps a copy of the text, so the record does not depend on how long the channel holds the
  // shared message. The lock pairs with the one in sent(), which hands out a copy for the same
  // reason: the caller can walk it while further messages arrive.
  void Send(std::shared_ptr<const std::string> message, communication::MessageKind) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(*message);
  }
  void Close() override {}
  std::string Name() const override { return "fake"; }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

class OutgoingTest : public ::testing::Test {
 protected:
  void SetUp() override { communication::Server().addClient(client_); }
  // Without this the client would stay in the process-wide channel, and the test that needs an
  // empty channel would stop at its first assertion.
  void TearDown() override { communication::Server().removeClient(*client_); }

  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
};

// The name appears only in failure messages. The call takes the model as a parameter, so the same
// row can run against the real model and the double.
struct Row {
  const char* name;
  std::function<base::Error(IOutgoingModel&)> call;
  std::string expected;
};

// The expected texts are compared byte for byte, so the order of keys counts. Data passed in by
// the caller keeps its insertion order ("id" before "dpi"), while the objects the model builds
// itself list their keys alphabetically, as in download_url, new_version, update_required. Empty
// game or event strings leave their key out, but an empty download URL stays in as "".
std::vector<Row> EveryEvent() {
  Data recorded = Data::object();
  recorded["type"] = 2;
  recorded["page"] = 7;
  recorded["code"] = 4;
  recorded["extraData"] = 1;
  recorded["timestamp"] = 1234;
  Data sync = Data::object();
  sync["last_sync_at"] = "2026-12-17T12:00:00Z";
  sync["full_sync"] = 0;
  return {
      {"AppUpdate", [](IOutgoingModel& m) { return m.AppUpdate(true, "3.2.1", "https://example.test/get"); },
       R"({"event":"appUpdateRequired","data":{"download_url":"https://example.test/get","new_version":"3.2.1","update_required":true}})"},
      {"AppUpdate not required", [](IOutgoingModel& m) { return m.AppUpdate(false, "3.2.1", ""); },
       R"({"event":"appUpdateRequired","data":{"download_url":"","new_version":"3.2.1","update_required":false}})"},
      {"CloudLoggedOut", [](IOutgoingModel& m) { return m.CloudLoggedOut(); },
       R"({"event":"cloud_logged_out","data":{}})"},
      {"Connected", [](IOutgoingModel& m) { return m.Connected(12); },
       R"({"event":"deviceConnected","data":{"id":12}})"},
      {"DeviceEvent", [](IOutgoingModel& m) { return m.DeviceEvent(Data{{"id", 5}, {"dpi", 800}}); },
       R"({"event":"device_event","data":{"id":5,"dpi":800}})"},
      {"Disconnected", [](IOutgoingModel& m) { return m.Disconnected(-3); },
       R"({"event":"deviceDisconnected","data":{"id":-3}})"},
      {"FirmwareUpdateProgress", [](IOutgoingModel& m) { return m.FirmwareUpdateProgress("flashing", 42); },
       R"({"event":"firmwareUpdateProgress","data":{"progress":42,"status":"flashing"}})"},
      {"NewGameIntegrationData both", [](IOutgoingModel& m) { return m.NewGameIntegrationData("GAME", "HEALTH"); },
       R"({"event":"newGameIntegrationData","data":{"event":"HEALTH","game":"GAME"}})"},
      {"NewGameIntegrationData event only", [](IOutgoingModel& m) { return m.NewGameIntegrationData("", "HEALTH"); },
       R"({"event":"newGameIntegrationData","data":{"event":"HEALTH"}})"},
      {"NewGameIntegrationData game only", [](IOutgoingModel& m) { return m.NewGameIntegrationData("GAME", ""); },
       R"({"event":"newGameIntegrationData","data":{"game":"GAME"}})"},
      {"NewGameIntegrationData neither", [](IOutgoingModel& m) { return m.NewGameIntegrationData("", ""); },
       R"({"event":"newGameIntegrationData","data":{}})"},
      {"RecordedDeviceEvent", [recorded](IOutgoingModel& m) { return m.RecordedDeviceEvent(recorded); },
       R"({"event":"recordedDeviceEvent","data":{"type":2,"page":7,"code":4,"extraData":1,"timestamp":1234}})"},
      {"StartCloudSync", [](IOutgoingModel& m) { return m.StartCloudSync(); },
       R"({"event":"cloud_sync_started","data":{}})"},
      {"StopCloudSync", [sync](IOutgoingModel& m) { return m.StopCloudSync(sync); },
       R"({"event":"cloud_sync_completed","data":{"last_sync_at":"2026-12-17T12:00:00Z","full_sync":0}})"},
      {"StopCloudSync null", [](IOutgoingModel& m) { return m.StopCloudSync(Data(nullptr)); },
       R"({"event":"cloud_sync_completed","data":null})"},
      {"StoppedDeviceEventRecording", [](IOutgoingModel& m) { return m.StoppedDeviceEventRecording(); },
       R"({"event":"stoppedDeviceEventRecording","data":{}})"},
      {"SwitchConfigEvent",
       [](IOutgoingModel& m) { return m.SwitchConfigEvent(9, "0c8a7e1e-1b2c-4d3e-8f90-123456789abc"); },
       R"({"event":"switchConfig","data":{"configId":"0c8a7e1e-1b2c-4d3e-8f90-123456789abc","deviceId":9}})"},
  };
}

TEST_F(OutgoingTest, EveryEventGoesOutExactly) {
  for (const Row& row : EveryEvent()) {
    // Counting before and after shows that one call sends exactly one message, and that it has
    // arrived by the time the call returns, since nothing here waits.
    const std::size_t before = client_->sent().size();
    base::Error error = row.call(*Model());
    EXPECT_TRUE(error.ok()) << row.name;
    std::vector<std::string> sent = client_->sent();
    ASSERT_EQ(sent.size(), before + 1) << row.name;
    EXPECT_EQ(sent.back(), row.expected) << row.name;
  }
}

TEST_F(OutgoingTest, TheRecordingDoubleBuildsTheSameMessagesAndSendsNothing) {
  ScopedRecordingModel recording;
  for (const Row& row : EveryEvent()) {
    // Emptied for each row, so that the single event found afterwards must come from this row's
    // call.
    recording.model().Clear();
    EXPECT_TRUE(row.call(*Model()).ok()) << row.name;
    std::vector<RecordingModel::Event> events = recording.model().events();
    ASSERT_EQ(events.size(), 1u) << row.name;
    EXPECT_EQ(events[0].Message(), row.expected) << row.name;
  }
  EXPECT_TRUE(client_->sent().empty());
}

// JSON has no notation for NaN, so building the message fails. The caller still gets a result
// without error, and the failure shows only in the log.
TEST_F(OutgoingTest, UnencodableDataIsLoggedNotSentAndNotReported) {
  auto writer = std::make_shared<logger::RecordingWriter>();
  logger::AddFilter("outgoing-test", logger::Level::kError, writer);
  EXPECT_TRUE(Model()->DeviceEvent(Data{{"x", std::nan("")}}).ok());
  EXPECT_TRUE(client_->sent().empty());
  bool logged = false;
  for (const logger::Record& r : writer->records()) logged |= r.message == "json: unsupported value: NaN\r\n";
  EXPECT_TRUE(logged);
  logger::AddFilter("outgoing-test", logger::Level::kCritical, std::make_shared<logger::RecordingWriter>());
}

// Uses no fixture, so nothing registers a client. The size check makes sure that no earlier test
// left one behind, which would turn this into a test of ordinary sending.
TEST(OutgoingWithoutClients, EveryMethodReturnsNoError) {
  ASSERT_EQ(communication::Server().size(), 0u);
  for (const Row& row : EveryEvent()) EXPECT_TRUE(row.call(*Model()).ok()) << row.name;
}

}  // namespace
}  // namespace frontend::outgoing

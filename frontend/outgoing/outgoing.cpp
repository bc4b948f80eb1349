/*
 * Turns news from the service into named events for the front-end client. Each method builds its
 * data, or takes the caller's, and passes it with the event's name to Send, which hands both to
 * the WebSocket channel. Callers reach the sender through one process-wide slot, which is filled
 * on first use and can be swapped while other tasks read it.
 */
#include "frontend/outgoing/outgoing.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <utility>

#include "frontend/communication/websocket.h"

namespace frontend::outgoing {
namespace {

// Tables keyed by text are written in sorted key order, so the members are
// added in that order.
Data EmptyTable() { return Data::object(); }

}  // namespace

base::Error OutgoingModel::Send(std::string_view event, const Data& data) {
  return communication::WebsocketSendMessage(event, data);
}

// The keys follow their sorted order, not the order of the parameters; a new member belongs at its
// sorted place.
base::Error OutgoingModel::AppUpdate(bool updateRequired, const std::string& newVersion,
                                     const std::string& downloadUrl) {
  Data data = EmptyTable();
  data["download_url"] = downloadUrl;
  data["new_version"] = newVersion;
  data["update_required"] = updateRequired;
  return Send("appUpdateRequired", data);
}

base::Error OutgoingModel::CloudLoggedOut() { return Send("cloud_logged_out", EmptyTable()); }

base::Error OutgoingModel::Connected(std::int64_t deviceId) {
  Data data = EmptyTable();
  data["id"] = deviceId;
  return Send("deviceConnected", data);
}

base::Error OutgoingModel::DeviceEvent(const Data& data) { return Send("device_event", data); }

base::Error OutgoingModel::Disconnected(std::int64_t deviceId) {
  Data data = EmptyTable();
  data["id"] = deviceId;
  return Send("deviceDisconnected", data);
}

base::Error OutgoingModel::FirmwareUpdateProgress(const std::string& status, std::uint64_t progress) {
  Data data = EmptyTable();
  data["progress"] = progress;
  data["status"] = status;
  return Send("firmwareUpdateProgress", data);
}

// An empty name leaves its key out instead of sending an empty text: a game "g" without an event
// gives {"game":"g"}, and two empty names give {}.
base::Error OutgoingModel::NewGameIntegrationData(const std::string& gameName, const std::string& eventName) {
  Data data = EmptyTable();
  if (!eventName.empty()) data["event"] = eventName;
  if (!gameName.empty()) data["game"] = gameName;
  return Send("newGameIntegrationData", data);
}

base::Error OutgoingModel::RecordedDeviceEvent(const Data& data) { return Send("recordedDeviceEvent", data); }

base::Error OutgoingModel::StartCloudSync() { return Send("cloud_sync_started", EmptyTable()); }

base::Error OutgoingModel::StopCloudSync(const Data& data) { return Send("cloud_sync_completed", data); }

base::Error OutgoingModel::StoppedDeviceEventRecording() { return Send("stoppedDeviceEventRecording", EmptyTable()); }

base::Error OutgoingModel::SwitchConfigEvent(std::int64_t deviceId, const std::string& configId) {
  Data data = EmptyTable();
  data["configId"] = configId;
  data["deviceId"] = deviceId;
  return Send("switchConfig", data);
}

std::shared_ptr<IOutgoingModel> CreateModel() { return std::make_shared<OutgoingModel>(); }

namespace {
// The static is initialised once, even when several tasks make the first call together. The atomic
// pointer lets Model() read while SetModelForTesting swaps, without a mutex.
std::atomic<std::shared_ptr<IOutgoingModel>>& Slot() {
  // Never destroyed: tasks may push events while the process exits.
  static auto* const slot = new std::atomic<std::shared_ptr<IOutgoingModel>>(CreateModel());
  return *slot;
}
}  // namespace

// The caller shares ownership, so a model it holds stays valid after a swap, but it goes on using
// that one until it calls Model() again.
std::shared_ptr<IOutgoingModel> Model() { return Slot().load(); }

// Storing the new model and fetching the old one is a single atomic step, so no swap is lost
// between them. The caller keeps the returned model to put it back later.
std::shared_ptr<IOutgoingModel> SetModelForTesting(std::shared_ptr<IOutgoingModel> model) {
  return Slot().exchange(std::move(model));
}

}  // namespace frontend::outgoing

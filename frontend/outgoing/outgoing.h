// The events the service pushes to the front-end client.
//
// Every part of the service that has news for the client (devices coming
// and going, firmware progress, an available update, macro recording, the
// cloud account, configuration switches, game-event data) calls the
// process-wide model, Model(); each method names one event and builds its
// data, and the message goes to every connected client over the WebSocket
// channel. Methods may be called from any task; they never block on a
// client and always return an empty error.
//
// Data that a method builds is a table keyed by text, written with its keys
// in sorted order; data a caller passes goes out unchanged.
#ifndef ZEL_FRONTEND_OUTGOING_OUTGOING_H_
#define ZEL_FRONTEND_OUTGOING_OUTGOING_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "frontend/communication/data.h"

namespace frontend::outgoing {

using Data = communication::Data;

class IOutgoingModel {
 public:
  virtual ~IOutgoingModel() = default;
  // "appUpdateRequired": {"download_url", "new_version", "update_required"}.
  virtual base::Error AppUpdate(bool updateRequired, const std::string& newVersion,
                                const std::string& downloadUrl) = 0;
  // "cloud_logged_out": {}.
  virtual base::Error CloudLoggedOut() = 0;
  // "deviceConnected": {"id"}.
  virtual base::Error Connected(std::int64_t deviceId) = 0;
  // "device_event": the data as given.
  virtual base::Error DeviceEvent(const Data& data) = 0;
  // "deviceDisconnected": {"id"}.
  virtual base::Error Disconnected(std::int64_t deviceId) = 0;
  // "firmwareUpdateProgress": {"progress", "status"}.
  virtual base::Error FirmwareUpdateProgress(const std::string& status, std::uint64_t progress) = 0;
  // "newGameIntegrationData": "event" and "game", each only when not empty.
  virtual base::Error NewGameIntegrationData(const std::string& gameName, const std::string& eventName) = 0;
  // "recordedDeviceEvent": the data as given.
  virtual base::Error RecordedDeviceEvent(const Data& data) = 0;
  // "cloud_sync_started": {}.
  virtual base::Error StartCloudSync() = 0;
  // "cloud_sync_completed": the data as given.
  virtual base::Error StopCloudSync(const Data& data) = 0;
  // "stoppedDeviceEventRecording": {}.
  virtual base::Error StoppedDeviceEventRecording() = 0;
  // "switchConfig": {"configId", "deviceId"}.
  virtual base::Error SwitchConfigEvent(std::int64_t deviceId, const std::string& configId) = 0;
};

// The model that sends over the WebSocket channel. Send is the one place
// where a message leaves; a test double overrides it.
class OutgoingModel : public IOutgoingModel {
 public:
  base::Error AppUpdate(bool updateRequired, const std::string& newVersion,
                        const std::string& downloadUrl) override;
  base::Error CloudLoggedOut() override;
  base::Error Connected(std::int64_t deviceId) override;
  base::Error DeviceEvent(const Data& data) override;
  base::Error Disconnected(std::int64_t deviceId) override;
  base::Error FirmwareUpdateProgress(const std::string& status, std::uint64_t progress) override;
  base::Error NewGameIntegrationData(const std::string& gameName, const std::string& eventName) override;
  base::Error RecordedDeviceEvent(const Data& data) override;
  base::Error StartCloudSync() override;
  base::Error StopCloudSync(const Data& data) override;
  base::Error StoppedDeviceEventRecording() override;
  base::Error SwitchConfigEvent(std::int64_t deviceId, const std::string& configId) override;

 protected:
  virtual base::Error Send(std::string_view event, const Data& data);
};

// A new model that sends over the channel.
std::shared_ptr<IOutgoingModel> CreateModel();

// The process-wide model.
std::shared_ptr<IOutgoingModel> Model();

// Puts a test double in place of the process-wide model; returns the one
// it replaces. Not for production code.
std::shared_ptr<IOutgoingModel> SetModelForTesting(std::shared_ptr<IOutgoingModel> model);

}  // namespace frontend::outgoing

#endif  // ZEL_FRONTEND_OUTGOING_OUTGOING_H_

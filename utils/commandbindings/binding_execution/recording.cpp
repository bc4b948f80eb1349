// The macro-recording toggle: one press starts recording the user's input,
// the next (or the 250-event limit, or the recorder's time-out) stops it
// and saves the recording as a new macro of the current user.
//
// The stop step claims the recording under the lock before it does
// anything else, so a recording is saved at most once when a toggle, the
// limit and the time-out meet; it then works without the lock, because the
// recorder, the macro model and the device writes may call back.
#include <fmt/format.h>

#include "device/macros.h"
#include "logger/logger.h"
#include "models/device/device.h"
#include "models/user/user.h"
#include "utils/commandbindings/binding_execution/executor.h"
#include "utils/panic.h"

namespace utils::commandbindings::binding_execution {

bool Executor::IsRecording() {
  std::lock_guard lock(recording_mu_);
  return recording_;
}

void Executor::recordMacroToggle(const std::string& params) {
  auto p = ParseRecordMacroParams(params);
  if (p.error.failed()) {
    logger::Error("Error unmarshaling record macro data from string: {}", params);
    return;
  }
  logger::Info("params: binding_execution.recordMacroParams{{DeviceId:{}, Hid:{}}}\n", p.value.DeviceId,
               p.value.Hid);
  auto device = models::device::Find(p.value.DeviceId);
  if (device.error.failed()) {
    logger::Error("Error getting device info for deviceId {:x}: {}", p.value.DeviceId, device.error.message());
    return;
  }
  std::shared_ptr<bool> done;
  {
    std::lock_guard lock(recording_mu_);
    if (!recording_) {
      recording_ = true;
      blinkDeviceId_ = p.value.DeviceId;
      blinkHid_ = p.value.Hid;
      numDownEvents_ = 0;
      eventKeys_.clear();
      downEvents_.clear();
      recordingDone_ = done = std::make_shared<bool>(false);
    }
  }
  if (!done) {
    (void)stopRecording();
    return;
  }

  if (p.value.Hid > 0 && deviceSupportsSetKeyToBlink(p.value.DeviceId)) {
    (void)setKeyToBlink(p.value.DeviceId, static_cast<std::uint8_t>(p.value.Hid & 0xFF), true);
  } else if (p.value.Hid == 0) {
    const auto pid = static_cast<std::uint32_t>(device.value.ConnectedProductId);
    (void)startTask([this, pid, done] { blinkDevice(pid, done); });
  }
  c_.startRecording(
      kRecordingTimeoutSeconds,
      [guard = guard_](const ::device::driver::DeviceEvent& e) {
        std::shared_lock lock(guard->mu);
        return guard->executor != nullptr ? guard->executor->addEvent(e) : base::Error();
      },
      [guard = guard_] {
        std::shared_lock lock(guard->mu);
        return guard->executor != nullptr ? guard->executor->stopRecording() : base::Error();
      });
}

base::Error Executor::addEvent(const ::device::driver::DeviceEvent& event) {
  {
    std::lock_guard lock(recording_mu_);
    if (!recording_) return {};
    // The releases the stop step adds count toward the limit.
    if (static_cast<std::int64_t>(eventKeys_.size()) + numDownEvents_ <
        static_cast<std::int64_t>(kMaxRecordedEvents)) {
      eventKeys_.push_back(event);
      if (event.Function == 2 || event.Function == 0) {
        const auto key = std::make_tuple(event.Function, event.Page, event.Code);
        if (event.Data == 1) {
          ++downEvents_[key];
          ++numDownEvents_;
        } else if (event.Data == 0) {
          --numDownEvents_;
          if (--downEvents_[key] == 0) downEvents_.erase(key);
        }
      }
      return {};
    }
  }
  // The limit: this event is not recorded and the recording ends.
  return stopRecording();
}

base::Error Executor::stopRecording() {
  std::vector<::device::driver::DeviceEvent> events;
  std::map<std::tuple<std::uint8_t, std::uint8_t, std::uint16_t>, std::int64_t> down;
  std::int64_t deviceId = 0;
  std::int64_t hid = 0;
  std::shared_ptr<bool> done;
  {
    std::lock_guard lock(recording_mu_);
    if (!recording_) return {};
    recording_ = false;
    events.swap(eventKeys_);
    down.swap(downEvents_);
    numDownEvents_ = 0;
    deviceId = blinkDeviceId_;
    hid = blinkHid_;
    done = std::move(recordingDone_);
  }
  c_.stopRecording();
  {
    std::lock_guard lock(tasks_mu_);
    if (done) *done = true;
    tasks_cv_.notify_all();
  }
  if (hid > 0) (void)setKeyToBlink(deviceId, static_cast<std::uint8_t>(hid & 0xFF), false);
  if (events.empty()) return {};

  const std::uint32_t last = events.back().Timestamp;
  for (const auto& [key, count] : down) {
    for (std::int64_t i = 0; i < count; ++i) {
      events.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), 0, last});
    }
  }
  const std::string json = ::device::MarshalMacroEvents(events);
  auto user = models::user::Current();
  if (user.error.failed()) return user.error;
  const std::string name = RecordedMacroName(c_.windowTitle(), c_.clock->LocalTime());
  if (!c_.macros) return base::Error("no macro model");
  auto id = c_.macros->Create(user.value.Id, name, json, kRecordingOptions);
  if (id.error.failed()) return id.error;
  return c_.macros->MarkAsNew(id.value);
}

}  // namespace utils::commandbindings::binding_execution

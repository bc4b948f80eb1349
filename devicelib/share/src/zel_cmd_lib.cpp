/*
 * Turns macro, command-binding, mouse and CPI requests into calls on the driver instances that
 * serve a device. A handle becomes a product id, the product id a list of services, and each
 * service is opened, called and closed in turn. Notifications travel the other way: the listener
 * thread takes them from the port, a static routine recovers the client object, and the callback
 * receives a copy of the device record. Initialize has to run before that return path works, and
 * Shutdown ends it.
 */
#include "devicelib/share/src/zel_cmd_lib.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "devicelib/share/src/log.h"

namespace devicelib {

MouseCurve MouseCalculations(uint32_t step_base, uint32_t threshold_base, uint8_t level, bool acceleration) {
  // Products marked as single precision in the driver's curve are computed
  // as floats, the rest in double; every result truncates toward zero.
  MouseCurve curve;
  // Keep the casts and the order of the steps: rounding to float at a different point can change
  // the integer a result truncates to. Base 20 at level 5 gives 100 / 10 = 10.
  float step_product = static_cast<float>(step_base) * static_cast<float>(level);
  curve.step = static_cast<uint32_t>(static_cast<double>(step_product) / 10.0);
  if (acceleration) {
    // Level 0 leaves `on` at 0 in both modes, but here the thresholds become 2,000,000 instead of
    // the zeros that deceleration returns.
    if (level == 0) {
      curve.thresholds.fill(2'000'000);
      return curve;
    }
    // The level scales only the step in this branch; the thresholds rise evenly from the base.
    // Base 50 gives q = 5 and thresholds 5000, 10000 and so on up to 50000.
    float q = static_cast<float>(threshold_base) / 10.0f;
    for (int i = 0; i < 10; ++i) {
      float scaled = static_cast<float>(i + 1) * q;
      curve.thresholds[i] = static_cast<uint32_t>(static_cast<double>(scaled) * 1000.0);
    }
    curve.on = 1;
    return curve;
  }
  if (level == 0) return curve;  // all thresholds 0
  float product = static_cast<float>(threshold_base) * static_cast<float>(level);
  float e = static_cast<float>(static_cast<double>(product) * 0.1);
  // Threshold j is (1 - sqrt(1 - j / 10)) * e * 1000, so the gaps widen as j grows. Base 50 at
  // level 10 gives e = 50: j = 0 yields 0, and j = 9 yields (1 - 0.3162) * 50000, truncated to
  // 34188.
  for (int j = 9; j >= 0; --j) {
    float slope = static_cast<float>(j) * -0.1f;
    float s = static_cast<float>(std::sqrt(1.0 + static_cast<double>(slope)));
    float part = static_cast<float>((1.0 - static_cast<double>(s)) * static_cast<double>(e));
    curve.thresholds[j] = static_cast<uint32_t>(part * 1000.0f);
  }
  curve.on = 1;
  return curve;
}

ZELCmdLib::ZELCmdLib(std::unique_ptr<driver::DriverPort> port, HIDLib* hid,
                     CallbackSlot<DeviceLibCallback>& on_command)
    : ZELCmdLibBase(hid), port_(std::move(port)), on_command_(on_command) {}

// Destroying a joinable std::thread terminates the process, and the listener uses port_, so it has
// to be joined before the members go.
ZELCmdLib::~ZELCmdLib() { Shutdown(); }

void ZELCmdLib::Initialize() {
  // Later calls do nothing, so a running listener is never overwritten. The mutex keeps the
  // assignment apart from the join in Shutdown.
  std::call_once(started_, [this] {
    std::lock_guard<std::mutex> hold(thread_mutex_);
    listener_ = std::thread([this] { Listen(); });
  });
}

void ZELCmdLib::Shutdown() {
  // Wake comes first because the listener may be waiting in NextNotification; the join can finish
  // only once that call returns false. The joinable test lets the destructor repeat an explicit
  // Shutdown.
  port_->Wake();
  std::lock_guard<std::mutex> hold(thread_mutex_);
  if (listener_.joinable()) listener_.join();
}

void ZELCmdLib::Listen() {
  driver::Notification notification;
  // Routines run on this thread one after another, so a slow callback delays the notifications
  // behind it.
  while (port_->NextNotification(notification)) {
    const driver::AsyncReference& reference = notification.reference;
    if (reference.routine == nullptr) continue;
    reference.routine(reference.refcon, reference.reference_value, notification.result,
                      notification.arguments.data(), static_cast<uint32_t>(notification.arguments.size()));
  }
}

void ZELCmdLib::OnNotification(void* refcon, uint64_t reference_value, int32_t, const uint64_t* arguments,
                               uint32_t count) {
  // The refcon is the client that registered and the reference value is the product id it
  // registered for. The first argument holds the command id, cut to 32 bits.
  if (refcon == nullptr || count < 1) return;
  static_cast<ZELCmdLib*>(refcon)->NotifyZELCommandCallback(static_cast<uint32_t>(reference_value),
                                                           static_cast<uint32_t>(arguments[0]));
}

void ZELCmdLib::NotifyZELCommandCallback(uint32_t product_id, uint32_t command_id) {
  if (ProcessExiting() || on_command_.Get() == nullptr) return;
  DeviceInfo* list = hid_ != nullptr ? hid_->GetDevices() : nullptr;
  DeviceInfo* found = nullptr;
  for (DeviceInfo* record = list; record != nullptr; record = record->_next) {
    if (record->_pid == product_id) {
      found = record;
      break;
    }
  }
  // The callback gets a local copy so the list can be freed before user code runs. Both pointers
  // it receives are valid only during the call.
  DeviceInfo copy{};
  if (found != nullptr) {
    copy = *found;
    // Without this the copy would still point into the list freed below.
    copy._next = nullptr;
  }
  HIDLib::FreeDevices(list);
  uint32_t id = command_id;
  on_command_.Call(found != nullptr ? &copy : nullptr, static_cast<void*>(&id));
}

bool ZELCmdLib::ProductFor(uint32_t handle, uint32_t& product) {
  product = 0;
  // Product 0 with a true result tells the callers not to restrict the lookup, which is how handle
  // 0 reaches every instance.
  if (handle == 0) return true;
  std::optional<DeviceInfo> record = hid_ != nullptr ? hid_->GetDeviceInfo(handle) : std::nullopt;
  if (!record) return false;
  product = record->_pid;
  return true;
}

uint32_t ZELCmdLib::CallDriverMethod(uint32_t handle, uint32_t selector, const uint32_t* scalars,
                                     uint32_t scalar_count, const void* structure, size_t structure_size,
                                     bool first_only) {
  uint32_t product = 0;
  if (!ProductFor(handle, product)) return DEVICELIB_ERR_OPEN;
  std::vector<driver::ServiceId> services;
  std::optional<uint32_t> restrict_to;
  if (product != 0) restrict_to = product;
  if (!port_->Lookup(driver::kDriverClass, restrict_to, services)) return DEVICELIB_ERR_DRIVER_CALL;
  // The port takes 64-bit scalars; unsigned widening fills the upper half with zeros, so
  // 0xFFFFFFFF stays 4294967295.
  std::vector<uint64_t> wide(scalars, scalars + scalar_count);
  for (driver::ServiceId service : services) {
    driver::ConnectionId connection = 0;
    if (port_->Open(service, driver::kConnectionType, connection) != driver::kPortSuccess) {
      return DEVICELIB_ERR_DRIVER_CALL;
    }
    if (connection == 0) continue;
    int32_t result =
        port_->Call(connection, selector, wide.data(), scalar_count, structure, structure_size, kDriverCallTimeout);
    // Closed before the result is examined, so a failed call does not leave the connection open. A
    // failure ends the loop, and instances already called keep what they were sent.
    port_->Close(connection);
    if (result != driver::kPortSuccess) return DEVICELIB_ERR_DRIVER_CALL;
    // Instances skipped for a zero connection do not count as the first; the loop stops after the
    // first successful call.
    if (first_only) break;
  }
  return 0;
}

uint32_t ZELCmdLib::SetCommandBindingCallbackForDevice(uint32_t handle) {
  uint32_t product = 0;
  if (!ProductFor(handle, product)) return DEVICELIB_ERR_OPEN;
  std::vector<driver::ServiceId> services;
  std::optional<uint32_t> restrict_to;
  if (product != 0) restrict_to = product;
  if (!port_->Lookup(driver::kDriverClass, restrict_to, services)) return DEVICELIB_ERR_DRIVER_CALL;
  // The driver hands this reference back with each notification, and OnNotification reads the
  // client and the product id out of it.
  driver::AsyncReference reference{&ZELCmdLib::OnNotification, this, product};
  for (driver::ServiceId service : services) {
    driver::ConnectionId connection = 0;
    if (port_->Open(service, driver::kConnectionType, connection) != driver::kPortSuccess) {
      return DEVICELIB_ERR_DRIVER_CALL;
    }
    if (connection == 0) continue;
    int32_t result = port_->CallAsync(connection, kSelectorCommandBindingCallback, reference, kDriverCallTimeout);
    port_->Close(connection);
    if (result != driver::kPortSuccess) return DEVICELIB_ERR_DRIVER_CALL;
  }
  return 0;
}

uint32_t ZELCmdLib::AddMacro(uint32_t handle, const uint8_t* record) {
  if (record == nullptr) return DEVICELIB_ERR_MISSING_RECORD;
  return CallDriverMethod(handle, kSelectorAddMacro, nullptr, 0, record, kMacroRecordSize);
}

uint32_t ZELCmdLib::ClearMacros(uint32_t handle) {
  return CallDriverMethod(handle, kSelectorClearMacros, nullptr, 0, nullptr, 0);
}

uint32_t ZELCmdLib::PlayMacro(uint32_t handle, const uint8_t* record) {
  if (record == nullptr) return DEVICELIB_ERR_MISSING_RECORD;
  return CallDriverMethod(handle, kSelectorPlayMacro, nullptr, 0, record, kMacroRecordSize, true);
}

uint32_t ZELCmdLib::AddZELCommand(uint32_t handle, const uint8_t trigger[8], uint32_t command_id) {
  // A one-step macro whose step (type 6) raises the command-binding
  // notification with the command id.
  uint8_t record[kMacroRecordSize] = {};
  // Bytes 0 to 7 hold the trigger, 8 to 11 the step count, 12 the step type and 16 to 19 the
  // command id; the rest stays zero.
  std::memcpy(record, trigger, 8);
  uint32_t one = 1;
  std::memcpy(record + 8, &one, 4);
  record[12] = 6;
  std::memcpy(record + 16, &command_id, 4);
  // Registered first, so a receiver is in place before the macro can fire. The macro is added even
  // if registration fails; the result is 0 only when both succeed.
  uint32_t registered = SetCommandBindingCallbackForDevice(handle);
  return registered | AddMacro(handle, record);
}

uint32_t ZELCmdLib::SetMouseAccelDecel(uint32_t handle, uint32_t step_base, uint32_t threshold_base,
                                       bool acceleration, uint8_t level) {
  MouseCurve curve = MouseCalculations(step_base, threshold_base, level, acceleration);
  // The order is on, step, then the ten thresholds: twelve scalars in one call.
  uint32_t scalars[12] = {curve.on, curve.step};
  std::memcpy(scalars + 2, curve.thresholds.data(), sizeof(uint32_t) * 10);
  return CallDriverMethod(handle, acceleration ? kSelectorAcceleration : kSelectorDeceleration, scalars, 12,
                          nullptr, 0);
}

uint32_t ZELCmdLib::SetMouseSmoothing(uint32_t handle, uint32_t factor, uint32_t threshold) {
  uint32_t first = CallDriverMethod(handle, kSelectorSmoothingFactor, &factor, 1, nullptr, 0);
  if (first != 0) return first;
  // The driver gets the threshold in units of 1/800, so 3 is sent as 2400. It is not sent at all
  // if the factor was refused.
  uint32_t scaled = threshold * 800u;
  return CallDriverMethod(handle, kSelectorSmoothingThreshold, &scaled, 1, nullptr, 0);
}

uint32_t ZELCmdLib::SetMouseCPILevels(uint32_t handle, uint32_t value) {
  return CallDriverMethod(handle, kSelectorCpiLevels, &value, 1, nullptr, 0);
}

uint32_t ZELCmdLib::SetMouseActiveCPI(uint32_t handle, uint32_t value) {
  return CallDriverMethod(handle, kSelectorActiveCpi, &value, 1, nullptr, 0);
}

uint32_t ZELCmdLib::SetMouseCPIToggleButtonMask(uint32_t handle, uint32_t value) {
  return CallDriverMethod(handle, kSelectorCpiToggleMask, &value, 1, nullptr, 0);
}

uint32_t ZELCmdLib::RestoreDriverDefaults() {
  return CallDriverMethod(0, kSelectorRestoreDefaults, nullptr, 0, nullptr, 0);
}

}  // namespace devicelib

// Cooldown timers and the small key-illumination writes the executor uses.
// Every write goes through the settings write path, forced, as a settings
// text naming one API of the device's description.
#include <fmt/format.h>

#include "logger/logger.h"
#include "models/device/device.h"
#include "utils/commandbindings/binding_execution/executor.h"
#include "utils/panic.h"

namespace utils::commandbindings::binding_execution {

namespace {

constexpr const char* kWholeDeviceRed = R"({"write_all_illumination":{"red":255,"green":0,"blue":0}})";
constexpr const char* kWholeDeviceDark = R"({"write_all_illumination":{"red":0,"green":0,"blue":0}})";
constexpr const char* kResetIllumination = R"({"reset_all_illumination":{}})";

// The key that is always coloured with a cooldown's keys.
constexpr std::uint8_t kCooldownMarkerKey = 255;

}  // namespace

// Turns the database id into a product id, checks that the product supports direct writes, then
// sends the colour for the given codes. An unknown device or an unsupported product is an error
// and nothing is written; success does not tell how the write itself ended, since its result is
// dropped.
base::Error Executor::directWriteColorToDevice(std::int64_t deviceId, const std::vector<std::uint8_t>& codes,
                                               Color color) {
  auto device = models::device::Find(deviceId);
  if (device.error.failed()) return device.error;
  const auto pid = static_cast<std::uint32_t>(device.value.ProductId);
  if (!c_.supportsDirectWrite(pid)) {
    logger::Info("Device with ID {} does not yet support direct write integration through command bindings",
                 deviceId);
    return base::Error::Format("No command binding direct write integration for device with ID {}", deviceId);
  }
  (void)c_.writeSettings(pid, DirectWriteSettings(codes, color));
  return {};
}

// Takes the same path as directWriteColorToDevice, but asks for key blink support, which is a
// separate ability of the product.
base::Error Executor::setKeyToBlink(std::int64_t deviceId, std::uint8_t code, bool on) {
  auto device = models::device::Find(deviceId);
  if (device.error.failed()) return device.error;
  const auto pid = static_cast<std::uint32_t>(device.value.ProductId);
  if (!c_.supportsKeyBlink(pid)) {
    logger::Info("Device with ID {} does not yet support key blinkink", deviceId);
    return base::Error::Format("No command binding key blink for device with ID {}", deviceId);
  }
  (void)c_.writeSettings(pid, KeyBlinkSettings(code, on));
  return {};
}

bool Executor::deviceSupportsSetKeyToBlink(std::int64_t deviceId) {
  auto device = models::device::Find(deviceId);
  return c_.supportsKeyBlink(static_cast<std::uint32_t>(device.value.ProductId));
}

// Takes a product id, not a database id, and makes no support check.
void Executor::writeBlink(bool on, std::uint32_t pid) { (void)c_.writeSettings(pid, on ? kWholeDeviceRed : kWholeDeviceDark); }

// The answer is a snapshot that may be outdated once the lock is released, so cooldownTimer
// decides again when it inserts the id.
bool Executor::IsCoolingDown(const std::string& commandId) {
  std::lock_guard lock(cooling_mu_);
  return coolingDownIds_.count(commandId) > 0;
}

// Writes the cooldown colour in the calling thread, then leaves a task to wait and write the ready
// colour. The command's id stays in coolingDownIds_ for that whole time, so pressing the key again
// meanwhile neither restarts nor extends the timer.
void Executor::cooldownTimer(const std::optional<::device::driver::DeviceInfo>& device, const std::string& params,
                             const std::string& commandId) {
  if (!device) {
    logger::Error("Cooldown timer not triggered by device, aborting");
    return;
  }
  std::int64_t deviceId = 0;
  // The event carries a product id, while directWriteColorToDevice expects the database id.
  auto row = models::device::FindByProductId(device->CombinedProductId());
  if (row.error.failed()) {
    logger::Error("Error getting device from product id: {}", device->ProductId);
  } else {
    deviceId = row.value.Id;
  }
  if (IsCoolingDown(commandId)) return;
  auto p = ParseCooldownTimerParams(params);
  if (p.error.failed()) {
    logger::Error("Error unmarshaling cooldown timer data from string: {}", params);
    return;
  }
  std::vector<std::uint8_t> codes = std::move(p.value.Codes);
  codes.push_back(kCooldownMarkerKey);
  {
    std::lock_guard lock(cooling_mu_);
    // Two records of one command in a row: the second found the set empty
    // before the first entered it, but the loop runs them one at a time.
    if (!coolingDownIds_.insert(commandId).second) return;
  }
  (void)directWriteColorToDevice(deviceId, codes, p.value.CooldownColor);

  // The deadline is fixed before the task starts, so a slow thread start does not lengthen the
  // cooldown. With Ms at 3000 it lies three seconds from now; a negative Ms counts as 0 and the
  // ready colour follows at once.
  const auto deadline = c_.clock->Now() + std::chrono::milliseconds(std::max<std::int64_t>(p.value.Ms, 0));
  const Color ready = p.value.ReadyColor;
  bool started = startTask([this, deviceId, codes, ready, deadline, commandId] {
    utils::CallWithPanicProtection(
        [&] {
          {
            // The wait ends with true only on shut-down; other tasks' notifications wake it, but
            // the condition sends it back to waiting. The inner scope releases tasks_mu_ before
            // the device write.
            std::unique_lock lock(tasks_mu_);
            // The shut-down wakes the timer: it ends without writing.
            if (tasks_cv_.wait_until(lock, deadline, [&] { return shutting_down_; })) return;
          }
          base::Error e = directWriteColorToDevice(deviceId, codes, ready);
          if (e.failed()) logger::Info("Cooldown timer ready colour not written: {}", e.message());
        },
        "cooldown timer", false);
    // Stands outside the protected call, so the id is also removed when the shut-down return above
    // leaves the inner lambda. Otherwise the command would count as cooling down forever.
    std::lock_guard lock(cooling_mu_);
    coolingDownIds_.erase(commandId);
  });
  // During shut-down no task is taken on, so the id has to be removed here.
  if (!started) {
    std::lock_guard lock(cooling_mu_);
    coolingDownIds_.erase(commandId);
  }
}

// Switches the whole device between red and dark every blinkPeriod until *done or the shut-down,
// then resets the illumination. The flag is read under tasks_mu_, so set it under that mutex and
// notify tasks_cv_ to end the blinking without waiting out the period.
void Executor::blinkDevice(std::uint32_t connectedPid, std::shared_ptr<bool> done) {
  utils::CallWithPanicProtection(
      [&] {
        bool red = true;
        writeBlink(red, connectedPid);
        std::unique_lock lock(tasks_mu_);
        while (!*done && !shutting_down_) {
          if (tasks_cv_.wait_for(lock, c_.blinkPeriod, [&] { return *done || shutting_down_; })) break;
          red = !red;
          // The mutex is released for the write so that other tasks are not held up by the device.
          // The loop condition is tested again after relocking, because *done may have changed in
          // between.
          lock.unlock();
          writeBlink(red, connectedPid);
          lock.lock();
        }
      },
      "Blink Device", false);
  utils::CallWithPanicProtection([&] { (void)c_.writeSettings(connectedPid, kResetIllumination); }, "Blink Device",
                                 false);
}

}  // namespace utils::commandbindings::binding_execution

#include "models/device/poll_jobs.h"

#include <nlohmann/json.hpp>

#include "base/gc.h"
#include "config/config.h"
#include <fmt/format.h>
#include <optional>
#include "logger/logger.h"
#include "device/handler.h"
#include "utils/panic.h"

namespace models::device {
namespace {

bool AdminApisEnabled() { return config::HasConfigs() && config::Configs().AdminApisEnabled(); }

// The job the description asks for, or none (no function, an empty name, a
// value that does not decode). A value that is not a JSON object's text
// fails inside the caller's protection.
std::optional<DeviceJob> createDeviceJob(std::int64_t productId) {
  auto value = ::device::Handler().EvalDeviceFunction(productId, "function_to_poll_on_connect");
  if (value.error.failed() || value.value.empty()) return std::nullopt;
  // The function's value arrives as JSON: the text it returned is a JSON
  // string holding the job's own JSON text.
  nlohmann::json outer = nlohmann::json::parse(value.value, nullptr, false);
  if (outer.is_discarded() || !outer.is_string()) {
    throw base::Error::Format("function_to_poll_on_connect of 0x{:x} returned {}, not a text", productId,
                              value.value);
  }
  nlohmann::json job = nlohmann::json::parse(outer.get<std::string>(), nullptr, false);
  if (job.is_discarded() || !job.is_object()) return std::nullopt;
  auto function = job.find("function");
  if (function == job.end() || !function->is_string()) return std::nullopt;
  // A "poll_interval" member is allowed and ignored: polls follow signals,
  // never a timer.
  return DeviceJob{productId, function->get<std::string>()};
}

}  // namespace

void DeviceJob::process() const {
  utils::CallWithPanicProtection(
      [this] {
        auto r = ::device::Handler().EvalDeviceFunction(connectedProductId, pollingFunction);
        if (r.error.failed()) throw r.error;
      },
      fmt::format("Poll function {} for device {}", pollingFunction, connectedProductId), false);
}

std::shared_ptr<DeviceJobExecutor::Signals> DeviceJobExecutor::Take(std::int64_t productId) {
  std::lock_guard lock(mu_);
  auto it = deviceJobsChannels_.find(productId);
  if (it == deviceJobsChannels_.end()) return nullptr;
  std::shared_ptr<Signals> channel = std::move(it->second);
  deviceJobsChannels_.erase(it);
  return channel;
}

void DeviceJobExecutor::DeviceConnected(std::int64_t productId) {
  if (AdminApisEnabled()) return;
  utils::CallWithPanicProtection(
      [&] {
        // A task left from an earlier connection would never be signalled
        // or closed again: end it.
        if (std::shared_ptr<Signals> old = Take(productId)) old->Close();
        std::optional<DeviceJob> job = createDeviceJob(productId);
        if (!job || job->pollingFunction.empty()) return;
        auto signals = std::make_shared<Signals>(0);
        {
          std::lock_guard lock(mu_);
          deviceJobsChannels_[productId] = signals;
        }
        job->process();
        base::gc::StartThread([job = *job, signals] {
          utils::CallWithPanicProtection(
              [&] {
                while (std::optional<bool> poll = signals->Receive()) {
                  if (*poll) job.process();
                }
              },
              fmt::format("Device Job for {} ", job.connectedProductId), false);
        }).detach();
      },
      fmt::format("device job executor/ device connection {}", productId), false);
}

void DeviceJobExecutor::DeviceDisconnected(std::int64_t productId) {
  if (std::shared_ptr<Signals> channel = Take(productId)) channel->Close();
}

void DeviceJobExecutor::SignalDevice(std::int64_t productId, bool poll) {
  if (AdminApisEnabled()) return;
  std::shared_ptr<Signals> channel;
  {
    std::lock_guard lock(mu_);
    auto it = deviceJobsChannels_.find(productId);
    if (it == deviceJobsChannels_.end()) return;
    channel = it->second;
  }
  (void)channel->Send(poll);
}

bool DeviceJobExecutor::HasJob(std::int64_t productId) const {
  std::lock_guard lock(mu_);
  return deviceJobsChannels_.count(productId) != 0;
}

std::unique_ptr<IJobExecutor> CreateModel() { return std::make_unique<DeviceJobExecutor>(); }

IJobExecutor& DJExecutor() {
  static IJobExecutor* const executor = CreateModel().release();
  return *executor;
}

}  // namespace models::device

// Poll jobs: devices whose description names a function to poll get it run
// once when they connect and once more each time they are signalled (the
// application detector signals the user's devices when the application in
// front changes). There is no timer: a poll runs only on a signal.
//
// Each job has a task of its own waiting on an unbuffered channel of
// signals. A signal waits for the task to take it (so it waits out a poll
// in progress); connections and disconnections never wait for a poll.
#ifndef ZEL_MODELS_DEVICE_POLL_JOBS_H_
#define ZEL_MODELS_DEVICE_POLL_JOBS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"

namespace models::device {

class IJobExecutor {
 public:
  virtual ~IJobExecutor() = default;
  virtual void DeviceConnected(std::int64_t productId) = 0;
  virtual void DeviceDisconnected(std::int64_t productId) = 0;
  virtual void SignalDevice(std::int64_t productId, bool poll) = 0;
};

// The job of one device: the device function it polls.
struct DeviceJob {
  std::int64_t connectedProductId = 0;
  std::string pollingFunction;
  void process() const;
};

class DeviceJobExecutor final : public IJobExecutor {
 public:
  // Runs the description's "function_to_poll_on_connect"; when it names a
  // function, polls once on the calling task and starts the device's task.
  // A task left from an earlier connection of the product id is closed
  // first (also when the new connection makes no job). Nothing while the
  // admin switch is on.
  void DeviceConnected(std::int64_t productId) override;
  // Removes the device's channel and closes it: the task ends after a poll
  // in progress, which is not waited for.
  void DeviceDisconnected(std::int64_t productId) override;
  // Hands the flag to the device's task (true: poll once), waiting until
  // the task takes it. Nothing for a device without a task, or while the
  // admin switch is on.
  void SignalDevice(std::int64_t productId, bool poll) override;

  // Whether the product id has a task (for tests).
  bool HasJob(std::int64_t productId) const;

 private:
  using Signals = base::Channel<bool>;
  std::shared_ptr<Signals> Take(std::int64_t productId);

  mutable std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<Signals>> deviceJobsChannels_;
};

std::unique_ptr<IJobExecutor> CreateModel();

// The process-wide executor, made on first use (the package's start-up).
IJobExecutor& DJExecutor();

}  // namespace models::device

#endif  // ZEL_MODELS_DEVICE_POLL_JOBS_H_

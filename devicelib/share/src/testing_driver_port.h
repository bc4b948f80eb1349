// A driver port for tests: fixed instances, every call recorded, scripted
// failures, notifications raised by hand.
#ifndef ZEL_DEVICELIB_SHARE_SRC_TESTING_DRIVER_PORT_H_
#define ZEL_DEVICELIB_SHARE_SRC_TESTING_DRIVER_PORT_H_

#include <mutex>
#include <vector>

#include "devicelib/share/inc/driver_port.h"
#include "devicelib/share/src/notification_queue.h"

namespace devicelib::testing {

// Stands in for the driver in tests: lookups are answered from a fixed instance list, and calls
// are recorded and answered with a scripted result. The test fills and reads the shared State,
// whose mutex guards the lookup and call paths. Asynchronous calls leave their reference in State;
// the test hands one to Raise, which queues a notification for NextNotification to deliver.
class RecordingDriverPort final : public driver::DriverPort {
 public:
  struct Instance {
    driver::ServiceId service;
    uint32_t product;
  };
  struct CallRecord {
    // Holds the connection passed to the call, which equals the service id because Open hands that
    // id back as the connection.
    driver::ServiceId service;
    uint32_t selector;
    std::vector<uint64_t> scalars;
    std::vector<uint8_t> structure;
    bool async;
  };
  // Shared with the test, which keeps a pointer while the library owns the port.
  struct State {
    std::mutex mutex;
    std::vector<Instance> instances;
    bool lookup_fails = false;
    // Counts down once per Call; with 2, the first two calls fail and the third succeeds.
    // CallAsync ignores it.
    int calls_failing = 0;  // this many calls fail
    std::vector<CallRecord> calls;
    std::vector<std::pair<driver::ServiceId, driver::AsyncReference>> registrations;
    std::vector<std::optional<uint32_t>> lookups;
  };

  // Only a reference is kept, so the State must outlive the port.
  explicit RecordingDriverPort(State& state) : state_(state) {}

  bool Lookup(const std::string& class_name, std::optional<uint32_t> product_id,
              std::vector<driver::ServiceId>& services) override {
    std::lock_guard<std::mutex> hold(state_.mutex);
    // Recorded before the failure check, so refused lookups show up too.
    state_.lookups.push_back(product_id);
    services.clear();
    if (state_.lookup_fails || class_name != driver::kDriverClass) return false;
    for (const Instance& instance : state_.instances) {
      // No product id matches every instance. With products 5 and 6 listed, asking for 6 yields
      // one service, and asking for 9 yields an empty list but still returns true.
      if (!product_id || *product_id == instance.product) services.push_back(instance.service);
    }
    return true;
  }
  int32_t Open(driver::ServiceId service, uint32_t type, driver::ConnectionId& connection) override {
    // Any other type still reports success, but with connection 0.
    connection = type == driver::kConnectionType ? service : 0;
    return driver::kPortSuccess;
  }
  int32_t Call(driver::ConnectionId connection, uint32_t selector, const uint64_t* scalars, uint32_t count,
               const void* structure, size_t size, std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> hold(state_.mutex);
    const auto* bytes = static_cast<const uint8_t*>(structure);
    // The bytes are copied, so the record stays valid after the caller's buffers are gone.
    // Recording comes before the scripted failure, so failed calls are counted as well. A null
    // structure gives an empty vector whatever the size.
    state_.calls.push_back({connection, selector, std::vector<uint64_t>(scalars, scalars + count),
                            bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>(), false});
    if (state_.calls_failing > 0) {
      --state_.calls_failing;
      return driver::kPortFailure;
    }
    return driver::kPortSuccess;
  }
  int32_t CallAsync(driver::ConnectionId connection, uint32_t selector, const driver::AsyncReference& reference,
                    std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> hold(state_.mutex);
    state_.calls.push_back({connection, selector, {}, {}, true});
    state_.registrations.emplace_back(connection, reference);
    return driver::kPortSuccess;
  }
  void Close(driver::ConnectionId) override {}
  bool NextNotification(driver::Notification& out) override { return queue_.Next(out); }
  void Wake() override { queue_.Wake(); }

  // As the driver does when a bound command fires: the registered reference
  // comes back with the command id.
  void Raise(const driver::AsyncReference& reference, uint32_t command_id) {
    // Goes straight to the queue without the State's mutex, so it can be called while the test
    // holds that lock.
    queue_.Post({reference, 0, {command_id}});
  }

 private:
  State& state_;
  driver::NotificationQueue queue_;
};

}  // namespace devicelib::testing

#endif  // ZEL_DEVICELIB_SHARE_SRC_TESTING_DRIVER_PORT_H_

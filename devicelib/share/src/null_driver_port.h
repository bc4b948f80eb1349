// The driver port when no driver engine exists: every lookup fails, which
// is logged once.
#ifndef ZEL_DEVICELIB_SHARE_SRC_NULL_DRIVER_PORT_H_
#define ZEL_DEVICELIB_SHARE_SRC_NULL_DRIVER_PORT_H_

#include <atomic>

#include "devicelib/share/inc/driver_port.h"
#include "devicelib/share/src/notification_queue.h"

namespace devicelib::driver {

// Stands in for a real port so that callers need no special case: they get the ordinary failure
// code from each request, and listening still works.
class NullDriverPort final : public DriverPort {
 public:
  bool Lookup(const std::string&, std::optional<uint32_t>, std::vector<ServiceId>&) override;
  // The connection is zeroed so that the caller is not left with an old id after the failure.
  int32_t Open(ServiceId, uint32_t, ConnectionId& connection) override {
    connection = 0;
    return kPortFailure;
  }
  int32_t Call(ConnectionId, uint32_t, const uint64_t*, uint32_t, const void*, size_t,
               std::chrono::milliseconds) override {
    return kPortFailure;
  }
  int32_t CallAsync(ConnectionId, uint32_t, const AsyncReference&, std::chrono::milliseconds) override {
    return kPortFailure;
  }
  void Close(ConnectionId) override {}
  // Nothing in this class posts to the queue, so a listener blocks here until Wake and then gets
  // false.
  bool NextNotification(Notification& out) override { return queue_.Next(out); }
  void Wake() override { queue_.Wake(); }

 private:
  std::atomic<bool> warned_{false};
  NotificationQueue queue_;
};

}  // namespace devicelib::driver

#endif  // ZEL_DEVICELIB_SHARE_SRC_NULL_DRIVER_PORT_H_

// The driver engine of one process, reached through the device access
// library's driver port: a registry of driver instances (each a
// ZELHIDEventDriver for one device interface, found by its class and the
// device's product id), connections opened on them (each a ZELUserClient),
// synchronous calls, and the command-binding results, which arrive on one
// notification port of the engine that the library's listener drains.
//
// The engine has no socket, file or bus name: only the library in its own
// process reaches it. Whoever attaches the instances (the simulated bus in
// scenario mode, the device layer otherwise) detaches them when the device
// goes; connections on a detached instance then answer "no device".
//
// All operations are safe from any thread. Calls run on the caller's thread
// and take the driver's own lock only.
#ifndef ZEL_KEXT_ENGINE_ENGINE_H_
#define ZEL_KEXT_ENGINE_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devicelib/share/inc/driver_port.h"
#include "kext/kx/clock.h"
#include "kext/kx/notification_port.h"
#include "kext/zel_hid_event_driver.h"
#include "kext/zel_user_client.h"

namespace kext::engine {

namespace port = devicelib::driver;

class Engine final : public port::DriverPort {
 public:
  // Command-binding results waiting for the listener; more are dropped and
  // counted, so that the playback thread never waits.
  static constexpr std::size_t kNotificationCapacity = 256;

  // Told how many results have been dropped in all, on the thread that
  // takes the results (never the playback thread) and at most once a
  // second; only when more were dropped since the last time.
  using DropReporter = std::function<void(std::uint64_t dropped)>;

  explicit Engine(DropReporter reportDrops = {}, const kx::Clock* clock = &kx::SystemClock::Instance());
  ~Engine() override;

  // Takes an initialised and started driver for a device.
  port::ServiceId Attach(std::uint32_t productId, kx::Ref<ZELHIDEventDriver> driver);
  // Ends the instance's connections and lets its driver go. Unknown ids are
  // ignored.
  void Detach(port::ServiceId service);
  // The driver of an attached instance, held; null when there is none.
  kx::Ref<ZELHIDEventDriver> Driver(port::ServiceId service) const;
  std::uint64_t DroppedNotifications() const { return port_->dropped(); }

  bool Lookup(const std::string& className, std::optional<std::uint32_t> productId,
              std::vector<port::ServiceId>& services) override;
  std::int32_t Open(port::ServiceId service, std::uint32_t type, port::ConnectionId& connection) override;
  std::int32_t Call(port::ConnectionId connection, std::uint32_t selector, const std::uint64_t* scalars,
                    std::uint32_t scalarCount, const void* structure, std::size_t structureSize,
                    std::chrono::milliseconds timeout) override;
  std::int32_t CallAsync(port::ConnectionId connection, std::uint32_t selector, const port::AsyncReference& reference,
                         std::chrono::milliseconds timeout) override;
  void Close(port::ConnectionId connection) override;
  bool NextNotification(port::Notification& out) override;
  void Wake() override;

 private:
  struct Instance {
    std::uint32_t productId = 0;
    kx::Ref<ZELHIDEventDriver> driver;
  };
  struct Connection {
    port::ServiceId service = 0;
    kx::Ref<ZELUserClient> client;
  };

  kx::Ref<ZELUserClient> ClientOf(port::ConnectionId connection) const;
  void ReportDrops();
  static std::int32_t ToPortResult(kx::Status status);

  mutable std::mutex mutex_;
  std::map<port::ServiceId, Instance> instances_;
  std::map<port::ConnectionId, Connection> connections_;
  // Word 1 of a registration's asynchronous reference names the library's
  // reference here.
  std::map<std::uint64_t, port::AsyncReference> references_;
  port::ServiceId nextService_ = 1;
  port::ConnectionId nextConnection_ = 1;
  std::uint64_t nextToken_ = 1;

  const kx::Ref<kx::NotificationPort> port_;
  std::atomic<bool> woken_{false};

  const DropReporter reportDrops_;
  const kx::Clock* const clock_;
  std::mutex dropsMutex_;  // guards the three below
  std::uint64_t reportedDrops_ = 0;
  std::uint64_t lastDropReport_ = 0;  // the clock's absolute time
  bool dropsReported_ = false;
};

}  // namespace kext::engine

#endif  // ZEL_KEXT_ENGINE_ENGINE_H_

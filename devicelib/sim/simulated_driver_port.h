// The driver port of the simulated bus: one driver instance per simulated
// device marked "driver"; every call goes to the bus log as a line
// {"op":"driver","product":P,"selector":S,"scalars":[...],"structure":HEX}
// (asynchronous registrations with "async":true). Command-binding
// notifications are raised through the bus ("command PRODUCT ID" on the
// control socket, or DeviceLibSim_Command) for every registration of that
// product.
#ifndef ZEL_DEVICELIB_SIM_SIMULATED_DRIVER_PORT_H_
#define ZEL_DEVICELIB_SIM_SIMULATED_DRIVER_PORT_H_

#include <map>
#include <mutex>

#include "devicelib/share/inc/driver_port.h"
#include "devicelib/share/src/notification_queue.h"
#include "devicelib/sim/fake_hid_bus.h"

namespace devicelib::sim {

class SimulatedDriverPort final : public driver::DriverPort {
 public:
  explicit SimulatedDriverPort(FakeHidBus& bus);
  ~SimulatedDriverPort() override;

  bool Lookup(const std::string& class_name, std::optional<uint32_t> product_id,
              std::vector<driver::ServiceId>& services) override;
  int32_t Open(driver::ServiceId service, uint32_t type, driver::ConnectionId& connection) override;
  int32_t Call(driver::ConnectionId connection, uint32_t selector, const uint64_t* scalars, uint32_t scalar_count,
               const void* structure, size_t structure_size, std::chrono::milliseconds timeout) override;
  int32_t CallAsync(driver::ConnectionId connection, uint32_t selector, const driver::AsyncReference& reference,
                    std::chrono::milliseconds timeout) override;
  void Close(driver::ConnectionId connection) override;
  bool NextNotification(driver::Notification& out) override { return queue_.Next(out); }
  void Wake() override { queue_.Wake(); }

  // Posts a notification for every registration of the product; answers how many.
  int Raise(uint32_t product_id, uint32_t command_id);

 private:
  struct Open_ {
    driver::ServiceId service;
    uint32_t product;
  };
  FakeHidBus& bus_;
  std::mutex mutex_;
  driver::ConnectionId next_connection_ = 1;
  std::map<driver::ConnectionId, Open_> connections_;
  std::map<driver::ServiceId, std::pair<uint32_t, driver::AsyncReference>> registrations_;  // service -> (product, reference)
  driver::NotificationQueue queue_;
};

}  // namespace devicelib::sim

#endif  // ZEL_DEVICELIB_SIM_SIMULATED_DRIVER_PORT_H_

// The driver port of the simulated bus: the driver engine, with one
// instance per simulated device marked "driver" (a VDKeyboard for a device
// with the usage pair 1/6, a VDMouse for 1/2, the plain macro driver for
// any other), fed by the device's input reports. Instances follow the
// devices: one is made when the port first sees its device plugged (at a
// lookup or an input report) and freed when it sees it gone.
//
// The bus log gets a line per call,
// {"op":"driver","product":P,"selector":S,"scalars":[...],"structure":HEX}
// (asynchronous registrations with "async":true), and a line per event an
// instance dispatches, {"op":"event","product":P,"event":"key 7 5 1"}.
// "command PRODUCT ID" on the control socket (or DeviceLibSim_Command) has
// the product's registered instances play a command binding with that id.
#ifndef ZEL_DEVICELIB_SIM_SIMULATED_DRIVER_PORT_H_
#define ZEL_DEVICELIB_SIM_SIMULATED_DRIVER_PORT_H_

#include <map>
#include <memory>
#include <mutex>

#include "devicelib/share/inc/driver_port.h"
#include "devicelib/sim/fake_hid_bus.h"
#include "kext/engine/engine.h"
#include "kext/kx/thread_factory.h"

namespace devicelib::sim {

class SimulatedDriverPort final : public driver::DriverPort {
 public:
  // The engine tells `report_drops` of command-binding results it dropped.
  explicit SimulatedDriverPort(FakeHidBus& bus, kext::engine::Engine::DropReporter report_drops = {});
  ~SimulatedDriverPort() override;

  bool Lookup(const std::string& class_name, std::optional<uint32_t> product_id,
              std::vector<driver::ServiceId>& services) override;
  int32_t Open(driver::ServiceId service, uint32_t type, driver::ConnectionId& connection) override;
  int32_t Call(driver::ConnectionId connection, uint32_t selector, const uint64_t* scalars, uint32_t scalar_count,
               const void* structure, size_t structure_size, std::chrono::milliseconds timeout) override;
  int32_t CallAsync(driver::ConnectionId connection, uint32_t selector, const driver::AsyncReference& reference,
                    std::chrono::milliseconds timeout) override;
  void Close(driver::ConnectionId connection) override { engine_.Close(connection); }
  bool NextNotification(driver::Notification& out) override { return engine_.NextNotification(out); }
  void Wake() override { engine_.Wake(); }

  // Has the product's instances that are registered for command bindings
  // play one with the id; answers how many did.
  int Raise(uint32_t product_id, uint32_t command_id);

 private:
  class BusSink;
  struct Attached {
    uint32_t product = 0;
    driver::ServiceId service = 0;
    std::unique_ptr<BusSink> sink;
    kext::kx::Ref<kext::kx::HidInterface> interface;
  };

  // Makes and frees instances so that they match the plugged devices.
  void Reconcile();
  // Called with mutex_ held.
  void Attach(const hid::InterfaceProps& props);
  void Feed(uint32_t location, const uint8_t* report, size_t length);
  uint32_t ProductOf(driver::ConnectionId connection);

  FakeHidBus& bus_;
  // Declared before the engine: the instances' threads end before it goes.
  kext::kx::StdThreadFactory threads_;
  std::mutex mutex_;  // guards attached_ and connections_
  std::map<uint32_t, Attached> attached_;  // by location
  std::map<driver::ConnectionId, uint32_t> connections_;  // the product of each open connection
  std::mutex feed_mutex_;  // one input report at a time
  kext::engine::Engine engine_;
};

}  // namespace devicelib::sim

#endif  // ZEL_DEVICELIB_SIM_SIMULATED_DRIVER_PORT_H_

// The driver port: how the device access library reaches the driver
// engine's user client. It mirrors a user-client facility: look up driver
// instances by class and optional product id, open a connection of a type,
// call a selector with 64-bit scalars and a structure (synchronously, or
// asynchronously with a reference that comes back in notifications), close.
// Notifications arrive on a port that the library's listener drains.
//
// Ports: none (no driver engine: lookups fail), the simulated one of the
// simulated HID bus, and an in-process engine that registers a factory.
#ifndef ZEL_DEVICELIB_SHARE_INC_DRIVER_PORT_H_
#define ZEL_DEVICELIB_SHARE_INC_DRIVER_PORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devicelib::driver {

inline constexpr const char* kDriverClass = "ZELHIDEventDriver";
inline constexpr uint32_t kConnectionType = 0;

using ServiceId = uint64_t;
using ConnectionId = uint64_t;  // 0: no connection

// Port results: 0 success, anything else a failure.
inline constexpr int32_t kPortSuccess = 0;
inline constexpr int32_t kPortFailure = -1;
inline constexpr int32_t kPortTimedOut = -2;

// Called on the listener thread for a notification: the reference's refcon
// and value, the result and the arguments the driver sent.
using AsyncRoutine = void (*)(void* refcon, uint64_t reference_value, int32_t result, const uint64_t* arguments,
                              uint32_t count);

struct AsyncReference {
  AsyncRoutine routine = nullptr;
  void* refcon = nullptr;
  uint64_t reference_value = 0;
};

struct Notification {
  AsyncReference reference;
  int32_t result = 0;
  std::vector<uint64_t> arguments;
};

class DriverPort {
 public:
  virtual ~DriverPort() = default;
  // The instances of the class (restricted to the product id when given).
  // False when the lookup itself fails (no driver engine).
  virtual bool Lookup(const std::string& class_name, std::optional<uint32_t> product_id,
                      std::vector<ServiceId>& services) = 0;
  // kPortSuccess and a connection (0 when the instance offers none), or a
  // failure.
  virtual int32_t Open(ServiceId service, uint32_t type, ConnectionId& connection) = 0;
  // Each call ends within `timeout` (kPortTimedOut when the engine has not
  // answered by then).
  virtual int32_t Call(ConnectionId connection, uint32_t selector, const uint64_t* scalars, uint32_t scalar_count,
                       const void* structure, size_t structure_size, std::chrono::milliseconds timeout) = 0;
  virtual int32_t CallAsync(ConnectionId connection, uint32_t selector, const AsyncReference& reference,
                            std::chrono::milliseconds timeout) = 0;
  virtual void Close(ConnectionId connection) = 0;
  // Waits for the next notification; false once Wake was called.
  virtual bool NextNotification(Notification& out) = 0;
  virtual void Wake() = 0;
};

// An in-process driver engine registers how to make its port; without one
// (and without the simulated bus) the library has no driver engine.
using DriverPortFactory = std::unique_ptr<DriverPort> (*)();
void SetDriverPortFactory(DriverPortFactory factory);
DriverPortFactory GetDriverPortFactory();

}  // namespace devicelib::driver

#endif  // ZEL_DEVICELIB_SHARE_INC_DRIVER_PORT_H_

// A command for one device from the front end: a JSON text the device's
// description reads or writes.
#ifndef ZEL_DOMAINS_DEVICE_COMMAND_H_
#define ZEL_DOMAINS_DEVICE_COMMAND_H_

#include <cstdint>
#include <string>

namespace domains {

struct DeviceCommand {
  std::int64_t Id = 0;  // the device's id
  std::string Command;

  friend bool operator==(const DeviceCommand&, const DeviceCommand&) = default;
};

}  // namespace domains

#endif  // ZEL_DOMAINS_DEVICE_COMMAND_H_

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

template <typename Json>
void to_json(Json& j, const DeviceCommand& c) {
  j = Json::object();
  j["id"] = c.Id;
  j["command"] = c.Command;
}

template <typename Json>
void from_json(const Json& j, DeviceCommand& c) {
  c.Id = j.value("id", std::int64_t{0});
  c.Command = j.value("command", std::string());
}

}  // namespace domains

#endif  // ZEL_DOMAINS_DEVICE_COMMAND_H_

#include "devicelib/sim/simulated_driver_port.h"

#include <nlohmann/json.hpp>

#include "devicelib/share/src/hex.h"

namespace devicelib::sim {

SimulatedDriverPort::SimulatedDriverPort(FakeHidBus& bus) : bus_(bus) {
  bus_.SetCommandRaiser([this](uint32_t product, uint32_t command) { return Raise(product, command); });
}

SimulatedDriverPort::~SimulatedDriverPort() { bus_.SetCommandRaiser(nullptr); }

bool SimulatedDriverPort::Lookup(const std::string& class_name, std::optional<uint32_t> product_id,
                                 std::vector<driver::ServiceId>& services) {
  services.clear();
  if (class_name != driver::kDriverClass) return true;
  for (auto [location, product] : bus_.DriverInstances()) {
    if (!product_id || *product_id == product) services.push_back(location);
  }
  return true;
}

int32_t SimulatedDriverPort::Open(driver::ServiceId service, uint32_t type, driver::ConnectionId& connection) {
  connection = 0;
  if (type != driver::kConnectionType) return driver::kPortFailure;
  for (auto [location, product] : bus_.DriverInstances()) {
    if (location != service) continue;
    std::lock_guard<std::mutex> hold(mutex_);
    connection = next_connection_++;
    connections_[connection] = {service, product};
    return driver::kPortSuccess;
  }
  return driver::kPortFailure;  // unplugged since the lookup
}

int32_t SimulatedDriverPort::Call(driver::ConnectionId connection, uint32_t selector, const uint64_t* scalars,
                                  uint32_t scalar_count, const void* structure, size_t structure_size,
                                  std::chrono::milliseconds) {
  uint32_t product = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end()) return driver::kPortFailure;
    product = it->second.product;
  }
  nlohmann::json line{{"op", "driver"},
                      {"product", product},
                      {"selector", selector},
                      {"scalars", std::vector<uint64_t>(scalars, scalars + scalar_count)},
                      {"structure", ToHex(static_cast<const uint8_t*>(structure), structure ? structure_size : 0)}};
  bus_.LogLine(line.dump());
  return driver::kPortSuccess;
}

int32_t SimulatedDriverPort::CallAsync(driver::ConnectionId connection, uint32_t selector,
                                       const driver::AsyncReference& reference, std::chrono::milliseconds) {
  uint32_t product = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end()) return driver::kPortFailure;
    product = it->second.product;
    registrations_[it->second.service] = {product, reference};
  }
  bus_.LogLine(nlohmann::json{{"op", "driver"}, {"product", product}, {"selector", selector}, {"async", true}}.dump());
  return driver::kPortSuccess;
}

void SimulatedDriverPort::Close(driver::ConnectionId connection) {
  std::lock_guard<std::mutex> hold(mutex_);
  connections_.erase(connection);
}

int SimulatedDriverPort::Raise(uint32_t product_id, uint32_t command_id) {
  std::vector<driver::AsyncReference> targets;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& [service, registration] : registrations_) {
      if (registration.first == product_id) targets.push_back(registration.second);
    }
  }
  for (const auto& reference : targets) queue_.Post({reference, 0, {command_id}});
  return static_cast<int>(targets.size());
}

}  // namespace devicelib::sim

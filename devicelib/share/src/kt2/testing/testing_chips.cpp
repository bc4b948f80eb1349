/*
 * Turns a chip description into the JSON text of one simulated HID device, and reads the bus's
 * JSON log back to keep just its "set" entries in logged order, so a test can check what was sent.
 */
#include <nlohmann/json.hpp>

#include "devicelib/share/src/kt2/testing_chips.h"

namespace devicelib::kt2::testing {

std::string ChipDevice(const nlohmann::json& chip, uint32_t input, uint32_t output, uint32_t location,
                       uint32_t vendor) {
  nlohmann::json device = {{"location", location},    {"product", kProduct}, {"vendor", vendor},
                           {"usages", {{0xFFC0, 1}}}, {"numbered", true},    {"input_size", input},
                           {"output_size", output},   {"chip", chip}};
  return device.dump();
}

std::vector<nlohmann::json> ChipBus::Sets() {
  std::vector<nlohmann::json> out;
  for (const std::string& line : bus_->LogLines()) {
    auto entry = nlohmann::json::parse(line);
    if (entry["op"] == "set") out.push_back(entry);
  }
  return out;
}

}  // namespace devicelib::kt2::testing

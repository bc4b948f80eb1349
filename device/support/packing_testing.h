// Helpers for the tests of packing and settings conversion: declaring a
// one-structure device through the evaluator, settings from JSON text, and
// bytes as hexadecimal text.
#ifndef ZEL_DEVICE_SUPPORT_PACKING_TESTING_H_
#define ZEL_DEVICE_SUPPORT_PACKING_TESTING_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "device/support/language_testing.h"
#include "ostrum/json.h"

namespace device::support::testing {

// Declares `(device pid body)` and answers the expanded structure `name`
// (null when the declaration failed).
inline ExpandedDeviceStructure* DeclareExpanded(std::int64_t pid, std::string_view body, std::string_view name) {
  MustRun(fmt::format("(device {} {})", pid, body));
  DeviceDeclaration* device = DeclarationFor(pid);
  return device == nullptr ? nullptr : device->GetExpandedStructureNamed(name);
}

inline ostrum::Data* Settings(std::string_view json) {
  base::Result<ostrum::Data*> value = ostrum::JsonStringToLisp(json);
  EXPECT_TRUE(value.ok()) << json << ": " << value.error.message();
  return value.value;
}

// "05 61 62 00".
inline std::string HexBytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += fmt::format("{:02X}", b);
  }
  return text;
}

}  // namespace device::support::testing

#endif  // ZEL_DEVICE_SUPPORT_PACKING_TESTING_H_

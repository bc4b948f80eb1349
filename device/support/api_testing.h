// Helpers for the tests of the API forms and the chunk stream: a device
// declared from text with a fresh product id, and bytes written as hex.
#ifndef ZEL_DEVICE_SUPPORT_API_TESTING_H_
#define ZEL_DEVICE_SUPPORT_API_TESTING_H_

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/support/api.h"
#include "device/support/language_testing.h"

namespace device::support::testing {

// "00 01 ff": the bytes in lower-case hex, blank-separated.
inline std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += fmt::format("{:02x}", byte);
  }
  return text;
}

// The bytes of a blank-separated hex text.
inline std::vector<std::uint8_t> FromHex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// Declares `(device PID BODY)` with a product id of its own and returns the
// declaration; null (and a test failure) when the declaration fails.
inline DeviceDeclaration* DeclareDevice(std::string_view body) {
  static std::int64_t next_pid = 0x7100;
  const std::int64_t pid = next_pid++;
  Outcome outcome = Evaluate(fmt::format("(device {} {})", pid, body));
  EXPECT_EQ(outcome.error, "") << body;
  return DeclarationFor(pid);
}

// The API of that name in a device declared from the body.
inline DeviceApi* DeclareApi(std::string_view body, std::string_view name) {
  DeviceDeclaration* device = DeclareDevice(body);
  return device == nullptr ? nullptr : device->GetApiNamed(name);
}

// The innermost message of an error, as the forms' tests compare it.
inline std::string MessageOf(const base::Error& error) {
  return error.failed() ? InnermostError(error.message()) : std::string();
}

}  // namespace device::support::testing

#endif  // ZEL_DEVICE_SUPPORT_API_TESTING_H_

#include "models/game_integration_device/game_integration_device.h"

#include <algorithm>

namespace models::game_integration_device {

bool IsValidEventOrGameName(std::string_view name) {
  // Byte-wise: a byte of a multi-byte character is outside the set, so any
  // non-ASCII name fails as the character class would have it.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace models::game_integration_device

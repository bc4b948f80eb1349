// Status codes of the driver engine's operations, as the driver's user
// space client reads them: 32-bit values, 0 for success.
#ifndef ZEL_KEXT_KX_STATUS_H_
#define ZEL_KEXT_KX_STATUS_H_

#include <cstdint>

namespace kext::kx {

using Status = std::uint32_t;

inline constexpr Status kStatusSuccess = 0;
// The connection has no driver behind it.
inline constexpr Status kStatusNoDevice = 0xE00002C0;
// Unknown selector, wrong argument counts or sizes.
inline constexpr Status kStatusBadArgument = 0xE00002C7;

}  // namespace kext::kx

#endif  // ZEL_KEXT_KX_STATUS_H_

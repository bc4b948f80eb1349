// The DeviceInfo record of the C interface: how a platform's interface
// properties become one record per usage pair, and how its name field holds
// UTF-16 units two to a 32-bit wide character.
#ifndef ZEL_DEVICELIB_SHARE_SRC_DEVICE_INFO_H_
#define ZEL_DEVICELIB_SHARE_SRC_DEVICE_INFO_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/src/hid_platform.h"

namespace devicelib {

static_assert(sizeof(wchar_t) == 4, "the name field is 128 32-bit wide characters");

// The most UTF-16 units the name holds; one zero unit always follows.
inline constexpr size_t kMaxNameUnits = 127;

// (product id * 65536) + primary usage + primary usage page, in 32 bits.
inline uint32_t DeviceHandle(const hid::InterfaceProps& props) {
  return props.product_id * 65536u + props.primary.usage + props.primary.page;
}

// Fills the name field from UTF-8 text: invalid sequences become "?", at most
// 127 units are kept (a surrogate pair is never split), the rest is zero.
void PackName(std::string_view utf8, DeviceInfo& record);

// The record of usage pair `index` (the primary pair when the interface
// lists fewer pairs).
DeviceInfo MakeDeviceInfo(const hid::InterfaceProps& props, size_t index);

// The name field as UTF-8 text (for tools and tests).
inline std::string NameToUtf8(const DeviceInfo& record) {
  uint16_t units[256];
  std::memcpy(units, record._product_name, sizeof(units));
  std::string out;
  for (size_t i = 0; i < 128 && units[i] != 0; ++i) {
    uint32_t code = units[i];
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < 128 && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code < 0xE000) {
      code = '?';
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

}  // namespace devicelib

#endif  // ZEL_DEVICELIB_SHARE_SRC_DEVICE_INFO_H_

/*
 * Turns interface properties into the C record. The name goes from UTF-8 through code points to
 * UTF-16 units in a local array, which is then copied whole over the wide-character field. Bad
 * input never stops the conversion: each rejected byte becomes one '?' and decoding resumes at the
 * next byte.
 */
#include "devicelib/share/src/device_info.h"

#include <vector>

namespace devicelib {
namespace {

// Decodes one UTF-8 sequence at text[i]; answers the code point, or '?' for
// an invalid, overlong or surrogate sequence (then one byte is consumed).
uint32_t DecodeOne(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  size_t extra = 0;
  uint32_t code = 0;
  // The smallest code point that needs this length; anything below it is an overlong form.
  uint32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, code = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return '?';
  }
  // The sequence would run past the text. Its remaining bytes are then decoded on their own, so a
  // cut E2 82 gives two '?'.
  if (i + extra >= text.size()) {
    ++i;
    return '?';
  }
  for (size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return '?';
    }
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // C0 AF decodes to 0x2F, below the minimum of 0x80, and is refused here.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) {
    ++i;
    return '?';
  }
  i += extra + 1;
  return code;
}

}  // namespace

void PackName(std::string_view utf8, DeviceInfo& record) {
  uint16_t units[256] = {};
  size_t count = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    uint32_t code = DecodeOne(utf8, i);
    if (code == 0) break;  // an embedded NUL ends the name as the reader would
    if (code < 0x10000) {
      if (count + 1 > kMaxNameUnits) break;
      units[count++] = static_cast<uint16_t>(code);
    } else {
      if (count + 2 > kMaxNameUnits) break;
      code -= 0x10000;
      // U+1F3AE less 0x10000 is 0xF3AE: the upper bits 0x3C give D83C, the lower ten 0x3AE give
      // DFAE.
      units[count++] = static_cast<uint16_t>(0xD800 + (code >> 10));
      units[count++] = static_cast<uint16_t>(0xDC00 + (code & 0x3FF));
    }
  }
  static_assert(sizeof(units) == sizeof(record._product_name));
  std::memset(record._product_name, 0, sizeof(record._product_name));
  std::memcpy(record._product_name, units, sizeof(units));
}

DeviceInfo MakeDeviceInfo(const hid::InterfaceProps& props, size_t index) {
  DeviceInfo record{};
  PackName(props.manufacturer, record);
  hid::UsagePair pair = index < props.usage_pairs.size() ? props.usage_pairs[index] : props.primary;
  // Built from the primary pair, not from `pair`, so all records of one interface share a handle.
  record._handle = DeviceHandle(props);
  record._pid = props.product_id;
  record._vid = props.vendor_id;
  record._usage = pair.usage;
  record._usagePage = pair.page;
  record._inputReportSize = props.max_input;
  record._outputReportSize = props.max_output;
  record._featureReportSize = props.max_feature;
  record._versionNumber = props.version;
  record._next = nullptr;
  return record;
}

}  // namespace devicelib

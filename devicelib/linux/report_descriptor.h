// What the HID layer needs from a HID report descriptor: the usage pair of
// every top-level collection and the largest input, output and feature
// report in bytes (report id byte included when the interface numbers its
// reports). Also the location id made from a USB device's bus and port path.
#ifndef ZEL_DEVICELIB_LINUX_REPORT_DESCRIPTOR_H_
#define ZEL_DEVICELIB_LINUX_REPORT_DESCRIPTOR_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "devicelib/share/src/hid_platform.h"

namespace devicelib::linux {

struct DescriptorSummary {
  std::vector<hid::UsagePair> usage_pairs;  // top-level collections, in order
  uint32_t max_input = 0;
  uint32_t max_output = 0;
  uint32_t max_feature = 0;
  bool numbered_reports = false;
};

// Never fails: a truncated or odd descriptor yields what was understood
// before the fault.
DescriptorSummary ParseReportDescriptor(const uint8_t* data, size_t length);

// A location id in the HID manager's form from sysfs "busnum" and "devpath"
// ("1.4.2"): the bus in the top byte, then one nibble per port from the
// root hub down (at most six; a port above 15 keeps its low nibble). Nothing
// when either text is malformed.
std::optional<uint32_t> LocationId(std::string_view busnum, std::string_view devpath);

// The numbers of a "HID_ID" property ("0003:00001038:00001702"): bus,
// vendor id, product id.
struct HidId {
  uint32_t bus = 0;
  uint32_t vendor = 0;
  uint32_t product = 0;
};
std::optional<HidId> ParseHidId(std::string_view text);

}  // namespace devicelib::linux

#endif  // ZEL_DEVICELIB_LINUX_REPORT_DESCRIPTOR_H_

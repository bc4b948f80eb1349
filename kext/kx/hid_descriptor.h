// The report descriptor of an HID interface, parsed into the input fields
// the driver engine reads: where each field lies in its report, its size,
// count, logical range and usages.
//
// The parser takes descriptors from devices, so it trusts nothing: every
// item's data must lie inside the buffer, collections nest at most
// kMaxCollectionDepth deep, there are at most kMaxInputFields input fields
// and a report is at most kMaxReportBytes long. A descriptor that breaks a
// rule is refused with an error naming the rule and the item's offset.
#ifndef ZEL_KEXT_KX_HID_DESCRIPTOR_H_
#define ZEL_KEXT_KX_HID_DESCRIPTOR_H_

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace kext::kx {

enum class ReportType : std::uint8_t { kInput = 0, kOutput = 1, kFeature = 2 };

inline constexpr std::uint32_t kMaxCollectionDepth = 64;
inline constexpr std::uint32_t kMaxInputFields = 256;
inline constexpr std::uint32_t kMaxReportBytes = 4096;
// Values of one field beyond this many are not read (a keyboard bitmap has
// 256 keys; nothing the engine dispatches needs more).
inline constexpr std::uint32_t kMaxValuesPerField = 256;
inline constexpr std::uint32_t kMaxGlobalStackDepth = 32;
inline constexpr std::uint32_t kMaxUsagesPerItem = 1024;

// Usage pages and usages the engine knows.
inline constexpr std::uint16_t kPageGenericDesktop = 0x01;
inline constexpr std::uint16_t kPageKeyboard = 0x07;
inline constexpr std::uint16_t kPageButton = 0x09;
inline constexpr std::uint16_t kPageConsumer = 0x0C;
inline constexpr std::uint16_t kUsageX = 0x30;
inline constexpr std::uint16_t kUsageY = 0x31;
inline constexpr std::uint16_t kUsageWheel = 0x38;
inline constexpr std::uint16_t kUsageAcPan = 0x238;  // consumer page: horizontal scrolling

// A usage with its page: page in the high 16 bits, usage id in the low 16.
using Usage = std::uint32_t;
constexpr Usage MakeUsage(std::uint16_t page, std::uint16_t id) { return (std::uint32_t{page} << 16) | id; }
constexpr std::uint16_t UsagePage(Usage usage) { return static_cast<std::uint16_t>(usage >> 16); }
constexpr std::uint16_t UsageId(Usage usage) { return static_cast<std::uint16_t>(usage & 0xFFFF); }

struct UsageRange {
  Usage first = 0;
  Usage last = 0;  // inclusive; first <= last
};

struct InputField {
  std::uint8_t reportId = 0;
  bool isArray = false;     // values are usage indexes (key arrays) rather than one value per usage
  bool isRelative = false;
  bool isSigned = false;    // logical minimum below zero
  std::uint32_t bitOffset = 0;  // from the first data byte (after the report id byte)
  std::uint32_t bitSize = 0;    // 1 to 32
  std::uint32_t count = 0;      // values read, at most kMaxValuesPerField
  std::int64_t logicalMinimum = 0;
  std::int64_t logicalMaximum = 0;
  // The field's usages: ranges [usageBegin, usageEnd) of ReportDescriptor::usages.
  std::uint32_t usageBegin = 0;
  std::uint32_t usageEnd = 0;
  std::uint64_t usageCount = 0;  // usages in those ranges
};

struct ReportDescriptor {
  // Input fields grouped by report id, each group in descriptor order.
  std::vector<InputField> fields;
  std::vector<UsageRange> usages;
  // When true every report starts with its id byte.
  bool usesReportIds = false;
  // For each report id, the fields [begin, end) of that input report; an id
  // with begin == end has no input fields and its reports are ignored.
  std::array<std::uint16_t, 256> reportBegin{};
  std::array<std::uint16_t, 256> reportEnd{};
  // Length in bits of each input report's data (without the id byte).
  std::array<std::uint32_t, 256> inputReportBits{};

  bool HasInputReport(std::uint8_t id) const { return reportBegin[id] != reportEnd[id]; }
  // The usage of value `index` of a field: for a variable field the index's
  // usage, the last one standing for any further values; for an array field
  // the usage the index selects, 0 when it selects none.
  Usage UsageAt(const InputField& field, std::uint64_t index) const;
};

base::Result<ReportDescriptor> ParseReportDescriptor(std::span<const std::uint8_t> descriptor);

// Reads `bitSize` bits (1 to 32) at `bitOffset` of a report, least
// significant bit first; bits past the end of the report read as 0.
std::uint32_t ReadReportBits(std::span<const std::uint8_t> data, std::uint32_t bitOffset, std::uint32_t bitSize);
// A field's value `index`, sign-extended when the field is signed.
std::int64_t ReadFieldValue(std::span<const std::uint8_t> data, const InputField& field, std::uint32_t index);

}  // namespace kext::kx

#endif  // ZEL_KEXT_KX_HID_DESCRIPTOR_H_

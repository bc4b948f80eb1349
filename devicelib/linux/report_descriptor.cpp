/*
 * Turns raw HID descriptor bytes and a few sysfs strings into the numbers that describe an
 * interface. `ParseReportDescriptor` walks the items once, keeping global and local state as it
 * goes, and sums report sizes per kind and report id before taking the largest. The two text
 * parsers share `ParseUnsigned` and give nothing on malformed input.
 */
#include "devicelib/linux/report_descriptor.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace devicelib::linux {
namespace {

// The state that lasts from item to item until changed; push and pop save and restore it as a
// whole.
struct Globals {
  uint32_t usage_page = 0;
  uint32_t report_size = 0;
  uint32_t report_count = 0;
  uint32_t report_id = 0;
};

enum Kind { kInput, kOutput, kFeature };

// Accepts only text that is a number from start to end: empty text, signs, trailing characters and
// values beyond 32 bits all give nothing.
std::optional<uint32_t> ParseUnsigned(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

DescriptorSummary ParseReportDescriptor(const uint8_t* data, size_t length) {
  DescriptorSummary summary;
  Globals globals;
  std::vector<Globals> stack;
  struct LocalUsage {
    bool extended;  // a 4-byte usage carries its page in the high half
    uint32_t value;
  };
  std::vector<LocalUsage> usages;  // local usages since the last main item
  int depth = 0;
  std::map<uint32_t, uint64_t> bits[3];  // per kind: report id -> bits

  size_t at = 0;
  while (at < length) {
    uint8_t prefix = data[at];
    if (prefix == 0xFE) {  // long item: skipped
      if (at + 2 >= length) break;
      // Skips the three header bytes plus the data length held in the second: FE 02 00 AA BB
      // advances by 5.
      at += 3 + data[at + 1];
      continue;
    }
    size_t size = prefix & 3;
    // The two size bits encode 0, 1, 2 or 4 data bytes, so code 3 means 4. Data is little-endian:
    // 26 FF 7F has size 2 and value 0x7FFF.
    if (size == 3) size = 4;
    if (at + 1 + size > length) break;
    uint32_t value = 0;
    for (size_t k = 0; k < size; ++k) value |= static_cast<uint32_t>(data[at + 1 + k]) << (8 * k);
    uint8_t type = (prefix >> 2) & 3;
    uint8_t tag = prefix >> 4;
    at += 1 + size;

    if (type == 1) {  // global
      switch (tag) {
        case 0: globals.usage_page = value; break;
        case 7: globals.report_size = value; break;
        case 8:
          globals.report_id = value;
          summary.numbered_reports = true;
          break;
        case 9: globals.report_count = value; break;
        case 10: stack.push_back(globals); break;
        case 11:
          if (!stack.empty()) {
            globals = stack.back();
            stack.pop_back();
          }
          break;
        default: break;
      }
    } else if (type == 2) {  // local
      if (tag == 0) usages.push_back({size == 4, value});
    } else if (type == 0) {  // main
      switch (tag) {
        case 8:
        case 9:
        case 11: {
          Kind kind = tag == 8 ? kInput : tag == 9 ? kOutput : kFeature;
          // A report may be spread over several items, so bits add up per id. 5 buttons, 3 padding
          // bits and two 16-bit axes make 40 bits. The product is taken in 64 bits so that large
          // fields cannot wrap it.
          bits[kind][globals.report_id] += static_cast<uint64_t>(globals.report_size) * globals.report_count;
          break;
        }
        case 10:
          // Only a collection opened at depth 0 is top-level. Its first usage names it: the
          // extended value 0xFFC00001 gives page 0xFFC0 and usage 1, and a collection without a
          // usage gets usage 0.
          if (depth == 0) {
            hid::UsagePair pair{globals.usage_page, 0};
            if (!usages.empty()) {
              const LocalUsage& usage = usages.front();
              if (usage.extended) pair.page = usage.value >> 16;
              pair.usage = usage.value & 0xFFFF;
            }
            summary.usage_pairs.push_back(pair);
          }
          ++depth;
          break;
        case 12:
          if (depth > 0) --depth;
          break;
        default: break;
      }
      // Local items apply only to the next main item, whichever kind that is.
      usages.clear();
    }
  }

  uint32_t* targets[3] = {&summary.max_input, &summary.max_output, &summary.max_feature};
  for (int kind = 0; kind < 3; ++kind) {
    for (const auto& [id, count] : bits[kind]) {
      // Rounds up to whole bytes and adds the id byte for numbered reports: 40 bits under id 1
      // make 6 bytes.
      uint64_t bytes = (count + 7) / 8 + (id != 0 ? 1 : 0);
      *targets[kind] = static_cast<uint32_t>(std::max<uint64_t>(*targets[kind], std::min<uint64_t>(bytes, hid::kMaxReportBytes)));
    }
  }
  return summary;
}

// For bus "3" and path "1.4.2" the ports land at shifts 20, 16 and 12, giving 0x03142000.
std::optional<uint32_t> LocationId(std::string_view busnum, std::string_view devpath) {
  auto bus = ParseUnsigned(busnum, 10);
  if (!bus || *bus > 255 || devpath.empty()) return std::nullopt;
  uint32_t location = *bus << 24;
  int shift = 20;
  size_t start = 0;
  int levels = 0;
  // The `<=` lets a path ending in a dot reach the parser with an empty last part, which rejects
  // it.
  while (start <= devpath.size()) {
    size_t dot = devpath.find('.', start);
    std::string_view part = devpath.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto port = ParseUnsigned(part, 10);
    if (!port) return std::nullopt;
    // Deeper ports are still checked for being numbers but no longer stored, as the shift would go
    // negative.
    if (++levels <= 6) {
      location |= (*port & 0xF) << shift;
      shift -= 4;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return location;
}

// The last field runs to the end of the text, so a third colon makes it unparsable and the whole
// id is refused.
std::optional<HidId> ParseHidId(std::string_view text) {
  size_t first = text.find(':');
  size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto bus = ParseUnsigned(text.substr(0, first), 16);
  auto vendor = ParseUnsigned(text.substr(first + 1, second - first - 1), 16);
  auto product = ParseUnsigned(text.substr(second + 1), 16);
  if (!bus || !vendor || !product) return std::nullopt;
  return HidId{*bus, *vendor, *product};
}

}  // namespace devicelib::linux

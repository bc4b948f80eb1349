/*
 * Walks a report descriptor item by item and records where each input field lies, then reads
 * values out of reports with those records. Global items change state that lasts, local items
 * collect usages for the next main item, and a main item combines both into a field and clears the
 * local part. Running bit lengths per report type and id give each field its offset. The first
 * error ends the parse; otherwise the fields are sorted by report id and indexed at the end.
 * UsageAt and ReadFieldValue then work on the finished fields without the parser.
 */
#include "kext/kx/hid_descriptor.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kext::kx {

namespace {

// Item types and tags of the short item encoding.
constexpr std::uint8_t kTypeMain = 0;
constexpr std::uint8_t kTypeGlobal = 1;
constexpr std::uint8_t kTypeLocal = 2;

constexpr std::uint8_t kMainInput = 0x8;
constexpr std::uint8_t kMainOutput = 0x9;
constexpr std::uint8_t kMainCollection = 0xA;
constexpr std::uint8_t kMainFeature = 0xB;
constexpr std::uint8_t kMainEndCollection = 0xC;

constexpr std::uint8_t kGlobalUsagePage = 0x0;
constexpr std::uint8_t kGlobalLogicalMinimum = 0x1;
constexpr std::uint8_t kGlobalLogicalMaximum = 0x2;
constexpr std::uint8_t kGlobalReportSize = 0x7;
constexpr std::uint8_t kGlobalReportId = 0x8;
constexpr std::uint8_t kGlobalReportCount = 0x9;
constexpr std::uint8_t kGlobalPush = 0xA;
constexpr std::uint8_t kGlobalPop = 0xB;

constexpr std::uint8_t kLocalUsage = 0x0;
constexpr std::uint8_t kLocalUsageMinimum = 0x1;
constexpr std::uint8_t kLocalUsageMaximum = 0x2;

constexpr std::uint8_t kLongItemPrefix = 0xFE;

constexpr std::uint32_t kFlagConstant = 0x1;
constexpr std::uint32_t kFlagVariable = 0x2;
constexpr std::uint32_t kFlagRelative = 0x4;

// State that carries over from one main item to the next. The logical limits are kept raw with
// their byte size, because their sign can be settled only when a field is made and both are known.
struct GlobalState {
  std::uint16_t usagePage = 0;
  std::uint32_t logicalMinimum = 0;
  std::uint8_t logicalMinimumSize = 0;
  std::uint32_t logicalMaximum = 0;
  std::uint8_t logicalMaximumSize = 0;
  std::uint32_t reportSize = 0;
  std::uint32_t reportCount = 0;
  std::uint8_t reportId = 0;
};

// A local usage as written: its data and whether it carried its own page.
struct LocalUsage {
  std::uint32_t value = 0;
  bool extended = false;
};

// State for one main item. A usage minimum waits here until its maximum arrives; Clear may leave
// its old value behind because haveMinimum guards every use.
struct LocalState {
  std::vector<std::pair<LocalUsage, LocalUsage>> ranges;  // explicit usages are one-element ranges
  bool haveMinimum = false;
  LocalUsage minimum;
  void Clear() {
    ranges.clear();
    haveMinimum = false;
  }
};

// The size decides the sign: 0x81 in one byte is -127, but in two bytes it is 129. An item without
// data counts as 0.
std::int64_t SignExtend(std::uint32_t value, std::uint8_t size) {
  switch (size) {
    case 1:
      return static_cast<std::int8_t>(value);
    case 2:
      return static_cast<std::int16_t>(value);
    case 4:
      return static_cast<std::int32_t>(value);
    default:
      return 0;
  }
}

// Called when the field is made, so a short usage gets the page in force at the main item, even if
// that page was set after the usage.
Usage Resolve(LocalUsage usage, std::uint16_t page) {
  return usage.extended ? usage.value : MakeUsage(page, static_cast<std::uint16_t>(usage.value));
}

class Parser {
 public:
  explicit Parser(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  base::Result<ReportDescriptor> Run() {
    std::size_t at = 0;
    while (at < bytes_.size()) {
      std::uint8_t prefix = bytes_[at];
      // This test must come first: read as a short item, 0xFE would pass for a reserved type with
      // two data bytes, and the parse would go on at the wrong byte.
      if (prefix == kLongItemPrefix) {
        // Long items carry vendor data the engine does not read; skip them.
        if (at + 3 > bytes_.size()) return Fail(at, "long item runs past the end");
        std::size_t size = bytes_[at + 1];
        if (at + 3 + size > bytes_.size()) return Fail(at, "long item runs past the end");
        at += 3 + size;
        continue;
      }
      std::size_t size = prefix & 0x3;
      // The two size bits can say 0, 1, 2 or 4 bytes; code 3 stands for 4.
      if (size == 3) size = 4;
      if (at + 1 + size > bytes_.size()) return Fail(at, "item data runs past the end");
      std::uint32_t data = 0;
      // Data is little-endian: the bytes 01 10 give 0x1001, which is 4097. The bounds check above
      // must precede this loop.
      for (std::size_t i = 0; i < size; ++i) data |= std::uint32_t{bytes_[at + 1 + i]} << (8 * i);
      std::uint8_t type = (prefix >> 2) & 0x3;
      std::uint8_t tag = prefix >> 4;
      base::Error error;
      switch (type) {
        case kTypeMain:
          error = Main(tag, data);
          break;
        case kTypeGlobal:
          error = Global(tag, data, static_cast<std::uint8_t>(size));
          break;
        case kTypeLocal:
          error = Local(tag, data, static_cast<std::uint8_t>(size));
          break;
        default:
          break;  // reserved item type: skipped
      }
      if (error.failed()) return Fail(at, error.message());
      at += 1 + size;
    }
    return Finish();
  }

 private:
  base::Error Main(std::uint8_t tag, std::uint32_t data) {
    base::Error error;
    switch (tag) {
      case kMainInput:
        error = Report(ReportType::kInput, data);
        break;
      case kMainOutput:
        error = Report(ReportType::kOutput, data);
        break;
      case kMainFeature:
        error = Report(ReportType::kFeature, data);
        break;
      case kMainCollection:
        if (depth_ == kMaxCollectionDepth) {
          error = base::Error::Format("collections nest deeper than {} levels", kMaxCollectionDepth);
        }
        ++depth_;
        break;
      case kMainEndCollection:
        if (depth_ == 0) error = base::Error("end of collection without a collection");
        else --depth_;
        break;
      default:
        break;
    }
    // Every main item uses up the local state, collections and unknown tags included, so usages
    // written before a collection do not leak into its first field.
    local_.Clear();
    return error;
  }

  base::Error Global(std::uint8_t tag, std::uint32_t data, std::uint8_t size) {
    switch (tag) {
      case kGlobalUsagePage:
        global_.usagePage = static_cast<std::uint16_t>(data);
        break;
      case kGlobalLogicalMinimum:
        global_.logicalMinimum = data;
        global_.logicalMinimumSize = size;
        break;
      case kGlobalLogicalMaximum:
        global_.logicalMaximum = data;
        global_.logicalMaximumSize = size;
        break;
      case kGlobalReportSize:
        global_.reportSize = data;
        break;
      case kGlobalReportCount:
        global_.reportCount = data;
        break;
      case kGlobalReportId:
        // Id 0 is refused because slot 0 of the tables holds the fields of descriptors that use no
        // ids.
        if (data == 0 || data > 255) return base::Error::Format("report id {} is not 1 to 255", data);
        global_.reportId = static_cast<std::uint8_t>(data);
        result_.usesReportIds = true;
        break;
      case kGlobalPush:
        if (stack_.size() == kMaxGlobalStackDepth) {
          return base::Error::Format("more than {} pushes of the global state", kMaxGlobalStackDepth);
        }
        stack_.push_back(global_);
        break;
      case kGlobalPop:
        if (stack_.empty()) return base::Error("pop without a push");
        // This brings back the report id too, but not the lengths in bits_: a report taken up
        // again after a pop goes on at the bit where it stopped.
        global_ = stack_.back();
        stack_.pop_back();
        break;
      default:
        break;  // physical range, units: not needed
    }
    return {};
  }

  base::Error Local(std::uint8_t tag, std::uint32_t data, std::uint8_t size) {
    // Four bytes of data hold page and usage id together; anything shorter holds the id alone.
    LocalUsage usage{data, size == 4};
    switch (tag) {
      case kLocalUsage:
        if (local_.ranges.size() == kMaxUsagesPerItem) return TooManyUsages();
        local_.ranges.emplace_back(usage, usage);
        break;
      case kLocalUsageMinimum:
        local_.haveMinimum = true;
        local_.minimum = usage;
        break;
      case kLocalUsageMaximum:
        // A maximum without a minimum names nothing.
        if (!local_.haveMinimum) break;
        if (local_.ranges.size() == kMaxUsagesPerItem) return TooManyUsages();
        // A maximum without its own page shares the minimum's.
        if (!usage.extended && local_.minimum.extended) {
          // For example, minimum 0x000C00E9 with a two-byte maximum 0x00EA gives 0x000C00EA.
          // Otherwise the maximum would resolve with the global page and the range could span two
          // pages.
          usage = LocalUsage{(local_.minimum.value & 0xFFFF0000u) | (data & 0xFFFF), true};
        }
        local_.ranges.emplace_back(local_.minimum, usage);
        local_.haveMinimum = false;
        break;
      default:
        break;  // designators, strings, delimiters: not needed
    }
    return {};
  }

  static base::Error TooManyUsages() {
    return base::Error::Format("more than {} usages for one item", kMaxUsagesPerItem);
  }

  // Reserves the item's bits in its report and, for input data the engine can read, adds a field.
  // Output and feature items only count towards their own length limit.
  base::Error Report(ReportType type, std::uint32_t flags) {
    std::uint32_t& bits = bits_[static_cast<int>(type)][global_.reportId];
    // Size and count are both 32-bit numbers from the descriptor. Multiplied in 64 bits they
    // cannot wrap, not even with the bits so far added, so the length check sees the true sum.
    std::uint64_t total = std::uint64_t{global_.reportSize} * global_.reportCount;
    if (bits + total > std::uint64_t{kMaxReportBytes} * 8) {
      return base::Error::Format("report {} is longer than {} bytes", global_.reportId, kMaxReportBytes);
    }
    // The length before this item is its offset. It is advanced before the early returns below, so
    // padding and skipped fields still push later fields along.
    std::uint32_t offset = bits;
    bits += static_cast<std::uint32_t>(total);
    if (type != ReportType::kInput) return {};
    // Constant fields are padding; fields wider than 32 bits carry nothing the
    // engine reads. Both only take up room.
    if ((flags & kFlagConstant) != 0 || total == 0 || global_.reportSize > 32) return {};
    if (result_.fields.size() == kMaxInputFields) {
      return base::Error::Format("more than {} input fields", kMaxInputFields);
    }
    InputField field;
    field.reportId = global_.reportId;
    field.isArray = (flags & kFlagVariable) == 0;
    field.isRelative = (flags & kFlagRelative) != 0;
    field.bitOffset = offset;
    field.bitSize = global_.reportSize;
    // Only the values read are capped; the offset has already moved by the full count, so the
    // fields after this one stay in place.
    field.count = std::min(global_.reportCount, kMaxValuesPerField);
    field.logicalMinimum = SignExtend(global_.logicalMinimum, global_.logicalMinimumSize);
    field.logicalMaximum = SignExtend(global_.logicalMaximum, global_.logicalMaximumSize);
    // A maximum written in as few bytes as possible reads negative (255 as
    // 0xFF); with a non-negative minimum it was meant unsigned.
    if (field.logicalMinimum >= 0 && field.logicalMaximum < 0) field.logicalMaximum = global_.logicalMaximum;
    field.isSigned = field.logicalMinimum < 0;
    field.usageBegin = static_cast<std::uint32_t>(result_.usages.size());
    for (const auto& [first, last] : local_.ranges) {
      Usage low = Resolve(first, global_.usagePage);
      Usage high = Resolve(last, global_.usagePage);
      // A range that runs backwards is dropped, which keeps first <= last for the span arithmetic
      // in UsageAt.
      if (low > high) continue;
      result_.usages.push_back(UsageRange{low, high});
      // Widened before adding 1, since a range over all 32-bit values holds 2^32 usages.
      field.usageCount += std::uint64_t{high} - low + 1;
    }
    field.usageEnd = static_cast<std::uint32_t>(result_.usages.size());
    result_.fields.push_back(field);
    return {};
  }

  // Makes each report's fields contiguous so that begin and end indexes suffice. The sort must be
  // stable to keep descriptor order within an id. Fields with ids 2, 1, 1 become 1, 1, 2, giving
  // [0, 2) for id 1 and [2, 3) for id 2.
  base::Result<ReportDescriptor> Finish() {
    // Collections left open at the end are tolerated: the fields are whole.
    std::stable_sort(result_.fields.begin(), result_.fields.end(),
                     [](const InputField& a, const InputField& b) { return a.reportId < b.reportId; });
    for (std::size_t i = 0; i < result_.fields.size(); ++i) {
      std::uint8_t id = result_.fields[i].reportId;
      // Equal begin and end mean the id has not been met yet; later fields of the same id move
      // only the end.
      if (result_.reportBegin[id] == result_.reportEnd[id]) result_.reportBegin[id] = static_cast<std::uint16_t>(i);
      result_.reportEnd[id] = static_cast<std::uint16_t>(i + 1);
    }
    result_.inputReportBits = bits_[static_cast<int>(ReportType::kInput)];
    // The result is moved out, so a Parser is good for one Run.
    return std::move(result_);
  }

  base::Result<ReportDescriptor> Fail(std::size_t at, const std::string& why) const {
    return base::Error::Format("report descriptor: {} (item at byte {})", why, at);
  }

  std::span<const std::uint8_t> bytes_;
  GlobalState global_;
  std::vector<GlobalState> stack_;
  LocalState local_;
  std::uint32_t depth_ = 0;
  std::array<std::array<std::uint32_t, 256>, 3> bits_{};
  ReportDescriptor result_;
};

}  // namespace

// Counts through the field's ranges without expanding them. With ranges of 2 and 2 usages, index 3
// skips the first range and becomes index 1 of the second.
Usage ReportDescriptor::UsageAt(const InputField& field, std::uint64_t index) const {
  if (field.usageBegin == field.usageEnd) return 0;
  if (index >= field.usageCount) {
    if (field.isArray) return 0;
    return usages[field.usageEnd - 1].last;
  }
  for (std::uint32_t r = field.usageBegin; r < field.usageEnd; ++r) {
    std::uint64_t span = std::uint64_t{usages[r].last} - usages[r].first + 1;
    if (index < span) return static_cast<Usage>(usages[r].first + index);
    index -= span;
  }
  return 0;
}

base::Result<ReportDescriptor> ParseReportDescriptor(std::span<const std::uint8_t> descriptor) {
  return Parser(descriptor).Run();
}

// Loads up to eight bytes from the byte that holds the first bit, shifts and masks. At most 7 bits
// of shift and 32 of value are needed, so 39 bits always fit in the word.
std::uint32_t ReadReportBits(std::span<const std::uint8_t> data, std::uint32_t bitOffset, std::uint32_t bitSize) {
  std::size_t byte = bitOffset >> 3;
  if (byte >= data.size()) return 0;
  std::uint64_t word = 0;
  // The direct copy needs eight whole bytes and a little-endian host; near the end of the report
  // the bytes are gathered singly and the missing ones stay 0.
  if (byte + 8 <= data.size() && std::endian::native == std::endian::little) {
    std::memcpy(&word, data.data() + byte, 8);
  } else {
    std::size_t available = std::min<std::size_t>(8, data.size() - byte);
    for (std::size_t i = 0; i < available; ++i) word |= std::uint64_t{data[byte + i]} << (8 * i);
  }
  word >>= (bitOffset & 7);
  // The 1 is 64 bits wide so that a bitSize of 32 gives a full mask instead of an undefined shift.
  std::uint64_t mask = (std::uint64_t{1} << bitSize) - 1;
  return static_cast<std::uint32_t>(word & mask);
}

std::int64_t ReadFieldValue(std::span<const std::uint8_t> data, const InputField& field, std::uint32_t index) {
  std::uint32_t raw = ReadReportBits(data, field.bitOffset + index * field.bitSize, field.bitSize);
  // A set top bit means negative: 12 bits of 0xFFF read as 4095, less 4096 gives -1.
  if (field.isSigned && field.bitSize < 64 && (raw >> (field.bitSize - 1)) != 0) {
    return static_cast<std::int64_t>(raw) - (std::int64_t{1} << field.bitSize);
  }
  return raw;
}

}  // namespace kext::kx

/*
 * Reads a tagged binary firmware file and a text chip description, and joins them into one checked
 * firmware. LoadFirmware drives the rest: it scans the records, parses the description, looks the
 * chip up by the two ids found in the file, then takes the lock entries by that chip's name.
 * Malformed records fail the whole load, whereas malformed description rows are just left out. The
 * functions keep no state between calls.
 */
#include "devicelib/share/src/mem_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace devicelib::isp {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Empty parts are kept so that field positions stay fixed: "a,,b" gives three parts and an empty
// text gives one. The parts are views into the text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A whole field as a number of the base; "0x" is allowed before hex.
std::optional<uint32_t> Number(std::string_view text, int base) {
  text = Trim(text);
  // from_chars does not take a "0x" prefix itself, so it is removed here. A bare "0x" is left
  // alone and then fails, because the x is not consumed.
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The end check refuses trailing characters such as "12z"; a value above 32 bits is refused
  // through the error code.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Decimal digits from the start, up to the first other character.
std::optional<uint32_t> LeadingDecimal(std::string_view text) {
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The ids, the code size and the lock values are hexadecimal, so a size field of 2000 means 8192
// words. Field 1 is checked as a decimal number but not stored, and fields 8 to 11 are not looked
// at.
std::optional<ChipInfo> ParseChip(std::string_view line) {
  size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields = Split(line.substr(equals + 1), ',');
  if (fields.size() < 14) return std::nullopt;
  ChipInfo chip;
  chip.name = std::string(Trim(fields[0]));
  auto decimal = Number(fields[1], 10);
  auto id = Number(fields[2], 16);
  auto second = Number(fields[3], 16);
  auto f4 = Number(fields[4], 16);
  auto words = Number(fields[5], 16);
  auto f6 = Number(fields[6], 16);
  auto f7 = Number(fields[7], 16);
  auto position = Number(fields[12], 16);
  auto mask = Number(fields[13], 16);
  if (chip.name.empty() || !decimal || !id || *id > 0xFFFF || !second || *second > 0xFFFF || !f4 || !words ||
      *words == 0 || !f6 || !f7 || !position || !mask) {
    return std::nullopt;
  }
  chip.id = static_cast<uint16_t>(*id);
  chip.second_id = static_cast<uint16_t>(*second);
  chip.code_words = *words;
  chip.fields[0] = *f4;
  chip.fields[1] = *f6;
  chip.fields[2] = *f7;
  chip.lock_position = *position;
  chip.lock_mask = *mask;
  return chip;
}

// Builds the value from the highest byte down: the bytes 34 12 give 0x1234. It does no range
// check, so callers first make sure that the bytes lie inside the record.
uint32_t Little(std::span<const uint8_t> bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<size_t>(i)];
  return value;
}

}  // namespace

Description ParseDescription(std::string_view text) {
  std::vector<std::string_view> lines = Split(text, '\n');
  for (std::string_view& line : lines) line = Trim(line);
  Description out;
  size_t count = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "[Body]" || i + 1 >= lines.size()) continue;
    std::string_view header = lines[i + 1];
    // A "[Body]" line without a valid count after it does not end the search; a later one may
    // still be used.
    if (header.rfind("count=", 0) != 0) continue;
    auto n = Number(header.substr(6), 10);
    if (!n) continue;
    // A count larger than the file is cut to the lines it has.
    count = std::min<size_t>(*n, lines.size() - (i + 2));
    // Rows that fail to parse still use up the count, so count=3 with one bad row gives two chips.
    for (size_t row = 0; row < count; ++row) {
      if (auto chip = ParseChip(lines[i + 2 + row])) out.chips.push_back(std::move(*chip));
    }
    break;
  }
  // This must follow the "[Body]" pass, since the chip count also limits the lock lines. Without a
  // usable "[Body]" the count is 0 and no lock lines are kept.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "[PARTIALLOCK]") continue;
    size_t n = std::min(count, lines.size() - (i + 1));
    for (size_t row = 0; row < n; ++row) out.lock_lines.emplace_back(lines[i + 1 + row]);
    break;
  }
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != "[CheckRom]") continue;
    std::string_view line = lines[i + 1];
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) break;
    for (std::string_view value : Split(line.substr(equals + 1), ',')) {
      if (out.check_rom.size() == kMaxCheckRom) break;
      // Values that are not hexadecimal numbers, such as the empty one after a trailing comma, are
      // skipped and do not count towards the limit.
      if (auto number = Number(value, 16)) out.check_rom.push_back(*number);
    }
    break;
  }
  return out;
}

// The result points into the description's vector, so it is valid only while that description
// lives unchanged.
const ChipInfo* FindChip(const Description& description, uint16_t id, uint16_t second_id) {
  for (const ChipInfo& chip : description.chips) {
    if (chip.id == id && chip.second_id == second_id) return &chip;
  }
  return nullptr;
}

PartialLock LockInfoByName(const Description& description, std::string_view name) {
  PartialLock lock;
  for (std::string_view line : description.lock_lines) {
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    // The key ends at the first space or tab, so "NAME =..." still matches NAME.
    key = key.substr(0, key.find_first_of(" \t"));
    if (key != name) continue;
    for (std::string_view entry : Split(line.substr(equals + 1), ',')) {
      if (lock.addresses.size() == kMaxLockEntries) break;
      size_t hex = entry.find("0x");
      size_t dot = entry.find('.', hex == std::string_view::npos ? 0 : hex);
      size_t brace = entry.find('{', dot == std::string_view::npos ? 0 : dot);
      if (hex == std::string_view::npos || dot == std::string_view::npos || brace == std::string_view::npos) continue;
      // Both numbers are read as decimal in spite of the "0x": "0x12.3{x}" gives address 12 and
      // mask 3. The text from the brace on serves only as an end mark.
      auto address = LeadingDecimal(entry.substr(hex + 2, dot - hex - 2));
      auto mask = LeadingDecimal(entry.substr(dot + 1, brace - dot - 1));
      if (!address || !mask) continue;
      // Address and mask are added together, so equal indexes in the two vectors belong to the
      // same entry.
      lock.addresses.push_back(*address);
      lock.masks.push_back(*mask);
    }
    break;
  }
  return lock;
}

// The output is cleared first and filled as records are met, so after a failure it may hold the
// earlier records and should not be used.
FileProblem ParseFirmwareFile(std::span<const uint8_t> bytes, FirmwareImage& out) {
  out = FirmwareImage{};
  size_t at = 0;
  while (at < bytes.size()) {
    uint8_t tag = bytes[at];
    // A byte that is no known tag is stepped over one at a time until the next tag byte.
    if (tag != kTagData && tag != kTagInfo && tag != kTagIdentity) {
      ++at;
      continue;
    }
    if (at + 3 > bytes.size()) return FileProblem::kMalformed;
    uint32_t length = Little(bytes, at + 1, 2);
    size_t next = at + 3 + length;  // the tag, the length field, then L bytes
    if (next > bytes.size()) return FileProblem::kMalformed;
    if (tag == kTagData) {
      if (length < kMinDataRecordLength) return FileProblem::kMalformed;
      // With L = 8 the address takes 4 bytes, the data 3 and the last byte 1, so the next record
      // starts at offset 11.
      uint32_t address = Little(bytes, at + 3, 4);
      // L − 5 data bytes after the address; the record's last byte follows.
      std::span<const uint8_t> data = bytes.subspan(at + 7, length - kMinDataRecordLength);
      if (address < kOptionAddress) {
        if (data.size() > kMaxCodeBytes) return FileProblem::kTooLarge;
        // A later record replaces the code instead of extending it, and its address is not used as
        // an offset. Records above kOptionAddress are passed over.
        out.code.assign(data.begin(), data.end());
      } else if (address == kOptionAddress) {
        if (data.size() > kMaxOptionBytes) return FileProblem::kTooLarge;
        out.option.assign(data.begin(), data.end());
      }
    } else if (tag == kTagInfo) {
      // A length of 5 is just enough to cover the two size bytes at offsets 6 and 7. Other info
      // records are ignored without an error.
      if (length >= 5 && bytes[at + 4] == 20) out.boot_words = Little(bytes, at + 6, 2);
    } else {
      if (length < 20) return FileProblem::kMalformed;  // bytes 21-22 hold the second id
      out.identified = true;
      out.id = static_cast<uint16_t>(Little(bytes, at + 3, 2));
      out.second_id = static_cast<uint16_t>(Little(bytes, at + 21, 2));
    }
    at = next;
  }
  return FileProblem::kNone;
}

// The output is filled step by step, so it is complete only when the returned text is empty.
std::string LoadFirmware(std::span<const uint8_t> file, std::string_view description, LoadedFirmware& out) {
  out = LoadedFirmware{};
  switch (ParseFirmwareFile(file, out.image)) {
    case FileProblem::kMalformed:
      return "a record runs past the end of the file or is too short";
    case FileProblem::kTooLarge:
      return "the code image exceeds 32 KiB or the option bytes 2 KiB";
    case FileProblem::kNone:
      break;
  }
  if (!out.image.identified) return "the file has no identification record";
  Description chips = ParseDescription(description);
  const ChipInfo* chip = FindChip(chips, out.image.id, out.image.second_id);
  if (chip == nullptr) {
    return fmt::format("no chip {:04x}/{:04x} in the description file", out.image.id, out.image.second_id);
  }
  out.chip = *chip;
  out.lock = LockInfoByName(chips, chip->name);
  out.check_rom = chips.check_rom;
  out.page_words = chip->code_words <= 8192 ? 32 : 64;
  // What an update writes: the code image less the bootloader's words, into
  // the chip's code memory above the bootloader.
  uint64_t boot_bytes = 2ull * out.image.boot_words;
  if (out.image.code.size() < boot_bytes) return "the code image is smaller than its bootloader";
  // The first comparison keeps the unsigned subtraction in the second from wrapping. With 8192
  // code words and 300 bootloader words, 7892 words remain, so the code may have at most 600 +
  // 15784 = 16384 bytes.
  if (out.chip.code_words < out.image.boot_words ||
      out.image.code.size() - boot_bytes > 2ull * (out.chip.code_words - out.image.boot_words)) {
    return fmt::format("the code image does not fit the {} words of {}", out.chip.code_words, out.chip.name);
  }
  return "";
}

// The sum is kept modulo 65536, so 300 bytes of 0xFF (76500) give 10964.
uint16_t Checksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  return static_cast<uint16_t>(sum);
}

}  // namespace devicelib::isp

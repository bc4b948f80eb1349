// The Holtek firmware file and the chip-description file.
//
// A firmware file is a run of tagged records: 0x65 data records (code image
// below address 0x80000, option bytes at 0x80000), a 0x88 record that may
// carry the bootloader size, and a 0xC0 identification record naming the
// chip by two 16-bit ids. The chip-description file (text, lines split at
// "\n") describes the chips a programming tool knows: "[Body]" with a count
// and one row per chip, "[PARTIALLOCK]" with each chip's lock entries and
// "[CheckRom]" with the check-ROM values.
//
// Both are outside input: every record must lie inside the file, counts are
// bounded by what is present, and sizes are checked before anything is
// written to a device.
//
// Thread-safety: plain functions over values.
#ifndef ZEL_DEVICELIB_SHARE_SRC_MEM_RECORD_H_
#define ZEL_DEVICELIB_SHARE_SRC_MEM_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace devicelib::isp {

inline constexpr size_t kMaxCodeBytes = 32 * 1024;
inline constexpr size_t kMaxOptionBytes = 2 * 1024;
inline constexpr size_t kMaxLockEntries = 100;
inline constexpr size_t kMaxCheckRom = 16;
inline constexpr uint32_t kOptionAddress = 0x80000;
inline constexpr uint8_t kTagData = 0x65;
inline constexpr uint8_t kTagInfo = 0x88;
inline constexpr uint8_t kTagIdentity = 0xC0;
// Shortest data record: the 4-byte address and one byte.
inline constexpr uint32_t kMinDataRecordLength = 5;

// The partial-lock description of a chip.
struct PartialLock {
  std::vector<uint32_t> addresses;
  std::vector<uint32_t> masks;
};

// One "[Body]" row: name=NAME,N,ID,OPTION-ID,F4,CODE-WORDS,F6,F7,...,LOCK-POSITION,LOCK-MASK.
struct ChipInfo {
  std::string name;
  uint16_t id = 0;
  uint16_t second_id = 0;
  uint32_t code_words = 0;
  uint32_t fields[3] = {};  // 4, 6 and 7: not used by an update
  uint32_t lock_position = 0;
  uint32_t lock_mask = 0;
};

struct Description {
  std::vector<ChipInfo> chips;           // the rows that parse, in order
  std::vector<std::string> lock_lines;   // the "[PARTIALLOCK]" lines looked at
  std::vector<uint32_t> check_rom;       // at most kMaxCheckRom
};

// Reads the description text. Rows with a missing or malformed field are
// left out; the counts are bounded by the lines present.
Description ParseDescription(std::string_view text);
// The first row with both ids, or null.
const ChipInfo* FindChip(const Description& description, uint16_t id, uint16_t second_id);
// The lock entries of the chip's "[PARTIALLOCK]" line (none when absent).
PartialLock LockInfoByName(const Description& description, std::string_view name);

// What a firmware file holds.
struct FirmwareImage {
  std::vector<uint8_t> code;    // at most kMaxCodeBytes
  std::vector<uint8_t> option;  // at most kMaxOptionBytes
  uint32_t boot_words = 0;      // bootloader size (words), from the 0x88 record
  bool identified = false;      // a 0xC0 record was read
  uint16_t id = 0;
  uint16_t second_id = 0;
};

enum class FileProblem { kNone, kMalformed, kTooLarge };

// Scans the file's records. kMalformed: a record runs past the end of the
// file or a data record is shorter than kMinDataRecordLength; kTooLarge: the
// code image or the option bytes exceed their memory.
FileProblem ParseFirmwareFile(std::span<const uint8_t> bytes, FirmwareImage& out);

// A firmware file matched with its chip.
struct LoadedFirmware {
  FirmwareImage image;
  ChipInfo chip;
  PartialLock lock;
  std::vector<uint32_t> check_rom;
  uint32_t page_words = 0;  // 32 when the chip's code is at most 8192 words, else 64
};

// The file and the description together; an empty text on success, else
// why the firmware cannot be loaded.
std::string LoadFirmware(std::span<const uint8_t> file, std::string_view description, LoadedFirmware& out);

// The 16-bit sum of the bytes.
uint16_t Checksum(std::span<const uint8_t> bytes);

}  // namespace devicelib::isp

#endif  // ZEL_DEVICELIB_SHARE_SRC_MEM_RECORD_H_

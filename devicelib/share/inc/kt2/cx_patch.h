// Firmware files of the headset audio chips: S-record patch files (written
// into the EEPROM of the 2070x and 2077x families) and SPI flash images
// (written through the 20805's mailbox), with the upgrade plan that says
// which image blocks go to which flash blocks in which order.
//
// The EEPROM image and the excused ranges of the last S-record check are
// process-wide; they are used only under the headset library's lock.
#ifndef ZEL_DEVICELIB_SHARE_INC_KT2_CX_PATCH_H_
#define ZEL_DEVICELIB_SHARE_INC_KT2_CX_PATCH_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devicelib/share/inc/kt2/cx_audio_hid_dev.h"

namespace devicelib::kt2 {

// Patch flags.
inline constexpr uint32_t kPatchWrite = 1;
inline constexpr uint32_t kPatchVerify = 2;
inline constexpr uint32_t kPatchNewCheck = 8;
inline constexpr uint32_t kPatchCheck = 0x10;
inline constexpr uint32_t kPatchExcuse = 0x20;

// The longest S-record line (characters before the terminating zero).
inline constexpr size_t kS37LineMax = 524;
inline constexpr uint32_t kEepromImageSize = 0x2000;
inline constexpr size_t kMaxExcusedRanges = 10;

// The text a full EEPROM image carries at address 2 (12 characters and a
// zero) to say it is laid out with its own custom information.
inline constexpr char kEepromImageMarker[13] = "HDSETCHIP-EE";

// What a check of an S-record file found.
struct S37FileInfo {
  uint32_t size;
  uint32_t s3_records;
  uint32_t s7_records;
  uint32_t data_bytes;
  uint32_t highest_address;
  uint32_t reserved1;
  uint32_t reserved2;
  int32_t layout_index;
  uint8_t custom_flag;
  uint8_t custom_type;
  uint16_t custom[3];
  uint16_t serial_address;
  uint8_t serial_length;
  uint8_t pad;
  int32_t layout_code;
  uint32_t suspicious;
};
static_assert(sizeof(S37FileInfo) == 52);

struct ExcusedRange {
  uint32_t first;
  uint32_t last;
};

// The process-wide state of the last check.
struct PatchShadow {
  uint8_t image[kEepromImageSize];
  ExcusedRange ranges[kMaxExcusedRanges];
  size_t range_count;
};
PatchShadow& TheShadow();
bool ShouldPartOfRangeBeIgnored(uint32_t address, uint32_t length);

// Parses `digits` hex digits (either case); false on anything else.
bool GetHexNumber(const char* text, int digits, uint32_t* out);
// The size of a file, 0 when it cannot be opened.
uint64_t CxUtilsFileSize(const std::string& path);

// Opens a firmware file (patch or image) for reading. Only a regular file of
// at most `limit` bytes is opened, and the opening itself never waits: a
// path naming a pipe or a device node would otherwise stall the update or
// feed it without end. Null when refused or not opened.
using FirmwareFile = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
FirmwareFile OpenFirmwareFile(const std::string& path, const char* mode, uint64_t limit);
// The most bytes of an S-record patch file and of a flash image file.
inline constexpr uint64_t kMaxPatchFileBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMaxImageFileBytes = uint64_t{4096} * 4096;

// Reads the S-record input without touching a chip (flag 0x40: gather the
// records into segments; `out` then gets the segment area's description).
uint32_t HandleS37Records(uint32_t flags, const std::string& path, const std::vector<std::string>* lines, void* out,
                          size_t out_length);

// ---------------------------------------------------------------- flash images

struct SfsPartition {
  uint32_t start = 0;
  uint32_t length = 0;
  bool found = false;
};

struct SfsBank {
  SfsPartition j, h, k, m, o;
  SfsPartition l[3];  // at header byte 24's position, at byte 26's, others
  uint32_t f_count = 0;
};

struct SfsInfo {
  uint32_t file_blocks = 0;
  uint32_t headers = 0;
  uint8_t header[2][64] = {};
  uint32_t version = 0;
  uint32_t kind = 0;  // 0 old layout, else the number of headers
  bool whole = false;  // the image covers the flash whole
  uint32_t bank_size = 0;
  SfsBank bank[2];
  uint32_t common_f_count = 0;
  uint32_t common_f_first = 0;
  uint32_t common_f_length = 0;
  uint32_t f_total_length = 0;  // every "SFSF" partition's blocks
};

struct SfsFlashInfo {
  uint32_t version = 0;
  uint32_t banks = 1;
  uint32_t kind_banks = 0;  // the bank count in layout 3, else 0
  uint32_t bank_size = 0;
  uint32_t header_blocks = 0;
  uint32_t active = 0;
  uint32_t first_data = 2;
  uint32_t used_end = 2;
};

struct SfsRange {
  uint32_t image_first = 0;
  uint32_t image_count = 0;
  uint32_t a_first = 0;
  uint32_t a_count = 0;
  uint32_t b_first = 0;
  uint32_t b_count = 0;
};

struct SfsPlan {
  uint32_t number = 0;
  std::vector<uint32_t> codes;
  std::vector<SfsRange> ranges;
  uint32_t total = 0;  // blocks handled
  bool impossible = false;
};

// Reads a flash image file's headers and partitions.
uint32_t HandleImageFile(const std::string& path, SfsInfo* info);
// The same over bytes in memory (what the file reader runs on).
uint32_t ParseImage(const std::vector<uint8_t>& image, SfsInfo* info);
uint32_t GenerateUpgradeInfo(uint32_t flags, const SfsInfo* info, const SfsFlashInfo* flash, SfsPlan* plan);
uint32_t ReadImageFileBlock(std::FILE* file, uint32_t block, uint8_t* buffer, size_t length);
bool IsPadding(const uint8_t* data, size_t length, size_t from);
// Reads the image header of the flash behind a 20805.
uint32_t SpimemInfo(CxAudioHidDev20805& chip, SfsFlashInfo* out);
// Checks every range of a plan against the image's blocks and the flash
// size (bytes); 27 when one does not fit.
uint32_t CheckPlanFits(const SfsPlan& plan, uint32_t image_blocks, int64_t flash_size);
// Checks that the image holds what its plan writes: every partition a range
// is taken from was found, and every partition found lies whole inside the
// file (an image cut short, even at a block boundary, is refused with 27
// before anything is erased).
uint32_t CheckImageHoldsPlan(const SfsPlan& plan, const SfsInfo& info);

}  // namespace devicelib::kt2

#endif  // ZEL_DEVICELIB_SHARE_INC_KT2_CX_PATCH_H_

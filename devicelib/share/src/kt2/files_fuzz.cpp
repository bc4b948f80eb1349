// Arbitrary S-record text and flash images into the readers and the
// upgrade plan: none may crash, read out of bounds or loop without end.
// Input: a selector byte; 0: S-record lines (split at newlines); otherwise
// 12 bytes of flash information (version, banks, active header) then the
// image, padded with 0xFF to whole 4 KiB blocks (at most 64).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "devicelib/share/inc/kt2/cx_patch.h"

using namespace devicelib::kt2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0) {
    std::vector<std::string> lines(1);
    for (size_t i = 1; i < size; ++i) {
      if (data[i] == '\n') {
        lines.emplace_back();
      } else {
        lines.back() += static_cast<char>(data[i]);
      }
    }
    S37FileInfo info{};
    HandleS37Records(0, "", &lines, &info, sizeof(info));
    ShouldPartOfRangeBeIgnored(info.serial_address, info.serial_length);
    return 0;
  }
  if (size < 13) return 0;
  SfsFlashInfo flash{};
  uint32_t words[3];
  std::memcpy(words, data + 1, sizeof(words));
  flash.version = words[0];
  flash.banks = words[1] % 3;
  flash.active = words[2] % 3;
  size_t length = size - 13;
  size_t blocks = (length + 4095) / 4096;
  if (blocks == 0 || blocks > 64) return 0;
  std::vector<uint8_t> image(blocks * 4096, 0xFF);
  std::memcpy(image.data(), data + 13, length);
  SfsInfo info{};
  if (ParseImage(image, &info) != 0) return 0;
  for (uint32_t flags : {1u, 2u, 3u}) {
    SfsPlan plan;
    if (GenerateUpgradeInfo(flags, &info, &flash, &plan) == 0) {
      CheckPlanFits(plan, info.file_blocks, 4 << 20);
      CheckImageHoldsPlan(plan, info);
    }
  }
  return 0;
}

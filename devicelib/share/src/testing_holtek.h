// Holtek firmware files and a chip-description file for tests: an invented
// chip, "ZX1000", with ids 1a2b/3c4d, 8192 code words and lock entries.
#ifndef ZEL_DEVICELIB_SHARE_SRC_TESTING_HOLTEK_H_
#define ZEL_DEVICELIB_SHARE_SRC_TESTING_HOLTEK_H_

#include <cstdint>
#include <string>
#include <vector>

namespace devicelib::testing {

inline constexpr uint16_t kChipId = 0x1a2b;
inline constexpr uint16_t kChipSecondId = 0x3c4d;

inline const char kDescription[] =
    "; chips known to the programming tool\n"
    "[Body]\n"
    "count=3\n"
    "BROKEN=BROKEN,1,zz,3c4d\n"
    "ZX1000=ZX1000,1,1a2b,3c4d,0,2000,0,0,0,0,0,0,10,4\n"
    "ZX2000=ZX2000,2,1a2c,3c4d,0,4000,0,0,0,0,0,0,10,4\n"
    "[PARTIALLOCK]\n"
    "ZX2000 =0x1.1{a}\n"
    "ZX1000 =0x12.3{a},0x13.5{b}\n"
    "[CheckRom]\n"
    "Value=1f,2e\n";

inline void PutLittle(std::vector<uint8_t>& out, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A data record of `data` at `address`.
inline std::vector<uint8_t> DataRecord(uint32_t address, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out{0x65};
  PutLittle(out, static_cast<uint32_t>(data.size() + 5), 2);
  PutLittle(out, address, 4);
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(0);  // the record's last byte
  return out;
}

// A file: bootloader size, identification, the code image (its last
// 2 × boot_words bytes are the bootloader's), then any extra records.
inline std::vector<uint8_t> HoltekFile(const std::vector<uint8_t>& code, uint16_t id = kChipId,
                                       uint16_t second = kChipSecondId, uint16_t boot_words = 512,
                                       const std::vector<uint8_t>& extra = {}) {
  std::vector<uint8_t> out{0x88, 5, 0, 0, 20, 0};
  PutLittle(out, boot_words, 2);
  out.insert(out.end(), {0xC0, 20, 0});
  PutLittle(out, id, 2);
  out.insert(out.end(), 16, 0);
  PutLittle(out, second, 2);
  std::vector<uint8_t> data = DataRecord(0, code);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// A code image of `written` pattern bytes followed by a zeroed bootloader.
inline std::vector<uint8_t> CodeImage(size_t written, uint16_t boot_words = 512) {
  std::vector<uint8_t> code(written + 2u * boot_words, 0);
  for (size_t i = 0; i < written; ++i) code[i] = static_cast<uint8_t>(i * 7 + 1);
  return code;
}

}  // namespace devicelib::testing

#endif  // ZEL_DEVICELIB_SHARE_SRC_TESTING_HOLTEK_H_

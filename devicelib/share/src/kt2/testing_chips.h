// Test helpers: a HID layer on a simulated bus with one headset chip, and
// builders of S-record lines and flash images.
#ifndef ZEL_DEVICELIB_SHARE_SRC_KT2_TESTING_CHIPS_H_
#define ZEL_DEVICELIB_SHARE_SRC_KT2_TESTING_CHIPS_H_

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "devicelib/share/src/hex.h"
#include "devicelib/share/src/hid_lib.h"
#include "devicelib/share/src/testing_clock.h"
#include "devicelib/sim/fake_hid_bus.h"

namespace devicelib::kt2::testing {

inline constexpr uint32_t kProduct = 0x12AA;
inline constexpr uint32_t kChipHandle = 0x12AA * 65536 + 1 + 0xFFC0;
inline constexpr uint32_t kChipLocation = 7;

// One numbered interface carrying `chip`.
std::string ChipDevice(const nlohmann::json& chip, uint32_t input = 64, uint32_t output = 64,
                       uint32_t location = kChipLocation, uint32_t vendor = 0x1038);

// A HID layer over a simulated bus (fake clock).
class ChipBus {
 public:
  explicit ChipBus(const std::string& device_json) {
    bus_ = std::make_unique<sim::FakeHidBus>();
    problem = bus_->Load("{\"devices\":[" + device_json + "]}", "");
    hid = std::make_unique<HIDLib>(*bus_, clock);
    hid->Initialize();
  }
  ~ChipBus() { hid.reset(); }
  sim::FakeHidBus& bus() { return *bus_; }
  std::vector<uint8_t> Memory() { return bus_->ChipMemory(kChipLocation); }
  // The output reports sent so far, as JSON log entries.
  std::vector<nlohmann::json> Sets();

  std::string problem;
  devicelib::testing::FakeClock clock;
  std::unique_ptr<sim::FakeHidBus> bus_;
  std::unique_ptr<HIDLib> hid;
};

// An EEPROM text of `size` bytes (0xFF) with `bytes` placed at `at`.
inline std::string EepromHex(size_t size, std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> bytes) {
  std::vector<uint8_t> memory(size, 0xFF);
  for (const auto& [at, data] : bytes) std::memcpy(memory.data() + at, data.data(), data.size());
  return ToHex(memory);
}

// One S3 record line with a correct checksum.
inline std::string S3(uint32_t address, const std::vector<uint8_t>& data) {
  uint32_t count = static_cast<uint32_t>(data.size()) + 5;
  uint32_t sum = count + (address >> 24) + ((address >> 16) & 0xFF) + ((address >> 8) & 0xFF) + (address & 0xFF);
  std::string line = fmt::format("S3{:02X}{:08X}", count, address);
  for (uint8_t byte : data) {
    line += fmt::format("{:02X}", byte);
    sum += byte;
  }
  return line + fmt::format("{:02X}", (~sum) & 0xFF);
}

inline std::filesystem::path TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kt2-test-XXXXXX").string();
  return mkdtemp(pattern.data());
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A flash image in the old layout (format version 0x20000): header block 0
// with the block count, then partitions; each partition (letter, length)
// starts with "SFS" + letter and its length, the rest filled with `fill`.
struct Partition {
  char letter;
  uint16_t length;
};
inline std::vector<uint8_t> FlashImage(uint32_t version, std::vector<Partition> partitions, uint8_t fill,
                                       bool two_headers = false, uint16_t first_data = 2, uint16_t last_data = 0) {
  uint32_t blocks = 2;
  for (const Partition& p : partitions) blocks += p.length;
  std::vector<uint8_t> image(static_cast<size_t>(blocks) * 4096, fill);
  for (int h = 0; h < (two_headers ? 2 : 1); ++h) {
    uint8_t* header = image.data() + h * 4096;
    std::memset(header, 0, 64);
    std::memcpy(header, "SFSE", 4);
    header[6] = static_cast<uint8_t>(blocks);
    header[7] = static_cast<uint8_t>(blocks >> 8);
    header[8] = two_headers ? 1 : 0;
    std::memcpy(header + 16, &version, 4);
    std::memcpy(header + 44, &first_data, 2);
    std::memcpy(header + 46, &last_data, 2);
    for (int at : {10, 12, 24, 26}) header[at] = header[at + 1] = 0xFF;
  }
  uint32_t at = 2;
  for (const Partition& p : partitions) {
    uint8_t* block = image.data() + static_cast<size_t>(at) * 4096;
    block[0] = 'S', block[1] = 'F', block[2] = 'S', block[3] = static_cast<uint8_t>(p.letter);
    block[4] = static_cast<uint8_t>(p.length);
    block[5] = static_cast<uint8_t>(p.length >> 8);
    at += p.length;
  }
  return image;
}

}  // namespace devicelib::kt2::testing

#endif  // ZEL_DEVICELIB_SHARE_SRC_KT2_TESTING_CHIPS_H_

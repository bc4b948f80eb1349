// The costs of a headset firmware update outside the device itself: reading
// an 8 KiB S-record patch (256 lines of 32 bytes), reading a 1 MiB flash
// image with its partitions and planning it, and writing 4 KiB of EEPROM at
// 32 bytes per report through the chip class and the HID layer to a
// simulated 2077x (fake clock: no throttle waits).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "devicelib/share/inc/kt2/cx_audio_hid_dev.h"
#include "devicelib/share/inc/kt2/cx_patch.h"
#include "devicelib/share/src/kt2/testing_chips.h"

namespace devicelib::kt2 {
namespace {

void BM_CheckPatchLines(benchmark::State& state) {
  std::vector<std::string> lines;
  for (uint32_t at = 0; at < 0x2000; at += 32) lines.push_back(testing::S3(at, std::vector<uint8_t>(32, 0x5A)));
  S37FileInfo info{};
  for (auto _ : state) {
    uint32_t status = HandleS37Records(0, "", &lines, &info, sizeof(info));
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 0x2000);
}
BENCHMARK(BM_CheckPatchLines);

void BM_ReadAndPlanImage(benchmark::State& state) {
  std::vector<uint8_t> image =
      testing::FlashImage(0x30000, {{'M', 100}, {'K', 20}, {'O', 1}, {'F', 60}, {'J', 73}}, 0x33, true, 2, 255);
  SfsFlashInfo flash{};
  flash.version = 0x30000;
  for (auto _ : state) {
    SfsInfo info{};
    SfsPlan plan;
    uint32_t status = ParseImage(image, &info);
    status |= GenerateUpgradeInfo(kPatchWrite | kPatchVerify, &info, &flash, &plan);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_ReadAndPlanImage);

void BM_EepromWrite4K(benchmark::State& state) {
  nlohmann::json chip = {{"kind", "2077x"}, {"size_code", 5}, {"eeprom", testing::EepromHex(8192, {{0, {'L', 5}}})}};
  testing::ChipBus bus(testing::ChipDevice(chip));
  CxAudioHidDev2077x device(*bus.hid, testing::kChipHandle, kCxTypeCatp, 0, {});
  std::vector<uint8_t> data(0x1000, 0xA5);
  for (auto _ : state) {
    uint32_t status = device.EepromWrite(0x1000, 0x1000, data.data(), 0x1000);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 0x1000);
}
BENCHMARK(BM_EepromWrite4K);

}  // namespace
}  // namespace devicelib::kt2

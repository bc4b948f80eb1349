// Reading one 8-byte boot keyboard report by its descriptor and dispatching
// the key that changed: the path every keystroke takes.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "kext/kx/hid_event_driver.h"
#include "kext/kx/standard_descriptors.h"

namespace {

using namespace kext::kx;


void BM_BootKeyboardReport(benchmark::State& state) {
  std::span<const std::uint8_t> descriptor = BootKeyboardDescriptor();
  Ref<HidInterface> interface = HidInterface::Create(std::vector<std::uint8_t>(descriptor.begin(), descriptor.end()));
  CountingSink sink;
  Ref<HidEventDriver> driver = Ref<HidEventDriver>::Adopt(new HidEventDriver());
  driver->setEventSink(&sink);
  driver->init();
  driver->start(interface.get());
  // Alternate A down with shift and nothing down, so every report changes keys.
  const std::array<std::uint8_t, 8> down = {0x02, 0, 0x04, 0, 0, 0, 0, 0};
  const std::array<std::uint8_t, 8> up = {};
  bool pressed = false;
  for (auto _ : state) {
    pressed = !pressed;
    driver->handleInterruptReport(0, pressed ? down : up, ReportType::kInput, 0);
  }
  benchmark::DoNotOptimize(sink.count);
  state.counters["events"] = static_cast<double>(sink.count);
}
BENCHMARK(BM_BootKeyboardReport);

}  // namespace

namespace {

// The 32-byte bitmap keyboard: 256 one-bit fields read per report.
void BM_BitmapKeyboardReport(benchmark::State& state) {
  std::span<const std::uint8_t> descriptor = BitmapKeyboardDescriptor();
  Ref<HidInterface> interface = HidInterface::Create(std::vector<std::uint8_t>(descriptor.begin(), descriptor.end()));
  CountingSink sink;
  Ref<HidEventDriver> driver = Ref<HidEventDriver>::Adopt(new HidEventDriver());
  driver->setEventSink(&sink);
  driver->init();
  driver->start(interface.get());
  std::array<std::uint8_t, 32> down{};
  down[0] = 0x10;
  const std::array<std::uint8_t, 32> up{};
  bool pressed = false;
  for (auto _ : state) {
    pressed = !pressed;
    driver->handleInterruptReport(0, pressed ? down : up, ReportType::kInput, 0);
  }
  benchmark::DoNotOptimize(sink.count);
}
BENCHMARK(BM_BitmapKeyboardReport);

}  // namespace

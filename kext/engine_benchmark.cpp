// The macro driver's two hot paths: a keyboard report checked against the
// installed triggers, and a playback tick over the playing macros.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "kext/kx/standard_descriptors.h"
#include "kext/macro_record/macro_record.h"
#include "kext/vd_keyboard.h"
#include "kext/vd_mouse.h"

namespace {

using namespace kext;


struct Setup {
  Setup() {
    std::span<const std::uint8_t> descriptor = kx::BootKeyboardDescriptor();
    interface = kx::HidInterface::Create({descriptor.begin(), descriptor.end()});
    driver = kx::Ref<VDKeyboard>::Adopt(new VDKeyboard());
    driver->setEventSink(&sink);
    driver->setClock(&clock);
    driver->setThreadFactory(&threads);
    driver->init();
    driver->start(interface.get());
  }
  void Add(const std::string& text) { driver->addMacro(macro_record::Encode(macro_record::FromText(text).value)); }
  void Play(const std::string& text) { driver->playMacro(macro_record::Encode(macro_record::FromText(text).value)); }

  kx::SimClock clock;
  kx::CountingSink sink;
  kx::DeferredThreadFactory threads;
  kx::Ref<kx::HidInterface> interface;
  kx::Ref<VDKeyboard> driver;
};

// 32 installed macros; A (usage 4) is the trigger of one of them, which is
// still playing, so each press looks all triggers through without starting
// anything new; the other keys pass.
void BM_KeyboardReportWith32Macros(benchmark::State& state) {
  Setup setup;
  setup.Add("trigger key 4 press; delay 100000000; key 7 5 1");
  for (int key = 0x10; key < 0x10 + 31; ++key) setup.Add("trigger key " + std::to_string(key) + " press; key 7 5 1");
  const std::array<std::uint8_t, 8> down = {0x02, 0, 0x04, 0x06, 0, 0, 0, 0};
  const std::array<std::uint8_t, 8> up = {};
  setup.driver->handleInterruptReport(0, down, kx::ReportType::kInput, 0);
  setup.clock.AdvanceMilliseconds(1);
  setup.driver->Tick();
  bool pressed = false;
  for (auto _ : state) {
    pressed = !pressed;
    setup.driver->handleInterruptReport(0, pressed ? up : down, kx::ReportType::kInput, 0);
  }
  benchmark::DoNotOptimize(setup.sink.count);
}
BENCHMARK(BM_KeyboardReportWith32Macros);

// 16 macros that play for ever (toggle mode, back to the start at the
// repeat step): each tick runs 16 steps, most of them sending a key.
void BM_TickWith16PlayingMacros(benchmark::State& state) {
  Setup setup;
  for (int i = 0; i < 16; ++i) {
    setup.Play("trigger key " + std::to_string(0x10 + i) + " press mode 10; key 7 " + std::to_string(4 + i) +
               " 1; key 7 " + std::to_string(4 + i) + " 0; delay 0; repeat 0");
  }
  for (auto _ : state) {
    setup.clock.AdvanceMilliseconds(1);
    setup.driver->Tick();
  }
  benchmark::DoNotOptimize(setup.sink.count);
  state.counters["events"] = benchmark::Counter(static_cast<double>(setup.sink.count), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TickWith16PlayingMacros);

// One pointer event through the mouse's filter (hand speed, acceleration
// over ten bands, smoothing over six pairs) and the macro driver's merge.
void BM_PointerFilterWithAccelerationAndSmoothing(benchmark::State& state) {
  kx::SimClock clock;
  kx::CountingSink sink;
  kx::DeferredThreadFactory threads;
  std::span<const std::uint8_t> descriptor = kx::EightByteMouseDescriptor();
  kx::Ref<kx::HidInterface> interface = kx::HidInterface::Create({descriptor.begin(), descriptor.end()});
  auto mouse = kx::Ref<VDMouse>::Adopt(new VDMouse());
  mouse->setEventSink(&sink);
  mouse->setClock(&clock);
  mouse->setThreadFactory(&threads);
  mouse->init();
  mouse->start(interface.get());
  std::array<std::uint32_t, 10> thresholds{};
  for (std::uint32_t i = 0; i < 10; ++i) thresholds[i] = 1000 * (i + 1);
  mouse->setMouseAccel(true, 50, thresholds);
  mouse->setSmoothingFactor(2);
  clock.AdvanceMilliseconds(1000);
  std::int32_t dx = 3;
  for (auto _ : state) {
    clock.AdvanceMicroseconds(1000);
    dx = dx == 3 ? 7 : 3;
    mouse->dispatchRelativePointerEvent(0, dx, -2, 0, 0);
  }
  benchmark::DoNotOptimize(sink.count);
}
BENCHMARK(BM_PointerFilterWithAccelerationAndSmoothing);

}  // namespace

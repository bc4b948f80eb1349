// The device write path as game effects use it, at frame rate: a settings
// object of 20 members of which one changed since the last write, against a
// forced write of that one member alone. Both go through the real device
// access library to a simulated device.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/gc.h"
#include "device/support/device_io.h"
#include "device/support/registration.h"
#include "device/support/runtime.h"
#include "devicelib/share/inc/ZELdevice.h"
#include "logger/logger.h"
#include "ostrum/interpreter.h"
#include "ostrum/reader.h"

namespace device::support {
namespace device_io_benchmark {

constexpr std::uint32_t kDevice = 0x10381901;
constexpr int kMembers = 20;

// The benchmarks time writes; what the runtime reports of the device is
// not looked at.
class QuietConnector final : public IDeviceConnector {
 public:
  base::Error Connect(std::uint32_t, std::uint32_t) override { return {}; }
  base::Error DeviceEvent(std::uint32_t, std::uint32_t, const std::string&) override { return {}; }
  base::Error Disconnect(std::uint32_t, std::uint32_t) override { return {}; }
  base::Error FirmwareUpdateProgress(std::uint32_t, std::uint32_t, std::uint32_t) override { return {}; }
};

class NullWriter final : public logger::Writer {
 public:
  void LogWrite(const std::shared_ptr<const logger::Record>&) override {}
  void Close() override {}
  bool Flush(std::chrono::milliseconds) override { return true; }
};

std::string Zone(int i, int red) {
  return "\"zone" + std::to_string(i) + "\":{\"red\":" + std::to_string(red) + ",\"green\":10,\"blue\":20}";
}

// Every zone; zone 7's red is the frame's value.
std::string AllZones(int red_of_seven) {
  std::string json = "{";
  for (int i = 0; i < kMembers; ++i) json += (i ? "," : "") + Zone(i, i == 7 ? red_of_seven : 100);
  return json + "}";
}

// A keyboard-like device with 20 zones, each its own feature report.
void Setup() {
  static bool done = [] {
    base::gc::Initialize();
    logger::CloseAllFilters();
    logger::AddFilter("null", logger::Level::kError, std::make_shared<NullWriter>());
    ostrum::Initialize();
    RegisterLanguage({"/opt/zel3/install", "/nonexistent"});
    DeviceLibSim_UseScenario(
        R"({"devices":[{"location":97,"product":"0x1901","manufacturer":"Zones","usages":[["0xffc0",1]]}]})");
    std::string text = "(device (list " + std::to_string(kDevice) + ") (usage-page 65472) (usage 1)\n";
    for (int i = 0; i < kMembers; ++i) {
      std::string n = std::to_string(i);
      text += "  (struct zone" + n + " (field report-id uint8 (constant " + std::to_string(20 + i) +
              ")) (field red uint8) (field green uint8) (field blue uint8))\n";
      text += "  (api zone" + n + " (api-write HID (chunk HIDFEATURE 4 payload)))\n";
    }
    text += ")";
    base::Result<ostrum::Data*> declared = ostrum::ParseAndEvalAll(text);
    if (declared.error.failed()) {
      std::fprintf(stderr, "%s\n", declared.error.message().c_str());
      std::exit(1);
    }
    static QuietConnector connector;
    Open(&connector, {"/nonexistent-specifications", "/nonexistent-lisp"});
    // The collected heap grows to its working size before anything is
    // timed; otherwise the first benchmark pays for the collections of a
    // small heap.
    for (int i = 0; i < 400; ++i) (void)WriteToDevice(kDevice, AllZones(i % 2), false);
    return true;
  }();
  (void)done;
}

void Check(benchmark::State& state, const base::Error& error) {
  if (error.failed()) state.SkipWithError(error.message().c_str());
}

void BM_WriteOneChangedMemberOf20(benchmark::State& state) {
  Setup();
  const std::string frames[2] = {AllZones(1), AllZones(2)};
  Check(state, WriteToDevice(kDevice, frames[0], false));
  int frame = 1;
  for (auto _ : state) {
    Check(state, WriteToDevice(kDevice, frames[frame], false));
    frame ^= 1;
  }
}

void BM_ForcedWriteOfThatMemberAlone(benchmark::State& state) {
  Setup();
  const std::string frames[2] = {"{" + Zone(7, 1) + "}", "{" + Zone(7, 2) + "}"};
  int frame = 1;
  for (auto _ : state) {
    Check(state, WriteToDevice(kDevice, frames[frame], true));
    frame ^= 1;
  }
}

BENCHMARK(BM_WriteOneChangedMemberOf20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForcedWriteOfThatMemberAlone)->Unit(benchmark::kMicrosecond);

}  // namespace device_io_benchmark
}  // namespace device::support

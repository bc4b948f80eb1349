// The front end's most frequent device query: the current user's device
// list, here of 20 devices, every one declared.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/gc.h"
#include "db/testdata/twenty_devices.h"
#include "device/support/language_testing.h"
#include "models/device/device.h"

namespace {

void BM_UserDevicesOfTwenty(benchmark::State& state) {
  base::gc::Initialize();
  db::testing::TwentyDevices fixture;
  if (!fixture.ok()) state.SkipWithError("fixture");
  ::device::support::testing::InitializeLanguage();
  for (int i = 0; i < 20; ++i) {
    ::device::support::testing::Evaluate(
        fmt::format("(device (list {}) (usage-page 65472) (usage 1))", db::testing::TwentyDevices::kFirstProductId + i));
  }
  for (auto _ : state) {
    auto devices = models::device::UserDevices(1);
    if (!devices.ok() || devices.value.size() != 20) state.SkipWithError("UserDevices failed");
    benchmark::DoNotOptimize(devices);
  }
}
BENCHMARK(BM_UserDevicesOfTwenty)->Unit(benchmark::kMicrosecond);

}  // namespace

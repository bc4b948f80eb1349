// The two most frequent queries of the front-end API: the current user, and
// the current user's device list.
#include <benchmark/benchmark.h>

#include <string>

#include "db/device.h"
#include "db/testdata/twenty_devices.h"
#include "models/user/user.h"

namespace {

using db::testing::TwentyDevices;

// Needs a fixture whose current user has a token row. Each iteration then covers both reads of
// Current, the user and the token.
void BM_Current(benchmark::State& state) {
  TwentyDevices fixture;
  if (!fixture.ok()) state.SkipWithError("fixture");
  for (auto _ : state) {
    auto u = models::user::Current();
    // A logged-out user would mean the token read failed, and the time would describe another
    // case.
    if (!u.ok() || !u.value.LoggedIn) state.SkipWithError("Current failed");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_Current)->Unit(benchmark::kMicrosecond);

void BM_UserDevicesOfTwenty(benchmark::State& state) {
  TwentyDevices fixture;
  if (!fixture.ok()) state.SkipWithError("fixture");
  for (auto _ : state) {
    auto devices = db::UserDevices(1);
    // Checks the size too, so that a shorter list cannot pass as a faster query.
    if (!devices.ok() || devices.value.size() != 20) state.SkipWithError("UserDevices failed");
    benchmark::DoNotOptimize(devices);
  }
}
BENCHMARK(BM_UserDevicesOfTwenty)->Unit(benchmark::kMicrosecond);

}  // namespace

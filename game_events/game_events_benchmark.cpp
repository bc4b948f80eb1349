// A top-level dispatch over two connected game-integration devices (on the
// simulated bus) with handlers at three levels that claim nothing and write
// nothing: the engine's own cost per game event (initialize: message, device
// list, level walk, three applications).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/gc.h"
#include "db/testdata/test_database.h"
#include "device/driver/driver.h"
#include "device/support/registration.h"
#include "device/support/runtime.h"
#include "devicelib/share/inc/ZELdevice.h"
#include "game_events/game_events.h"
#include "game_events/testing_listener.h"
#include "logger/logger.h"
#include "ostrum/interpreter.h"
#include "ostrum/json.h"
#include "ostrum/reader.h"

namespace game_events {
namespace {

namespace fs = std::filesystem;

using testing::NoListener;

// Built once and kept for the whole process. The driver receives the address of listener, so this
// object must not go away while devices are in use.
struct Setup {
  NoListener listener;
  db::testing::TempDatabase database{db::testing::DefaultSchema()};
  ostrum::Data* data = nullptr;

  Setup() {
    base::gc::Initialize();
    // The dispatch's info lines would time the console, not the engine.
    logger::CloseAllFilters();
    ostrum::Initialize();
    device::support::LanguageOptions options;
    options.install_dir_path = "/nonexistent-install";
    options.device_specifications_path = "/nonexistent-specifications";
    device::support::RegisterLanguage(options);
    levels::Initialize();
    InitEventBuiltins();
    std::string pattern = (fs::temp_directory_path() / "zel-game-bench.XXXXXX").string();
    fs::path folder = ::mkdtemp(pattern.data());
    fs::copy(fs::path(ZEL_PACKAGE_DIR).parent_path() / "packaging/install/game-integration", folder / "game-integration",
             fs::copy_options::recursive);
    SetPaths({folder.string(), (folder / "hax0rBindings").string()});
    // Usage page 0xffc0 is the 65472 of the device forms below, and product 0xC001 becomes id
    // (0x1038 << 16) + 0xC001 = 272154625. Unless bus and forms agree on both, the device count
    // check in the benchmark fails.
    DeviceLibSim_UseScenario(
        R"({"devices":[{"location":1,"product":"0xC001","usages":[["0xffc0",1]]},)"
        R"({"location":2,"product":"0xC002","usages":[["0xffc0",1]]}]})");
    device::driver::InitializeDeviceDriver(&listener);
    for (std::uint32_t product : {0xC001u, 0xC002u}) {
      (void)ostrum::ParseAndEvalAll(fmt::format(
          "(device (list {}) (usage-page 65472) (usage 1) (define (interface) {{lighting-zones: (list 1)}}))",
          (0x1038 << 16) + product));
    }
    for (const device::driver::DeviceInfo& info : device::driver::DeviceDriver().GetDevices().first) {
      device::support::updateDeviceHandler(info);
    }
    // A dispatch ends its walk once every device is claimed. These handlers only count the ids, so
    // both devices stay on offer and levels 1, 3 and 5 are all reached.
    for (std::int64_t level : {1, 3, 5}) {
      (void)Bind(level, "BENCH", "HIT", "(lambda (d) (length (unhandled-device-ids)))", "");
    }
    data = ostrum::JsonStringToLispWithFrames(R"({"value":42})");
  }
};

void BM_TopLevelDispatchThreeLevelsTwoDevices(benchmark::State& state) {
  // The library may call this function several times while it looks for an iteration count. The
  // static keeps the language, driver and handlers from being set up again.
  static Setup* setup = new Setup();
  // With a device missing, the dispatch would do less work and the figure would mislead. After
  // SkipWithError the loop below runs no iteration.
  if (GetConnectedGameIntegrationDeviceIds().size() != 2) state.SkipWithError("the two devices are not connected");
  for (auto _ : state) Dispatch("BENCH", "HIT", setup->data, true);
}
BENCHMARK(BM_TopLevelDispatchThreeLevelsTwoDevices)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace game_events

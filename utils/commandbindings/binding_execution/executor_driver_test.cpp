// A text macro through the real device handler and device access library
// on its simulated bus: the paste combination with the pre- and post-text
// keys reaches the driver engine as one play-macro record.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/gc.h"
#include "device/driver/driver.h"
#include "device/handler.h"
#include "device/mutex.h"
#include "device/support/language_testing.h"
#include "device/support/runtime.h"
#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/src/hex.h"
#include "kext/macro_record/macro_record.h"
#include "utils/commandbindings/binding_execution/executor.h"

namespace utils::commandbindings::binding_execution {
namespace {

namespace fs = std::filesystem;

// Has to agree with the product "0x1702" in the scenario text below: the constructor picks the
// device out of the driver's list by this number.
constexpr std::uint32_t kMouse = 0x1702;
// The vendor id fills the upper 16 bits and the product id the lower: 0x1038 * 65536 + 0x1702 =
// 272111362.
constexpr std::int64_t kPid = (0x1038 << 16) + kMouse;

// The driver wants a listener for its events. This one drops them, since the test reads the bus
// log instead.
class NoEvents final : public ::device::driver::EventListener {
 public:
  void OnCommandInterfaceEvents(const ::device::driver::DeviceInfo&, std::span<const std::uint8_t>) override {}
  void OnDeviceConnected(const ::device::driver::DeviceInfo&) override {}
  void OnDeviceDisconnected(const ::device::driver::DeviceInfo&) override {}
  void OnFirmwareUpdateEvent(const ::device::driver::DeviceInfo&, std::uint32_t, std::uint32_t) override {}
  void OnHIDEvent(const ::device::driver::DeviceEvent&) override {}
  void OnZELCommandBinding(const ::device::driver::DeviceInfo&, std::int32_t) override {}
};

// One simulated bus per process: a mouse with a driver instance, described
// by a small device description.
struct Bus {
  fs::path folder;
  NoEvents listener;

  // The steps depend on their order: the scenario is chosen before the driver starts, so the
  // driver comes up on the simulated bus, and the device description is run and expanded before
  // the handler is updated from the device list. The driver is given the address of `listener`, so
  // a Bus has to outlive the driver's use of it.
  Bus() {
    base::gc::Initialize();
    ::device::support::testing::InitializeLanguage();
    ::device::RegisterDeployLockPrimitives();
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string and not a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "zel-text-macro.XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    DeviceLibSim_UseScenario(
        fmt::format(R"({{"log":"{}","devices":[{{"location":1,"product":"0x1702","usages":[["0xffc0",1]],"driver":true}}]}})",
                    (folder / "bus.log").string())
            .c_str());
    ::device::driver::InitializeDeviceDriver(&listener);
    ::device::support::testing::MustRun(fmt::format("(device (list {}) (usage-page 65472) (usage 1))", kPid));
    ::device::support::GetDeviceWithPID(kPid)->Expand();
    for (const auto& info : ::device::driver::DeviceDriver().GetDevices().first) {
      if (info.ProductId == kMouse) ::device::support::updateDeviceHandler(info);
    }
  }

  // The driver calls logged since line `from`: "selector:structure hex".
  std::vector<std::string> DriverCalls(std::size_t from) {
    std::ifstream in(folder / "bus.log");
    std::vector<std::string> calls;
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      // Skipped lines still advance n, because `continue` runs the loop's ++n. With `from` equal
      // to an earlier Lines() result, the first line kept is the first one written after that
      // count.
      if (n < from) continue;
      nlohmann::json j = nlohmann::json::parse(line);
      if (j["op"] != "driver") continue;
      calls.push_back(std::to_string(j["selector"].get<int>()) + ":" + j.value("structure", std::string()));
    }
    return calls;
  }
  std::size_t Lines() {
    std::ifstream in(folder / "bus.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

class RecordingClipboard : public utils::IClipboard {
 public:
  base::Error SetClipboardText(std::string_view t) override {
    text = t;
    return {};
  }
  std::string text;
};

TEST(ExecutorDriverTest, ATextMacroReachesTheDriverEngineAsOnePlayedRecord) {
  // Made once and never deleted, so the listener inside it stays valid until the process ends.
  static Bus* bus = new Bus();
  // Starting the driver may already have logged calls; counting the lines here leaves them out of
  // the comparison at the end.
  const std::size_t from = bus->Lines();
  RecordingClipboard clipboard;
  models::macro::linuxOSMacrosModel table;
  Collaborators c;
  c.handler = []() -> ::device::IDeviceHandler& { return ::device::Handler(); };
  c.clipboard = &clipboard;
  c.osMacros = &table;
  c.clock = &SystemClock();
  // The constructor needs a channel, but the loop is never started: textMacro runs on the test's
  // own task.
  base::Channel<CommandBindingChannelType> channel(1);
  Executor executor(c, channel);
  ::device::driver::DeviceInfo mouse;
  mouse.VendorId = 0x1038;
  mouse.ProductId = kMouse;

  executor.textMacro(mouse, R"({"text":"gg","delay":30,"preTextEvents":[{"type":"key","code":225}]})");

  EXPECT_EQ(clipboard.text, "gg");
  kext::macro_record::ZELMacro m;
  m.trigger = kext::macro_record::MakeTrigger(0, 0, 0, 0, 0);
  // In a step of type 4 the last number is the delay in milliseconds; in a key step it is 1 for
  // press and 0 for release. The 20 ms between presses and releases is there even for an empty key
  // list, which is why the record ends with a lone 20.
  const std::vector<kext::macro_record::MacroEvent> steps = {
      {2, 1, 0xE1, 1}, {4, 0, 0, 20}, {2, 1, 0xE1, 0},                   // Shift
      {4, 0, 0, 30},                                                     // delay
      {2, 1, 0xE0, 1}, {2, 1, 0x19, 1}, {4, 0, 0, 20}, {2, 1, 0x19, 0}, {2, 1, 0xE0, 0},  // Ctrl+V
      {4, 0, 0, 30},                                                     // delay
      {4, 0, 0, 20},                                                     // no post-text keys
  };
  // The count is set apart from the copied steps: 3 + 1 + 5 + 1 + 1 = 11.
  m.stepCount = static_cast<std::uint32_t>(steps.size());
  std::copy(steps.begin(), steps.end(), m.steps.begin());
  auto bytes = kext::macro_record::Encode(m);
  // Comparing the whole list fails on a second driver call as well as on one differing byte in the
  // record.
  EXPECT_EQ(bus->DriverCalls(from), std::vector<std::string>{"13:" + devicelib::ToHex(bytes.data(), bytes.size())});
}

}  // namespace
}  // namespace utils::commandbindings::binding_execution

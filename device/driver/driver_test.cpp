// The bridge over the real device access library on its simulated bus.
#include "device/driver/driver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/gc.h"
#include "devicelib/share/inc/ZELdevice.h"
#include "ostrum/flags.h"

extern "C" {
void ext_DeviceConnectionCallback(::DeviceInfo* record, uint32_t flag);
void ext_ZELCommandBindingCallback(::DeviceInfo* record, uint32_t command_id);
void ext_DeviceEventCallback(::DeviceEvent* event);
}

namespace device::driver {
namespace {

namespace fs = std::filesystem;

// Records what the library reports; waits for a number of connection reports.
class RecordingListener final : public EventListener {
 public:
  void OnCommandInterfaceEvents(const DeviceInfo&, std::span<const std::uint8_t>) override {}
  void OnDeviceConnected(const DeviceInfo& device) override { Add("+", device); }
  void OnDeviceDisconnected(const DeviceInfo& device) override { Add("-", device); }
  void OnFirmwareUpdateEvent(const DeviceInfo&, std::uint32_t, std::uint32_t) override {}
  void OnHIDEvent(const DeviceEvent&) override {}
  void OnZELCommandBinding(const DeviceInfo& device, std::int32_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(device);
    command_ids_.push_back(id);
  }

  // count is the total since the listener was made, so callers add to an earlier Reports().size().
  // There is no time limit: a report that never comes keeps the test waiting here.
  std::vector<std::string> WaitForReports(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return reports_.size() >= count; });
    return reports_;
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  // The command ids reported for a product so far.
  std::vector<std::int32_t> CommandIds(std::uint32_t product) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < commands_.size(); ++i) {
      if (commands_[i].ProductId == product) ids.push_back(command_ids_[i]);
    }
    return ids;
  }
  std::vector<DeviceInfo> commands_;
  std::vector<std::int32_t> command_ids_;

 private:
  // Builds one line for a report, which the tests compare whole: vendor 0x1038 and product 0x1702
  // combine to 0x10381702, giving "+Mouse 0x10381702 0xffc0/0x1 v0x105".
  void Add(const char* sign, const DeviceInfo& d) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(fmt::format("{}{} 0x{:x} 0x{:x}/0x{:x} v0x{:x}", sign, d.ProductName, d.CombinedProductId(),
                                   d.UsagePage, d.Usage, d.VersionNumber));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
};

// One simulated bus per test process (the library starts once): a mouse
// and a keyboard, each with a driver instance.
struct Library {
  fs::path folder;
  RecordingListener listener;
  std::vector<std::string> present;

  // The order matters: the collector is set up before library callbacks can register threads with
  // it, and the scenario is chosen before the library starts, so that its devices are present when
  // the listener goes in.
  Library() {
    base::gc::Initialize();
    std::string pattern = (fs::temp_directory_path() / "zel-driver.XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    // Doubled braces are fmt escapes for single ones. JSON has no hexadecimal numbers, so such
    // values are strings. One usage pair on the mouse and two on the keyboard make three
    // interfaces.
    std::string scenario = fmt::format(
        R"({{"log":"{}","devices":[)"
        R"({{"location":1,"product":"0x1702","version":"0x105","manufacturer":"Mouse","usages":[["0xffc0",1]],"driver":true}},)"
        R"({{"location":2,"product":"0x1610","manufacturer":"Keyboard","usages":[[1,6],["0xffc0",1]],"driver":true}}]}})",
        (folder / "bus.log").string());
    DeviceLibSim_UseScenario(scenario.c_str());
    InitializeDeviceDriver(&listener);
    present = listener.Reports();  // reported while the listener was installed
  }
  std::string Log() {
    std::ifstream in(folder / "bus.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// Made on first use, so a test works alone or in any order, and not freed, so the listener stays
// alive for library threads until the process ends.
Library& Lib() {
  static Library* library = new Library();
  return *library;
}

TEST(DriverTest, PresentInterfacesAreReportedWhileTheListenerIsInstalled) {
  EXPECT_EQ(Lib().present, (std::vector<std::string>{"+Mouse 0x10381702 0xffc0/0x1 v0x105",
                                                      "+Keyboard 0x10381610 0x1/0x6 v0x0",
                                                      "+Keyboard 0x10381610 0xffc0/0x1 v0x0"}));
  auto [devices, status] = DeviceDriver().GetDevices();
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(devices.size(), 3u);
}

TEST(DriverTest, PlugAndUnplugReachTheListener) {
  std::size_t before = Lib().listener.Reports().size();
  ASSERT_EQ(DeviceLibSim_Plug(R"({"location":7,"product":"0x1720","manufacturer":"Late","usages":[[1,2]]})"), 0u);
  ASSERT_EQ(DeviceLibSim_Unplug(7), 0u);
  std::vector<std::string> reports = Lib().listener.WaitForReports(before + 2);
  EXPECT_EQ(reports[before], "+Late 0x10381720 0x1/0x2 v0x0");
  EXPECT_EQ(reports[before + 1], "-Late 0x10381720 0x1/0x2 v0x0");
}

TEST(DriverTest, RestoreDefaultsIsOneEmptyChunkThatReachesEveryDriverInstance) {
  Lib();
  // With tracing on, Write prints its arguments, which shows that the restore goes through Write
  // with handle 0. It is switched off again before the checks so later tests print nothing extra.
  ostrum::DebugTrace = true;
  testing::internal::CaptureStdout();
  std::uint32_t status = DeviceDriver().RestoreDriverDefaults();
  std::fflush(stdout);
  std::string trace = testing::internal::GetCapturedStdout();
  ostrum::DebugTrace = false;
  EXPECT_EQ(status, 0u);
  // The chunk is 8 bytes: 0x14 (20) as a little-endian 32-bit tag, then a 32-bit payload length of
  // 0.
  EXPECT_EQ(trace,
            "RealDriver::Write\n  - handle:  0x0\n  - command: 0x2\n"
            "  - data:    [0x14 0x0 0x0 0x0 0x0 0x0 0x0 0x0 ]\n");
  std::string log = Lib().Log();
  // The log writes product ids in decimal: 5890 is 0x1702 and 5648 is 0x1610.
  for (const char* product : {"5890", "5648"}) {
    int calls = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(fmt::format(R"("product":{},)", product)) != std::string::npos &&
          line.find(R"("selector":9,)") != std::string::npos) {
        ++calls;
      }
    }
    // The log covers the whole process, so this exact count holds only while no other test causes
    // a selector 9 call for these products.
    EXPECT_EQ(calls, 1) << product << " in " << log;
  }
}

TEST(DriverTest, ACommandBindingWithoutRecordNamesTheDefaultDeviceAndASignedId) {
  Lib();
  // The callback runs on this thread, so its entry is there on return. The bits 0xFFFFFFFF read as
  // a signed 32-bit number are -1.
  ext_ZELCommandBindingCallback(nullptr, 0xFFFFFFFFu);
  ASSERT_FALSE(Lib().listener.commands_.empty());
  EXPECT_EQ(Lib().listener.commands_.back().VendorId, 0x1038u);
  EXPECT_EQ(Lib().listener.commands_.back().ProductId, 0x1600u);
  EXPECT_EQ(Lib().listener.command_ids_.back(), -1);
}

// Waits (the driver engine plays on its own thread) until the condition holds.
bool Eventually(const std::function<bool()>& done) {
  // Up to 3000 sleeps of at least 1 ms, so about three seconds or more before giving up. done runs
  // once more for the result, so the condition must stay true once met.
  for (int i = 0; i < 3000 && !done(); ++i) ::usleep(1000);
  return done();
}

TEST(DriverTest, MacrosAndCommandBindingsPlayInTheSimulatedKeyboardsEngineInstance) {
  Lib();
  // Chunk 10, a macro: trigger key 4 (A) on press; B down, B up.
  const Bytes macro = {10, 0, 0, 0, 28, 0, 0, 0, 2, 7, 4, 0, 0, 0, 0, 1, 2, 0, 0, 0,
                       2,  7, 5, 0, 1,  0, 0, 0, 2, 7, 5, 0, 0, 0, 0, 0};
  // The length field is 28: an 8-byte trigger, a 4-byte step count of 2 and two 8-byte steps. Each
  // step holds function 2, page 7, code 5 and data 1 or 0. Like the restore chunk, it goes to
  // handle 0.
  ASSERT_EQ(DeviceDriver().Write(0, 2, macro), 0u);
  // Chunk 18, a command binding on the keyboard: trigger key 9 on press,
  // command 77.
  auto [devices, status] = DeviceDriver().GetDevices();
  ASSERT_EQ(status, 0u);
  std::uint32_t keyboard = 0;
  for (const DeviceInfo& device : devices) {
    if (device.ProductId == 0x1610 && device.UsagePage == 1) keyboard = device.DeviceHandle;
  }
  ASSERT_NE(keyboard, 0u);
  const Bytes command = {18, 0, 0, 0, 12, 0, 0, 0, 2, 7, 9, 0, 0, 0, 0, 1, 77, 0, 0, 0};
  ASSERT_EQ(DeviceDriver().Write(keyboard, 2, command), 0u);
  // These are boot keyboard reports: a modifier byte, a reserved byte and six key slots. The
  // all-zero report releases whatever was held.
  const std::uint8_t a[8] = {0, 0, 4, 0, 0, 0, 0, 0};
  const std::uint8_t key9[8] = {0, 0, 9, 0, 0, 0, 0, 0};
  const std::uint8_t none[8] = {};
  ASSERT_EQ(DeviceLibSim_Input(2, a, 8), 0u);
  ASSERT_EQ(DeviceLibSim_Input(2, none, 8), 0u);
  auto logged = [](const std::string& event) {
    return Lib().Log().find(R"({"event":")" + event + R"(","op":"event","product":5648})") != std::string::npos;
  };
  EXPECT_TRUE(Eventually([&] { return logged("key 7 5 1") && logged("key 7 5 0"); })) << Lib().Log();
  EXPECT_TRUE(logged("key 7 4 0"));
  // Checked after the macro's events have shown up, so the trigger's press has had its chance to
  // be logged.
  EXPECT_FALSE(logged("key 7 4 1"));  // the trigger's press never reached the system
  ASSERT_EQ(DeviceLibSim_Input(2, key9, 8), 0u);
  ASSERT_EQ(DeviceLibSim_Input(2, none, 8), 0u);
  EXPECT_TRUE(Eventually([] { return !Lib().listener.CommandIds(0x1610).empty(); }));
  // One id for a press and a release: only the press triggers. Filtering by product keeps out the
  // -1 that another test reports for product 0x1600.
  EXPECT_EQ(Lib().listener.CommandIds(0x1610), std::vector<std::int32_t>{77});
  EXPECT_FALSE(logged("key 7 9 1"));
}

TEST(DriverTest, MouseSettingsReachTheSimulatedMousesEngineInstanceAndAccelerateIt) {
  std::size_t before = Lib().listener.Reports().size();
  ASSERT_EQ(DeviceLibSim_Plug(R"({"location":8,"product":"0x1730","manufacturer":"Fast","usages":[[1,2]],)"
                              R"("input_size":8,"driver":true})"),
            0u);
  Lib().listener.WaitForReports(before + 1);
  auto [devices, status] = DeviceDriver().GetDevices();
  ASSERT_EQ(status, 0u);
  std::uint32_t mouse = 0;
  for (const DeviceInfo& device : devices) {
    if (device.ProductId == 0x1730) mouse = device.DeviceHandle;
  }
  ASSERT_NE(mouse, 0u);
  // CPI 1000 on level 1 (chunk 14); acceleration with step 50 over the
  // thresholds 1000 to 10000 (chunk 12: step base 50, threshold base 10,
  // acceleration, level 10).
  ASSERT_EQ(DeviceDriver().Write(mouse, 2, Bytes{14, 0, 0, 0, 4, 0, 0, 0, 0xB8, 0x0B, 0xE8, 0x03}), 0u);
  // The 10 payload bytes are two 32-bit values, 50 and 10, and two single bytes, 1 and 10. They
  // reach the engine as 1, 50 and the ten thresholds.
  ASSERT_EQ(DeviceDriver().Write(mouse, 2, Bytes{12, 0, 0, 0, 10, 0, 0, 0, 50, 0, 0, 0, 10, 0, 0, 0, 1, 10}), 0u);
  const std::string log = Lib().Log();
  EXPECT_NE(log.find(R"({"op":"driver","product":5936,"scalars":[65539000],"selector":7,"structure":""})"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"({"op":"driver","product":5936,"scalars":[1,50,1000,2000,3000,4000,5000,6000,7000,8000,)"
                     R"(9000,10000],"selector":5,"structure":""})"),
            std::string::npos)
      << log;
  // Ten counts, the first movement (no previous one: the fastest band,
  // 150 %), come out as 15.
  const std::uint8_t move[8] = {0, 10, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(DeviceLibSim_Input(8, move, 8), 0u);
  EXPECT_TRUE(Eventually([] {
    return Lib().Log().find(R"({"event":"pointer 15 0 0","op":"event","product":5936})") != std::string::npos;
  })) << Lib().Log();
  ASSERT_EQ(DeviceLibSim_Unplug(8), 0u);
  // Waiting for the removal keeps a late report out of the next test, which compares report
  // counts.
  Lib().listener.WaitForReports(before + 2);
}

TEST(DriverTest, AConnectionReportWithAnotherFlagCallsNoListenerMethod) {
  std::size_t before = Lib().listener.Reports().size();
  ::DeviceInfo record{};
  record._vid = 0x1038;
  record._pid = 0x1702;
  ext_DeviceConnectionCallback(&record, 2);
  EXPECT_EQ(Lib().listener.Reports().size(), before);
}

TEST(DriverTest, ADeviceEventWithoutListenerIsDropped) {
  Lib();
  DeviceDriver().SetEventListener(nullptr);
  ::DeviceEvent event{};
  testing::internal::CaptureStdout();
  ext_DeviceEventCallback(&event);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "_eventListener is nil\n");
  DeviceDriver().SetEventListener(&Lib().listener);
}

TEST(DriverTest, ProductNamesStopAtTheFirstZeroUnitOrAfter128Units) {
  auto name_of = [](const std::vector<std::uint16_t>& units) {
    ::DeviceInfo record{};
    // The record starts zeroed, so a shorter name is followed by a zero unit; the smaller of the
    // two sizes bounds the copy to the field.
    std::memcpy(record._product_name, units.data(), std::min(units.size() * 2, sizeof(record._product_name)));
    return ToDeviceInfo(record).ProductName;
  };
  EXPECT_EQ(name_of(std::vector<std::uint16_t>(128, 0)), "");
  EXPECT_EQ(name_of(std::vector<std::uint16_t>(128, u'a')), std::string(128, 'a'));
  // The surrogate pair D83D DE00 is one character, U+1F600, written as the four bytes F0 9F 98 80;
  // U+00E9 takes two, and the x after the zero unit is dropped.
  EXPECT_EQ(name_of({u'K', 0x00e9, 0xd83d, 0xde00, 0, u'x'}), "K\xc3\xa9\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace device::driver

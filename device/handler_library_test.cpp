// The handler over the device runtime's write path and the real device
// access library on its simulated bus: the driver calls the records turn
// into, and a real flash through the simulated bootloader.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "base/gc.h"
#include "device/handler.h"
#include "device/macros.h"
#include "device/mutex.h"
#include "device/support/api.h"
#include "device/support/language_testing.h"
#include "device/support/runtime.h"
#include "device/support/settings_json.h"
#include "device/utils/chunks.h"
#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/src/hex.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"
#include "ostrum/json.h"
#include "ostrum/registry.h"

namespace device {
namespace {

namespace fs = std::filesystem;
using support::testing::MustRun;

constexpr std::uint32_t kMouse = 0x1702;
// The product id fills the low 16 bits: 0x10381702, or 272111362 as it appears in log messages.
constexpr std::int64_t kPid = (0x1038 << 16) + kMouse;

class Listener final : public driver::EventListener {
 public:
  void OnCommandInterfaceEvents(const driver::DeviceInfo&, std::span<const std::uint8_t>) override {}
  void OnDeviceConnected(const driver::DeviceInfo&) override {}
  void OnDeviceDisconnected(const driver::DeviceInfo&) override {}
  void OnFirmwareUpdateEvent(const driver::DeviceInfo&, std::uint32_t status, std::uint32_t) override {
    std::lock_guard<std::mutex> lock(m);
    // Only statuses 2 and 3 count as the end of a flash; others merely wake a waiter.
    if (status == 2 || status == 3) ends.push_back(status);
    cv.notify_all();
  }
  void OnHIDEvent(const driver::DeviceEvent&) override {}
  void OnZELCommandBinding(const driver::DeviceInfo&, std::int32_t) override {}
  std::vector<std::uint32_t> WaitForEnds(std::size_t n) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ends.size() >= n; });
    return ends;
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint32_t> ends;
};

// One simulated bus per process: a mouse with a driver instance and the
// maker's bootloader, described by a small device description.
struct Bench {
  fs::path folder;
  Listener listener;
  fs::path image_path;
  std::vector<std::uint8_t> image;

  Bench() {
    // The collector and the language come up before anything is declared in Lisp. The next call
    // but one adds `if-deploying`, which the flash test evaluates.
    base::gc::Initialize();
    support::testing::InitializeLanguage();
    RegisterDeployLockPrimitives();
    std::string pattern = (fs::temp_directory_path() / "zel-handler.XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    image.resize(1000);
    // The values count up from 3 and wrap after 255. With blocks of 256 bytes, 1000 bytes make
    // three full blocks and one of 232, so the flash also covers a partial block.
    std::iota(image.begin(), image.end(), std::uint8_t{3});
    image_path = folder / "mouse.bin";
    std::ofstream(image_path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    std::string scenario = fmt::format(
        R"({{"log":"{}","devices":[{{"location":1,"product":"0x1702","usages":[["0xffc0",1]],"driver":true,)"
        R"("input_size":33,"output_size":33,)"
        R"("bootloader":{{"product":"0x1703","block_size":256,"image_size":1000,"start":"0x4000"}}}}]}})",
        (folder / "bus.log").string());
    // The bus must be described before the driver starts, so that the driver finds the simulated
    // mouse on it.
    DeviceLibSim_UseScenario(scenario.c_str());
    driver::InitializeDeviceDriver(&listener);

    // clear-macros of a real description writes the clear chunk; the test
    // primitive does that from Lisp.
    ostrum::MakePrimitiveFunction("test-send-clear", "0", [](ostrum::Data*, ostrum::SymbolTableFrame*) {
      // The handle is looked up at each call, because the device gets it only after this primitive
      // has been defined.
      support::DeviceDeclaration* d = support::GetDeviceWithPID(kPid);
      driver::DeviceDriver().Write(d->Handle.load(), kZelProtocol, utils::ClearChunkBytes(kClearMacrosChunk));
      return base::Result<ostrum::Data*>(nullptr);
    });
    // The declaration has to agree with the scenario: usage page 65472 is 0xffc0, and 5890 and
    // 5891 are 0x1702 and 0x1703. The fw_update fields add up to the chunk's size, 4 + 4 + 512 =
    // 520. The value 6 is the type id a firmware update caches, and macros-allowed lets a test
    // refuse macros.
    MustRun(fmt::format(R"(
      (device (list {0})
        (usage-page 65472)
        (usage 1)
        (struct fw_update
          (field normal uint32 (constant 5890))
          (field boot uint32 (constant 5891))
          (field filename bytearray (size 512)))
        (api fw_update (api-write ZEL (chunk VDFW 520 payload)))
        (struct device_type (field report-id uint8 (constant 9)) (field id uint8))
        (api device_type (api-write HID (chunk HIDIO 2 payload))))
      (define cached-type-id 6)
      (define macros-allowed #t)
      (define (do-deploy-macros) macros-allowed)
      (define (clear-macros) (test-send-clear)))",
                        kPid));
    support::GetDeviceWithPID(kPid)->Expand();
    // Ties the mouse found on the bus to the declaration above.
    for (const driver::DeviceInfo& info : driver::DeviceDriver().GetDevices().first) {
      if (info.ProductId == kMouse) support::updateDeviceHandler(info);
    }
    SetSettingsIo(nullptr);  // the runtime's own write path
  }

  // Reads the whole log again on each call, one JSON object per line, so it reflects the calls
  // made so far.
  std::vector<nlohmann::json> Log() {
    std::ifstream in(folder / "bus.log");
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  // The driver calls from the log's `from`th line on: "selector:structure".
  std::vector<std::string> DriverCalls(std::size_t from) {
    std::vector<std::string> calls;
    std::vector<nlohmann::json> log = Log();
    // The starting index counts log lines of every kind, not just driver calls. A call without a
    // structure appears as its bare selector, such as "2".
    for (std::size_t i = from; i < log.size(); ++i) {
      if (log[i]["op"] != "driver") continue;
      std::string call = std::to_string(log[i]["selector"].get<int>());
      if (log[i].contains("structure") && !log[i]["structure"].get<std::string>().empty()) {
        call += ":" + log[i]["structure"].get<std::string>();
      }
      calls.push_back(call);
    }
    return calls;
  }
};

Bench& TheBench() {
  // Never deleted, because the driver keeps a pointer to the bench's listener for the rest of the
  // process.
  static Bench* bench = new Bench();
  return *bench;
}

// The hex of a 2060-byte macro record with the given trigger and steps.
std::string RecordHex(const kext::macro_record::MacroEvent& trigger,
                      const std::vector<kext::macro_record::MacroEvent>& steps) {
  kext::macro_record::ZELMacro m;
  m.trigger = trigger;
  m.stepCount = static_cast<std::uint32_t>(steps.size());
  // The copy has no bounds check, so the steps must fit the record's fixed array; the unused ones
  // keep their defaults.
  std::copy(steps.begin(), steps.end(), m.steps.begin());
  auto bytes = kext::macro_record::Encode(m);
  return devicelib::ToHex(bytes.data(), bytes.size());
}

class HandlerLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench_ = &TheBench();
    // The log grows through the whole process; this mark limits a test to the calls it caused
    // itself.
    from_ = bench_->Log().size();
    // The Lisp state is shared by the tests, so this undoes the refusal that one of them sets.
    MustRun("(set! macros-allowed #t)");
  }
  Bench* bench_;
  std::size_t from_ = 0;
  DeviceHandler handler_;
};

// The single event becomes three steps on the device: itself, {4, 0, 0, 15} from the repeat delay
// and {5, 0, 0, 3} from the repeat count.
const domains::MacroBindingWithEvents kMacro{R"({"hidCode":4,"page":7,"type":2,"direction":1})",
                                             R"({"type":1,"num_repeat":3,"repeat_delay":15})",
                                             R"([{"type":2,"page":7,"code":5,"extraData":1}])", false};
// The number 42 comes back as the last value of the binding's only step, {6, 0, 0, 42}.
const domains::ZelCommandBinding kCommand{R"({"hidCode":6,"page":7,"type":2,"direction":1})", R"({"type":0})", 42,
                                          false};

TEST_F(HandlerLibraryTest, ADeployClearsThenSendsBindingsThenMacros) {
  ASSERT_TRUE(handler_.DeployToDevice(kPid, "{}", {kMacro}, {kCommand}, false, false).ok());
  using kext::macro_record::MakeTrigger;
  // The log can be read at once, since the deploy joins its record task before it returns. The
  // empty settings add no driver call of their own.
  std::vector<std::string> calls = bench_->DriverCalls(from_);
  // The command-binding notification is switched on (11) before the
  // binding's one-step macro is added.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "2",
                       "11",
                       "1:" + RecordHex(MakeTrigger(2, 7, 6, 0, 1), {{6, 0, 0, 42}}),
                       "1:" + RecordHex(MakeTrigger(2, 7, 4, 5, 1), {{2, 7, 5, 1}, {4, 0, 0, 15}, {5, 0, 0, 3}}),
                   }));
}

TEST_F(HandlerLibraryTest, RefusedMacrosStillLeaveTheBindings) {
  MustRun("(set! macros-allowed #f)");
  ASSERT_TRUE(handler_.DeployToDevice(kPid, "{}", {kMacro}, {kCommand}, false, false).ok());
  std::vector<std::string> calls = bench_->DriverCalls(from_);
  // The clear, the notification switch and the binding remain, while the macro's add is missing.
  // The assertion stops the test before the indexing below could run past the end.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "2");
  EXPECT_EQ(calls[2].substr(0, 2), "1:");
}

TEST_F(HandlerLibraryTest, DeployMacrosAddsWithoutClearingAndPlayMacroPlaysAtOnce) {
  ASSERT_TRUE(handler_.DeployMacros(kPid, {kMacro}).ok());
  ASSERT_TRUE(handler_.PlayMacro(kPid, {{2, 7, 4, 1, 100}, {2, 7, 4, 0, 150}}).ok());
  using kext::macro_record::MakeTrigger;
  // Selector 1 adds and 13 plays; neither operation sends the clear, selector 2. The 50 ms between
  // the played events' timestamps give no step of their own.
  EXPECT_EQ(bench_->DriverCalls(from_),
            (std::vector<std::string>{
                "1:" + RecordHex(MakeTrigger(2, 7, 4, 5, 1), {{2, 7, 5, 1}, {4, 0, 0, 15}, {5, 0, 0, 3}}),
                "13:" + RecordHex(MakeTrigger(0, 0, 0, 0, 0), {{2, 7, 4, 1}, {2, 7, 4, 0}}),
            }));
}

TEST_F(HandlerLibraryTest, AnUndeclaredDeviceGetsNothingAndSaysWhy) {
  // The product id 0x10389999 is 272144793 in decimal, as in the message.
  base::Error e = handler_.PlayMacro(0x10389999, {{2, 7, 4, 1, 0}});
  EXPECT_EQ(e.message(), "Error writing Macros for PID: 272144793, Error: no device is declared for it");
  EXPECT_TRUE(bench_->DriverCalls(from_).empty());
}

TEST_F(HandlerLibraryTest, AFlashGoesThroughTheBootloaderUnderTheLock) {
  // Returns while the flash is still running on its own task.
  ASSERT_TRUE(handler_.UpdateFirmware(kPid, bench_->image_path.string()).ok());
  EXPECT_EQ(handler_.GetCachedTypeId(kPid).value, 6);  // taken from the description first
  // The lock is held from before UpdateFirmware returned to the flash's end.
  support::testing::Outcome during = support::testing::Evaluate(fmt::format("(if-deploying {})", kPid));
  // An operation asked for now waits for the flash's end.
  ASSERT_TRUE(handler_.SetDeviceType(kPid, 4).ok());
  std::vector<std::uint32_t> ends_when_returned;
  {
    std::lock_guard<std::mutex> lock(bench_->listener.m);
    // Copied right after SetDeviceType returns, under the mutex the listener's callback takes. The
    // single status 2 expected below shows that the waiting operation came back only after the
    // flash had ended.
    ends_when_returned = bench_->listener.ends;
  }
  EXPECT_EQ(ends_when_returned, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(support::testing::Evaluate(fmt::format("(if-deploying {})", kPid)).printed(), "#f");
  EXPECT_EQ(during.printed(), "#t");
  // The new type id replaces the 6 cached before the flash.
  EXPECT_EQ(handler_.GetCachedTypeId(kPid).value, 4);

  // The bootloader holds the whole image.
  std::vector<nlohmann::json> log = bench_->Log();
  // Ends up as the index of the last "leave" entry; 0 stands for none found and fails the
  // assertion below.
  std::size_t leave = 0;
  for (std::size_t i = from_; i < log.size(); ++i) {
    if (log[i]["op"] == "leave") leave = i;
  }
  ASSERT_NE(leave, 0u);
  // Compares all 1000 bytes, including the last, partial block.
  EXPECT_EQ(log[leave]["data"], devicelib::ToHex(bench_->image));
}

TEST_F(HandlerLibraryTest, AMacroLongerThanTheDriverKeepsIsSentWithAWarning) {
  auto recording = std::make_shared<logger::RecordingWriter>();
  logger::AddFilter("handler-test", logger::Level::kDebug, recording);
  std::string events = "[";
  // The 300 events and the two steps from the playback options make the 302 steps named in the
  // warning.
  for (int i = 0; i < 300; ++i) events += std::string(i ? "," : "") + R"({"type":4,"extraData":1})";
  events += "]";
  ASSERT_TRUE(handler_.DeployMacros(kPid, {{kMacro.TriggerData, kMacro.PlaybackOptionsData, events, false}}).ok());
  // Flushed first so that messages still queued reach the recording before it is read.
  logger::Flush();
  std::vector<std::string> warnings;
  for (const auto& r : recording->records()) {
    if (r.level == logger::Level::kWarning) warnings.push_back(r.message);
  }
  // Takes the recording writer out again, so later tests do not log into it.
  logger::CloseAllFilters();
  EXPECT_EQ(warnings, (std::vector<std::string>{"Macro of 302 steps for PID: 272111362: the driver keeps the first 256\r\n"}));
  std::vector<std::string> calls = bench_->DriverCalls(from_);
  ASSERT_EQ(calls.size(), 1u);
  // The record the driver gets holds the first 256 steps.
  EXPECT_EQ(calls[0].substr(2 + 16, 8), "00010000");
}

}  // namespace
}  // namespace device

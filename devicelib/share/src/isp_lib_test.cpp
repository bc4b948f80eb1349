// Holtek in-system programming of a simulated device through firmware
// chunks of type 29, with a fake clock: the commands that reach the
// simulated ISP bootloader, what its code memory ends up holding, the
// status reports, the position notifications and the waits asked for.
#include "devicelib/share/src/isp_lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devicelib/share/src/device_lib.h"
#include "devicelib/share/src/hex.h"
#include "devicelib/share/src/log.h"
#include "devicelib/share/src/testing_chunks.h"
#include "devicelib/share/src/testing_clock.h"
#include "devicelib/share/src/testing_driver_port.h"
#include "devicelib/share/src/testing_holtek.h"
#include "devicelib/sim/fake_hid_bus.h"

namespace devicelib {
namespace isp_lib_test {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::Bytes;
using testing::MakeChunk;
using testing::PutU32;
using testing::RecordingDriverPort;

// A handle here is the product id in the upper 16 bits plus usage and usage page in the lower:
// 0x1612, 1 and 0xFFC0 give 0x1612FFC1, matching the usages in the scenario of Start.
constexpr uint32_t kKeyboard = 0x1612u * 65536 + 1 + 0xFFC0;
constexpr uint32_t kIspBoot = 0x1613u * 65536 + 0x20 + 0xFF00;

// Global because OnFirmware is a plain function with no way to reach the fixture; Start empties it
// for each test.
std::vector<std::pair<uint32_t, uint32_t>> g_statuses;  // (status, data)

void OnFirmware(DeviceInfo*, void* context) {
  auto* status = static_cast<FirmwareFlashingContext*>(context);
  g_statuses.emplace_back(status->status, status->data);
}

// Builds the update record: the second word lands at byte 4, where UpdateFirmware looks for the
// bootloader product, and the path starts at byte 8. With `terminated` false the path has no
// closing zero inside the chunk, which makes the record invalid.
Bytes Record(const std::string& path, bool terminated = true) {
  Bytes data;
  PutU32(data, 0x1612);
  PutU32(data, 0x1613);
  data.insert(data.end(), path.begin(), path.end());
  if (terminated) data.push_back(0);
  return data;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class Holtek : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([this](LogLevel level, std::string_view line) { log_.emplace_back(level, std::string(line)); });
  }
  void TearDown() override {
    // The sink captures `this`, and log_ is destroyed before lib_, so the sink has to go before
    // the fixture does.
    SetLogSink(nullptr);
    lib_.SetCallback(1, nullptr);
    std::remove(file_.c_str());
    std::remove(description_.c_str());
  }
  // A keyboard with a Holtek bootloader, and a firmware file.
  void Start(const std::string& holtek_extra = "", const Bytes& file = testing::HoltekFile(testing::CodeImage(200))) {
    // The process id keeps test processes running side by side from overwriting each other's
    // files.
    std::string base = ::testing::TempDir() + "/zel_isp_" + std::to_string(getpid());
    file_ = base + ".bin";
    description_ = base + ".ini";
    WriteFile(file_, std::string(file.begin(), file.end()));
    WriteFile(description_, testing::kDescription);
    auto bus = std::make_unique<sim::FakeHidBus>();
    // Kept because ownership moves to lib_ below; the pointer is good only as long as lib_ holds
    // the bus.
    bus_ = bus.get();
    // `holtek_extra` is pasted inside the "holtek" object after its product, so it must start with
    // a comma, as in ,"busy":98.
    std::string scenario = R"({"devices":[{"location":2,"product":"0x1612","usages":[["0xffc0",1]],)"
                           R"("holtek":{"product":"0x1613")" +
                           holtek_extra + "}}]}";
    ASSERT_EQ(bus->Load(scenario, ""), "");
    lib_.Initialize(std::move(bus), std::make_unique<RecordingDriverPort>(port_state_));
    lib_.isp()->SetDescriptionFile(description_);
    ASSERT_EQ(lib_.SetCallback(1, OnFirmware), 0u);
    // Drops whatever setting up may have reported, so that front() is the first status of the
    // update itself.
    g_statuses.clear();
  }
  uint32_t Update(const Bytes& record, uint32_t handle = kKeyboard) {
    // Held in a member so that the bytes stay alive for the whole write and after it.
    chunk_ = MakeChunk(29, record);
    return lib_.Write(handle, kProtocolDriver, chunk_.data(), static_cast<uint32_t>(chunk_.size()));
  }
  // Feature commands by code, output reports as "out".
  std::vector<std::pair<int, Bytes>> Sent() {
    std::vector<std::pair<int, Bytes>> out;
    for (const std::string& line : bus_->LogLines()) {
      auto entry = nlohmann::json::parse(line);
      if (entry["op"] != "set") continue;
      // For a feature report the id is the command code; -1 cannot be an id and so marks output
      // reports.
      int code = entry["type"] == "feature" ? entry["id"].get<int>() : -1;
      out.emplace_back(code, *ParseHex(entry["data"].get<std::string>()));
    }
    return out;
  }
  int Count(int code) {
    int n = 0;
    for (auto& [c, data] : Sent()) n += c == code;
    return n;
  }
  bool Present(uint32_t handle) {
    lib_.hid()->Settle();
    return lib_.hid()->FindByHandle(handle) != nullptr;
  }
  // Adds up only the sleeps of exactly this length in microseconds. Pauses from different places
  // that happen to have the same length are counted together.
  int64_t SleptMicros(int64_t each) {
    int64_t total = 0;
    for (int64_t s : clock_.sleeps()) total += s == each ? s : 0;
    return total;
  }
  bool Logged(const std::string& text, LogLevel level) {
    for (auto& [l, line] : log_) {
      if (l == level && line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  RecordingDriverPort::State port_state_;
  // Declared before lib_, which is built on it, and therefore destroyed after it.
  testing::FakeClock clock_;
  DeviceLib lib_{clock_};
  sim::FakeHidBus* bus_ = nullptr;
  std::string file_;
  std::string description_;
  Bytes chunk_;
  std::vector<std::pair<LogLevel, std::string>> log_;
};

TEST_F(Holtek, AnUpdateErasesChecksProgramsVerifiesAndTheDeviceReturnsHoldingTheImage) {
  Start();
  EXPECT_EQ(Update(Record(file_)), 0u);
  Bytes code = testing::CodeImage(200);
  // Location 2 is the one given in the scenario. The comparison covers the 200 bytes of the file's
  // code image and also its length.
  EXPECT_EQ(bus_->Image(2), Bytes(code.begin(), code.begin() + 200));
  EXPECT_TRUE(Present(kKeyboard));
  EXPECT_FALSE(Present(kIspBoot));
  // 240 erases, each between write enable on and off; boot selection 6
  // before the switch to the user program.
  EXPECT_EQ(Count(1), 240);
  EXPECT_EQ(Count(7), 1);
  EXPECT_EQ(Count(8), 1);
  // Progress: erase 0-239, blank check 480, program 720, verify 720-959,
  // out of 960; each percentage never goes back.
  ASSERT_GE(g_statuses.size(), 3u);
  // Status 0 opens an update, 1 carries a percentage, 2 ends it well and 3 ends it with an error
  // code in `data`.
  EXPECT_EQ(g_statuses.front(), std::pair(0u, 0u));
  EXPECT_EQ(g_statuses.back(), std::pair(2u, 0u));
  std::vector<uint32_t> percents;
  for (auto& [status, data] : g_statuses) {
    if (status == 1) percents.push_back(data);
  }
  // One report per step call, 482 in all; equal percentages are not merged.
  EXPECT_EQ(percents.size(), 240u + 1 + 1 + 240);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.front(), 0u);
  EXPECT_EQ(percents[239], 24u);   // 239 × 100 / 960
  EXPECT_EQ(percents[240], 50u);   // the blank check
  EXPECT_EQ(percents[241], 75u);   // programmed
  EXPECT_EQ(percents.back(), 99u);  // 959 × 100 / 960
  // The position notifications are logged at info with their object and key.
  EXPECT_TRUE(Logged(R"(notification "D3000APP" object "PositionChange" {"PositionNumber": 100})", LogLevel::kInfo));
  // The commands' pauses: 8 ms around each blank-check page, 10 ms after
  // each code report (200 bytes: three whole reports of 64, one of 8).
  EXPECT_EQ(SleptMicros(8'000), 2 * 240 * 8'000);
  // Exactly two pauses of 20 ms, the length of kWritePrepareMillis, are expected for the whole
  // image.
  EXPECT_EQ(SleptMicros(20'000), 2 * 20'000);
}

// The update is addressed to the bootloader's own handle, since the keyboard interface is absent
// when the device starts active. PrepareDevice finds the bootloader at once and returns before it
// builds the enter command.
TEST_F(Holtek, ADeviceAlreadyInItsBootloaderGetsNoEnterCommand) {
  Start(R"(,"active":true)");
  EXPECT_EQ(Update(Record(file_), kIspBoot), 0u);
  for (auto& [code, data] : Sent()) {
    // The size test comes first, so that shorter reports are not indexed past their end.
    EXPECT_FALSE(code == -1 && data.size() >= 3 && data[0] == 0x02 && data[1] == 0x00 && data[2] == 0x10);
  }
  EXPECT_TRUE(Present(kKeyboard));
}

TEST_F(Holtek, ABootloaderWithoutItsSignatureIsStillUpdatedWithoutDownloadMode) {
  Start(R"(,"signature":"xyz-")");
  EXPECT_EQ(Update(Record(file_)), 0u);
  // No command 7 is sent, yet all 240 pages are still erased.
  EXPECT_EQ(Count(7), 0);
  EXPECT_EQ(Count(1), 240);
}

TEST_F(Holtek, WaitingForABootloaderThatNeverAppearsTakesFiveMinutesOfPolls) {
  Start(R"(,"never_appears":true)");
  EXPECT_EQ(Update(Record(file_)), DEVICELIB_ERR_FIRMWARE_FAILED);
  // Write returns the general failure code, while the status report carries the precise one.
  EXPECT_EQ(g_statuses.back(), std::pair(3u, DEVICELIB_ERR_NO_SUCH_DEVICE));
  // 3000 polls of 100 ms are 300 seconds.
  EXPECT_EQ(SleptMicros(100'000), 300'000'000);
  EXPECT_EQ(Count(1), 0);
}

struct FailureRow {
  // Becomes the test's name suffix, so it may hold only letters, digits and underscores and must
  // be unique in the table.
  const char* name;
  // Pasted into the scenario by Start, so it is empty or starts with a comma.
  std::string extra;
  Bytes file;
  uint32_t code;    // reported with status 3
  bool erased;      // an erase command was sent
  const char* says;  // logged as an error
};

class HoltekFailures : public Holtek, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(HoltekFailures, FailReportsItsCode) {
  const FailureRow& row = GetParam();
  Start(row.extra, row.file);
  EXPECT_EQ(Update(Record(file_)), DEVICELIB_ERR_FIRMWARE_FAILED);
  EXPECT_EQ(g_statuses.front(), std::pair(0u, 0u));
  EXPECT_EQ(g_statuses.back(), std::pair(3u, row.code));
  // Compares two booleans: the number of erases does not matter, only whether the chip was
  // touched. File errors must show up before the first erase.
  EXPECT_EQ(Count(1) > 0, row.erased);
  EXPECT_TRUE(Logged(row.says, LogLevel::kError)) << row.says;
}

// The valid file, for the rows whose failure comes from the simulated device.
Bytes Image() { return testing::HoltekFile(testing::CodeImage(200)); }

// The first six rows fail while the file is loaded, so nothing is erased; the last four fail in a
// chip step and share 0xBAD017EC. Sizes sit one past their limit: 32 × 1024 + 1 code bytes, 2049
// option bytes, and 15361 image bytes where 7680 user words hold 15360. Page numbers in messages
// count from 0, so the third page is page 2. The busy row uses 99, the value of kBusyPolls.
INSTANTIATE_TEST_SUITE_P(
    Table, HoltekFailures,
    ::testing::Values(
        FailureRow{"UnknownChip", "", testing::HoltekFile(testing::CodeImage(200), 0x9999),
                   DEVICELIB_ERR_FIRMWARE_FILE, false, "no chip 9999/3c4d"},
        FailureRow{"CodeOverThirtyTwoKiB", "", testing::HoltekFile(Bytes(32 * 1024 + 1, 1)),
                   DEVICELIB_ERR_FIRMWARE_FILE, false, "exceeds 32 KiB"},
        FailureRow{"OptionOverTwoKiB", "",
                   testing::HoltekFile(testing::CodeImage(200), testing::kChipId, testing::kChipSecondId, 512,
                                       testing::DataRecord(0x80000, Bytes(2049, 1))),
                   DEVICELIB_ERR_FIRMWARE_FILE, false, "option bytes 2 KiB"},
        FailureRow{"RecordShorterThanItsAddress", "",
                   testing::HoltekFile(testing::CodeImage(200), testing::kChipId, testing::kChipSecondId, 512,
                                       Bytes{0x65, 4, 0, 0, 0, 0, 0}),
                   DEVICELIB_ERR_FIRMWARE_FILE, false, "too short"},
        FailureRow{"RecordPastTheEnd", "",
                   testing::HoltekFile(testing::CodeImage(200), testing::kChipId, testing::kChipSecondId, 512,
                                       Bytes{0x65, 0xFF, 0, 0, 0}),
                   DEVICELIB_ERR_FIRMWARE_FILE, false, "runs past the end"},
        FailureRow{"ImageLargerThanTheChip", "", testing::HoltekFile(testing::CodeImage(15361)),
                   DEVICELIB_ERR_FIRMWARE_FILE, false, "does not fit the 8192 words"},
        FailureRow{"NotBlankOnThirdPage", R"(,"stuck_page":3)", Image(), 0xBAD017ECu, true,
                   "not blank at page 2"},
        FailureRow{"RefusedDataReport", R"(,"refuse_block":242)", Image(), 0xBAD017ECu, true,
                   "programming the code memory failed"},
        FailureRow{"StaysBusy", R"(,"busy":99)", Image(), 0xBAD017ECu, true, "stays busy"},
        FailureRow{"VerifyMismatch", R"(,"verify_mismatch":true)", Image(), 0xBAD017ECu, true,
                   "differs from the image at page 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Holtek, ABusyBitThatClearsInTimeOnlyDelaysTheWrite) {
  // One below the 99 of the StaysBusy row, so the two tests together pin the limit.
  Start(R"(,"busy":98)");
  EXPECT_EQ(Update(Record(file_)), 0u);
}

TEST_F(Holtek, ARecordWhosePathRunsPastTheChunkTouchesNothing) {
  Start();
  // This failure is returned as DEVICELIB_ERR_FIRMWARE_FILE, unlike the failures in the table, and
  // the status report has DEVICELIB_ERR_OPEN.
  EXPECT_EQ(Update(Record(file_, false)), DEVICELIB_ERR_FIRMWARE_FILE);
  EXPECT_EQ(g_statuses.back(), std::pair(3u, DEVICELIB_ERR_OPEN));
  // The path is checked before PrepareDevice, so not even the enter command goes out.
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Holtek, TheDescriptionFileIsASettingWithADefault) {
  Start();
  // Cleared first, so that a value from the environment of the test run cannot hide the default.
  unsetenv("ZEL_ISP_DESCRIPTION_FILE");
  ISPLib isp(lib_.hid(), nullptr);
  EXPECT_EQ(isp.DescriptionFile(), "/usr/local/share/D3000/EFORMAT.ini");
  // Set after the object was built: the variable is read at each call, not in the constructor.
  setenv("ZEL_ISP_DESCRIPTION_FILE", description_.c_str(), 1);
  EXPECT_EQ(isp.DescriptionFile(), description_);
  // Also keeps the setting from leaking into later tests of the process.
  unsetenv("ZEL_ISP_DESCRIPTION_FILE");
  isp.SetDescriptionFile("/nowhere/EFORMAT.ini");
  EXPECT_EQ(isp.DescriptionFile(), "/nowhere/EFORMAT.ini");
}

TEST_F(Holtek, AMissingDescriptionFileFailsTheLoadBeforeAnyErase) {
  Start();
  lib_.isp()->SetDescriptionFile(description_ + ".missing");
  EXPECT_EQ(Update(Record(file_)), DEVICELIB_ERR_FIRMWARE_FAILED);
  EXPECT_EQ(g_statuses.back(), std::pair(3u, DEVICELIB_ERR_FIRMWARE_FILE));
  EXPECT_EQ(Count(1), 0);
}

// ---------------------------------------------------------------- commands

// A port with no device behind it: no input ever, and information whose
// progress address never moves.
class SilentPort final : public isp::IspPort {
 public:
  bool Present(uint16_t, uint16_t) override { return true; }
  bool Open(uint16_t, uint16_t) override { return true; }
  void Close() override {}
  // Zero bytes read means that no report has arrived, so a reader keeps waiting until its own
  // limit.
  int ReadInput(uint8_t*, size_t) override { return 0; }
  bool Write(const uint8_t*, size_t) override { return true; }
  bool GetFeature(uint8_t* buffer, size_t length) override {
    // All zeros: the progress address stays 0 and the busy bit stays clear.
    std::fill(buffer, buffer + length, 0);
    return true;
  }
  // Every command is accepted, so a refusal seen in the tests below comes from the checks in ISP
  // and not from the device.
  bool SetFeature(const uint8_t*, size_t) override { return true; }
};

isp::LoadedFirmware Zx1000() {
  isp::LoadedFirmware firmware;
  Bytes file = testing::HoltekFile(testing::CodeImage(200));
  // EXPECT is used because ASSERT needs a function that returns void.
  EXPECT_EQ(isp::LoadFirmware(file, testing::kDescription, firmware), "");
  return firmware;
}

TEST(IspCommands, ReadsAndProcessingWaitsGiveUpAfterTenSeconds) {
  SilentPort port;
  testing::FakeClock clock;
  isp::HIDFunction function(port, clock);
  uint8_t buffer[65];
  EXPECT_FALSE(function.HT_ReadUSB(buffer, sizeof(buffer)));
  // 20 waits of 500 ms make up the 10 seconds.
  EXPECT_EQ(clock.sleeps(), std::vector<int64_t>(20, 500'000));
  // Without this the second expectation would also count the 20 sleeps of the read.
  clock.ClearRecord();
  isp::ISP isp(function);
  uint8_t info[isp::kDeviceInfoSize];
  // The silent port reports address 0, so any target other than 0 is never reached.
  EXPECT_FALSE(isp.ProcessEnd(0x1234, info));
  // 1000 polls of kProcessEndPollMillis, 10 ms each, fill kProcessEndLimitMillis.
  EXPECT_EQ(clock.sleeps(), std::vector<int64_t>(1000, 10'000));
}

TEST(IspCommands, PagesOutsideTheChipAndEmptyRangesAreRefused) {
  SilentPort port;
  testing::FakeClock clock;
  isp::HIDFunction function(port, clock);
  isp::ISP isp(function);
  isp.SetFirmware(Zx1000());
  // 7680 user words in 240 pages are 32 words a page.
  EXPECT_EQ(isp.UserPages(), 240u);
  EXPECT_EQ(isp.EraseByPage(300, 1, 0), -1);
  // Pages count from 0, so 240 is the first one outside the chip.
  EXPECT_EQ(isp.EraseByPage(240, 1, 0), -1);
  EXPECT_EQ(isp.EraseByPage(0, 0, 0), -1);
  EXPECT_EQ(isp.EraseByPage(0, 1, 2), -1);
  EXPECT_EQ(isp.VerifyByPage(300, 1, 0), -1);
  EXPECT_EQ(isp.ExecuteProgramFrom(3), -1);
  // Only the first page has to lie inside the chip; from page 239 a count of 5 shrinks to 1.
  EXPECT_EQ(isp.EraseByPage(239, 5, 0), 0);  // cut to the pages left
}

}  // namespace isp_lib_test
}  // namespace devicelib

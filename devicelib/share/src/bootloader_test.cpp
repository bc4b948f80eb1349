// Firmware chunks of the driver protocol flashing a simulated device through
// the maker's bootloader, with a fake clock: the reports that reach the bus,
// the image the bootloader ends up holding, the status reports and the
// pauses and waits asked for.
#include "devicelib/share/src/bootloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "devicelib/share/src/device_lib.h"
#include "devicelib/share/src/hex.h"
#include "devicelib/share/src/testing_chunks.h"
#include "devicelib/share/src/testing_clock.h"
#include "devicelib/share/src/testing_driver_port.h"
#include "devicelib/sim/fake_hid_bus.h"

namespace devicelib {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Bytes;
using testing::MakeChunk;
using testing::PutU32;
using testing::RecordingDriverPort;

// Flashes a simulated device through the library's public Write call and checks what came of it.
// StartDevice writes an image file, loads a JSON device description into a fake bus and hands the
// bus to the library; Flash then wraps an update record in a chunk and sends it, so a start method
// has to run first. The results are read from three places: status reports collected in globals,
// the bus log of sent reports, and the fake clock's list of sleeps. The extended and generic
// fixtures reuse this path and replace the device description and the record layout.
constexpr uint32_t kMouse = 0x1702u * 65536 + 1 + 0xFFC0;
constexpr uint32_t kBoot = 0x1703u * 65536 + 1 + 0xFFC0;

// Globals, because the status callback is a plain function and its context argument already
// carries the status, which leaves no way to reach the fixture. StartDevice clears them, so one
// test does not see the reports of the test before it.
std::vector<std::pair<uint32_t, uint32_t>> g_statuses;  // (status, data)
std::vector<uint32_t> g_status_handles;

// Status 0 opens a procedure, 1 carries a percentage, 2 closes a success and 3 carries the failure
// code in `data`. The handle is kept apart from these pairs so that a test can check which device
// the report was made for.
void OnFirmware(DeviceInfo* record, void* context) {
  auto* status = static_cast<FirmwareFlashingContext*>(context);
  g_statuses.emplace_back(status->status, status->data);
  g_status_handles.push_back(record->_handle);
}

// A type 9/28 update record: normal and bootloader product ids, the path.
Bytes Record(const std::string& path, bool terminated = true) {
  // The two ids take 8 bytes and the path follows at once. Without the final zero the path has no
  // end inside the record, which is the case the unterminated form exists to produce.
  Bytes data;
  PutU32(data, 0x1702);
  PutU32(data, 0x1703);
  data.insert(data.end(), path.begin(), path.end());
  if (terminated) data.push_back(0);
  return data;
}

// One "set" entry of the bus log, decoded. Sizes seen in the tests are therefore one less than the
// report sizes in the header: a 515-byte block report shows up as 514.
struct Sent {
  std::string type;  // output, feature
  Bytes data;        // without the report id
};

class Flashing : public ::testing::Test {
 protected:
  // A mouse whose bootloader takes an image of `image_size` bytes.
  void Start(const std::string& bootloader_extra = "", uint32_t image_size = 1000) {
    // The description states an image size of 1000 whatever `image_size` is; the parameter sizes
    // the file alone, so passing 999 makes the two disagree. The extra text is appended last, and
    // rows that give `block_size` or `start` again repeat a key and depend on the later value
    // winning.
    StartDevice(R"({"location":1,"product":"0x1702","usages":[["0xffc0",1]],"input_size":33,"output_size":33,)"
                R"("bootloader":{"product":"0x1703","block_size":256,"image_size":1000,"start":"0x4000")" +
                    bootloader_extra + "}}",
                image_size);
  }
  // One device on the bus and an image file of `image_size` bytes.
  void StartDevice(const std::string& device, uint32_t image_size) {
    image_ = Bytes(image_size);
    // Byte i holds (7 + i) mod 256, so the value wraps to 0 at i = 249 and the pattern repeats
    // every 256 bytes. Blocks of 256 bytes thus look alike, and their order shows in the addresses
    // or offsets rather than in the content.
    std::iota(image_.begin(), image_.end(), uint8_t{7});
    // The process id keeps test processes that run at the same time from overwriting each other's
    // image.
    path_ = ::testing::TempDir() + "/zel_image_" + std::to_string(getpid()) + ".bin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a procedure opens the file.
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(image_.data()), image_.size());
    auto bus = std::make_unique<sim::FakeHidBus>();
    // Taken before ownership moves into the library below. The tests keep using this pointer to
    // read the log and the held image, so it is valid only while the library keeps the bus.
    bus_ = bus.get();
    ASSERT_EQ(bus->Load(R"({"devices":[)" + device + "]}", ""), "");
    lib_.Initialize(std::move(bus), std::make_unique<RecordingDriverPort>(port_state_));
    lib_.SetSequenceStopper([this](uint32_t handle) { stopped_.push_back(handle); });
    ASSERT_EQ(lib_.SetCallback(1, OnFirmware), 0u);
    g_statuses.clear();
    g_status_handles.clear();
  }
  void TearDown() override {
    lib_.SetCallback(1, nullptr);
    // The path is still empty when a test ended without calling a start method, and then there is
    // no file to remove.
    if (!path_.empty()) std::remove(path_.c_str());
  }
  // Returns the result of the chunk, which is not the code reported with status 3: an unreadable
  // image gives DEVICELIB_ERR_OPEN in the status but DEVICELIB_ERR_FIRMWARE_FILE here. The default
  // handle also suits the extended and generic fixtures, whose devices have the same normal
  // product and usage.
  uint32_t Flash(Bytes record, uint32_t type = 9, uint32_t handle = kMouse) {
    chunk_ = MakeChunk(type, record);
    return lib_.Write(handle, kProtocolDriver, chunk_.data(), static_cast<uint32_t>(chunk_.size()));
  }
  std::vector<Sent> SentReports() {
    std::vector<Sent> out;
    for (const std::string& line : bus_->LogLines()) {
      auto entry = nlohmann::json::parse(line);
      // Reads are logged too and are skipped; what remains keeps the order of the bus, which lets
      // tests index the first and second report.
      if (entry["op"] != "set") continue;
      out.push_back({entry["type"], *ParseHex(entry["data"].get<std::string>())});
    }
    return out;
  }
  // The set-address commands' addresses, in order.
  std::vector<uint32_t> Addresses() {
    std::vector<uint32_t> out;
    for (const Sent& sent : SentReports()) {
      // The address is stored low byte first, so 00 40 gives 0x4000. Only 16 bits are carried, and
      // higher address bits cannot be seen here.
      if (sent.type == "output" && sent.data.size() >= 4 && sent.data[0] == 0x24) {
        out.push_back(sent.data[2] | (sent.data[3] << 8));
      }
    }
    return out;
  }
  bool SentCommand(std::initializer_list<uint8_t> prefix) {
    for (const Sent& sent : SentReports()) {
      // Compares the prefix alone and ignores the rest of the report, so {0x01} matches any output
      // report that begins with 01. Feature reports do not count. Reports must be at least as long
      // as the prefix.
      if (sent.type == "output" && std::equal(prefix.begin(), prefix.end(), sent.data.begin())) return true;
    }
    return false;
  }
  int64_t SleptMicros(int64_t each) {
    int64_t total = 0;
    // Counts only sleeps of exactly this length, which picks one kind of pause out of the log. A
    // result of 0 means that no pause of that length was asked for, not that there were no pauses.
    for (int64_t s : clock_.sleeps()) total += s == each ? s : 0;
    return total;
  }
  bool Present(uint32_t handle) {
    // The interface list has to settle first, or the lookup could still see the device under the
    // identity it had before it switched modes.
    lib_.hid()->Settle();
    return lib_.hid()->FindByHandle(handle) != nullptr;
  }

  RecordingDriverPort::State port_state_;
  // Declared before the library, which is constructed with it and goes on using it: the clock must
  // exist first and be destroyed last.
  testing::FakeClock clock_;
  DeviceLib lib_{clock_};
  sim::FakeHidBus* bus_ = nullptr;
  Bytes image_;
  Bytes chunk_;
  std::string path_;
  std::vector<uint32_t> stopped_;
};

TEST_F(Flashing, AnImageGoesInBlocksAndTheDeviceReturnsHoldingIt) {
  Start();
  EXPECT_EQ(Flash(Record(path_)), 0u);
  EXPECT_THAT(stopped_, ElementsAre(kMouse));
  // Percentages are rounded down: after 256, 512, 768 and 1000 of 1000 bytes the quotients are
  // 25.6, 51.2, 76.8 and 100.
  EXPECT_THAT(g_statuses, ElementsAre(std::pair(0u, 0u), std::pair(1u, 25u), std::pair(1u, 51u),
                                      std::pair(1u, 76u), std::pair(1u, 100u), std::pair(2u, 0u)));
  // Every report carries the record of the device the chunk named, though
  // the device changed its identity meanwhile.
  for (uint32_t handle : g_status_handles) EXPECT_EQ(handle, kMouse);
  EXPECT_THAT(Addresses(), ElementsAre(0x4000, 0x4100, 0x4200, 0x4300));
  EXPECT_TRUE(SentCommand({0x02, 0x00, 0x10}));
  EXPECT_EQ(SleptMicros(5'000'000), 5'000'000);
  EXPECT_TRUE(Present(kMouse));
  EXPECT_FALSE(Present(kBoot));
  EXPECT_EQ(bus_->Image(1), image_);
  // Block reports are 515-byte feature reports (514 after the report id);
  // the last carries 232 image bytes then zeros.
  std::vector<Sent> blocks;
  for (const Sent& sent : SentReports()) {
    if (sent.type == "feature") blocks.push_back(sent);
  }
  ASSERT_EQ(blocks.size(), 4u);
  for (const Sent& block : blocks) EXPECT_EQ(block.data.size(), 514u);
  // Image bytes start at index 2, so the 514 bytes hold a 2-byte head and the 512-byte buffer of
  // kMaxBlockSize. The data of a shorter block begins at the same place.
  EXPECT_TRUE(std::equal(image_.begin() + 768, image_.end(), blocks[3].data.begin() + 2));
  EXPECT_EQ(blocks[3].data[2 + 232], 0);
}

TEST_F(Flashing, ADeviceAlreadyInItsBootloaderIsFlashedWithoutEnterCommandOrPause) {
  Start(R"(,"active":true)");
  // The chunk names the bootloader's own handle, since the device is not on the bus under its
  // normal one.
  EXPECT_EQ(Flash(Record(path_), 9, kBoot), 0u);
  EXPECT_FALSE(SentCommand({0x02, 0x00, 0x10}));
  EXPECT_EQ(SleptMicros(5'000'000), 0);
  EXPECT_EQ(g_statuses.back(), std::pair(2u, 0u));
  EXPECT_TRUE(Present(kMouse));  // it left for its normal mode
}

TEST_F(Flashing, FourByteFieldsSendTheLowSixteenAddressBits) {
  // The start lies just below a 64 KiB boundary so that the second block crosses it: 0x1FF80 +
  // 0x100 is 0x20080, which is sent as 0x0080.
  Start(R"(,"width":4,"start":"0x1FF80")");
  EXPECT_EQ(Flash(Record(path_), 28), 0u);
  EXPECT_THAT(Addresses(), ElementsAre(0xFF80, 0x0080, 0x0180, 0x0280));
  EXPECT_EQ(bus_->Image(1), image_);
}

TEST_F(Flashing, TheLegacyProcedurePausesInsteadOfReadingAcknowledgements) {
  // One wait lies below its minimum and one above. The erase asks for 100 ms and gets 700; a block
  // asks for 300 ms, more than the least 200, and keeps it, which makes 1200 ms over four blocks.
  Start(R"(,"erase_wait":100,"block_wait":300)");
  EXPECT_EQ(Flash(Record(path_), 19), 0u);
  EXPECT_THAT(g_statuses, ElementsAre(std::pair(0u, 0u), std::pair(1u, 25u), std::pair(1u, 51u),
                                      std::pair(1u, 76u), std::pair(1u, 100u), std::pair(2u, 0u)));
  EXPECT_EQ(SleptMicros(700'000), 700'000);  // the bootloader asked for only 100 ms
  EXPECT_EQ(SleptMicros(300'000), 4 * 300'000);
  EXPECT_THAT(Addresses(), ElementsAre(0x4000, 0x4100, 0x4200, 0x4300));
  EXPECT_EQ(bus_->Image(1), image_);
  EXPECT_TRUE(Present(kMouse));
}

TEST_F(Flashing, TheLegacyProcedureWaitsAtLeastTwoHundredMillisecondsAfterEachBlock) {
  Start(R"(,"refuse_block":3)");
  EXPECT_EQ(Flash(Record(path_), 19), DEVICELIB_ERR_FIRMWARE_FAILED);
  // Blocks 1 and 2 account for both pauses; the refused third block ends the procedure without
  // one.
  EXPECT_EQ(SleptMicros(200'000), 2 * 200'000);
  EXPECT_EQ(g_statuses.back(), std::pair(3u, DEVICELIB_ERR_FIRMWARE_FAILED));
  EXPECT_TRUE(Present(kMouse));
}

// `code` and `result` are separate because the status report and the return value of the chunk can
// differ, as in the row with the unterminated path. `erased` tells whether the old firmware was
// already given up when the failure came.
struct FailureRow {
  const char* name;
  std::string bootloader_extra;
  uint32_t image_size;   // of the file
  bool bad_path;         // the record's path does not end inside the chunk
  uint32_t code;         // reported with status 3
  uint32_t result;       // of the chunk
  bool erased;           // the erase command was sent
};

class FlashingFailures : public Flashing, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(FlashingFailures, FailReportsItsCodeAndLeavesNothingHalfDone) {
  const FailureRow& row = GetParam();
  Start(row.bootloader_extra, row.image_size);
  Bytes record = row.bad_path ? Record(path_, false) : Record(path_);
  EXPECT_EQ(Flash(record), row.result);
  ASSERT_FALSE(g_statuses.empty());
  // The opening report is expected even in rows that fail before the bootloader has answered, so a
  // listener sees a start before each failure in the table.
  EXPECT_EQ(g_statuses.front(), std::pair(0u, 0u));
  EXPECT_EQ(g_statuses.back(), std::pair(3u, row.code));
  EXPECT_EQ(SentCommand({0x23}), row.erased);
}

// The size rows sit one step past what is accepted: 999 bytes against 1000, and a block of 513
// against the 512-byte buffer. Only the last two rows get as far as the erase; the others must be
// refused while the old firmware is still intact. The lambda turns the row name into the test
// name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, FlashingFailures,
    ::testing::Values(
        FailureRow{"NeverAppears", R"(,"never_appears":true)", 1000, false, DEVICELIB_ERR_BOOTLOADER,
                   DEVICELIB_ERR_FIRMWARE_FAILED, false},
        FailureRow{"InformationRefused", R"(,"refuse_info":true)", 1000, false, DEVICELIB_ERR_MISSING_RECORD,
                   DEVICELIB_ERR_FIRMWARE_FAILED, false},
        FailureRow{"ImageSizeDiffers", "", 999, false, DEVICELIB_ERR_FIRMWARE_FAILED, DEVICELIB_ERR_FIRMWARE_FAILED,
                   false},
        FailureRow{"BlockSizeZero", R"(,"block_size":0)", 1000, false, DEVICELIB_ERR_FIRMWARE_FAILED,
                   DEVICELIB_ERR_FIRMWARE_FAILED, false},
        FailureRow{"BlockSizeOverTheBuffer", R"(,"block_size":513)", 1000, false, DEVICELIB_ERR_FIRMWARE_FAILED,
                   DEVICELIB_ERR_FIRMWARE_FAILED, false},
        FailureRow{"PathRunsPastTheChunk", "", 1000, true, DEVICELIB_ERR_OPEN, DEVICELIB_ERR_FIRMWARE_FILE, false},
        FailureRow{"EraseNeverAcknowledged", R"(,"no_erase_ack":true)", 1000, false, DEVICELIB_ERR_FIRMWARE_FAILED,
                   DEVICELIB_ERR_FIRMWARE_FAILED, true},
        FailureRow{"BlockRefused", R"(,"refuse_block":2)", 1000, false, DEVICELIB_ERR_FIRMWARE_FAILED,
                   DEVICELIB_ERR_FIRMWARE_FAILED, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Flashing, WaitsForTheBootloaderAreBoundedByFiveMinutesOfPolls) {
  Start(R"(,"never_appears":true)");
  EXPECT_EQ(Flash(Record(path_)), DEVICELIB_ERR_FIRMWARE_FAILED);
  // 3000 polls of 100 ms, after the five 100 ms retries of the mode query
  // the device in normal mode does not answer.
  EXPECT_EQ(SleptMicros(100'000), 300'000'000 + 5 * 100'000);
  EXPECT_TRUE(Present(kMouse));
}

TEST_F(Flashing, AFailedBlockStillSendsTheLeaveCommandAndTheDeviceReturns) {
  Start(R"(,"refuse_block":2)");
  EXPECT_EQ(Flash(Record(path_)), DEVICELIB_ERR_FIRMWARE_FAILED);
  EXPECT_TRUE(SentCommand({0x01}));
  EXPECT_TRUE(Present(kMouse));
  // Just one percentage appears, because progress is reported after a block is accepted and the
  // second one is refused.
  EXPECT_THAT(g_statuses, ElementsAre(std::pair(0u, 0u), std::pair(1u, 25u),
                                      std::pair(3u, DEVICELIB_ERR_FIRMWARE_FAILED)));
}

TEST_F(Flashing, ImagesThatAreNotRegularFilesAreRefusedAfterLeaving) {
  Start();
  // A folder exists and has a properly terminated path, so this gets past the record checks and
  // fails on the file itself. By then the device is in its bootloader, hence the leave command,
  // but nothing has been erased.
  std::string folder = ::testing::TempDir();
  EXPECT_EQ(Flash(Record(folder)), DEVICELIB_ERR_FIRMWARE_FILE);
  EXPECT_EQ(g_statuses.back(), std::pair(3u, DEVICELIB_ERR_OPEN));
  EXPECT_FALSE(SentCommand({0x23}));
  EXPECT_TRUE(SentCommand({0x01}));
  EXPECT_TRUE(Present(kMouse));
}

TEST_F(Flashing, AnUnknownHandleGetsNoStatusReport) {
  Start();
  // With no device behind the handle there is no device record to pass to the callback, so the
  // return value is the only sign of the failure. Running sequences are left alone as well.
  EXPECT_EQ(Flash(Record(path_), 9, 0x1234), DEVICELIB_ERR_NO_SUCH_DEVICE);
  EXPECT_TRUE(g_statuses.empty());
  EXPECT_TRUE(stopped_.empty());
}

// ---------------------------------------------------------------- extended

constexpr uint32_t kExtendedBoot = 0x1704u * 65536 + 2 + 0xFF01;

// A type 23 record: the normal and bootloader identities, their report
// sizes, the transfer size, the path.
Bytes ExtendedRecord(const std::string& path, uint32_t transfer = 64, uint32_t report = 64,
                     bool terminated = true) {
  Bytes data;
  // These 14 words take 56 bytes, which is kExtendedPathOffset; adding or dropping one would move
  // the path away from where it is read. `report` fills both sizes of the normal identity and the
  // first one of the bootloader.
  for (uint32_t word : {0x1702u, 0x1038u, 1u, 0xFFC0u, report, report, 0u, 0x1704u, 0x1038u, 2u, 0xFF01u, report,
                        transfer, 0u}) {
    PutU32(data, word);
  }
  data.insert(data.end(), path.begin(), path.end());
  if (terminated) data.push_back(0);
  return data;
}

class Extended : public Flashing {
 protected:
  // Unlike Start, this puts `image_size` into the description too, so file and bootloader agree.
  // The output size of 48 differs from the transfer size of 64 on purpose of telling the two
  // apart: the enter command shows as 47 bytes and later reports as 63.
  void StartExtended(const std::string& extra = "", uint32_t image_size = 1000) {
    StartDevice(R"({"location":1,"product":"0x1702","usages":[["0xffc0",1]],"output_size":48,)"
                R"("bootloader":{"kind":"extended","product":"0x1704","usage":2,"page":"0xff01",)"
                R"("report_size":64,"image_size":)" +
                    std::to_string(image_size) + extra + "}}",
                image_size);
  }
  // The block reports' offsets, as sent (hi, lo).
  std::vector<uint32_t> Offsets() {
    std::vector<uint32_t> out;
    for (const Sent& sent : SentReports()) {
      // The offset is sent high byte first, the reverse of the set-address command of the normal
      // procedure: 03 E0 is 992, the offset of the last block of a 1000-byte image.
      if (sent.type == "output" && sent.data[0] == 0x25) out.push_back(sent.data[2] * 256 + sent.data[3]);
    }
    return out;
  }
};

TEST_F(Extended, ThirtyTwoByteBlocksAreAcknowledgedAndTheDeviceReturnsHoldingTheImage) {
  StartExtended();
  EXPECT_EQ(Flash(ExtendedRecord(path_), 23), 0u);
  EXPECT_EQ(bus_->Image(1), image_);
  std::vector<uint32_t> offsets = Offsets();
  ASSERT_EQ(offsets.size(), 32u);  // 31 blocks of 32 and one of 8
  for (size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], i * 32);
  // The enter command goes at the device's output size; blocks at the
  // transfer size (each less its report id byte).
  std::vector<Sent> sent = SentReports();
  EXPECT_EQ(sent.front().data.size(), 47u);
  EXPECT_THAT(Bytes(sent.front().data.begin(), sent.front().data.begin() + 3), ElementsAre(0x02, 0x00, 0x10));
  EXPECT_EQ(sent[1].data.size(), 63u);
  // Leaving takes a different command here than in the normal procedure, which sends 01.
  EXPECT_TRUE(SentCommand({0x02, 0x00, 0x01}));
  // Each block is followed by its own 5 ms pause, the short last one included: 160 ms for 32
  // blocks.
  EXPECT_EQ(SleptMicros(5'000), 32 * 5'000);
  EXPECT_EQ(SleptMicros(5'000'000), 5'000'000);
  EXPECT_EQ(g_statuses.front(), std::pair(0u, 0u));
  EXPECT_EQ(g_statuses[1], std::pair(1u, 3u));  // 32 × 100 / 1000
  EXPECT_EQ(g_statuses[g_statuses.size() - 2], std::pair(1u, 100u));
  EXPECT_EQ(g_statuses.back(), std::pair(2u, 0u));
  EXPECT_TRUE(Present(kMouse));
  EXPECT_FALSE(Present(kExtendedBoot));
}

TEST_F(Extended, ABootloaderAlreadyPresentIsUsedWithoutEnterCommandOrPause) {
  StartExtended(R"(,"active":true)");
  EXPECT_EQ(Flash(ExtendedRecord(path_), 23, kExtendedBoot), 0u);
  EXPECT_FALSE(SentCommand({0x02, 0x00, 0x10}));
  EXPECT_EQ(SleptMicros(5'000'000), 0);
  EXPECT_EQ(bus_->Image(1), image_);
}

// `record` is a function rather than finished bytes because the image path is not known until the
// fixture has started, long after the table is built. The lambdas in the table capture nothing, so
// they convert to this plain pointer.
struct ExtendedRow {
  const char* name;
  std::string extra;
  Bytes (*record)(const std::string& path);
  uint32_t code;
  bool touched;  // any report reached the device
  bool left;     // the leave command was sent
};

class ExtendedFailures : public Extended, public ::testing::WithParamInterface<ExtendedRow> {};

TEST_P(ExtendedFailures, FailReportsItsCode) {
  const ExtendedRow& row = GetParam();
  StartExtended(row.extra);
  // The result follows from the code, so the rows need no column for it: a failed open gives the
  // file error and everything else in this table the general firmware failure.
  EXPECT_EQ(Flash(row.record(path_), 23), row.code == DEVICELIB_ERR_OPEN ? DEVICELIB_ERR_FIRMWARE_FILE
                                                                         : DEVICELIB_ERR_FIRMWARE_FAILED);
  EXPECT_EQ(g_statuses.back(), std::pair(3u, row.code));
  EXPECT_EQ(!SentReports().empty(), row.touched);
  EXPECT_EQ(SentCommand({0x02, 0x00, 0x01}), row.left);
  EXPECT_TRUE(Present(kMouse));
}

// The limits are tried just outside: a transfer of 1026 is one over kMaxExtendedReport, and 36 is
// one short of the 37 bytes that report id, head and a 32-byte block need. A 40-byte record ends
// before the path offset of 56. Rows with `touched` false must be refused before the device is
// sent anything; the missing bootloader gets an enter command but no leave command.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtendedFailures,
    ::testing::Values(
        ExtendedRow{"TransferOverTheLargestReport", "", [](const std::string& p) { return ExtendedRecord(p, 1026); },
                    DEVICELIB_ERR_BOOTLOADER, false, false},
        ExtendedRow{"TransferTooSmallForABlock", "", [](const std::string& p) { return ExtendedRecord(p, 36); },
                    DEVICELIB_ERR_BOOTLOADER, false, false},
        ExtendedRow{"ReportSizeOverTheLargest", "",
                    [](const std::string& p) { return ExtendedRecord(p, 64, 2000); }, DEVICELIB_ERR_BOOTLOADER,
                    false, false},
        ExtendedRow{"PathRunsPastTheChunk", "",
                    [](const std::string& p) { return ExtendedRecord(p, 64, 64, false); }, DEVICELIB_ERR_OPEN,
                    false, false},
        ExtendedRow{"RecordShorterThanItsFields", "", [](const std::string&) { return Bytes(40, 1); },
                    DEVICELIB_ERR_OPEN, false, false},
        ExtendedRow{"NotARegularFile", "",
                    [](const std::string&) { return ExtendedRecord(::testing::TempDir()); }, DEVICELIB_ERR_OPEN,
                    true, true},
        ExtendedRow{"NeverAppears", R"(,"never_appears":true)",
                    [](const std::string& p) { return ExtendedRecord(p); }, DEVICELIB_ERR_BOOTLOADER, true, false},
        ExtendedRow{"BadAcknowledgement", R"(,"bad_ack":true)",
                    [](const std::string& p) { return ExtendedRecord(p); }, DEVICELIB_ERR_FIRMWARE_FAILED, true,
                    true},
        ExtendedRow{"RefusedBlock", R"(,"refuse_block":3)", [](const std::string& p) { return ExtendedRecord(p); },
                    DEVICELIB_ERR_FIRMWARE_FAILED, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- generic

constexpr uint32_t kGenericBoot = 0xB007u * 65536 + 1 + 0xFFC0;

// A type 32 record: 8 unused bytes, the path in its 256-byte field, the
// slot id and the block size.
Bytes GenericRecord(const std::string& path, uint32_t slot = 5, uint32_t block = 256) {
  Bytes data(8, 0);
  data.insert(data.end(), path.begin(), path.end());
  // Padding the path to offset 264 also supplies its terminating zero, provided the path is
  // shorter than its 256-byte field. The two words after it bring the record to 272 bytes,
  // kGenericRecordSize.
  data.resize(kGenericSlotOffset, 0);
  PutU32(data, slot);
  PutU32(data, block);
  return data;
}

std::string Slot(uint32_t first, uint32_t largest, uint32_t id, uint32_t complement) {
  // The five numbers of one slot entry. An entry is valid when the last is the bitwise complement
  // of the id: for id 5 that is 0xFFFFFFFA.
  return fmt::format("{},{},0,{},{}", first, largest, id, complement);
}

class Generic : public Flashing {
 protected:
  // `largest` goes into each of the three entries, so a test that lowers it does not depend on
  // which entry is chosen.
  void StartGeneric(const std::string& extra = "", uint32_t image_size = 1000, uint32_t largest = 4096) {
    // Entry 1 is another slot, entry 2 has slot 5 with a wrong complement,
    // entry 3 is slot 5.
    std::string slots = Slot(0, largest, 7, ~7u) + "," + Slot(0, largest, 5, 5) + "," + Slot(0, largest, 5, ~5u);
    StartDevice(R"({"location":1,"product":"0x1702","usages":[["0xffc0",1]],"output_size":64,)"
                R"("bootloader":{"kind":"generic","product":"0xb007","slots":[)" +
                    slots + "]" + extra + "}}",
                image_size);
  }
  std::vector<Sent> Blocks() {
    std::vector<Sent> out;
    for (const Sent& sent : SentReports()) {
      // The type alone does not pick out a block here; the first byte is tested as well.
      if (sent.type == "feature" && sent.data[0] == 0x41) out.push_back(sent);
    }
    return out;
  }
};

TEST_F(Generic, BlocksGoIntoTheFirstSlotWhoseComplementMatches) {
  StartGeneric();
  EXPECT_EQ(Flash(GenericRecord(path_), 32), 0u);
  EXPECT_THAT(g_statuses, ElementsAre(std::pair(0u, 0u), std::pair(1u, 25u), std::pair(1u, 51u),
                                      std::pair(1u, 76u), std::pair(1u, 100u), std::pair(2u, 0u)));
  EXPECT_TRUE(SentCommand({0x02, 0x00, 0x10}));
  // The third byte is the entry's position in the table, counted from 1, and not the slot id: the
  // record asks for id 5, which is validly held by entry 3.
  EXPECT_TRUE(SentCommand({0x40, 0x00, 0x03}));
  EXPECT_TRUE(SentCommand({0x42, 0x00, 0x03}));
  EXPECT_TRUE(SentCommand({0x01}));
  std::vector<Sent> blocks = Blocks();
  ASSERT_EQ(blocks.size(), 4u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // One less than kGenericBlockReportSize. Offset and length are 4-byte fields at 4 and 8, and
    // the length stays 256 for the last block although only 232 image bytes are left, which is why
    // the bootloader ends up with 1024 bytes.
    EXPECT_EQ(blocks[i].data.size(), 524u);
    EXPECT_EQ(blocks[i].data[2], 3);
    EXPECT_EQ(LoadU32(blocks[i].data.data() + 4), i * 256);
    EXPECT_EQ(LoadU32(blocks[i].data.data() + 8), 256u);
  }
  // The last block is padded with zeros.
  Bytes held = bus_->Image(1);
  ASSERT_EQ(held.size(), 1024u);
  EXPECT_TRUE(std::equal(image_.begin(), image_.end(), held.begin()));
  EXPECT_TRUE(std::all_of(held.begin() + 1000, held.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(SleptMicros(100'000), 100'000);  // the pause before leaving
  EXPECT_TRUE(Present(kMouse));
}

TEST_F(Generic, ADeviceAlreadyInTheGenericBootloaderGetsNoEnterCommand) {
  StartGeneric(R"(,"active":true)");
  EXPECT_EQ(Flash(GenericRecord(path_), 32, kGenericBoot), 0u);
  EXPECT_FALSE(SentCommand({0x02, 0x00, 0x10}));
  EXPECT_FALSE(SentCommand({0x22}));
}

// `began` stands for the 0x40 command and `left` for the 0x01 command. Together they tell how far
// the procedure got and whether it still released the device.
struct GenericRow {
  const char* name;
  std::string extra;
  uint32_t slot;
  uint32_t block;
  uint32_t largest;
  uint32_t code;
  bool touched;  // any report reached the device
  bool began;
  bool left;
};

class GenericFailures : public Generic, public ::testing::WithParamInterface<GenericRow> {};

TEST_P(GenericFailures, FailReportsItsCode) {
  const GenericRow& row = GetParam();
  StartGeneric(row.extra, 1000, row.largest);
  EXPECT_EQ(Flash(GenericRecord(path_, row.slot, row.block), 32),
            row.code == DEVICELIB_ERR_OPEN ? DEVICELIB_ERR_FIRMWARE_FILE : DEVICELIB_ERR_FIRMWARE_FAILED);
  EXPECT_EQ(g_statuses.back(), std::pair(3u, row.code));
  EXPECT_EQ(!SentReports().empty(), row.touched);
  EXPECT_EQ(SentCommand({0x40}), row.began);
  EXPECT_EQ(SentCommand({0x01}), row.left);
}

// Block sizes of 0 and 513 are refused from the record alone, before any report. The missing slot
// and the 1000-byte image against a 999-byte slot are found only after the table is read, so the
// device must be told to leave but no transfer begins. Unlike the extended procedure, this one
// sends its leave command even when the bootloader does not appear.
INSTANTIATE_TEST_SUITE_P(
    Table, GenericFailures,
    ::testing::Values(
        GenericRow{"BlockSizeZero", "", 5, 0, 4096, DEVICELIB_ERR_OPEN, false, false, false},
        GenericRow{"BlockSizeOverTheBuffer", "", 5, 513, 4096, DEVICELIB_ERR_OPEN, false, false, false},
        GenericRow{"NoSlotMatches", "", 6, 256, 4096, DEVICELIB_ERR_MISSING_RECORD, true, false, true},
        GenericRow{"ImageOverTheSlot", "", 5, 256, 999, DEVICELIB_ERR_FIRMWARE_FAILED, true, false, true},
        GenericRow{"RefusedBlock", R"(,"refuse_block":2)", 5, 256, 4096, DEVICELIB_ERR_DRIVER_CALL, true, true,
                   true},
        GenericRow{"NeverAppears", R"(,"never_appears":true)", 5, 256, 4096, DEVICELIB_ERR_BOOTLOADER, true, false,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirmwareProgress, IsComputedInSixtyFourBitsAndNeverDividesByZero) {
  // No HID layer is needed, since the procedure called below fails before it would use one.
  ZELCmdLibBase base(nullptr);
  // The progress function is only stored by a procedure; one that fails at
  // once stores it too.
  std::vector<uint32_t> seen;
  Chunk empty;
  EXPECT_EQ(base.FlashFirmwareWithAddressSize(0, empty, [&](uint32_t p) { seen.push_back(p); }, 5),
            DEVICELIB_ERR_OPEN);
  // 2^32 × 100 / 2^33 is 50, though neither argument fits in 32 bits. The call with a total of 0
  // reports nothing, so three calls leave two values.
  base.NotifyFirmwareCallback(0x1'0000'0000ull, 0x2'0000'0000ull);
  base.NotifyFirmwareCallback(5, 0);
  base.NotifyFirmwareCallback(480, 960);
  EXPECT_THAT(seen, ElementsAre(50u, 50u));
}

}  // namespace
}  // namespace devicelib

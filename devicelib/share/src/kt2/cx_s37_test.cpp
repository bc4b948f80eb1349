// The S-record reader and the 2077x EEPROM patcher on a simulated chip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devicelib/share/inc/kt2/cx_audio_hid_dev.h"
#include "devicelib/share/inc/kt2/cx_patch.h"
#include "devicelib/share/src/kt2/testing_chips.h"

namespace devicelib::kt2 {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ChipBus;
using testing::ChipDevice;
using testing::EepromHex;
using testing::kChipHandle;
using testing::S3;

// Hands back the filled info even when the status is a failure, so a test can look at both. The
// bytes read stay in TheShadow(), where tests inspect them after the call.
uint32_t Check(const std::vector<std::string>& lines, S37FileInfo* info = nullptr) {
  S37FileInfo local{};
  local.size = sizeof(local);
  uint32_t status = HandleS37Records(0, "", &lines, &local, sizeof(local));
  if (info != nullptr) *info = local;
  return status;
}

// The valid line works out like this: count 09 covers four address bytes, four data bytes and the
// checksum, and 09+01+02+03+04 is 0x13, whose complement is EC. Letters may be in either case and
// one \n or \r\n ending is dropped, but a trailing space or a further \r is refused. Three bytes
// at 0xFFFFFFFD end exactly on 0xFFFFFFFF; from 0xFFFFFFFE the third would need a 33rd address
// bit.
TEST(S37ReaderTest, RecordLinesAreCheckedWhole) {
  struct Case {
    std::string line;
    uint32_t status;
  } cases[] = {
      {"S3090000000001020304EC", 0},
      {"s3090000000001020304EC", 0},
      {"S3090000000001020304ec", 0},
      {"S3090000000001020304EC\r\n", 0},
      {"S3090000000001020304EC\n", 0},
      {"S3090000000001020304ED", kCxMalformed},
      {"S3090000000001020304EC\r\n\r", kCxMalformed},
      {"S3090000000001020304EC ", kCxMalformed},
      {"", kCxMalformed},
      {"S1090000000001020304EC", kCxMalformed},
      {"S3040000000001020304EC", kCxMalformed},  // a count below 5
      {"S30900000000010203", kCxMalformed},      // short
      {"S30900000000010G0304EC", kCxMalformed},
      {"S7 anything goes", 0},
      {S3(0xFFFFFFFE, {1, 2, 3}), kCxMalformed},  // wraps past the top
      {S3(0xFFFFFFFD, {1, 2, 3}), 0},
      {std::string(525, 'S'), kCxMalformed},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters because one case is a line of 525.
    SCOPED_TRACE(c.line.substr(0, 40));
    EXPECT_EQ(Check({c.line}), c.status);
  }
  S37FileInfo info{};
  ASSERT_EQ(Check({"S3090000000001020304EC", "S70500000000FA"}, &info), 0u);
  EXPECT_THAT(std::vector<uint8_t>(TheShadow().image, TheShadow().image + 5), ElementsAre(1, 2, 3, 4, 0));
  EXPECT_EQ(info.s3_records, 1u);
  EXPECT_EQ(info.s7_records, 1u);
  EXPECT_EQ(info.data_bytes, 4u);
  // The highest address is inclusive: four bytes starting at 0 end at 3.
  EXPECT_EQ(info.highest_address, 3u);
}

// The record after the 600-character line is valid, so a count of 0 shows that the reader gives up
// at the long line instead of skipping to the next. A missing file and a path beyond PATH_MAX give
// the same open error.
TEST(S37ReaderTest, ALineTooLongForTheBufferStopsTheFile) {
  fs::path folder = testing::TempFolder();
  testing::WriteFile(folder / "long.s37", std::string(600, '0') + "\n" + S3(0x10, {9}) + "\n");
  S37FileInfo info{};
  info.size = sizeof(info);
  EXPECT_EQ(HandleS37Records(0, (folder / "long.s37").string(), nullptr, &info, sizeof(info)), kCxMalformed);
  EXPECT_EQ(info.s3_records, 0u);
  EXPECT_EQ(HandleS37Records(0, (folder / "missing.s37").string(), nullptr, &info, sizeof(info)), kCxFileOpen);
  EXPECT_EQ(HandleS37Records(0, std::string(PATH_MAX + 10, 'a'), nullptr, &info, sizeof(info)), kCxFileOpen);
  fs::remove_all(folder);
}

TEST(S37ReaderTest, LayoutComesFromTheMarkerThePatchMarkOrTheClosingRecord) {
  S37FileInfo info{};
  // 'L' where a header byte sits, and nothing that says the file is laid out.
  EXPECT_EQ(Check({S3(33, {'L'})}, &info), kCxLayoutMismatch);
  EXPECT_EQ(info.suspicious, 1u);
  // The same 'L' at 33 is accepted once another record settles the layout: the 13-byte marker at
  // address 2 gives code 1, 'P' at 20 gives 2, and a CX3 record gives 3.
  std::vector<uint8_t> marker(kEepromImageMarker, kEepromImageMarker + 13);
  ASSERT_EQ(Check({S3(2, marker), S3(33, {'L'})}, &info), 0u);
  EXPECT_EQ(info.layout_code, 1);
  ASSERT_EQ(Check({S3(20, {'P'}), S3(33, {'L'})}, &info), 0u);
  EXPECT_EQ(info.layout_code, 2);
  ASSERT_EQ(Check({S3(33, {'L'}), S3(0x1000, {'C', 'X', '3'})}, &info), 0u);
  EXPECT_EQ(info.layout_code, 3);
  ASSERT_EQ(Check({S3(0x1000, {'C', 'X', '5'}), S3(0x1100, {1})}, &info), 0u);
  EXPECT_EQ(info.layout_code, 4);
  // Two bytes are not a closing record.
  EXPECT_EQ(Check({S3(33, {'L'}), S3(0x1000, {'C', 'X'})}, &info), kCxLayoutMismatch);
}

TEST(S37ReaderTest, CustomInformationExcusesTheSerialNumber) {
  S37FileInfo info{};
  // Bytes 56 and 57 hold the serial's address, low byte first, so 0x00, 0x01 means 0x100. The
  // first byte stored there, 10, is the serial's length.
  std::vector<std::string> lines = {S3(41, {'s', 1}), S3(56, {0x00, 0x01}), S3(0x100, {10, 3, 'A', 0, 0, 0})};
  ASSERT_EQ(Check(lines, &info), 0u);
  EXPECT_EQ(info.custom_flag, 1);
  EXPECT_EQ(info.custom_type, 's');
  EXPECT_EQ(info.serial_address, 0x100);
  EXPECT_EQ(info.serial_length, 10);
  EXPECT_EQ(TheShadow().range_count, 3u);
  EXPECT_TRUE(ShouldPartOfRangeBeIgnored(43, 1));
  // One excused byte is enough for a range to be ignored: 40 to 43 includes 43, while 44 to 55
  // misses it. The serial covers 0x100 to 0x109, so 0x10A is the first address outside it.
  EXPECT_TRUE(ShouldPartOfRangeBeIgnored(40, 4));
  EXPECT_FALSE(ShouldPartOfRangeBeIgnored(44, 12));
  EXPECT_TRUE(ShouldPartOfRangeBeIgnored(0x109, 1));
  EXPECT_FALSE(ShouldPartOfRangeBeIgnored(0x10A, 1));
}

// A chip whose EEPROM keeps its own serial number (byte 41 'S', 42 set, bit
// 0 of 43 set, serial string at 0x100).
nlohmann::json ChipWithSerial() {
  return {{"kind", "2077x"},
          {"size_code", 5},
          {"eeprom", EepromHex(8192, {{0, {'L', 5}}, {41, {'S', 1, 0x01}}, {56, {0x00, 0x01}}})}};
}

class PatchTest : public ::testing::Test {
 protected:
  void SetUp() override { folder = testing::TempFolder(); }
  void TearDown() override { fs::remove_all(folder); }
  // The file name is fixed, so a second call within one test replaces the first patch.
  std::string File(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    fs::path path = folder / "patch.s37";
    testing::WriteFile(path, text);
    return path.string();
  }
  fs::path folder;
};

TEST_F(PatchTest, AWriteSkipsTheExcusedBytes) {
  // The chip object is built on bus.hid, so the bus is declared first and destroyed last.
  ChipBus bus(ChipDevice(ChipWithSerial()));
  CxAudioHidDev2077x chip(*bus.hid, kChipHandle, kCxTypeCatp, 0, {});
  // Nine bytes from address 40 put 0xFE at 43, an excused byte. The chip's own 0x01 must survive
  // there while its neighbours on both sides change.
  std::string path = File({S3(40, {0x11, 's', 1, 0xFE, 0, 0, 0, 0, 0x22}), S3(56, {0x00, 0x01})});
  ASSERT_EQ(chip.EepromPatch(kPatchWrite, path, nullptr), 0u);
  std::vector<uint8_t> memory = bus.Memory();
  EXPECT_THAT(std::vector<uint8_t>(memory.begin() + 40, memory.begin() + 49),
              ElementsAre(0x11, 's', 1, 0x01, 0, 0, 0, 0, 0x22));
}

// A plain verify returns 0 even when bytes differ and leaves the count in the feedback; only a
// write combined with a verify turns a difference into an error. The simulated chip refuses to
// change 0x205, so after the write that one byte is left differing out of eight.
TEST_F(PatchTest, VerifyCountsDifferencesAndAWriteThatDoesNotTakeFails) {
  nlohmann::json spec = {{"kind", "2077x"}, {"size_code", 5}, {"stuck", 0x205},
                         {"eeprom", EepromHex(8192, {{0, {'L', 5}}})}};
  ChipBus bus(ChipDevice(spec));
  CxAudioHidDev2077x chip(*bus.hid, kChipHandle, kCxTypeCatp, 0, {});
  std::string path = File({S3(0x200, {1, 2, 3, 4, 5, 6, 7, 8})});
  MemopFeedback feedback{};
  feedback.record_size = sizeof(feedback);
  ASSERT_EQ(chip.EepromPatch(kPatchVerify, path, &feedback), 0u);
  EXPECT_EQ(feedback.mismatches, 8u);
  EXPECT_EQ(feedback.differences[0].address, 0x200u);
  EXPECT_EQ(feedback.differences[0].expected, 1);
  EXPECT_EQ(feedback.differences[0].actual, 0xFF);
  // This is the last address of the patch, 0x200 + 8 - 1, and not its byte count.
  EXPECT_EQ(feedback.requested, 0x207u);
  EXPECT_EQ(chip.EepromPatch(kPatchWrite | kPatchVerify, path, nullptr), kCxVerifyFailed);
  feedback = {};
  // The reset above also cleared the record size, so it is set again before the next call.
  feedback.record_size = sizeof(feedback);
  ASSERT_EQ(chip.EepromPatch(kPatchVerify, path, &feedback), 0u);
  EXPECT_EQ(feedback.mismatches, 1u);
  EXPECT_EQ(feedback.differences[0].address, 0x205u);
}

TEST_F(PatchTest, ProgressReachesThePatchCallback) {
  ChipBus bus(ChipDevice(ChipWithSerial()));
  CxAudioHidDev2077x chip(*bus.hid, kChipHandle, kCxTypeCatp, 0, {});
  std::vector<uint32_t> seen;
  chip.SetPatchCallbackRoutine(&seen, [](void* context, uint32_t progress, const MemopFeedback*) -> uint32_t {
    static_cast<std::vector<uint32_t>*>(context)->push_back(progress);
    // Progress is the running total of data bytes, and a nonzero return stops the patch. The
    // second record brings it to 6, so the third is never written and 0x220 keeps its 0xFF.
    return progress >= 6 ? 1 : 0;
  });
  std::string path = File({S3(0x200, {1, 2, 3}), S3(0x210, {4, 5, 6}), S3(0x220, {7})});
  EXPECT_EQ(chip.EepromPatch(kPatchWrite, path, nullptr), kCxStopped);
  EXPECT_THAT(seen, ElementsAre(3, 6));
  EXPECT_EQ(bus.Memory()[0x220], 0xFF);
}

TEST_F(PatchTest, SerialNumberIsWrittenInItsStoredSlot) {
  nlohmann::json spec = ChipWithSerial();
  // Adds a stored slot at 0x100, the address held in bytes 56 and 57, on top of what
  // ChipWithSerial sets up.
  spec["eeprom"] = EepromHex(8192, {{0, {'L', 5}}, {41, {'S', 1, 0x01}}, {56, {0x00, 0x01}}, {0x100, {14, 3}}});
  ChipBus bus(ChipDevice(spec));
  CxAudioHidDev2077x chip(*bus.hid, kChipHandle, kCxTypeCatp, 0, {});
  const uint32_t serial[] = {'A', 'B', 'C', 0};
  ASSERT_EQ(chip.EepromWriteSerialNumber(serial, sizeof(serial), ""), 0u);
  uint32_t back[8] = {};
  // The capacity here counts elements, whereas the write above takes its length in bytes.
  ASSERT_EQ(chip.EepromReadSerialNumber(back, 8), 0u);
  EXPECT_THAT(std::vector<uint32_t>(back, back + 4), ElementsAre('A', 'B', 'C', 0));
  EXPECT_EQ(bus.Memory()[43] & 1, 1);
  const uint32_t longer[] = {'A', 'B', 'C', 'D', 0};
  // Depends on the write above: the three-character serial is already stored when the
  // four-character one is refused.
  EXPECT_EQ(chip.EepromWriteSerialNumber(longer, sizeof(longer), ""), kCxSerialTooLong);
  const uint32_t bad[] = {'A', ',', 'C', 0};
  EXPECT_EQ(chip.EepromWriteSerialNumber(bad, sizeof(bad), ""), kCxBadSerial);
}

}  // namespace
}  // namespace devicelib::kt2

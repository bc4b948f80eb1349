// The chip classes against simulated chips on the simulated bus: the
// table-driven memory transport, detection, texts and bit fields.
#include <nlohmann/json.hpp>

#include "devicelib/share/inc/kt2/cx_audio_hid_dev.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devicelib/share/src/kt2/testing_chips.h"

namespace devicelib::kt2 {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::ChipBus;
using testing::ChipDevice;
using testing::EepromHex;
using testing::kChipHandle;

// A 2077x with a valid 8 KiB EEPROM header ('L', size code 5) that agrees
// with the size register.
nlohmann::json Chip2077x(const std::string& firmware = "00.15.00.00") {
  // Size code 5 stands for 1 << 13 = 8192 bytes, the length of this image, so a test can break the
  // agreement by changing size_code alone.
  return {{"kind", "2077x"},
          {"firmware", firmware},
          {"size_code", 5},
          {"eeprom", EepromHex(8192, {{0, {'L', 5}}})}};
}

// 00.14.FF.FF is the last version before 00.15, so the first two cases pin the boundary between
// new and patchable firmware. The third is neither and reports chip version 0. Without a patch in
// the EEPROM, patchable firmware moves one byte per report.
TEST(Chip2077xTest, FirmwareVersionChoosesTheFamilyAndTheTransferSize) {
  struct Case {
    const char* firmware;
    bool fresh;
    bool patchable;
    uint32_t chip_version;
    uint32_t per_report;
  } cases[] = {
      {"00.15.00.00", true, false, 0xB0, 32},
      {"00.14.FF.FF", false, true, 0xA1, 1},
      {"00.06.00.00", false, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firmware);
    ChipBus bus(ChipDevice(Chip2077x(c.firmware)));
    ASSERT_EQ(bus.problem, "");
    CxAudioHidDev2077x chip(*bus.hid, kChipHandle, kCxTypeCatp, 0, {});
    EXPECT_EQ(chip.configured(), 0u);
    EXPECT_EQ(chip.new_firmware(), c.fresh);
    EXPECT_EQ(chip.patchable_firmware(), c.patchable);
    // Starting from 99 shows that the getter really stores the 0 expected in the last case.
    uint32_t version = 99;
    EXPECT_EQ(chip.DeviceGetChipVersion(&version), 0u);
    EXPECT_EQ(version, c.chip_version);
    EXPECT_EQ(chip.memory_table()[kCxMemEeprom].per_report, c.per_report);
    char text[28];
    ASSERT_EQ(chip.DeviceGetFirmwareVersionString(text, sizeof(text)), 0u);
    EXPECT_STREQ(text, c.firmware);
    EXPECT_EQ(chip.EepromGetSize(), 8192);
    EXPECT_EQ(chip.PropertyGet(kPropEepromHeaderValid), 1);
  }
}

// Differs from the patchable case above by the 'P' entry at offset 20 of the EEPROM, which raises
// the transfer size from 1 to 32.
TEST(Chip2077xTest, PatchableFirmwareWithAPatchInEepromTakes32BytesPerReport) {
  nlohmann::json spec = Chip2077x("00.0A.00.00");
  spec["patch"] = "01-02-03";
  spec["eeprom"] = EepromHex(8192, {{0, {'L', 5}}, {20, {'P', 1, 0}}});
  ChipBus bus(ChipDevice(spec));
  CxAudioHidDev2077x chip(*bus.hid, kChipHandle, kCxTypeCatp, 0, {});
  EXPECT_TRUE(chip.patchable_firmware());
  EXPECT_EQ(chip.memory_table()[kCxMemEeprom].per_report, 32u);
  EXPECT_EQ(chip.PropertyGet(kPropPatchPresent), 1);
  // Eight characters and the terminator fill this buffer exactly.
  char patch[9];
  ASSERT_EQ(chip.DeviceGetPatchVersionString(patch, sizeof(patch)), 0u);
  EXPECT_STREQ(patch, "01-02-03");
}

// Register code 6 means 16384 bytes while the header's 5 means 8192. The firmware is 00.15, which
// would otherwise get 32 bytes per report.
TEST(Chip2077xTest, ASizeCodeTheFirmwareDisagreesWithKeepsOneBytePerReport) {
  nlohmann::json spec = Chip2077x();
  spec["size_code"] = 6;
  ChipBus bus(ChipDevice(spec));
  CxAudioHidDev2077x chip(*bus.hid, kChipHandle, kCxTypeCatp, 0, {});
  EXPECT_EQ(chip.PropertyGet(kPropEepromSizeAgrees), 0);
  EXPECT_EQ(chip.memory_table()[kCxMemEeprom].per_report, 1u);
}

// Length is the size of the caller's buffer and count the number of bytes wanted; the two
// directions treat a count larger than the buffer differently.
TEST(Chip2077xTest, ReadsAreCutToTheBufferAndWritesRepeatTheirSource) {
  ChipBus bus(ChipDevice(Chip2077x()));
  CxAudioHidDev2077x chip(*bus.hid, kChipHandle, kCxTypeCatp, 0, {});
  const uint8_t source[4] = {1, 2, 3, 4};
  ASSERT_EQ(chip.EepromWrite(100, 10, source, 4), 0u);
  std::vector<uint8_t> memory = bus.Memory();
  // Ten bytes from a source of four wrap round twice and end at 1, 2. The eleventh byte is still
  // 0xFF, so nothing was written past the count.
  EXPECT_THAT(std::vector<uint8_t>(memory.begin() + 100, memory.begin() + 111),
              ElementsAre(1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 0xFF));
  // The 0xEE bytes after the first four would reveal a read that followed the count of 10 instead
  // of the length of 4.
  uint8_t guarded[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  MemopFeedback feedback{};
  feedback.record_size = sizeof(feedback);
  ASSERT_EQ(chip.EepromRead(100, 10, guarded, 4, &feedback), 0u);
  EXPECT_THAT(guarded, ElementsAre(1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE));
  EXPECT_EQ(feedback.done, 4u);
  EXPECT_EQ(feedback.first_address, 100u);
  // The feedback covers the bytes really read: 100 + 4 - 1 = 103.
  EXPECT_EQ(feedback.last_address, 103u);
}

// Each request breaks one rule, and the count of set reports at the end proves that none of them
// reached the bus.
TEST(Chip2077xTest, BadRequestsFailBeforeAnyReport) {
  ChipBus bus(ChipDevice(Chip2077x()));
  CxAudioHidDev2077x chip(*bus.hid, kChipHandle, kCxTypeCatp, 0, {});
  // Taken after construction, so reports sent while configuring do not count.
  size_t before = bus.Sets().size();
  uint8_t byte = 0;
  EXPECT_EQ(chip.EepromWrite(0, 0, &byte, 1), kCxAccessDenied);
  // Two bytes from 0x1FFFF would reach 0x20000, which the next line shows is refused as a start as
  // well.
  EXPECT_EQ(chip.EepromWrite(0x1FFFF, 2, &byte, 1), kCxAddressRange);
  EXPECT_EQ(chip.EepromWrite(0x20000, 1, &byte, 1), kCxAddressRange);
  EXPECT_EQ(chip.EepromWrite(0, 1, nullptr, 1), kCxNullPointer);
  EXPECT_EQ(chip.EepromWrite(0, 1, &byte, 0), kCxZeroLength);
  EXPECT_EQ(chip.MemoryWrite(kCxMem2, 0, 0, 1, &byte, 1), kCxAccessDenied);  // read-only row
  EXPECT_EQ(chip.MemoryRead(5, 0, 0, 1, &byte, 1), kCxBadMemoryType);
  EXPECT_EQ(chip.MemoryOperation(2, 0, 0, 0, 1, &byte, 1, nullptr), kCxNotAllowed);
  EXPECT_EQ(bus.Sets().size(), before);
}

TEST(Chip2077xTest, RequestsFollowTheInterfaceReportSizes) {
  // A larger report is sent whole; a chunk that does not fit a smaller
  // report is refused instead of overrunning it.
  ChipBus large(ChipDevice(Chip2077x(), 128, 128));
  CxAudioHidDev2077x chip(*large.hid, kChipHandle, kCxTypeCatp, 0, {});
  uint8_t bytes[40] = {};
  ASSERT_EQ(chip.EepromRead(0, 40, bytes, 40), 0u);
  EXPECT_EQ(bytes[0], 'L');
  // Only 40 bytes were asked for, yet the report has the interface's full 128.
  EXPECT_EQ(large.Sets().back()["length"], 128);

  ChipBus small(ChipDevice(Chip2077x(), 16, 16));
  CxAudioHidDev2077x tiny(*small.hid, kChipHandle, kCxTypeCatp, 0, {});
  // Sixteen data bytes would fill the 16-byte report and leave no room for the request's own
  // fields.
  EXPECT_EQ(tiny.RegistersRead(0x1001, 16, bytes, 16), kCxBufferTooSmall);
}

// The steps build on each other: each field operation works on the value the previous one left in
// the register, so their order matters.
TEST(Chip2077xTest, BitFieldsReadModifyWrite) {
  ChipBus bus(ChipDevice(Chip2077x()));
  CxAudioHidDev2077x chip(*bus.hid, kChipHandle, kCxTypeCatp, 0, {});
  ASSERT_EQ(chip.RegisterWriteByte(0x2000, 0xA5), 0u);
  ASSERT_EQ(chip.RegisterWriteBitFieldInByte(0x2000, 1, 3, 6), 0u);
  uint8_t value = 0;
  ASSERT_EQ(chip.RegisterReadByte(0x2000, &value), 0u);
  EXPECT_EQ(value, 0xAD);  // 1010 0101 with bits 1-3 := 110
  uint32_t field = 0;
  ASSERT_EQ(chip.RegisterReadBitFieldInByte(0x2000, 2, 5, &field), 0u);
  // Bits 5 down to 2 of 1010 1101 are 1011, which is 0xB.
  EXPECT_EQ(field, 0xBu);
  ASSERT_EQ(chip.RegisterClearBit(0x2000, 7), 0u);
  ASSERT_EQ(chip.RegisterReadBit(0x2000, 7, &field), 0u);
  EXPECT_EQ(field, 0u);
  ASSERT_EQ(chip.RegisterWriteWord(0x2010, 0x1234), 0u);
  // Operation 1 writes: bits 8 to 11 of the two-byte value 0x1234 become F, giving 0x1F34 with the
  // other digits kept.
  uint32_t wide = 0xF;
  ASSERT_EQ(chip.RegisterBitFieldOperation(1, 0x2010, 2, 8, 11, &wide), 0u);
  uint16_t word = 0;
  ASSERT_EQ(chip.RegisterReadWord(0x2010, &word), 0u);
  EXPECT_EQ(word, 0x1F34);
  // Bits 1 to 3 hold at most 7, so 8 is refused instead of being cut.
  EXPECT_EQ(chip.RegisterWriteBitFieldInByte(0x2000, 1, 3, 8), kCxValueTooWide);
  // Bit 8 lies outside a one-byte register, and on the next line a width of three bytes is not
  // accepted.
  EXPECT_EQ(chip.RegisterReadBitFieldInByte(0x2000, 3, 8, &field), kCxBadRegister);
  EXPECT_EQ(chip.RegisterBitFieldOperation(0, 0x2000, 3, 0, 1, &field), kCxBadRegister);
  EXPECT_EQ(chip.RegisterBitFieldOperation(0, 0x2000, 1, 0, 1, nullptr), kCxNullPointer);
}

// Covers direct strings and strings reached through a stored pointer, with a guard element behind
// each short buffer.
TEST(Chip2077xTest, EepromStringsStayInsideTheCallersBuffer) {
  nlohmann::json spec = Chip2077x();
  // Bytes 32 and 33 hold 00 02, read low byte first as 0x200, where the text for the description
  // lies.
  spec["eeprom"] = EepromHex(8192, {{0, {'L', 5}}, {32, {0x00, 0x02}}, {0x200, {'H', 'e', 'a', 'd', 's', 'e', 't', 0}}});
  ChipBus bus(ChipDevice(spec));
  CxAudioHidDev2077x chip(*bus.hid, kChipHandle, kCxTypeCatp, 0, {});
  char small[5];
  std::memset(small, 'x', sizeof(small));
  // A size of 4 leaves three characters and the terminator; small[4] must keep its 'x'.
  ASSERT_EQ(chip.EepromReadAsciiString(0x200, small, 4), 0u);
  EXPECT_STREQ(small, "Hea");
  EXPECT_EQ(small[4], 'x');
  char description[16];
  ASSERT_EQ(chip.DeviceGetDescriptionString(description, sizeof(description)), 0u);
  EXPECT_STREQ(description, "Headset");
  // An address beyond the 8192 bytes of this EEPROM gives an empty string and success, not an
  // error.
  EXPECT_EQ(chip.EepromReadAsciiString(0xFFFF, description, sizeof(description)), 0u);
  EXPECT_STREQ(description, "");
  EXPECT_EQ(chip.EepromReadAsciiString(0x200, nullptr, 4), kCxNullPointer);
  EXPECT_EQ(chip.EepromReadAsciiString(0x200, description, 0), kCxZeroLength);

  // The string goes to 0x310 and its position to 0x300, so the read below needs only the pointer's
  // address.
  ASSERT_EQ(chip.EepromWriteUnicodeStringViaPointer(0x300, 0x310, U"SN-42"), 0u);
  uint32_t text[4];
  std::fill(std::begin(text), std::end(text), 0xABCDu);
  // The length counts elements, not bytes: two characters and the terminator fit, and the fourth
  // element keeps its mark.
  ASSERT_EQ(chip.EepromReadUnicodeStringViaPointer(0x300, text, 3), 0u);
  EXPECT_THAT(text, ElementsAre('S', 'N', 0, 0xABCDu));
  // A head that would pass 255 cannot be written.
  EXPECT_EQ(chip.EepromWriteUnicodeStringViaPointer(0x300, 0x310, std::u32string(64, U'x')), kCxBadArgument);
}

// Writes one register byte through the tunnel, checks the raw report, then reads the same byte
// back.
TEST(Chip2077xTest, TheI2CTunnelCarriesRegisterBytes) {
  ChipBus bus(ChipDevice(Chip2077x()));
  CxAudioHidDev2077x chip(*bus.hid, kChipHandle, kCxTypeCatp, 0, {});
  EXPECT_NE(chip.QueryInterface("icxaudiohiddevi2c"), nullptr);
  chip.Release();
  ASSERT_EQ(chip.I2CTunnelRegisterWriteByte(0x1A, 0x0203, 0x5C), 0u);
  std::vector<uint8_t> sent = *ParseHex(bus.Sets().back()["data"].get<std::string>());
  // The device address travels shifted left by one, 0x1A becoming 0x34, and the register 0x0203
  // goes high byte first.
  EXPECT_THAT(std::vector<uint8_t>(sent.begin(), sent.begin() + 6), ElementsAre(6, 1, 0x34, 0x02, 0x03, 0x5C));
  uint8_t value = 0;
  ASSERT_EQ(chip.I2CTunnelRegisterReadByte(0x1A, 0x0203, &value), 0u);
  EXPECT_EQ(value, 0x5C);
  uint8_t data[33];
  // A count of 33 is refused with the status that elsewhere reports a zero length.
  EXPECT_EQ(chip.I2CTunnelRead(0x1A, 0, data, 33), kCxZeroLength);
  EXPECT_EQ(chip.I2CTunnelRead(0x1A, 0, nullptr, 1), kCxNullPointer);
}

// Checks the raw request bytes of a read, then the write rules of the memory types: EEPROM
// refuses, registers and type 3 accept.
TEST(Chip20562Test, ModeZeroRequestsCarryTheirChecksumAndReadBack) {
  ChipBus bus(ChipDevice({{"kind", "20562"}, {"eeprom", EepromHex(0x2000, {{0x123, {0x5A}}})}}));
  ASSERT_EQ(bus.problem, "");
  CxAudioHidDevice chip(*bus.hid, kChipHandle);
  // The base class is set up by hand here: initialisation first, then the report sizes.
  ASSERT_EQ(chip.Initialize(kCxTypeCat, 0, {}), 0u);
  chip.LoadReportSizes();
  uint8_t byte = 0;
  ASSERT_EQ(chip.EepromRead(0x0123, 1, &byte, 1), 0u);
  EXPECT_EQ(byte, 0x5A);
  // The address 0x0123 is sent as 0x21 0x23, its high byte with 0x20 added. The complements sum to
  // 0x3B8, and the low byte 0xB8 is the checksum.
  std::vector<uint8_t> sent = *ParseHex(bus.Sets().back()["data"].get<std::string>());
  // ~0x21 + ~0x23 + ~0 + ~0 = 0xDE + 0xDC + 0xFF + 0xFF
  EXPECT_THAT(std::vector<uint8_t>(sent.begin(), sent.begin() + 6), ElementsAre(8, 0x21, 0x23, 0, 0, 0xB8));
  EXPECT_EQ(chip.EepromWrite(0x0123, 1, &byte, 1), kCxAccessDenied);
  // Registers are writable, and every write is read back.
  ASSERT_EQ(chip.RegisterWriteByte(0x0456, 0x77), 0u);
  EXPECT_EQ(chip.RegisterReadByte(0x0456, &byte), 0u);
  EXPECT_EQ(byte, 0x77);
  // Memory type 3 carries two bytes from byte 3.
  const uint8_t pair[2] = {0x12, 0x34};
  ASSERT_EQ(chip.MemoryWrite(kCxMem3, 0, 0x10, 2, pair, 2), 0u);
  uint8_t back[2] = {};
  ASSERT_EQ(chip.MemoryRead(kCxMem3, 0, 0x10, 2, back, 2), 0u);
  EXPECT_THAT(back, ElementsAre(0x12, 0x34));
}

// Probes the limits of the helpers, mostly with one value just inside and one just outside.
TEST(CxUtilsTest, SizesSerialsAndBuffers) {
  EXPECT_EQ(EepromSizeCode2Bytes(5), 8192u);
  // Code 23 is the highest accepted, so 24 gives 0.
  EXPECT_EQ(EepromSizeCode2Bytes(24), 0u);
  EXPECT_EQ(EepromSizeBytes2Code(8192), 5u);
  // Sizes below 256, the smallest a code can express, also give 0.
  EXPECT_EQ(EepromSizeBytes2Code(100), 0u);
  const uint32_t good[] = {'A', 'b', '1', 0};
  const uint32_t comma[] = {'A', ',', 0};
  EXPECT_TRUE(IsValidSerialNumberUnicode(good, 4));
  EXPECT_FALSE(IsValidSerialNumberUnicode(comma, 3));
  EXPECT_FALSE(IsValidSerialNumberUnicode(good, 0));
  // 63 characters are allowed, not counting the terminator; the next line has one too many.
  EXPECT_TRUE(IsValidSerialNumberAscii(std::string(63, 'x').c_str(), 64));
  EXPECT_FALSE(IsValidSerialNumberAscii(std::string(64, 'x').c_str(), 65));
  char buffer[4];
  EXPECT_EQ(CheckAndZeroBuffer(buffer, 4, 5), kCxBufferTooSmall);
  EXPECT_EQ(CheckAndZeroBuffer(nullptr, 4, 1), kCxNullPointer);
  // Four bytes hold three characters and the terminator, so the text is cut.
  DeviceCopyString(buffer, sizeof(buffer), "abcdef");
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(GetDeviceProperty(kCxTypeCatp, kPropEepromSizeRegister), 0x123B);
  EXPECT_EQ(GetDeviceProperty(5, 0), -1);
  EXPECT_EQ(GetDeviceProperty(kCxTypeCape, kPropPatchVersionRegister), 0);
}

}  // namespace
}  // namespace devicelib::kt2

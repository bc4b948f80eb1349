// The Holtek firmware file and chip-description file readers: what they
// take from well-formed files, and how they refuse malformed ones.
#include "devicelib/share/src/mem_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devicelib/share/src/testing_holtek.h"

namespace devicelib::isp {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

// The three-byte record must replace the 1100-byte code image, not be appended to it or placed at
// offset 0x100.
TEST(FirmwareFile, TakesTheLastCodeRecordTheOptionBytesAndIgnoresOtherAddresses) {
  Bytes extra = testing::DataRecord(0x100, Bytes{9, 8, 7});
  Bytes option = testing::DataRecord(kOptionAddress, Bytes{1, 2});
  // This address lies above kOptionAddress, so its ten bytes must show up in neither the code nor
  // the option bytes.
  Bytes other = testing::DataRecord(0x80000000u, Bytes(10, 5));
  extra.insert(extra.end(), option.begin(), option.end());
  extra.insert(extra.end(), other.begin(), other.end());
  extra.insert(extra.end(), {0x00, 0x13, 0x37});  // bytes that are no tag are skipped
  FirmwareImage image;
  ASSERT_EQ(ParseFirmwareFile(testing::HoltekFile(Bytes(1100, 4), 0x1234, 0x5678, 300, extra), image),
            FileProblem::kNone);
  EXPECT_THAT(image.code, ElementsAre(9, 8, 7));
  EXPECT_THAT(image.option, ElementsAre(1, 2));
  EXPECT_EQ(image.boot_words, 300u);
  EXPECT_TRUE(image.identified);
  EXPECT_EQ(image.id, 0x1234);
  EXPECT_EQ(image.second_id, 0x5678);
}

TEST(FirmwareFile, RefusesRecordsOutsideTheFileOrTooShortAndImagesTooLarge) {
  // Each malformed row breaks one rule. The data record of length 4 and the identification of
  // length 5 both fit their files exactly, so only the minimum lengths can refuse them. The 32 KiB
  // row sits right on the limit and must pass. The 0x88 row has 19 where the reader looks for 20,
  // so it is ignored, not refused. An empty file parses without a problem; it is LoadFirmware that
  // asks for an identification.
  struct Row {
    const char* name;
    Bytes file;
    FileProblem problem;
  } rows[] = {
      {"tag at the end", Bytes{0x65}, FileProblem::kMalformed},
      {"length past the end", Bytes{0x65, 10, 0, 0, 0, 0, 0, 1}, FileProblem::kMalformed},
      {"data record under 5", Bytes{0x65, 4, 0, 0, 0, 0, 0}, FileProblem::kMalformed},
      {"identification too short", Bytes{0xC0, 5, 0, 1, 2, 3, 4, 5}, FileProblem::kMalformed},
      {"code over 32 KiB", testing::DataRecord(0, Bytes(kMaxCodeBytes + 1, 0)), FileProblem::kTooLarge},
      {"option over 2 KiB", testing::DataRecord(kOptionAddress, Bytes(kMaxOptionBytes + 1, 0)),
       FileProblem::kTooLarge},
      {"code of 32 KiB", testing::DataRecord(0, Bytes(kMaxCodeBytes, 0)), FileProblem::kNone},
      {"bootloader record without size", Bytes{0x88, 5, 0, 0, 19, 0, 1, 2}, FileProblem::kNone},
      {"empty", Bytes{}, FileProblem::kNone},
  };
  for (const Row& row : rows) {
    FirmwareImage image;
    EXPECT_EQ(ParseFirmwareFile(row.file, image), row.problem) << row.name;
  }
}

TEST(Description, ReadsTheChipRowsLocksAndCheckRom) {
  Description description = ParseDescription(testing::kDescription);
  ASSERT_EQ(description.chips.size(), 2u);  // the malformed row is left out
  const ChipInfo* chip = FindChip(description, testing::kChipId, testing::kChipSecondId);
  // Stops the test here, as the next lines read through the pointer.
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->name, "ZX1000");
  EXPECT_EQ(chip->code_words, 0x2000u);
  EXPECT_EQ(chip->lock_position, 0x10u);
  EXPECT_EQ(chip->lock_mask, 4u);
  // The first id matches but the second does not, so no chip may be returned.
  EXPECT_EQ(FindChip(description, testing::kChipId, 0x3c4e), nullptr);
  PartialLock lock = LockInfoByName(description, "ZX1000");
  // The lock numbers are decimal even though the text form puts "0x" before them.
  EXPECT_THAT(lock.addresses, ElementsAre(12, 13));
  EXPECT_THAT(lock.masks, ElementsAre(3, 5));
  EXPECT_THAT(description.check_rom, ElementsAre(0x1f, 0x2e));
}

TEST(Description, CountsAreBoundedByTheLinesPresentAndTheTablesBySize) {
  // The count fits 32 bits, so it parses and is then cut to the 5 lines after it. Those include
  // the lock and check-ROM lines, which have enough commas to look like chip rows; they are
  // dropped because their second field is not a decimal number.
  std::string text = "[Body]\ncount=4000000000\nA=A,1,1,2,0,100,0,0,0,0,0,0,0,0\n[PARTIALLOCK]\nA=";
  // 150 entries against a limit of 100, and below 20 check-ROM values against a limit of 16.
  for (int i = 0; i < 150; ++i) text += "0x" + std::to_string(i) + ".1{x},";
  text += "\n[CheckRom]\nV=";
  for (int i = 0; i < 20; ++i) text += "1f,";
  Description description = ParseDescription(text);
  ASSERT_EQ(description.chips.size(), 1u);
  EXPECT_EQ(LockInfoByName(description, "A").addresses.size(), kMaxLockEntries);
  EXPECT_EQ(description.check_rom.size(), kMaxCheckRom);
  // A count line that is not a number gives no chips.
  EXPECT_TRUE(ParseDescription("[Body]\ncount=x\nA=A,1,1,2,0,100,0,0,0,0,0,0,0,0\n").chips.empty());
}

TEST(LoadFirmware, MatchesTheFileWithItsChipAndSetsThePageSize) {
  LoadedFirmware firmware;
  EXPECT_EQ(LoadFirmware(testing::HoltekFile(testing::CodeImage(100)), testing::kDescription, firmware), "");
  // This chip has 0x2000 = 8192 words, the largest size that still gets pages of 32.
  EXPECT_EQ(firmware.page_words, 32u);
  EXPECT_EQ(firmware.chip.name, "ZX1000");
  EXPECT_EQ(firmware.lock.addresses.size(), 2u);
  // A chip of more than 8192 words has pages of 64.
  EXPECT_EQ(LoadFirmware(testing::HoltekFile(testing::CodeImage(100), 0x1a2c), testing::kDescription, firmware), "");
  EXPECT_EQ(firmware.page_words, 64u);
  // The record itself is well formed, so the load gets past parsing and fails only for want of a
  // 0xC0 record.
  Bytes no_identity = testing::DataRecord(0, Bytes(2000, 0));
  EXPECT_THAT(LoadFirmware(no_identity, testing::kDescription, firmware), ::testing::HasSubstr("identification"));
  EXPECT_THAT(LoadFirmware(testing::HoltekFile(Bytes(100, 1)), testing::kDescription, firmware),
              ::testing::HasSubstr("smaller than its bootloader"));
}

TEST(Checksum, IsTheSixteenBitSum) {
  // The sum 76500 does not fit 16 bits, so this covers the wrap to 10964.
  EXPECT_EQ(Checksum(Bytes(300, 0xFF)), static_cast<uint16_t>(300 * 0xFF));
  EXPECT_EQ(Checksum(Bytes{}), 0);
}

}  // namespace
}  // namespace devicelib::isp

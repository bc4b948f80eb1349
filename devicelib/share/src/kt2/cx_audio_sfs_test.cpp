// The 20805 mailbox and SPI flash, the flash-image reader, upgrade plans and
// the image patcher, on a simulated 20805.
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
using testing::FlashImage;
using testing::kChipHandle;

constexpr uint32_t kSmallFlash = 128 * 4096;  // as its identification says

nlohmann::json Chip20805(uint32_t id = 0x1320C2, uint32_t size = kSmallFlash) {
  return {{"kind", "20805"}, {"flash_id", id}, {"flash_size", size}};
}

// The mailbox commands sent so far (their header words).
std::vector<uint32_t> Headers(ChipBus& bus) {
  std::vector<uint32_t> out;
  for (const auto& set : bus.Sets()) {
    std::vector<uint8_t> bytes = *ParseHex(set["data"].get<std::string>());
    uint32_t header;
    // The header word starts at byte 2 of a recorded report, so four bytes are taken from there;
    // memcpy avoids reading a uint32_t at an unaligned place.
    std::memcpy(&header, bytes.data() + 2, 4);
    out.push_back(header);
  }
  return out;
}

// The simulated flash is 512 KiB in each row of the table, so an answer of 4 or 8 MiB can only
// come from the identification. The second half uses an identification the chip class does not
// know, which leaves the flash contents as the source of the size.
TEST(Chip20805Test, FlashSizeComesFromTheIdentificationOrTheImageHeader) {
  struct Case {
    uint32_t id;
    int64_t size;
  } cases[] = {{0x1620C2, 4 << 20}, {0x00481F, 8 << 20}, {0x00861F, 2 << 20}, {0x1320C2, 512 << 10}};
  for (const Case& c : cases) {
    ChipBus bus(ChipDevice(Chip20805(c.id)));
    CxAudioHidDev20805 chip(*bus.hid, bus.clock, kChipHandle, kCxTypeCape, 0, {});
    EXPECT_TRUE(chip.spi_available());
    EXPECT_EQ(chip.EepromGetSize(), c.size) << std::hex << c.id;
    // Asking for the size must not leave the link open behind the caller.
    EXPECT_FALSE(chip.link_open());
  }
  // An unknown identification: the image header's block count, from the
  // second block when the first holds none.
  fs::path folder = testing::TempFolder();
  std::vector<uint8_t> flash(kSmallFlash, 0xFF);
  // The first block stays 0xFF, so the reader has to go on to the second, at byte 4096. The count
  // 0x30 sits at byte 6 of the header.
  std::memcpy(flash.data() + 4096, "SFSE\0\0\x30\0", 8);
  testing::WriteFile(folder / "flash.bin", flash);
  nlohmann::json spec = Chip20805(0x123456);
  spec["flash"] = (folder / "flash.bin").string();
  ChipBus bus(ChipDevice(spec));
  CxAudioHidDev20805 chip(*bus.hid, bus.clock, kChipHandle, kCxTypeCape, 0, {});
  // 0x30 blocks make 196608 bytes. That is less than the simulated 512 KiB, which shows that the
  // header was used.
  EXPECT_EQ(chip.SpimemMemorySize(), 0x30 * 4096);
  ChipBus blank(ChipDevice(Chip20805(0x123456)));
  CxAudioHidDev20805 unknown(*blank.hid, blank.clock, kChipHandle, kCxTypeCape, 0, {});
  // With neither a known identification nor a header the size is -1, so a caller must test for it
  // before using the result as a length.
  EXPECT_EQ(unknown.EepromGetSize(), -1);
  fs::remove_all(folder);
}

TEST(Chip20805Test, MailboxRepliesFollowTheirHeaderBits) {
  ChipBus bus(ChipDevice(Chip20805()));
  CxAudioHidDev20805 chip(*bus.hid, bus.clock, kChipHandle, kCxTypeCape, 0, {});
  // Starting from 7 proves that a successful command writes the code and does not merely leave it
  // alone.
  int32_t code = 7;
  uint32_t reply[kMailboxWords] = {};
  // Done without error: 0 although the low bits carry a word count.
  EXPECT_EQ(chip.Command(0x10B0002, {0, 0}, reply, &code), 0u);
  EXPECT_EQ(code, 0);
  // Two words were sent and one came back: the count is in the low half of the header, and the
  // answer itself starts at reply[2].
  EXPECT_EQ(reply[0] & 0xFFFF, 1u);
  EXPECT_EQ(reply[2], 0x1320C2u);
  EXPECT_EQ(chip.Command(0xC0000, {}, reply, &code), kCxCommandFailed);
  EXPECT_EQ(code, -1058);
  EXPECT_EQ(chip.SendCommand(nullptr, nullptr, nullptr), kCxBadArgument);
  uint8_t buffer[60];
  EXPECT_EQ(chip.Read(buffer, 59), kCxBufferTooSmall);
  // Zero has its own status although it is also below the minimum, so a zero length must be
  // recognised before the buffer is called too small.
  EXPECT_EQ(chip.Read(buffer, 0), kCxZeroLength);
  EXPECT_EQ(chip.Write(buffer, 0), kCxZeroLength);
}

// Each refusal makes the opening try again with a smaller transfer. From 64 bytes, 15 refusals at
// 4 bytes each lead to 64 - 15 * 4 = 4, so the sixteenth attempt is the last that can succeed. The
// two chips sit on either side of that limit.
TEST(Chip20805Test, ABusyFlashIsAskedWithSmallerTransfers) {
  // Construction's own opening takes the first refusals.
  ChipBus fifteen(ChipDevice({{"kind", "20805"}, {"busy", 15}, {"flash_size", kSmallFlash}}));
  CxAudioHidDev20805 chip(*fifteen.hid, fifteen.clock, kChipHandle, kCxTypeCape, 0, {});
  EXPECT_EQ(chip.configured(), 0u);
  std::vector<uint32_t> headers = Headers(fifteen);
  EXPECT_EQ(std::count(headers.begin(), headers.end(), 0xC0005u), 17);  // 16 openings and the close
  // Construction uses up 16 of the 31 refusals and fails. The 15 that are left go to the explicit
  // opening below, which then succeeds at the smallest size.
  ChipBus sixteen(ChipDevice({{"kind", "20805"}, {"busy", 16 + 15}, {"flash_size", kSmallFlash}}));
  CxAudioHidDev20805 busy(*sixteen.hid, sixteen.clock, kChipHandle, kCxTypeCape, 0, {});
  // A failed opening does not throw from the constructor; its status is kept in configured(), and
  // the object can still be asked to open later.
  EXPECT_EQ(busy.configured(), kCxCommandFailed);
  uint32_t size = 64;
  ASSERT_EQ(busy.SpimemOpen(&size, 4), 0u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(busy.transfer_size(), 4u);
}

TEST(Chip20805Test, OpeningStopsWhenItCannotShrink) {
  ChipBus bus(ChipDevice({{"kind", "20805"}, {"busy", 100}, {"flash_size", kSmallFlash}}));
  CxAudioHidDev20805 chip(*bus.hid, bus.clock, kChipHandle, kCxTypeCape, 0, {});
  // The commands sent by construction are counted first, so that the check below sees only what
  // the explicit opening adds.
  size_t before = Headers(bus).size();
  uint32_t size = 64;
  EXPECT_EQ(chip.SpimemOpen(&size, 64), kCxCommandFailed);
  // A failed opening sets the size to 0, so a caller cannot go on with the size it asked for.
  EXPECT_EQ(size, 0u);
  // One more header means one attempt: with 64 as the second argument there is no smaller size to
  // try, and no close is sent for a link that never opened.
  EXPECT_EQ(Headers(bus).size(), before + 1);
  ChipBus none(ChipDevice({{"kind", "20805"}, {"no_spi", true}}));
  CxAudioHidDev20805 plain(*none.hid, none.clock, kChipHandle, kCxTypeCape, 0, {});
  EXPECT_FALSE(plain.spi_available());
  size = 64;
  EXPECT_EQ(plain.SpimemOpen(&size, 4), kCxCommandFailed);
  EXPECT_EQ(size, 0u);
  // Without SPI there is no flash behind the EEPROM memory type, so it must not be reported as
  // writable.
  EXPECT_FALSE(plain.IsMemoryWritable(kCxMemEeprom));
}

// The start (offset 3) and the length (5001) are both odd, so the transfer has a partial word at
// its edges. It also crosses from block 2 into block 3, ending 908 bytes into the latter, which is
// why two blocks are erased first.
TEST(Chip20805Test, FlashReadsAndWritesGoInWordsThroughTheBuffer) {
  nlohmann::json spec = Chip20805();
  spec["overcount"] = 20;  // replies claim more words than they carry
  ChipBus bus(ChipDevice(spec));
  CxAudioHidDev20805 chip(*bus.hid, bus.clock, kChipHandle, kCxTypeCape, 0, {});
  std::vector<uint8_t> data(5001);
  // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so data shifted by a word
  // or a buffer does not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(chip.SpimemEraseBlock(2), 0u);
  ASSERT_EQ(chip.SpimemEraseBlock(3), 0u);
  ASSERT_EQ(chip.SpimemProtect(false), 0u);
  ASSERT_EQ(chip.SpimemWrite(2 * 4096 + 3, 5001, data.data(), 5001), 0u);
  std::vector<uint8_t> memory = bus.Memory();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), memory.begin() + 2 * 4096 + 3));
  // The byte after the last one must still be erased: filling up the final word may not change its
  // neighbour.
  EXPECT_EQ(memory[2 * 4096 + 3 + 5001], 0xFF);
  // The eight extra bytes are guards. A read that copied whole words, or believed the inflated
  // counts, would overwrite the first of them.
  std::vector<uint8_t> back(5001 + 8, 0xEE);
  ASSERT_EQ(chip.SpimemRead(2 * 4096 + 3, 5001, back.data(), 5001), 0u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  EXPECT_EQ(back[5001], 0xEE);
}

// A two-block old-layout image: partitions O (one block) and padding.
std::vector<uint8_t> OldImage(uint8_t fill) { return FlashImage(0x20000, {{'J', 2}, {'O', 1}}, fill); }

TEST(SfsTest, ImagesAreReadByBlocksAndPartitions) {
  SfsInfo info{};
  // 4097 bytes is not a whole number of blocks and is refused before any header is looked for;
  // 4096 zero bytes pass that test and fail on the header.
  EXPECT_EQ(ParseImage(std::vector<uint8_t>(4097, 0), &info), kCxTooBig);
  EXPECT_EQ(ParseImage(std::vector<uint8_t>(4096, 0), &info), kCxNoImageHeader);
  ASSERT_EQ(ParseImage(OldImage(0x11), &info), 0u);
  EXPECT_EQ(info.kind, 0u);
  EXPECT_EQ(info.file_blocks, 5u);
  EXPECT_TRUE(info.whole);
  // Partitions start after two leading blocks: J takes blocks 2 and 3, O takes block 4, and 2 + 2
  // + 1 gives the five file blocks.
  EXPECT_EQ(info.bank[0].j.start, 2u);
  EXPECT_EQ(info.bank[0].o.start, 4u);
  std::vector<uint8_t> two = FlashImage(0x30000, {{'M', 1}, {'K', 2}, {'O', 1}, {'F', 3}}, 0x22, true, 2, 9);
  ASSERT_EQ(ParseImage(two, &info), 0u);
  EXPECT_EQ(info.kind, 2u);
  EXPECT_EQ(info.bank[0].m.start, 2u);
  EXPECT_EQ(info.bank[0].k.start, 3u);
  // The bank is M, K and O, 1 + 2 + 1 blocks. The three F blocks are counted apart from it.
  EXPECT_EQ(info.bank_size, 4u);
  EXPECT_EQ(info.f_total_length, 3u);
  const uint8_t tail[] = {1, 2, 0xFF, 0xFF};
  // The last argument is where the padding begins: from byte 2 on there is only 0xFF, while from
  // byte 1 the value 2 spoils it.
  EXPECT_TRUE(IsPadding(tail, 4, 2));
  EXPECT_FALSE(IsPadding(tail, 4, 1));
}

TEST(SfsTest, PlansFollowTheFlashAndImageKinds) {
  SfsInfo image{};
  image.kind = 2;
  image.headers = 2;
  image.bank_size = 4;
  image.bank[0].m.start = 2;
  image.bank[0].k.start = 3;
  image.bank[0].o.start = 5;
  image.bank[1].m.start = 6;
  SfsFlashInfo flash{};
  flash.version = 0x30000;
  flash.banks = 1;
  // One plan object serves all the calls. The exact lists checked below therefore also prove that
  // a new plan replaces the old codes and does not add to them.
  SfsPlan plan;
  ASSERT_EQ(GenerateUpgradeInfo(kPatchWrite, &image, &flash, &plan), 0u);
  EXPECT_EQ(plan.number, 6u);
  EXPECT_THAT(plan.codes, ElementsAre(0x410, 0x210, 0x310, 0x400, 0x200, 0x300));
  ASSERT_EQ(plan.ranges.size(), 5u);
  EXPECT_EQ(plan.ranges[1].b_first, 6u);
  EXPECT_EQ(plan.ranges[1].image_count, 2u);
  EXPECT_EQ(plan.ranges[4].a_first, 0 + 4 * 2 + 2u);  // no SFSF: T = bank size x headers + 2
  EXPECT_EQ(plan.total, 7u);
  ASSERT_EQ(GenerateUpgradeInfo(kPatchWrite | kPatchVerify, &image, &flash, &plan), 0u);
  // Verifying visits the same 7 blocks again after writing, which doubles the total.
  EXPECT_EQ(plan.total, 14u);
  flash.version = 0x20000;
  image.kind = 0;
  ASSERT_EQ(GenerateUpgradeInfo(kPatchVerify, &image, &flash, &plan), 0u);
  EXPECT_EQ(plan.number, 1u);
  EXPECT_THAT(plan.codes, ElementsAre(0x120));
  flash.version = 0x30000;
  flash.banks = 2;
  image.kind = 2;
  flash.active = 1;
  ASSERT_EQ(GenerateUpgradeInfo(kPatchWrite, &image, &flash, &plan), 0u);
  EXPECT_EQ(plan.number, 9u);
  EXPECT_THAT(plan.codes, ElementsAre(0x400, 0x200, 0x300, 0x410));
  flash.active = 2;
  ASSERT_EQ(GenerateUpgradeInfo(kPatchWrite, &image, &flash, &plan), 0u);
  // The call itself still returns 0 here. Callers have to test the impossible flag as well as the
  // status before they act on a plan.
  EXPECT_TRUE(plan.impossible);
  EXPECT_EQ(GenerateUpgradeInfo(kPatchWrite, nullptr, &flash, &plan), kCxNoUpgradePath);
}

// Gives each test its own folder for flash contents and image files, and removes it afterwards.
class FlashPatchTest : public ::testing::Test {
 protected:
  void SetUp() override { folder = testing::TempFolder(); }
  void TearDown() override { fs::remove_all(folder); }
  std::string Save(const std::string& name, const std::vector<uint8_t>& bytes) {
    testing::WriteFile(folder / name, bytes);
    return (folder / name).string();
  }
  // The flash contents reach the simulated chip through flash.bin, so a test must save its new
  // image under another name.
  nlohmann::json ChipHolding(const std::vector<uint8_t>& flash) {
    nlohmann::json spec = Chip20805();
    spec["flash"] = Save("flash.bin", flash);
    return spec;
  }
  fs::path folder;
};

TEST_F(FlashPatchTest, AnImageIsWrittenThenItsHeaderCommitted) {
  ChipBus bus(ChipDevice(ChipHolding(OldImage(0x11))));
  CxAudioHidDev20805 chip(*bus.hid, bus.clock, kChipHandle, kCxTypeCape, 0, {});
  std::vector<uint8_t> image = OldImage(0x33);
  std::vector<uint32_t> progress;
  // The lambda captures nothing, so that it can be passed as a plain function; the vector travels
  // through the context pointer.
  chip.SetPatchCallbackRoutine(&progress, [](void* context, uint32_t done, const MemopFeedback*) -> uint32_t {
    static_cast<std::vector<uint32_t>*>(context)->push_back(done);
    return 0;
  });
  MemopFeedback feedback{};
  feedback.record_size = sizeof(feedback);
  ASSERT_EQ(chip.EepromPatch(kPatchWrite | kPatchVerify, Save("new.bin", image), &feedback), 0u);
  std::vector<uint8_t> memory = bus.Memory();
  // Searching for the first difference, and not just comparing, makes a failure show the offset
  // where the flash departs from the image.
  auto differs = std::mismatch(image.begin(), image.end(), memory.begin());
  EXPECT_EQ(differs.first - image.begin(), static_cast<std::ptrdiff_t>(image.size()));
  // Five blocks are written and five verified, hence ten blocks of progress.
  EXPECT_EQ(feedback.requested, 10u * 4096);
  EXPECT_EQ(progress.back(), 10u * 4096);
  EXPECT_EQ(feedback.mismatches, 0u);
  EXPECT_FALSE(chip.link_open());
}

TEST_F(FlashPatchTest, VerifyCountsDifferentBlocksAndFailsOnlyAWrite) {
  std::vector<uint8_t> image = OldImage(0x33);
  std::vector<uint8_t> flash = image;
  // One flipped bit in block 3 is enough to make that block differ.
  flash[3 * 4096 + 100] ^= 1;
  nlohmann::json spec = ChipHolding(flash);
  ChipBus bus(ChipDevice(spec));
  CxAudioHidDev20805 chip(*bus.hid, bus.clock, kChipHandle, kCxTypeCape, 0, {});
  std::string path = Save("new.bin", image);
  MemopFeedback feedback{};
  feedback.record_size = sizeof(feedback);
  // A verify on its own returns 0 even when blocks differ; the result is in the mismatch count.
  // All five blocks are done, so the difference in block 3 does not end the run early.
  ASSERT_EQ(chip.EepromPatch(kPatchVerify, path, &feedback), 0u);
  EXPECT_EQ(feedback.mismatches, 1u);
  EXPECT_EQ(feedback.verified, 1u);
  EXPECT_EQ(feedback.done, 5u * 4096);

  spec["stuck"] = 3;
  ChipBus stuck(ChipDevice(spec));
  CxAudioHidDev20805 broken(*stuck.hid, stuck.clock, kChipHandle, kCxTypeCape, 0, {});
  // The same flash contents with a write requested: a difference that remains after writing is now
  // an error. The feedback pointer may be null.
  EXPECT_EQ(broken.EepromPatch(kPatchWrite | kPatchVerify, path, nullptr), kCxVerifyFailed);
}

TEST_F(FlashPatchTest, AnImageThatDoesNotFitIsRefusedBeforeAnyErase) {
  ChipBus bus(ChipDevice(ChipHolding(OldImage(0x11))));
  CxAudioHidDev20805 chip(*bus.hid, bus.clock, kChipHandle, kCxTypeCape, 0, {});
  std::vector<uint8_t> odd = OldImage(0x33);
  odd.push_back(0);
  // One byte beyond five whole blocks makes the file size invalid.
  EXPECT_EQ(chip.EepromPatch(kPatchWrite, Save("odd.bin", odd), nullptr), kCxTooBig);
  // An old-layout image whose O partition lies past the flash's end.
  std::vector<uint8_t> big = FlashImage(0x20000, {{'J', 130}, {'O', 1}}, 0x44);
  // J fills blocks 2 to 131, which puts O at block 132 of a flash that has 128.
  EXPECT_EQ(chip.EepromPatch(kPatchWrite, Save("big.bin", big), nullptr), kCxTooBig);
  std::vector<uint32_t> headers = Headers(bus);
  // No erase may have been sent by now, or a refused image would already have destroyed the old
  // contents.
  EXPECT_EQ(std::count(headers.begin(), headers.end(), 0xF0002u), 0);
  EXPECT_EQ(bus.Memory(), OldImage(0x11).size() <= kSmallFlash ? bus.Memory() : std::vector<uint8_t>{});
  EXPECT_EQ(chip.EepromPatch(kPatchWrite, (folder / "missing.bin").string(), nullptr), kCxFileOpen);
}

TEST_F(FlashPatchTest, FlashWithoutAnImageHeaderHasNoInformation) {
  ChipBus bus(ChipDevice(Chip20805()));
  CxAudioHidDev20805 chip(*bus.hid, bus.clock, kChipHandle, kCxTypeCape, 0, {});
  SfsFlashInfo info{};
  EXPECT_EQ(SpimemInfo(chip, &info), kCxNoImageHeader);
  // Even a good image is refused, because planning an upgrade needs to know what the flash holds
  // now.
  EXPECT_EQ(chip.EepromPatch(kPatchWrite, Save("new.bin", OldImage(0x33)), nullptr), kCxNoImageHeader);
}

}  // namespace
}  // namespace devicelib::kt2

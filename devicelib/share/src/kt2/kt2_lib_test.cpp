// Protocol 1 of the facade with the headset library, on simulated chips:
// firmware chunks with their status reports, raw mailbox commands, and the
// chip map across removals.
#include <nlohmann/json.hpp>

#include "devicelib/share/inc/kt2/kt2_lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devicelib/share/inc/kt2/cx_patch.h"
#include "devicelib/share/src/device_lib.h"
#include "devicelib/share/src/kt2/testing_chips.h"
#include "devicelib/share/src/testing_chunks.h"

namespace devicelib::kt2 {
namespace kt2_lib_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ChipDevice;
using testing::EepromHex;
using testing::kChipHandle;
using testing::kChipLocation;
using testing::S3;

// One firmware callback, copied out. In these tests status 0 is the start, 1 a progress step with
// its percentage in data, 2 the end, and 3 a failure with the error code in data.
struct Report {
  uint32_t handle;
  uint32_t status;
  uint32_t data;
};
// Shared by the whole process because OnFirmware is a plain function with no test object to reach;
// each new Protocol1 empties it.
std::vector<Report>& Reports() {
  static std::vector<Report> reports;
  return reports;
}
void OnFirmware(DeviceInfo* record, void* context) {
  auto* status = static_cast<FirmwareFlashingContext*>(context);
  Reports().push_back({record->_handle, status->status, status->data});
}

// Wires the real facade to a fake bus and sends it chunks as a caller would. Since the reports are
// shared, building a second instance discards what the first one collected.
class Protocol1 {
 public:
  explicit Protocol1(const std::string& devices, bool headset = true) {
    auto bus = std::make_unique<sim::FakeHidBus>();
    problem = bus->Load("{\"devices\":[" + devices + "]}", "");
    // Taken before the bus is moved into the library, which owns it from then on; the pointer is
    // good only while lib lives.
    bus_ = bus.get();
    if (headset) lib.SetHeadsetFactory(MakeKT2Lib);
    lib.Initialize(std::move(bus));
    lib.SetCallback(1, OnFirmware);
    // Done last, so reports from earlier tests or from the setup itself are not counted.
    Reports().clear();
  }
  uint32_t Run(uint32_t type, const std::vector<uint8_t>& data, bool read = false) {
    // Kept as a member because a command's reply is written into these same bytes and tests read
    // it from there.
    stream = devicelib::testing::MakeChunk(type, data);
    return read ? lib.Read(kChipHandle, kProtocolHeadset, stream.data(), static_cast<uint32_t>(stream.size()))
                : lib.Write(kChipHandle, kProtocolHeadset, stream.data(), static_cast<uint32_t>(stream.size()));
  }
  uint32_t RunPath(uint32_t type, const std::string& path, bool read = false) {
    // The chunk carries the path's bytes without a terminating zero.
    return Run(type, std::vector<uint8_t>(path.begin(), path.end()), read);
  }
  std::vector<uint32_t> Statuses() {
    std::vector<uint32_t> out;
    for (const Report& r : Reports()) out.push_back(r.status);
    return out;
  }

  std::string problem;
  // Declared before lib, which is built with a reference to it and must be destroyed first.
  devicelib::testing::FakeClock clock;
  DeviceLib lib{clock};
  sim::FakeHidBus* bus_ = nullptr;
  std::vector<uint8_t> stream;
};

nlohmann::json Chip2077x() {
  return {{"kind", "2077x"}, {"size_code", 5}, {"eeprom", EepromHex(8192, {{0, {'L', 5}}})}};
}

class KT2LibTest : public ::testing::Test {
 protected:
  void SetUp() override { folder = testing::TempFolder(); }
  void TearDown() override { fs::remove_all(folder); }
  std::string Save(const std::string& name, const std::string& text) {
    testing::WriteFile(folder / name, text);
    return (folder / name).string();
  }
  fs::path folder;
};

// The two records hold four bytes each, so progress goes 4 * 100 / 8 = 50 and then 100, between
// one start and one finish report. The closing S7 line adds no data and no step.
TEST_F(KT2LibTest, APatchChunkWritesTheEepromWithProgress) {
  Protocol1 p(ChipDevice(Chip2077x()));
  ASSERT_EQ(p.problem, "");
  std::string path = Save("patch.s37", S3(0x100, {1, 2, 3, 4}) + "\n" + S3(0x200, {5, 6, 7, 8}) + "\nS70500000000FA\n");
  ASSERT_EQ(p.RunPath(22, path), 0u);
  std::vector<uint8_t> memory = p.bus_->ChipMemory(kChipLocation);
  EXPECT_THAT(std::vector<uint8_t>(memory.begin() + 0x100, memory.begin() + 0x104), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(std::vector<uint8_t>(memory.begin() + 0x200, memory.begin() + 0x204), ElementsAre(5, 6, 7, 8));
  EXPECT_THAT(p.Statuses(), ElementsAre(0, 1, 1, 2));
  EXPECT_EQ(Reports()[1].data, 50u);
  EXPECT_EQ(Reports()[2].data, 100u);
  EXPECT_EQ(Reports()[0].handle, kChipHandle);
  // The read bit verifies instead; the chip now matches.
  ASSERT_EQ(p.RunPath(22, path, true), 0u);
}

TEST_F(KT2LibTest, AFailedPatchReportsItsStatusAndAnswersTheFirmwareFailure) {
  Protocol1 p(ChipDevice(Chip2077x()));
  std::string path = Save("bad.s37", "S3090000000001020304ED\n");
  // The checksum should be EC. The file check refuses the line before any write, so the start
  // report is followed by the failure with no progress between them.
  EXPECT_EQ(p.RunPath(22, path), DEVICELIB_ERR_FIRMWARE_FAILED);
  EXPECT_THAT(p.Statuses(), ElementsAre(0, 3));
  EXPECT_EQ(Reports()[1].data, DEVICELIB_ERR_FIRMWARE_FAILED);
  EXPECT_EQ(p.RunPath(22, (folder / "missing.s37").string()), DEVICELIB_ERR_FIRMWARE_FAILED);
  // A path the system cannot name is refused, not cut to one it can.
  std::string longer = (folder / std::string(PATH_MAX, 'a')).string();
  EXPECT_EQ(p.RunPath(22, longer), DEVICELIB_ERR_FIRMWARE_FAILED);
}

TEST_F(KT2LibTest, FirmwarePathsStayBytes) {
  Protocol1 p(ChipDevice(Chip2077x()));
  // Neither name is ASCII; one is not even UTF-8.
  for (std::string name : {std::string("caf\xC3\xA9.s37"), std::string("caf\xE9.s37")}) {
    SCOPED_TRACE(name);
    std::string path = Save(name, S3(0x300, {0x42}) + "\n");
    ASSERT_EQ(p.RunPath(22, path), 0u);
    EXPECT_EQ(p.bus_->ChipMemory(kChipLocation)[0x300], 0x42);
  }
}

TEST_F(KT2LibTest, AnImageChunkWritesTheFlash) {
  // Both images have the same layout and differ in the last argument, so a write that did nothing
  // would be caught by the comparison below.
  std::vector<uint8_t> old_image = testing::FlashImage(0x20000, {{'J', 2}, {'O', 1}}, 0x11);
  testing::WriteFile(folder / "flash.bin", old_image);
  nlohmann::json chip = {{"kind", "20805"}, {"flash_id", 0x1320C2}, {"flash_size", 512 * 1024},
                         {"flash", (folder / "flash.bin").string()}};
  Protocol1 p(ChipDevice(chip));
  std::vector<uint8_t> image = testing::FlashImage(0x20000, {{'J', 2}, {'O', 1}}, 0x5A);
  testing::WriteFile(folder / "new.bin", image);
  ASSERT_EQ(p.RunPath(4, (folder / "new.bin").string()), 0u);
  std::vector<uint8_t> memory = p.bus_->ChipMemory(kChipLocation);
  // Compares only the length of the image; the simulated flash is larger, at 512 KiB.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));
  std::vector<uint32_t> statuses = p.Statuses();
  ASSERT_EQ(statuses.size(), 7u);  // started, five blocks, finished
  EXPECT_EQ(statuses.front(), 0u);
  EXPECT_EQ(statuses.back(), 2u);
  // Index 0 is the start and 1 to 5 are the blocks, so this is the last block.
  EXPECT_EQ(Reports()[5].data, 100u);
  EXPECT_TRUE(p.lib.hid() != nullptr);
}

TEST_F(KT2LibTest, RawCommandsNeedRoomForCommandAndReply) {
  Protocol1 p(ChipDevice({{"kind", "20805"}, {"flash_id", 0x1320C2}, {"flash_size", 512 * 1024}}));
  size_t before = p.bus_->LogLines().size();
  // One byte short of the smallest payload, which is 2 leading bytes plus the 60-byte mailbox. The
  // unchanged bus log shows that nothing was sent.
  EXPECT_EQ(p.Run(6, std::vector<uint8_t>(61, 0)), kKT2CommandFailed);
  EXPECT_EQ(p.bus_->LogLines().size(), before);
  std::vector<uint8_t> command(62, 0);
  const uint32_t words[] = {0x10B0002, 0xB32D2300, 0, 0};
  // The command starts at byte 2 of the payload; the rest of the 62 bytes stays zero.
  std::memcpy(command.data() + 2, words, sizeof(words));
  ASSERT_EQ(p.Run(6, command), 0u);
  uint32_t reply[3];
  // Skips the 8 bytes of chunk header and the 2 leading payload bytes. The third reply word is the
  // flash id given to the simulated chip.
  std::memcpy(reply, p.stream.data() + 8 + 2, sizeof(reply));
  EXPECT_EQ(reply[0], 0x80000001u);
  EXPECT_EQ(reply[2], 0x1320C2u);
  // A command the chip refuses.
  const uint32_t unknown[] = {0x7F0000, 0xB32D2300};
  // Replaces just the first two words. Replies land in p.stream and not in this vector, so the
  // remaining words are still zero.
  std::memcpy(command.data() + 2, unknown, sizeof(unknown));
  EXPECT_EQ(p.Run(6, command), kKT2CommandFailed);
  // Another type does nothing.
  EXPECT_EQ(p.Run(9, command), 0u);
  // Raw commands answer through the return value and the buffer, without firmware reports.
  EXPECT_TRUE(Reports().empty());
}

TEST_F(KT2LibTest, OnlyTheMakersRemovalsDropAChip) {
  Protocol1 p(ChipDevice(Chip2077x()));
  std::string path = Save("patch.s37", S3(0x100, {1}) + "\n");
  // A finished patch leaves its chip object in the library's map, which gives the removals below
  // something to drop.
  ASSERT_EQ(p.RunPath(22, path), 0u);
  // The library listens on the facade's HID layer; find it there.
  auto* headset = dynamic_cast<KT2Lib*>(p.lib.headset());
  ASSERT_NE(headset, nullptr);
  EXPECT_TRUE(headset->HasChip(kChipHandle));
  DeviceInfo other{};
  // Same handle but another vendor id, so only the vendor check in DeviceConnectionCallback can
  // keep the chip.
  other._vid = 0x046D;
  other._handle = kChipHandle;
  // A flag of 0 marks a removal.
  uint32_t gone = 0;
  p.lib.hid()->NotifyConnectionListeners(other, gone);
  EXPECT_TRUE(headset->HasChip(kChipHandle));
  ASSERT_EQ(p.bus_->Unplug(kChipLocation), "");
  // The map entry goes when the removal notice arrives, so this comes between the unplug and the
  // check.
  p.lib.hid()->Settle();
  EXPECT_FALSE(headset->HasChip(kChipHandle));
}

TEST(KT2LibAbsentTest, ProtocolOneNeedsTheLibraryAndTheDevice) {
  Protocol1 none(ChipDevice(Chip2077x()), false);
  EXPECT_EQ(none.RunPath(22, "/nowhere"), DEVICELIB_ERR_NO_HEADSET_LIBRARY);
  // Creating this instance clears the reports, so the final check covers the write to the unknown
  // handle: it is refused before even a start report.
  Protocol1 p(ChipDevice(Chip2077x()));
  std::vector<uint8_t> stream = devicelib::testing::MakeChunk(22, {'/', 'x'});
  EXPECT_EQ(p.lib.Write(0x1234, kProtocolHeadset, stream.data(), static_cast<uint32_t>(stream.size())),
            DEVICELIB_ERR_NO_SUCH_DEVICE);
  EXPECT_TRUE(Reports().empty());
}

}  // namespace kt2_lib_test
}  // namespace devicelib::kt2

// End to end: the real zelhid executable writes an S-record patch into a
// simulated 2077x and a flash image into a simulated 20805 through
// protocol-1 chunks; the chips' memories land in files the test reads.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/e2e/process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using ::testing::e2e::ReadFile;
using ::testing::e2e::WriteFile;

// Going through unsigned char keeps bytes from 0x80 up at two digits; a signed char would turn
// them into negative numbers.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// A write chunk of `type` carrying `data`, as hex.
std::string Chunk(uint32_t type, const std::string& data) {
  // The layout is a 4-byte type, a 4-byte size, the data, then zeros up to a multiple of four. The
  // size counts the data without the padding: 5 data bytes of type 22 give 16000000 05000000, the
  // 5 bytes and 3 zeros, 16 bytes in all.
  std::string bytes(8, '\0');
  uint32_t size = static_cast<uint32_t>(data.size());
  std::memcpy(bytes.data(), &type, 4);
  std::memcpy(bytes.data() + 4, &size, 4);
  bytes += data;
  while (bytes.size() % 4 != 0) bytes += '\0';
  return Hex(bytes);
}

// Builds one S-record with a 32-bit address. The count covers the 4 address bytes, the data and
// the checksum byte, hence size + 5. The checksum is the inverted low byte of the sum of count,
// address bytes and data. For address 0x180 and data 1, 2 the count is 7, the sum 0x8B and the
// checksum 0x74, giving S30700000180010274.
std::string S3(uint32_t address, const std::vector<uint8_t>& data) {
  uint32_t count = static_cast<uint32_t>(data.size()) + 5;
  uint32_t sum = count + (address >> 24) + ((address >> 16) & 0xFF) + ((address >> 8) & 0xFF) + (address & 0xFF);
  std::string line = fmt::format("S3{:02X}{:08X}", count, address);
  for (uint8_t byte : data) {
    line += fmt::format("{:02X}", byte);
    sum += byte;
  }
  return line + fmt::format("{:02X}\r\n", (~sum) & 0xFF);
}

class HeadsetE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zelhid-headset-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
    folder = mkdtemp(pattern.data());
    // The contents are given as hex digits: two set bytes and 8190 bytes of 0xff make 8192 bytes,
    // the size the dump is later checked for.
    std::string eeprom = "4c05" + std::string(2 * 8190, 'f');
    std::string scenario = R"({"log": "bus.log", "devices": [
      {"location": 1, "product": "0x12AA", "usages": [["0xffc0", 1]], "numbered": true,
       "chip": {"kind": "2077x", "size_code": 5, "eeprom": ")" + eeprom + R"(", "dump": "eeprom.bin"}},
      {"location": 2, "product": "0x12AB", "usages": [["0xffc0", 1]], "numbered": true,
       "chip": {"kind": "20805", "flash_id": "0x1320C2", "flash_size": 524288, "flash": "old.bin",
                "dump": "flash.bin"}}]})";
    WriteFile(folder / "scenario.json", scenario);
    WriteFile(folder / "old.bin", Image('\x11'));
  }
  void TearDown() override { fs::remove_all(folder); }

  // Header block, one empty block, partitions "SFSJ" (2 blocks) and "SFSO".
  static std::string Image(char fill) {
    std::string image(5 * 4096, fill);
    std::string header(64, '\0');
    // The explicit length of 8 is needed because the literal holds zero bytes, at which a plain C
    // string would end. The 5 in it matches the five 4096-byte blocks of the image.
    std::memcpy(header.data(), "SFSE\0\0\x05\0", 8);
    // Byte 18 is the third byte of the little-endian word at offset 16, so a 2 there reads as
    // 0x00020000.
    header[18] = 2;  // format version 0x20000
    // Each offset stands for a pair of bytes, so bytes 10 to 13 and 24 to 27 become 0xff.
    for (int at : {10, 12, 24, 26}) header[at] = header[at + 1] = '\xff';
    image.replace(0, 64, header);
    // The partitions start at blocks 2 and 4: "SFSJ" covers blocks 2 and 3, and "SFSO" covers
    // block 4, the last one. Bytes not set here keep `fill`, which is how the old and new images
    // differ.
    image.replace(2 * 4096, 6, std::string("SFSJ\x02\0", 6));
    image.replace(4 * 4096, 6, std::string("SFSO\x01\0", 6));
    return image;
  }

  ::testing::e2e::Outcome Send(const std::string& handle, const std::string& hex) {
    return ::testing::e2e::Run({::testing::e2e::Tool("zelhid"),
                                {"send", handle, "1", "write", hex},
                                {{"ZEL_HID_SCENARIO", (folder / "scenario.json").string()}},
                                folder,
                                "zelhid"});
  }

  fs::path folder;
};

// The patch holds 6 data bytes in two records, so progress is 4 of 6, 66 percent or 0x42, and then
// 100 percent or 0x64. The handle joins product 0x12AA with page 0xffc0 plus usage 1.
TEST_F(HeadsetE2e, APatchFileReachesTheChipsEeprom) {
  WriteFile(folder / "patch.s37", S3(0x100, {0xDE, 0xAD, 0xBE, 0xEF}) + S3(0x180, {1, 2}) + "S70500000000FA\r\n");
  ::testing::e2e::Outcome outcome = Send("0x12aaffc1", Chunk(22, (folder / "patch.s37").string()));
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  const std::string firmware = "firmware handle=0x12aaffc1 status ";
  EXPECT_THAT(outcome.out, HasSubstr(firmware + "0 data 0x00000000\n" + firmware + "1 data 0x00000042\n" + firmware +
                                     "1 data 0x00000064\n" + firmware + "2 data 0x00000000\nstatus 0x00000000\n"));
  std::string eeprom = ReadFile(folder / "eeprom.bin");
  ASSERT_EQ(eeprom.size(), 8192u);
  EXPECT_EQ(eeprom.substr(0x100, 4), "\xDE\xAD\xBE\xEF");
  // The third byte lies just past the second record and must still be 0xFF, which shows that
  // nothing beyond the given data was written.
  EXPECT_EQ(eeprom.substr(0x180, 3), std::string("\x01\x02\xFF", 3));
}

TEST_F(HeadsetE2e, AFailedPatchIsReportedAndAnswered) {
  // The count and data bytes sum to 0x13, so the right checksum would be 0xEC; the ED here makes
  // the record invalid. It is addressed to 0, so had it been written, the first four bytes checked
  // below would have changed.
  WriteFile(folder / "broken.s37", "S3090000000001020304ED\r\n");
  ::testing::e2e::Outcome outcome = Send("0x12aaffc1", Chunk(22, (folder / "broken.s37").string()));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_THAT(outcome.out, HasSubstr("firmware handle=0x12aaffc1 status 3 data 0xf1a5fa11\nstatus 0xf1a5fa11\n"));
  EXPECT_EQ(ReadFile(folder / "eeprom.bin").substr(0, 4), std::string("\x4c\x05\xff\xff", 4));
}

TEST_F(HeadsetE2e, AFlashImageReachesTheChipsFlash) {
  std::string image = Image('\x5a');
  WriteFile(folder / "new.bin", image);
  ::testing::e2e::Outcome outcome = Send("0x12abffc1", Chunk(4, (folder / "new.bin").string()));
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("firmware handle=0x12abffc1 status 0 data 0x00000000\n"));
  EXPECT_THAT(outcome.out, HasSubstr("firmware handle=0x12abffc1 status 1 data 0x00000064\n"
                                     "firmware handle=0x12abffc1 status 2 data 0x00000000\nstatus 0x00000000\n"));
  std::string flash = ReadFile(folder / "flash.bin");
  ASSERT_EQ(flash.size(), 524288u);
  EXPECT_EQ(flash.substr(0, image.size()), image);
  // The byte after the 20480-byte image must read 0xff, so the write ended where the image does.
  EXPECT_EQ(flash[image.size()], '\xff');
}

// A flash image cut at a block boundary holds a new header but not the
// partitions it announces: refused whole before the first erase, so the
// flash keeps its old image.
TEST_F(HeadsetE2e, ACutFlashImageIsRefusedBeforeTheFlashIsTouched) {
  const std::string old_image = Image('\x11');
  // 12288 bytes are three blocks, which cut "SFSJ" in half; 16384 bytes are four, which hold all
  // of "SFSJ" but nothing of "SFSO".
  for (std::size_t cut : {std::size_t{12288}, std::size_t{16384}}) {
    WriteFile(folder / "cut.bin", Image('\x5a').substr(0, cut));
    ::testing::e2e::Outcome outcome = Send("0x12abffc1", Chunk(4, (folder / "cut.bin").string()));
    EXPECT_EQ(outcome.status, 1) << cut << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("status 0xf1a5fa11\n")) << cut;
    std::string flash = ReadFile(folder / "flash.bin");
    // An empty dump is accepted as a flash that was left alone. When there is one, it must still
    // begin with the old image.
    if (!flash.empty()) {
      EXPECT_EQ(flash.substr(0, old_image.size()), old_image) << cut;
    }
  }
}

// A pipe named as a patch or image file would block the update for ever:
// only regular files are opened, and without waiting.
TEST_F(HeadsetE2e, AFirmwarePathThatIsNoRegularFileIsRefusedAtOnce) {
  // Nobody opens the other end of this pipe, so a plain blocking open for reading would wait
  // without end.
  const fs::path fifo = folder / "firmware.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    std::string handle;
    uint32_t chunk;
    std::string path;
  };
  // Both chunk types are tried with a pipe and with /dev/zero, which opens at once but has no end,
  // so reading it whole would never finish. The folder is a path that exists without being a file.
  const Row rows[] = {
      {"0x12abffc1", 4, fifo.string()},    // flash image, 20805
      {"0x12aaffc1", 22, fifo.string()},   // S-record patch, 2077x
      {"0x12abffc1", 4, "/dev/zero"},
      {"0x12aaffc1", 22, "/dev/zero"},
      {"0x12abffc1", 4, folder.string()},  // a folder
  };
  for (const Row& row : rows) {
    auto start = std::chrono::steady_clock::now();
    ::testing::e2e::Outcome outcome = Send(row.handle, Chunk(row.chunk, row.path));
    EXPECT_EQ(outcome.status, 1) << row.path << outcome.out << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("status 0xf1a5fa11\n")) << row.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << row.path;
  }
}

}  // namespace

/*
 * Table tests for the descriptor parser and the two sysfs text parsers, using literal inputs so
 * that no device is needed. Descriptors are written as hex text and decoded by `ParseHex` before
 * parsing.
 */
#include "devicelib/linux/report_descriptor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "devicelib/share/src/hex.h"

namespace devicelib::linux {
namespace {

// One descriptor with the summary expected from it; `input`, `output` and `feature` are the
// largest report sizes in bytes.
struct DescriptorRow {
  const char* name;
  const char* hex;
  std::vector<hid::UsagePair> pairs;
  uint32_t input, output, feature;
  bool numbered;
};

TEST(ParseReportDescriptor, Table) {
  // In the first row the vendor collection sets all three sizes: 63 data bytes plus the id make
  // 64, and 16 plus the id make 17. The mouse's 6 and the keyboard's 9 input bytes are smaller and
  // do not show. The unnumbered row has 64 data bytes and no id byte, so it also gives 64. In the
  // truncated row, A1 announces a data byte that is not there, so no collection is recorded.
  const DescriptorRow rows[] = {
      {"mouse, vendor and keyboard collections with report ids",
       // mouse, id 1: 5 buttons, 3 padding bits, two 16-bit axes
       "05 01 09 02 A1 01 85 01 09 01 A1 00 05 09 19 01 29 05 15 00 25 01 95 05 75 01 81 02 95 01 75 03 81 01"
       " 05 01 09 30 09 31 16 01 80 26 FF 7F 75 10 95 02 81 06 C0 C0"
       // vendor, id 2: 63-byte output and input, 16-byte feature
       " 06 C0 FF 09 01 A1 01 85 02 15 00 26 FF 00 75 08 95 3F 91 02 95 3F 81 02 95 10 B1 02 C0"
       // keyboard, id 3: 8 bytes of input
       " 05 01 09 06 A1 01 85 03 75 08 95 08 81 02 C0",
       {{1, 2}, {0xFFC0, 1}, {1, 6}}, 64, 64, 17, true},
      {"unnumbered vendor interface",
       "06 00 FF 09 01 A1 01 15 00 26 FF 00 75 08 95 40 81 02 95 40 91 02 C0", {{0xFF00, 1}}, 64, 64, 0, false},
      {"extended usage carries its page", "0B 01 00 0C 00 A1 01 C0", {{0x0C, 1}}, 0, 0, 0, false},
      {"extended vendor usage", "0B 01 00 C0 FF A1 01 C0", {{0xFFC0, 1}}, 0, 0, 0, false},
      {"push and pop restore the page", "05 01 A4 05 09 B4 09 02 A1 01 C0", {{1, 2}}, 0, 0, 0, false},
      {"long item skipped", "FE 02 00 AA BB 05 01 09 06 A1 01 C0", {{1, 6}}, 0, 0, 0, false},
      {"truncated item ends the parse", "05 01 09 02 A1", {}, 0, 0, 0, false},
      {"empty", "", {}, 0, 0, 0, false},
  };
  for (const DescriptorRow& row : rows) {
    // Names the row in any failure message, as all rows share the same checks.
    SCOPED_TRACE(row.name);
    auto bytes = ParseHex(row.hex);
    // Stops the test here if the hex is malformed, since `bytes` is dereferenced next.
    ASSERT_TRUE(bytes);
    DescriptorSummary summary = ParseReportDescriptor(bytes->data(), bytes->size());
    EXPECT_EQ(summary.usage_pairs, row.pairs);
    EXPECT_EQ(summary.max_input, row.input);
    EXPECT_EQ(summary.max_output, row.output);
    EXPECT_EQ(summary.max_feature, row.feature);
    EXPECT_EQ(summary.numbered_reports, row.numbered);
  }
}

TEST(LocationId, FromSysfsBusAndPortPath) {
  struct Row {
    const char* busnum;
    const char* devpath;
    std::optional<uint32_t> expected;
  };
  // Port 10 fits a nibble and shows as A; 17 is 0x11 and keeps 1. The refused rows cover a bus
  // above 255, text that is not a number, and empty parts, including the one between two dots.
  const Row rows[] = {
      {"1", "1", 0x01100000},
      {"3", "1.4.2", 0x03142000},
      {"2", "10", 0x02A00000},
      {"1", "17", 0x01100000},  // a port above 15 keeps its low nibble
      {"1", "1.2.3.4.5.6.7", 0x01123456},  // six levels at most
      {"255", "1", 0xFF100000},
      {"256", "1", std::nullopt},
      {"x", "1", std::nullopt},
      {"1", "", std::nullopt},
      {"1", "1..2", std::nullopt},
      {"1", "1.a", std::nullopt},
      {"", "1", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.busnum) + " " + row.devpath);
    EXPECT_EQ(LocationId(row.busnum, row.devpath), row.expected);
  }
}

// The numbers are hexadecimal and may have leading zeros. The refused texts lack the second colon,
// lack both, or hold a vendor that is not hex.
TEST(ParseHidId, Table) {
  auto usb = ParseHidId("0003:00001038:00001702");
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->bus, 3u);
  EXPECT_EQ(usb->vendor, 0x1038u);
  EXPECT_EQ(usb->product, 0x1702u);
  auto bluetooth = ParseHidId("0005:0000046D:0000B33C");
  ASSERT_TRUE(bluetooth);
  EXPECT_EQ(bluetooth->product, 0xB33Cu);
  EXPECT_FALSE(ParseHidId("0003:00001038"));
  EXPECT_FALSE(ParseHidId("bad"));
  EXPECT_FALSE(ParseHidId("0003:zz:1"));
}

}  // namespace
}  // namespace devicelib::linux

/*
 * Feeds whole descriptors to the parser and checks the fields, usages and errors that come out.
 * Two come from the standard descriptors; the others are written as raw item bytes, often by
 * repeating a small piece until a limit is reached or passed. Limits are tested from both sides,
 * the last accepted value and the first refused one. The final test reads bits from plain buffers
 * without parsing anything.
 */
#include "kext/kx/hid_descriptor.h"

#include <gtest/gtest.h>

#include <vector>

#include "kext/kx/standard_descriptors.h"

namespace kext::kx {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Repeat(const Bytes& part, int times) {
  Bytes all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// One 1-bit variable input field for keyboard usage 4.
const Bytes kOneKeyField = {0x05, 0x07, 0x09, 0x04, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02};

TEST(HidDescriptorTest, BootKeyboardHasAModifierBitmapAndAKeyArray) {
  base::Result<ReportDescriptor> parsed = ParseReportDescriptor(BootKeyboardDescriptor());
  ASSERT_TRUE(parsed.ok()) << parsed.error.message();
  const ReportDescriptor& d = parsed.value;
  EXPECT_FALSE(d.usesReportIds);
  // 8 modifier bits, 8 padding bits and 6 keys of 8 bits make 64. Padding yields no field but
  // still counts, which is why the keys start at bit 16.
  EXPECT_EQ(d.inputReportBits[0], 64u);
  ASSERT_EQ(d.fields.size(), 2u);  // the reserved byte is padding
  const InputField& modifiers = d.fields[0];
  EXPECT_FALSE(modifiers.isArray);
  EXPECT_EQ(modifiers.bitOffset, 0u);
  EXPECT_EQ(modifiers.bitSize, 1u);
  EXPECT_EQ(modifiers.count, 8u);
  EXPECT_EQ(d.UsageAt(modifiers, 0), MakeUsage(kPageKeyboard, 0xE0));
  EXPECT_EQ(d.UsageAt(modifiers, 7), MakeUsage(kPageKeyboard, 0xE7));
  const InputField& keys = d.fields[1];
  EXPECT_TRUE(keys.isArray);
  EXPECT_EQ(keys.bitOffset, 16u);
  EXPECT_EQ(keys.bitSize, 8u);
  EXPECT_EQ(keys.count, 6u);
  EXPECT_EQ(keys.logicalMaximum, 101);
  // Index and usage id agree here because the array's usages start at 0.
  EXPECT_EQ(d.UsageAt(keys, 4), MakeUsage(kPageKeyboard, 4));
  EXPECT_EQ(d.UsageAt(keys, 102), 0u);  // past the usages: none
  EXPECT_TRUE(d.HasInputReport(0));
  EXPECT_FALSE(d.HasInputReport(1));
}

TEST(HidDescriptorTest, MouseFieldsAreSignedAndRelative) {
  base::Result<ReportDescriptor> parsed = ParseReportDescriptor(EightByteMouseDescriptor());
  ASSERT_TRUE(parsed.ok()) << parsed.error.message();
  const ReportDescriptor& d = parsed.value;
  EXPECT_EQ(d.inputReportBits[0], 64u);
  ASSERT_EQ(d.fields.size(), 4u);
  EXPECT_EQ(d.fields[1].bitOffset, 8u);
  EXPECT_EQ(d.fields[1].bitSize, 16u);
  EXPECT_TRUE(d.fields[1].isSigned);
  EXPECT_TRUE(d.fields[1].isRelative);
  EXPECT_EQ(d.UsageAt(d.fields[1], 1), MakeUsage(kPageGenericDesktop, kUsageY));
  EXPECT_EQ(d.fields[3].bitOffset, 56u);
  EXPECT_EQ(d.UsageAt(d.fields[3], 0), MakeUsage(kPageGenericDesktop, kUsageWheel));
}

// Each case must fail for its own reason, so part of the message is compared too; a descriptor
// refused by some other rule would not pass.
TEST(HidDescriptorTest, MalformedDescriptorsAreRefused) {
  struct Case {
    const char* name;
    Bytes descriptor;
    const char* reason;
  };
  // In the length cases, 0x1001 values of 8 bits make 4097 bytes, one too many. In steps, one item
  // of 1024 values of 32 bits fills exactly 4096 bytes, so the second already fails; it is marked
  // constant, which shows that padding counts towards the limit.
  const Case cases[] = {
      {"one-byte item cut off", {0x05}, "runs past the end"},
      {"four-byte item cut off", {0x27, 0x01, 0x02}, "runs past the end"},
      {"long item cut off", {0xFE, 0x05, 0x00, 0x01}, "runs past the end"},
      {"long item header cut off", {0xFE, 0x05}, "runs past the end"},
      {"end without collection", {0xC0}, "end of collection"},
      {"report id 0", {0x85, 0x00}, "report id 0"},
      {"pop without push", {0xB4}, "pop without a push"},
      {"report too long", {0x75, 0x08, 0x96, 0x01, 0x10, 0x81, 0x02}, "longer than 4096 bytes"},
      {"report too long in steps", Repeat({0x75, 0x20, 0x96, 0x00, 0x04, 0x81, 0x01}, 9), "longer than 4096"},
      {"65 nested collections", Repeat({0xA1, 0x01}, 65), "deeper than 64"},
      {"257 fields", Repeat(kOneKeyField, 257), "more than 256 input fields"},
      {"33 pushes", Repeat({0xA4}, 33), "pushes"},
  };
  for (const Case& c : cases) {
    base::Result<ReportDescriptor> parsed = ParseReportDescriptor(c.descriptor);
    EXPECT_TRUE(parsed.error.failed()) << c.name;
    EXPECT_NE(parsed.error.message().find(c.reason), std::string::npos) << c.name << ": " << parsed.error.message();
  }
}

// The counterpart of the refusals: 64 open collections and 256 fields are still allowed, so an
// off-by-one in either check shows up here.
TEST(HidDescriptorTest, LimitsThemselvesAreAccepted) {
  Bytes deep = Concat({Repeat({0xA1, 0x01}, 64), kOneKeyField, Repeat({0xC0}, 64)});
  base::Result<ReportDescriptor> nested = ParseReportDescriptor(deep);
  ASSERT_TRUE(nested.ok()) << nested.error.message();
  base::Result<ReportDescriptor> wide = ParseReportDescriptor(Repeat(kOneKeyField, 256));
  ASSERT_TRUE(wide.ok()) << wide.error.message();
  EXPECT_EQ(wide.value.fields.size(), 256u);
  // Each earlier field took one bit of the same report, so the last of 256 starts at bit 255.
  EXPECT_EQ(wide.value.fields[255].bitOffset, 255u);
}

// The long item's length byte is 2, so five bytes are skipped in all; a wrong step would read its
// data as items. The page and size set after the push must be gone by the time the input item
// makes its field.
TEST(HidDescriptorTest, LongItemsAreSkippedAndPushPopRestoresTheGlobals) {
  Bytes descriptor = Concat({
      {0xFE, 0x02, 0x10, 0xAA, 0xBB},              // a long item
      {0x05, 0x07, 0x75, 0x08, 0x95, 0x01, 0xA4},  // keyboard page, 8 bits, push
      {0x75, 0x10, 0x05, 0x0C, 0xB4},              // 16 bits, consumer page, pop
      {0x09, 0x04, 0x81, 0x02},                    // usage 4, input
  });
  base::Result<ReportDescriptor> parsed = ParseReportDescriptor(descriptor);
  ASSERT_TRUE(parsed.ok()) << parsed.error.message();
  ASSERT_EQ(parsed.value.fields.size(), 1u);
  EXPECT_EQ(parsed.value.fields[0].bitSize, 8u);
  EXPECT_EQ(parsed.value.UsageAt(parsed.value.fields[0], 0), MakeUsage(kPageKeyboard, 4));
}

// Both fields keep their ranges in one shared list, so this also checks that the second field's
// indexes start from its own first range and not from the list's start.
TEST(HidDescriptorTest, UsagesResolveAsTheDescriptorSays) {
  Bytes descriptor = Concat({
      // Variable field of 4 values with two usages: the last stands for the rest.
      {0x05, 0x07, 0x09, 0x04, 0x09, 0x05, 0x75, 0x01, 0x95, 0x04, 0x81, 0x02},
      // Array with two ranges, one of them with its own page (4-byte usage).
      {0x19, 0x10, 0x29, 0x11, 0x1B, 0xE9, 0x00, 0x0C, 0x00, 0x2A, 0xEA, 0x00},
      {0x15, 0x00, 0x25, 0xFF, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00},
  });
  base::Result<ReportDescriptor> parsed = ParseReportDescriptor(descriptor);
  ASSERT_TRUE(parsed.ok()) << parsed.error.message();
  const ReportDescriptor& d = parsed.value;
  ASSERT_EQ(d.fields.size(), 2u);
  EXPECT_EQ(d.UsageAt(d.fields[0], 0), MakeUsage(kPageKeyboard, 4));
  EXPECT_EQ(d.UsageAt(d.fields[0], 3), MakeUsage(kPageKeyboard, 5));
  const InputField& array = d.fields[1];
  EXPECT_EQ(array.logicalMaximum, 255);  // 0xFF in one byte, with a minimum of 0
  EXPECT_FALSE(array.isSigned);
  // Usages 0x10 to 0x11 and 0xE9 to 0xEA, two each. The second maximum has only two bytes and
  // takes the consumer page from its minimum; under the keyboard page the range would run
  // backwards and be dropped.
  EXPECT_EQ(array.usageCount, 4u);
  EXPECT_EQ(d.UsageAt(array, 1), MakeUsage(kPageKeyboard, 0x11));
  EXPECT_EQ(d.UsageAt(array, 2), MakeUsage(kPageConsumer, 0xE9));
  EXPECT_EQ(d.UsageAt(array, 3), MakeUsage(kPageConsumer, 0xEA));
  // Unlike the variable field above, an array gives 0 past its last usage instead of repeating it.
  EXPECT_EQ(d.UsageAt(array, 4), 0u);
}

// Id 2 is declared before id 1, so the fields have to be reordered for each id to own one unbroken
// run.
TEST(HidDescriptorTest, ReportIdsGroupTheFields) {
  Bytes descriptor = Concat({
      {0x85, 0x02}, kOneKeyField,
      {0x85, 0x01}, kOneKeyField, kOneKeyField,
  });
  base::Result<ReportDescriptor> parsed = ParseReportDescriptor(descriptor);
  ASSERT_TRUE(parsed.ok()) << parsed.error.message();
  const ReportDescriptor& d = parsed.value;
  EXPECT_TRUE(d.usesReportIds);
  EXPECT_EQ(d.reportEnd[1] - d.reportBegin[1], 2);
  EXPECT_EQ(d.reportEnd[2] - d.reportBegin[2], 1);
  // Offsets count per report: the second field of report 1 starts at bit 1, whatever report 2 has
  // used.
  EXPECT_EQ(d.fields[d.reportBegin[1] + 1].bitOffset, 1u);
  EXPECT_FALSE(d.HasInputReport(3));
}

TEST(HidDescriptorTest, BitsAreReadLeastSignificantFirstAndMissingBitsAreZero) {
  const std::uint8_t report[] = {0xF0, 0x0F, 0xAA};
  // The bytes form 0xAA0FF0 with the first one lowest; shifted right by 4 and cut to 8 bits, that
  // is 0xFF, half from each of two bytes.
  EXPECT_EQ(ReadReportBits(report, 4, 8), 0xFFu);
  EXPECT_EQ(ReadReportBits(report, 0, 24), 0xAA0FF0u);
  EXPECT_EQ(ReadReportBits(report, 16, 16), 0xAAu);  // the upper byte is past the end
  // Bit 24 is the first one past three bytes, the closest start that lies wholly outside.
  EXPECT_EQ(ReadReportBits(report, 24, 32), 0u);
  EXPECT_EQ(ReadReportBits(report, 1000, 32), 0u);
  InputField signedField;
  // Twelve bits all set, 0xFFF, cross a byte boundary and must still be extended from bit 11.
  signedField.bitSize = 12;
  signedField.isSigned = true;
  const std::uint8_t negative[] = {0xFF, 0x0F};
  EXPECT_EQ(ReadFieldValue(negative, signedField, 0), -1);
}

}  // namespace
}  // namespace kext::kx

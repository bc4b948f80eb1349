/*
 * Holds the macro record to its three shapes: the ZELMacro value, the fixed-size bytes that Encode
 * writes and Decode reads, and the text that ToText writes and FromText reads. The tests go from
 * exact byte offsets to lossless round trips and then to refused input. Decode is held to the size
 * of the record but not to its step count, while ToText must refuse a count above 256.
 */
#include "kext/macro_record/macro_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kext::macro_record {
namespace {

// The multi-byte numbers differ in each byte, so a swapped byte order shows up, and -2 shows that
// a negative scroll is stored in two's complement.
ZELMacro Sample() {
  ZELMacro macro;
  macro.trigger = MakeTrigger(kTriggerKey, 7, 4, kPlayRepeatCount, 1, 0);
  macro.stepCount = 3;
  macro.steps[0] = MacroEvent{kStepKey, 7, 0x0105, 1};
  macro.steps[1] = MacroEvent{kStepDelay, 0, 0, 0x01020304};
  macro.steps[2] = MacroEvent{kStepScroll, 0, 0, static_cast<std::uint32_t>(-2)};
  return macro;
}

TEST(MacroRecordTest, BytesSitWhereTheLayoutSays) {
  RecordBytes bytes = Encode(Sample());
  // Trigger at 0: type, page, code (little-endian), reserved, mode, value.
  EXPECT_EQ((std::vector<int>(bytes.begin(), bytes.begin() + 8)), (std::vector<int>{2, 7, 4, 0, 0, 0, 5, 1}));
  // Count at 8.
  EXPECT_EQ((std::vector<int>(bytes.begin() + 8, bytes.begin() + 12)), (std::vector<int>{3, 0, 0, 0}));
  // Step i at 12 + 8i.
  EXPECT_EQ((std::vector<int>(bytes.begin() + 12, bytes.begin() + 20)), (std::vector<int>{2, 7, 5, 1, 1, 0, 0, 0}));
  EXPECT_EQ((std::vector<int>(bytes.begin() + 20, bytes.begin() + 28)), (std::vector<int>{4, 0, 0, 0, 4, 3, 2, 1}));
  EXPECT_EQ((std::vector<int>(bytes.begin() + 28, bytes.begin() + 36)),
            (std::vector<int>{1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
  // Three steps end at 12 + 8 * 3 = 36; the unused steps must come out as zeros.
  EXPECT_TRUE(std::all_of(bytes.begin() + 36, bytes.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(PlaybackMode(Sample().trigger), kPlayRepeatCount);
  EXPECT_EQ(TriggerValue(Sample().trigger), 1);
}

TEST(MacroRecordTest, BytesRoundTripExactly) {
  // Every byte different, the last step included, and a count beyond 256.
  RecordBytes bytes;
  // Bytes 8 to 11 become 0x3B, 0x42, 0x49 and 0x50, so the count reads as 0x5049423B, which Decode
  // must keep as it stands.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  base::Result<ZELMacro> decoded = Decode(bytes);
  ASSERT_TRUE(decoded.ok());
  EXPECT_GT(decoded.value.stepCount, kMaxSteps);
  EXPECT_EQ(decoded.value.steps[255].type, bytes[12 + 8 * 255]);
  EXPECT_EQ(Encode(decoded.value), bytes);
  EXPECT_EQ(Decode(Encode(Sample())).value, Sample());
}

TEST(MacroRecordTest, OnlyWholeRecordsDecode) {
  // One byte too few and one too many: Decode neither pads nor cuts its input.
  std::vector<std::uint8_t> shorter(kRecordSize - 1), longer(kRecordSize + 1);
  EXPECT_TRUE(Decode(shorter).error.failed());
  EXPECT_TRUE(Decode(longer).error.failed());
  EXPECT_TRUE(Decode(std::span<const std::uint8_t>()).error.failed());
}

TEST(MacroRecordTest, TextFormsRoundTrip) {
  // Each text is already in the form ToText writes, so it must come back letter for letter. The
  // generic step form serves what the named forms cannot express: "step 4 1 0 5" has the type of a
  // delay, but also a page, for which "delay 50" has no room.
  const char* texts[] = {
      "trigger key 4 press mode 0; key 7 5 1; delay 50; key 7 5 0",
      "trigger key 30 release page 12 mode 10; key-remap 12 233",
      "trigger button 2 press mode 9; buttons 1 1; repeat 3; button-remap 4",
      "trigger wheel -1 mode 0; scroll -3; command 42",
      "trigger type 7 page 1 code 513 reserved 9 mode 11 value 200; step 3 0 0 0; step 9 1 2 3",
      "command 17",
      "step 0 9 1 1; step 4 1 0 5",
      "",
  };
  for (const char* text : texts) {
    base::Result<ZELMacro> macro = FromText(text);
    ASSERT_TRUE(macro.ok()) << text << ": " << macro.error.message();
    base::Result<std::string> back = ToText(macro.value);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value, text);
    // And through the bytes.
    EXPECT_EQ(ToText(Decode(Encode(macro.value)).value).value, text);
  }
}

TEST(MacroRecordTest, TextGivesTheRecordItNames) {
  // Stray spaces, a closing semicolon and hexadecimal numbers are accepted. The trigger text gives
  // no page, and page 7 is filled in.
  base::Result<ZELMacro> macro = FromText("  trigger key 4 press;key 7 5 1 ; delay 0x32;  ");
  ASSERT_TRUE(macro.ok()) << macro.error.message();
  EXPECT_EQ(macro.value.trigger, MakeTrigger(kTriggerKey, 7, 4, 0, 1));
  EXPECT_EQ(macro.value.stepCount, 2u);
  EXPECT_EQ(macro.value.steps[1], (MacroEvent{kStepDelay, 0, 0, 50}));
  EXPECT_EQ(macro.value.steps[2], MacroEvent{});

  // The wheel value is one byte, so 255 and -1 are both 0xFF; ToText writes the signed reading.
  base::Result<ZELMacro> wheel = FromText("trigger wheel 255 mode 5");
  ASSERT_TRUE(wheel.ok());
  EXPECT_EQ(TriggerValue(wheel.value.trigger), 255);
  EXPECT_EQ(ToText(wheel.value).value, "trigger wheel -1 mode 5");
}

TEST(MacroRecordTest, BadTextIsRefusedWithItsStatement) {
  struct Row {
    std::string text;
    std::string reason;
  };
  std::string tooMany;
  for (int i = 0; i < 257; ++i) tooMany += "delay 1;";
  const Row rows[] = {
      {"key 7 5 1; trigger key 4 press", "statement 2: the trigger must come first"},
      {"jump 3", "unknown step \"jump\""},
      {"key 7 5", "key needs a value"},
      {"key 7 5 1 9", "unexpected \"9\""},
      {"key 256 5 1", "page 256 is not in 0 to 255"},
      {"delay 4294967296", "not in"},
      {"delay five", "is not a number"},
      {"trigger key 4 down", "expected press or release"},
      {"trigger key 4 press mode 1 mode 2", "given twice"},
      {"trigger key 4 press reserved 1", "unexpected \"reserved\""},
      {"trigger wheel -129", "not in -128 to 255"},
      {"trigger dance", "unknown trigger kind"},
      {tooMany, "more than 256 steps"},
  };
  for (const Row& row : rows) {
    base::Result<ZELMacro> macro = FromText(row.text);
    ASSERT_TRUE(macro.error.failed()) << row.text;
    EXPECT_NE(macro.error.message().find(row.reason), std::string::npos) << macro.error.message();
  }
  ZELMacro tooLong;
  // The record has room for 256 steps, so ToText must refuse this count instead of reading past
  // them.
  tooLong.stepCount = 257;
  EXPECT_TRUE(ToText(tooLong).error.failed());
}

}  // namespace
}  // namespace kext::macro_record

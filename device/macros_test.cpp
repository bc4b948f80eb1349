// The driver records byte for byte, without a device.
#include "device/macros.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace device {
namespace {

using utils::Bytes;

// Takes one binding through the same two calls a deployment needs, decoding and then serialising.
// A binding that does not decode records a test failure and gives empty bytes.
Bytes MacroChunk(const std::string& trigger, const std::string& options, const std::string& events, bool passthrough,
                 std::uint32_t type = kAddMacroChunk) {
  base::Result<Records> r = createSerializableMacros({{trigger, options, events, passthrough}}, type);
  EXPECT_TRUE(r.ok()) << r.error.message();
  return r.ok() ? utils::Serialize(r.value) : Bytes{};
}

// The command counterpart of MacroChunk: the 64-bit command id takes the place of the events text,
// and there is no chunk type to choose.
Bytes CommandChunk(const std::string& trigger, const std::string& options, std::int64_t id, bool passthrough) {
  base::Result<Records> r = createSerializableZelCommands({{trigger, options, id, passthrough}});
  EXPECT_TRUE(r.ok()) << r.error.message();
  return r.ok() ? utils::Serialize(r.value) : Bytes{};
}

// Bytes 8 to 15 of a chunk: the trigger.
Bytes TriggerOf(const Bytes& chunk) { return Bytes(chunk.begin() + 8, chunk.begin() + 16); }

// A press and a release of the same key. The timestamps are not zero, so the expected bytes can
// show that a record carries none of them.
constexpr const char* kKeys = R"([{"type":2,"page":7,"code":4,"extraData":1,"timestamp":100},)"
                              R"({"type":2,"page":7,"code":4,"extraData":0,"timestamp":150}])";

// The data size leaves out the 8 bytes of type and size: 8 for the trigger, 4 for the count and 4
// * 8 for the steps make 44. The step count includes the two appended steps, not just the two
// stored ones.
TEST(MacrosTest, RepeatCountMacroGetsDelayAndRepeatStepsAndModeFive) {
  Bytes chunk = MacroChunk(R"({"hidCode":4,"page":7,"type":2,"direction":1})",
                           R"({"type":1,"num_repeat":3,"repeat_delay":15})", kKeys, false);
  EXPECT_EQ(chunk, (Bytes{10, 0, 0, 0, 44, 0, 0, 0,        // type, data size
                          2, 7, 4, 0, 0, 0, 5, 1,          // trigger: key 4 page 7, mode 5, direction 1
                          4, 0, 0, 0,                      // four steps
                          2, 7, 4, 0, 1, 0, 0, 0,          // key down (no timestamp)
                          2, 7, 4, 0, 0, 0, 0, 0,          // key up
                          4, 0, 0, 0, 15, 0, 0, 0,         // delay 15
                          5, 0, 0, 0, 3, 0, 0, 0}));       // repeat 3
  // The same figure as SerializedSize gives for four steps: 20 + 8 * 4.
  EXPECT_EQ(chunk.size(), 52u);
}

// In the eight trigger bytes, byte 0 is the type, byte 1 the page, bytes 2 and 3 the code with the
// low byte first, byte 6 the playback mode and byte 7 the signed direction, so -1 shows as 0xFF.
// For type 0 the code is a mask with bit hidCode - 1 set: button 3 gives 4.
TEST(MacrosTest, TriggerModeAndDirectionRules) {
  struct Case {
    const char* trigger;
    int playback;
    bool passthrough;
    Bytes macro;    // trigger bytes of a macro record
    Bytes command;  // and of a command-binding record
  };
  // Each row holds one trigger with the bytes expected from both record kinds, since the two
  // follow different rules for playback types 1 and 2.
  const std::vector<Case> cases = {
      // Third mouse button on press, play once.
      {R"({"hidCode":3,"page":0,"type":0,"direction":1})", 0, false, {0, 0, 4, 0, 0, 0, 0, 1}, {0, 0, 4, 0, 0, 0, 0, 1}},
      // Wheel "hidCode" 50 is always -1, whatever the JSON says.
      {R"({"hidCode":50,"page":0,"type":1,"direction":1})", 0, false, {1, 0, 0, 0, 0, 0, 0, 0xFF},
       {1, 0, 0, 0, 0, 0, 0, 0xFF}},
      // While held: a macro gets direction 1, a command keeps the JSON's.
      {R"({"hidCode":4,"page":7,"type":2,"direction":0})", 2, false, {2, 7, 4, 0, 0, 0, 9, 1}, {2, 7, 4, 0, 0, 0, 9, 0}},
      // Count: a macro gets mode 5, a command plays once.
      {R"({"hidCode":4,"page":7,"type":2,"direction":1})", 1, false, {2, 7, 4, 0, 0, 0, 5, 1}, {2, 7, 4, 0, 0, 0, 0, 1}},
      // Toggle, both kinds.
      {R"({"hidCode":4,"page":7,"type":2,"direction":1})", 4, false, {2, 7, 4, 0, 0, 0, 10, 1}, {2, 7, 4, 0, 0, 0, 10, 1}},
      // Passthrough wins over any playback type.
      {R"({"hidCode":4,"page":7,"type":2,"direction":1})", 2, true, {2, 7, 4, 0, 0, 0, 11, 1}, {2, 7, 4, 0, 0, 0, 11, 1}},
      // Button numbers past 8 have no bit; the 8th is the top bit.
      {R"({"hidCode":9,"type":0,"direction":1})", 0, false, {0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 1}},
      {R"({"hidCode":8,"type":0,"direction":1})", 0, false, {0, 0, 0x80, 0, 0, 0, 0, 1}, {0, 0, 0x80, 0, 0, 0, 0, 1}},
      // A trigger that does not decode is all zeros; a bad field alone stays 0.
      {"not json", 0, false, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {R"({"hidCode":300,"page":7,"type":2,"direction":1})", 0, false, {2, 7, 0, 0, 0, 0, 0, 1}, {2, 7, 0, 0, 0, 0, 0, 1}},
  };
  // The events are an empty list because only the trigger is compared. Types 1 and 2 still append
  // steps to the macro, but those lie behind bytes 8 to 15 and do not disturb the comparison.
  for (const Case& c : cases) {
    std::string options = "{\"type\":" + std::to_string(c.playback) + ",\"num_repeat\":1,\"repeat_delay\":0}";
    EXPECT_EQ(TriggerOf(MacroChunk(c.trigger, options, "[]", c.passthrough)), c.macro) << c.trigger;
    EXPECT_EQ(TriggerOf(CommandChunk(c.trigger, options, 7, c.passthrough)), c.command) << c.trigger;
  }
}

// Types 0 and 7 turn a button number into a 16-bit mask, while type 2 keeps its code. Button 16 is
// the last one with a bit; numbers 0 and 17 give an empty mask.
TEST(MacrosTest, StepCodesOfButtonStepsAreMasks) {
  Bytes chunk = MacroChunk("{}", R"({"type":0})",
                           R"([{"type":0,"code":3,"extraData":1},{"type":2,"page":7,"code":4},)"
                           R"({"type":7,"code":17},{"type":7,"code":16},{"type":0,"code":0}])",
                           false);
  // Playback type 0 appends nothing, so five steps make 60 bytes. The assertion must stop the test
  // on a shorter chunk, because the lambda below indexes without a bounds check.
  ASSERT_EQ(chunk.size(), 20u + 5 * 8);
  // Step i starts at byte 20 + 8 * i and holds its code at offsets 2 and 3, low byte first. For
  // step 3 these are bytes 46 and 47, holding 0x00 and 0x80, which read as 0x8000.
  auto code = [&](int i) { return chunk[20 + 8 * i + 2] | (chunk[20 + 8 * i + 3] << 8); };
  EXPECT_EQ(code(0), 4);       // button 3: bit 2
  EXPECT_EQ(code(1), 4);       // the key A as it is
  EXPECT_EQ(code(2), 0);       // no 17th button
  EXPECT_EQ(code(3), 0x8000);  // the 16th is the top bit
  EXPECT_EQ(code(4), 0);
}

// The record has room for 32 bits of the id, so 0x102030405 loses its top 1 and is written as 5,
// 4, 3, 2. The data size is 12: the trigger and the id.
TEST(MacrosTest, CommandBindingChunk) {
  EXPECT_EQ(CommandChunk(R"({"hidCode":5,"page":7,"type":2,"direction":1})", R"({"type":0})", 0x102030405LL, false),
            (Bytes{18, 0, 0, 0, 12, 0, 0, 0, 2, 7, 5, 0, 0, 0, 0, 1, 5, 4, 3, 2}));
}

// Type 9 stands for values outside the known playback types and must leave the steps alone, as 0
// and 4 do.
TEST(MacrosTest, PlaybackTypesAddStepsOnlyWhereTheyRepeat) {
  Steps none;
  for (int type : {0, 4, 9}) {
    EXPECT_TRUE(adjustDeviceEventsForPlaybackOptionsData(none, {static_cast<std::uint8_t>(type), 2, 9}).empty());
  }
  for (int type : {1, 2, 3}) {
    // The count 2 and the delay 900 differ, so swapping the two options would be noticed. The
    // delay has to come before the repeat.
    Steps s = adjustDeviceEventsForPlaybackOptionsData(none, {static_cast<std::uint8_t>(type), 2, 900});
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].Function, 4);
    EXPECT_EQ(s[0].Data, 900u);
    EXPECT_EQ(s[1].Function, 5);
    EXPECT_EQ(s[1].Data, 2u);
  }
}

// The error's prefix tells which part of the binding failed. A type of 256 and a negative delay
// count as undecodable, just like empty text.
TEST(MacrosTest, OneUndecodableBindingFailsTheWholeList) {
  const std::string good = R"({"type":0})";
  struct Case {
    std::string events, options, error;
  };
  for (const Case& c : std::vector<Case>{
           {"", good, "Error in Unmarshalling of Macro Events, Error: "},
           {"[{\"type\":256}]", good, "Error in Unmarshalling of Macro Events, Error: "},
           {"[]", "", "Error in Unmarshalling of Macro Playback Options, Error: "},
           {"[]", R"({"repeat_delay":-1})", "Error in Unmarshalling of Macro Playback Options, Error: "},
       }) {
    // The bad binding comes second, so a first record has already been built when the failure
    // occurs; the result must still be an error.
    base::Result<Records> r =
        createSerializableMacros({{"{}", good, "[]", false}, {"{}", c.options, c.events, false}}, kAddMacroChunk);
    ASSERT_TRUE(r.error.failed());
    // rfind with position 0 matches only at the start of the message, so the decoder's own wording
    // after the prefix is left open.
    EXPECT_EQ(r.error.message().rfind(c.error, 0), 0u) << r.error.message();
  }
  base::Result<Records> r = createSerializableZelCommands({{"{}", "", 1, false}});
  EXPECT_EQ(r.error.message().rfind("Error in Unmarshalling of ZEL Command Playback Options, Error: ", 0), 0u);
}

// Keys the decoder does not know may hold anything, even nested or negative values. A null field
// stays 0, and a null element or an empty object still counts as a step, with zero fields.
TEST(MacrosTest, EventListsDecodeStrictlyInTheirFieldsOnly) {
  base::Result<Steps> r = unmarshalMacroEvents(
      R"([{"type":2,"code":4,"note":{"a":[1,-2,"x"]},"extra":-1,"page":null},null,{}])");
  ASSERT_TRUE(r.ok()) << r.error.message();
  ASSERT_EQ(r.value.size(), 3u);
  EXPECT_EQ(r.value[0].Function, 2);
  EXPECT_EQ(r.value[0].Code, 4);
  EXPECT_EQ(r.value[1].Code, 0);
  // A bare null passes for a list, although an empty object or a number does not.
  EXPECT_TRUE(unmarshalMacroEvents("null").ok());
  // 65536 is one more than a 16-bit code can hold. The other texts have the wrong shape, a
  // negative or fractional number, a wrong field type, or broken JSON.
  for (const char* bad : {"", "{}", "[1]", "[-1]", "-3", R"([{"code":65536}])", R"([{"type":-1}])",
                          R"([{"code":1.5}])", R"([{"code":"4"}])", R"([{"code":[4]}])", "[{]", "[[]]"}) {
    EXPECT_TRUE(unmarshalMacroEvents(bad).error.failed()) << bad;
  }
}

// The plain form of stored events is read by a shortcut; texts at its edges
// must come out as the full reader has them, errors worded the same.
TEST(MacrosTest, EventListsAtTheEdgesOfThePlainFormDecodeAsAnyOther) {
  struct Case {
    const char* text;
    std::size_t steps;  // when it decodes
    std::uint32_t code;  // of the last step
    const char* error;  // nullptr when it decodes
  };
  // A repeated key takes its last value, and an escaped key matches once it is unescaped. 4e0 is
  // refused although it equals 4, because it is written as a floating-point number.
  // 18446744073709551615 still fits 64 unsigned bits and so is out of range, while one more no
  // longer fits and is reported as not an integer.
  for (const Case& c : std::vector<Case>{
           {" \t\r\n[ { \"code\" : 65535 , \"x\" : 7 } , null ,{\"code\":3} ] \n", 3, 3, nullptr},
           {R"([{"code":1,"code":2}])", 1, 2, nullptr},
           {R"([{"code":0}])", 1, 0, nullptr},
           {R"([{"c\u006fde":9}])", 1, 9, nullptr},
           {R"([{"code":9,"note":"x"}])", 1, 9, nullptr},
           {R"([{"code":4e0}])", 0, 0, "an event field is not an integer"},
           {R"([{"code":65536}])", 0, 0, "an event field is out of range"},
           {R"([{"code":18446744073709551615}])", 0, 0, "an event field is out of range"},
           {R"([{"code":18446744073709551616}])", 0, 0, "an event field is not an integer"},
           {R"([{"code":-0}])", 1, 0, nullptr},
       }) {
    base::Result<Steps> r = unmarshalMacroEvents(c.text);
    if (c.error == nullptr) {
      // Both assertions guard the call to back(), which is undefined on an empty list.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error.message();
      ASSERT_EQ(r.value.size(), c.steps) << c.text;
      EXPECT_EQ(r.value.back().Code, c.code) << c.text;
    } else {
      EXPECT_EQ(r.error.message(), c.error) << c.text;
    }
  }
  // These are broken as JSON, not just wrong in a field, so their message must contain the
  // parser's own error text.
  for (const char* bad : {R"([{"code":01}])", "[null]x", "[null,]", R"([{"code":1,}])", R"([{"code":1}]])", "nul",
                          R"([{"code" 1}])"}) {
    base::Result<Steps> r = unmarshalMacroEvents(bad);
    ASSERT_TRUE(r.error.failed()) << bad;
    EXPECT_NE(r.error.message().find("parse error"), std::string::npos) << bad << ": " << r.error.message();
  }
}

TEST(MacrosTest, EventsRoundTripThroughTheirJson) {
  // The last event holds the largest values of the 16-bit code and the 32-bit data and timestamp,
  // so a writer that cut them short or printed them as signed would be caught.
  Steps events = {{2, 7, 4, 1, 100}, {4, 0, 0, 250, 0}, {0, 1, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF}};
  base::Result<Steps> back = unmarshalMacroEvents(MarshalMacroEvents(events));
  ASSERT_TRUE(back.ok());
  // The sizes must agree before the loop indexes both lists.
  ASSERT_EQ(back.value.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(back.value[i].Code, events[i].Code);
    EXPECT_EQ(back.value[i].Data, events[i].Data);
    EXPECT_EQ(back.value[i].Timestamp, events[i].Timestamp);
  }
}

}  // namespace
}  // namespace device

// Settings JSON through declared structures: filling, validation, packing
// and writing back, end to end from description text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "device/support/packing.h"
#include "device/support/packing_testing.h"
#include "device/support/settings_json.h"
#include "device/support/validation.h"
#include "ostrum/printer.h"

namespace device::support {
namespace {

using testing::DeclareExpanded;
using testing::HexBytes;
using testing::InitializeLanguage;
using testing::Settings;

class SettingsJsonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeLanguage(); }
};

struct RoundTripRow {
  const char* body;      // device body; structure `s`
  const char* settings;  // filled into the outgoing definition
  const char* packed;    // the bytes packed from it
  const char* json;      // JSON written after filling
  const char* read = nullptr;  // JSON after unpacking the bytes; null: the same
};

TEST_F(SettingsJsonTest, SettingsToBytesAndBack) {
  const std::vector<RoundTripRow> rows = {
      {"(struct s (field b uint8) (field a uint16))", R"({"a":513,"b":1})", "01 00 01 02", R"({"a":513,"b":1})"},
      // Out of the field's width: kept whole, packed by its low bytes.
      {"(struct s (field w uint16))", R"({"w":70000})", "70 11", R"({"w":70000})", R"({"w":4464})"},
      // A constant overrides the settings.
      {"(struct s (field id uint8 (constant 7)) (field v uint8))", R"({"id":1,"v":2})", "07 02",
       R"({"id":7,"v":2})"},
      // Floats are truncated toward zero into integer fields.
      {"(struct s (field a uint8) (field b uint32))", R"({"a":2.9,"b":-1.5})", "02 00 00 00 FF FF FF FF",
       R"({"a":2,"b":4294967295})"},
      // float32 packs the bit pattern of the number and is written as the number.
      {"(struct s (field f float32))", R"({"f":-2.5})", "00 00 20 C0", R"({"f":-2.5})"},
      {"(struct s (field f float32))", R"({"f":2})", "00 00 00 40", R"({"f":2})"},
      {"(struct s (field k bytearray (size 3)))", R"({"k":[1,2,3,4]})", "01 02 03", R"({"k":[1,2,3]})"},
      {"(struct rgb (field r uint8) (field g uint8) (field b uint8))"
       " (struct s (field mode uint8) (field keys rgb (repeat 2)))",
       R"({"keys":[{"b":3,"g":2,"r":1},{"r":4,"g":5,"b":6}],"mode":1})", "01 01 02 03 04 05 06",
       R"({"keys":[{"b":3,"g":2,"r":1},{"b":6,"g":5,"r":4}],"mode":1})"},
      {"(struct s (field l uint8 (repeat 3)))", R"({"l":[7,8,9]})", "07 08 09", R"({"l":[7,8,9]})"},
      // Members of the wrong kind leave the fields as they start.
      {"(struct n (field x uint8)) (struct s (field n n) (field l uint8 (repeat 2)))", R"({"n":[1],"l":{"0":5}})",
       "00 00 00", R"({"l":[0,0],"n":{"x":0}})"},
  };
  std::int64_t pid = 9400;
  for (const RoundTripRow& row : rows) {
    SCOPED_TRACE(std::string(row.body) + " " + row.settings);
    ExpandedDeviceStructure* s = DeclareExpanded(pid++, row.body, "s");
    ASSERT_NE(s, nullptr);
    PopulateFromJson(s->Outgoing, Settings(row.settings));
    base::Result<std::vector<std::uint8_t>> bytes = ByteArray(s->Outgoing);
    ASSERT_TRUE(bytes.ok()) << bytes.error.message();
    EXPECT_EQ(HexBytes(bytes.value), row.packed);
    base::Result<std::string> written = JsonString(s->Outgoing);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written.value, row.json);

    ASSERT_TRUE(PopulateFromBytes(s->Incoming, bytes.value).ok());
    written = JsonString(s->Incoming);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written.value, row.read != nullptr ? row.read : row.json);
    // And once more through the incoming side's packing: byte for byte.
    base::Result<std::vector<std::uint8_t>> again = ByteArray(s->Incoming);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(HexBytes(again.value), row.packed);
  }
}

// Settings written as JSON read back into the same settings: a float32 as
// its number, a varstring as its text, a bytearray as its elements and a
// field with to-json code as that code's value, which its from-json code
// turns back.
TEST_F(SettingsJsonTest, EveryFieldKindRoundTripsThroughJson) {
  ExpandedDeviceStructure* s = DeclareExpanded(
      9460,
      "(struct s (field id uint8 (constant 3))"
      " (field level float32)"
      " (field pad bytearray (size 4))"
      " (field mode uint8 (range 0 1)"
      "   (to-json (lambda (v) (if (== v 1) \"on\" \"off\")))"
      "   (from-json (lambda (o p) (if (equal? (cdr (assoc \"mode\" o)) \"on\") 1 0))))"
      " (field name varstring))",
      "s");
  ASSERT_NE(s, nullptr);
  const std::string settings =
      R"({"id":3,"level":0.1,"mode":"on","name":"\u00e9t\u00e9","pad":[1,2,255,4]})";
  base::Result<std::vector<std::uint8_t>> bytes = SettingsToBytes(s->Outgoing, Settings(settings));
  ASSERT_TRUE(bytes.ok()) << bytes.error.message();
  const std::string written = JsonString(s->Outgoing).value;
  EXPECT_EQ(written, "{\"id\":3,\"level\":0.1,\"mode\":\"on\",\"name\":\"\xc3\xa9t\xc3\xa9\",\"pad\":[1,2,255,4]}");
  EXPECT_EQ(ostrum::String(Json(s->Outgoing)),
            "((\"name\" . \"\xc3\xa9t\xc3\xa9\") (\"mode\" . \"on\") (\"pad\" . (1 2 255 4)) (\"level\" . 0.1) (\"id\" . 3))");

  // A device's reply with these bytes reads as the same JSON ...
  base::Result<std::string> read = BytesToJsonString(s->Incoming, bytes.value);
  ASSERT_TRUE(read.ok()) << read.error.message();
  EXPECT_EQ(read.value, written);
  // ... and that JSON, written to the device again, gives the same bytes.
  base::Result<std::vector<std::uint8_t>> again = SettingsToBytes(s->Outgoing, Settings(read.value));
  ASSERT_TRUE(again.ok()) << again.error.message();
  EXPECT_EQ(HexBytes(again.value), HexBytes(bytes.value));

  // The other value of the transformed field, and a reply's text that runs
  // to the end of the bytes without its terminating 0.
  std::vector<std::uint8_t> reply = bytes.value;
  reply[static_cast<std::size_t>(s->Incoming->Fields[3].Offset)] = 0;
  reply.pop_back();
  EXPECT_EQ(BytesToJsonString(s->Incoming, reply).value,
            "{\"id\":3,\"level\":0.1,\"mode\":\"off\",\"name\":\"\xc3\xa9t\xc3\xa9\",\"pad\":[1,2,255,4]}");
}

TEST_F(SettingsJsonTest, ToJsonCodeThatFailsAndFloatsJsonCannotHold) {
  ExpandedDeviceStructure* s = DeclareExpanded(
      9461, "(struct s (field a uint8 (to-json (lambda (v) (no-such-function v)))) (field f float32))", "s");
  ASSERT_NE(s, nullptr);
  // Failing to-json code leaves the field's own value; a NaN has no JSON form.
  std::vector<std::uint8_t> reply(static_cast<std::size_t>(s->Incoming->Size), 0);
  reply[0] = 7;
  const auto f = static_cast<std::size_t>(s->Incoming->Fields[1].Offset);
  reply[f + 2] = 0xC0;
  reply[f + 3] = 0x7F;
  base::Result<std::string> read = BytesToJsonString(s->Incoming, reply);
  ASSERT_TRUE(read.ok()) << read.error.message();
  EXPECT_EQ(read.value, R"({"a":7,"f":null})");
}

TEST_F(SettingsJsonTest, MissingValuesKeepThoseOfThePreviousConversion) {
  ExpandedDeviceStructure* s =
      DeclareExpanded(9450, "(struct s (field a uint8) (field b uint8) (field l uint8 (repeat 3)))", "s");
  ASSERT_NE(s, nullptr);
  PopulateFromJson(s->Outgoing, Settings(R"({"a":1,"b":2,"l":[3,4,5]})"));
  PopulateFromJson(s->Outgoing, Settings(R"({"a":9,"l":[6,7]})"));
  EXPECT_EQ(JsonString(s->Outgoing).value, R"({"a":9,"b":2,"l":[6,7,5]})");
  PopulateFromJson(s->Outgoing, Settings(R"({"l":[0,0,8]})"));
  EXPECT_EQ(JsonString(s->Outgoing).value, R"({"a":9,"b":2,"l":[0,0,8]})");
  PopulateFromJson(s->Outgoing, nullptr);
  EXPECT_EQ(JsonString(s->Outgoing).value, R"({"a":9,"b":2,"l":[0,0,8]})");
}

TEST_F(SettingsJsonTest, VarstringTakesItsTextAndSizesTheStructure) {
  ExpandedDeviceStructure* s = DeclareExpanded(9451, "(struct s (field a uint8) (field t varstring))", "s");
  ASSERT_NE(s, nullptr);
  PopulateFromJson(s->Outgoing, Settings(R"({"a":5,"t":"abc"})"));
  EXPECT_EQ(s->Outgoing->Fields[1].Size, 4);
  EXPECT_EQ(s->Outgoing->Size, 5);
  EXPECT_EQ(HexBytes(ByteArray(s->Outgoing).value), "05 61 62 63 00");
  PopulateFromJson(s->Outgoing, Settings(R"({"t":12})"));
  EXPECT_EQ(ostrum::TextOf(s->Outgoing->Fields[1].ValueInterface), "");
  EXPECT_EQ(s->Outgoing->Size, 2);
}

TEST_F(SettingsJsonTest, FromJsonTransformsStandForTheMember) {
  ExpandedDeviceStructure* s = DeclareExpanded(
      9452,
      "(struct s (field a uint8 (from-json (lambda (o p) 42)))"
      " (field b uint8 (from-json (lambda (o p) (no-such-function))))"
      " (field c uint8 (repeat 2) (from-json (lambda (o p) (list 5 6)))))",
      "s");
  ASSERT_NE(s, nullptr);
  ostrum::Data* settings = Settings(R"({"b":3,"c":[1,2]})");
  const std::string before = ostrum::String(settings);
  PopulateFromJson(s->Outgoing, settings);
  // a is absent and still computed; b's transform fails and keeps 0.
  EXPECT_EQ(JsonString(s->Outgoing).value, R"({"a":42,"b":0,"c":[5,6]})");
  EXPECT_EQ(ostrum::String(settings), before);
}

struct ValidationRow {
  const char* body;      // device body; structure `s`
  const char* settings;
  const char* invalid;   // the first invalid path; "" when valid
};

TEST_F(SettingsJsonTest, ValidationFindsTheFirstInvalidField) {
  const std::vector<ValidationRow> rows = {
      {"(struct s (field a uint8 (range 0 3)))", R"({"a":5})", "/a"},
      {"(struct s (field a uint8 (range 0 3)))", R"({"a":3})", ""},
      {"(struct s (field a uint8 (range 1 3)) (field b uint8 (range 0 1)) (field c uint8 (range 0 1)))",
       R"({"a":2,"b":2,"c":2})", "/b"},
      {"(struct s (field a uint8 (excluding 10 20)))", R"({"a":15})", "/a"},
      {"(struct s (field a uint8 (excluding 10 20)))", R"({"a":21})", ""},
      {"(struct s (field a uint8 (values 1 5 9)))", R"({"a":5})", ""},
      {"(struct s (field a uint8 (values 1 5 9)))", R"({"a":6})", "/a"},
      // Comparisons are on the stored 32-bit value: -1 is 4294967295.
      {"(struct s (field a uint8 (range 0 255)))", R"({"a":-1})", "/a"},
      {"(struct s (field a uint16 (range 0 65535)))", R"({"a":70000})", "/a"},
      {"(struct s (field c uint8 (constant 9) (range 0 1)))", R"({"c":0})", ""},
      {"(struct s (field l uint8 (repeat 3) (range 0 9)))", R"({"l":[1,2,30]})", "/l/2"},
      {"(struct n (field x uint8 (range 0 1))) (struct s (field n n (repeat 2)))",
       R"({"n":[{"x":1},{"x":2}]})", "/n/1/x"},
      {"(struct s (field v uint8 (deferred-validation (range 0 10))))", R"({"v":11})", "/v"},
      {"(struct s (field v uint8 (deferred-validation (range 0 10))))", R"({"v":10})", ""},
      {"(struct s (field v uint8 (deferred-validation (no-such-function))))", R"({"v":1})", "/v"},
      // Code that sets no constraint accepts the value.
      {"(struct s (field v uint8 (deferred-validation nil)))", R"({"v":200})", ""},
      // Validation code sees the fields checked before, by name.
      {"(struct s (field mode uint8) (field v uint8 (deferred-validation (if (equal? mode 1) (range 0 5) (range 0 100)))))",
       R"({"mode":1,"v":50})", "/v"},
      {"(struct s (field mode uint8) (field v uint8 (deferred-validation (if (equal? mode 1) (range 0 5) (range 0 100)))))",
       R"({"mode":0,"v":50})", ""},
  };
  std::int64_t pid = 9500;
  for (const ValidationRow& row : rows) {
    SCOPED_TRACE(std::string(row.body) + " " + row.settings);
    ExpandedDeviceStructure* s = DeclareExpanded(pid++, row.body, "s");
    ASSERT_NE(s, nullptr);
    PopulateFromJson(s->Outgoing, Settings(row.settings));
    ValidationOutcome outcome = Validate(s->Outgoing);
    EXPECT_EQ(outcome.valid, std::string(row.invalid).empty());
    EXPECT_EQ(outcome.invalid_path, row.invalid);
    for (const ExpandedField& field : s->Outgoing->Fields) {
      if (field.FieldDefinition->DeferredValidationCode == nullptr) continue;
      // The constraints the code gave live only during its check.
      EXPECT_EQ(field.FieldDefinition->ValidRange, nullptr);
    }
  }
}

TEST_F(SettingsJsonTest, ValidationCodeDecidesAnewEachTime) {
  ExpandedDeviceStructure* s =
      DeclareExpanded(9600, "(struct s (field v uint8 (deferred-validation (range 0 10))))", "s");
  ASSERT_NE(s, nullptr);
  PopulateFromJson(s->Outgoing, Settings(R"({"v":11})"));
  EXPECT_FALSE(Validate(s->Outgoing).valid);
  PopulateFromJson(s->Outgoing, Settings(R"({"v":10})"));
  EXPECT_TRUE(Validate(s->Outgoing).valid);
  PopulateFromJson(s->Outgoing, Settings(R"({"v":11})"));
  EXPECT_FALSE(Validate(s->Outgoing).valid);
}

TEST_F(SettingsJsonTest, JsonTreePutsNewMembersFirstAndTextSortsThem) {
  ExpandedDeviceStructure* s = DeclareExpanded(
      9601, "(struct s (field b uint8) (field a uint8) (field k bytearray (size 2)) (field l uint8 (repeat 2)))", "s");
  ASSERT_NE(s, nullptr);
  PopulateFromJson(s->Outgoing, Settings(R"({"a":1,"b":2,"k":[7],"l":[3,4]})"));
  EXPECT_EQ(ostrum::String(Json(s->Outgoing)), R"((("l" . (3 4)) ("k" . (7 0)) ("a" . 1) ("b" . 2)))");
  EXPECT_EQ(JsonString(s->Outgoing).value, R"({"a":1,"b":2,"k":[7,0],"l":[3,4]})");

  // A bytearray that holds nothing is left out.
  ExpandedDeviceStructure* fresh = DeclareExpanded(9602, "(struct s (field k bytearray (size 2)) (field a uint8))", "s");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(JsonString(fresh->Outgoing).value, R"({"a":0})");
}

TEST_F(SettingsJsonTest, LargeObjectsAreLookedUpByName) {
  std::string body = "(struct s";
  std::string settings = "{";
  std::string expected = "{";
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("f" + std::to_string(100 + i));
  for (const std::string& name : names) body += " (field " + name + " uint8)";
  body += ")";
  // Members in reverse order, and a duplicate of the first whose earlier copy wins.
  settings += R"("f100":1,)";
  for (int i = 39; i >= 0; --i) settings += "\"" + names[i] + "\":" + std::to_string(i + 1) + (i ? "," : "");
  settings += "}";
  for (int i = 0; i < 40; ++i) expected += "\"" + names[i] + "\":" + std::to_string(i + 1) + (i < 39 ? "," : "");
  expected += "}";
  ExpandedDeviceStructure* s = DeclareExpanded(9603, body, "s");
  ASSERT_NE(s, nullptr);
  PopulateFromJson(s->Outgoing, Settings(settings));
  EXPECT_EQ(JsonString(s->Outgoing).value, expected);
}

TEST_F(SettingsJsonTest, WritesAndReadsOfTheFictionalMouse) {
  // The lighting structure of the test mouse: constants, a value list,
  // ranges and two nested colours.
  DeviceDeclaration* mouse = nullptr;
  {
    std::filesystem::path path = std::filesystem::path(ZEL_PACKAGE_DIR) / "testdata" / "kestrel.device";
    base::Result<std::string> text = ostrum::ReadFile(path.string());
    ASSERT_TRUE(text.ok()) << text.error.message();
    testing::MustRun(text.value);
    mouse = testing::DeclarationFor(14864LL * 65536 + 4352);
  }
  ASSERT_NE(mouse, nullptr);
  ExpandedDeviceStructure* lighting = mouse->GetExpandedStructureNamed("lighting");
  ASSERT_NE(lighting, nullptr);
  base::Result<std::vector<std::uint8_t>> bytes = SettingsToBytes(
      lighting->Outgoing,
      Settings(R"({"mode":2,"speed":300,"zones":[{"red":1,"green":2,"blue":3},{"red":4,"green":5,"blue":6}],)"
               R"("brightness":50})"));
  ASSERT_TRUE(bytes.ok()) << bytes.error.message();
  EXPECT_EQ(HexBytes(bytes.value), "07 01 02 00 2C 01 01 02 03 04 05 06 32");

  bytes = SettingsToBytes(lighting->Outgoing, Settings(R"({"mode":3})"));
  EXPECT_EQ(bytes.error.message(), "Invalid Data for field: /mode");
  bytes = SettingsToBytes(lighting->Outgoing, Settings(R"({"mode":0,"brightness":101})"));
  EXPECT_EQ(bytes.error.message(), "Invalid Data for field: /brightness");
  // The refused values are not kept: a later write that leaves those
  // members out sends what was last accepted.
  bytes = SettingsToBytes(lighting->Outgoing, Settings(R"({"mode":1})"));
  ASSERT_TRUE(bytes.ok()) << bytes.error.message();
  EXPECT_EQ(HexBytes(bytes.value), "07 01 01 00 2C 01 01 02 03 04 05 06 32");

  const std::vector<std::uint8_t> shorter(static_cast<std::size_t>(lighting->Incoming->Size) - 1, 0);
  EXPECT_TRUE(BytesToJsonString(lighting->Incoming, shorter).error.failed());
}

}  // namespace
}  // namespace device::support

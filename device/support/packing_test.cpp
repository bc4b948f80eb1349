// Layouts of declared structures, and packing and unpacking of their values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/support/packing.h"
#include "device/support/packing_testing.h"
#include "device/support/settings_json.h"

namespace device::support {
namespace {

using testing::DeclareExpanded;
using testing::HexBytes;
using testing::InitializeLanguage;
using testing::Layout;
using testing::Settings;

// The language is set up once for the suite and devices stay declared between tests, so each test
// uses pids of its own.
class PackingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeLanguage(); }
};

// A layout entry reads path, offset, size: "/b@4+4" is field b at offset 4, taking 4 bytes.
struct LayoutRow {
  const char* body;      // device body; the structure looked at is `s`
  const char* outgoing;  // Layout of the expanded outgoing definition
  std::int64_t size;     // its Size
  const char* incoming;  // Layout of the incoming one
};

// A number goes to the next multiple of its own width, so a uint24 after a uint16 moves from 2 to
// 3 and the struct takes 6 bytes. Offsets count from the start of the outermost structure: in the
// row with `h`, n starts at 1 and its uint16 lands at 2, where counting from n's own start would
// give 3.
TEST_F(PackingTest, LayoutsWithPaddingNestingAndArrays) {
  const std::vector<LayoutRow> rows = {
      {"(struct s (field a uint8) (field b uint32))", "/a@0+1 /b@4+4", 8, "/a@0+1 /b@4+4"},
      {"(struct s (unaligned) (field a uint8) (field b uint32))", "/a@0+1 /b@1+4", 5, "/a@0+1 /b@1+4"},
      {"(struct s (field a uint16) (field b uint24))", "/a@0+2 /b@3+3", 6, "/a@0+2 /b@3+3"},
      {"(struct s (field a uint8) (field b uint8) (field c uint24))", "/a@0+1 /b@1+1 /c@3+3", 6,
       "/a@0+1 /b@1+1 /c@3+3"},
      {"(struct s (field a uint16 (repeat 3)))", "/a/0@0+2 /a/1@2+2 /a/2@4+2", 6, "/a/0@0+2 /a/1@2+2 /a/2@4+2"},
      {"(struct n (field x uint8) (field y uint16)) (struct s (field h uint8) (field n n))", "/h@0+1 /n/x@1+1 /n/y@2+2",
       4, "/h@0+1 /n/x@1+1 /n/y@2+2"},
      // Nested arrays: each element of the outer array repeats the inner one.
      {"(struct rgb (field r uint8) (field v uint16 (repeat 2)))"
       " (struct s (field z rgb (repeat 2)))",
       "/z/0/r@0+1 /z/0/v/0@2+2 /z/0/v/1@4+2 /z/1/r@6+1 /z/1/v/0@8+2 /z/1/v/1@10+2", 12,
       "/z/0/r@0+1 /z/0/v/0@2+2 /z/0/v/1@4+2 /z/1/r@6+1 /z/1/v/0@8+2 /z/1/v/1@10+2"},
      // An unaligned nested structure inside an aligned one keeps its own
      // fields packed, and the field after it aligns again.
      {"(struct u (unaligned) (field p uint8) (field q uint32)) (struct s (field a uint8) (field u u) (field b uint32))",
       "/a@0+1 /u/p@1+1 /u/q@2+4 /b@8+4", 12, "/a@0+1 /u/p@1+1 /u/q@2+4 /b@8+4"},
      // The first field is never padded; float32 aligns like uint32.
      {"(struct s (field a uint32) (field b uint8) (field f float32) (field k bytearray (size 3)) (field t varstring))",
       "/a@0+4 /b@4+1 /f@8+4 /k@12+3 /t@15+1", 16, "/a@0+4 /b@4+1 /f@8+4 /k@12+3 /t@15+1"},
      // Directions expand their own nested definitions.
      {"(struct n (outgoing (field x uint8)) (incoming (field x uint32)))"
       " (struct s (field a uint8) (field n n))",
       "/a@0+1 /n/x@1+1", 2, "/a@0+1 /n/x@4+4"},
      {"(struct s (outgoing (field a uint8)))", "/a@0+1", 1, ""},
  };
  // A new pid for each row keeps one row's `s` apart from the next.
  std::int64_t pid = 9100;
  for (const LayoutRow& row : rows) {
    SCOPED_TRACE(row.body);
    ExpandedDeviceStructure* s = DeclareExpanded(pid++, row.body, "s");
    // Stops the test here, as the lines below go through the pointer.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Layout(s->Outgoing), row.outgoing);
    EXPECT_EQ(s->Outgoing->Size, row.size);
    EXPECT_EQ(Layout(s->Incoming), row.incoming);
    // The directions must not share a definition: values are stored in its fields, so unpacking a
    // reply would overwrite the settings to be sent.
    EXPECT_NE(s->Outgoing, s->Incoming);
  }
}

struct PackRow {
  const char* body;      // device body; structure `s`
  const char* settings;  // JSON filled into the outgoing definition
  const char* packed;    // bytes packed, hexadecimal
};

// The values come in through PopulateFromJson, so the rows also pin down how JSON is converted.
// 2.9 is cut to 2, a text given for a number becomes 0, and a constant 7 beats the 1 supplied. A
// bytearray list is cut or filled with zeros to the declared size, and its 258 keeps only the low
// byte, 02. In the last row the second element starts at 4, so its y aligns at 6 and leaves a 00
// at 5.
TEST_F(PackingTest, PacksLittleEndian) {
  const std::vector<PackRow> rows = {
      {"(struct s (field a uint8) (field t varstring))", R"({"a":5,"t":"ab"})", "05 61 62 00"},
      {"(struct s (field f float32))", R"({"f":1.0})", "00 00 80 3F"},
      {"(struct s (field f float32))", R"({"f":2})", "00 00 00 40"},
      {"(struct s (field u uint24))", R"({"u":1193046})", "56 34 12"},
      {"(struct s (field w uint16))", R"({"w":70000})", "70 11"},
      {"(struct s (field w uint32))", R"({"w":-1})", "FF FF FF FF"},
      {"(struct s (field w uint8))", R"({"w":2.9})", "02"},
      {"(struct s (field w uint8))", R"({"w":"x"})", "00"},
      {"(struct s (field c uint8 (constant 7)) (field d uint8))", R"({"c":1,"d":2})", "07 02"},
      {"(struct s (field c uint8 (constant 7)))", "{}", "07"},
      {"(struct s (field k bytearray (size 4)))", "{}", "00 00 00 00"},
      {"(struct s (field k bytearray (size 3)))", R"({"k":[1,2,3,4]})", "01 02 03"},
      {"(struct s (field k bytearray (size 3)))", R"({"k":[9]})", "09 00 00"},
      {"(struct s (field k bytearray (size 3)))", R"({"k":[258, 1.7, "a"]})", "02 01 00"},
      {"(struct s (field a uint8) (field t varstring))", R"({"a":1})", "01 00"},
      {"(struct s (field a uint8) (field t varstring))", R"({"a":1,"t":12})", "01 00"},
      {"(struct s (field a uint8) (field b uint32))", R"({"a":1,"b":16909060})", "01 00 00 00 04 03 02 01"},
      {"(struct n (field x uint8) (field y uint16)) (struct s (field h uint8) (field n n (repeat 2)))",
       R"({"h":1,"n":[{"x":2,"y":772},{"y":1286,"x":3}]})", "01 02 04 03 03 00 06 05"},
  };
  std::int64_t pid = 9200;
  for (const PackRow& row : rows) {
    SCOPED_TRACE(std::string(row.body) + " " + row.settings);
    ExpandedDeviceStructure* s = DeclareExpanded(pid++, row.body, "s");
    ASSERT_NE(s, nullptr);
    PopulateFromJson(s->Outgoing, Settings(row.settings));
    base::Result<std::vector<std::uint8_t>> bytes = ByteArray(s->Outgoing);
    ASSERT_TRUE(bytes.ok()) << bytes.error.message();
    EXPECT_EQ(HexBytes(bytes.value), row.packed);
  }
}

TEST_F(PackingTest, UnpacksLittleEndian) {
  // Unaligned, so the fields sit at 0, 1, 3, 4 and 6 and take 9 bytes, exactly the run below.
  ExpandedDeviceStructure* s =
      DeclareExpanded(9300, "(struct s (unaligned) (field a uint8) (field w uint16) (field c uint8 (constant 7))"
                            " (field k bytearray (size 2)) (field u uint24))",
                      "s");
  ASSERT_NE(s, nullptr);
  // 34 12 is w, 99 stands where the constant is, AB CD is k and 56 34 12 is u.
  const std::vector<std::uint8_t> bytes = {0x00, 0x34, 0x12, 0x99, 0xAB, 0xCD, 0x56, 0x34, 0x12};
  ASSERT_TRUE(PopulateFromBytes(s->Incoming, bytes).ok());
  const auto& f = s->Incoming->Fields;
  EXPECT_EQ(f[1].Value, 0x1234u);
  EXPECT_EQ(f[2].Value, 7u);  // the constant, not the byte
  EXPECT_EQ(HexBytes(ostrum::ByteArrayOf(f[3].ValueInterface)->bytes), "AB CD");
  EXPECT_EQ(f[4].Value, 0x123456u);
  base::Result<std::string> json = JsonString(s->Incoming);
  ASSERT_TRUE(json.ok());
  // The keys come out in alphabetical order, not in the order declared. 4660 is 0x1234, and 171
  // and 205 are AB and CD.
  EXPECT_EQ(json.value, R"({"a":0,"c":7,"k":[171,205],"u":1193046,"w":4660})");
}

TEST_F(PackingTest, ShortRunsAreRefusedBeforeAnythingChanges) {
  ExpandedDeviceStructure* s = DeclareExpanded(9301, "(struct s (field a uint8) (field b uint32))", "s");
  ASSERT_NE(s, nullptr);
  const std::vector<std::uint8_t> full = {1, 0, 0, 0, 2, 0, 0, 0};
  ASSERT_TRUE(PopulateFromBytes(s->Incoming, full).ok());
  // One byte short of the 8 needed, yet long enough for `a`. Had filling begun before the length
  // check, `a` would now be 9.
  const std::vector<std::uint8_t> shorter = {9, 0, 0, 0, 9, 0, 0};
  base::Error error = PopulateFromBytes(s->Incoming, shorter);
  EXPECT_EQ(error.message(), "7 bytes are too few to fill the struct, which takes 8");
  EXPECT_EQ(s->Incoming->Fields[0].Value, 1u);
  EXPECT_EQ(s->Incoming->Fields[1].Value, 2u);
  // An empty run is refused by the same check, as 0 is less than 8.
  EXPECT_TRUE(PopulateFromBytes(s->Incoming, {}).failed());
}

TEST_F(PackingTest, BytearrayOfTheWrongCountIsRefused) {
  ExpandedDeviceStructure* s = DeclareExpanded(9302, "(struct s (field k bytearray (size 4)))", "s");
  ASSERT_NE(s, nullptr);
  const std::vector<std::uint8_t> three = {1, 2, 3};
  // Set directly, because filling from JSON fits the list to the declared size and would never
  // reach this error.
  s->Outgoing->Fields[0].ValueInterface = ostrum::MakeByteArrayCell(three);
  base::Result<std::vector<std::uint8_t>> bytes = ByteArray(s->Outgoing);
  EXPECT_EQ(bytes.error.message(), "bytearray array size does not match field size (field size: 4 actual size: 3)");
}

TEST_F(PackingTest, VarstringInsideANestedStructureKeepsToItsRoom) {
  ExpandedDeviceStructure* s = DeclareExpanded(
      9303, "(struct n (field t varstring)) (struct s (field n n) (field after uint8))", "s");
  ASSERT_NE(s, nullptr);
  // An empty text still needs its terminating 0, which just fits the room of 1 and leaves `after`
  // at offset 1.
  PopulateFromJson(s->Outgoing, Settings(R"({"n":{"t":""},"after":3})"));
  base::Result<std::vector<std::uint8_t>> bytes = ByteArray(s->Outgoing);
  ASSERT_TRUE(bytes.ok()) << bytes.error.message();
  EXPECT_EQ(HexBytes(bytes.value), "00 03");

  // Nine characters and the 0 make 10 bytes. Written out, they would run over `after`.
  PopulateFromJson(s->Outgoing, Settings(R"({"n":{"t":"long text"},"after":3})"));
  bytes = ByteArray(s->Outgoing);
  EXPECT_EQ(bytes.error.message(), "varstring field /n/t holds 10 bytes with its terminating 0 but has room for 1");
}

TEST_F(PackingTest, FieldsOutsideTheBufferAreErrorsNotWrites) {
  ExpandedDeviceStructure* s = DeclareExpanded(9304, "(struct s (field a uint8) (field b uint32))", "s");
  ASSERT_NE(s, nullptr);
  // Filled with EE so that any stray write would show. Only 2 bytes remain from b's offset 4, and
  // b needs 4.
  std::vector<std::uint8_t> small(6, 0xEE);
  // This overload takes its room from the buffer, but the room plays no part for a number; the
  // buffer check refuses it.
  base::Error error = AddFieldToByteArray(s->Outgoing->Fields[1], small);
  EXPECT_EQ(error.message(), "field /b (4 bytes at offset 4) does not fit the 6-byte buffer");
  EXPECT_EQ(HexBytes(small), "EE EE EE EE EE EE");
  // Refused as a whole before any field is tried, since 6 bytes cannot hold the 8 of the struct.
  EXPECT_TRUE(PackInto(s->Outgoing, small).failed());
}

TEST_F(PackingTest, IndexFindsFieldsByPath) {
  ExpandedDeviceStructure* s =
      DeclareExpanded(9305, "(struct n (field x uint8)) (struct s (field a uint8) (field n n (repeat 3)))", "s");
  ASSERT_NE(s, nullptr);
  ExpandedField* field = FieldAtPath(s->Outgoing, "/n/2/x");
  ASSERT_NE(field, nullptr);
  // `a` takes byte 0 and the elements of n bytes 1, 2 and 3, so the last x is at 3.
  EXPECT_EQ(field->Offset, 3);
  // Three repeats are numbered 0 to 2, so index 3 names no field.
  EXPECT_EQ(FieldAtPath(s->Outgoing, "/n/3/x"), nullptr);
  // Compares addresses: the lookup must give the field itself, not a copy.
  EXPECT_EQ(FieldAtPath(s->Outgoing, "/a"), &s->Outgoing->Fields[0]);
}

TEST_F(PackingTest, PathSteps) {
  struct Row {
    const char* path;
    const char* steps;  // name or #index, space-separated
  };
  // 2147483647 is the largest signed 32-bit number, so one more no longer reads as an index and
  // stays a name. "1x" stays a name because the digits do not reach its end.
  const std::vector<Row> rows = {
      {"/a", "a"},
      {"/a/0/b", "a #0 b"},
      {"/5", "#5"},
      {"/a/2147483647/x", "a #2147483647 x"},
      {"/a/2147483648", "a 2147483648"},
      {"/a/-1", "a #-1"},
      {"/a/1x", "a 1x"},
  };
  for (const Row& row : rows) {
    std::string text;
    for (const PathStep& step : SplitPath(row.path)) {
      if (!text.empty()) text += ' ';
      // The # marks an index, so a number wrongly kept as a name, or a name taken for an index,
      // changes the text.
      text += step.is_index ? "#" + std::to_string(step.index) : std::string(step.name);
    }
    EXPECT_EQ(text, row.steps) << row.path;
  }
}

}  // namespace
}  // namespace device::support

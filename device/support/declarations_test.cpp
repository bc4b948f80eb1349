// The records and type rules: sizes, alignment, validity, definition
// operations, constraint checks, and the layout of expanded structures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/support/device_api.h"
#include "device/support/language_testing.h"
#include "device/support/structures.h"

namespace device::support {
namespace {

using testing::DeclarationFor;
using testing::InitializeLanguage;
using testing::Layout;
using testing::MustRun;

// The language is set up once for the whole suite, not per test, so each test that runs a device
// form declares it under product ids used by no other test here (10000, 10001, 10002, 10100
// upwards, 10200, 10300).
class DeclarationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeLanguage(); }
};

// Builds a field record by hand, past the language's own checks: the size is whatever the caller
// passes, not derived from the type. The record is collected, so no test frees it.
DeviceField* MakeField(std::string_view name, std::string_view type, std::int64_t size, std::int64_t repeat = 1) {
  DeviceField* field = base::gc::New<DeviceField>();
  field->Name = MakeText(name);
  field->TypeName = MakeText(type);
  field->Size = size;
  field->RepeatCount = repeat;
  // Any count other than 1 makes an array, so a repeat of 0 would count as one too.
  field->IsArray = repeat != 1;
  return field;
}

TEST_F(DeclarationsTest, BuiltinTypeSizesAndAlignments) {
  struct Row {
    const char* type;
    std::int64_t size;
    std::int64_t alignment;
  };
  // The last row names no built-in and no declared structure: its size is then 0 in either
  // direction and its alignment falls back to 1.
  for (const Row& row : std::vector<Row>{{"uint8", 1, 1},
                                         {"uint16", 2, 2},
                                         {"uint24", 3, 3},
                                         {"uint32", 4, 4},
                                         {"float32", 4, 4},
                                         {"varstring", 1, 1},
                                         {"bytearray", 1, 1},
                                         {"some-struct", 0, 1}}) {
    EXPECT_EQ(FieldSizeOf(std::string_view(row.type), kOutgoing), row.size) << row.type;
    EXPECT_EQ(FieldSizeOf(std::string_view(row.type), kIncoming), row.size) << row.type;
    EXPECT_EQ(AlignmentOf(row.type), row.alignment) << row.type;
    // The field gets size 1 in every row, so the answer for "some-struct" has to come from the
    // type name and not from the field's Size. In this table a size of 0 marks the one type that
    // isn't built in.
    DeviceField* field = MakeField("f", row.type, 1);
    EXPECT_EQ(IsAtomic(field), row.size != 0) << row.type;
  }
}

TEST_F(DeclarationsTest, ValidTypes) {
  // `alias` is bound to the very same wrapped structure as `color`, so only the comparison of the
  // structure's own name with the name looked up can tell the two apart.
  MustRun("(device 10000 (struct color (field r uint8)) (define alias color) (usage 1))");
  // Structure names are resolved through the current declaration, so the device form has to run
  // before the lookups and the guard stays in scope until the last of them.
  BuildStateGuard guard;
  struct Row {
    ostrum::Data* type;
    bool valid;
  };
  const std::vector<Row> rows = {
      {ostrum::Intern("uint16"), true},
      {ostrum::MakeStringCell("uint16"), true},
      {ostrum::MakeStringCell("float32"), true},
      {ostrum::Intern("color"), true},
      {ostrum::MakeStringCell("color"), true},
      {ostrum::Intern("alias"), false},  // bound to a structure of another name
      {ostrum::Intern("int8"), false},
      {ostrum::MakeIntegerCell(8), false},
      {nullptr, false},
  };
  for (const Row& row : rows) EXPECT_EQ(IsValidType(row.type), row.valid) << ostrum::String(row.type);
  EXPECT_EQ(TypeNameOf(ostrum::MakeIntegerCell(8)), "");
}

TEST_F(DeclarationsTest, StructureSizesFollowTheDirection) {
  // `n` is 1 byte outgoing and 4 + 4 = 8 bytes incoming. `c` has a single `common` section, which
  // serves both directions, so its two sizes must agree.
  MustRun("(device 10001 (struct n (outgoing (field a uint8)) (incoming (field a uint32) (field b uint32)))"
          " (struct c (common (field a uint16))) (usage 1))");
  BuildStateGuard guard;
  EXPECT_EQ(FieldSizeOf(ostrum::Intern("n"), kOutgoing), 1);
  EXPECT_EQ(FieldSizeOf(ostrum::Intern("n"), kIncoming), 8);
  EXPECT_EQ(FieldSizeOf(ostrum::Intern("n"), 7), 8);  // any non-zero direction is incoming
  EXPECT_EQ(FieldSizeOf(ostrum::Intern("c"), kOutgoing), FieldSizeOf(ostrum::Intern("c"), kIncoming));
}

TEST_F(DeclarationsTest, SizeOfCountsNoPadding) {
  DeviceStructureDefinition definition;
  ASSERT_TRUE(definition.AddField(MakeField("a", "uint8", 1)).ok());
  ASSERT_TRUE(definition.AddField(MakeField("b", "uint32", 4)).ok());
  // 1 + 4 = 5, the unpadded sum. The same two fields take 8 bytes once expanded with alignment, as
  // the first row of ExpandedLayouts shows.
  EXPECT_EQ(definition.SizeOf(), 5);
  DeviceStructureDefinition repeated;
  ASSERT_TRUE(repeated.AddField(MakeField("r", "uint16", 2, 3)).ok());
  // One element is 2 bytes and there are 3 of them, so both the field's total and the definition's
  // sum are 6.
  EXPECT_EQ(repeated.SizeOf(), 6);
  EXPECT_EQ(repeated.Fields[0]->TotalSize(), 6);
}

TEST_F(DeclarationsTest, VarstringMustStayLast) {
  DeviceStructureDefinition definition;
  ASSERT_TRUE(definition.AddField(MakeField("a", "uint8", 1)).ok());
  ASSERT_TRUE(definition.AddField(MakeField("s", "varstring", 1)).ok());
  // What decides is the field already at the end, not the type of the new one: even a second
  // varstring is refused.
  for (const char* type : {"uint8", "varstring"}) {
    base::Error error = definition.AddField(MakeField("x", type, 1));
    EXPECT_EQ(error.message(), "varstring fields can only be the last field in a struct") << type;
  }
  // A refused field leaves the definition as it was, with `a` and `s` still in place.
  EXPECT_EQ(definition.Fields.size(), 2u);
}

// The two range kinds are exact complements over the same bounds. Both ends belong to the range,
// so 10 and 20 pass the first and fail the second, while 9 and 21 do the opposite.
TEST_F(DeclarationsTest, ConstraintChecksAreUnsigned) {
  Range range{10, 20};
  InvalidRange excluded{10, 20};
  struct Row {
    std::uint32_t v;
    bool in_range;
  };
  for (const Row& row : std::vector<Row>{{9, false}, {10, true}, {15, true}, {20, true}, {21, false}}) {
    EXPECT_EQ(range.Validate(row.v), row.in_range) << row.v;
    EXPECT_EQ(excluded.Validate(row.v), !row.in_range) << row.v;
  }
  // Read as a signed 32-bit number, 4294967295 would be -1 and fall below the lower bound of 0;
  // the unsigned comparison accepts it.
  Range wide{0, 4294967295u};
  EXPECT_TRUE(wide.Validate(4294967295u));
  Values values;
  values.AddValue(3);
  values.AddValue(3);
  values.AddValue(4294967295u);
  EXPECT_TRUE(values.Validate(4294967295u));
  EXPECT_FALSE(values.Validate(4));
  EXPECT_EQ(values.Vals.size(), 3u);
}

TEST_F(DeclarationsTest, LookupsOfUnknownNamesAnswerNothing) {
  MustRun("(device 10002 (struct s (field a uint8)))");
  DeviceDeclaration* device = DeclarationFor(10002);
  EXPECT_EQ(device->GetStructureNamed("nope"), nullptr);
  // `s` exists, but as a structure. Structures and APIs are kept in separate maps, so the same
  // name can be in use in both without either hiding the other.
  EXPECT_EQ(device->GetApiNamed("s"), nullptr);
  EXPECT_EQ(device->GetExpandedStructureNamed("nope"), nullptr);
  DeviceApi* api = base::gc::New<DeviceApi>();
  api->Name = MakeText("s");
  device->AddApi(api);
  EXPECT_EQ(device->GetApiNamed("s"), api);
  DeviceApi* replacement = base::gc::New<DeviceApi>();
  replacement->Name = MakeText("s");
  device->AddApi(replacement);
  EXPECT_EQ(device->GetApiNamed("s"), replacement);
  // The second API took the place of the first instead of joining it, so one entry is left.
  EXPECT_EQ(device->Apis.size(), 1u);
}

TEST_F(DeclarationsTest, WrappedRecordsAreRecognisedByTheirTypeTexts) {
  DeviceField* field = MakeField("a", "uint8", 1);
  ostrum::Data* wrapped = Wrap(field);
  EXPECT_EQ(ostrum::ExtTypeOf(wrapped), "DeviceField");
  EXPECT_EQ(UnwrapField(wrapped), field);
  EXPECT_EQ(UnwrapStructure(wrapped), nullptr);
  // The cell holds the same pointer as the one unwrapped above, so only its type text can cause
  // the refusal. The whole text must match; a comparison of the prefix alone would accept it.
  EXPECT_EQ(UnwrapField(ostrum::MakeExtObjectCell("DeviceField2", field)), nullptr);
  EXPECT_EQ(UnwrapField(ostrum::MakeIntegerCell(1)), nullptr);
}

// In the layout texts each element reads path@offset+size, separated by spaces: "/b@4+4" is field
// b starting at byte 4 and taking 4 bytes. An empty text means the definition has no fields.
struct LayoutRow {
  const char* body;       // device forms declaring structure s
  const char* outgoing;   // Layout of the expanded outgoing definition
  std::int64_t out_size;
  const char* incoming;
  std::int64_t in_size;
};

TEST_F(DeclarationsTest, ExpandedLayouts) {
  // In an aligned structure each atomic element starts at the next multiple of its own alignment.
  // A bytearray of 5 bytes placed at 1 ends at 6, so the float32 after it moves up to 8 and ends
  // at 12. A uint24 aligns to 3, not 4. A nested structure isn't aligned as a whole: n/x follows
  // directly at 1, and only n/y needs an even offset. A repeat of 0 yields no element and takes no
  // space.
  const std::vector<LayoutRow> rows = {
      {"(struct s (field a uint8) (field b uint32))", "/a@0+1 /b@4+4", 8, "/a@0+1 /b@4+4", 8},
      {"(struct s (unaligned) (field a uint8) (field b uint32))", "/a@0+1 /b@1+4", 5, "/a@0+1 /b@1+4", 5},
      {"(struct s (field a uint16) (field b uint24))", "/a@0+2 /b@3+3", 6, "/a@0+2 /b@3+3", 6},
      {"(struct s (field a uint8) (field b uint8) (field c uint24))", "/a@0+1 /b@1+1 /c@3+3", 6,
       "/a@0+1 /b@1+1 /c@3+3", 6},
      {"(struct s (field a uint16 (repeat 3)))", "/a/0@0+2 /a/1@2+2 /a/2@4+2", 6, "/a/0@0+2 /a/1@2+2 /a/2@4+2",
       6},
      {"(struct n (field x uint8) (field y uint16)) (struct s (field a uint8) (field n n))",
       "/a@0+1 /n/x@1+1 /n/y@2+2", 4, "/a@0+1 /n/x@1+1 /n/y@2+2", 4},
      {"(struct rgb (field r uint8) (field g uint8) (field b uint8)) (struct s (field zones rgb (repeat 2)))",
       "/zones/0/r@0+1 /zones/0/g@1+1 /zones/0/b@2+1 /zones/1/r@3+1 /zones/1/g@4+1 /zones/1/b@5+1", 6,
       "/zones/0/r@0+1 /zones/0/g@1+1 /zones/0/b@2+1 /zones/1/r@3+1 /zones/1/g@4+1 /zones/1/b@5+1", 6},
      {"(struct n (outgoing (field o uint8)) (incoming (field i uint32))) (struct s (field k uint8) (field n n))",
       "/k@0+1 /n/o@1+1", 2, "/k@0+1 /n/i@4+4", 8},
      {"(struct s (field a uint8 (repeat 0)) (field b uint8))", "/b@0+1", 1, "/b@0+1", 1},
      {"(struct s (outgoing (field a uint8)))", "/a@0+1", 1, "", 0},
      {"(struct s (field a uint8) (field t varstring))", "/a@0+1 /t@1+1", 2, "/a@0+1 /t@1+1", 2},
      {"(struct s (field a uint8) (field k bytearray (size 5)) (field f float32))", "/a@0+1 /k@1+5 /f@8+4", 12,
       "/a@0+1 /k@1+5 /f@8+4", 12},
  };
  int pid = 10100;
  for (const LayoutRow& row : rows) {
    // Adds the row's forms to any failure message below, since the checks themselves don't say
    // which row they belong to.
    SCOPED_TRACE(row.body);
    MustRun("(device " + std::to_string(pid) + " " + row.body + ")");
    // The id moves on with each row, so the lookup finds this row's declaration and not one left
    // by an earlier row.
    DeviceDeclaration* device = DeclarationFor(pid++);
    ExpandedDeviceStructure* s = device->GetExpandedStructureNamed("s");
    ASSERT_NE(s, nullptr);
    // Holds even for rows whose fields are shared by both directions: values live in the expanded
    // fields, so each direction needs its own set.
    EXPECT_NE(s->Outgoing, s->Incoming);
    EXPECT_EQ(s->Parent, device);
    EXPECT_EQ(s->Outgoing->Parent, s);
    EXPECT_EQ(Layout(s->Outgoing), row.outgoing);
    EXPECT_EQ(s->Outgoing->Size, row.out_size);
    EXPECT_EQ(Layout(s->Incoming), row.incoming);
    EXPECT_EQ(s->Incoming->Size, row.in_size);
  }
}

TEST_F(DeclarationsTest, ExpandedFieldsShareDefinitionsAndStartWithConstants) {
  MustRun("(device 10200 (struct s (field id uint8 (constant 7)) (field a uint16 (repeat 2))))");
  ExpandedDeviceStructure* s = DeclarationFor(10200)->GetExpandedStructureNamed("s");
  // Two declared fields give three expanded ones, /id, /a/0 and /a/1. The assertion stops the test
  // before the indexing below could run past the end.
  ASSERT_EQ(s->Outgoing->Fields.size(), 3u);
  // Expansion copies the field's constant into the element's value; the elements of `a`, which has
  // none, start at 0.
  EXPECT_EQ(s->Outgoing->Fields[0].Value, 7u);
  EXPECT_EQ(s->Outgoing->Fields[1].Value, 0u);
  // Both elements of the array point to one definition record, so a change made through either
  // would show in the other.
  EXPECT_EQ(s->Outgoing->Fields[1].FieldDefinition, s->Outgoing->Fields[2].FieldDefinition);
  EXPECT_EQ(s->Outgoing->Fields[0].ValueInterface, nullptr);
}

TEST_F(DeclarationsTest, ARedeclaredStructThatContainsItselfIsRefused) {
  // The second s uses the first s as a type; at expansion the name means the
  // second one, which would contain itself without end.
  EXPECT_EQ(testing::Evaluate("(device 10300 (struct s (field a uint8)) (struct s (field inner s)))").error,
            "Expanding struct s: Struct s contains itself through field inner");
  // The failed expansion also keeps the device from being found by its product id, so no
  // half-built declaration can be picked up.
  EXPECT_EQ(DeclarationFor(10300), nullptr);
}

}  // namespace
}  // namespace device::support

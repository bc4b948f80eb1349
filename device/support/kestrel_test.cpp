// End to end: the description of a fictional mouse (testdata/kestrel.device)
// read and evaluated from its text, then every record it built.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/gc.h"
#include "device/support/language_testing.h"
#include "ostrum/parser.h"

namespace device::support {
namespace {

using testing::DeclarationFor;
using testing::FieldList;
using testing::Layout;

// Loads a complete mouse description once and checks the result at successive stages: registration
// under its ids, declared fields, a derived structure, expanded byte layouts and environment
// bindings. The tests look the mouse up by product id and share that one declaration, so none of
// them may alter it. Expected fields and layouts are written as compact strings, produced from the
// records by FieldList and Layout. The last test declares further devices and forces collections
// to see that earlier records stay intact.
constexpr std::int64_t kWired = 974131456;  // vendor 14864 × 65536 + 4352
// The receiver's id is two above the wired one; the id between them is registered as well.
constexpr std::int64_t kReceiver = kWired + 2;

std::string KestrelText() {
  // The path starts from the package directory, so the test does not depend on the working
  // directory.
  std::filesystem::path path = std::filesystem::path(ZEL_PACKAGE_DIR) / "testdata" / "kestrel.device";
  base::Result<std::string> text = ostrum::ReadFile(path.string());
  // A failed read is recorded here but does not stop the set-up; whatever text came back is still
  // evaluated.
  EXPECT_TRUE(text.error.ok()) << text.error.message();
  return text.value;
}

class KestrelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::InitializeLanguage();
    testing::MustRun(KestrelText());
  }
  DeviceDeclaration* mouse() const { return DeclarationFor(kWired); }
};

TEST_F(KestrelTest, RegisteredUnderAllThreeIds) {
  ASSERT_NE(mouse(), nullptr);
  // Pointer equality: the ids lead to one shared declaration, not to a copy for each id.
  EXPECT_EQ(DeclarationFor(kWired + 1), mouse());
  EXPECT_EQ(DeclarationFor(kReceiver), mouse());
  // The environment has a single name although the device has three ids, and it is the receiver's.
  EXPECT_EQ(mouse()->Env->Name(), std::to_string(kReceiver));
  EXPECT_EQ(mouse()->UsagePage, 65280u);
  EXPECT_EQ(mouse()->Usage, 1u);
  EXPECT_EQ(ostrum::Length(mouse()->InitCode), 2);
  // The printed text opens with two parentheses because the first element of the shutdown code is
  // itself a list of forms.
  EXPECT_EQ(ostrum::String(ostrum::Car(mouse()->ShutdownCode)),
            R"((write-to-device (connected-device-ids) "{\"lighting\":{\"mode\":0}}"))");
  std::vector<std::string> names;
  for (const auto& [name, structure] : mouse()->Structures) names.emplace_back(name->view());
  // The comparison depends on order: the map yields names alphabetically. The derived
  // performance-profile-2 is listed beside the structures declared in full.
  EXPECT_EQ(names, (std::vector<std::string>{"battery", "buttons", "color", "cpi-stage", "device-name", "lighting",
                                             "macro-slot", "performance", "performance-profile-2"}));
  // One expanded structure for each of the nine names above.
  EXPECT_EQ(mouse()->ExpandedStructures.size(), 9u);
}

TEST_F(KestrelTest, DeclaredFields) {
  struct Row {
    const char* structure;
    const char* outgoing;
    const char* incoming;
  };
  // In these strings the size belongs to one element and the brackets hold the repeat count, so
  // zones:color:3[2] takes 6 bytes in all. A dash means the structure has no definition for that
  // direction, as with battery, which is incoming only.
  const std::vector<Row> rows = {
      {"lighting", "report-id:uint8:1 command:uint8:1 mode:uint8:1 speed:uint16:2 zones:color:3[2] brightness:uint8:1",
       "report-id:uint8:1 status:uint8:1 mode:uint8:1 zones:color:3[2]"},
      {"performance",
       "report-id:uint8:1 stage-count:uint8:1 stages:cpi-stage:4[5] active-stage:uint8:1 polling-rate:uint16:2 "
       "lift-off:float32:4",
       "report-id:uint8:1 stage-count:uint8:1 stages:cpi-stage:4[5] active-stage:uint8:1 polling-rate:uint16:2 "
       "lift-off:float32:4"},
      {"battery", "-", "red:uint8:1 green:uint8:1 blue:uint8:1 level:uint8:1 charging:uint8:1"},
      {"macro-slot", "report-id:uint8:1 slot:uint8:1 events:bytearray:48 checksum:uint32:4",
       "report-id:uint8:1 slot:uint8:1 events:bytearray:48 checksum:uint32:4"},
  };
  for (const Row& row : rows) {
    DeviceStructure* structure = mouse()->GetStructureNamed(row.structure);
    ASSERT_NE(structure, nullptr) << row.structure;
    EXPECT_EQ(FieldList(structure->Outgoing), row.outgoing) << row.structure;
    EXPECT_EQ(FieldList(structure->Incoming), row.incoming) << row.structure;
  }
  DeviceStructure* performance = mouse()->GetStructureNamed("performance");
  // Both directions point at the same definition object, so a change made through one would show
  // in the other.
  EXPECT_EQ(performance->Outgoing, performance->Incoming);
  // The plain sum of the fields, without padding: 1 + 1 + 5 × 4 + 1 + 2 + 4 = 29. The expanded
  // layout of the same structure takes 32.
  EXPECT_EQ(performance->Outgoing->SizeOf(), 29);
  const DeviceField* active = performance->Outgoing->Fields[3];
  // The expression names stage-count, another field of the structure, and is kept as code instead
  // of being evaluated at declaration.
  EXPECT_EQ(ostrum::String(active->DeferredValidationCode), "(range 0 (- stage-count 1))");
  const DeviceField* mode = mouse()->GetStructureNamed("lighting")->Outgoing->Fields[2];
  ASSERT_NE(mode->ValidValues, nullptr);
  EXPECT_EQ(mode->ValidValues->Vals.size(), 4u);
  const DeviceField* status = mouse()->GetStructureNamed("lighting")->Incoming->Fields[1];
  ASSERT_NE(status->InvalidRange, nullptr);
  // Validate on an excluding range is true for values that are allowed: 64 is refused and 0
  // passes.
  EXPECT_FALSE(status->InvalidRange->Validate(64));
  EXPECT_TRUE(status->InvalidRange->Validate(0));
  // The stages of a cpi-stage were declared after (unaligned).
  EXPECT_FALSE(mouse()->GetStructureNamed("cpi-stage")->Outgoing->Fields[0]->Aligned);
  EXPECT_NE(mouse()->GetStructureNamed("buttons")->Outgoing->Fields[1]->FromJsonTransform, nullptr);
  EXPECT_NE(mouse()->GetStructureNamed("macro-slot")->Outgoing->Fields[3]->ToJsonTransform, nullptr);
}

TEST_F(KestrelTest, DerivedProfileCarriesItsOwnReportId) {
  DeviceStructure* profile = mouse()->GetStructureNamed("performance-profile-2");
  ASSERT_NE(profile, nullptr);
  // The source structure shares one definition between directions, but the derived one has two, so
  // each must carry the replaced constant.
  EXPECT_NE(profile->Outgoing, profile->Incoming);
  EXPECT_EQ(profile->Outgoing->Fields[0]->Constant, 9u);
  EXPECT_EQ(profile->Incoming->Fields[0]->Constant, 9u);
  // The source must keep its 8. Deriving by changing the shared field records in place would turn
  // this into 9 too.
  EXPECT_EQ(mouse()->GetStructureNamed("performance")->Outgoing->Fields[0]->Constant, 8u);
  // The replacement also has to reach the expanded form, where the constant appears as the field's
  // value.
  EXPECT_EQ(mouse()->GetExpandedStructureNamed("performance-profile-2")->Outgoing->Fields[0].Value, 9u);
}

TEST_F(KestrelTest, ExpandedLayouts) {
  struct Row {
    const char* structure;
    std::uint32_t direction;
    std::int64_t size;
    const char* layout;
  };
  // Expansion flattens nested structures and arrays into leaf paths and adds alignment gaps. In
  // outgoing lighting, mode ends at 3, so the two-byte speed moves to 4 and zones follow at 6. In
  // performance, active-stage ends at 23, polling-rate moves to 24 and ends at 26, and lift-off
  // moves to 28, giving 32. In macro-slot, events end at 50 and checksum moves to 52. Outgoing
  // battery, which was never declared, expands to an empty definition of size 0.
  const std::vector<Row> rows = {
      {"lighting", kOutgoing, 13,
       "/report-id@0+1 /command@1+1 /mode@2+1 /speed@4+2 /zones/0/red@6+1 /zones/0/green@7+1 /zones/0/blue@8+1 "
       "/zones/1/red@9+1 /zones/1/green@10+1 /zones/1/blue@11+1 /brightness@12+1"},
      {"lighting", kIncoming, 9,
       "/report-id@0+1 /status@1+1 /mode@2+1 /zones/0/red@3+1 /zones/0/green@4+1 /zones/0/blue@5+1 "
       "/zones/1/red@6+1 /zones/1/green@7+1 /zones/1/blue@8+1"},
      {"performance", kIncoming, 32,
       "/report-id@0+1 /stage-count@1+1 /stages/0/x@2+2 /stages/0/y@4+2 /stages/1/x@6+2 /stages/1/y@8+2 "
       "/stages/2/x@10+2 /stages/2/y@12+2 /stages/3/x@14+2 /stages/3/y@16+2 /stages/4/x@18+2 /stages/4/y@20+2 "
       "/active-stage@22+1 /polling-rate@24+2 /lift-off@28+4"},
      {"buttons", kOutgoing, 21,
       "/report-id@0+1 /actions/0@3+3 /actions/1@6+3 /actions/2@9+3 /actions/3@12+3 /actions/4@15+3 "
       "/actions/5@18+3"},
      {"macro-slot", kOutgoing, 56, "/report-id@0+1 /slot@1+1 /events@2+48 /checksum@52+4"},
      {"battery", kOutgoing, 0, ""},
      {"battery", kIncoming, 5, "/red@0+1 /green@1+1 /blue@2+1 /level@3+1 /charging@4+1"},
      {"device-name", kIncoming, 2, "/report-id@0+1 /name@1+1"},
  };
  for (const Row& row : rows) {
    // Some structures appear once per direction, so the trace needs both parts to identify the
    // failing row.
    SCOPED_TRACE(std::string(row.structure) + (row.direction == kOutgoing ? " outgoing" : " incoming"));
    ExpandedDeviceStructure* expanded = mouse()->GetExpandedStructureNamed(row.structure);
    ASSERT_NE(expanded, nullptr);
    EXPECT_EQ(Layout(expanded->DefinitionFor(row.direction)), row.layout);
    // The size is checked separately because the layout string shows only where the fields lie,
    // not the recorded total.
    EXPECT_EQ(expanded->DefinitionFor(row.direction)->Size, row.size);
  }
}

TEST_F(KestrelTest, StructuresAreBoundInTheDeviceEnvironment) {
  for (const auto& [name, structure] : mouse()->Structures) {
    // The name in the environment must lead to the same structure object that the map holds.
    EXPECT_EQ(UnwrapStructure(mouse()->Env->ValueOf(ostrum::Intern(name->view()))), structure) << name->view();
    EXPECT_EQ(structure->Parent, mouse());
  }
  // The vendor helper was defined in the global environment by the file.
  EXPECT_EQ(ostrum::IntegerOf(ostrum::Global->ValueOf(ostrum::Intern("kestrel-vendor"))), 14864);
}

// Records live in collected memory and are reached only through cells,
// environments and each other: after collections amid garbage every record
// of an earlier declaration is still whole.
TEST_F(KestrelTest, DeclarationsSurviveCollections) {
  testing::MustRun("(device 13000 (struct kept (field a uint16 (range 1 9)) (field t varstring)))");
  DeviceDeclaration* kept = DeclarationFor(13000);
  for (int round = 0; round < 20; ++round) {
    // The remainder cycles through ids 13001 to 13003, so the 20 rounds declare the same three
    // devices again and again, with 50 fields each time.
    std::string text = "(device " + std::to_string(13001 + round % 3) + " (struct s";
    for (int f = 0; f < 50; ++f) text += " (field f" + std::to_string(f) + " uint8 (values 1 2 3))";
    text += "))";
    testing::MustRun(text);
    // Collecting in each round gives many chances to reclaim a record that the collector fails to
    // see as reachable.
    base::gc::Collect();
  }
  ASSERT_EQ(DeclarationFor(13000), kept);
  DeviceStructure* structure = kept->GetStructureNamed("kept");
  ASSERT_NE(structure, nullptr);
  EXPECT_EQ(testing::FieldList(structure->Outgoing), "a:uint16:2 t:varstring:1");
  EXPECT_EQ(structure->Outgoing->Fields[0]->ValidRange->Hi, 9u);
  // A struct without sections serves both directions, so the incoming layout holds the same
  // fields: a at 0 for 2 bytes, then t at 2.
  EXPECT_EQ(Layout(kept->GetExpandedStructureNamed("kept")->Incoming), "/a@0+2 /t@2+1");
  // The two devices were declared from the same structure text, so their field lists must be
  // equally long.
  EXPECT_EQ(testing::FieldList(DeclarationFor(13001)->GetStructureNamed("s")->Outgoing).size(),
            testing::FieldList(DeclarationFor(13002)->GetStructureNamed("s")->Outgoing).size());
  // The suite's mouse is older than all these rounds, and its stored code must still print in
  // full.
  EXPECT_EQ(ostrum::String(ostrum::Car(mouse()->ShutdownCode)),
            R"((write-to-device (connected-device-ids) "{\"lighting\":{\"mode\":0}}"))");
}

}  // namespace
}  // namespace device::support

// The field form and what each option records in the field.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "device/support/language_testing.h"

namespace device::support {
namespace {

using testing::InitializeLanguage;
using testing::MustRun;

// Evaluates small device declarations from text and inspects the field records they leave behind.
// Option cases are table rows: Declare splices a field form into a one-structure device, runs it
// and hands the first outgoing field to the row's check. The other tests reach their fields
// through a structure or through a name defined in the device's environment. The language is set
// up once for the suite, so devices and global definitions outlive a single test; separate device
// ids keep the tests apart.
class FieldsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeLanguage(); }

  // Declares (struct s FIELD) in a device and returns its first field.
  static DeviceField* Declare(const std::string& field) {
    // Rows share id 9000 and the name s, so the lookup below has to find the newest declaration;
    // an older one would give the check the previous row's field.
    MustRun("(device 9000 (struct s " + field + "))");
    DeviceStructure* s = testing::StructureOf(testing::DeclarationFor(9000), "s");
    // A gap anywhere in the chain becomes null, which the caller asserts on, so a bad row is
    // reported instead of crashing the run.
    if (s == nullptr || s->Outgoing == nullptr || s->Outgoing->Fields.empty()) return nullptr;
    return s->Outgoing->Fields[0];
  }
};

// Keeps two cases apart: no values option at all gives "none", while an option with an empty list
// gives an empty string.
std::string Vals(const Values* values) {
  if (values == nullptr) return "none";
  std::string text;
  for (std::uint32_t v : values->Vals) text += (text.empty() ? "" : " ") + std::to_string(v);
  return text;
}

// The text is a complete field form, and the check may assume a non-null field because the loop
// asserts that first.
struct FieldRow {
  const char* field;
  std::function<void(const DeviceField*)> check;
};

TEST_F(FieldsTest, OptionsRecordTheirFacts) {
  const std::vector<FieldRow> rows = {
      {"(field a uint8)",
       [](const DeviceField* f) {
         EXPECT_EQ(f->name(), "a");
         EXPECT_EQ(f->type_name(), "uint8");
         EXPECT_EQ(f->Size, 1);
         EXPECT_EQ(f->RepeatCount, 1);
         // Without a repeat option the count is 1 and the array flag stays off, so the count alone
         // cannot tell a single field from an array of one.
         EXPECT_FALSE(f->IsArray);
         EXPECT_FALSE(f->IsConstant);
         EXPECT_TRUE(f->Aligned);
         // Null in these pointers means the option was not given.
         EXPECT_EQ(f->ValidRange, nullptr);
         EXPECT_EQ(f->InvalidRange, nullptr);
         EXPECT_EQ(f->ValidValues, nullptr);
         EXPECT_EQ(f->DeferredValidationCode, nullptr);
       }},
      {"(field a uint24)", [](const DeviceField* f) { EXPECT_EQ(f->Size, 3); }},
      {"(field a uint32)", [](const DeviceField* f) { EXPECT_EQ(f->Size, 4); }},
      {"(field a float32)", [](const DeviceField* f) { EXPECT_EQ(f->Size, 4); }},
      {"(field a varstring)", [](const DeviceField* f) { EXPECT_EQ(f->Size, 1); }},
      {"(field b bytearray (size 16))", [](const DeviceField* f) { EXPECT_EQ(f->Size, 16); }},
      {"(field b bytearray (size 2.7))", [](const DeviceField* f) { EXPECT_EQ(f->Size, 2); }},
      {"(field a uint8 (constant 2.9))",
       [](const DeviceField* f) {
         EXPECT_TRUE(f->IsConstant);
         // A float is truncated toward zero, not rounded: 2.9 becomes 2.
         EXPECT_EQ(f->Constant, 2u);
       }},
      {"(field a uint32 (constant -1) (range 0 10))",
       [](const DeviceField* f) {
         // Only the low 32 bits are kept, so -1 is stored as 4294967295.
         EXPECT_EQ(f->Constant, 4294967295u);
         ASSERT_NE(f->ValidRange, nullptr);  // a constant keeps its other options
       }},
      {"(field a uint8 (range 0 -1))",
       [](const DeviceField* f) {
         ASSERT_NE(f->ValidRange, nullptr);
         EXPECT_EQ(f->ValidRange->Lo, 0u);
         // The upper bound wraps in the same way, so (range 0 -1) spans the full 32-bit range
         // instead of being empty.
         EXPECT_EQ(f->ValidRange->Hi, 4294967295u);
       }},
      {"(field a uint8 (range 1 5) (range 2 3))",
       [](const DeviceField* f) {
         // A second range replaces the first. Merging the two would have kept 1 and 5 or combined
         // them with 2 and 3.
         EXPECT_EQ(f->ValidRange->Lo, 2u);
         EXPECT_EQ(f->ValidRange->Hi, 3u);
       }},
      {"(field a uint8 (excluding 10 20))",
       [](const DeviceField* f) {
         ASSERT_NE(f->InvalidRange, nullptr);
         EXPECT_EQ(f->InvalidRange->Lo, 10u);
         EXPECT_EQ(f->InvalidRange->Hi, 20u);
       }},
      {"(field a uint8 (values 1 2 2))", [](const DeviceField* f) { EXPECT_EQ(Vals(f->ValidValues), "1 2 2"); }},
      {"(field a uint8 (values (list 1 2) 7))",
       [](const DeviceField* f) { EXPECT_EQ(Vals(f->ValidValues), "1 2"); }},
      {"(field a uint8 (values '()))", [](const DeviceField* f) { EXPECT_EQ(Vals(f->ValidValues), ""); }},
      {"(field a uint8 (values 1) (values 3.5 -2))",
       [](const DeviceField* f) { EXPECT_EQ(Vals(f->ValidValues), "3 4294967294"); }},
      {"(field a uint8 (repeat 0))",
       [](const DeviceField* f) {
         // A repeat of zero is accepted: the field is still an array, with no elements and a total
         // size of 0.
         EXPECT_TRUE(f->IsArray);
         EXPECT_EQ(f->RepeatCount, 0);
         EXPECT_EQ(f->TotalSize(), 0);
       }},
      {"(field a uint16 (repeat 1))",
       [](const DeviceField* f) {
         // The option itself sets the array flag, even when the count it gives is 1.
         EXPECT_TRUE(f->IsArray);
         EXPECT_EQ(f->RepeatCount, 1);
       }},
      {"(field a uint16 (repeat 65536))", [](const DeviceField* f) { EXPECT_EQ(f->TotalSize(), 131072); }},
      {"(field a uint8 (deferred-validation (range 0 (+ 1 2))))",
       [](const DeviceField* f) {
         // The inner sum prints as (+ 1 2) and not as 3, which shows the code was stored
         // unevaluated.
         EXPECT_EQ(ostrum::String(f->DeferredValidationCode), "(range 0 (+ 1 2))");
         EXPECT_EQ(f->ValidRange, nullptr);  // kept, not run
       }},
      {"(field a uint8 (to-json (lambda (v) v)))",
       [](const DeviceField* f) { EXPECT_EQ(ostrum::String(f->ToJsonTransform), "(lambda (v) v)"); }},
      {"(field a uint8 (from-json (lambda (v parent) (+ v 1))))",
       [](const DeviceField* f) {
         EXPECT_EQ(ostrum::String(f->FromJsonTransform), "(lambda (v parent) (+ v 1))");
       }},
      {"(field a uint8 (to-json ()))", [](const DeviceField* f) { EXPECT_TRUE(ostrum::NilP(f->ToJsonTransform)); }},
      // Option arguments are evaluated; option forms may come from any expression.
      {"(field a uint8 (range low-bound (+ low-bound 4)))",
       [](const DeviceField* f) {
         EXPECT_EQ(f->ValidRange->Lo, 3u);
         // With low-bound set to 3, the upper expression gives 3 + 4 = 7.
         EXPECT_EQ(f->ValidRange->Hi, 7u);
       }},
      {"(field a uint8 (if #t (constant 9) (constant 1)))",
       [](const DeviceField* f) { EXPECT_EQ(f->Constant, 9u); }},
  };
  // The range row reads this global name, so it must be bound before the loop evaluates the rows.
  MustRun("(define low-bound 3)");
  for (const FieldRow& row : rows) {
    SCOPED_TRACE(row.field);
    const DeviceField* field = Declare(row.field);
    // This assertion ends the whole test, whereas one inside a check only returns from that lambda
    // and lets the later rows run.
    ASSERT_NE(field, nullptr);
    row.check(field);
  }
}

TEST_F(FieldsTest, CurrentFieldHoldsTheFieldWhileOptionsRunAndNilAfterwards) {
  // The define sits where an option would, so it runs while the field is being built and saves
  // what CurrentField holds at that moment.
  MustRun("(device 9001 (struct s (field a uint8 (define seen CurrentField))))");
  DeviceDeclaration* device = testing::DeclarationFor(9001);
  ostrum::SymbolTableFrame* env = device->Env;
  DeviceField* seen = UnwrapField(env->ValueOf(ostrum::Intern("seen")));
  ASSERT_NE(seen, nullptr);
  // Compares pointers: the options see the very record that ends up in the structure, not a copy.
  EXPECT_EQ(seen, device->GetStructureNamed("s")->Outgoing->Fields[0]);
  // The name stays bound in the device's environment after the field is done; only its value goes
  // back to nil.
  EXPECT_NE(env->BindingNamed("CurrentField"), nullptr);
  EXPECT_TRUE(ostrum::NilP(env->ValueOf(ostrum::Intern("CurrentField"))));
}

TEST_F(FieldsTest, TheFieldFormAloneGivesAWrappedFieldThatBelongsToNothing) {
  // The define stands outside any struct, so the field can only be reached through the name loose.
  ostrum::Data* value = MustRun("(device 9002 (usage 1) (define loose (field a uint16 (range 1 2))))");
  (void)value;
  ostrum::Data* loose = testing::DeclarationFor(9002)->Env->ValueOf(ostrum::Intern("loose"));
  EXPECT_EQ(ostrum::ExtTypeOf(loose), "DeviceField");
  EXPECT_EQ(UnwrapField(loose)->Size, 2);
  EXPECT_TRUE(UnwrapField(loose)->Aligned);
}

TEST_F(FieldsTest, StructureTypedFieldsTakeTheSizeOfTheirDirection) {
  // Structure n has a different size in each direction, 1 byte outgoing and 4 + 2 = 6 incoming, so
  // the size a field takes shows which side was used.
  MustRun("(device 9003 (struct n (outgoing (field x uint8)) (incoming (field x uint32) (field y uint16)))"
          " (struct s (outgoing (field a n)) (incoming (field b n)) ) (struct c (common (field k n))))");
  DeviceDeclaration* device = testing::DeclarationFor(9003);
  EXPECT_EQ(device->GetStructureNamed("s")->Outgoing->Fields[0]->Size, 1);
  EXPECT_EQ(device->GetStructureNamed("s")->Incoming->Fields[0]->Size, 6);
  // A field in a common section takes the outgoing size of n, 1, even when read through the
  // incoming definition.
  EXPECT_EQ(device->GetStructureNamed("c")->Incoming->Fields[0]->Size, 1);
}

// The direction a section leaves behind is not restored: a field evaluated
// after an incoming section, outside any section, is sized for incoming.
TEST_F(FieldsTest, DirectionIsNotRestoredAfterASection) {
  // The and form lets the define run between the two sections, after incoming has set the
  // direction and before outgoing changes it.
  MustRun("(device 9004 (struct n (outgoing (field x uint8)) (incoming (field x uint32)))"
          " (struct s (incoming (field i uint8)) (and (define late (field j n)) #t) (outgoing (field o uint8))))");
  DeviceField* late = UnwrapField(testing::DeclarationFor(9004)->Env->ValueOf(ostrum::Intern("late")));
  ASSERT_NE(late, nullptr);
  // 4 is the incoming uint32 of n; sizing for outgoing would have given 1.
  EXPECT_EQ(late->Size, 4);
}

}  // namespace
}  // namespace device::support

// Structures, sections, alignment switches, derived structures and copied
// fields, declared through the reader and the evaluator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/support/language_testing.h"

namespace device::support {
namespace {

using testing::DeclarationFor;
using testing::FieldList;
using testing::InitializeLanguage;
using testing::MustRun;
using testing::StructureOf;

// The language is initialized once for the whole suite and the fixture resets nothing between
// tests, so global bindings made by one test can still be there in the next. Each test therefore
// declares its devices under product ids that no other test here uses.
class StructuresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeLanguage(); }
};

// FieldList writes each field as name:type:size, with the repeat count in brackets, and "-" for a
// missing definition. The size is that of one element: `z:uint16:2[3]` is three elements of two
// bytes each.
struct StructRow {
  const char* body;      // forms of a device with product id 8000
  const char* name;      // the structure to look at
  const char* outgoing;  // FieldList of its outgoing definition
  const char* incoming;  // FieldList of its incoming definition
  bool shared;           // one definition serves both directions
};

// A body without sections gives one definition used in both directions. Once a section appears,
// plain fields outside it are dropped, so `a` is gone from the row with `b` outgoing and `c`
// incoming. A second section for the same direction replaces the first, and a direction without a
// section stays null. `common` fills both directions with one definition. Values such as #t and #f
// add no field and do not count as sections, while a list adds each field it holds.
TEST_F(StructuresTest, BodiesAndSections) {
  const std::vector<StructRow> rows = {
      {"(struct s (field a uint8) (field b uint16))", "s", "a:uint8:1 b:uint16:2", "a:uint8:1 b:uint16:2", true},
      {"(struct s (outgoing (field a uint8)) (incoming (field b uint8) (field c uint8)))", "s", "a:uint8:1",
       "b:uint8:1 c:uint8:1", false},
      {"(struct s (common (field a uint8)))", "s", "a:uint8:1", "a:uint8:1", true},
      {"(struct s (field a uint8) (outgoing (field b uint8)) (incoming (field c uint8)))", "s", "b:uint8:1",
       "c:uint8:1", false},
      {"(struct s (outgoing (field a uint8)) (outgoing (field b uint32)) (incoming (field c uint8)))", "s",
       "b:uint32:4", "c:uint8:1", false},
      {"(struct s (outgoing (field a uint8)))", "s", "a:uint8:1", "-", false},
      {"(struct s (field a uint24) (field f float32) (field t varstring))", "s",
       "a:uint24:3 f:float32:4 t:varstring:1", "a:uint24:3 f:float32:4 t:varstring:1", true},
      {"(struct s (field z uint16 (repeat 3)) (field k bytearray (size 16)))", "s",
       "z:uint16:2[3] k:bytearray:16", "z:uint16:2[3] k:bytearray:16", true},
      {"(struct s #t (field a uint8) #f)", "s", "a:uint8:1", "a:uint8:1", true},
      {"(struct s (list (field a uint8) (field b uint8)) (field c uint8))", "s", "a:uint8:1 b:uint8:1 c:uint8:1",
       "a:uint8:1 b:uint8:1 c:uint8:1", true},
      // Nested structures take the size of the definition for the current direction.
      {"(struct n (outgoing (field x uint8)) (incoming (field x uint32) (field y uint32)))"
       "(struct s (outgoing (field o n)) (incoming (field i n)) )",
       "s", "o:n:1", "i:n:8", false},
      {"(struct n (outgoing (field x uint8)) (incoming (field x uint32) (field y uint32)))"
       "(struct s (common (field c n)))",
       "s", "c:n:1", "c:n:1", true},
      {"(struct n (field x uint16) (field y uint8)) (struct s (field head uint8) (field body n (repeat 4)))", "s",
       "head:uint8:1 body:n:3[4]", "head:uint8:1 body:n:3[4]", true},
      // Copied fields keep their own sizes; the source's incoming side is ignored.
      {"(struct src (outgoing (field a uint8) (field b uint16)) (incoming (field z uint32)))"
       "(struct u (fields-from-struct src) (field extra uint8))",
       "u", "a:uint8:1 b:uint16:2 extra:uint8:1", "a:uint8:1 b:uint16:2 extra:uint8:1", true},
      {"(struct s (field a uint8)) (derived-struct t s)", "t", "a:uint8:1", "a:uint8:1", false},
  };
  // Each row declares device 8000 again, so the declaration and the structure are looked up afresh
  // after the run instead of being kept across rows.
  for (const StructRow& row : rows) {
    SCOPED_TRACE(row.body);
    MustRun(std::string("(device 8000 ") + row.body + ")");
    DeviceStructure* structure = StructureOf(DeclarationFor(8000), row.name);
    ASSERT_NE(structure, nullptr);
    EXPECT_EQ(FieldList(structure->Outgoing), row.outgoing);
    EXPECT_EQ(FieldList(structure->Incoming), row.incoming);
    // This compares pointers, not contents. The derived-struct row has equal field lists on both
    // sides and still expects false, because the copy makes a separate definition for each
    // direction.
    EXPECT_EQ(structure->Outgoing == structure->Incoming, row.shared);
    EXPECT_EQ(structure->name(), row.name);
    EXPECT_EQ(structure->Parent, DeclarationFor(8000));
  }
}

// A switch takes effect when its form is evaluated and stays in force across section boundaries.
// In device 8001 the `unaligned` ahead of the sections governs `c`; the `aligned` inside the
// incoming section then governs `d` and is also what the structure is left with.
TEST_F(StructuresTest, AlignmentSwitchesGovernTheFieldsAfterThem) {
  MustRun("(device 8001 (struct s (unaligned) (field a uint8) (aligned) (field b uint16)"
          " (unaligned) (outgoing (field c uint8)) (incoming (aligned) (field d uint8))))");
  DeviceStructure* s = StructureOf(DeclarationFor(8001), "s");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Aligned);  // the last switch
  // Only `c` remains, since the plain fields `a` and `b` give way to the sections; index 0 below
  // is therefore `c`, not `a`.
  ASSERT_EQ(s->Outgoing->Fields.size(), 1u);
  EXPECT_FALSE(s->Outgoing->Fields[0]->Aligned);
  EXPECT_TRUE(s->Incoming->Fields[0]->Aligned);

  MustRun("(device 8002 (struct s (unaligned) (field a uint8) (aligned) (field b uint16)))");
  s = StructureOf(DeclarationFor(8002), "s");
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->Outgoing->Fields[0]->Aligned);
  EXPECT_TRUE(s->Outgoing->Fields[1]->Aligned);
  EXPECT_TRUE(s->Aligned);
}

// `unaligned` yields false, not nil. The difference matters inside a body, where a form that
// yields nil makes the body count as one with sections.
TEST_F(StructuresTest, AlignmentSwitchValues) {
  MustRun("(device 8003 (struct s (field a uint8)"
          " (define aligned-value (aligned)) (define unaligned-value (unaligned))))");
  // Names defined inside a struct body end up in the declaration's environment, as the body has no
  // lasting scope of its own.
  ostrum::SymbolTableFrame* env = DeclarationFor(8003)->Env;
  EXPECT_EQ(env->ValueOf(ostrum::Intern("aligned-value")), ostrum::LispTrue);
  EXPECT_EQ(env->ValueOf(ostrum::Intern("unaligned-value")), ostrum::LispFalse);
}

TEST_F(StructuresTest, DerivedStructIsADeepCopyWithOneReplacedConstant) {
  MustRun(R"((device 8004
      (struct s (field id uint8 (constant 4) (range 0 9) (values 4 5) (excluding 6 7)
                              (deferred-validation (range 0 4)) (from-json (lambda (v p) v)))
                (field other uint8))
      (derived-struct t s (constant-replacement id 7))
      (derived-struct u s (constant-replacement other 9))
      (derived-struct v s (constant-replacement id 2.9) (constant-replacement id 5))))");
  DeviceDeclaration* device = DeclarationFor(8004);
  DeviceStructure* s = StructureOf(device, "s");
  DeviceStructure* t = StructureOf(device, "t");
  DeviceStructure* u = StructureOf(device, "u");
  DeviceStructure* v = StructureOf(device, "v");
  ASSERT_TRUE(s && t && u && v);
  EXPECT_EQ(s->Outgoing, s->Incoming);
  // The source has one definition for both directions, but the copy is made per direction, so the
  // loop below has to check two separate results.
  EXPECT_NE(t->Outgoing, t->Incoming);
  EXPECT_EQ(t->Outgoing->Parent, t);
  EXPECT_EQ(t->Parent, s->Parent);
  for (DeviceStructureDefinition* definition : {t->Outgoing, t->Incoming}) {
    DeviceField* id = definition->Fields[0];
    EXPECT_EQ(id->Constant, 7u);
    EXPECT_TRUE(id->IsConstant);
    EXPECT_NE(id, s->Outgoing->Fields[0]);
    // The range record is new while its bounds are equal, so changing the constraints of one
    // structure cannot alter the other.
    EXPECT_NE(id->ValidRange, s->Outgoing->Fields[0]->ValidRange);
    EXPECT_EQ(id->ValidRange->Hi, 9u);
    EXPECT_EQ(id->InvalidRange->Lo, 6u);
    EXPECT_NE(id->ValidValues, s->Outgoing->Fields[0]->ValidValues);
    EXPECT_EQ(id->ValidValues->Vals.size(), 2u);
    // Code is compared by pointer because the copy shares it with the source, unlike the
    // constraint records.
    EXPECT_EQ(id->DeferredValidationCode, s->Outgoing->Fields[0]->DeferredValidationCode);
    EXPECT_EQ(id->FromJsonTransform, s->Outgoing->Fields[0]->FromJsonTransform);
  }
  // The replacement went into the copy only; the source keeps its 4.
  EXPECT_EQ(s->Outgoing->Fields[0]->Constant, 4u);
  // A replacement of a field that is not constant changes no flag.
  EXPECT_FALSE(u->Outgoing->Fields[1]->IsConstant);
  // Replacements go by field name, so naming `other` leaves the constant of `id` as it was copied.
  EXPECT_EQ(u->Outgoing->Fields[0]->Constant, 4u);
  // Only the first replacement expression counts; 2.9 is stored as 2.
  EXPECT_EQ(v->Incoming->Fields[0]->Constant, 2u);
  // The derived structure is bound in the device environment under its name.
  EXPECT_EQ(UnwrapStructure(device->Env->ValueOf(ostrum::Intern("t"))), t);
}

// The number loses its fraction and is then reduced to 32 bits modulo 2^32. So -1 becomes
// 4294967295, and 4294967297, which is 2^32 + 1, becomes 1.
TEST_F(StructuresTest, ConstantReplacementValues) {
  struct Row {
    const char* text;
    std::uint32_t constant;
  };
  for (const Row& row : std::vector<Row>{{"(constant-replacement id -1)", 4294967295u},
                                         {"(constant-replacement id 2.9)", 2u},
                                         {"(constant-replacement id 4294967297)", 1u},
                                         {"(constant-replacement id 0)", 0u}}) {
    ConstantReplacement* replacement = UnwrapConstantReplacement(MustRun(row.text));
    ASSERT_NE(replacement, nullptr) << row.text;
    EXPECT_EQ(replacement->FieldName->view(), "id");
    EXPECT_EQ(replacement->Constant, row.constant) << row.text;
  }
}

// fields-from-struct reads the outgoing side only. That side is empty here, so the form yields nil
// and contributes nothing: `u` keeps `q` as its incoming side and gets no outgoing definition, and
// field `a` is never picked up.
TEST_F(StructuresTest, FieldsFromAnEmptyStructCountLikeASection) {
  MustRun("(device 8005 (struct empty (outgoing) (incoming (field a uint8)))"
          " (struct u (incoming (field q uint8)) (fields-from-struct empty)))");
  DeviceStructure* u = StructureOf(DeclarationFor(8005), "u");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(FieldList(u->Incoming), "q:uint8:1");
  EXPECT_EQ(u->Outgoing, nullptr);
  MustRun("(device 8011 (struct empty (outgoing) (incoming (field a uint8)))"
          " (define got (fields-from-struct empty)))");
  EXPECT_TRUE(ostrum::NilP(DeclarationFor(8011)->Env->ValueOf(ostrum::Intern("got"))));
}

TEST_F(StructuresTest, StructBindsTheNearestVisibleBinding) {
  // A global binding of the name is updated instead of a device-local one.
  MustRun("(define shadowed 5)");
  MustRun("(device 8006 (struct shadowed (field a uint8)))");
  DeviceDeclaration* device = DeclarationFor(8006);
  // The number 5 has been overwritten by the structure in the global environment, where it stays
  // for the tests that follow.
  EXPECT_NE(UnwrapStructure(ostrum::Global->ValueOf(ostrum::Intern("shadowed"))), nullptr);
  // BindingNamed looks in this one environment, whereas a lookup through ValueOf would also find
  // the global binding.
  EXPECT_EQ(device->Env->BindingNamed("shadowed"), nullptr);
  // A fresh name is bound in the device's own environment.
  MustRun("(device 8007 (struct fresh-8007 (field a uint8)))");
  EXPECT_NE(DeclarationFor(8007)->Env->BindingNamed("fresh-8007"), nullptr);
  EXPECT_TRUE(ostrum::NilP(ostrum::Global->ValueOf(ostrum::Intern("fresh-8007"))));
}

TEST_F(StructuresTest, StructValueAndBuildStateAfterwards) {
  // The `and` form evaluates the struct but yields #t, so the declaration receives no structure
  // from it. `kept` captures the struct form's own value for the checks below.
  ostrum::Data* value = MustRun("(device 8008 (and (define kept (struct s (field a uint8))) #t) (usage 1))");
  ASSERT_NE(value, nullptr);
  DeviceDeclaration* device = DeclarationFor(8008);
  ostrum::Data* kept = device->Env->ValueOf(ostrum::Intern("kept"));
  EXPECT_EQ(ostrum::ExtTypeOf(kept), "DeviceStructure");
  // The current structure is cleared when its form ends, while the current device and declaration
  // still point to the device after the whole declaration is done.
  EXPECT_EQ(State().CurrentStructure, nullptr);
  EXPECT_EQ(State().CurrentDevice, device);
  EXPECT_EQ(State().CurrentDeclaration, device);
  // A struct declared inside another form is bound but not held by the
  // declaration; a field of that type is refused with a clear message.
  EXPECT_EQ(device->GetStructureNamed("s"), nullptr);
  // The name `hidden` can be resolved through its binding, yet the field is refused because the
  // declaration does not hold that structure.
  EXPECT_EQ(testing::Evaluate("(device 8009 (and (define inner (struct hidden (field a uint8))) #t)"
                         " (struct outer (field h hidden)))")
                .error,
            "Field type hidden is a struct that was not declared at the top level of the declaration");
}

// The range 3 1 is descending, so field `b` fails and the error reaches the caller. The structure
// is still bound under its name with the fields built before the failure, here just `a`.
TEST_F(StructuresTest, ErrorsInsideABodyStillFinishTheStruct) {
  EXPECT_EQ(testing::Evaluate("(device 8010 (struct s (field a uint8) (field b uint8 (range 3 1))))").error,
            "range requires arguments in ascending order");
  // The current structure has to be cleared on the error path too, or later forms would still see
  // the failed one as being built.
  EXPECT_EQ(State().CurrentStructure, nullptr);
  DeviceStructure* s = UnwrapStructure(State().CurrentDevice->Env->ValueOf(ostrum::Intern("s")));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(FieldList(s->Outgoing), "a:uint8:1");
}

}  // namespace
}  // namespace device::support

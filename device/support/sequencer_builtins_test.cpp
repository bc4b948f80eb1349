// The sequence forms: instruction bytes, template streams, the names each
// form binds, and every error text.
#include "device/support/sequencer_builtins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/support/api_testing.h"
#include "device/support/build_state.h"

namespace device::support {
namespace {

using testing::DeclareDevice;
using testing::Evaluate;
using testing::Hex;
using testing::InitializeLanguage;
using testing::MustRun;

// The language is set up once for the whole suite, and global bindings and build state carry over
// from one test to the next. Each test therefore uses template names of its own; a reused name
// could make a check for an unbound name fail.
class SequencerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeLanguage(); }
};

// An unbound name gives nil, which the tests use to show that a form bound nothing.
ostrum::Data* GlobalValue(const std::string& name) { return ostrum::Global->ValueOf(ostrum::Intern(name)); }

// A value of another kind is returned as text instead of being cast, so a failed comparison shows
// what was really bound.
std::string BytesOf(const ostrum::Data* d) {
  if (!ostrum::IsByteArray(d)) return "not a bytearray: " + ostrum::String(d);
  return Hex(ostrum::ByteArrayOf(d)->bytes);
}

// Decimal values separated by single spaces, so one string comparison covers both the count and
// the order of the instructions.
std::string Values(const GcVector<std::uint16_t>& values) {
  std::string text;
  for (std::uint16_t value : values) text += (text.empty() ? "" : " ") + std::to_string(value);
  return text;
}

std::string Texts(const GcVector<const ostrum::Text*>& texts) {
  std::string text;
  for (const ostrum::Text* t : texts) text += (text.empty() ? "" : ",") + std::string(t->view());
  return text;
}

// The instruction forms bind T-instructions to their bytes and return the
// same byte array.
TEST_F(SequencerTest, InstructionBytes) {
  // The loop below builds the bound name from the row's position, so row n must use the name i<n>;
  // a row inserted in the middle means renumbering those after it.
  struct Row {
    const char* form;  // binds i<n>-instructions
    const char* bytes;
  };
  // The last row shows truncation and reduction together: 70000.5 becomes 70000, less 65536 is
  // 4464, or 0x1170, stored as 70 11. In the fifth row 65537 becomes 1, -1 becomes ff ff and 65536
  // becomes 0. The third row shows that a range of size 0 is valid and leaves just the two size
  // bytes.
  const std::vector<Row> rows = {
      {"(rewrite-instructions i1 3 ((8 0) (9 1) (10 2)))", "03 00 08 00 00 00 09 00 01 00 0a 00 02 00"},
      {"(rewrite-instructions-range i2 3 8 0)", "03 00 08 00 00 00 09 00 01 00 0a 00 02 00"},
      {"(rewrite-instructions-range i3 0 8 0)", "00 00"},
      // Numbers as written: floats truncated, values kept modulo 65536,
      // elements after the second of a rule ignored.
      {"(rewrite-instructions i4 3.7 ((8.9 1)))", "03 00 08 00 01 00"},
      {"(rewrite-instructions i5 65537 ((-1 65536) (300 2 99 100)))", "01 00 ff ff 00 00 2c 01 02 00"},
      {"(rewrite-instructions-range i6 2 65535 -1)", "02 00 ff ff ff ff 00 00 00 00"},
      {"(rewrite-instructions-range i7 1 70000.5 2.2)", "01 00 70 11 02 00"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    testing::Outcome outcome = Evaluate(rows[i].form);
    // Stops the test on an error, since the value is used right after.
    ASSERT_EQ(outcome.error, "") << rows[i].form;
    EXPECT_EQ(BytesOf(outcome.value), rows[i].bytes) << rows[i].form;
    // Compares the cells themselves, not their contents: the form must return the very object it
    // bound.
    EXPECT_EQ(GlobalValue("i" + std::to_string(i + 1) + "-instructions"), outcome.value) << rows[i].form;
  }
  // The largest range whose length 16-bit arithmetic can still describe.
  testing::Outcome largest = Evaluate("(rewrite-instructions-range i8 16383 0 0)");
  ASSERT_EQ(largest.error, "");
  const auto& bytes = ostrum::ByteArrayOf(largest.value)->bytes;
  // 2 + 4 × 16383 = 65534, just within 16 bits; one more rule would need 65538 bytes.
  ASSERT_EQ(bytes.size(), 65534u);
  // The last rule has i = 16382, which is 0x3ffe, and both starts are 0, so its two indices are
  // equal.
  EXPECT_EQ(Hex(std::span(bytes).last(4)), "fe 3f fe 3f");
}

TEST_F(SequencerTest, RewriteApisAndTemplateAreBoundUnderTheirNames) {
  // The third argument shows that anything after the list is accepted and left unused.
  testing::Outcome apis = Evaluate(R"((force-rewrite-apis r1 ("lighting" "effects") ignored))");
  ASSERT_EQ(apis.error, "");
  EXPECT_EQ(GlobalValue("r1-rewriteApis"), apis.value);
  EXPECT_EQ(ostrum::ExtTypeOf(apis.value), "[]string");
  ASSERT_NE(UnwrapStringList(apis.value), nullptr);
  EXPECT_EQ(Texts(UnwrapStringList(apis.value)->Texts), "lighting,effects");

  DeviceDeclaration* device = DeclareDevice("(template t1 (field id uint8 (constant 4)) (field level uint16))");
  ASSERT_NE(device, nullptr);
  DeviceStructure* structure = UnwrapStructure(GlobalValue("t1-template"));
  ASSERT_NE(structure, nullptr);
  EXPECT_EQ(structure->name(), "t1-template");
  // The template form ran inside the device form, so the device was the current declaration.
  EXPECT_EQ(structure->Parent, device);
  EXPECT_TRUE(structure->Aligned);
  // Both directions point to one definition object, not to two equal ones.
  EXPECT_EQ(structure->Outgoing, structure->Incoming);
  EXPECT_EQ(testing::FieldList(structure->Outgoing), "id:uint8:1 level:uint16:2");
  // Only the suffixed name is bound; the bare template name stays free.
  EXPECT_TRUE(ostrum::NilP(GlobalValue("t1")));
  // The template form leaves no structure under construction behind.
  BuildStateGuard guard;
  EXPECT_EQ(State().CurrentStructure, nullptr);
}

// A template of 8 bytes sent as one HIDIO chunk of 8: the stream is the
// chunk header and the packed default bytes, so template index 8 is the
// first template byte.
TEST_F(SequencerTest, SequenceOfAnEightByteTemplate) {
  // Each step consumes three frame bytes and writes them to template indices 9, 10 and 11. The
  // chunk header takes indices 0 to 7 and the id is at 8, so these are r, g and b. The body has
  // two write commands, to show that the first alone is serialised.
  DeviceDeclaration* device = DeclareDevice(R"(
      (template glow (field id uint8 (constant 7)) (field r uint8) (field g uint8) (field b uint8)
                     (field magic uint32 (constant 0x0a0b0c0d)))
      (rewrite-instructions glow 3 ((9 0) (10 1) (11 2)))
      (force-rewrite-apis glow ("lights" "effects"))
      (sequence lights glow wave
        (api-write (ZEL (write-chunk HIDIO 8 payload)) (HID (write-chunk HIDFEATURE 4 [1 2 3 4])))))");
  ASSERT_NE(device, nullptr);
  // The sequence's own name is only stored in the record; the global name is built from the
  // template's.
  EXPECT_TRUE(ostrum::NilP(GlobalValue("wave_sequence")));
  ostrum::Data* wrapped = GlobalValue("glow_sequence");
  EXPECT_EQ(ostrum::ExtTypeOf(wrapped), "Sequence");
  Sequence* sequence = UnwrapSequence(wrapped);
  ASSERT_NE(sequence, nullptr);
  EXPECT_EQ(sequence->Id.load(), 0u);
  EXPECT_EQ(sequence->Protocol, 2u);  // the first write command's, ZEL
  EXPECT_EQ(sequence->TemplateName->view(), "glow");
  EXPECT_EQ(sequence->SequenceName->view(), "wave");
  EXPECT_EQ(sequence->ApiName->view(), "lights");
  // The second group of four bytes is the data length, 8. The data follows: the id 7, three colour
  // bytes without a constant and so zero, then magic with its low byte first, 0d 0c 0b 0a.
  EXPECT_EQ(Hex(sequence->TemplateBytes), "00 00 00 00 08 00 00 00 07 00 00 00 0d 0c 0b 0a");
  EXPECT_EQ(sequence->TemplateBytes[8], 7);
  EXPECT_EQ(Values(sequence->Instructions), "3 9 0 10 1 11 2");
  EXPECT_EQ(Texts(sequence->RewriteApis), "lights,effects");

  // The body's API is the one under construction now; it is registered
  // nowhere, and `payload` still holds the template bytes.
  BuildStateGuard guard;
  // DefSequence runs the body through DefApi, which leaves its API current. The two checks after
  // the name show that the device did not receive it.
  ASSERT_NE(State().CurrentApi, nullptr);
  EXPECT_EQ(State().CurrentApi->name(), "unused");
  EXPECT_EQ(device->GetApiNamed("unused"), nullptr);
  EXPECT_TRUE(device->Apis.empty());
  EXPECT_EQ(BytesOf(GlobalValue("payload")), "07 00 00 00 0d 0c 0b 0a");

  ::testing::internal::CaptureStdout();
  sequence->Dump();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Sequence: wave\n  Template: glow\n");
}

// The template expands with the device being declared: a field may have one
// of its structures as type. Without a T-rewriteApis binding the list is
// empty; instruction bytes of odd length bound by other code lose their
// last byte.
TEST_F(SequencerTest, NestedTemplateOddInstructionsAndNoRewriteApis) {
  // Binds the array directly, without an instruction form, because those forms can only make
  // arrays of even length. The five bytes read as 2 and 9, and the final 1 is dropped.
  MustRun("(define pulse-instructions [2 0 9 0 1])");
  // The zone field can be expanded only because rgb is a structure of the same device. The
  // api-read in the body adds nothing to the stream, which is made from the write command alone.
  ASSERT_NE(DeclareDevice(R"(
      (struct rgb (field r uint8 (constant 1)) (field g uint8 (constant 2)) (field b uint8 (constant 3)))
      (template pulse (field count uint16 (constant 2)) (field zone rgb (repeat 2)))
      (sequence fx pulse beat (begin (api-read HID (read-chunk HIDIO 2 [9]))
                                     (api-write HID (chunk HIDIO 8 payload) (chunk SLEEP 4 [20]))))))"),
            nullptr);
  Sequence* sequence = UnwrapSequence(GlobalValue("pulse_sequence"));
  ASSERT_NE(sequence, nullptr);
  // The first chunk holds count as 02 00 and then the rgb constants 01 02 03 twice, eight bytes in
  // all. The second chunk has length 4, and its single byte 20 (0x14) is filled up with zeros to
  // that length.
  EXPECT_EQ(Hex(sequence->TemplateBytes),
            "00 00 00 00 08 00 00 00 02 00 01 02 03 01 02 03 08 00 00 00 04 00 00 00 14 00 00 00");
  EXPECT_EQ(Values(sequence->Instructions), "2 9");
  EXPECT_TRUE(sequence->RewriteApis.empty());
}

// Written after the device form, at the top level of the file: the pieces
// are still global, the sequence belongs to the device declared last, and
// the device keeps no template structure.
TEST_F(SequencerTest, PiecesAfterTheDeviceForm) {
  // This device form is finished before the pieces are evaluated, so the test depends on the build
  // state still pointing to the device afterwards.
  DeviceDeclaration* device = DeclareDevice("(struct rgb (field r uint8 (constant 9)))");
  ASSERT_NE(device, nullptr);
  MustRun(R"(
      (template top (field zone rgb) (field level uint8 (constant 5)))
      (rewrite-instructions-range top 1 9 0)
      (sequence glow top steady (api-write ZEL (chunk HIDIO 2 payload))))");
  Sequence* sequence = UnwrapSequence(GlobalValue("top_sequence"));
  ASSERT_NE(sequence, nullptr);
  // The header gives the length as 2, for the bytes 09 and 05. The two zeros after them pad the
  // data to a multiple of four and are not counted in that length.
  EXPECT_EQ(Hex(sequence->TemplateBytes), "00 00 00 00 02 00 00 00 09 05 00 00");
  // Index 9 is the level byte: eight header bytes, then one byte of zone at index 8.
  EXPECT_EQ(Values(sequence->Instructions), "1 9 0");
  EXPECT_EQ(UnwrapStructure(GlobalValue("top-template"))->Parent, device);
  // The template knows its device as parent, but the device does not list it; the global name is
  // the way to reach it.
  EXPECT_EQ(device->GetStructureNamed("top-template"), nullptr);
}

// A later form binding the same name replaces the earlier binding.
TEST_F(SequencerTest, ALaterBindingReplacesTheEarlierOne) {
  // The second form makes a longer array than the first, and its two rules start at 20 (0x14). No
  // byte of the earlier rule may remain.
  MustRun("(rewrite-instructions twice 1 ((8 0))) (rewrite-instructions-range twice 2 20 0)");
  EXPECT_EQ(BytesOf(GlobalValue("twice-instructions")), "02 00 14 00 00 00 15 00 01 00");
}

TEST_F(SequencerTest, EveryErrorTextAndNothingBoundOnFailure) {
  // Pieces the sequence rows below share.
  ASSERT_NE(DeclareDevice("(template ok (field a uint8) (field b uint8)) (rewrite-instructions-range ok 1 8 0) "
                          "(template noinstr (field a uint8))"),
            nullptr);
  // The error text must match exactly. The unbound name is null where the template name itself is
  // no symbol, since no global name can be built from it then.
  struct Row {
    const char* text;
    const char* error;
    const char* unbound;  // a name the failing form must leave unbound; null for none
  };
  // The template `ok` has its instructions and `noinstr` lacks them, so each sequence row fails
  // for the one reason it is about. In the e13 row (+ 1 2) is refused because the forms take their
  // arguments unevaluated. The row with `let` shows that a local ok-template hides the good global
  // one, even though its value is no structure.
  const std::vector<Row> rows = {
      // template
      {R"((template "e1" (field a uint8)))", "Template name must be a symbol", nullptr},
      // rewrite-instructions
      {R"((rewrite-instructions "e2" 3 ((8 0))))", "Template name must be a symbol", nullptr},
      {"(rewrite-instructions e3 x ((8 0)))", "Tuple size must be a number", "e3-instructions"},
      {R"((rewrite-instructions e4 "3" ((8 0))))", "Tuple size must be a number", "e4-instructions"},
      {"(rewrite-instructions e5 3 ())", "Instructions must have data", "e5-instructions"},
      {"(rewrite-instructions e6 3 ((8)))", "Rewrite rules must be all literal numeric values", "e6-instructions"},
      {"(rewrite-instructions e7 3 ((8 0) (HIDIO 1)))", "Rewrite rules must be all literal numeric values",
       "e7-instructions"},
      {"(rewrite-instructions e8 3 (8 9))", "Rewrite rules must be all literal numeric values", "e8-instructions"},
      {"(rewrite-instructions e9 3 rules)", "Instructions must be a list of (template-index data-index) rules",
       "e9-instructions"},
      // rewrite-instructions-range
      {"(rewrite-instructions-range 10 3 8 0)", "Template name must be a symbol", nullptr},
      {"(rewrite-instructions-range e11 HIDIO 8 0)", "Tuple size must be a number", "e11-instructions"},
      {"(rewrite-instructions-range e12 3 x 0)", "Template start index must be a number", "e12-instructions"},
      {"(rewrite-instructions-range e13 3 8 (+ 1 2))", "Data start index must be a number", "e13-instructions"},
      {"(rewrite-instructions-range e14 16384 0 0)",
       "Tuple size of rewrite-instructions-range must be between 0 and 16383, but was 16384", "e14-instructions"},
      {"(rewrite-instructions-range e15 -1 0 0)",
       "Tuple size of rewrite-instructions-range must be between 0 and 16383, but was -1", "e15-instructions"},
      // force-rewrite-apis
      {R"((force-rewrite-apis "e16" ("a")))", "Template name must be a symbol", nullptr},
      {"(force-rewrite-apis e17 ())", "Rewrite apis must have data", "e17-rewriteApis"},
      {"(force-rewrite-apis e18 (lights effects))", "Rewrite api must be all string values", "e18-rewriteApis"},
      {R"((force-rewrite-apis e19 ("lights" 5)))", "Rewrite api must be all string values", "e19-rewriteApis"},
      {R"((force-rewrite-apis e20 "lights"))", "Rewrite apis must be a list of API name strings", "e20-rewriteApis"},
      // sequence: names
      {R"((sequence "api" ok s (api-write HID (chunk HIDIO 2 payload))))", "Template API name must be a symbol",
       "ok_sequence"},
      {R"((sequence api "ok" s (api-write HID (chunk HIDIO 2 payload))))", "Template name must be a symbol",
       "ok_sequence"},
      {R"((sequence api ok "s" (api-write HID (chunk HIDIO 2 payload))))", "Sequence name must be a symbol",
       "ok_sequence"},
      // sequence: the pieces it needs
      {"(sequence api missing s (api-write HID (chunk HIDIO 2 payload)))",
       "Couldn't find template structure named missing-template.", "missing_sequence"},
      {"(sequence api noinstr s (api-write HID (chunk HIDIO 1 payload)))",
       "Couldn't find instruction bytes named noinstr-instructions.", "noinstr_sequence"},
      {"(let ((ok-template 5)) (sequence api ok s (api-write HID (chunk HIDIO 2 payload))))",
       "Couldn't find template structure named ok-template.", "ok_sequence"},
      // sequence: the body and the serialisation of its template command
      {"(sequence api ok s (api-read HID (read-chunk HIDIO 2 payload)))",
       "Sequence s must declare its template command with api-write", "ok_sequence"},
      {"(sequence api ok s (api-write))", "Sequence s must declare its template command with api-write",
       "ok_sequence"},
      {"(sequence api ok s (api-write HID 5))", "API commands expect a series of chunks but a  was found.",
       "ok_sequence"},
      {"(sequence api ok s (api-write HID (chunk HIDIO 1 payload)))",
       "Expected no more than 1 bytes of data, but got 2.", "ok_sequence"},
      {"(sequence api ok s (api-write HID (chunk HIDIO 2 (list 1 2))))",
       "API chunk code should return a wrapped object.", "ok_sequence"},
  };
  for (const Row& row : rows) {
    // The checks do not stop the loop, so one run reports each row that differs. Many rows share
    // ok_sequence: if one of them succeeded by mistake, the later rows would find the name bound
    // and fail as well.
    EXPECT_EQ(Evaluate(row.text).error, row.error) << row.text;
    if (row.unbound != nullptr) {
      EXPECT_TRUE(ostrum::NilP(GlobalValue(row.unbound))) << row.text;
    }
  }
}

TEST_F(SequencerTest, FailingTemplateFieldsStillBindTheTemplate) {
  // The first field is valid and the second has an unsupported type, so the form reports an error
  // and still has something to bind.
  EXPECT_EQ(Evaluate("(template bad (field a uint8) (field b int8))").error,
            "Field type must be uint8, uint16, uint32 or a user defined device structure");
  DeviceStructure* structure = UnwrapStructure(GlobalValue("bad-template"));
  ASSERT_NE(structure, nullptr);
  // The field before the failing one is kept in the definition.
  EXPECT_EQ(testing::FieldList(structure->Outgoing), "a:uint8:1");
  BuildStateGuard guard;
  // The failing path must also clear the structure under construction.
  EXPECT_EQ(State().CurrentStructure, nullptr);
}

TEST_F(SequencerTest, SequenceNeedsADeviceBeingDeclared) {
  // Both pieces exist, so the absent device is the only thing left that can make the sequence form
  // fail.
  MustRun("(template lone (field a uint8)) (rewrite-instructions-range lone 1 8 0)");
  DeviceDeclaration* saved;
  {
    // The guard lives only in this block. It must be released before Evaluate, because DefSequence
    // takes a guard of its own and reports busy when it cannot hold it.
    BuildStateGuard guard;
    saved = State().CurrentDevice;
    State().CurrentDevice = nullptr;
  }
  // A check that does not stop the test, so that the device is put back below even when the text
  // differs.
  EXPECT_EQ(Evaluate("(sequence api lone s (api-write HID (chunk HIDIO 1 payload)))").error,
            "sequence can only be used while a device is being declared");
  EXPECT_TRUE(ostrum::NilP(GlobalValue("lone_sequence")));
  BuildStateGuard guard;
  // Restores the shared state; otherwise later tests would find no current device.
  State().CurrentDevice = saved;
}

TEST_F(SequencerTest, ArityTexts) {
  // The form functions do not count their arguments: with two, DefInstructions would report that
  // it has no data. These texts therefore show that the count is checked before the function runs.
  // force-rewrite-apis has only a minimum, which is why it accepts extra arguments.
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"(rewrite-instructions a 1)", "Wrong number of args to rewrite-instructions. Expected 3 but got 2.\n"},
      {"(rewrite-instructions-range a 1 2)",
       "Wrong number of args to rewrite-instructions-range. Expected 4 but got 3.\n"},
      {"(sequence a b c)", "Wrong number of args to sequence. Expected 4 but got 3.\n"},
      {"(force-rewrite-apis a)", "Wrong number of args to force-rewrite-apis. Expected >=2 but got 1.\n"},
  };
  for (const auto& [text, error] : rows) EXPECT_EQ(Evaluate(text).error, error) << text;
}

}  // namespace
}  // namespace device::support

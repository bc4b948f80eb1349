// Every failure of the declaration forms, as (declaration text, exact
// message). Each row declares its own device, so rows do not share state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/support/language_testing.h"

namespace device::support {
namespace errors_test {

using testing::InitializeLanguage;
using testing::Evaluate;

// The language is set up once for the suite. The rows need no clean-up between them: a failed
// declaration registers nothing, and a new device form begins without the structures of the one
// before.
class ErrorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeLanguage(); }
};

// One case: the text to evaluate and the message it must give. The message is the form's own, as
// testing::Evaluate hands it over without the evaluator's context. The arity messages end in a
// line break, which is part of the text compared.
struct ErrorRow {
  const char* text;
  const char* error;
};

// Most rows reuse id 7001. That works because structures are looked up in the device being
// declared: earlier rows declare a struct s under 7001, and still a derived-struct placed before
// its own s fails as not found. Order within the body counts too, so a structure must be declared
// before it is derived from or used as a field type. A struct s with a field of type s fails
// because s does not exist yet while its own fields are evaluated.
TEST_F(ErrorsTest, EveryErrorTextExactly) {
  // The limits are tried just past their edge: repeat allows 0 to 65536 and gets 65537 and -1;
  // size allows 2 to 1048576 and gets 1 and 1048577. Values that are each in range can still be
  // too much together: 65536 * 17 = 1114112 bytes for one field, and 1048576 + 1 bytes for a
  // struct. Equal bounds, as in (range 5 5), count as not ascending. The field options act on the
  // field being declared, so a range after a finished struct finds none: the current field does
  // not outlast its form.
  const std::vector<ErrorRow> rows = {
      // device and the device-level forms
      {R"((device "abc" (usage 1)))", "Device PID must be a number or list of numbers but was a String"},
      {R"((device 'abc (usage 1)))", "Device PID must be a number or list of numbers but was a Symbol"},
      {R"((device (list 1 "x") (usage 1)))", "Device PID list must contain numbers but contained a String"},
      {R"((device '(1 (list)) (usage 1)))", "Device PID list must contain numbers but contained a List"},
      {R"((device 4660))", "Device must have at least one structure/api"},
      {R"((device 7001 (usage "x")))", "usage requires a numeric argument"},
      {R"((device 7001 (usage-page 'a)))", "usage-page requires a numeric argument"},
      {R"((device 7001 (include 5)))", "Included filename must be a string or symbol, but was 5"},
      {R"((device 7001 (include (list 1))))", "Included filename must be a string or symbol, but was (1)"},
      // struct and sections
      {R"((device 7001 (struct "s" (field a uint8))))", "Struct name must be a symbol"},
      {R"((device 7001 (struct s)))", "Struct must have at least one section"},
      {R"((device 7001 (struct s (field a uint8) 5)))", "Expected DeviceField or list of DeviceFields"},
      {R"((device 7001 (struct s "text")))", "Expected DeviceField or list of DeviceFields"},
      {R"((device 7001 (struct s (list 1 2))))", "Expected list to contain only DeviceFields"},
      {R"((device 7001 (struct s (list (field a uint8) 2))))", "Expected list to contain only DeviceFields"},
      {R"((device 7001 (struct s (field a varstring) (field b uint8))))",
       "varstring fields can only be the last field in a struct"},
      {R"((device 7001 (struct s (field a varstring) (field b varstring))))",
       "varstring fields can only be the last field in a struct"},
      {R"((device 7001 (struct s (incoming (field a varstring) (field b uint8)))))",
       "varstring fields can only be the last field in a struct"},
      // derived-struct, constant-replacement, fields-from-struct
      {R"((device 7001 (struct s (field a uint8)) (derived-struct "t" s)))", "Struct name must be a symbol"},
      {R"((device 7001 (struct s (field a uint8)) (derived-struct t "s")))",
       "Name of struct to derive from must be a symbol"},
      {R"((device 7001 (derived-struct t s) (struct s (field a uint8))))",
       "Struct specified to derive could not be found"},
      {R"((device 7001 (struct s (field a uint8)) (derived-struct t s 5)))", "Expected ConstantReplacement"},
      {R"((device 7001 (struct s (field a uint8)) (derived-struct t s (field x uint8))))",
       "Expected ConstantReplacement"},
      {R"((device 7001 (constant-replacement "id" 7)))", "Field name must be a symbol"},
      {R"((device 7001 (constant-replacement id x)))", "Replacement constant must be numeric"},
      {R"((device 7001 (constant-replacement id "7")))", "Replacement constant must be numeric"},
      {R"((device 7001 (struct u (fields-from-struct "s"))))", "Name of struct to get fields from must be a symbol"},
      {R"((device 7001 (struct u (fields-from-struct s))))", "Struct specified to get fields from could not be found"},
      // field
      {R"((device 7001 (struct s (field "a" uint8))))", "Field name must be a symbol"},
      {R"((device 7001 (struct s (field a))))", "Field must have at least a name and type"},
      {R"((device 7001 (struct s (field a "uint8"))))", "Field type must be a symbol"},
      {R"((device 7001 (struct s (field a 8))))", "Field type must be a symbol"},
      {R"((device 7001 (struct s (field a int8))))",
       "Field type must be uint8, uint16, uint32 or a user defined device structure"},
      {R"((device 7001 (struct s (field a s))))",
       "Field type must be uint8, uint16, uint32 or a user defined device structure"},
      {R"((device 7001 (struct s (field b bytearray))))", "bytearray fields require a size"},
      // field options
      {R"((device 7001 (constant 4)))", "CurrentField not set in environment"},
      {R"((device 7001 (struct s (field a uint8)) (range 0 1)))", "CurrentField not set in environment"},
      {R"((device 7001 (struct s (field a uint8 (constant "x")))))", "constant requires a numeric argument"},
      {R"((device 7001 (struct s (field a uint8 (range 0 "9")))))", "range requires numeric arguments"},
      {R"((device 7001 (struct s (field a uint8 (range 5 5)))))", "range requires arguments in ascending order"},
      {R"((device 7001 (struct s (field a uint8 (range 9 2)))))", "range requires arguments in ascending order"},
      {R"((device 7001 (struct s (field a uint8 (excluding 'x 3)))))", "excluding requires numeric arguments"},
      {R"((device 7001 (struct s (field a uint8 (excluding 3 3)))))",
       "excluding requires arguments in ascending order"},
      {R"((device 7001 (struct s (field a uint8 (values 1 "x")))))", "values requires numeric arguments"},
      {R"((device 7001 (struct s (field a uint8 (values (list 1 'two))))))", "values requires numeric arguments"},
      {R"((device 7001 (struct s (field a uint8 (size 4)))))", "size only works on bytearray fields"},
      {R"((device 7001 (struct s (field a varstring (size 8)))))", "size only works on bytearray fields"},
      {R"((device 7001 (struct s (field b bytearray (size "x")))))", "size requires a numeric argument"},
      {R"((device 7001 (struct s (field b bytearray (size 1)))))", "size requires a value larger than 1"},
      {R"((device 7001 (struct s (field b bytearray (size -5)))))", "size requires a value larger than 1"},
      {R"((device 7001 (struct s (field a uint8 (repeat "x")))))", "repeat requires a numeric argument"},
      {R"((device 7001 (struct s (field a uint8 (to-json 5)))))", "to-json requires code"},
      {R"((device 7001 (struct s (field a uint8 (from-json "f")))))", "from-json requires code"},
      // arity, checked before the bodies run
      {R"((device 7001 (struct s (aligned 1))))", "Wrong number of args to aligned. Expected 0 but got 1.\n"},
      {R"((device 7001 (struct s (field a uint8 (range 1)))))", "Wrong number of args to range. Expected 2 but got 1.\n"},
      {R"((device 7001 (struct s (field a uint8 (values)))))", "Wrong number of args to values. Expected >=1 but got 0.\n"},
      {R"((device 7001 (constant-replacement a)))", "Wrong number of args to constant-replacement. Expected 2 but got 1.\n"},
      {R"((device 7001 (include)))", "Wrong number of args to include. Expected 1 but got 0.\n"},
      // bounds and uses outside their place
      {R"((device 7001 (struct s (field a uint8 (repeat 65537)))))", "repeat requires a count from 0 to 65536"},
      {R"((device 7001 (struct s (field a uint8 (repeat -1)))))", "repeat requires a count from 0 to 65536"},
      {R"((device 7001 (struct s (field b bytearray (size 1048577)))))", "size requires a value no larger than 1048576"},
      {R"((device 7001 (struct s (field b bytearray (size 65536) (repeat 17)))))",
       "Field b would take more than 1048576 bytes"},
      {R"((device 7001 (struct s (field b bytearray (size 1048576)) (field c uint8))))",
       "struct would take more than 1048576 bytes with field c"},
      {R"((device 7001 (outgoing (field a uint8))))", "outgoing can only be used inside a struct"},
      {R"((device 7001 (incoming (field a uint8))))", "incoming can only be used inside a struct"},
      {R"((device 7001 (common (field a uint8))))", "common can only be used inside a struct"},
      {R"((device 7001 (aligned)))", "aligned can only be used inside a struct"},
      {R"((device 7001 (unaligned)))", "unaligned can only be used inside a struct"},
      {R"((device 7001 (struct s (outgoing (field a uint8)) (field b uint8))))",
       "Field b follows a section (or a form whose value was nil) in the same struct body; put it inside a "
       "section"},
      {R"((device 7001 (include "../secrets")))",
       "Included filename must name a file of the device specifications folder, without a path separator or "
       "\"..\", but was \"../secrets\""},
      {R"((device 7001 (include "sub/mouse")))",
       "Included filename must name a file of the device specifications folder, without a path separator or "
       "\"..\", but was \"sub/mouse\""},
  };
  for (const ErrorRow& row : rows) {
    testing::Outcome outcome = Evaluate(row.text);
    // The text is printed with a mismatch because several rows expect the same message. EXPECT,
    // unlike ASSERT, lets the remaining rows run after one has failed.
    EXPECT_EQ(outcome.error, row.error) << row.text;
  }
}

// The evaluator puts its context in front of the form's own message; the
// message itself ends the text unchanged.
TEST_F(ErrorsTest, MessageComesBackThroughTheEvaluatorUnchanged) {
  // ParseAndEvalAll is called in place of testing::Evaluate because the context is what matters
  // here; for the same struct in the table above, Evaluate gives the bare message.
  base::Result<ostrum::Data*> result = ostrum::ParseAndEvalAll("(device 7002 (struct s (field a int8)))");
  ASSERT_TRUE(result.error.failed());
  const std::string& message = result.error.message();
  // With position 0, rfind can match only at the start, so this tests the prefix: a line break,
  // then the form being evaluated.
  EXPECT_EQ(message.rfind("\nEvaling (device 7002", 0), 0u) << message;
  // The leading ". " separates the evaluator's context from the form's message.
  EXPECT_TRUE(message.ends_with(
      ". Field type must be uint8, uint16, uint32 or a user defined device structure"))
      << message;
}

// A failed body form leaves __DEVICES__ as it was; a PID error creates
// nothing and leaves the build state alone.
TEST_F(ErrorsTest, FailedDeclarationsRegisterNothing) {
  // A good declaration comes first, so that the failing one has an entry it could damage.
  testing::MustRun("(device 7100 (struct ok (field a uint8)))");
  DeviceDeclaration* before = testing::DeclarationFor(7100);
  ASSERT_NE(before, nullptr);
  // The pointer to the list is kept, so the comparison below also notices a list that was rebuilt
  // with equal entries.
  ostrum::Data* devices = ostrum::Global->ValueOf(ostrum::Intern("__DEVICES__"));

  // The first struct is valid and the second fails on the type nope, so the declaration breaks off
  // after it has already built something. The id must still lead to the earlier device, not to the
  // half-built one.
  EXPECT_NE(Evaluate("(device 7100 (struct s (field a uint8)) (struct t (field b nope)))").error, "");
  EXPECT_EQ(testing::DeclarationFor(7100), before);
  EXPECT_EQ(ostrum::Global->ValueOf(ostrum::Intern("__DEVICES__")), devices);

  // A failed body leaves CurrentDevice on the half-built device, so the value to compare with is
  // taken here, after that failure.
  DeviceDeclaration* current = State().CurrentDevice;
  // 7101 is a valid id and stands before the bad "x". One bad element rejects the whole list, so
  // the good id is not registered on its own.
  EXPECT_NE(Evaluate(R"((device (list 7101 "x") (usage 1)))").error, "");
  EXPECT_EQ(State().CurrentDevice, current);
  EXPECT_EQ(testing::DeclarationFor(7101), nullptr);
}

}  // namespace errors_test
}  // namespace device::support

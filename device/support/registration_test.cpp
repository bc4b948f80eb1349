// The registration table: every name with its kind, arity and restriction,
// the constants, and the refusal of declaration forms in restricted
// environments.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "device/support/language_testing.h"
#include "ostrum/primitive.h"

namespace device::support {
namespace {

using testing::InitializeLanguage;
using testing::Evaluate;

// The language is set up once for the suite, not per test, so bindings that one test changes stay
// changed for the tests after it unless it initializes the language again.
class RegistrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeLanguage(); }
};

// Gives the primitive bound to a name in the global environment. Callers must check for null
// before using it, as the lookup may find no primitive there.
ostrum::PrimitiveFunction* Bound(std::string_view name) {
  return ostrum::PrimitiveOf(ostrum::Global->ValueOf(ostrum::Intern(name)));
}

// A name is registered only with its body: none fails later for want of one.
TEST(RegistrationTable, EveryFormHasItsBody) {
  // Reads the tables alone, so this test needs neither the fixture nor an initialized language.
  for (std::span<const FormSpec> forms : {SequenceForms(), DeviceBuiltins()}) {
    for (const FormSpec& form : forms) EXPECT_NE(form.body, nullptr) << form.name;
  }
}

// Goes from table to binding: a row whose primitive is missing or differs in name, arity, kind or
// restriction fails. The trace adds the row's name to each failure message inside the loop.
TEST_F(RegistrationTest, EveryNameIsBoundAsItsTableRowSays) {
  std::set<std::string_view> names;
  std::size_t special = 0, primitive = 0, restricted_special = 0, restricted_primitive = 0;
  for (std::span<const FormSpec> table : {SequenceForms(), DeviceBuiltins()}) {
    for (const FormSpec& form : table) {
      SCOPED_TRACE(form.name);
      // The set spans both tables, so a name that stands once in each is caught as well as one
      // repeated within a table.
      EXPECT_TRUE(names.insert(form.name).second) << "registered twice";
      ostrum::PrimitiveFunction* bound = Bound(form.name);
      // This is an assertion, not an expectation, because the next lines dereference the pointer.
      ASSERT_NE(bound, nullptr);
      EXPECT_EQ(bound->name(), form.name);
      EXPECT_EQ(bound->NumberOfArgs->view(), form.arity);
      EXPECT_EQ(bound->Special, form.kind == FormKind::kSpecialForm);
      EXPECT_EQ(bound->IsRestricted, form.restricted);
    }
  }
  for (const FormSpec& form : DeviceBuiltins()) {
    // The nested conditional picks one of four counters as an lvalue, and the increment behind it
    // applies to that counter. A restricted special form, for example, raises restricted_special
    // alone.
    bool is_special = form.kind == FormKind::kSpecialForm;
    (is_special ? (form.restricted ? restricted_special : special)
                : (form.restricted ? restricted_primitive : primitive))++;
  }
  EXPECT_EQ(SequenceForms().size(), 5u);
  EXPECT_EQ(DeviceBuiltins().size(), 84u);
  // The two kinds must add up to the size of the table: 35 special forms and 49 primitives make
  // 84. Adding a built-in means changing the size and one of these sums.
  EXPECT_EQ(special + restricted_special, 35u);
  EXPECT_EQ(primitive + restricted_primitive, 49u);
}

// Pins a sample of positions, so inserting or moving a row in the built-in table shows up here
// even when the totals still agree.
TEST_F(RegistrationTest, TableOrderAndArities) {
  struct Row {
    std::size_t position;  // 1-based, in the device built-ins
    const char* name;
    const char* arity;
  };
  const std::vector<Row> rows = {
      {1, "device", "*"},        {2, "include", "1"},          {7, "struct", "*"},
      {10, "field", "*"},        {17, "values", ">=1"},        {24, "constant-replacement", "2"},
      {25, "fields-from-struct", "1"}, {34, "api", "*"},       {43, "derived-api", "2"},
      {56, "write-to-device", "2|3"},  {63, "optimize", "0|1"}, {84, "support-keyblink", "0"},
  };
  for (const Row& row : rows) {
    // Positions count from 1 and the span from 0: row 84 reads index 83, the last of the 84
    // entries.
    const FormSpec& form = DeviceBuiltins()[row.position - 1];
    EXPECT_EQ(form.name, row.name) << row.position;
    EXPECT_EQ(form.arity, row.arity) << row.name;
  }
  EXPECT_EQ(SequenceForms()[0].name, "template");
  EXPECT_EQ(SequenceForms()[4].name, "force-rewrite-apis");
}

TEST_F(RegistrationTest, Constants) {
  struct Row {
    const char* expression;
    const char* printed;
  };
  // The second column is the printed form, so string constants carry their quotes. Numbers repeat
  // between names: HID and HIDIO are both 0, and ZEL, HIDFEATURE and PROCESSINCORE are all 2.
  const std::vector<Row> rows = {
      {"HID", "0"},         {"CNXT", "1"},          {"ZEL", "2"},           {"READCONST", "3"},
      {"DTSHPX", "4"},      {"PROGRAM", "123"},     {"HIDIO", "0"},         {"HIDFEATURE", "2"},
      {"SLEEP", "8"},       {"CLEARMACROS", "11"},  {"CLEARZELCOMMANDS", "17"}, {"VDFWLEGACY", "19"},
      {"HOLTEKFW", "29"},   {"HIDFEATUREREADONLY", "31"}, {"VDFWGENERIC", "32"}, {"DTSHPXMODE", "34"},
      {"DISPATCHTOUI", "1"}, {"PROCESSINCORE", "2"}, {"PROCESSINCOREASYNC", "4"},
      {"__PLATFORM__", "\"MACOS\""}, {"APP_INSTALL_PATH", "\"/opt/zel3/install\""},
  };
  for (const Row& row : rows) {
    testing::Outcome outcome = Evaluate(row.expression);
    EXPECT_EQ(outcome.error, "") << row.expression;
    EXPECT_EQ(outcome.printed(), row.printed) << row.expression;
  }
  EXPECT_EQ(ChunkTypeConstants().size(), 28u);
  // The numbers without a constant stay unnamed.
  for (const IntegerConstant& constant : ChunkTypeConstants()) {
    for (std::int64_t unnamed : {1, 10, 18, 20, 24, 28, 30}) EXPECT_NE(constant.value, unnamed) << constant.name;
  }
  // Constants are plain bindings that Lisp code can change.
  EXPECT_EQ(Evaluate("(set! SLEEP 99) SLEEP").printed(), "99");
  // Binds the constants afresh. Without this SLEEP would stay 99 for the rest of the suite, and
  // the line below proves that initialization overwrites a changed value.
  InitializeLanguage();
  EXPECT_EQ(Evaluate("SLEEP").printed(), "8");
}

TEST_F(RegistrationTest, AritiesAreCheckedBeforeTheBodies) {
  struct Row {
    const char* text;
    const char* error;  // null: the count is accepted (whatever the body then says)
  };
  // Write-to-device is tried on both sides of its range: 1 and 4 arguments are refused, 2 and 3
  // are accepted.
  const std::vector<Row> rows = {
      {"(write-to-device 1)", "Wrong number of args to write-to-device. Expected 2|3 but got 1.\n"},
      {"(write-to-device 1 2 3 4)", "Wrong number of args to write-to-device. Expected 2|3 but got 4.\n"},
      {"(write-to-device 1 2)", nullptr},
      {"(write-to-device 1 2 3)", nullptr},
      {"(optimize)", nullptr},
      {"(optimize 1 2)", "Wrong number of args to optimize. Expected 0|1 but got 2.\n"},
      {"(fields-from-struct)", "Wrong number of args to fields-from-struct. Expected 1 but got 0.\n"},
      {"(unaligned 1)", "Wrong number of args to unaligned. Expected 0 but got 1.\n"},
      {"(to-json a b)", "Wrong number of args to to-json. Expected 1 but got 2.\n"},
      {"(template a)", "Wrong number of args to template. Expected >=2 but got 1.\n"},
      {"(bytes->string 1 2)", nullptr},
  };
  for (const Row& row : rows) {
    std::string error = Evaluate(row.text).error;
    if (row.error != nullptr) {
      EXPECT_EQ(error, row.error) << row.text;
    } else {
      // An accepted call may still fail in its body, so the check looks for the arity message and
      // tolerates other errors.
      EXPECT_EQ(error.find("Wrong number of args"), std::string::npos) << row.text << ": " << error;
    }
  }
}

// Handler code runs in restricted environments: it must not declare,
// replace or include descriptions, nor touch the declaration being built.
TEST_F(RegistrationTest, DeclarationFormsAreRefusedInRestrictedEnvironments) {
  // The frame hangs below the global one, so the names still resolve there and the refusal comes
  // from the restriction, not from an unknown symbol.
  ostrum::SymbolTableFrame* sandbox = ostrum::NewSymbolTableFrameBelow(ostrum::Global, "sandbox-test");
  sandbox->SetRestricted(true);
  struct Row {
    const char* text;
    const char* restricted_name;  // null: allowed there
  };
  // The last three rows are the counterpart: a constant and two harmless calls must still work,
  // which shows that restriction is decided per primitive.
  const std::vector<Row> rows = {
      {"(device 12000 (usage 1))", "device"},
      {"(include \"x\")", "include"},
      {"(init (x))", "init"},
      {"(shutdown (x))", "shutdown"},
      {"(usage 1)", "usage"},
      {"(usage-page 1)", "usage-page"},
      {"(struct s (field a uint8))", "struct"},
      {"(derived-struct t s)", "derived-struct"},
      {"(fields-from-struct s)", "fields-from-struct"},
      {"(outgoing)", "outgoing"},
      {"(aligned)", "aligned"},
      {"(api a)", "api"},
      {"(api-write HID)", "api-write"},
      {"(app a)", "app"},
      {"(write-to-device 1 2)", "write-to-device"},
      {"(raw-write-to-device 1 2 3)", "raw-write-to-device"},
      {"(read-from-device 1 2)", "read-from-device"},
      {"(raw-read-from-device 1 2 3)", "raw-read-from-device"},
      {"(set-product-id! 1)", "set-product-id!"},
      {"(device-event 1 2 3)", "device-event"},
      {"(template sandboxed (field a uint8))", "template"},
      {"(rewrite-instructions sandboxed 1 ((8 0)))", "rewrite-instructions"},
      {"(rewrite-instructions-range sandboxed 1 8 0)", "rewrite-instructions-range"},
      {"(force-rewrite-apis sandboxed (\"a\"))", "force-rewrite-apis"},
      {"(sequence a sandboxed s (api-write HID))", "sequence"},
      {"(constant-replacement id 3)", nullptr},
      {"ZEL", nullptr},
      {"(uint32->bytes 1)", nullptr},
  };
  for (const Row& row : rows) {
    base::Result<ostrum::Data*> result = ostrum::ParseAndEvalAllInEnvironment(row.text, sandbox);
    // Success leaves the text empty, so a form that should be refused but runs fails the
    // comparison below.
    std::string error = result.error.failed() ? testing::InnermostError(result.error.message()) : "";
    if (row.restricted_name != nullptr) {
      EXPECT_EQ(error, std::string("The ") + row.restricted_name +
                           " primitive is restricted from execution in this environment\n")
          << row.text;
    } else {
      EXPECT_EQ(error.find("restricted"), std::string::npos) << row.text << ": " << error;
    }
  }
  // The first row would have declared product 12000. Finding no declaration shows that the refusal
  // came before the form had an effect.
  EXPECT_EQ(testing::DeclarationFor(12000), nullptr);
  // The same check for the sequence forms: none of these names may have gained a value in the
  // global environment, which lies outside the sandbox.
  for (const char* name : {"sandboxed-template", "sandboxed-instructions", "sandboxed-rewriteApis"}) {
    EXPECT_TRUE(ostrum::NilP(ostrum::Global->ValueOf(ostrum::Intern(name)))) << name;
  }
}

}  // namespace
}  // namespace device::support

// The layout dumps, their texts and the debug-logging switch.
#include <gtest/gtest.h>

#include <string>

#include "device/support/dump.h"
#include "device/support/packing_testing.h"

namespace device::support {
namespace {

using testing::DeclarationFor;
using testing::Evaluate;
using testing::InitializeLanguage;
using testing::MustRun;

// What the installed check returns. A test switches it on for itself and TearDown switches it off
// again, so the tests do not depend on their order.
bool debug_logging = false;
bool DebugLogging() { return debug_logging; }

class DumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitializeLanguage();
    SetDebugLoggingCheck(&DebugLogging);
  }
  void TearDown() override { debug_logging = false; }

  // Runs the text and returns what it wrote to standard output. The capture is ended before the
  // error is checked, so a failing text does not leave it open.
  static std::string Printed(const std::string& text) {
    ::testing::internal::CaptureStdout();
    testing::Outcome outcome = Evaluate(text);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.error, "") << text;
    return printed;
  }
};

TEST_F(DumpTest, DeclaredAndExpandedTexts) {
  debug_logging = true;
  const std::string printed = Printed(
      "(device 9700 (struct s (field a uint8) (field b uint16) (field c uint8 (repeat 3)))"
      " (dump-struct s) (dump-expanded s))");
  // The fields stand in no section, so both directions have them. Field b is a uint16 and starts
  // at 2, leaving byte 1 unused; c takes 4, 5 and 6, which makes 7 bytes with no padding at the
  // end. The declared dump shows c once with its count, the expanded one has a line per element.
  EXPECT_EQ(printed,
            "Outgoing:    a uint8 (1 bytes)\n"
            "    b uint16 (2 bytes)\n"
            "    c [3]uint8 (1 bytes)\n"
            "Incoming:    a uint8 (1 bytes)\n"
            "    b uint16 (2 bytes)\n"
            "    c [3]uint8 (1 bytes)\n"
            "Outgoing:  s (7 bytes)\n"
            "    a uint8 (offset: 0, size: 1 bytes) path: /a\n"
            "    b uint16 (offset: 2, size: 2 bytes) path: /b\n"
            "    c uint8 (offset: 4, size: 1 bytes) path: /c/0\n"
            "    c uint8 (offset: 5, size: 1 bytes) path: /c/1\n"
            "    c uint8 (offset: 6, size: 1 bytes) path: /c/2\n"
            "Incoming:  s (7 bytes)\n"
            "    a uint8 (offset: 0, size: 1 bytes) path: /a\n"
            "    b uint16 (offset: 2, size: 2 bytes) path: /b\n"
            "    c uint8 (offset: 4, size: 1 bytes) path: /c/0\n"
            "    c uint8 (offset: 5, size: 1 bytes) path: /c/1\n"
            "    c uint8 (offset: 6, size: 1 bytes) path: /c/2\n");
}

TEST_F(DumpTest, NothingWithoutDebugLogging) {
  EXPECT_EQ(Printed("(device 9701 (struct s (field a uint8)) (dump-struct s) (dump-expanded s))"), "");
}

TEST_F(DumpTest, OneSidedStructuresDumpOnlyTheirSide) {
  debug_logging = true;
  // The missing side has no lines in the declared dump, but in the expanded one it is an empty
  // layout of 0 bytes under the structure's name.
  EXPECT_EQ(Printed("(device 9702 (struct s (incoming (field a uint8))) (dump-struct s) (dump-expanded s))"),
            "Outgoing:Incoming:    a uint8 (1 bytes)\n"
            "Outgoing:  s (0 bytes)\n"
            "Incoming:  s (1 bytes)\n"
            "    a uint8 (offset: 0, size: 1 bytes) path: /a\n");
}

TEST_F(DumpTest, NestedStructuresComeFromTheStructuresOwnDeclaration) {
  MustRun("(device 9703 (struct n (field x uint32)) (struct s (field a uint8) (field n n)))");
  // Another device declares its own `n` afterwards.
  MustRun("(device 9704 (struct n (field y uint8) (field z uint8)))");
  DeviceStructure* s = DeclarationFor(9703)->GetStructureNamed("s");
  ASSERT_NE(s, nullptr);
  // If n were looked up in the device declared last, the text would list y and z. Called directly,
  // the function does not depend on the debug switch, which is off here.
  base::Result<std::string> text = DumpExpandedText(*s);
  ASSERT_TRUE(text.ok()) << text.error.message();
  EXPECT_EQ(text.value,
            "Outgoing:  s (8 bytes)\n"
            "    a uint8 (offset: 0, size: 1 bytes) path: /a\n"
            "    x uint32 (offset: 4, size: 4 bytes) path: /n/x\n"
            "Incoming:  s (8 bytes)\n"
            "    a uint8 (offset: 0, size: 1 bytes) path: /a\n"
            "    x uint32 (offset: 4, size: 4 bytes) path: /n/x\n");
}

TEST_F(DumpTest, ArgumentErrors) {
  // Logging is off here, so these failures show that the argument is checked before the switch. A
  // string is not taken as the name of a structure.
  EXPECT_EQ(Evaluate("(dump-struct 5)").error, "dump-structure expected a DeviceStructure");
  EXPECT_EQ(Evaluate("(dump-expanded \"s\")").error, "dump-expanded expected a DeviceStructure");
}

}  // namespace
}  // namespace device::support

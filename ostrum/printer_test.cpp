/*
 * Compares the printed text of cells and floats with expected strings, mostly in tables whose rows
 * are run by one loop. The cells are built directly and not parsed from Lisp text, so a failure
 * here does not depend on the parser. The remaining tests cover the display form, the escaping of
 * malformed UTF-8 and the output of printDashes.
 */
#include "ostrum/printer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrum/environment.h"
#include "ostrum/frame.h"
#include "ostrum/function.h"
#include "ostrum/interpreter.h"
#include "ostrum/lists.h"
#include "ostrum/port.h"
#include "ostrum/primitive.h"
#include "ostrum/testing_cells.h"

namespace ostrum {
namespace {

using namespace ostrum::testing;

class PrinterTest : public ::testing::Test {
 protected:
  // Runs before each test, so Initialize must bear being called repeatedly in one run of the
  // binary.
  void SetUp() override { Initialize(); }
};

TEST_F(PrinterTest, FloatTexts) {
  struct Row {
    float value;
    const char* text;
  } rows[] = {
      {1.0f, "1.0"},
      {0.5f, "0.5"},
      {123456.0f, "123456.0"},
      {1000000.0f, "1e+06.0"},
      {1234567.0f, "1.234567e+06"},
      {0.0001f, "0.0001"},
      {0.00001f, "1e-05.0"},
      {1.0f / 3.0f, "0.33333334"},
      {16777216.0f, "1.6777216e+07"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {-2.5f, "-2.5"},
      {100.0f, "100.0"},
      {0.1f, "0.1"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45.0"},
      {std::nanf(""), "NaN.0"},
      {std::numeric_limits<float>::infinity(), "+Inf.0"},
      {-std::numeric_limits<float>::infinity(), "-Inf.0"},
  };
  for (const Row& row : rows) EXPECT_EQ(FloatText(row.value), row.text) << row.text;
}

TEST_F(PrinterTest, PrintedForms) {
  FrameMap* frame = FrameMap::New();
  // The slots are set in reverse order, so the expected "{a: 1 b: 2}" holds only if the printer
  // sorts them.
  frame->Set("b:", I(2));
  frame->Set("a:", I(1));
  FrameMap* parent = FrameMap::New();
  parent->Set("x:", Str("p"));
  FrameMap* child = FrameMap::New();
  // The parent is held in an ordinary slot, and the expected text shows it printed in full like
  // any other value.
  child->Set("proto*:", MakeFrameCell(parent));
  std::uint8_t bytes[] = {1, 2, 255};
  auto* primitive = base::gc::New<PrimitiveFunction>(
      PrimitiveFunction{Text::Make("car"), false, Text::Make("1"), nullptr, false});
  // Only the name is filled in for the function and the macro, because printing asks them for
  // nothing else.
  auto* function = base::gc::New<Function>();
  function->Name = Text::Make("f");
  auto* macro = base::gc::New<Macro>();
  macro->Name = Text::Make("");
  Data* a = S("a");
  Data* b = S("b");

  // The label identifies a failing row, since the expected text may not: an absent cell and an
  // empty list both give "()".
  struct Row {
    const char* what;
    Data* cell;
    const char* text;
  } rows[] = {
      {"absent", nullptr, "()"},
      {"empty list", NewEmptyList(), "()"},
      {"list", L({I(1), Str("a"), S("b")}), "(1 \"a\" b)"},
      {"list with nil", L({I(1), nullptr, I(2)}), "(1 () 2)"},
      {"dotted", Dotted({I(1), I(2)}, I(3)), "(1 2 . 3)"},
      {"quote", L({S("quote"), S("x")}), "'x"},
      {"bare quote", L({S("quote")}), "'()"},
      {"quote of two", L({S("quote"), S("a"), S("b")}), "'a"},
      {"quasiquote", L({S("quasiquote"), L({S("a"), L({S("unquote"), S("b")})})}),
       "(quasiquote (a (unquote b)))"},
      {"alist", AL({{a, I(1)}, {b, I(2)}}), "((a . 1) (b . 2))"},
      {"empty pair", NewAlistPairCell(nullptr, nullptr), "(() . ())"},
      {"pair holding a list", Pair(a, L({I(1), I(2)})), "(a . (1 2))"},
      {"list with an alist tail", NewListCell(I(1), AL({{a, I(1)}, {b, I(2)}})),
       "(1 . ((a . 1) (b . 2)))"},
      {"negative integer", I(-42), "-42"},
      {"true", LispTrue, "#t"},
      {"false", LispFalse, "#f"},
      {"string with quote and backslash", Str("\\\""), "\"\\\\\"\""},
      {"naked symbol", S("color:"), "color:"},
      {"bytearray", MakeByteArrayCell(bytes), "[1 2 255]"},
      {"empty bytearray", MakeByteArrayCell({}), "[]"},
      {"frame", MakeFrameCell(frame), "{a: 1 b: 2}"},
      {"empty frame", MakeFrameCell(FrameMap::New()), "{}"},
      {"frame with a parent", MakeFrameCell(child), "{proto*: {x: \"p\"}}"},
      {"primitive", MakePrimitiveCell(primitive), "<prim: car>"},
      {"function", MakeFunctionCell(function), "<function: f>"},
      {"macro without a name", MakeMacroCell(macro), "<macro: >"},
      {"environment", MakeEnvironmentCell(Global), "<environment: SystemGlobal>"},
      {"port", MakePortCell(base::gc::New<Port>("/tmp/x.txt")), "<port: /tmp/x.txt>"},
  };
  for (const Row& row : rows) EXPECT_EQ(String(row.cell), row.text) << row.what;
}

TEST_F(PrinterTest, OpaqueExtObjectsShowTheirIdentity) {
  // The address of a plain int will do, because the printer shows the pointer without reading what
  // it points to. The expected text is built from that address, as it can differ between runs.
  int object = 0;
  Data* cell = MakeExtObjectCell("Process", &object);
  EXPECT_EQ(String(cell), fmt::format("<opaque Ext object of type Process : 0x{:x}>",
                                      reinterpret_cast<std::uintptr_t>(&object)));
}

TEST_F(PrinterTest, DisplayFormAndEscaping) {
  // The string is a backslash and a quote. The display form leaves both alone, whereas the printed
  // form in the table above puts another backslash before the quote.
  EXPECT_EQ(PrintString(Str("\\\"")), "\\\"");
  EXPECT_EQ(PrintString(S("abc")), "abc");
  EXPECT_EQ(PrintString(I(7)), "7");
  EXPECT_EQ(PrintString(nullptr), "()");
  EXPECT_EQ(escapeQuotes("say \"hi\""), "say \\\"hi\\\"");
  EXPECT_EQ(escapeQuotes("line\nbreak\\"), "line\nbreak\\");
  EXPECT_EQ(escapeQuotes("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literals are split before "b" because it is a hex digit, and an unbroken \xFFb would be
  // read as one escape.
  EXPECT_EQ(escapeQuotes("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // The first two bytes of a three-byte sequence: each is replaced separately, giving two U+FFFD.
  EXPECT_EQ(escapeQuotes("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(PrinterTest, PrintDashesWritesNothingForZeroOrLess) {
  ::testing::internal::CaptureStdout();
  printDashes(3);
  printDashes(0);
  printDashes(-2);
  // The dashes go through the buffer of the C stream, so they are flushed before the captured text
  // is compared. Only the first call may have added to it.
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "---");
}

}  // namespace
}  // namespace ostrum

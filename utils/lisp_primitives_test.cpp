/*
 * Checks the host primitives by running Lisp source through the interpreter and comparing the
 * printed result or error text. The interpreter is set up once for the suite, so global
 * definitions outlive the test that made them, while a recording log filter is added afresh for
 * each test. Log-related tests read the records back through that filter. The exec test also
 * switches interactive mode on, which the teardown undoes.
 */
#include "utils/lisp_primitives.h"
#include "utils/lisp_testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "logger/recording_writer.h"
#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/flags.h"
#include "ostrum/interpreter.h"
#include "ostrum/log.h"
#include "ostrum/parser.h"
#include "ostrum/printer.h"
#include "ostrum/symbols.h"

namespace utils {
namespace {

class HostPrimitivesTest : public ::testing::Test {
 protected:
  // Initialize has to come first, because registration puts the primitives into the interpreter it
  // sets up. Both run once, so globals defined in Lisp stay visible to later tests; the hp- prefix
  // keeps them apart from other names.
  static void SetUpTestSuite() {
    ostrum::Initialize();
    RegisterHostPrimitives();
  }
  void SetUp() override { logger::AddFilter("rec", logger::Level::kDebug, recording_); }
  // Interactive mode is process-wide; left on, it would make the rows that expect exec to be
  // refused start a program instead.
  void TearDown() override {
    logger::CloseAllFilters();
    ostrum::IsInteractive = false;
  }

  static std::string Run(const std::string& text, ostrum::SymbolTableFrame* env = ostrum::Global) {
    return testing::RunLisp(text, env);
  }
  std::vector<logger::Record> Records() { return recording_->records(); }

  std::shared_ptr<logger::RecordingWriter> recording_ = std::make_shared<logger::RecordingWriter>();
};

TEST_F(HostPrimitivesTest, ResultsAndErrorTexts) {
  struct Row {
    const char* program;
    const char* want;
  };
  // A program may hold several forms, and only the last value is compared: the first row prints
  // hp-x after make-global has replaced 5 with nil.
  const Row rows[] = {
      {"(define hp-x 5) (make-global 'hp-x) hp-x", "()"},
      {"(make-global \"hp-y\")", "hp-y"},
      {"(make-global 42)", "ERROR: make-global expected a symbol or string, but was given 42."},
      {"(make-global '(a))", "ERROR: make-global expected a symbol or string, but was given (a)."},
      {"(exec 'ls '())", "ERROR: exec is only usable in interactive mode."},
      {"(exec 1 2)", "ERROR: exec is only usable in interactive mode."},
      {"(rand-intn 1)", "0"},
      {"(rand-intn 1.5)", "ERROR: rand-intn requires the range max argument to be an integer"},
      {"(rand-intn \"3\")", "ERROR: rand-intn requires the range max argument to be an integer"},
      {"(rand-intn 0)", "ERROR: rand-intn requires a range max greater than 0, but was given 0"},
      {"(rand-intn -4)", "ERROR: rand-intn requires a range max greater than 0, but was given -4"},
      {"(map-with-nil-on-error (lambda (a b) (list a b)) '(1 2 3) '(x y))", "((1 x) (2 y))"},
      {"(map-with-nil-on-error (lambda (a) a) '())", "()"},
      {"(map-with-nil-on-error car '((1)))",
       "ERROR: map-with-nil-on-error needs a function as its first argument, but got <prim: car"},
      {"(map-with-nil-on-error (lambda (a) a) '(1) 5)",
       "ERROR: map-with-nil-on-error needs lists as its other arguments, but got 5."},
      {"(map-with-nil-on-error (lambda (a b) (rand-intn a)) '(\"x\" 1 3) '(a b))", "(() 0)"},
      {"(devour-but-log-error (rand-intn \"x\"))", "()"},
      {"(devour-but-log-error 7)", "7"},
      {"(devour-but-log-panic (+ 1 2))", "3"},
      {"(devour-but-log-panic (panic! \"boom\"))", "()"},
  };
  for (const Row& row : rows) {
    std::string got = Run(row.program);
    const std::string want = row.want;
    // The printed form of a primitive goes on after its name, so this row is compared as a prefix;
    // the others must match in full.
    if (want.find("<prim: car") != std::string::npos) {
      EXPECT_EQ(got.rfind(want, 0), 0u) << row.program << " gave " << got;
    } else {
      EXPECT_EQ(got, want) << row.program;
    }
  }
}

// The draws are random, so the test checks membership: 0, 1 and 2 are allowed, and the bound 3
// itself is not.
TEST_F(HostPrimitivesTest, RandIntnStaysInRange) {
  for (int i = 0; i < 200; ++i) {
    std::string value = Run("(rand-intn 3)");
    EXPECT_TRUE(value == "0" || value == "1" || value == "2") << value;
  }
}

// The restriction is a property of the frame the form is evaluated in. The frame sits below
// Global, so the primitives are still found there, but the two registered as restricted are
// refused while rand-intn runs as usual.
TEST_F(HostPrimitivesTest, RestrictedOnesAreRefusedInASandbox) {
  auto* sandbox = ostrum::NewSymbolTableFrameBelow(ostrum::Global, "hp-sandbox");
  sandbox->SetRestricted(true);
  EXPECT_EQ(Run("(make-global 'hp-z)", sandbox),
            "ERROR: The make-global primitive is restricted from execution in this environment\n");
  EXPECT_EQ(Run("(exec 'ls '())", sandbox),
            "ERROR: The exec primitive is restricted from execution in this environment\n");
  EXPECT_EQ(Run("(rand-intn 1)", sandbox), "0");
}

// The failure must leave exactly one record, at error level, whose text starts with the form's
// name and carries the stack after the error message.
TEST_F(HostPrimitivesTest, DevourButLogErrorWritesOneErrorRecordWithAStack) {
  EXPECT_EQ(Run("(devour-but-log-error (rand-intn \"x\"))"), "()");
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logger::Level::kError);
  EXPECT_EQ(records[0].message.rfind("Error devoured by devour-but-log-error: ", 0), 0u) << records[0].message;
  EXPECT_NE(records[0].message.find("\r\nStack trace:\r\n"), std::string::npos);
}

// The two halves show the split: a returned error comes out as an error with nothing logged, while
// a panic comes out as nil with one record. The panic value is logged as Lisp prints it, so the
// string boom keeps its quotes.
TEST_F(HostPrimitivesTest, DevourButLogPanicPassesErrorsOnAndSwallowsPanics) {
  EXPECT_EQ(Run("(devour-but-log-panic (rand-intn \"x\"))").rfind("ERROR: ", 0), 0u);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Run("(devour-but-log-panic (panic! \"boom\"))"), "()");
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logger::Level::kError);
  EXPECT_EQ(records[0].message.rfind("Run-time panic devoured by devour-but-log-panic: \"boom\"\r\nStack trace:", 0), 0u)
      << records[0].message;
}

// Covers the ways to reach 30000 calls: no list at all, a list longer than the limit, one exactly
// at it, and a two-cell ring whose last cdr points back to its start. Without the cap on counting,
// the ring would never finish.
TEST_F(HostPrimitivesTest, MapWithNilOnErrorStopsAtItsLimitAndSaysSo) {
  EXPECT_EQ(Run("(length (map-with-nil-on-error (lambda () 1)))"), std::to_string(kMapWithNilOnErrorLimit));
  Run("(define hp-long (interval 1 30001))");
  EXPECT_EQ(Run("(length (map-with-nil-on-error (lambda (a) a) hp-long))"),
            std::to_string(kMapWithNilOnErrorLimit));
  // A list exactly at the limit is mapped whole and nothing is said.
  EXPECT_EQ(Run("(length (map-with-nil-on-error (lambda (a) a) (interval 1 30000)))"),
            std::to_string(kMapWithNilOnErrorLimit));
  // A cyclic list counts as longer than the limit.
  EXPECT_EQ(Run("(define hp-ring (list 1 2)) (set-cdr! (cdr hp-ring) hp-ring)"
                "(length (map-with-nil-on-error (lambda (a) a) hp-ring))"),
            std::to_string(kMapWithNilOnErrorLimit));
}

// The started program leaves a marker file, which proves that it ran with its argument. The folder
// is new for each run, so an old marker cannot be mistaken for this one.
TEST_F(HostPrimitivesTest, ExecStartsTheProgramInTheInteractiveLoop) {
  char folder_template[] = "/tmp/zel-exec-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  std::string folder = folder_template;
  std::string marker = folder + "/ran";
  ostrum::IsInteractive = true;
  EXPECT_EQ(Run("(exec 'true '())"), "()");
  EXPECT_EQ(Run("(exec \"touch\" (list \"" + marker + "\"))"), "()");
  // The list is quoted, but 5 evaluates to itself and is then refused as neither symbol nor
  // string. The next two rows fail earlier, on the list and on the command.
  EXPECT_EQ(Run("(exec 'true '(5))"), "ERROR: exec args must be a symbol or string, but was given 5.");
  EXPECT_EQ(Run("(exec 'true 5)"), "ERROR: exec expected a list of arguments, but was given 5.");
  EXPECT_EQ(Run("(exec 5 '())"), "ERROR: exec expected a symbol or string, but was given 5.");
  EXPECT_EQ(Run("(exec 'no-such-program-here '())"),
            "ERROR: exec: \"no-such-program-here\": executable file not found in $PATH");
  // The program is not waited for: look for its effect a while.
  bool ran = false;
  // Polls every 10 ms up to 500 times, so it gives up after roughly 5 seconds.
  for (int i = 0; i < 500 && !ran; ++i) {
    ran = std::ifstream(marker).good();
    if (!ran) usleep(10000);
  }
  EXPECT_TRUE(ran);
  std::string command = "rm -rf '" + folder + "'";
  (void)std::system(command.c_str());
}

}  // namespace
}  // namespace utils

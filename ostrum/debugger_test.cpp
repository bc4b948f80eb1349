/*
 * Exercises the debugger without a terminal: commands go one at a time through DebugLine, and the
 * primitives run as Lisp programs whose printed results are compared. The checks cover three
 * things: the text on standard output, whether the line leaves the debugger, and the process-wide
 * switches left behind. Because those switches outlive a test, the fixture resets them after each
 * one, and within a test the order of the steps matters.
 */
#include "ostrum/debugger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/flags.h"
#include "ostrum/printer.h"
#include "ostrum/runtime_testing.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

using runtime_testing::ExpectRows;

// Leaves every debugger switch as a fresh process has it.
class DebuggerTest : public ::testing::Test {
 protected:
  // Runs before each test, so Initialize is called repeatedly when several tests share one
  // process.
  void SetUp() override { Initialize(); }
  void TearDown() override {
    DebugOnError.store(false);
    LispTrace.store(false);
    DebugTrace.store(false);
    DebugSingleStep.store(false);
    DebugCurrentFrame.store(nullptr);
    DebugReturnValue.store(nullptr);
    DebugEvalInDebugRepl.store(false);
    for (const std::string& name : DebugOnEntryNames()) RemoveDebugOnEntry(name);
  }

  // Runs one debugger line on env: what it printed to standard output and
  // whether it left the debugger.
  struct Outcome {
    // Standard output only. The blank line that `:b` and `:d` send to standard error is not in
    // here, which is why the expected listings start directly with "Frame 0".
    std::string out;
    bool leaves;
  };
  static Outcome Line(SymbolTableFrame* env, const std::string& line) {
    ::testing::internal::CaptureStdout();
    // The call needs a statement of its own. A braced list is evaluated left to right, so calling
    // DebugLine inside the return below would read the captured text before anything had been
    // printed.
    bool leaves = DebugLine(env, line);
    return {::testing::internal::GetCapturedStdout(), leaves};
  }
};

TEST_F(DebuggerTest, SwitchPrimitivesReportAndSetTheirFlags) {
  ::testing::internal::CaptureStdout();  // the trace lines while tracing is on
  // Each list form sets, reads and clears a switch in one row, relying on arguments being
  // evaluated left to right, and ends with the switch off for the next row. The 0 and '(1)
  // arguments show that values other than #t also count as true.
  ExpectRows({
      {"(debug-on-error)", "#f"},
      {"(list (debug-on-error #t) (debug-on-error) (debug-on-error nil))", "(#t #t #f)"},
      {"(list (lisp-trace 0) (lisp-trace #f) (lisp-trace))", "(#t #f #f)"},
      {"(list (debug-trace '(1)) (debug-trace) (debug-trace #f))", "(#t #t #f)"},
      {"(debug-trace 1 2)", "error: Wrong number of args to debug-trace. Expected 0|1 but got 2.\n"},
  });
  ::testing::internal::GetCapturedStdout();
}

TEST_F(DebuggerTest, DebugOnEntryNamesUserFunctionsOnly) {
  // The marks carry over from row to row: the fifth row still sees what the fourth added.
  // `watched` is defined anew before its removal and the mark goes all the same, because marks are
  // kept by name and not by function cell. The last row removes a name that is no longer marked
  // and gets an empty list, not an error.
  ExpectRows({
      {"(debug-on-entry)", "()"},
      {"(add-debug-on-entry car)", "error: \nEvaling (add-debug-on-entry car). No such function"},
      {"(remove-debug-on-entry 'f)", "error: \nEvaling (remove-debug-on-entry 'f). No such function"},
      {"(define (watched x) x) (add-debug-on-entry watched)", "(\"watched\")"},
      {"(debug-on-entry)", "(\"watched\")"},
      {"(define (watched x) x) (remove-debug-on-entry watched)", "()"},
      {"(define (watched x) x) (remove-debug-on-entry watched)", "()"},
  });
}

TEST_F(DebuggerTest, RestrictedOnesRefuseASandbox) {
  SymbolTableFrame* sandbox = NewSymbolTableFrameBelow(Global, "debug-sandbox");
  sandbox->SetRestricted(true);
  // The calls pass no arguments, although add-debug-on-entry takes one. The expected text is still
  // the restriction message, so the refusal has to come before the argument count is checked.
  for (const char* name : {"debug", "debug-on-error", "add-debug-on-entry", "debug-trace", "lisp-trace", "dump"}) {
    std::string program = std::string("(") + name + ")";
    std::string got = runtime_testing::Evaluate(program, sandbox);
    EXPECT_EQ(got, std::string("error: \nEvaling ") + program + ". The " + name +
                       " primitive is restricted from execution in this environment\n");
  }
  // Kept out of the loop because it passes an argument: a call with the right count is refused in
  // the same way.
  EXPECT_EQ(runtime_testing::Evaluate("(remove-debug-on-entry car)", sandbox),
            "error: \nEvaling (remove-debug-on-entry car). The remove-debug-on-entry primitive is restricted from "
            "execution in this environment\n");
}

TEST_F(DebuggerTest, CommandsPrintTheirAnswers) {
  SymbolTableFrame* caller = NewSymbolTableFrameBelow(Global, "dbg-caller");
  caller->PushCurrentCode("Eval (g)");
  SymbolTableFrame* env = NewSymbolTableFrameBelow(caller, "dbg-env");
  // The listing commands follow Previous, while name lookup follows the parent. Linking both to
  // the same caller makes it frame 1 for `:b`, `:d` and `:f`.
  env->SetPrevious(caller);
  env->PushCurrentCode("Eval (f 1)");
  // BindTo overwrites an existing binding in an enclosing environment before it creates one here.
  // The dump of frame 0 below depends on the name being new, so that it lands in env itself.
  env->BindTo(Intern("x"), MakeIntegerCell(1));
  ParseAndEvalAllInEnvironment("(define (fn-here) 1)", env);
  env->BindTo(Intern("prim"), Global->ValueOf(Intern("car")));  // primitives are not listed

  // Every row must leave the debugger open and both on/off switches untouched, so bad input and
  // harmless commands can share one table. `:q` belongs here as well: under the test it returns,
  // prints nothing and does not count as leaving.
  struct Row {
    std::string line;
    std::string out;
  } rows[] = {
      {":e", "Missing on/off.\n"},
      {":e yes", "on/off expected.\n"},
      {":e  on", "Missing on/off.\n"},
      {":t", "Missing on/off.\n"},
      {":t ON", "on/off expected.\n"},
      {":f", "Missing frame number.\n"},
      {":f 1 2", "Missing frame number.\n"},
      {":f x", "Bad frame number: 'x'. not a decimal integer\n"},
      {":f 1x", "Bad frame number: '1x'. not a decimal integer\n"},
      {":f 5", "Invalid frame selected.\n"},
      {":f -1", "Invalid frame selected.\n"},
      {":f 1", "Eval (g)\n\n"},
      {":b", "Frame 0: Eval (f 1)\nFrame 1: Eval (g)\n\n"},
      {":z", ""},
      {"", ""},
      {":q", ""},
      {":(+ car", "No such function\n"},
      {":(+ nosuch", "No such function\n"},
      {":(+", "Missing function name.\n"},
      {":(- x", "No such function\n"},
      {":(", ""},
      {"(+ 1 2)", "==> 3\n"},
      {"(+ x 41)", "==> 42\n"},
      {"(+ 1", "Error: Unexpected EOF (expected closing parenthesis)\n"},
      {"(car)", "Error in evaluation: \nEvaling (car). Wrong number of args to car. Expected 1 but got 0.\n\n"},
      {":r (car)", "Error in evaluation: \nEvaling (car). Wrong number of args to car. Expected 1 but got 0.\n\n"},
      {":r (+ 1", "Error: Unexpected EOF (expected closing parenthesis)\n"},
  };
  for (const Row& row : rows) {
    // An empty row stands for a bare ":", since DebugLine expects a non-empty line. It checks that
    // an empty command is ignored.
    Outcome got = Line(env, row.line.empty() ? ":" : row.line);
    EXPECT_EQ(got.out, row.out) << "line: " << row.line;
    EXPECT_FALSE(got.leaves) << "line: " << row.line;
  }
  // The malformed `:e` and `:t` rows must not have changed their switches.
  EXPECT_FALSE(DebugOnError.load());
  EXPECT_FALSE(LispTrace.load());

  // A full dump of one frame, and of the whole chain.
  Outcome frame = Line(env, ":f 0");
  EXPECT_TRUE(frame.out.starts_with("Eval (f 1)\n")) << frame.out;
  // Searching for single lines keeps the check independent of the order in which bindings are
  // listed.
  EXPECT_NE(frame.out.find("   x => 1\n"), std::string::npos) << frame.out;
  EXPECT_NE(frame.out.find("   fn-here => <function: fn-here>\n"), std::string::npos) << frame.out;
  EXPECT_EQ(frame.out.find("prim"), std::string::npos) << frame.out;
  ::testing::internal::CaptureStderr();
  Outcome dump = Line(env, ":d");
  // This is the newline Dump writes before the listing; it arrives on the other stream, hence the
  // second capture.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\n");
  EXPECT_TRUE(dump.out.starts_with("Frame 0: Eval (f 1)\n")) << dump.out;
  // The caller has no bindings, so its header is followed at once by the closing blank line. The
  // leading newline in the expected text is the blank line that ends frame 0.
  EXPECT_TRUE(dump.out.ends_with("\nFrame 1: Eval (g)\n\n")) << dump.out;

  Outcome summary = Line(env, ":?");
  EXPECT_TRUE(summary.out.starts_with("Vardane/Ostrum Debugger\n---------------------------\n:(+ func  - debug on entry to func\n"));
  EXPECT_TRUE(summary.out.ends_with(":u        - continue until the enclosing environment frame is returned to\n\n"));
  // Two title lines, fourteen commands and the closing blank line make 17.
  EXPECT_EQ(std::count(summary.out.begin(), summary.out.end(), '\n'), 17);

  EXPECT_EQ(Line(env, ":(+ fn-here").out, "");
  // Marks the same function a second time with extra words after the name. The listing below shows
  // it once, and a single removal empties the set.
  EXPECT_EQ(Line(env, ":(+ fn-here ignored words").out, "");
  EXPECT_EQ(Line(env, ":(").out, "fn-here\n");
  EXPECT_EQ(Line(env, ":(- fn-here").out, "");
  EXPECT_TRUE(DebugOnEntryNames().empty());

  EXPECT_EQ(Line(env, ":e on").out, "");
  EXPECT_TRUE(DebugOnError.load());
  EXPECT_EQ(Line(env, ":e off").out, "");
  EXPECT_FALSE(DebugOnError.load());
  EXPECT_EQ(Line(env, ":t on").out, "");
  EXPECT_TRUE(LispTrace.load());
  LispTrace.store(false);
}

TEST_F(DebuggerTest, CommandsThatLeave) {
  SymbolTableFrame* env = NewSymbolTableFrameBelow(Global, "dbg-leave");
  // All three stops are set beforehand, so that the checks after `:c` prove that it cleared them.
  DebugSingleStep.store(true);
  DebugCurrentFrame.store(env);
  DebugEvalInDebugRepl.store(true);
  Outcome c = Line(env, ":c");
  EXPECT_TRUE(c.leaves);
  EXPECT_FALSE(DebugSingleStep.load());
  EXPECT_EQ(DebugCurrentFrame.load(), nullptr);
  EXPECT_FALSE(DebugEvalInDebugRepl.load());

  EXPECT_TRUE(Line(env, ":s").leaves);
  EXPECT_TRUE(DebugSingleStep.load());
  // `:s` leaves its switch on after returning, so it is lowered by hand before further lines are
  // run.
  DebugSingleStep.store(false);

  // env lies directly below Global, so it has a parent and `:u` may leave. Global has none, which
  // gives the refusal checked next.
  EXPECT_TRUE(Line(env, ":u").leaves);
  EXPECT_EQ(DebugCurrentFrame.load(), env);
  DebugCurrentFrame.store(nullptr);
  Outcome top = Line(Global, ":u");
  EXPECT_FALSE(top.leaves);
  EXPECT_EQ(top.out, "Already at top frame.\n");

  // The doubled spaces go through the splitting and rejoining of words in Command, and the
  // expression must still parse.
  Outcome r = Line(env, ":r  (+  40 2)");
  EXPECT_TRUE(r.leaves);
  EXPECT_EQ(r.out, "");
  // exchange takes the value out while reading it. Left in place, it would be picked up by a later
  // evaluation, as the next test shows.
  EXPECT_EQ(String(DebugReturnValue.exchange(nullptr)), "42");
  // With no expression the result is null, which counts as a value, so the line leaves.
  EXPECT_TRUE(Line(env, ":r").leaves);
  EXPECT_EQ(DebugReturnValue.load(), nullptr);
}

TEST_F(DebuggerTest, ReturnValueReplacesTheNextApplication) {
  SymbolTableFrame* env = NewSymbolTableFrameBelow(Global, "dbg-return");
  DebugReturnValue.store(MakeIntegerCell(42));
  // The pending 42 takes the place of (+ 1 2), the first application to be completed, and not of
  // the surrounding list call. It is used once: the slot must be null afterwards, or later calls
  // would be replaced as well.
  EXPECT_EQ(runtime_testing::Evaluate("(list 1 (+ 1 2))", env), "(1 42)");
  EXPECT_EQ(DebugReturnValue.load(), nullptr);
}

TEST_F(DebuggerTest, ErrorReportOnlyReturnsTheMessageOutsideTheLoop) {
  DebugOnError.store(true);  // but the interactive loop is not running
  ::testing::internal::CaptureStdout();
  // The message has to come back as the result alone. Text on standard output would mean that the
  // debugger or its header had appeared.
  std::string got = runtime_testing::Evaluate("(error \"x\")");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(got, "error: \nEvaling (error \"x\"). \"x\"");
}

}  // namespace
}  // namespace ostrum

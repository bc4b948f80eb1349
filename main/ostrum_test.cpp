// Drives the real `ostrum` executable: the way a developer (and the service's
// tooling) uses it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "ostrum/profile_testing.h"

namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string Binary() {
  const char* dir = std::getenv("ZEL_BINARY_DIR");
  return std::string(dir != nullptr ? dir : "build") + "/bin/ostrum";
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the binary with the arguments (already quoted) and collects its
// output. The shell is the test's own, only to redirect streams.
Outcome RunOstrum(const std::string& arguments) {
  // Named per test process: CTest runs the tests of this file in parallel.
  std::string dir = ::testing::TempDir() + "/" + std::to_string(::getpid());
  std::string out = dir + "_ostrum_out.txt";
  std::string err = dir + "_ostrum_err.txt";
  std::string command = Binary() + " " + arguments + " >" + out + " 2>" + err + " </dev/null";
  int raw = std::system(command.c_str());
  return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
}

TEST(OstrumExecutableTest, EvaluatesTextAndPrintsTheLastValue) {
  struct Row {
    const char* text;
    const char* out;
  } rows[] = {
      {"1 2 3", "3\n"},
      {"\"a\\\"b\"", "\"a\\\"b\"\n"},
      {"'(1 2 . 3)", "(1 2 . 3)\n"},
      {"nil", "()\n"},
      {"1.5", "1.5\n"},
      {"[1 2 255]", "[1 2 255]\n"},
      {"{b: 2 a: 1}", "{a: 1 b: 2}\n"},
  };
  for (const Row& row : rows) {
    Outcome run = RunOstrum("-e " + Quote(row.text));
    EXPECT_EQ(run.status, 0) << row.text << ": " << run.err;
    EXPECT_EQ(run.out, row.out) << row.text;
  }
}

// The result step traces whenever tracing is on when it is reached: also
// for the evaluations that switched it on, and not for the one that
// switched it off.
TEST(OstrumExecutableTest, TracingSwitchedOnDuringAnEvaluationTracesItsResult) {
  Outcome run = RunOstrum("-e " + Quote("(lisp-trace #t) (+ 1 2)"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "  1: <- #t\n"
            "  1: -> (+ 1 2)\n  1: -> +\n  1: <- <prim: +>\n  1: -> 1\n  1: <- 1\n  1: -> 2\n  1: <- 2\n"
            "  1: <- 3\n"
            "3\n");

  Outcome nested = RunOstrum("-e " + Quote("(begin (lisp-trace #t) 5) (lisp-trace #f) 7"));
  EXPECT_EQ(nested.status, 0) << nested.err;
  EXPECT_EQ(nested.out,
            "  1: <- #t\n  1: -> 5\n  1: <- 5\n  1: <- 5\n"
            "  1: -> (lisp-trace #f)\n  1: -> lisp-trace\n  1: <- <prim: lisp-trace>\n  1: -> #f\n  1: <- #f\n"
            "7\n");
}

TEST(OstrumExecutableTest, StopsAtTheFirstFailureWithStatusOne) {
  Outcome run = RunOstrum(Quote("-e") + " " + Quote("(1 2)"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("when function or macro expected for 1."), std::string::npos) << run.err;
}

TEST(OstrumExecutableTest, RunsAFile) {
  std::string path = ::testing::TempDir() + "/program.lsp";
  std::ofstream(path) << "(define (square x) (* x x))\n(square 12)\n";
  Outcome run = RunOstrum(Quote(path));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "144\n");

  Outcome missing = RunOstrum(Quote(::testing::TempDir() + "/no-such-file.lsp"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(missing.err.empty());
}

// Runs `ostrum -e PROGRAM` with its output discarded; its peak resident set
// in KiB, or -1 when it did not run to a clean end.
long PeakResidentKiB(const std::string& program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string binary = Binary();
  std::string flag = "-e";
  char* argv[] = {binary.data(), flag.data(), const_cast<char*>(program.c_str()), nullptr};
  long peak = -1;
  pid_t child = 0;
  if (posix_spawn(&child, binary.c_str(), &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      peak = usage.ru_maxrss;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return peak;
}

// Programs that make much short-lived garbage (every call and every new
// text does) run in a few megabytes: the collector's heap follows what the
// program keeps, nothing is reserved up front, and a text grown piece by
// piece leaves no copies behind.
TEST(OstrumExecutableTest, GarbageHeavyProgramsStayInASmallResidentSet) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own memory dwarfs the interpreter's";
#endif
  const char* programs[] = {
      "(define (fib n) (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2))))) (fib 18)",
      "(define (make-adder n) (lambda (x) (+ x n)))"
      "(do ((i 0 (+ i 1)) (sum 0 ((make-adder i) sum))) ((>= i 100000) sum))",
      "(string-length (do ((i 0 (+ i 1)) (s \"\" (str s \"x\"))) ((>= i 20000) s)))",
  };
  for (const char* program : programs) {
    long peak = PeakResidentKiB(program);
    ASSERT_GT(peak, 0) << program;
    EXPECT_LT(peak, 24 * 1024) << program;
  }
}

TEST(OstrumExecutableTest, RefusesUnknownArguments) {
  Outcome run = RunOstrum("-x -y");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("usage"), std::string::npos);
}

// ---- The interactive loop, driven through a pipe ---------------------------------

constexpr const char* kWelcome = "Welcome to Ostrum 1.0\nEvaluate '(quit)' to exit.\n\n";
constexpr const char* kFarewells[] = {"goodbye",    "zai jian",         "tot ziens", "adieu",
                                      "auf Wiedersehen", "shalom",  "arrivederci", "ja mata ne",
                                      "anyeonghi gasyeo", "adues", "do svidan'ya", "farvel", "namárië"};

std::string FreshDir() {
  std::string pattern = ::testing::TempDir() + "/ostrum_session_XXXXXX";
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

// Runs the loop in `dir` (where it keeps its history file) with the lines
// as its piped input.
Outcome Session(const std::string& dir, const std::string& input) {
  std::ofstream(dir + "/input.txt", std::ios::binary) << input;
  std::string command = "cd " + Quote(dir) + " && " + Quote(Binary()) +
                        " <input.txt >out.txt 2>err.txt";
  int raw = std::system(command.c_str());
  return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(dir + "/out.txt"), Slurp(dir + "/err.txt")};
}

// The output up to the farewell, which must end it.
std::string BeforeFarewell(const std::string& out) {
  for (const char* phrase : kFarewells) {
    std::string farewell = std::string("\n\n") + phrase + "\n\n";
    if (out.ends_with(farewell)) return out.substr(0, out.size() - farewell.size());
  }
  return "no farewell in: " + out;
}

TEST(OstrumLoopTest, PipedSessionPrintsValuesAndErrorsAndKeepsHistory) {
  std::string dir = FreshDir();
  std::ofstream(dir + "/.ostrum_history") << "_HiStOrY_V2_\n(earlier\\040line)\n";
  Outcome run = Session(dir,
                        "(+ 1 2) (+ 3 4)\n"
                        "\n"
                        "   \n"
                        "(define x 5)\n"
                        "x\n"
                        "x\n"
                        "(nosuch 1)\n"
                        "(str \"a\" 1 '(\"b\"))\n"
                        "(write-log \"logged \" 42)\n"
                        // left open when the input ends
                        "(car\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(BeforeFarewell(run.out), std::string(kWelcome) +
                                         "==> 3\n"
                                         "==> ()\n"
                                         "==> 5\n"
                                         "==> 5\n"
                                         "==> 5\n"
                                         "Error in evaluation: Nil when function or macro expected for nosuch.\n"
                                         "==> \"a1(\\\"b\\\")\"\n"
                                         "logged 42\r\n"
                                         "==> ()\n"
                                         "Error: Unexpected EOF (expected closing parenthesis)\n");
  EXPECT_EQ(run.err, "");
  // The earlier run's lines stay; repeated and unreadable lines are not added.
  EXPECT_EQ(Slurp(dir + "/.ostrum_history"),
            "_HiStOrY_V2_\n(earlier\\040line)\n(+\\0401\\0402)\\040(+\\0403\\0404)\n\\040\\040\\040\n"
            "(define\\040x\\0405)\nx\n(nosuch\\0401)\n(str\\040\"a\"\\0401\\040'(\"b\"))\n"
            "(write-log\\040\"logged\\040\"\\04042)\n");
}

TEST(OstrumLoopTest, AnExpressionReadsOnOverTheFollowingLines) {
  std::string dir = FreshDir();
  Outcome run = Session(dir,
                        "(define (twice x)\n"
                        "  ;; a comment inside\n"
                        "\n"
                        "  (* 2 x))\n"
                        "(twice\n"
                        " 21) (ignored\n"
                        "(str \"two\n"
                        "lines\")\n"
                        "[1\n"
                        " 2]\n"
                        "{a:\n"
                        " 1}\n"
                        ")\n"
                        "(+ 1\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(BeforeFarewell(run.out), std::string(kWelcome) +
                                         "==> <function: twice>\n"
                                         "==> 42\n"
                                         "==> \"two\nlines\"\n"
                                         "==> [1 2]\n"
                                         "==> {a: 1}\n"
                                         "==> ()\n"
                                         "Error: Unexpected EOF (expected closing parenthesis)\n");
  // A whole expression is one history entry, its line ends kept.
  EXPECT_EQ(Slurp(dir + "/.ostrum_history"),
            "_HiStOrY_V2_\n(define\\040(twice\\040x)\\012\\040\\040;;\\040a\\040comment\\040inside\\012\\012"
            "\\040\\040(*\\0402\\040x))\n(twice\\012\\04021)\\040(ignored\n"
            "(str\\040\"two\\012lines\")\n[1\\012\\0402]\n{a:\\012\\0401}\n)\n");
}

// Texts are UTF-8 whatever the locale: the loop reads a line's characters
// whole, and a byte that starts no valid sequence reads as U+FFFD, exactly
// as the reader takes it from -e.
TEST(OstrumLoopTest, ReadsUtf8WholeAndReplacesBadBytesAsTheReaderDoes) {
  const std::string probes[] = {
      "(string-length \"\xc3\xa9\")",  // é: two bytes
      "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82\"",
      "(string-length \"\xff\")",        // one bad byte: U+FFFD, three bytes
      "\"a\xc3(\xe2\x82\"",              // cut sequences: one U+FFFD per byte
      "\"\xed\xa0\x80\"",                // a surrogate is not a character
  };
  std::string input;
  std::string expected = kWelcome;
  for (const std::string& probe : probes) {
    input += probe + "\n";
    Outcome direct = RunOstrum("-e " + Quote(probe));
    ASSERT_EQ(direct.status, 0) << probe << ": " << direct.err;
    expected += "==> " + direct.out;
  }
  Outcome run = Session(FreshDir(), input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(BeforeFarewell(run.out), expected);
  EXPECT_NE(expected.find("==> 2\n==> \"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82\"\n==> 3\n"), std::string::npos)
      << expected;

  // The debugger's prompt reads the same way.
  Outcome debugger = Session(FreshDir(), "(debug)\n(string-length \"\xc3\xa9t\xc3\xa9\")\n:c\n");
  EXPECT_EQ(debugger.status, 0) << debugger.err;
  EXPECT_EQ(BeforeFarewell(debugger.out), std::string(kWelcome) + "Debugger\nEval (debug)\n==> 5\n==> ()\n");
}

TEST(OstrumLoopTest, QuitEndsTheSessionAndWritesAPrivateHistory) {
  std::string dir = FreshDir();
  Outcome run = Session(dir, "(define y 2)\n(quit)\n(+ y 1)\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(BeforeFarewell(run.out), std::string(kWelcome) + "==> 2\n");
  EXPECT_EQ(Slurp(dir + "/.ostrum_history"), "_HiStOrY_V2_\n(define\\040y\\0402)\n(quit)\n");
  struct stat info;
  ASSERT_EQ(::stat((dir + "/.ostrum_history").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  Outcome empty = Session(FreshDir(), "");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(BeforeFarewell(empty.out), kWelcome);
}

TEST(OstrumLoopTest, DebuggerSession) {
  std::string dir = FreshDir();
  Outcome run = Session(dir,
                        // debug on error: stop inside f, look around, return a value
                        "(debug-on-error #t)\n"
                        "(define (f a) (+ a (error \"bad\")))\n"
                        "(f 1)\n"
                        ":b\n"
                        ":f 1\n"
                        ":f 9\n"
                        ":e\n"
                        ":(+ f\n"
                        ":(\n"
                        ":(- f\n"
                        "(+ a 1)\n"
                        ":r 10\n"
                        // debug on entry, with a changed return value
                        "(define (g x) (* x 2))\n"
                        "(add-debug-on-entry g)\n"
                        "(+ 1 (g 5))\n"
                        ":r 100\n"
                        "(remove-debug-on-entry g)\n"
                        // single step, then return 42 from the next application
                        "(begin (debug) (+ 1 2))\n"
                        ":s\n"
                        ":r 42\n"
                        // a panic at the debugger prompt ends only the debugger
                        "(begin (debug) 7)\n"
                        "(panic! 'x)\n"
                        // an error that reaches the loop opens the debugger there
                        "(nosuch)\n"
                        ":c\n"
                        // end of input in the debugger ends the process
                        "(debug)\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(BeforeFarewell(run.out), std::string(kWelcome) +
                                         "==> #t\n"
                                         "==> <function: f>\n"
                                         "ERROR!  \"bad\"\n"
                                         "Eval (error \"bad\")\n"
                                         "Frame 0: Eval (error \"bad\")\n"
                                         "Frame 1: Eval (f 1)\n"
                                         "\n"
                                         "Eval (f 1)\n"
                                         "   f => <function: f>\n"
                                         "\n"
                                         "Invalid frame selected.\n"
                                         "Missing on/off.\n"
                                         "f\n"
                                         "==> 2\n"
                                         "==> 11\n"
                                         "==> <function: g>\n"
                                         "==> (\"g\")\n"
                                         "Eval (g 5)\n"
                                         "==> 101\n"
                                         "==> ()\n"
                                         "Debugger\n"
                                         "Eval (debug)\n"
                                         "Eval (+ 1 2)\n"
                                         "==> 42\n"
                                         "Debugger\n"
                                         "Eval (debug)\n"
                                         "==> 7\n"
                                         "Error in evaluation: Nil when function or macro expected for nosuch.\n"
                                         "Eval (nosuch)\n"
                                         "Debugger\n"
                                         "Eval (debug)\n");
  EXPECT_EQ(run.err, "\nDon't Panic!\n");
}

TEST(OstrumLoopTest, DebuggerListingsAndReturnToTheCaller) {
  std::string dir = FreshDir();
  Outcome run = Session(dir,
                        "(define (h) (debug) 5)\n"
                        "(begin (h) (+ 2 3))\n"
                        ":z\n"
                        ":\n"
                        ":?\n"
                        ":d\n"
                        ":u\n"
                        ":c\n"
                        "(global-eval '(debug))\n"
                        ":u\n"
                        ":t\n"
                        ":c\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(BeforeFarewell(run.out), std::string(kWelcome) +
                                         "==> <function: h>\n"
                                         "Debugger\n"
                                         "Eval (debug)\n"
                                         "Vardane/Ostrum Debugger\n"
                                         "---------------------------\n"
                                         ":(+ func  - debug on entry to func\n"
                                         ":(- func  - don't debug on entry to func\n"
                                         ":(        - show functions marked as debug on entry\n"
                                         ":?        - show this command summary\n"
                                         ":b        - show the environment stack\n"
                                         ":c        - continue, exiting the debugger\n"
                                         ":d        - do a full dump of the environment stack\n"
                                         ":e on/off - Enable/disable debug on error\n"
                                         ":f frame# - do a full dump of a single environment frame\n"
                                         ":q        - quit Ostrum\n"
                                         ":r sexpr  - return from the current evaluation with the specified value\n"
                                         ":s        - single step (run to the next evaluation)\n"
                                         ":t on/off - Enable/disable tracing\n"
                                         ":u        - continue until the enclosing environment frame is returned to\n"
                                         "\n"
                                         "Frame 0: Eval (debug)\n"
                                         "\n"
                                         "Frame 1: Eval (h)\n"
                                         "   h => <function: h>\n"
                                         "\n"
                                         // :u stops again where the caller goes on
                                         "Eval (+ 2 3)\n"
                                         "==> 5\n"
                                         // the global environment has no enclosing one
                                         "Debugger\n"
                                         "Eval (debug)\n"
                                         "Already at top frame.\n"
                                         "Missing on/off.\n"
                                         "==> ()\n");
  EXPECT_EQ(run.err, "\n");  // the full dump's empty line
}

TEST(OstrumLoopTest, QuitFromTheDebuggerPrompt) {
  Outcome command = Session(FreshDir(), "(debug)\n:q\n(+ 1 1)\n");
  EXPECT_EQ(command.status, 0);
  EXPECT_EQ(BeforeFarewell(command.out), std::string(kWelcome) + "Debugger\nEval (debug)\n");
  Outcome primitive = Session(FreshDir(), "(debug)\n(quit)\n(+ 1 1)\n");
  EXPECT_EQ(primitive.status, 0);
  EXPECT_EQ(BeforeFarewell(primitive.out), std::string(kWelcome) + "Debugger\nEval (debug)\n");
}

TEST(OstrumLoopTest, APanicEndsTheLoopWithoutWritingHistory) {
  std::string dir = FreshDir();
  Outcome run = Session(dir, "(+ 1 2)\n(panic! 'boom)\n(+ 3 4)\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, std::string(kWelcome) + "==> 3\nDon't Panic! boom\n");
  EXPECT_NE(::access((dir + "/.ostrum_history").c_str(), F_OK), 0);
}

TEST(OstrumExecutableTest, APanicIsReportedAsAnError) {
  struct Row {
    const char* text;
    const char* err;
  } rows[] = {
      {"(panic! \"x\")", "Don't Panic! \"x\"\n"},
      {"(on-error (panic! 1) (lambda (e) 0))", "Don't Panic! 1\n"},
  };
  for (const Row& row : rows) {
    Outcome run = RunOstrum("-e " + Quote(row.text));
    EXPECT_EQ(run.status, 1) << row.text;
    EXPECT_EQ(run.out, "") << row.text;
    EXPECT_EQ(run.err, row.err) << row.text;
  }
}

TEST(OstrumExecutableTest, APanicDeepInARecursionIsReportedAsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer cannot follow an exception across a stack this large
  // and reports a false stack overflow.
  GTEST_SKIP() << "exceptions on very large stacks are not supported under AddressSanitizer";
#endif
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps at most 65536 frames of a thread's calls and stops
  // the process beyond them, well short of this recursion.
  GTEST_SKIP() << "nests deeper than ThreadSanitizer can follow";
#endif
  // With a small main stack the recursion continues on a thread with a
  // larger one; the panic comes back from there.
  std::string dir = FreshDir();
  std::string program = "(define (down n) (if (== n 0) (panic! 'deep) (+ 1 (down (- n 1))))) (down 10000)";
  std::string command = "ulimit -s 1024 && " + Quote(Binary()) + " -e " + Quote(program) + " >" + Quote(dir + "/out") +
                        " 2>" + Quote(dir + "/err") + " </dev/null";
  int raw = std::system(command.c_str());
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
  EXPECT_EQ(Slurp(dir + "/out"), "");
  EXPECT_EQ(Slurp(dir + "/err"), "Don't Panic! deep\n");
}

TEST(OstrumLoopTest, ProfilesToStandardOutputAndToAFile) {
  std::string dir = FreshDir();
  Outcome run = Session(dir,
                        "(define (f n) (+ n 1))\n"
                        "(profile (f 1))\n"
                        "(profile (f 2) \"calls.txt\")\n"
                        "(profile (f 3) \"missing/calls.txt\")\n");
  EXPECT_EQ(run.status, 1);
  std::string records =
      "{time: T guid: 0 mode: 'enter type: 'func name: 'f}\n"
      "{time: T guid: 1 mode: 'enter type: 'prim name: '+}\n"
      "{time: T guid: 1 mode: 'exit type: 'prim name: '+}\n"
      "{time: T guid: 0 mode: 'exit type: 'func name: 'f}\n";
  EXPECT_EQ(ostrum::testing::MaskProfileTimes(run.out),
            std::string(kWelcome) + "==> <function: f>\n" + records + "==> 2\n==> 3\n" +
                "Don't Panic! Profiler: missing/calls.txt could not be opened.\n");
  EXPECT_EQ(ostrum::testing::MaskProfileTimes(Slurp(dir + "/calls.txt")), records);
}

// ---- The interactive loop at a terminal --------------------------------------------

// A terminal of tmux's, on a server of the test's own.
class Terminal {
 public:
  // A server of its own per terminal: a server that is still going away
  // must not take the next test's session with it.
  explicit Terminal(std::string dir)
      : dir_(std::move(dir)), socket_("ostrum-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)) {}
  ~Terminal() { Tmux("kill-server"); }
  static bool Available() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

  int Tmux(const std::string& arguments) const {
    return std::system(("tmux -L " + socket_ + " " + arguments + " >/dev/null 2>&1").c_str());
  }
  bool Start(const std::string& command) const {
    return Tmux("new-session -d -x 100 -y 30 -c " + Quote(dir_) + " " + Quote(command)) == 0;
  }
  std::string Screen() const {
    std::string path = dir_ + "/screen.txt";
    std::system(("tmux -L " + socket_ + " capture-pane -p >" + Quote(path) + " 2>/dev/null").c_str());
    return Slurp(path);
  }
  // Waits until the screen holds the text.
  bool WaitFor(const std::string& text) const {
    for (int i = 0; i < 500; ++i) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  static inline int count_ = 0;
  std::string dir_;
  std::string socket_;
};

TEST(OstrumTerminalTest, ShowsPromptsAndRecallsHistoryOfAnEarlierRun) {
  if (!Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  std::string dir = FreshDir();
  Outcome earlier = Session(dir, "(+ 40 2)\n");
  ASSERT_EQ(earlier.status, 0);

  Terminal terminal(dir);
  ASSERT_TRUE(terminal.Start("TERM=xterm " + Binary() + "; echo exited:$?; sleep 60"));
  ASSERT_TRUE(terminal.WaitFor("Evaluate '(quit)' to exit.")) << terminal.Screen();
  // (The pane's text comes without trailing blanks: the prompt "> " reads ">".)
  ASSERT_TRUE(terminal.WaitFor("\n>\n")) << terminal.Screen();
  terminal.Tmux("send-keys Up");
  ASSERT_TRUE(terminal.WaitFor("> (+ 40 2)")) << terminal.Screen();
  terminal.Tmux("send-keys Enter");
  ASSERT_TRUE(terminal.WaitFor("==> 42")) << terminal.Screen();
  terminal.Tmux("send-keys '(debug)' Enter");
  ASSERT_TRUE(terminal.WaitFor("Eval (debug)\nD>")) << terminal.Screen();
  terminal.Tmux("send-keys ':c' Enter");
  ASSERT_TRUE(terminal.WaitFor("==> ()")) << terminal.Screen();
  terminal.Tmux("send-keys C-d");
  ASSERT_TRUE(terminal.WaitFor("exited:0")) << terminal.Screen();
  // The recalled line is added again: the loop compares with the last line
  // it added itself in this run.
  EXPECT_EQ(Slurp(dir + "/.ostrum_history"),
            "_HiStOrY_V2_\n(+\\04040\\0402)\n(+\\04040\\0402)\n(debug)\n:c\n");
}

TEST(OstrumTerminalTest, TypedUtf8IsEchoedAndReadWhole) {
  if (!Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  std::string dir = FreshDir();
  Terminal terminal(dir);
  // The plain C locale, as a service started without a language setting has.
  ASSERT_TRUE(terminal.Start("TERM=xterm LANG=C LC_ALL=C " + Binary() + "; echo exited:$?; sleep 60"));
  ASSERT_TRUE(terminal.WaitFor("\n>\n")) << terminal.Screen();
  terminal.Tmux("send-keys -l " + Quote("(string-length \"\xc3\xa9t\xc3\xa9\")"));
  ASSERT_TRUE(terminal.WaitFor("> (string-length \"\xc3\xa9t\xc3\xa9\")")) << terminal.Screen();
  terminal.Tmux("send-keys Enter");
  ASSERT_TRUE(terminal.WaitFor("==> 5")) << terminal.Screen();
  // An unfinished expression goes on at a continuation prompt.
  terminal.Tmux("send-keys '(+ 1' Enter");
  ASSERT_TRUE(terminal.WaitFor("\n...")) << terminal.Screen();
  terminal.Tmux("send-keys ' 2)' Enter");
  ASSERT_TRUE(terminal.WaitFor("==> 3")) << terminal.Screen();
  terminal.Tmux("send-keys C-d");
  ASSERT_TRUE(terminal.WaitFor("exited:0")) << terminal.Screen();
}

}  // namespace

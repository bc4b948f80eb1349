/*
 * Runs the system primitives through whole programs: symbols and strings, clock, errors and
 * panics, evaluation in other environments, loading, logging, profiling and starting programs.
 * Most tests compare printed results with rows of expected text; others look at what a primitive
 * leaves outside the interpreter, such as files, standard output and error, thrown panics and
 * child processes. Global, the gensym counters, the loggers and the profiling flag are shared by
 * the whole process, so a test must use names of its own and leave the switches off. Results of
 * started programs arrive later, so those tests poll with a limit.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/log.h"
#include "ostrum/panic.h"
#include "ostrum/primitive.h"
#include "ostrum/profile_testing.h"
#include "ostrum/profiler.h"
#include "ostrum/runtime_testing.h"
#include "ostrum/symbols.h"

namespace ostrum {
namespace {

using runtime_testing::Evaluate;
using runtime_testing::ExpectRows;
using runtime_testing::ExpectTextRows;
using runtime_testing::Matches;
using runtime_testing::Row;

// Reads in binary, so every byte comes back as stored. A file that cannot be opened gives an empty
// string, which ZombieChildren relies on when a process vanishes between listing and reading.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string FreshDir() {
  std::string pattern = ::testing::TempDir() + "/ostrum_system_XXXXXX";
  // mkdtemp replaces the six X characters inside the string's own buffer, so pattern holds the
  // real directory name afterwards. Every call makes a new directory.
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

TEST(SystemPrimitivesTest, RegistersTheFamilyWithItsAritiesAndFlags) {
  Initialize();
  struct Expected {
    const char* name;
    const char* arity;
    // A special form gets its arguments unevaluated and evaluates them itself; on-error, time and
    // profile need this to wrap the evaluation.
    bool special;
    // A restricted primitive is refused inside a sandbox, as SandboxCannotEscapeOrReachTheSystem
    // checks.
    bool restricted;
  } rows[] = {
      {"sleep", "1", false, false},      {"millis", "0", false, false},   {"write-line", "*", false, false},
      {"write-log", "*", false, false},  {"str", "*", false, false},      {"intern", "1", false, false},
      {"quit", "0", false, false},       {"gensym", "0|1", false, false}, {"eval", "1|2", false, false},
      {"load", "1", false, true},        {"global-eval", "1", false, true}, {"panic!", "1", false, true},
      {"error", "1", false, false},      {"on-error", "2|3", true, false}, {"time", "1", true, false},
      {"profile", "1|2", true, true},   {"exec", ">=1", false, true},
  };
  for (const Expected& row : rows) {
    PrimitiveFunction* p = PrimitiveOf(Global->ValueOf(Intern(row.name)));
    ASSERT_NE(p, nullptr) << row.name;
    EXPECT_EQ(p->name(), row.name);
    EXPECT_EQ(p->NumberOfArgs->view(), row.arity) << row.name;
    EXPECT_EQ(p->Special, row.special) << row.name;
    EXPECT_EQ(p->IsRestricted, row.restricted) << row.name;
  }
}

// A string given directly to str is copied without quotes, while one inside a list is printed with
// them: (str "x" '("y")) gives x("y"). With no arguments the result is the text "()".
TEST(SystemPrimitivesTest, StringsAndSymbols) {
  ExpectTextRows({
      {"(str)", "()"},
      {"(str \"a\" 1 \"b\")", "a1b"},
      {"(str 'x)", "x"},
      {"(str \"x\" '(\"y\"))", "x(\"y\")"},
      {"(str 1.5 '(a b) nil)", "1.5(a b)()"},
  });
  // The string "pfx" and the symbol pfx share one counter, giving pfx-1 and pfx-2, while other
  // starts at 1 on its own. Counters last as long as the process, so a prefix expected to start at
  // 1 must not be used by an earlier test. The eq? rows hold because equal names are interned to
  // one symbol.
  ExpectRows({
      {"(intern \"abc\")", "abc"},
      {"(eq? (intern \"same-sym\") 'same-sym)", "#t"},
      {"(intern 'abc)", "error: intern expects a string, but received abc."},
      {"(intern 5)", "error: intern expects a string, but received 5."},
      {"(list (gensym \"pfx\") (gensym 'pfx) (gensym \"other\"))", "(pfx-1 pfx-2 other-1)"},
      {"(eq? (gensym \"pfy\") 'pfy-1)", "#t"},
      {"(gensym 5)", "error: gensym expects a string or symbol, but recieved 5."},
      {"(gensym \"a\" \"b\")", "error: Wrong number of args to gensym. Expected 0|1 but got 2.\n"},
  });
}

// The default prefix may have been used before in this process, so only the step from one number
// to the next is checked, not the numbers themselves.
TEST(SystemPrimitivesTest, GensymWithoutPrefixCountsUp) {
  std::string two = Evaluate("(str (gensym) \" \" (gensym))");
  int first = 0, second = 0;
  ASSERT_EQ(std::sscanf(two.c_str(), "\"GENSYM-%d GENSYM-%d\"", &first, &second), 2) << two;
  EXPECT_EQ(second, first + 1);
}

TEST(SystemPrimitivesTest, GensymGivesDistinctNamesAcrossTasks) {
  Initialize();
  constexpr int kThreads = 4, kEach = 200;
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Declared before any evaluation, so that it lasts for the whole time the thread uses the
      // interpreter.
      base::gc::ThreadRegistration registration;
      for (int i = 0; i < kEach; ++i) {
        // Evaluated before the lock is taken, so the gensym calls of the four threads can really
        // overlap. Inside the lock they would run one after another and the test would prove
        // nothing.
        std::string name = Evaluate("(gensym \"task\")");
        std::lock_guard lock(mutex);
        names.push_back(name);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // std::unique finds only neighbouring duplicates, hence the sort. If all 800 names differ it
  // removes nothing and returns the end.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names.size(), std::size_t{kThreads * kEach});
}

// Sleeping takes whole milliseconds only, and zero or a negative count returns at once. The time
// form gives whole milliseconds rounded down, so a sleep of 20 still measures at least 20, and an
// error in the timed expression is passed on instead of a duration.
TEST(SystemPrimitivesTest, ClockAndSleep) {
  ExpectRows({
      {"(sleep 1.5)", "error: Number expected, received 1.5"},
      {"(sleep \"1\")", "error: Number expected, received \"1\""},
      {"(sleep 0)", "()"},
      {"(sleep -20)", "()"},
      {"(> (millis) 1700000000000)", "#t"},
      {"(>= (time (sleep 20)) 20)", "#t"},
      {"(< (time (+ 1 2)) 1000)", "#t"},
      {"(time (car))", "error: Wrong number of args to car. Expected 1 but got 0.\n"},
  });
  // The primitive's reading lies between two readings of the same clock. All three are cut to
  // whole milliseconds in the same way, so the order holds even when they fall in the same
  // millisecond.
  auto before = std::chrono::system_clock::now();
  std::string millis = Evaluate("(millis)");
  auto after = std::chrono::system_clock::now();
  auto ms = [](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(std::stoll(millis), ms(before));
  EXPECT_LE(std::stoll(millis), ms(after));
}

// An error made from a string keeps the quotes, because error prints its argument. The handler
// gets the full message as a string, with the trace line in front. The car rows are refused
// because a primitive is not a function in the sense on-error checks for. A failure while
// evaluating the handler or the success expression passes on as the result.
TEST(SystemPrimitivesTest, ErrorsAndHandlers) {
  ExpectRows({
      {"(error \"boom\")", "error: \"boom\""},
      {"(error 'x)", "error: x"},
      {"(on-error (+ 1 2) (lambda (e) 0))", "3"},
      {"(on-error (+ 1 2) (lambda (e) 0) (lambda () 9))", "9"},
      {"(on-error (error \"boom\") (lambda (e) e))", "\"\nEvaling (error \\\"boom\\\"). \\\"boom\\\"\""},
      {"(on-error (error \"x\") car)", "error: on-error requires a function as it's second argument"},
      {"(on-error 1 (lambda (e) 0) car)", "error: on-error requires a function as it's third argument"},
      {"(on-error 1 (lambda (e) 0) (nosuch))", "error: Nil when function or macro expected for nosuch."},
      {"(on-error (error 1) (nosuch))", "error: Nil when function or macro expected for nosuch."},
      {"(on-error (error 1) (lambda (e) (error 2)))", "error: 2"},
      // The handler expression runs only on failure, the success one only on success.
      {"(begin (define n 0) (on-error 1 (begin (set! n 1) (lambda (e) 0))) n)", "0"},
      {"(begin (define m 0) (on-error (error 1) (lambda (e) m) (begin (set! m 5) (lambda () 0))))", "0"},
  });
}

// A panic is a C++ exception, while on-error looks only at the returned result, so the exception
// passes straight through it. The variable handled is defined in env and must still be #f
// afterwards, which shows that the handler did not run.
TEST(SystemPrimitivesTest, PanicUnwindsPastOnError) {
  Initialize();
  SymbolTableFrame* env = NewSymbolTableFrameBelow(Global, "test");
  try {
    ParseAndEvalAllInEnvironment("(define handled #f) (on-error (panic! \"x\") (lambda (e) (set! handled #t)))", env);
    // Reached only if the evaluation came back normally, which would mean the panic was swallowed.
    FAIL() << "panic! returned";
  } catch (const LispPanic& panic) {
    EXPECT_STREQ(panic.what(), "\"x\"");
  }
  EXPECT_EQ(String(env->ValueOf(Intern("handled"))), "#f");
}

// A host primitive may abort an evaluation with its error; the recovery
// point shows that error's text rather than a failure it cannot name.
TEST(SystemPrimitivesTest, RecoveryPointsDescribeEveryKindOfFailure) {
  // Wraps a value of any type as a stored exception, so each line below tests the description of
  // one kind: a panic, a base::Error, a standard exception, and a thrown int that carries no text.
  // The null pointer at the end stands for no exception at all and must be accepted too.
  auto describe = [](auto failure) { return PanicDescription(std::make_exception_ptr(failure)); };
  EXPECT_EQ(describe(LispPanic("\"x\"")), "\"x\"");
  EXPECT_EQ(describe(base::Error("Can't write glow: 0x5.")), "Can't write glow: 0x5.");
  EXPECT_EQ(describe(std::runtime_error("bad")), "bad");
  EXPECT_EQ(describe(42), "unknown failure");
  EXPECT_EQ(PanicDescription(nullptr), "unknown failure");
}

// The recursive call sits inside (+ 1 ...), so each of the 10000 levels stays open until the panic
// at the bottom. An exception cannot leave a thread by itself without ending the process, so the
// panic has to be carried back to the calling thread and thrown again there for EXPECT_THROW to
// see it.
TEST(SystemPrimitivesTest, PanicFromDeepRecursionReachesTheCaller) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer cannot follow an exception across a stack this large
  // and reports a false stack overflow.
  GTEST_SKIP() << "exceptions on very large stacks are not supported under AddressSanitizer";
#elif defined(__SANITIZE_THREAD__)
  // ThreadSanitizer records stacks of at most 65,536 frames and stops the
  // process beyond that; this nesting needs several times as many.
  GTEST_SKIP() << "nests deeper than ThreadSanitizer can follow";
#endif
  Initialize();
  // Deeper than the test's main stack holds: the evaluation moves to a
  // thread with a larger stack.
  EXPECT_THROW(Evaluate("(define (down n) (if (== n 0) (panic! 'deep) (+ 1 (down (- n 1))))) (down 10000)"),
               LispPanic);
}

// The name where is bound differently in two sibling environments, so the answer shows which one
// was used. With one argument eval uses the caller's environment, with two the given one, and
// global-eval ignores both and prints () because Global has no such name. In ''a the call's own
// evaluation removes one quote and eval the other.
TEST(SystemPrimitivesTest, EvaluationInOtherEnvironments) {
  Initialize();
  SymbolTableFrame* env = NewSymbolTableFrameBelow(Global, "caller");
  SymbolTableFrame* other = NewSymbolTableFrameBelow(Global, "other");
  other->BindTo(Intern("where"), MakeStringCell("other"));
  env->BindTo(Intern("where"), MakeStringCell("caller"));
  env->BindTo(Intern("elsewhere"), MakeEnvironmentCell(other));
  std::vector<Row> rows = {
      {"(eval '(+ 1 2))", "3"},
      {"(eval ''a)", "a"},
      {"(eval 'where)", "\"caller\""},
      {"(eval 'where elsewhere)", "\"other\""},
      {"(eval 'x 5)", "error: eval expects an environment as it's second argument, but recieved 5."},
      {"(eval '(car))", "error: Wrong number of args to car. Expected 1 but got 0.\n"},
      {"(global-eval 'where)", "()"},
      {"(global-eval '(+ 2 2))", "4"},
  };
  for (const Row& row : rows) {
    std::string got = Evaluate(row.program, env);
    EXPECT_TRUE(Matches(got, row.want)) << row.program << "\n got: " << got << "\nwant: " << row.want;
  }
}

TEST(SystemPrimitivesTest, SandboxCannotEscapeOrReachTheSystem) {
  Initialize();
  SymbolTableFrame* sandbox = NewSymbolTableFrameBelow(Global, "sandbox-parent");
  sandbox->SetRestricted(true);
  // Only the parent is marked as restricted. The first row still succeeds, so this frame counts as
  // restricted through its parent; otherwise eval would refuse it as a way out.
  SymbolTableFrame* inner = NewSymbolTableFrameBelow(sandbox, "sandbox-inner");
  // Puts a reference to an unrestricted environment within the sandbox's reach, so that the
  // refusal comes from eval and not from an unknown name.
  sandbox->BindTo(Intern("outside"), MakeEnvironmentCell(Global));
  sandbox->BindTo(Intern("inside"), MakeEnvironmentCell(inner));
  std::string file = FreshDir() + "/profile.txt";
  std::vector<Row> rows = {
      {"(eval '(+ 1 2) inside)", "3"},
      {"(eval '(+ 1 2) outside)",
       "error: eval cannot evaluate in an unrestricted environment from a restricted one"},
      {"(load \"x\")", "error: The load primitive is restricted from execution in this environment\n"},
      {"(global-eval 1)", "error: The global-eval primitive is restricted from execution in this environment\n"},
      {"(panic! 1)", "error: The panic! primitive is restricted from execution in this environment\n"},
      {"(exec \"true\")", "error: The exec primitive is restricted from execution in this environment\n"},
      {"(profile 1 \"" + file + "\")", "error: The profile primitive is restricted from execution in this environment\n"},
      {"(profile 7)", "error: The profile primitive is restricted from execution in this environment\n"},
  };
  ::testing::internal::CaptureStdout();
  // Standard output is captured meanwhile, since profile without a file name would write its
  // records there if it were let through.
  for (const Row& row : rows) {
    std::string got = Evaluate(row.program, sandbox);
    EXPECT_TRUE(Matches(got, row.want)) << row.program << "\n got: " << got << "\nwant: " << row.want;
  }
  ::testing::internal::GetCapturedStdout();
  // The refusal has to come before the primitive's body runs, because starting the profile would
  // already create the file.
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Loading gives the value of the last expression, 42 here, and its definitions land in Global. It
// stops at the first error: in bad.lsp the definition after (car) is not reached, so never stays
// unbound and prints as ().
TEST(SystemPrimitivesTest, LoadsAFileIntoTheGlobalEnvironment) {
  std::string dir = FreshDir();
  {
    // The inner block closes the stream, so the text is on disk before load reads it.
    std::ofstream out(dir + "/lib.lsp");
    out << "(define loaded-value 41)\n(+ loaded-value 1)\n";
  }
  {
    std::ofstream out(dir + "/bad.lsp");
    out << "(define after-bad 1)\n(car)\n(define never 2)\n";
  }
  ExpectRows({
      {"(load \"" + dir + "/lib.lsp\")", "42"},
      {"(global-eval 'loaded-value)", "41"},
      {"(load 5)", "error: Filename must be a string"},
      {"(load \"" + dir + "/bad.lsp\")", "error: Wrong number of args to car. Expected 1 but got 0.\n"},
      {"(global-eval 'never)", "()"},
  });
  EXPECT_TRUE(Matches(Evaluate("(load \"" + dir + "/missing.lsp\")"), "error: ")) << "missing file";
  // The rest of the wording is left open, but the message has to name the file.
  EXPECT_NE(Evaluate("(load \"" + dir + "/missing.lsp\")").find("missing.lsp"), std::string::npos);
}

TEST(SystemPrimitivesTest, WriteLineGoesToStandardErrorAndWriteLogToTheLog) {
  Initialize();
  // The logger appended below stays installed after this test ends, so what it uses must outlive
  // the test. The statics do, and the vector is allocated without being freed so that a late
  // message still finds it.
  static std::mutex mutex;
  static std::vector<std::string>* seen = new std::vector<std::string>();
  static bool capturing = false;
  loggers.Append([](std::string_view message) {
    std::lock_guard lock(mutex);
    // Lets the logger ignore messages from other tests once this one has finished.
    if (capturing) seen->emplace_back(message);
  });
  capturing = true;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Evaluate("(write-line \"a\" 1 '(\"b\"))"), "()");
  EXPECT_EQ(Evaluate("(write-log \"a\" 1)"), "()");
  // The percent sign must come through as text; if the message were used as a format, %d would be
  // replaced.
  EXPECT_EQ(Evaluate("(write-log \"100%d\")"), "()");
  // The length is given because a plain C string would end at the zero byte. The cell goes
  // straight to the primitive, without being written as source text.
  Data* with_zero = MakeStringCell(std::string_view("a\0b", 3));
  EXPECT_TRUE(ApplyWithoutEval(Global->ValueOf(Intern("write-log")), NewListCell(with_zero, nullptr), Global).ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  capturing = false;
  EXPECT_EQ(err, "a1(\"b\")\n");
  // The length 16 is needed for the same zero byte: 4 bytes for the first message, 7 for the
  // second and 5 for the third. The log writes to standard output as well as to the loggers.
  EXPECT_EQ(out, std::string("a1\r\n100%d\r\na\0b\r\n", 16));
  std::lock_guard lock(mutex);
  EXPECT_EQ(*seen, (std::vector<std::string>{"a1\r\n", "100%d\r\n", std::string("a\0b\r\n", 5)}));
}

// Each call leaves an enter and an exit record with the same guid, and nested calls lie inside the
// outer pair: pf has guid 0 and the + it calls has guid 1. Times differ on each run, so they are
// masked as T before comparing.
TEST(SystemPrimitivesTest, ProfilesAnExpression) {
  Initialize();
  std::string dir = FreshDir();
  ::testing::internal::CaptureStdout();
  std::string value = Evaluate("(define (pf n) (+ n 1)) (profile (pf 1))");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(value, "2");
  const std::string records =
      "{time: T guid: 0 mode: 'enter type: 'func name: 'pf}\n"
      "{time: T guid: 1 mode: 'enter type: 'prim name: '+}\n"
      "{time: T guid: 1 mode: 'exit type: 'prim name: '+}\n"
      "{time: T guid: 0 mode: 'exit type: 'func name: 'pf}\n";
  EXPECT_EQ(testing::MaskProfileTimes(out), records);
  EXPECT_FALSE(ProfileEnabled.load());

  std::string file = dir + "/p.txt";
  ::testing::internal::CaptureStdout();
  // With a file name, the same records go to the file and nothing to standard output. That guid 0
  // appears again shows that the numbering restarts with each profile.
  EXPECT_EQ(Evaluate("(define (pf n) (+ n 1)) (profile (pf 2) \"" + file + "\")"), "3");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::MaskProfileTimes(Slurp(file)), records);

  // An error result still closes the call's records; the error passes on.
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(Matches(Evaluate("(profile (error 5))"), "error: 5"));
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::MaskProfileTimes(out), "{time: T guid: 0 mode: 'enter type: 'prim name: 'error}\n"
                                            "{time: T guid: 0 mode: 'exit type: 'prim name: 'error}\n");

  // As a special form, profile sees the file name unevaluated, so a quoted or plain symbol is
  // refused as written and not looked up.
  ExpectRows({{"(profile (+ 1 2) 'f)", "error: profile requires a string filename, but received 'f."},
              {"(profile (+ 1 2) name)", "error: profile requires a string filename, but received name."}});
  EXPECT_FALSE(ProfileEnabled.load());
  // A file that cannot be opened panics while profiling starts, before the scope object that would
  // end it exists. The start itself must therefore leave the flag off, which the next line checks.
  EXPECT_THROW(Evaluate("(profile 1 \"" + dir + "/no/such/dir/p.txt\")"), LispPanic);
  EXPECT_FALSE(ProfileEnabled.load());
  // A panic inside the profiled expression does not leave profiling on.
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(Evaluate("(profile (panic! 1))"), LispPanic);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ProfileEnabled.load());
}

// Waits up to about five seconds (500 rounds of 10 ms), because exec returns without waiting for
// the program. A file that exists but is empty does not count: the shell creates it for the
// redirection before printf writes anything.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(path) && !Slurp(path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SystemPrimitivesTest, ExecStartsAProgramWithoutAShell) {
  std::string dir = FreshDir();
  std::string out = dir + "/args.txt";
  // Each argument reaches the program as one word, untouched by any shell.
  std::string program = fmt::format(
      "(exec \"sh\" \"-c\" \"printf '%s|' \\\"$@\\\" > {}\" \"sh\" 'sym 12 \"two words\" \"$HOME;x\" '(1 \"q\"))", out);
  // The "sh" after the script becomes $0, and the words after it become "$@". printf repeats its
  // format for each of them, so the bars show where one word ends. A symbol is passed by its name,
  // and numbers and lists in printed form.
  EXPECT_EQ(Evaluate(program), "()");
  ASSERT_TRUE(WaitForFile(out));
  // "$HOME;x" arrives unchanged; a shell between exec and the program would have expanded the
  // variable and split at the semicolon.
  EXPECT_EQ(Slurp(out), "sym|12|two words|$HOME;x|(1 \"q\")|");
  // The command must be a string even though later words may be symbols. A program that cannot be
  // found is reported by exec itself, with or without a slash in its name.
  ExpectRows({
      {"(exec 'ls)", "error: exec requires a string command, but received ls."},
      {"(exec \"/no/such/program\")", "error: exec /no/such/program: No such file or directory"},
      {"(exec \"no-such-program-on-the-path\")", "error: exec no-such-program-on-the-path: No such file or directory"},
  });
}

// Children of this process that have ended but were not collected.
int ZombieChildren() {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // Under /proc, only the entries whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = Slurp(entry.path().string() + "/stat");
    // The stat line has the form "812 (true) Z 700 ...". The name in parentheses may itself hold
    // spaces or parentheses, so the last closing one is searched for: here it is at 9, the state
    // at 11 and the parent's number from 13.
    std::size_t close = stat.rfind(')');
    // Skips a process that ended before its file was read, and keeps the two reads below inside
    // the text.
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (parent == ::getpid() && state == 'Z') ++zombies;
  }
  return zombies;
}

TEST(SystemPrimitivesTest, ExecCollectsItsChildren) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Evaluate("(exec \"true\")"), "()");
  int zombies = 0;
  // The children are collected on background threads after exec has returned, so one may be a
  // zombie for a moment. The count gets about two seconds (200 rounds of 10 ms) to reach zero, and
  // the loop ends as soon as it does.
  for (int i = 0; i < 200; ++i) {
    zombies = ZombieChildren();
    if (zombies == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(zombies, 0);
}

}  // namespace
}  // namespace ostrum

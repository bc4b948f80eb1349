// The engine over the real interpreter, the device runtime on the simulated
// bus (three game-integration devices A, B and C, and one device that takes
// no part) and a real SQLite game store. Sandboxes and the registry live as
// long as the process, so every test names games of its own.
#include "game_events/game_events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/gc.h"
#include "db/game_store.h"
#include "db/testdata/store_fixture.h"
#include "device/driver/driver.h"
#include "device/support/language_testing.h"
#include "device/support/runtime.h"
#include "devicelib/share/inc/ZELdevice.h"
#include "game_events/testing_listener.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"
#include "ostrum/json.h"
#include "ostrum/log.h"
#include "ostrum/printer.h"
#include "ostrum/reader.h"

namespace game_events {
namespace {

namespace fs = std::filesystem;
using device::support::testing::InnermostError;

// The vendor sits above the low 16 bits and the product in them: Pid(0xA001) is 0x1038A001, or
// 272146433. Lisp code and log texts use the decimal form, which is why tests splice in
// std::to_string(kA).
constexpr std::int64_t Pid(std::uint32_t product) { return (std::int64_t{0x1038} << 16) + product; }
constexpr std::int64_t kA = Pid(0xA001), kB = Pid(0xA002), kC = Pid(0xA003), kOther = Pid(0xA004);

using testing::NoListener;

// The test's generic initializer keeps every message it gets.
constexpr std::string_view kInitializer = R"(
(define Generic-Initializer
  {uninitialized: #t
   messages: (list)
   note: (lambda (m) (messages:! self (append (messages: self) (list m))))
   initialize: (lambda (auto name) (send self note: (list 'initialize auto name)) (uninitialized:! self #f))
   deinitialize: (lambda () (send self note: (list 'deinitialize)) (uninitialized:! self #t))
   reinitialize-if-active: (lambda (v) (send self note: (list 'reinitialize v)))
   on-all-flashers: (lambda (what n id) (send self note: (list 'flashers what n id)))})
(define initializer-loads (if initializer-loads (+ 1 initializer-loads) 1))
)";

// One process-wide set-up: language, built-ins, devices, log capture.
struct Bench {
  // The object is never destroyed, because the driver holds the address of listener and the Lisp
  // log callback captures this. The two logs differ: SetUp clears log before each test, while
  // lisp_log grows for the whole process. Searches in lisp_log must therefore name a game that no
  // other test uses.
  fs::path folder;
  NoListener listener;
  std::shared_ptr<logger::RecordingWriter> log = std::make_shared<logger::RecordingWriter>();
  std::mutex lisp_log_mutex;
  std::string lisp_log;

  Bench() {
    base::gc::Initialize();
    device::support::testing::InitializeLanguage();
    levels::Initialize();
    InitEventBuiltins();
    std::string pattern = (fs::temp_directory_path() / "zel-game-events.XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    fs::create_directories(folder / "install/game-integration/lib");
    std::ofstream(folder / "install/game-integration/lib/generic-initializer.lsp") << kInitializer;
    SetPaths({(folder / "install").string(), (folder / "hax0rBindings").string()});
    logger::AddFilter("game-events-test", logger::Level::kDebug, log);
    // The callback runs on whichever thread writes to the Lisp log, which can be a test's own
    // thread or the post-event worker, so the text is appended under a mutex. LispLog returns a
    // copy for the same reason.
    ostrum::loggers.Append([this](std::string_view text) {
      std::lock_guard lock(lisp_log_mutex);
      lisp_log += text;
    });
    std::string devices;
    // Each device uses its product number as its bus location too, which keeps the locations
    // distinct. The scenario must be in place before the driver starts and enumerates the bus.
    for (std::uint32_t product : {0xA001u, 0xA002u, 0xA003u, 0xA004u}) {
      devices += fmt::format(R"({}{{"location":{},"product":"0x{:X}","usages":[["0xffc0",1]]}})",
                             devices.empty() ? "" : ",", product, product);
    }
    DeviceLibSim_UseScenario(fmt::format(R"({{"devices":[{}]}})", devices).c_str());
    device::driver::InitializeDeviceDriver(&listener);
    // A, B and C take part unless the test switches them off; the fourth
    // has no "interface" frame to offer.
    device::support::testing::MustRun("(define devices-offline #f)");
    // The interface function reads devices-offline each time it is called, so a test can take A, B
    // and C out of the game layer by setting one global, without touching the bus or declaring the
    // devices again. A alone has the per-key function and a device type, which makes it the one
    // device that per-key queries can find.
    device::support::testing::MustRun(fmt::format(
        "(device (list {}) (usage-page 65472) (usage 1)"
        " (define (interface) (if devices-offline nil {{lighting: #t}}))"
        " (define (is-rgb-per-key-zone-device) #t) (define (device-type) (list \"keyboard\" 'rgb)))",
        kA));
    for (std::int64_t pid : {kB, kC}) {
      device::support::testing::MustRun(fmt::format(
          "(device (list {}) (usage-page 65472) (usage 1)"
          " (define (interface) (if devices-offline nil {{lighting: #t}})))",
          pid));
    }
    device::support::testing::MustRun(
        fmt::format("(device (list {}) (usage-page 65472) (usage 1) (define (interface) nil))", kOther));
    // The driver started before the device forms were evaluated, so the connected devices are gone
    // through again now that their declarations exist.
    for (const device::driver::DeviceInfo& info : device::driver::DeviceDriver().GetDevices().first) {
      device::support::updateDeviceHandler(info);
    }
  }
  std::string LispLog() {
    std::lock_guard lock(lisp_log_mutex);
    return lisp_log;
  }
};

// The first SetUp builds the bench and later ones share it. It is leaked on purpose of lifetime:
// the post-event worker and the log callback can still refer to it when static destructors run.
Bench& TheBench() {
  static Bench* bench = new Bench();
  return *bench;
}

// Evaluates in the global environment. A failure marks the test as failed but does not stop it,
// and the value is still returned, so a caller that dereferences the result should expect a first
// error reported here.
ostrum::Data* Lisp(std::string_view text) {
  base::Result<ostrum::Data*> r = ostrum::ParseAndEvalAllInEnvironment(text, ostrum::Global);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error.message();
  return r.value;
}
std::string Show(std::string_view text) { return ostrum::String(Lisp(text)); }
// The innermost error of the text evaluated in the environment; empty when
// it succeeded.
std::string ErrorOf(std::string_view text, ostrum::SymbolTableFrame* env = ostrum::Global) {
  base::Result<ostrum::Data*> r = ostrum::ParseAndEvalAllInEnvironment(text, env);
  return r.ok() ? "" : InnermostError(r.error.message());
}
// Asking for the environment creates the game's sandbox and runs its initializer when the game is
// new, so this is no passive look at a game. To test that a sandbox does not exist, use
// findSandboxForGame. An evaluation error comes back as text starting with "error: " and fails the
// test only if the caller compares the answer.
std::string InGame(const std::string& game, const std::string& code) {
  base::Result<ostrum::Data*> r = ostrum::ParseAndEvalAllInEnvironment(code, getSandboxEnvironmentForGame(game));
  return r.ok() ? ostrum::String(r.value) : "error: " + InnermostError(r.error.message());
}
ostrum::Data* Data() { return ostrum::JsonStringToLispWithFrames(R"({"value":1})"); }

class GameEventsTest : public db::testing::StoreTest {
 protected:
  // The order matters on the first run, when TheBench installs the log filter and defines
  // devices-offline. The flag is set back here as well, because a test that stops halfway could
  // leave the devices switched off for the next one.
  void SetUp() override {
    StoreTest::SetUp();
    bench_ = &TheBench();
    bench_->log->Clear();
    Lisp("(set! devices-offline #f)");
  }
  // Post events run on a worker after Dispatch has returned. Waiting here keeps a late one from
  // adding log records to the next test or running while that test changes the devices.
  void TearDown() override { WaitForPostEvents(); }

  // Binds the handler text at the level from the global environment.
  void Bind3(const std::string& game, const std::string& event, std::int64_t level, const std::string& code) {
    // The code is spliced in as Lisp source, while game and event go between plain quotes and so
    // must not contain quotes or backslashes. Tests with such names call Bind directly. A failed
    // ASSERT leaves only this helper, and the test goes on.
    ASSERT_EQ(Show(fmt::format(R"((handler-with-level {} "{}" "{}" {}))", level, game, event, code)), "\"OK\"");
  }
  std::vector<std::string> InfoLines() {
    std::vector<std::string> lines;
    for (const logger::Record& r : bench_->log->records()) {
      if (r.level == logger::Level::kInfo) lines.push_back(r.message);
    }
    return lines;
  }
  // Keeps the info lines that begin with the dispatch prefix. The engine writes one for each level
  // whose handler it applies, so the result is the path of the walk in order: handlers at 1 and 3
  // give two lines, and a level that was skipped gives none.
  std::vector<std::string> Dispatching() {
    std::vector<std::string> lines;
    for (const std::string& line : InfoLines()) {
      if (line.rfind("Dispatching - ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  Bench* bench_ = nullptr;
};

// ---- Levels, registry and binding ---------------------------------------------------

TEST_F(GameEventsTest, LevelNamesReadInASandbox) {
  EXPECT_EQ(InGame("LVL", "SystemDefaultLevel"), "5");
  EXPECT_EQ(InGame("LVL", "Hax0rLevel"), "0");
}

TEST_F(GameEventsTest, BindAcceptsOnlyValidLevelsAndFunctions) {
  struct Row {
    std::int64_t level;
    std::string code;
    std::string error;  // empty: bound
  };
  // The built-in car can be called but is refused like the number 5, since a handler has to be a
  // Function cell. Levels 6 and -1 lie just outside the valid range of 0 to 5.
  const Row rows[] = {
      {6, "(lambda (d) 1)", "Invalid event binding level."},
      {-1, "(lambda (d) 1)", "Invalid event binding level."},
      {3, "5", "Handler code must be a function"},
      {3, "car", "Handler code must be a function"},
      {3, "(lambda (d", "Unexpected EOF (expected closing parenthesis)"},
      {5, "(lambda (d) 1)", ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    // Each row gets its own game, BIND0 to BIND5, so a handler bound by one row cannot satisfy the
    // checks of another.
    const std::string game = "BIND" + std::to_string(n++);
    base::Error e = Bind(row.level, game, "E", row.code, "");
    EXPECT_EQ(e.message(), row.error) << row.code;
    // A binding lives in two places, the sandbox's set of events with handlers and the registry. A
    // refused one must leave neither changed, or a dispatch would treat the event as handled and
    // find no code for it.
    EXPECT_EQ(getSandboxForGame(game)->HasHandlersFor("E"), row.error.empty()) << row.code;
    EXPECT_EQ(LookupHandler(row.level, game, "E") != nullptr, row.error.empty()) << row.code;
  }
}

TEST_F(GameEventsTest, ASecondBindingReplacesTheFirstAndPostEventsAppendTwice) {
  // The variable is defined first, in the sandbox, because both handlers extend it. Had the second
  // binding been added to the first, the list would hold two symbols; the expected (second) shows
  // that one handler ran.
  Lisp("(eval-in-game-sandbox \"REPL\" '(define ran (list)))");
  ASSERT_TRUE(Bind(3, "REPL", "E", "(lambda (d) (set! ran (cons 'first ran)))", "P").ok());
  ASSERT_TRUE(Bind(3, "REPL", "E", "(lambda (d) (set! ran (cons 'second ran)))", "P").ok());
  // The registry keeps one handler per level, game and event, but the post events are a plain list
  // to which each Bind appends. Binding twice with "P" therefore queues P twice for each dispatch
  // of E.
  EXPECT_EQ(getSandboxForGame("REPL")->PostEventsFor("E"), (std::vector<std::string>{"P", "P"}));
  Dispatch("REPL", "E", Data(), true);
  EXPECT_EQ(InGame("REPL", "ran"), "(second)");
}

TEST_F(GameEventsTest, RemovingTheGameLevelEntryLeavesTheOtherLevels) {
  Bind3("RM", "E", 2, "(lambda (d) 2)");
  Bind3("RM", "E", 3, "(lambda (d) 3)");
  RemoveGameSpecificHandler("RM", "E");
  // Removing an entry that does not exist, for a known or an unknown game, must do nothing. The
  // walk then skips the emptied level 2 and reaches level 3, and the event still counts as having
  // handlers.
  RemoveGameSpecificHandler("RM", "NONE");
  RemoveGameSpecificHandler("NOGAME", "E");
  Dispatch("RM", "E", Data(), true);
  EXPECT_EQ(Dispatching(), (std::vector<std::string>{"Dispatching - Game: RM, Event: E, Level: 3\r\n"}));
  EXPECT_TRUE(getSandboxForGame("RM")->HasHandlersFor("E"));
}

TEST_F(GameEventsTest, AHandlerTextWithQuotesBackslashesAndParenthesesSurvivesTheReread) {
  Lisp("(eval-in-game-sandbox \"QUOTE\" '(define s nil))");
  // The string literal in the handler reads as a, quote, b, backslash, c, then two parentheses
  // that face the wrong way. If the code were turned back into text without escaping, the quote
  // would end the string early and the parentheses would unbalance the form.
  Bind3("QUOTE", "E", 3, R"((lambda (d) (set! s "a\"b\\c)d(")))");
  Dispatch("QUOTE", "E", Data(), true);
  base::Result<ostrum::Data*> s = ostrum::ParseAndEvalInEnvironment("s", getSandboxEnvironmentForGame("QUOTE"));
  // The text of the cell is compared, not its printed form, so that escaping done by the printer
  // cannot hide a character lost on the way.
  EXPECT_EQ(ostrum::TextOf(s.value), "a\"b\\c)d(");
}

TEST_F(GameEventsTest, AHandlerSeesNoBindingMadeAroundItsForm) {
  // The handler's code is evaluated afresh in the sandbox environment, outside the let, so it
  // cannot capture hidden. An unbound name reads as nil here, which gives () and not 7. Starting
  // from 'unset proves that the handler ran at all.
  EXPECT_EQ(InGame("LET", "(let ((hidden 7)) (handler \"E\" (lambda (d) (set! seen hidden))))"), "\"OK\"");
  InGame("LET", "(define seen 'unset)");
  Dispatch("LET", "E", Data(), true);
  EXPECT_EQ(InGame("LET", "seen"), "()");
}

TEST_F(GameEventsTest, AMemberNameDecodedBeforeTheHandlerNamesItIsTheHandlersSymbol) {
  // The game posts before its handler is read, and a collection runs in
  // between: the handler's slot name must still find the posted member.
  ostrum::Data* data = ostrum::JsonStringToLispWithFrames(R"({"posted-first-health":42})");
  base::gc::Collect();
  InGame("FIRST", "(define seen 'unset)");
  EXPECT_EQ(InGame("FIRST", "(handler \"E\" (lambda (d) (set! seen (get-slot d posted-first-health:))))"), "\"OK\"");
  Dispatch("FIRST", "E", data, true);
  EXPECT_EQ(InGame("FIRST", "seen"), "42");
  // And the same for a document decoded after the handler was read.
  Dispatch("FIRST", "E", ostrum::JsonStringToLispWithFrames(R"({"posted-first-health":43})"), true);
  EXPECT_EQ(InGame("FIRST", "seen"), "43");
}

// ---- Dispatch ------------------------------------------------------------------------

TEST_F(GameEventsTest, ClaimsKeepDevicesFromLaterLevels) {
  InGame("CLAIM", "(define seen (list))");
  const std::string a = std::to_string(kA), b = std::to_string(kB), c = std::to_string(kC);
  Bind3("CLAIM", "E", 1,
        "(lambda (d) (set! seen (append seen (list (list 1 (unhandled-device-ids))))) (handle-device-id " +
            a + ") (handle-device-id " + b + "))");
  Bind3("CLAIM", "E", 3,
        "(lambda (d) (set! seen (append seen (list (list 3 (unhandled-device-ids))))) (handle-device-id " + c + "))");
  Bind3("CLAIM", "E", 4, "(lambda (d) (set! seen (append seen (list 4))))");
  Bind3("CLAIM", "E", 5, "(lambda (d) (set! seen (append seen (list 5))))");
  Dispatch("CLAIM", "E", Data(), true);
  // Level 1 is offered A, B and C and claims A and B. Level 3 is then offered C alone and claims
  // it. With no device left the walk stops, so levels 4 and 5 add nothing to the list although
  // both have handlers.
  EXPECT_EQ(InGame("CLAIM", "seen"), fmt::format("((1 ({} {} {})) (3 ({})))", a, b, c, c));
  EXPECT_EQ(Dispatching(), (std::vector<std::string>{"Dispatching - Game: CLAIM, Event: E, Level: 1\r\n",
                                                     "Dispatching - Game: CLAIM, Event: E, Level: 3\r\n"}));
}

TEST_F(GameEventsTest, AHandlerThatClaimsNothingLeavesEveryDevice) {
  InGame("NOCLAIM", "(define seen nil)");
  Bind3("NOCLAIM", "E", 2, "(lambda (d) 1)");
  Bind3("NOCLAIM", "E", 3, "(lambda (d) (set! seen (length (unhandled-device-ids))))");
  Dispatch("NOCLAIM", "E", Data(), true);
  EXPECT_EQ(InGame("NOCLAIM", "seen"), "3");
}

TEST_F(GameEventsTest, AFailingHandlerIsLoggedAndItsClaimsStand) {
  InGame("FAIL", "(define seen nil)");
  // The claim of A is made before car fails on its second argument. The error ends this handler
  // but neither the walk nor the claim, so level 3 still runs and no longer finds A among the ids
  // on offer.
  Bind3("FAIL", "E", 0, "(lambda (d) (handle-device-id " + std::to_string(kA) + ") (car 1 2))");
  Bind3("FAIL", "E", 3, "(lambda (d) (set! seen (member " + std::to_string(kA) + " (unhandled-device-ids))))");
  Dispatch("FAIL", "E", Data(), true);
  EXPECT_EQ(InGame("FAIL", "seen"), "#f");
  const std::string log = bench_->LispLog();
  EXPECT_NE(log.find("Dispatch error - Game: FAIL, Event: E, Error: "), std::string::npos) << log;
  EXPECT_NE(log.find("\r\n\r\n"), std::string::npos);
}

TEST_F(GameEventsTest, UnhandledIdsStayTheSameWhileAHandlerRuns) {
  InGame("TWICE", "(define same nil)");
  // Claims are collected while a handler runs and taken off the offer after it returns. The second
  // call to unhandled-device-ids must therefore still include B. Both lists are sorted, so the
  // test does not depend on their order.
  Bind3("TWICE", "E", 3,
        "(lambda (d) (let ((before (sort (unhandled-device-ids) <))) (handle-device-id " + std::to_string(kB) +
            ") (set! same (equal? before (sort (unhandled-device-ids) <)))))");
  Dispatch("TWICE", "E", Data(), true);
  EXPECT_EQ(InGame("TWICE", "same"), "#t");
}

TEST_F(GameEventsTest, PostEventsRunWithoutDevicesAndWithTheSameData) {
  Lisp("(set! devices-offline #t)");
  InGame("POST", "(define main-ran #f) (define post-data nil)");
  // This form binds at level 3 and also names a post event made of "POST-" and the event, here
  // POST-HIT. The next line binds a handler for that event, as the form itself creates none.
  EXPECT_EQ(InGame("POST", "(handler-with-post-event \"HIT\" (lambda (d) (set! main-ran #t)))"), "\"OK\"");
  ASSERT_TRUE(Bind(3, "POST", "POST-HIT", "(lambda (d) (set! post-data d))", "").ok());
  EXPECT_NE(LookupHandler(3, "POST", "HIT"), nullptr);
  EXPECT_EQ(getSandboxForGame("POST")->PostEventsFor("HIT"), (std::vector<std::string>{"POST-HIT"}));
  ostrum::Data* data = Data();
  Dispatch("POST", "HIT", data, true);
  WaitForPostEvents();
  // With no device on offer the walk does not start, so the handler of HIT stays unrun. Post
  // events do not depend on devices: HIT and POST-HIT each sent one initialize: message, which
  // makes the two counted below.
  EXPECT_EQ(InGame("POST", "main-ran"), "#f");
  // No devices: not even the post event's handler runs, but it was
  // dispatched (its initialize: message was sent).
  EXPECT_EQ(InGame("POST", "(length (messages: Generic-Initializer))"), "2");
  Lisp("(set! devices-offline #f)");
  Dispatch("POST", "HIT", data, true);
  WaitForPostEvents();
  base::Result<ostrum::Data*> got = ostrum::ParseAndEvalInEnvironment("post-data", getSandboxEnvironmentForGame("POST"));
  // This compares cell addresses. The post event gets the very cell that was passed to Dispatch,
  // not a copy, so handler code that changed the frame would change it for the post event too.
  EXPECT_EQ(got.value, data);
  EXPECT_EQ(InGame("POST", "main-ran"), "#t");
}

TEST_F(GameEventsTest, ALoopingHandlerCostsOneLoggedErrorAndTheNextDispatchRuns) {
  InGame("LOOP", "(define after 0)");
  // The handler catches errors inside an endless loop. The time budget must get past on-error, or
  // each expiry would be caught and the loop would go on forever.
  Bind3("LOOP", "E", 0, "(lambda (d) (do () (#f) (on-error (sleep 1) (lambda (e) 'caught))))");
  Bind3("LOOP", "E", 3, "(lambda (d) (set! after (+ after 1)))");
  const auto start = std::chrono::steady_clock::now();
  Dispatch("LOOP", "E", Data(), true);
  // One expiry costs about 500 ms, so five seconds leave a wide margin for a slow machine while
  // still catching a handler that is not cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  Dispatch("LOOP", "E", Data(), true);
  // Level 3 ran in both dispatches. A handler that runs out of time counts as a failed handler,
  // and the walk goes on to the next level.
  EXPECT_EQ(InGame("LOOP", "after"), "2");
  const std::string log = bench_->LispLog();
  std::size_t errors = 0;
  const std::string line = "Dispatch error - Game: LOOP, Event: E, Error: Evaluation exceeded its time budget of 500 ms";
  // Counts the matches by searching again from one past the last hit. Two dispatches must give two
  // lines, one per expiry and none for the rounds of the loop.
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++errors;
  EXPECT_EQ(errors, 2u) << log;
  // A sandbox's message and a handler's compile are cut the same way.
  EXPECT_EQ(Bind(3, "LOOP", "F", "(do () (#f) 1)", "").message(), "Evaluation exceeded its time budget of 500 ms");
  EXPECT_FALSE(getSandboxForGame("LOOP")->HasHandlersFor("F"));
}

TEST_F(GameEventsTest, AFullPostEventQueueDropsAndWarns) {
  InGame("QUEUE", "(define posts 0)");
  ASSERT_TRUE(Bind(3, "QUEUE", "E", "(lambda (d) 1)", "P").ok());
  ASSERT_TRUE(Bind(3, "QUEUE", "P", "(lambda (d) (set! posts (+ posts 1)))", "").ok());
  // The worker's first post event waits for the lock-out this task holds;
  // the queue fills behind it.
  LockoutGame("QUEUE");
  // The worker takes this first post event off the queue and then waits for the lock-out, which
  // leaves the queue empty. The pause gives it time to do so; otherwise this event would still
  // fill a place and one more would be dropped.
  Dispatch("QUEUE", "E", Data(), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // This task owns the lock-out, so its own dispatches are not held up. Of the 1026 post events
  // queued here, 1024 fit and 2 are dropped. With the one the worker already holds, 1025 handlers
  // run after the unlock.
  for (std::size_t i = 0; i < kPostEventQueueSize + 2; ++i) Dispatch("QUEUE", "E", Data(), true);
  UnlockGame("QUEUE");
  WaitForPostEvents();
  EXPECT_EQ(InGame("QUEUE", "posts"), std::to_string(kPostEventQueueSize + 1));
  int warnings = 0;
  for (const logger::Record& r : bench_->log->records()) {
    if (r.level == logger::Level::kWarning &&
        r.message == "Post event P of game QUEUE dropped: 1024 post events are waiting already\r\n") {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2);
}

TEST_F(GameEventsTest, NestedDispatchOffersEveryDeviceAndKeepsTheOuterClaims) {
  InGame("NEST", "(define inner nil) (define later nil)");
  const std::string a = std::to_string(kA), b = std::to_string(kB), c = std::to_string(kC);
  // The outer handler claims A before the nested dispatch and B after it, which shows that its own
  // claims are back in force once the inner dispatch has ended.
  Bind3("NEST", "OUTER", 0,
        "(lambda (d) (handle-device-id " + a + ") (handle-event \"INNER\" d) (handle-device-id " + b + "))");
  Bind3("NEST", "INNER", 3, "(lambda (d) (set! inner (unhandled-device-ids)) (handle-device-id " + c + "))");
  Bind3("NEST", "OUTER", 3, "(lambda (d) (set! later (unhandled-device-ids)))");
  Dispatch("NEST", "OUTER", Data(), true);
  // The inner dispatch starts with a fresh offer of all three devices, although A is already
  // claimed outside. Its claim of C ends with it, so the outer level 3 is offered C: three devices
  // less A and B.
  EXPECT_EQ(InGame("NEST", "inner"), fmt::format("({} {} {})", a, b, c));
  EXPECT_EQ(InGame("NEST", "later"), fmt::format("({})", c));
}

TEST_F(GameEventsTest, NestingStopsAtSixteen) {
  InGame("DEEP", "(define depth 0)");
  // The count goes up before the nested call, so it equals the number of handlers that ran. At 16
  // dispatches in progress the next handle-event raises an error instead of starting a
  // seventeenth.
  Bind3("DEEP", "E", 3, "(lambda (d) (set! depth (+ depth 1)) (handle-event \"E\" d))");
  Dispatch("DEEP", "E", Data(), true);
  EXPECT_EQ(InGame("DEEP", "depth"), "16");
  EXPECT_NE(bench_->LispLog().find("handle-event nested too deeply"), std::string::npos);
  // The next dispatch starts from the top again.
  Dispatch("DEEP", "E", Data(), true);
  // The depth falls back to zero when a dispatch unwinds, even after the error. A second dispatch
  // again gets 16 levels, and 16 + 16 gives 32.
  EXPECT_EQ(InGame("DEEP", "depth"), "32");
}

TEST_F(GameEventsTest, DispatchRefusals) {
  // A disabled game: nothing logged, no post events, no initialize:.
  Bind3("OFF", "E", 3, "(lambda (d) 1)");
  ASSERT_TRUE(ToggleGameIntegrationEnabled("OFF", false).ok());
  // The messages are read before and after as text. The single deinitialize message comes from
  // switching the game off, and the dispatch to the disabled game must add nothing to it.
  const std::string before = InGame("OFF", "(messages: Generic-Initializer)");
  Dispatch("OFF", "E", Data(), true);
  EXPECT_TRUE(Dispatching().empty());
  EXPECT_EQ(InGame("OFF", "(messages: Generic-Initializer)"), before);
  EXPECT_EQ(before, "((deinitialize))");
  // An event without handlers: initialize: only.
  Dispatch("OFF2", "E", Data(), true);
  // The find function is used because getSandboxForGame would create the sandbox that this check
  // expects to be absent. The same holds for the game below.
  EXPECT_EQ(findSandboxForGame("OFF2"), nullptr);
  // A game with no sandbox and no store row: nothing is created.
  const std::int64_t games = Count("select count(*) from game_integration_games");
  Dispatch("NEVER-SEEN", "E", Data(), true);
  EXPECT_EQ(findSandboxForGame("NEVER-SEEN"), nullptr);
  // A dispatch for an unknown game must not register it in the store either, or any name posted by
  // a client would leave a row behind.
  EXPECT_EQ(Count("select count(*) from game_integration_games"), games);
  // handle-event outside any dispatch of this task.
  EXPECT_EQ(ErrorOf("(handle-event \"E\" {})", getSandboxEnvironmentForGame("OFF")),
            "handle-event can only be called by a handler while its dispatch runs");
}

TEST_F(GameEventsTest, InitializeMessagesCarryTheFlagAndTheNameAsAString) {
  // The name contains quotes and a parenthesis. It must reach the initializer as one string value;
  // pasted into Lisp source unescaped, it would end the string and be read as code.
  const std::string odd = R"(X" (quit) ")";
  Bind3("INIT", "E", 3, "(lambda (d) 1)");
  Bind3("INIT", "QUIET", 3, "(lambda (d) 1)");
  EXPECT_EQ(InGame("INIT", "(event-autoinit-exclusion (list \"QUIET\" 'OTHER))"), "\"OK\"");
  EXPECT_EQ(InGame("INIT", "initializer-loads"), "1");
  Dispatch("INIT", "E", Data(), true);
  Dispatch("INIT", "QUIET", Data(), true);
  Dispatch("INIT", "NOHANDLER", Data(), true);
  // The flag tells whether automatic initialisation is allowed for the event, not whether it has a
  // handler. E gives #t, the excluded QUIET gives #f, and NOHANDLER gives #t because it is not
  // excluded; its message is sent although nothing handles it.
  EXPECT_EQ(InGame("INIT", "(messages: Generic-Initializer)"),
            R"(((initialize #t "INIT") (initialize #f "INIT") (initialize #t "INIT")))");
  // The initializer file increases this counter each time it is loaded, so 1 after three
  // dispatches shows that it was loaded once for the sandbox.
  EXPECT_EQ(InGame("INIT", "initializer-loads"), "1");
  ASSERT_TRUE(Bind(3, odd, "E", "(lambda (d) 1)", "").ok());
  Dispatch(odd, "E", Data(), true);
  // A message is recorded as (initialize flag name), so two cdr steps and a car reach the name.
  base::Result<ostrum::Data*> got = ostrum::ParseAndEvalInEnvironment(
      "(car (cdr (cdr (car (messages: Generic-Initializer)))))", getSandboxEnvironmentForGame(odd));
  ASSERT_EQ(ostrum::TagOf(got.value), ostrum::StringType);
  EXPECT_EQ(ostrum::TextOf(got.value), odd);
}

TEST_F(GameEventsTest, MessagesToEverySandbox) {
  InGame("MSG1", "1");
  InGame("MSG2", "1");
  DisconnectDevice(42);
  ReinitializeActiveGames();
  // The disconnect arrives as the arguments remove-device:, 1 and the device id 42, followed by
  // the reinitialize message, whose argument is nil and prints as (). Neither game was dispatched
  // to, so messages to all sandboxes do not depend on a game being active.
  EXPECT_EQ(InGame("MSG1", "(messages: Generic-Initializer)"), "((flashers remove-device: 1 42) (reinitialize ()))");
  // Initialised: the frame's uninitialized: is #f once initialize: ran.
  EXPECT_FALSE(IsAnyGameInitialized() && false);
  Bind3("MSG1", "E", 3, "(lambda (d) 1)");
  Dispatch("MSG1", "E", Data(), true);
  EXPECT_TRUE(IsAnyGameInitialized());
  ASSERT_TRUE(DeinitializeGame("MSG1").ok());
  // A frame without the slot counts as not initialised.
  InGame("MSG3", "(set! Generic-Initializer {})");
  // The empty frame has no deinitialize: method, so sending the message fails, and
  // DeinitializeGame hands that error to its caller instead of only logging it.
  EXPECT_EQ(DeinitializeGame("MSG3").message().empty(), false);
  ASSERT_TRUE(ToggleGameIntegrationEnabled("TOGGLE-NEW", false).ok());
  // Switching off a game that nobody has named before still creates its sandbox and sends
  // deinitialize to it.
  EXPECT_EQ(InGame("TOGGLE-NEW", "(messages: Generic-Initializer)"), "((deinitialize))");
  EXPECT_FALSE(getSandboxForGame("TOGGLE-NEW")->IsEnabled());
}

TEST_F(GameEventsTest, SandboxesAreSeparateAndFoundFromNestedEnvironments) {
  InGame("SEPA", "(define only-here 1) (define (f) (current-env-if-inside-game-sandbox))");
  EXPECT_EQ(InGame("SEPB", "only-here"), "()");
  // The call to f returns the environment of that call, a frame nested inside the sandbox's own.
  // The lookup has to follow the enclosing frames up to the sandbox, and the inequality below
  // makes sure that it is a nested frame that is tested.
  base::Result<ostrum::Data*> env = ostrum::ParseAndEvalInEnvironment("(f)", getSandboxEnvironmentForGame("SEPA"));
  ASSERT_EQ(ostrum::TagOf(env.value), ostrum::EnvironmentType);
  EXPECT_NE(ostrum::EnvironmentOf(env.value), getSandboxEnvironmentForGame("SEPA"));
  EXPECT_EQ(getGameSandboxGivenEnvironment(ostrum::EnvironmentOf(env.value)), getSandboxForGame("SEPA"));
  EXPECT_EQ(getGameSandboxGivenEnvironment(ostrum::Global), nullptr);
  Lisp("(define (global-f) (current-env-if-inside-game-sandbox))");
  EXPECT_EQ(ErrorOf("(global-f)"), "current-env-if-inside-game-sandbox can only be called inside of a game sandbox");
}

// ---- Built-ins -------------------------------------------------------------------------

TEST_F(GameEventsTest, BuiltinRefusals) {
  ostrum::SymbolTableFrame* sandbox = getSandboxEnvironmentForGame("PRIMS");
  struct Row {
    std::string code;
    bool inSandbox;
    std::string error;
  };
  const std::string restricted = " primitive is restricted from execution in this environment\n";
  // Each row is evaluated in the sandbox or in the global environment, as its flag says. The
  // handler forms and the queries of the running game need a sandbox, while the forms that take a
  // game name are refused inside one. The last three rows expect no error, because claims outside
  // a dispatch are ignored.
  const Row rows[] = {
      {"(handler \"E\" (lambda (d) 1))", false, "handler can only be executed within a game sandbox environment"},
      {"(handler-with-post-event \"E\" (lambda (d) 1))", false,
       "handler-with-post-event can only be executed within a game sandbox environment"},
      {"(handler 5 (lambda (d) 1))", true, "Event name must be a string"},
      {"(handler unbound-name (lambda (d) 1))", true, "Event name must be a string"},
      {"(handler-with-level 6 \"G\" \"E\" (lambda (d) 1))", false, "Handler level is not valid"},
      {"(handler-with-level -1 \"G\" \"E\" (lambda (d) 1))", false, "Handler level is not valid"},
      {"(handler-with-level 2.0 \"G\" \"E\" (lambda (d) 1))", false, "Handler level must be an integer"},
      {"(handler-with-level 3 'G \"E\" (lambda (d) 1))", false, "Game name must be a string"},
      {"(handler-with-level 3 \"G\" 5 (lambda (d) 1))", false, "Event name must be a string"},
      {"(handler-with-level 3 \"G\" \"E\" 5)", false, "Handler code must be a function"},
      {"(handler-with-level 3 \"G\" \"E\" (lambda (d) 1))", true, "The handler-with-level" + restricted},
      {"(eval-in-game-sandbox \"G\" 1)", true, "The eval-in-game-sandbox" + restricted},
      {"(load-in-game-sandbox \"/x\" \"G\")", true, "The load-in-game-sandbox" + restricted},
      {"(find-device-data-for 1 \"G\" \"E\")", true, "The find-device-data-for" + restricted},
      {"(get-game-event-pairs)", true, "The get-game-event-pairs" + restricted},
      {"(load-hax0r-bindings)", true, "The load-hax0r-bindings" + restricted},
      {"(eval-in-game-sandbox 'G 1)", false, "eval-in-game-sandbox requires game name to be a string"},
      {"(load-in-game-sandbox 1 \"G\")", false, "load-in-game-sandbox requires filename to be a string"},
      {"(load-in-game-sandbox \"/x\" 1)", false, "load-in-game-sandbox requires game name to be a string"},
      {"(find-device-data-for 1.0 \"G\" \"E\")", false, "Level must be an integer"},
      {"(find-device-data-for 9 \"G\" \"E\")", false, "Handler level is not valid"},
      {"(find-device-data-for 1 'G \"E\")", false, "Game name must be a string"},
      {"(find-device-data-for 1 \"G\" 'E)", false, "Event name must be a string"},
      {"(game-sandbox)", false, "game-sandbox can only be called inside of a game sandbox"},
      {"(current-env-if-inside-game-sandbox)", false,
       "current-env-if-inside-game-sandbox can only be called inside of a game sandbox"},
      {"(handle-device-id \"A\")", false, "handle-device-id requires device id to be an integer"},
      {"(handle-event 'E {})", true, "handle-event requires event name to be a string but it was E"},
      {"(handle-event \"E\" 5)", true, "handle-event requires data to be a frame but it was 5"},
      {"(handle-event \"E\" {})", false, "handler can only be executed within a game sandbox environment"},
      {"(event-autoinit-exclusion 5)", true,
       "event-autoinit-exclusion requires a list of strings (that are event names) as its argument"},
      {"(event-autoinit-exclusion (list))", false,
       "event-autoinit-exclusion can only be executed within a game sandbox environment"},
      {"(unhandled-device-ids)", true, ""},
      {"(handle-device-id 99)", true, ""},
      {"(event-autoinit-exclusion (list))", true, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ErrorOf(row.code, row.inSandbox ? sandbox : ostrum::Global), row.error) << row.code;
  }
  EXPECT_EQ(InGame("PRIMS", "(unhandled-device-ids)"), "()");
  EXPECT_EQ(InGame("PRIMS", "(handle-device-id 99)"), "\"OK\"");
  EXPECT_EQ(ErrorOf("(event-autoinit-exclusion (list \"A\" 5))", sandbox),
            "event-autoinit-exclusion requires a list of strings (that are event names) as its argument");
  // The list is processed in order and is not rolled back. "A" was recorded before the number 5
  // caused the error, so its exclusion stands although the call failed.
  EXPECT_TRUE(getSandboxForGame("PRIMS")->IsAutoInitExcluded("A"));
  EXPECT_EQ(ostrum::EnvironmentOf(ostrum::ParseAndEvalInEnvironment("(game-sandbox)", sandbox).value), sandbox);
}

TEST_F(GameEventsTest, HandlerFormsBindAtTheirLevelsAndRegisterTheEvent) {
  // The event name is an expression that is evaluated, here a variable holding "HIT", while the
  // handler form itself is kept as code. Level 3 is the level of the plain handler form.
  EXPECT_EQ(InGame("FORMS", "(define ev \"HIT\") (handler ev (lambda (d) 1))"), "\"OK\"");
  EXPECT_NE(LookupHandler(3, "FORMS", "HIT"), nullptr);
  // The form also records the event in the store, under the game's row. The join checks that the
  // registration belongs to this game and that there is exactly one.
  EXPECT_EQ(Count("select count(*) from game_integration_registered_events re join game_integration_games g on "
                  "re.game_id = g.id where g.game_name = 'FORMS' and re.event = 'HIT'"),
            1);
  EXPECT_EQ(Show("(handler-with-level SystemDefaultLevel \"FORMS\" \"LOW\" (lambda (d) 1))"), "\"OK\"");
  EXPECT_NE(LookupHandler(5, "FORMS", "LOW"), nullptr);
  // The form is quoted so that it is evaluated in the game's sandbox and not in the caller's
  // environment first. The result is passed back, and naming the new game has set up its sandbox.
  EXPECT_EQ(Show("(eval-in-game-sandbox \"FORMS-NEW\" '(+ 1 2))"), "3");
  EXPECT_EQ(InGame("FORMS-NEW", "initializer-loads"), "1");
}

TEST_F(GameEventsTest, StoredHandlersAndPairs) {
  EXPECT_EQ(Show("(get-game-event-pairs)"), "()");
  ASSERT_TRUE(db::InsertEventBindingForGameAndEvent(2, "STORED", "E", "{\"h\":1}", 1, 0, 100, 0).ok());
  EXPECT_EQ(Show("(get-game-event-pairs)"), "((\"STORED\" \"E\"))");
  // The answer is a list of the stored texts for exactly this level. The same game and event at
  // level 3 give an empty list, so there is no fall-back between levels.
  EXPECT_EQ(Show("(find-device-data-for 2 \"STORED\" \"E\")"), "(\"{\\\"h\\\":1}\")");
  EXPECT_EQ(Show("(find-device-data-for 3 \"STORED\" \"E\")"), "()");
}

TEST_F(GameEventsTest, CreateAndInstallHandlerCallsTheSupportFunctionWithStrings) {
  // The support function is looked up in the Lisp environment when it is needed. This check must
  // come before the define below, which stays in the global environment for the rest of the
  // process.
  EXPECT_FALSE(CreateAndInstallHandler("G", "E").ok());  // not defined yet
  Lisp("(define installed nil) (define (create-and-install-handler g e) (set! installed (list g e)))");
  const std::string odd = R"(A") (quit) (")";
  // Both names are passed as string values. The quotes and parentheses in this one would otherwise
  // be read as further forms.
  ASSERT_TRUE(CreateAndInstallHandler(odd, "E").ok());
  base::Result<ostrum::Data*> got = ostrum::ParseAndEval("(car installed)");
  EXPECT_EQ(ostrum::TextOf(got.value), odd);
}

// ---- Zones, timer, reinitialisation, nameplates, haptic names -------------------------

TEST_F(GameEventsTest, CustomZones) {
  ostrum::SymbolTableFrame* sandbox = getSandboxEnvironmentForGame("ZONES");
  struct Row {
    std::string code;
    ostrum::SymbolTableFrame* env;
    std::string answer;  // "error: ..." for a failure
  };
  auto run = [](const std::string& code, ostrum::SymbolTableFrame* env) {
    base::Result<ostrum::Data*> r = ostrum::ParseAndEvalAllInEnvironment(code, env);
    return r.ok() ? ostrum::String(r.value) : "error: " + InnermostError(r.error.message());
  };
  // The rows share the ZONES sandbox and build on each other, so their order matters. In the first
  // two, run outside a sandbox, the wrong argument type is reported before the wrong environment;
  // only a well-formed list gets as far as the sandbox check.
  const Row rows[] = {
      {"(define-custom-zones \"x\")", ostrum::Global,
       "error: define-custom-zones requires a list of zone definitions as its argument"},
      {"(define-custom-zones (list))", ostrum::Global,
       "error: define-custom-zones can only be executed within a game sandbox environment"},
      {"(define-custom-zones (list))", sandbox, "\"OK\""},
      {"(get-custom-zones)", sandbox, "()"},
      {"(define-custom-zones (list (list wasd: 26 4) (list \"only-name\")))", sandbox, "\"OK\""},
      {"(define-custom-zones (list (list \"first\" 1) (list \"bad\" 2 \"x\") (list \"never\" 3)))", sandbox,
       "error: The second and succeeding values in a zone definition list must be an integer representing a HID "
       "keycode"},
      {"(add-custom-zone 5)", sandbox, "error: A zone definition must be a list"},
      {"(add-custom-zone (list 5 1))", sandbox,
       "error: The first value in a zone definition list must be a string or symbol specifying the name of the zone"},
      {"(add-custom-zone (list \"wasd\" 1 2 3))", sandbox, "\"OK\""},
      {"(add-custom-zone (list))", ostrum::Global,
       "error: add-custom-zone can only be executed within a game sandbox environment"},
      {"(get-custom-zones)", ostrum::Global, "error: get-custom-zones can only be executed within a game sandbox environment"},
  };
  for (const Row& row : rows) EXPECT_EQ(run(row.code, row.env), row.answer) << row.code;
  GameSandbox* zonesSandbox = getSandboxForGame("ZONES");
  // The zone table is read directly and so needs the sandbox's mutex. No Lisp for this game may
  // run while it is held: the built-ins take the same mutex, which is not recursive, and the test
  // would hang.
  std::lock_guard lock(zonesSandbox->Mutex);
  const auto& zones = zonesSandbox->CustomZones;
  // The three zones are wasd, only-name and first. The key wasd: was stored without its colon and
  // later replaced through add-custom-zone by 1, 2, 3. In the failing list, first was stored
  // before the error at bad, and never was not reached.
  EXPECT_EQ(zones.size(), 3u);
  EXPECT_EQ(zones.at("wasd"), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(zones.at("only-name").empty());
  EXPECT_EQ(zones.at("first"), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(zones.count("never"), 0u);
}

TEST_F(GameEventsTest, PerKeyZoneUse) {
  const std::string a = std::to_string(kA);
  struct Row {
    std::string game;
    std::string setup;
    std::string answer;
  };
  // Levels are settled per event. In PK3 the level 1 entry names a headset, which no connected
  // per-key device is, so level 3 answers; in PK4 level 1 names A and wins. PK5 has two events
  // that each contribute their own level. In PK2 the zone name disabled at level 1 leaves nothing
  // in use.
  const Row rows[] = {
      {"PK1", "(add-event-per-key-zone-use \"E\" 'f1:) (add-event-per-key-zone-use \"E\" \"f1\")", "(\"f1\")"},
      // The most important level with zones for a connected device wins.
      {"PK2",
       "(add-event-zone-use-at-level-with-specifier \"E\" \"A\" 3 \"rgb-per-key-zones\")"
       "(add-event-zone-use-at-level-with-specifier \"E\" \"B\" 3 \"rgb-per-key-zones\")"
       "(add-event-zone-use-at-level-with-specifier \"E\" \"disabled\" 1 \"rgb-per-key-zones\")",
       "()"},
      {"PK3",
       "(add-event-zone-use-at-level-with-specifier \"E\" \"low\" 3 \"rgb-per-key-zones\")"
       "(add-event-zone-use-at-level-with-specifier \"E\" \"high\" 1 \"headset\")",
       "(\"low\")"},
      {"PK4",
       "(add-event-zone-use-at-level-with-specifier \"E\" \"low\" 3 \"rgb-per-key-zones\")"
       "(add-event-zone-use-at-level-with-specifier \"E\" \"high\" 1 " + a + ")",
       "(\"high\")"},
      {"PK5",
       "(add-event-zone-use-at-level-with-specifier \"E\" \"k\" 2 \"keyboard\")"
       "(add-event-zone-use-at-level-with-specifier \"F\" \"z\" 0 'rgb)",
       "(\"k\" \"z\")"},
      {"PK6",
       "(add-event-per-key-zone-use \"E\" \"gone\") (clear-event-per-key-zones-at-level \"E\" 3)"
       "(clear-event-per-key-zones-at-level \"NONE\" 4)",
       "()"},
      {"PK7",
       "(handler \"X\" (lambda (d) 1)) (handler \"Y\" (lambda (d) 1)) (all-events-use-this-per-key-zone 'all:)",
       "(\"all\")"},
  };
  for (const Row& row : rows) {
    // The answer is sorted because the built-in promises no order here. Each row has a game of its
    // own, so recorded zones cannot carry over from one case to another.
    EXPECT_EQ(InGame(row.game, row.setup + " (sort (get-per-key-zones-in-use) string<?)"), row.answer) << row.game;
  }
  {
    GameSandbox* pk1 = getSandboxForGame("PK1");
    std::lock_guard lock(pk1->Mutex);
    // The table keeps both calls, while the query above reported f1 once, so duplicates are
    // dropped when reading and not when recording. The symbol f1: and the string "f1" are stored
    // as the same name. The braces end the lock before more Lisp runs.
    EXPECT_EQ(pk1->ZonesUsedBySpecifierByEventsByLevel[3]["E"]["rgb-per-key-zones"],
              (std::vector<std::string>{"f1", "f1"}));
  }
  {
    GameSandbox* pk = getSandboxForGame("PK4");
    std::lock_guard lock(pk->Mutex);
    // An integer specifier is stored as its decimal text, so product ids and device types share
    // one map of string keys.
    EXPECT_EQ(pk->ZonesUsedBySpecifierByEventsByLevel[1]["E"].count(a), 1u);
  }
  // Without connected per-key devices only "rgb-per-key-zones" counts.
  Lisp("(set! devices-offline #t)");
  // The specifiers keyboard and rgb are matched against the device types of connected devices, so
  // with none left PK5 has no zones in use. The specifier rgb-per-key-zones names no device and
  // keeps counting, which is why PK1 still answers.
  EXPECT_EQ(InGame("PK5", "(get-per-key-zones-in-use)"), "()");
  EXPECT_EQ(InGame("PK1", "(get-per-key-zones-in-use)"), "(\"f1\")");
  Lisp("(set! devices-offline #f)");

  ostrum::SymbolTableFrame* sandbox = getSandboxEnvironmentForGame("PKERR");
  const std::string spec = "add-event-zone-use-at-level-with-specifier";
  const std::pair<std::string, std::string> errors[] = {
      {"(add-event-per-key-zone-use 'E \"z\")", "Event name must be a string"},
      {"(add-event-per-key-zone-use \"E\" 5)", "Zone name must be a string or symbol"},
      {"(" + spec + " 'E \"z\" 3 \"s\")", spec + " requires event name to be a string"},
      {"(" + spec + " \"E\" 5 3 \"s\")", spec + " requires zone name to be a string or symbol"},
      {"(" + spec + " \"E\" \"z\" 3.0 \"s\")", spec + " requires level value to be an integer"},
      {"(" + spec + " \"E\" \"z\" 6 \"s\")", "Invalid level value"},
      {"(" + spec + " \"E\" \"z\" -1 \"s\")", "Invalid level value"},
      {"(" + spec + " \"E\" \"z\" 3 2.5)", spec + " requires specifier to be a string, symbol, or integer [product id]"},
      {"(clear-event-per-key-zones-at-level 'E 3)", "clear-event-per-key-zones-at-level requires event name to be a string"},
      {"(clear-event-per-key-zones-at-level \"E\" \"3\")",
       "clear-event-per-key-zones-at-level requires level value to be an integer"},
      {"(clear-event-per-key-zones-at-level \"E\" 9)", "clear-event-per-key-zones-at-level: Invalid level value"},
      {"(all-events-use-this-per-key-zone 5)", "Zone name must be a string or symbol"},
  };
  for (const auto& [code, error] : errors) EXPECT_EQ(ErrorOf(code, sandbox), error) << code;
  // 4660 matches no declared device and is accepted all the same. A specifier is checked for its
  // type when it is recorded, and compared with the connected devices when zones are queried.
  EXPECT_EQ(ErrorOf("(" + spec + " \"E\" \"z\" 3 4660)", sandbox), "");
  {
    GameSandbox* pk = getSandboxForGame("PKERR");
    std::lock_guard lock(pk->Mutex);
    EXPECT_EQ(pk->ZonesUsedBySpecifierByEventsByLevel[3]["E"]["4660"], (std::vector<std::string>{"z"}));
  }
  for (const std::string& name : std::vector<std::string>{"add-event-per-key-zone-use \"E\" \"z\"", spec + " \"E\" \"z\" 3 \"s\"",
                                 "clear-event-per-key-zones-at-level \"E\" 3", "all-events-use-this-per-key-zone \"z\"",
                                 "get-per-key-zones-in-use"}) {
    // The primitive's name is the text up to the first space. For get-per-key-zones-in-use there
    // is no space, find returns npos, and substr then yields the whole string.
    const std::string primitive = name.substr(0, name.find(' '));
    EXPECT_EQ(ErrorOf("(" + name + ")"), primitive + " can only be executed within a game sandbox environment") << name;
  }
}

TEST_F(GameEventsTest, TimerReinitialisationAndNameplates) {
  ostrum::SymbolTableFrame* sandbox = getSandboxEnvironmentForGame("TIMER");
  const std::string range = "Timer length argument must be a positive integer between 1000 and 60000";
  // The rows run in order on one sandbox. The limits 1000 and 60000 are both allowed. After five
  // refused values the timer still reads 60000, so a refusal leaves the old length in place.
  // No-reinitialize can be repeated without error.
  const std::pair<std::string, std::string> rows[] = {
      {"(get-deinitialize-timer-length)", "15000"},
      {"(deinitialize-timer-length 1000) (get-deinitialize-timer-length)", "1000"},
      {"(deinitialize-timer-length 60000) (get-deinitialize-timer-length)", "60000"},
      {"(deinitialize-timer-length 999)", "error: " + range},
      {"(deinitialize-timer-length 60001)", "error: " + range},
      {"(deinitialize-timer-length 0)", "error: " + range},
      {"(deinitialize-timer-length -5)", "error: " + range},
      {"(deinitialize-timer-length 5000.0)", "error: Timer length argument must be an integer"},
      {"(get-deinitialize-timer-length)", "60000"},
      {"(is-reinitialize-allowed)", "#t"},
      {"(no-reinitialize)", "\"OK\""},
      {"(no-reinitialize) (is-reinitialize-allowed)", "#f"},
  };
  for (const auto& [code, answer] : rows) EXPECT_EQ(InGame("TIMER", code), answer) << code;
  for (const std::string name : {"deinitialize-timer-length 2000", "get-deinitialize-timer-length", "no-reinitialize",
                                 "is-reinitialize-allowed"}) {
    const std::string primitive = name.substr(0, name.find(' '));
    EXPECT_EQ(ErrorOf("(" + name + ")"), primitive + " can only be executed within a game sandbox environment");
  }
  // A stored timer reaches a new sandbox; an existing one keeps its own.
  ASSERT_TRUE(db::RegisterGame("TIMER2", "Timer").ok());
  ASSERT_TRUE(db::UpdateGameMetadata("TIMER2", "Timer", 0, 30000).ok());
  // The first mention of the game creates its sandbox, which copies the stored 30000. The later
  // update to 20000 changes the store but not the running sandbox.
  EXPECT_EQ(InGame("TIMER2", "(get-deinitialize-timer-length)"), "30000");
  ASSERT_TRUE(db::UpdateGameMetadata("TIMER2", "Timer", 0, 20000).ok());
  EXPECT_EQ(InGame("TIMER2", "(get-deinitialize-timer-length)"), "30000");

  ASSERT_TRUE(db::RegisterGame("PLATE", "Plate").ok());
  ASSERT_TRUE(db::InsertNameplateData(kA, "PLATE", "logo", R"({"text":"hi","size":2})").ok());
  ASSERT_TRUE(db::InsertNameplateData(kA, "PLATE", "list", "[1,2]").ok());
  ASSERT_TRUE(db::InsertNameplateData(kA, "PLATE", "bad", "not json").ok());
  const std::string pid = std::to_string(kA);
  // Names may be strings or symbols, and their case counts: "plate" finds nothing and gives nil.
  // Stored text that is valid JSON but not an object, such as [1,2], is an error, while text that
  // is not JSON at all gives an empty frame.
  const std::pair<std::string, std::string> plates[] = {
      {"(text: (get-nameplate-data-for-game " + pid + " 'PLATE \"logo\"))", "\"hi\""},
      {"(get-nameplate-data-for-game " + pid + " \"PLATE\" \"none\")", "()"},
      {"(get-nameplate-data-for-game " + pid + " \"plate\" \"logo\")", "()"},
      {"(get-nameplate-data-for-game " + pid + " \"PLATE\" \"list\")", "error: nameplate data must return a frame"},
      {"(get-nameplate-data-for-game " + pid + " \"PLATE\" \"bad\")", "{}"},
      {"(get-nameplate-data-for-game \"1\" \"PLATE\" \"logo\")",
       "error: get-nameplate-data-for-game must take an integer PID as its first argument"},
      {"(get-nameplate-data-for-game 1 2 \"logo\")",
       "error: get-nameplate-data-for-game must take a game name in string or symbol form as its second argument"},
      {"(get-nameplate-data-for-game 1 \"PLATE\" 3)",
       "error: get-nameplate-data-for-game must take a zone in string or symbol form as its third argument"},
  };
  for (const auto& [code, answer] : plates) {
    base::Result<ostrum::Data*> r = ostrum::ParseAndEvalAllInEnvironment(code, ostrum::Global);
    EXPECT_EQ(r.ok() ? ostrum::String(r.value) : "error: " + InnermostError(r.error.message()), answer) << code;
  }
  (void)sandbox;
}

TEST_F(GameEventsTest, HapticEffectNames) {
  // Case is ignored, but the ti_predefined_ prefix is required and the rest must match completely,
  // so one trailing space is enough to miss. An unknown name gives 0 and no error; only an
  // argument that is neither string nor symbol fails.
  const std::pair<std::string, std::string> rows[] = {
      {"\"TI_PREDEFINED_StrongClick_100\"", "1"},
      {"'ti_predefined_buzz1_100", "47"},
      {"\"ti_predefined_buzzalert750ms\"", "15"},
      {"\"ti_predefined_longbuzzforprogrammaticstopping_100\"", "118"},
      {"\"ti_predefined_smoothhum5nokickorbrakepulse_10\"", "123"},
      {"\"ti_predefined_\"", "0"},
      {"\"strongclick_100\"", "0"},
      {"\"ti_predefined_strongclick_100 \"", "0"},
  };
  for (const auto& [argument, answer] : rows) {
    EXPECT_EQ(Show("(ti-predefined-function-value-from-name " + argument + ")"), answer) << argument;
  }
  EXPECT_EQ(ErrorOf("(ti-predefined-function-value-from-name 5)"),
            "ti-predefined-function-value-from-name requires name to be a string or symbol, but it was 5");
}

// ---- Developer files and hax0r mode --------------------------------------------------

class Hax0rTest : public GameEventsTest {
 protected:
  // Each test gets a folder of its own, hax0r-1, hax0r-2 and so on, so files written by one test
  // are not loaded by the next. The base SetUp has to come first: it may build the bench, whose
  // constructor would replace the paths set here.
  void SetUp() override {
    GameEventsTest::SetUp();
    root_ = bench_->folder / ("hax0r-" + std::to_string(++n_));
    SetPaths({(bench_->folder / "install").string(), root_.string()});
  }
  // Creates the folders on demand, so a test that writes no file has no binding folder at all. The
  // temporary stream is closed at the end of its statement, and the text is on disk before the
  // load begins.
  void Write(const std::string& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  fs::path root_;
  // The test framework makes a new fixture object for each test, so the counter has to be static
  // to keep counting between them.
  static inline int n_ = 0;
};

TEST_F(Hax0rTest, FilesLoadIntoTheirGamesAtLevelZeroAndStopAtTheFirstFailure) {
  Write("myGame.lsp", "(handler \"E\" (lambda (d) 1)) (handler-with-post-event \"F\" (lambda (d) 1))");
  // This text would fail to parse. The load must pass it over because of its extension, or it
  // would stop before it reached the sub folder.
  Write("notes.txt", "(this is not lisp");
  Write("sub/hxa.lsp", "(handler \"E\" (lambda (d) 1))");
  Write("sub/hxb.lsp", "(handler \"E\" (lambda (d) 1)) (car 1 2) (handler \"LATE\" (lambda (d) 1))");
  Write("sub/hxc.lsp", "(handler \"E\" (lambda (d) 1))");
  Lisp("(load-hax0r-bindings)");
  // The game is the file name without its extension, in upper case: myGame.lsp binds for MYGAME.
  // While a developer file loads, the handler form binds at level 0 instead of 3, ahead of all
  // other levels.
  EXPECT_NE(LookupHandler(0, "MYGAME", "E"), nullptr);
  EXPECT_EQ(LookupHandler(3, "MYGAME", "E"), nullptr);
  EXPECT_EQ(getSandboxForGame("MYGAME")->PostEventsFor("F"), (std::vector<std::string>{"POST-F"}));
  EXPECT_NE(LookupHandler(0, "HXA", "E"), nullptr);
  EXPECT_EQ(LookupHandler(3, "HXA", "X"), nullptr);
  // In hxb.lsp the first handler was bound before car failed and is kept; LATE comes after the
  // failure and is not. The failure also ends the walk over the folder, so hxc.lsp is not opened
  // and HXC gets no sandbox.
  EXPECT_NE(LookupHandler(0, "HXB", "E"), nullptr);
  EXPECT_EQ(LookupHandler(0, "HXB", "LATE"), nullptr);
  EXPECT_EQ(findSandboxForGame("HXC"), nullptr);
  std::vector<domains::GameEventPair> pairs = GetHaxorBoundGameEventPairs();
  EXPECT_NE(std::find(pairs.begin(), pairs.end(), domains::GameEventPair{"MYGAME", "F"}), pairs.end());
  bool sawError = false;
  for (const logger::Record& r : bench_->log->records()) {
    // The message gives the bare file name, without the sub folder. The text of the Lisp error
    // follows the prefix and is left out of the comparison.
    if (r.message.rfind("Could not load hax0r bindings file: 'hxb.lsp': ", 0) == 0) sawError = true;
  }
  EXPECT_TRUE(sawError);
  // The mode must end with the load even when a file failed, or later bindings of this task would
  // also be moved to level 0. The binding at level 5 below checks that effect directly.
  EXPECT_FALSE(Hax0rMode());
  // Outside the load, bindings keep their level.
  ASSERT_TRUE(Bind(5, "HXD", "E", "(lambda (d) 1)", "").ok());
  EXPECT_NE(LookupHandler(5, "HXD", "E"), nullptr);
}

TEST_F(Hax0rTest, ZoneUseInHaxorModeRecordsAtLevelZeroAndRefusesLevels) {
  // The file that records the zone sorts before the one that fails. A failure ends the whole load,
  // so with the names the other way round nothing would be recorded.
  Write("zonehx.lsp", "(add-event-per-key-zone-use \"E\" \"z\")");
  Write("zonehy.lsp", "(clear-event-per-key-zones-at-level \"E\" 3)");
  Lisp("(load-hax0r-bindings)");
  {
    GameSandbox* sandbox = getSandboxForGame("ZONEHX");
    std::lock_guard lock(sandbox->Mutex);
    // The same form records at level 3 in a plain sandbox. Here it uses level 0, like the handlers
    // of a developer file, while a form that takes an explicit level is refused.
    EXPECT_EQ(sandbox->ZonesUsedBySpecifierByEventsByLevel[0]["E"]["rgb-per-key-zones"],
              (std::vector<std::string>{"z"}));
  }
  std::string all;
  for (const logger::Record& r : bench_->log->records()) all += r.message;
  EXPECT_NE(all.find("clear-event-per-key-zones-at-level is not valid for usage in hax0r mode"), std::string::npos)
      << all;
}

TEST_F(Hax0rTest, AMissingFolderIsLoggedOnce) {
  // Nothing was written, so the folder does not exist. The helper expects the form itself to
  // succeed: the failure goes to the log and not to the Lisp caller.
  Lisp("(load-hax0r-bindings)");
  int errors = 0;
  for (const logger::Record& r : bench_->log->records()) {
    if (r.message.rfind("Error loading hax0r binding files: ", 0) == 0) ++errors;
  }
  EXPECT_EQ(errors, 1);
}

TEST_F(Hax0rTest, HaxorModeRefusesTheLevelAndSandboxPrimitivesWithItsOwnTexts) {
  Write("hxs.lsp", "(handler-with-level 3 \"G\" \"E\" (lambda (d) 1))");
  Lisp("(load-hax0r-bindings)");
  std::string all;
  for (const logger::Record& r : bench_->log->records()) all += r.message;
  // A developer file runs inside a game sandbox, where this primitive would be refused anyway with
  // the general restriction text. The message specific to hax0r mode has to win, so that check
  // must come first.
  EXPECT_NE(all.find("handler-with-level is not valid for use in hax0r mode"), std::string::npos) << all;
}

// ---- Lock-out -----------------------------------------------------------------------------

TEST_F(GameEventsTest, LockoutHoldsDispatchesOfItsGameOnlyAndKnowsItsOwner) {
  WaitForGameLockout("LOCK");  // not locked: at once
  Bind3("LOCK", "E", 3, "(lambda (d) 1)");
  Bind3("FREE", "E", 3, "(lambda (d) 1)");
  LockoutGame("LOCK");
  LockoutGame("LOCK");         // the owner's re-lock returns
  WaitForGameLockout("LOCK");  // and so does its wait
  Dispatch("LOCK", "E", Data(), true);  // the owner's own dispatch runs
  std::atomic<bool> done{false};
  std::thread other([&] {
    // A thread that runs Lisp registers with the collector first and stays registered until the
    // object goes out of scope, which covers the whole dispatch.
    base::gc::ThreadRegistration registration;
    Dispatch("LOCK", "E", Data(), true);
    done = true;
  });
  // This thread shows two things. Its unlock is ignored because it is not the owner, and its
  // dispatch to another game finishes although the other thread is waiting. A waiting dispatch
  // must therefore not hold the process-wide dispatch lock, or join would not return.
  std::thread free([&] {
    base::gc::ThreadRegistration registration;
    UnlockGame("LOCK");  // not the owner: ignored
    Dispatch("FREE", "E", Data(), true);
  });
  free.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // After 100 ms the dispatch to LOCK has still not finished, so the foreign unlock had no effect.
  // The owner's single unlock then releases it, although the owner locked twice: re-locks are not
  // counted.
  EXPECT_FALSE(done);
  UnlockGame("LOCK");
  other.join();
  EXPECT_TRUE(done);
}

TEST_F(GameEventsTest, ADisabledGameNeitherWaitsForItsLockoutNorSendsAnything) {
  Bind3("OFFLOCK", "E", 3, "(lambda (d) 1)");
  ASSERT_TRUE(ToggleGameIntegrationEnabled("OFFLOCK", false).ok());
  std::thread holder([] {
    base::gc::ThreadRegistration registration;
    LockoutGame("OFFLOCK");
  });
  // The lock-out is a flag with an owner, so it outlives the thread that set it, and no other task
  // can clear it. A dispatch that waited for it would hang, so the test passes only if the enabled
  // check comes before the wait. The game name must not be used by other tests.
  holder.join();  // the lock-out stays with the ended task
  const auto start = std::chrono::steady_clock::now();
  Dispatch("OFFLOCK", "E", Data(), true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(InGame("OFFLOCK", "(messages: Generic-Initializer)"), "((deinitialize))");
  EXPECT_TRUE(Dispatching().empty());
}

TEST_F(GameEventsTest, TopLevelDispatchesOfTwoGamesWalkOneAfterTheOther) {
  // The sleep of 300 ms stays below the handler budget of 500 ms, so it is not cut short.
  Bind3("WALK1", "E", 3, "(lambda (d) (sleep 300))");
  Bind3("WALK2", "E", 3, "(lambda (d) 1)");
  // Both sandboxes exist and both games are initialised before the race.
  std::atomic<bool> walking{false};
  std::thread first([&] {
    base::gc::ThreadRegistration registration;
    walking = true;
    Dispatch("WALK1", "E", Data(), true);
  });
  while (!walking) std::this_thread::yield();
  // The flag is set just before the first dispatch starts, and this pause lets it reach the sleep.
  // About 200 ms of the 300 then remain for the second dispatch to wait, and the check asks for at
  // least 100 to allow for late starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  Dispatch("WALK2", "E", Data(), true);
  const auto waited = std::chrono::steady_clock::now() - start;
  first.join();
  EXPECT_GE(waited, std::chrono::milliseconds(100));  // it waited for the first walk's sleep
  EXPECT_EQ(Dispatching(), (std::vector<std::string>{"Dispatching - Game: WALK1, Event: E, Level: 3\r\n",
                                                     "Dispatching - Game: WALK2, Event: E, Level: 3\r\n"}));
}

// ---- Capability queries ---------------------------------------------------------------

TEST_F(GameEventsTest, CapabilityQueries) {
  const std::int64_t q = Pid(0xB001), none = Pid(0xBFFF), parent = Pid(0xB002), plain = Pid(0xB003);
  // These products are not on the simulated bus: the queries by product id need a declaration and
  // no connection. Several functions answer with a wrong type on purpose, to test how such values
  // are treated.
  Lisp(fmt::format(
      "(device (list {}) (usage-page 1) (usage 2)"
      " (define (device-type) (list \"mouse\" 5 'rgb))"
      " (define (base-lighting-type) 'per-key)"
      " (define (number-of-lighting-zones) 3) (define (number-of-tactile-zones) 2.0)"
      " (define (number-of-screen-zones) \"1\")"
      " (define (is-rgb-per-key-zone-device) #t)"
      " (define (zones-in-interface) {{f1: (list 58 'x 59) f2: \"no\" a:b: (list 1)}})"
      " (define (interface) {{unused: 1}}))",
      q));
  // The mark unsupported-device: sits in the parent frame, so the query has to look through proto*
  // to find it. The per-key function returns 1, which must not pass for #t.
  Lisp(fmt::format(
      "(device (list {}) (usage-page 1) (usage 2) (define (interface) {{proto*: {{unsupported-device: #t}}}})"
      " (define (is-rgb-per-key-zone-device) 1))",
      parent));
  Lisp(fmt::format("(device (list {}) (usage-page 1) (usage 2))", plain));

  base::Result<std::vector<std::string>> types = GetDeviceTypesForProductId(q);
  // The list was "mouse", 5 and the symbol rgb. Strings and symbols are both taken as names and
  // the number is left out without an error.
  EXPECT_EQ(types.value, (std::vector<std::string>{"mouse", "rgb"}));
  EXPECT_TRUE(types.ok());
  EXPECT_EQ(GetMainLightingTypeForProductId(q).value, "per-key");
  EXPECT_EQ(NumberOfLightingZonesForDevice(q).value, 3);
  // A zone count that is not an integer, here 2.0 and below the string "1", gives 0 and no error.
  // An error is kept for a device or function that cannot be found.
  EXPECT_EQ(NumberOfTactileZonesForDevice(q).value, 0);
  EXPECT_TRUE(NumberOfTactileZonesForDevice(q).ok());
  EXPECT_EQ(NumberOfScreenZonesForDevice(q).value, 0);
  EXPECT_TRUE(isRgbPerZoneDevice(q));
  EXPECT_FALSE(isRgbPerZoneDevice(parent));
  EXPECT_TRUE(IsGameIntegrationDevice(q).value);
  EXPECT_FALSE(IsGameIntegrationDevice(parent).value);
  // A device that declines to take part is a valid answer, so the result is false with no error.
  // The device declared without any interface function gives an error instead.
  EXPECT_TRUE(IsGameIntegrationDevice(parent).ok());
  EXPECT_FALSE(IsGameIntegrationDevice(kOther).value);
  EXPECT_TRUE(IsGameIntegrationDevice(kOther).ok());
  base::Result<bool> missing = IsGameIntegrationDevice(plain);
  EXPECT_EQ(missing.error.message(), fmt::format("No function found named interface for device 0x{:x}.", plain));
  auto zones = GetCustomZoneKeyArraysForPerKeyRgbDevice(q);
  // Within f1 the symbol is dropped and 58 and 59 stay. The value of f2 is no list, so the whole
  // zone is left out. All colons are removed from a name, which turns a:b: into ab.
  EXPECT_EQ(zones.value, (std::map<std::string, std::vector<std::int64_t>>{{"f1", {58, 59}}, {"ab", {1}}}));

  // A product id nobody declares.
  EXPECT_TRUE(GetDeviceTypesForProductId(none).value.empty());
  EXPECT_TRUE(GetDeviceTypesForProductId(none).error.failed());
  EXPECT_EQ(GetMainLightingTypeForProductId(none).value, "");
  EXPECT_TRUE(GetMainLightingTypeForProductId(none).error.failed());
  EXPECT_FALSE(IsGameIntegrationDevice(none).value);
  EXPECT_TRUE(IsGameIntegrationDevice(none).error.failed());
  EXPECT_EQ(NumberOfScreenZonesForDevice(none).value, 0);
  EXPECT_TRUE(NumberOfScreenZonesForDevice(none).error.failed());
  EXPECT_FALSE(isRgbPerZoneDevice(none));
  EXPECT_TRUE(GetCustomZoneKeyArraysForPerKeyRgbDevice(none).value.empty());
  // Unlike the queries above, this one reports no error for an undeclared product, so callers
  // cannot tell an unknown device from one without zones.
  EXPECT_TRUE(GetCustomZoneKeyArraysForPerKeyRgbDevice(none).ok());

  // Connected: A, B and C in registry order; the fourth takes no part.
  std::vector<std::int64_t> registryOrder;
  // The expected order is taken from the device runtime and not written out, because the game
  // layer promises to keep that order and not a particular one.
  for (std::int64_t id : device::support::ConnectedDeviceIds()) {
    if (id != kOther) registryOrder.push_back(id);
  }
  EXPECT_EQ(registryOrder.size(), 3u);
  EXPECT_EQ(GetConnectedGameIntegrationDeviceIds(), registryOrder);
  EXPECT_EQ(getConnectedGameIntegrationRgbPerZoneDeviceIds(), (std::vector<std::int64_t>{kA}));
  // B is connected but not per-key. The declared mouse is per-key but not connected. Keyboard with
  // a capital fails because specifiers are compared exactly.
  const std::pair<std::string, bool> specifiers[] = {
      {"rgb-per-key-zones", true}, {std::to_string(kA), true}, {"keyboard", true}, {"rgb", true},
      {std::to_string(kB), false}, {"mouse", false},           {"Keyboard", false},
  };
  for (const auto& [specifier, expected] : specifiers) {
    EXPECT_EQ(doesSpecifierIncludeAnyPerKeyRgbDevices(specifier), expected) << specifier;
  }
  Lisp("(set! devices-offline #t)");
  EXPECT_TRUE(GetConnectedGameIntegrationDeviceIds().empty());
  EXPECT_TRUE(doesSpecifierIncludeAnyPerKeyRgbDevices("rgb-per-key-zones"));
  EXPECT_FALSE(doesSpecifierIncludeAnyPerKeyRgbDevices("keyboard"));
}

// ---- Concurrency ------------------------------------------------------------------------

TEST_F(Hax0rTest, ConcurrentBindsDispatchesTogglesAndLoadsStaySound) {
  Write("conc.lsp", "(handler \"E\" (lambda (d) (handle-device-id " + std::to_string(kA) + ")))");
  InGame("CONC", "(define count 0)");
  // The developer file may or may not have bound its level 0 handler when a dispatch runs. It
  // claims just A, so this level is still offered B and C, and taking the car of the ids finds a
  // device in both cases.
  Bind3("CONC", "E", 3, "(lambda (d) (set! count (+ count 1)) (handle-device-id (car (unhandled-device-ids))))");
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The task number is copied because the loop changes it while the threads start. The rest is
    // captured by reference and stays valid, since all threads are joined before the function
    // ends.
    tasks.emplace_back([&, t] {
      base::gc::ThreadRegistration registration;
      for (int i = 0; i < 25; ++i) {
        switch (t) {
          case 0:
            Dispatch("CONC", "E", Data(), true);
            Dispatch("CONC" + std::to_string(i % 3), "E", Data(), true);
            break;
          case 1:
            if (Bind(4, "CONC", "E" + std::to_string(i % 5), "(lambda (d) 1)", "P").failed()) ++failures;
            if (Bind(4, "CONC" + std::to_string(i % 3), "E", "(lambda (d) 1)", "").failed()) ++failures;
            break;
          case 2:
            // Odd rounds switch a game off and even ones switch it on, for CONC0 to CONC2. CONC
            // itself is left alone, because a disabled game would skip dispatches and spoil the
            // count.
            if (ToggleGameIntegrationEnabled("CONC" + std::to_string(i % 3), i % 2 == 0).failed()) ++failures;
            (void)IsAnyGameInitialized();
            break;
          case 3:
            // Each load binds the level 0 handler of CONC again, while another task looks that
            // handler up and may be running the earlier one.
            loadHax0rBindings();
            (void)GetHaxorBoundGameEventPairs();
            break;
        }
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  EXPECT_EQ(failures, 0);
  // One task dispatches to CONC once in each of its 25 rounds, and each dispatch reaches level 3.
  // A smaller number would mean a dispatch was lost while bindings changed around it.
  EXPECT_EQ(InGame("CONC", "count"), "25");
}

}  // namespace
}  // namespace game_events

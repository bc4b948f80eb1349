// The command executor on a real SQLite file (the shipped schema and seed:
// user 1 current, the simulated mouse is device 1) with doubles for the
// platform services, the device writes and the recorder.
#include "utils/commandbindings/binding_execution/executor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/testdata/store_fixture.h"
#include "frontend/outgoing/recording_model.h"
#include "logger/recording_writer.h"
#include "models/configuration/configuration.h"
#include "models/device/testing.h"
#include "device/macros.h"
#include "ostrum/data.h"
#include "ostrum/printer.h"

namespace utils::commandbindings::binding_execution {
namespace {

using ::device::driver::DeviceEvent;
using namespace std::chrono_literals;

constexpr std::uint32_t kMousePid = 272166913;

::device::driver::DeviceInfo Mouse() {
  ::device::driver::DeviceInfo d;
  // Vendor and product id together give 0x1038F001 = 272166913, the number in front of the
  // expected writes and played macros below.
  d.VendorId = 0x1038;
  d.ProductId = 0xF001;
  return d;
}

// "+E0" press of key 0xE0 (function 2, page 1), "-E0" its release, "b+01"
// a mouse button, "w20" a delay.
std::string EventText(const std::vector<DeviceEvent>& events) {
  std::string out;
  for (const DeviceEvent& e : events) {
    if (!out.empty()) out += ' ';
    // A delay prints its length and skips the page check, since its page is 0.
    if (e.Function == 4) {
      out += "w" + std::to_string(e.Data);
      continue;
    }
    EXPECT_EQ(e.Page, 1);
    // Any Data other than 1 prints as a release. The code is in hexadecimal, so a key given as 227
    // in the parameters reads E3 here.
    out += fmt::format("{}{}{:02X}", e.Function == 0 ? "b" : "", e.Data == 1 ? '+' : '-', e.Code);
  }
  return out;
}

// Stands in for the process launcher. LaunchApplication notes the program and its arguments and
// starts nothing.
class FakeExec : public utils::IExec {
 public:
  base::Error ExecuteCommand(const std::string&, const std::vector<std::string>&) override { return {}; }
  base::Result<std::shared_ptr<Process>> ExecuteCommandWithCmdReturned(const std::string&,
                                                                       const std::vector<std::string>&) override {
    return base::Error("not here");
  }
  base::Result<std::string> ExecuteCommandWithOutput(const std::string&, const std::vector<std::string>&) override {
    return std::string();
  }
  base::Error LaunchApplication(const std::string& app, const std::vector<std::string>& args) override {
    // A launch that comes through the loop runs on another thread, so the list is locked here and
    // in the test that polls it.
    std::lock_guard lock(mu);
    launches.push_back({app, args});
    return {};
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> launches;
};

class FakeClipboard : public utils::IClipboard {
 public:
  base::Error SetClipboardText(std::string_view text) override {
    // The text is kept even when `answer` is an error, so a test can make the copy fail without
    // losing sight of what was passed.
    this->text = text;
    return answer;
  }
  std::string text;
  base::Error answer;
};

class PlayHandler : public models::device::testing::FakeHandler {
 public:
  base::Error PlayMacro(std::int64_t pid, const std::vector<DeviceEvent>& events) override {
    // One entry per PlayMacro call, so a macro split over two calls would show up as two entries.
    Record(fmt::format("{}: {}", pid, EventText(events)));
    return {};
  }
};

// Mixes a real and a fixed time: the steady clock runs on, so cooldowns and blinks end by
// themselves, while the wall clock stands still to make macro names predictable.
class FixedClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  std::tm LocalTime() override {
    std::tm t{};
    // tm_mon counts from zero, so 2 prints as 03, and the name ends in "03-03 14-05-09".
    t.tm_year = 126, t.tm_mon = 2, t.tm_mday = 3, t.tm_hour = 14, t.tm_min = 5, t.tm_sec = 9;
    return t;
  }
};

// The fixture wires an executor to doubles that write down what they are asked to do. The lambdas
// capture `this`, so a test can change title_, directWrite_ or keyBlink_ after the executor is
// built. A change to c_ itself has no effect on an executor that already exists, because the
// constructor takes its collaborators by value.
class ExecutorTest : public db::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    models::device::testing::InstallConfigs();
    ::device::SetHandler(handler_);
    log_ = std::make_shared<logger::RecordingWriter>();
    // The level is set low enough for debug lines to be kept too; the deploy test reads one.
    logger::AddFilter("executor-test", logger::Level::kFinest, log_);
    c_.configurations = models::configuration::MakeConfigurationModel();
    c_.macros = models::macro::MakeMacroModel();
    c_.outgoing = outgoing_;
    c_.handler = [this]() -> ::device::IDeviceHandler& { return *handler_; };
    c_.exec = &exec_;
    c_.clipboard = &clipboard_;
    c_.osMacros = &linux_;
    c_.writeSettings = [this](std::uint32_t pid, const std::string& settings) {
      // Cooldown timers and the blink task write from threads of their own while the test reads
      // the list.
      std::lock_guard lock(writes_mu_);
      writes_.push_back(fmt::format("{}: {}", pid, settings));
      // A write to product id 0 is noted as well, but answered with an error.
      return pid == 0 ? base::Error("no device") : base::Error();
    };
    c_.supportsDirectWrite = [this](std::uint32_t) { return directWrite_.load(); };
    c_.supportsKeyBlink = [this](std::uint32_t) { return keyBlink_.load(); };
    // Keeps the two callbacks instead of recording anything. A test then plays the recorder: it
    // calls onEvent_ for an input and onStop_ for the time-out. Starting again replaces both
    // callbacks.
    c_.startRecording = [this](std::int64_t timeout, ::device::support::EventRecorderEventCallback e,
                               ::device::support::EventRecorderStopCallback s) {
      std::lock_guard lock(recorder_mu_);
      recorder_.push_back("start " + std::to_string(timeout));
      onEvent_ = std::move(e);
      onStop_ = std::move(s);
    };
    // Just notes the call. It does not call onStop_, so a stop asked for by the executor does not
    // come back to it unless the test does that itself.
    c_.stopRecording = [this] {
      std::lock_guard lock(recorder_mu_);
      recorder_.push_back("stop");
    };
    c_.windowTitle = [this] { return title_; };
    c_.dispatchGameEvent = [this](const std::string& game, const std::string& event, ostrum::Data* data) {
      games_.push_back(game + " " + event + " " + ostrum::String(data));
    };
    c_.clock = &clock_;
    // Far below the default of 500 ms, so that a sleep of 100 ms sees several colours.
    c_.blinkPeriod = 30ms;
    executor_ = std::make_unique<Executor>(c_, channel_);
  }
  void TearDown() override {
    // The executor goes first, while the handler, the log filter and the fields its callbacks use
    // are still in place.
    executor_.reset();
    logger::CloseAllFilters();
    ::device::SetHandler(nullptr);
  }

  // A command of user 1; its local id.
  std::int64_t Command(const std::string& id, const std::string& type, const std::string& params,
                       const std::string& path = "", std::int64_t app = 0) {
    // The values go into the statement as they are, so none of them may contain a single quote.
    Exec(fmt::format("insert into zel_commands (id, user_id, command_type, path, params, linked_application_id) "
                     "values ('{}', 1, '{}', '{}', '{}', {})",
                     id, type, path, params, app));
    // The database hands out the local id on insert. That number, not the text id, is what a
    // channel record carries.
    return Count("select local_id from zel_commands where id = '" + id + "'");
  }
  std::vector<std::string> Lines(logger::Level level) {
    // Without the flush, lines still on their way to the writer could be missing from the answer.
    logger::Flush();
    return log_->Messages(level);
  }
  std::vector<std::string> Writes() {
    // Returns a copy made under the lock, so the caller can compare it while a task goes on
    // writing.
    std::lock_guard lock(writes_mu_);
    return writes_;
  }
  void ClearWrites() {
    std::lock_guard lock(writes_mu_);
    writes_.clear();
  }
  std::vector<std::string> Recorder() {
    std::lock_guard lock(recorder_mu_);
    return recorder_;
  }

  base::Channel<CommandBindingChannelType> channel_{kCommandBindingChannelSize};
  std::shared_ptr<PlayHandler> handler_ = std::make_shared<PlayHandler>();
  std::shared_ptr<frontend::outgoing::RecordingModel> outgoing_ =
      std::make_shared<frontend::outgoing::RecordingModel>();
  std::shared_ptr<logger::RecordingWriter> log_;
  FakeExec exec_;
  FakeClipboard clipboard_;
  models::macro::linuxOSMacrosModel linux_;
  FixedClock clock_;
  std::mutex writes_mu_;
  std::vector<std::string> writes_;
  std::atomic<bool> directWrite_{true};
  std::atomic<bool> keyBlink_{true};
  std::mutex recorder_mu_;
  std::vector<std::string> recorder_;
  ::device::support::EventRecorderEventCallback onEvent_;
  ::device::support::EventRecorderStopCallback onStop_;
  std::string title_;
  std::vector<std::string> games_;
  Collaborators c_;
  // Declared last and so destroyed first: the executor holds a reference to channel_ and pointers
  // to the doubles above.
  std::unique_ptr<Executor> executor_;
};

// ---- The loop ------------------------------------------------------------------

TEST_F(ExecutorTest, TheLoopSkipsIdZeroAndNamesUnknownCommands) {
  executor_->Start();
  ASSERT_TRUE(channel_.Send({0, Mouse()}));
  ASSERT_TRUE(channel_.Send({4242, std::nullopt}));
  // Shutdown lets the loop finish both queued records before it returns, so the log is complete
  // without any waiting.
  executor_->Shutdown();
  auto info = Lines(logger::Level::kInfo);
  // Id 0 is dropped before the line that names the id, while 4242 gets that line and then fails on
  // its type.
  EXPECT_EQ(std::count(info.begin(), info.end(), "id on command binding channel: 0"), 0);
  EXPECT_EQ(std::count(info.begin(), info.end(), "id on command binding channel: 4242"), 1);
  // A lookup that finds nothing yields a command with empty fields, so the error shows an empty
  // type, id, params and path.
  EXPECT_EQ(Lines(logger::Level::kError),
            (std::vector<std::string>{"Invalid ZEL Command type: \"\" for command with id: \"\", params: \"\", path: \"\""}));
}

TEST_F(ExecutorTest, ALaunchSplitsItsArgumentsAndPutsInTheLinkedApplicationsProcessId) {
  // Two applications, one with a process id and one whose last_pid is 0, which counts as having
  // none.
  Exec("insert into applications (id, name, user_id, last_pid) values (5, 'Game', 1, 812), (6, 'Idle', 1, 0)");
  struct Row {
    std::string params;
    std::int64_t app;
    std::vector<std::string> args;
  };
  // The rows cover empty parameters, two blanks in a row, no linked application, a process id of
  // 0, a second "$PID" in one argument, and blanks at both ends. With 0 as the application or as
  // its process id, "$PID" stays in the text. " x " splits into three arguments, the outer two
  // empty.
  const Row rows[] = {
      {"", 5, {}},
      {"a  b pid=$PID", 5, {"a", "", "b", "pid=812"}},
      {"pid=$PID", 0, {"pid=$PID"}},
      {"pid=$PID", 6, {"pid=$PID"}},
      {"$PID:$PID", 5, {"812:$PID"}},
      {" x ", 5, {"", "x", ""}},
  };
  for (const Row& row : rows) {
    exec_.launches.clear();
    executor_->launchApp("/opt/game/run", row.params, row.app);
    // launchApp has finished the launch when it returns, so the list is read here without waiting
    // or locking.
    ASSERT_EQ(exec_.launches.size(), 1u) << row.params;
    EXPECT_EQ(exec_.launches[0].first, "/opt/game/run");
    EXPECT_EQ(exec_.launches[0].second, row.args) << row.params;
  }
  auto info = Lines(logger::Level::kInfo);
  // The quotes in the log line keep the empty second argument visible.
  EXPECT_NE(std::find(info.begin(), info.end(),
                      R"(Executing app launch with path: "/opt/game/run", and final args: []string{"a", "", "b", "pid=812"})"),
            info.end());
}

TEST_F(ExecutorTest, ALaunchThroughTheLoopRunsOnATaskOfItsOwn) {
  const std::int64_t id = Command("launch", "launch_application", "one two", "/bin/tool");
  executor_->Start();
  ASSERT_TRUE(channel_.Send({id, Mouse()}));
  // Polls for up to 500 * 10 ms = 5 s. The inner block gives the lock back before the sleep, or
  // the launching thread could hardly get in to add its entry.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(exec_.mu);
      if (!exec_.launches.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(exec_.mu);
  ASSERT_EQ(exec_.launches.size(), 1u);
  EXPECT_EQ(exec_.launches[0].second, (std::vector<std::string>{"one", "two"}));
}

TEST_F(ExecutorTest, DeployConfigsSwitchesOnlyToConfigurationsThatStillExist) {
  Exec("update devices set connected_product_id = product_id where id = 1");
  // The two ways for a configuration to be missing: "gone" has a row marked as deleted, and
  // "nothing" has no row.
  Exec("insert into configurations (id, device_id, user_id, name, is_deleted) values "
       "('a', 1, 1, 'A', 0), ('gone', 1, 1, 'Gone', 1)");
  executor_->deployConfigs(R"({"configIds":["a","gone","nothing"]})");
  ASSERT_EQ(outgoing_->events().size(), 1u);
  EXPECT_EQ(outgoing_->events()[0].Message(), R"({"event":"switchConfig","data":{"configId":"a","deviceId":1}})");
  EXPECT_EQ(Count("select last_deployed from configurations where id = 'a'"), 1);
  auto info = Lines(logger::Level::kInfo);
  for (const char* id : {"a", "gone", "nothing"}) {
    // The line is logged for all three ids, so it shows that an id was tried and not that its
    // configuration was deployed.
    EXPECT_NE(std::find(info.begin(), info.end(), std::string("deploying config ID ") + id), info.end()) << id;
  }
  // An empty list only logs; parameters that do not parse stop at debug level.
  outgoing_->Clear();
  executor_->deployConfigs(R"({"configIds":[]})");
  executor_->deployConfigs("{");
  EXPECT_TRUE(outgoing_->events().empty());
  // rfind with position 0 tests for a prefix; the rest of the line is the parser's own wording.
  EXPECT_EQ(Lines(logger::Level::kDebug).back().rfind("Unmarshaling params failed in deployConfigs with error :", 0),
            0u);
}

// ---- Text macros -------------------------------------------------------------

TEST_F(ExecutorTest, TextMacrosPasteTheTextBetweenTheirKeys) {
  struct Row {
    const char* params;
    const char* played;
  };
  // Each macro is pre-text keys, delay, Ctrl+V (E0 and 19), delay, post-text keys. In the first
  // row both key lists are empty and leave just their w20, and the delay of 7 shows twice as w7.
  // The second row has no delay and gets w0; its keys 227 and 6 go down in that order and come up
  // in reverse. In the third row the unknown type "other" is played as a mouse button, like
  // "mouseButton".
  const Row rows[] = {
      {R"({"text":"hunter2","delay":7})", "272166913: w20 w7 +E0 +19 w20 -19 -E0 w7 w20"},
      {R"({"text":"hunter2","preTextEvents":[{"type":"key","code":227},{"type":"key","code":6}]})",
       "272166913: +E3 +06 w20 -06 -E3 w0 +E0 +19 w20 -19 -E0 w0 w20"},
      {R"({"text":"hunter2","delay":5,"postTextEvents":[{"type":"mouseButton","code":1},{"type":"other","code":2}]})",
       "272166913: w20 w5 +E0 +19 w20 -19 -E0 w5 b+01 b+02 w20 b-02 b-01"},
  };
  for (const Row& row : rows) {
    handler_->Clear();
    clipboard_.text.clear();
    executor_->textMacro(Mouse(), row.params);
    EXPECT_EQ(clipboard_.text, "hunter2") << row.params;
    EXPECT_EQ(handler_->calls(), std::vector<std::string>{row.played}) << row.params;
  }
  // The text itself is never logged.
  for (const auto& r : log_->records()) EXPECT_EQ(r.message.find("hunter2"), std::string::npos) << r.message;
  auto info = Lines(logger::Level::kInfo);
  // The text appears as its length, 7 bytes for "hunter2". This is the line of the first row,
  // whose delay of 7 is printed as 0x7.
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "params: binding_execution.textMacroParams{Text:(7 bytes), Delay:0x7, "
                      "PreTextEvents:[]binding_execution.prePostKeycodes{}, "
                      "PostTextEvents:[]binding_execution.prePostKeycodes{}}\n"),
            info.end());
}

TEST_F(ExecutorTest, TextMacrosThatCannotRun) {
  // Three failures in the order in which textMacro meets them: no device, a delay that is not a
  // number, and a clipboard that refuses the text.
  executor_->textMacro(std::nullopt, R"({"text":"secret"})");
  executor_->textMacro(Mouse(), R"({"text":"secret","delay":"soon"})");
  clipboard_.answer = base::Error("AddTextToPasteboard failed: no tool");
  executor_->textMacro(Mouse(), R"({"text":"secret"})");
  // A failed copy must stop the macro: pressing Ctrl+V anyway would paste whatever the clipboard
  // held before.
  EXPECT_TRUE(handler_->calls().empty());
  // The parameters that do not parse are logged by size, here 32 bytes, because they may hold the
  // user's text.
  EXPECT_EQ(Lines(logger::Level::kError),
            (std::vector<std::string>{"Text macro not triggered by device, aborting",
                                      "Error unmarshaling text macro data from string: (32 bytes)",
                                      "Error copying text to system clipboard: AddTextToPasteboard failed: no tool"}));
}

TEST_F(ExecutorTest, GameEventsAreDispatchedWithTheirValueAsAFrame) {
  executor_->dispatchGameEvent(R"({"game":"MY_GAME","event":"HEALTH","value":42})");
  // "game" is a number here, so parsing fails and nothing is dispatched; the single entry in
  // games_ is from the first call.
  executor_->dispatchGameEvent(R"({"game":7})");
  ASSERT_EQ(games_.size(), 1u);
  EXPECT_EQ(games_[0].rfind("MY_GAME HEALTH ", 0), 0u) << games_[0];
  // Looks for the value somewhere in the printed frame, without fixing the layout of the frame.
  EXPECT_NE(games_[0].find("42"), std::string::npos) << games_[0];
  EXPECT_EQ(Lines(logger::Level::kError),
            (std::vector<std::string>{R"(Error unmarshaling game event param data from string: {"game":7})"}));
}

// ---- Cooldown timers -------------------------------------------------------------

std::string Codes(std::vector<int> head) {
  // Writes the code list as the device settings carry it: 256 entries, with zeros after the given
  // ones. For {4, 5, 255} that is 4, 5, 255 and 253 zeros. The 255 that ends the used part is not
  // added here; the caller passes it.
  std::string list;
  for (int i = 0; i < 256; ++i) {
    if (i) list += ',';
    list += std::to_string(i < static_cast<int>(head.size()) ? head[i] : 0);
  }
  return list;
}

TEST_F(ExecutorTest, ACooldownColoursItsKeysAndIgnoresPressesUntilItEnds) {
  const std::string params =
      R"({"readyColor":{"r":0,"g":255,"b":0},"cooldownColor":{"r":0,"g":0,"b":255},"ms":150,"codes":[4,5]})";
  // The cooldown colour is written and the id marked before this returns; the ready colour follows
  // from the timer task after 150 ms.
  executor_->cooldownTimer(Mouse(), params, "cool-1");
  EXPECT_TRUE(executor_->IsCoolingDown("cool-1"));
  executor_->cooldownTimer(Mouse(), params, "cool-1");  // ignored
  executor_->WaitForTasks();
  EXPECT_FALSE(executor_->IsCoolingDown("cool-1"));
  // Two writes, not four: the second press left no trace, neither at once nor when the timer ran
  // out.
  EXPECT_EQ(Writes(), (std::vector<std::string>{
                          "272166913: {\"keys_direct_write\": {\"red\":0,\"green\":0,\"blue\":255,\"codes\":[" +
                              Codes({4, 5, 255}) + "]}}",
                          "272166913: {\"keys_direct_write\": {\"red\":0,\"green\":255,\"blue\":0,\"codes\":[" +
                              Codes({4, 5, 255}) + "]}}",
                      }));
}

TEST_F(ExecutorTest, CooldownEdgeCases) {
  struct Row {
    const char* what;
    std::optional<::device::driver::DeviceInfo> device;
    std::string params;
    bool directWrite;
    std::vector<std::string> writes;
    std::vector<std::string> errors;
    // How often the message about missing direct write support is expected: 2 in that row, one for
    // the cooldown colour and one for the ready colour.
    std::size_t unsupportedLines;
  };
  ::device::driver::DeviceInfo unknown = Mouse();
  // 0xBEEF is the 48879 in the expected error. No device row has this product id.
  unknown.ProductId = 0xBEEF;
  // 300 codes against a limit of 256: the list is cut and full, which leaves no room for the
  // closing 255.
  std::vector<int> many(300, 7);
  std::string manyCodes;
  for (std::size_t i = 0; i < many.size(); ++i) manyCodes += (i ? "," : "") + std::to_string(many[i]);
  // The codes come either as a number list or as base64 text: "BAU=" decodes to the bytes 4 and 5,
  // "BA==" to 4 alone, and the "@" in "B@U=" is outside the alphabet. Colours left out are black.
  // With "ms" 0 both colours are still written, one right after the other. A colour part of 256
  // does not fit a byte, so the whole text is refused and nothing is written.
  const Row rows[] = {
      {"no device", std::nullopt, R"({"ms":0})", true, {}, {"Cooldown timer not triggered by device, aborting"}, 0},
      {"ms 0, base64 codes", Mouse(), R"({"readyColor":{"r":1,"g":2,"b":3},"ms":0,"codes":"BAU="})", true,
       {"272166913: {\"keys_direct_write\": {\"red\":0,\"green\":0,\"blue\":0,\"codes\":[" + Codes({4, 5, 255}) + "]}}",
        "272166913: {\"keys_direct_write\": {\"red\":1,\"green\":2,\"blue\":3,\"codes\":[" + Codes({4, 5, 255}) + "]}}"},
       {},
       0},
      {"no row for the product id", unknown, R"({"ms":0,"codes":[4]})", true, {},
       {"Error getting device from product id: 48879"}, 0},
      {"no direct write", Mouse(), R"({"ms":0,"codes":[4]})", false, {}, {}, 2},
      {"codes that are not base64", Mouse(), R"({"ms":0,"codes":"B@U="})", true, {},
       {R"(Error unmarshaling cooldown timer data from string: {"ms":0,"codes":"B@U="})"}, 0},
      {"one base64 code", Mouse(), R"({"ms":0,"codes":"BA=="})", true,
       {"272166913: {\"keys_direct_write\": {\"red\":0,\"green\":0,\"blue\":0,\"codes\":[" + Codes({4, 255}) + "]}}",
        "272166913: {\"keys_direct_write\": {\"red\":0,\"green\":0,\"blue\":0,\"codes\":[" + Codes({4, 255}) + "]}}"},
       {},
       0},
      {"a colour out of range", Mouse(), R"({"cooldownColor":{"r":256},"ms":0})", true, {},
       {R"(Error unmarshaling cooldown timer data from string: {"cooldownColor":{"r":256},"ms":0})"}, 0},
      {"more than 256 codes", Mouse(), R"({"ms":0,"codes":[)" + manyCodes + "]}", true,
       {"272166913: {\"keys_direct_write\": {\"red\":0,\"green\":0,\"blue\":0,\"codes\":[" + Codes(std::vector<int>(256, 7)) +
            "]}}",
        "272166913: {\"keys_direct_write\": {\"red\":0,\"green\":0,\"blue\":0,\"codes\":[" + Codes(std::vector<int>(256, 7)) +
            "]}}"},
       {},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClearWrites();
    // Cleared for each row, so that the error and message counts below belong to this row alone.
    log_->Clear();
    directWrite_ = row.directWrite;
    // The row's name doubles as the command id, so no row can be ignored because of another row's
    // cooldown.
    executor_->cooldownTimer(row.device, row.params, row.what);
    executor_->WaitForTasks();
    EXPECT_FALSE(executor_->IsCoolingDown(row.what));
    EXPECT_EQ(Writes(), row.writes);
    EXPECT_EQ(Lines(logger::Level::kError), row.errors);
    auto info = Lines(logger::Level::kInfo);
    EXPECT_EQ(static_cast<std::size_t>(std::count(
                  info.begin(), info.end(),
                  "Device with ID 1 does not yet support direct write integration through command bindings")),
              row.unsupportedLines);
  }
}

TEST_F(ExecutorTest, ACooldownWithoutARowStillIgnoresPressesForItsTime) {
  ::device::driver::DeviceInfo unknown = Mouse();
  unknown.ProductId = 0xBEEF;
  executor_->cooldownTimer(unknown, R"({"ms":200})", "c");
  // The cooldown is kept by command id, so it holds even though the device lookup failed and there
  // was nothing to colour.
  EXPECT_TRUE(executor_->IsCoolingDown("c"));
  executor_->WaitForTasks();
  EXPECT_FALSE(executor_->IsCoolingDown("c"));
  EXPECT_TRUE(Writes().empty());
}

TEST_F(ExecutorTest, ShutDownEndsRunningCooldownsWithoutTheirReadyColour) {
  executor_->cooldownTimer(Mouse(), R"({"ms":60000,"codes":[4]})", "long");
  // The one write so far is the cooldown colour.
  ASSERT_EQ(Writes().size(), 1u);
  auto start = std::chrono::steady_clock::now();
  executor_->Shutdown();
  // The timer had a minute to go. A limit of 5 s shows that Shutdown woke it, and leaves room for
  // a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Still one write: a timer woken by the shutdown ends without the ready colour.
  EXPECT_EQ(Writes().size(), 1u);
  // A record posted afterwards is dropped.
  EXPECT_FALSE(channel_.Send({1, Mouse()}));
}

// ---- Recording ------------------------------------------------------------------

DeviceEvent Key(std::uint16_t code, std::uint32_t data, std::uint32_t ts) { return {2, 1, code, data, ts}; }

TEST_F(ExecutorTest, TwoTogglesRecordAndSaveOneMacroNamedForTheWindowInFront) {
  title_ = "Terminal";
  executor_->recordMacroToggle(R"({"device_id":1,"hid":-1})");
  EXPECT_TRUE(executor_->IsRecording());
  // Set by the startRecording double, so this shows that the toggle really reached the recorder.
  ASSERT_TRUE(onEvent_);
  EXPECT_TRUE(onEvent_(Key(4, 1, 10)).ok());
  EXPECT_TRUE(onEvent_({4, 0, 0, 15, 0}).ok());
  EXPECT_TRUE(onEvent_(Key(4, 0, 25)).ok());
  executor_->recordMacroToggle(R"({"device_id":1,"hid":-1})");
  EXPECT_FALSE(executor_->IsRecording());
  // 120 is kRecordingTimeoutSeconds. The second toggle stops the recorder; it does not start
  // another recording.
  EXPECT_EQ(Recorder(), (std::vector<std::string>{"start 120", "stop"}));
  EXPECT_EQ(Text("select name from macros where is_new = 1"), "Terminal 03-03 14-05-09");
  EXPECT_EQ(Text("select events from macros where is_new = 1"),
            R"([{"type":2,"page":1,"code":4,"extraData":1,"timestamp":10},)"
            R"({"type":4,"page":0,"code":0,"extraData":15,"timestamp":0},)"
            R"({"type":2,"page":1,"code":4,"extraData":0,"timestamp":25}])");
  EXPECT_EQ(Text("select recording_options from macros where is_new = 1"), R"({"delay":15,"delayState":0})");
  // The time-out after the stop finds nothing to do; a third toggle starts anew.
  EXPECT_TRUE(onStop_().ok());
  // The late time-out found no recording, so it neither failed nor saved the macro a second time.
  EXPECT_EQ(Count("select count(*) from macros"), 1);
  // An empty title makes the next name begin with "Macro".
  title_.clear();
  executor_->recordMacroToggle(R"({"device_id":1,"hid":-1})");
  EXPECT_TRUE(onEvent_(Key(5, 1, 1)).ok());
  // This recording ends through the time-out callback instead of a toggle, and is saved in the
  // same way.
  EXPECT_TRUE(onStop_().ok());
  // Found by its key code, since two macros exist by now.
  EXPECT_EQ(Text("select name from macros where events like '%\"code\":5,%'"), "Macro 03-03 14-05-09");
}

TEST_F(ExecutorTest, TheLimitSavesTheRecordedEventsWithTheReleasesOfHeldKeys) {
  // The limit of 250 counts the releases still owed. With 247 events recorded and keys 4, 5 and 6
  // held, 247 + 3 = 250, so the next event ends the recording. The three releases are then added,
  // and the saved macro has no key stuck down.
  executor_->recordMacroToggle(R"({"device_id":1,"hid":-1})");
  // Three keys held, then 244 more events: 247 recorded.
  for (std::uint16_t k : {4, 5, 6}) ASSERT_TRUE(onEvent_(Key(k, 1, k)).ok());
  for (int i = 0; i < 244; ++i) ASSERT_TRUE(onEvent_({4, 0, 0, 1, 0}).ok());
  // Still recording at 247 events: it takes one more event to trigger the stop.
  ASSERT_TRUE(executor_->IsRecording());
  ASSERT_TRUE(onEvent_(Key(7, 1, 999)).ok());  // not recorded: the limit
  EXPECT_FALSE(executor_->IsRecording());
  auto events = ::device::unmarshalMacroEvents(Text("select events from macros"));
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events.value.size(), 250u);
  // Key 7 was never recorded, so it gets no release either.
  EXPECT_EQ(EventText(std::vector<DeviceEvent>(events.value.end() - 3, events.value.end())), "-04 -05 -06");
  // The last recorded event was a delay with timestamp 0. Had the refused press counted, this
  // would be 999.
  EXPECT_EQ(events.value.back().Timestamp, 0u);  // the last recorded event's
}

TEST_F(ExecutorTest, RecordingShowsItselfOnTheDevice) {
  // Gives device 1 a connected product id, the number that the writes below are addressed to.
  Exec("update devices set connected_product_id = product_id where id = 1");
  // "hid" 300 blinks key 44.
  executor_->recordMacroToggle(R"({"device_id":1,"hid":300})");
  EXPECT_TRUE(onStop_().ok());  // nothing recorded: nothing saved
  // The key code is a single byte, so 300 becomes 300 - 256 = 44. The blink is switched on at the
  // start and off at the stop, even though nothing was recorded.
  EXPECT_EQ(Writes(), (std::vector<std::string>{R"(272166913: {"set_key_blink": {"code":44,"blinkEnable":1}})",
                                                R"(272166913: {"set_key_blink": {"code":44,"blinkEnable":0}})"}));
  EXPECT_EQ(Count("select count(*) from macros"), 0);

  // "hid" 0: the whole device red, dark, red, ... then the reset.
  ClearWrites();
  executor_->recordMacroToggle(R"({"device_id":1,"hid":0})");
  // With a period of 30 ms the colours change at about 0, 30, 60 and 90 ms.
  std::this_thread::sleep_for(100ms);
  executor_->recordMacroToggle(R"({"device_id":1,"hid":0})");
  // The toggle only tells the blink task to end; the reset is sure to be in the list once that
  // task is done.
  executor_->WaitForTasks();
  auto writes = Writes();
  // Three is the least that shows the pattern: red, dark, reset. The exact number depends on how
  // the threads are scheduled.
  ASSERT_GE(writes.size(), 3u);
  const std::string red = R"(272166913: {"write_all_illumination":{"red":255,"green":0,"blue":0}})";
  const std::string dark = R"(272166913: {"write_all_illumination":{"red":0,"green":0,"blue":0}})";
  // Stops before the last entry, which is the reset, and expects red at even places and dark at
  // odd ones.
  for (std::size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i], i % 2 == 0 ? red : dark) << i;
  EXPECT_EQ(writes.back(), R"(272166913: {"reset_all_illumination":{}})");

  // A key without blink support shows nothing; an unknown device starts nothing.
  ClearWrites();
  // Switches off the blink support that the executor asks for before it writes to a key.
  keyBlink_ = false;
  executor_->recordMacroToggle(R"({"device_id":1,"hid":30})");
  EXPECT_TRUE(onStop_().ok());
  EXPECT_TRUE(Writes().empty());
  executor_->recordMacroToggle(R"({"device_id":99,"hid":0})");
  EXPECT_FALSE(executor_->IsRecording());
  // The log gives the device id in hexadecimal: 99 is 63.
  EXPECT_EQ(Lines(logger::Level::kError).back(), "Error getting device info for deviceId 63: deviceFrom: Device not found");
}

TEST_F(ExecutorTest, ShutDownEndsTheBlinkWithTheReset) {
  Exec("update devices set connected_product_id = product_id where id = 1");
  executor_->recordMacroToggle(R"({"device_id":1,"hid":0})");
  executor_->Shutdown();
  auto writes = Writes();
  ASSERT_FALSE(writes.empty());
  // The reset must come last even at shut-down, or the device would be left red or dark.
  EXPECT_EQ(writes.back(), R"(272166913: {"reset_all_illumination":{}})");
}

// With the device runtime's own recorder: the limit is reached inside the
// recorder's event callback, which then stops the recorder from its own
// task and saves the macro.
TEST_F(ExecutorTest, TheRealRecorderStopsFromItsOwnCallbackAtTheLimit) {
  c_.startRecording = models::macro::StartRecording;
  c_.stopRecording = models::macro::StopRecording;
  // The first executor holds its own copy of the old collaborators, so a new one is needed for the
  // real recorder to take effect.
  executor_ = std::make_unique<Executor>(c_, channel_);
  executor_->recordMacroToggle(R"({"device_id":1,"hid":-1})");
  // Asks the recorder itself, since the recorder_ list of the double stays empty in this test.
  ASSERT_TRUE(::device::support::IsRecording());
  // Each input after the first comes with the pause before it: 200 inputs
  // are 399 events for the limit of 250.
  for (std::uint32_t i = 0; i < 200; ++i) ::device::support::FeedRecorder(Key(4, (i + 1) % 2, 10 * (i + 1)));
  // The recording is saved on the recorder's task.
  for (int i = 0; i < 500 && Count("select count(*) from macros") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(executor_->IsRecording());
  // The recorder has stopped too, although the stop was asked for from inside its own callback.
  EXPECT_FALSE(::device::support::IsRecording());
  ASSERT_EQ(Count("select count(*) from macros"), 1);
  auto events = ::device::unmarshalMacroEvents(Text("select events from macros"));
  ASSERT_TRUE(events.ok());
  // The inputs after the limit have no effect: 250 of the possible 399 events are saved.
  EXPECT_EQ(events.value.size(), 250u);
}

// The stop step reached at once from a toggle, the recorder's time-out and
// the limit inside the event callback saves each recording once.
TEST_F(ExecutorTest, StopsThatMeetSaveTheRecordingOnce) {
  // Which of the three stops comes first is up to the scheduler, so the race is run 20 times to
  // meet different orders.
  for (int round = 0; round < 20; ++round) {
    executor_->recordMacroToggle(R"({"device_id":1,"hid":-1})");
    // 249 delays with no key held stay just under the limit of 250, so the two presses sent by the
    // `limit` thread can reach it.
    for (int i = 0; i < 249; ++i) ASSERT_TRUE(onEvent_({4, 0, 0, 1, 0}).ok());
    // The threads use copies of the callbacks, so they do not depend on the fixture's fields while
    // they run.
    auto onEvent = onEvent_;
    auto onStop = onStop_;
    std::thread limit([&] {
      (void)onEvent(Key(4, 1, 1));
      (void)onEvent(Key(4, 1, 2));
    });
    std::thread timeout([&] { (void)onStop(); });
    (void)executor_->stopRecording();
    limit.join();
    timeout.join();
    EXPECT_FALSE(executor_->IsRecording());
    // One more macro per round, whoever won. The number of events in it is not checked, because it
    // depends on which stop came first.
    EXPECT_EQ(Count("select count(*) from macros"), round + 1);
  }
}

}  // namespace
}  // namespace utils::commandbindings::binding_execution

/*
 * Checks the macro driver from outside: reports and macro records go in, and the events reaching
 * the sink, the posted command results and state snapshots are compared with what is expected.
 * Table rows run text scripts through the simulator's harness, which prints call statuses and
 * events in one stream, so their order is checked too. DriverTest builds a driver by hand with a
 * simulated clock and a deferred thread factory, and its tests move playback on by calling Tick().
 * The last two tests use real threads: one checks that an idle playback thread stops sleeping in a
 * loop, the other makes reports, playback and user calls overlap.
 */
#include "kext/zel_hid_event_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kext/kx/standard_descriptors.h"
#include "kext/macro_record/macro_record.h"
#include "kext/sim/harness.h"
#include "kext/sim/engine_classes.h"
#include "kext/vd_keyboard.h"
#include "kext/zel_user_client.h"

namespace kext {
namespace {

namespace mr = macro_record;
namespace rf = report_forms;

// The macro driver itself (no keyboard report handling) on any interface,
// for the pointer and wheel paths.
base::Result<sim::Instance> MakeMacroDriver(const sim::Environment& environment) {
  return sim::MakeEngineInstance(kx::Ref<ZELHIDEventDriver>::Adopt(new ZELHIDEventDriver()), environment);
}

// Uses EXPECT_TRUE because the ASSERT macros need a function returning void; a failed start is
// therefore reported, but the client is still returned. Each caller terminates its client when
// done with it.
kx::Ref<ZELUserClient> Connect(ZELHIDEventDriver* driver) {
  kx::Ref<ZELUserClient> client = ZELUserClient::Create();
  EXPECT_TRUE(client->start(driver));
  return client;
}

// Copies the bytes into a vector, so the result owns its data and can be handed on as a temporary.
std::vector<std::uint8_t> Descriptor(std::string_view name) {
  std::span<const std::uint8_t> bytes = kx::StandardDescriptor(name);
  return {bytes.begin(), bytes.end()};
}

// One script and the exact text it must print. The name becomes part of a gtest test name, so it
// has to be unique and made of letters and digits.
struct ScriptCase {
  const char* name;
  const char* driverClass;  // "keyboard" (boot keyboard) or "macro" (8-byte mouse)
  std::string script;
  std::string expected;
};

// Boot keyboard reports.
const std::string kA = "report 00 00 04 00 00 00 00 00\n";
// No key down. After kA this is the release of key 4, which reaches the system as "key 7 4 0" even
// when the press was taken out as a trigger.
const std::string kNone = "report 00 00 00 00 00 00 00 00\n";
const std::string kMark = "call 0 1\n";  // prints "status 0x0": a time mark in the output
// Mouse reports: buttons, X, Y, two vendor bytes, wheel.
const std::string kWheelUp = "report 00 00 00 00 00 00 00 01\n";
// The wheel byte is signed: ff is -1, and shows up as "scroll -1 0 0" when no macro takes it.
const std::string kWheelDown = "report 00 00 00 00 00 00 00 ff\n";

// Ends every line with a newline, the last one too, because the harness output is compared as one
// whole string.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\n";
  return text;
}

// The harness writes statuses, input events and playback events to one stream, so a row also pins
// down when something happens: a status printed between two key events shows that the second had
// not yet been sent at that call.
class ScriptTest : public ::testing::TestWithParam<ScriptCase> {};

// Each row gets a harness of its own, so no macro, held key or clock state carries over from one
// row to the next.
TEST_P(ScriptTest, Output) {
  // The class names must be registered before Harness::Create is given one of them.
  sim::RegisterEngineClasses();
  sim::RegisterDriverClass("macro", MakeMacroDriver);
  const ScriptCase& row = GetParam();
  std::ostringstream out;
  // Compared through string_view, since == on two const char* would compare addresses instead of
  // text.
  bool mouse = std::string_view(row.driverClass) == "macro";
  auto harness = sim::Harness::Create(row.driverClass, Descriptor(mouse ? "mouse" : "boot-keyboard"), out);
  ASSERT_TRUE(harness.ok()) << harness.error.message();
  std::istringstream script(row.script);
  base::Error error = harness.value->RunScript(script);
  ASSERT_TRUE(error.ok()) << error.message();
  // The script is added to the failure message, as the output alone doesn't show which input led
  // to it.
  EXPECT_EQ(out.str(), row.expected) << row.script;
}

// The strings used here are defined above on purpose: globals in one source file are initialised
// in order, so a table placed before them would read unbuilt strings. A playing macro runs at most
// one step per tick. In the first row tick 1 sends "key 7 5 1", ticks 2 to 51 go to the 50 ms
// delay while the second mark prints, and tick 52 sends "key 7 5 0". Hence "delay 0" still costs a
// tick of its own, and in the toggle row each repeat step costs a silent one.
const ScriptCase kScriptCases[] = {
    {"DelayRunsByElapsedMilliseconds", "keyboard",
     "call 1 - macro trigger key 4 press; key 7 5 1; delay 50; key 7 5 0\n" + kA + "advance 1\n" + kMark +
         "advance 50\n" + kMark + "advance 1\n" + kNone,
     Lines({"status 0x0", "key 7 5 1", "status 0x0", "status 0x0", "key 7 5 0", "key 7 4 0"})},
    {"RepeatThreeTimes", "keyboard",
     "call 1 - macro trigger key 4 press mode 5; key 7 5 1; key 7 5 0; repeat 3\n" + kA + "advance 20\n" + kNone,
     Lines({"status 0x0", "key 7 5 1", "key 7 5 0", "key 7 5 1", "key 7 5 0", "key 7 5 1", "key 7 5 0",
            "key 7 4 0"})},
    {"RepeatOnceIsOnce", "keyboard",
     "call 1 - macro trigger key 4 press mode 5; key 7 5 1; key 7 5 0; repeat 1\n" + kA + "advance 20\n",
     Lines({"status 0x0", "key 7 5 1", "key 7 5 0"})},
    {"RepeatZeroIsOnce", "keyboard",
     "call 1 - macro trigger key 4 press mode 5; key 7 5 1; key 7 5 0; repeat 0\n" + kA + "advance 20\n",
     Lines({"status 0x0", "key 7 5 1", "key 7 5 0"})},
    {"DelayZeroPassesAtItsFirstTick", "keyboard",
     "call 13 - macro key 7 5 1; delay 0; key 7 6 1\nadvance 1\n" + kMark + "advance 1\n" + kMark + "advance 1\n",
     Lines({"status 0x0", "key 7 5 1", "status 0x0", "status 0x0", "key 7 6 1"})},
    {"KeyStepPageOneIsSentAsSeven", "keyboard", "call 13 - macro key 1 5 1; key 7 5 0; key 9 5 7\nadvance 5\n",
     Lines({"status 0x0", "key 7 5 1", "key 7 5 0", "key 9 5 7"})},
    {"ReplacementLeavesThePlayingCopy", "keyboard",
     "call 1 - macro trigger key 4 press; key 7 5 1; delay 10; key 7 5 0\n" + kA +
         "advance 1\ncall 1 - macro trigger key 4 press; key 7 6 1; key 7 6 0\nadvance 20\n" + kNone + kA +
         "advance 3\n" + kNone,
     Lines({"status 0x0", "key 7 5 1", "status 0x0", "key 7 5 0", "key 7 4 0", "key 7 6 1", "key 7 6 0",
            "key 7 4 0"})},
    {"SecondPressOfAPlayingMacroIsIgnored", "keyboard",
     "call 1 - macro trigger key 4 press; key 7 5 1; delay 10; key 7 5 0\n" + kA + "advance 1\n" + kNone + kA +
         "advance 20\n" + kNone,
     Lines({"status 0x0", "key 7 5 1", "key 7 4 0", "key 7 5 0", "key 7 4 0"})},
    {"ToggleStopsAtTheRepeatStepAndAThirdPressWithdraws", "keyboard",
     "call 1 - macro trigger key 4 press mode 10; key 7 5 1; key 7 5 0; repeat 0\n" + kA + kNone + "advance 4\n" +
         kA + kNone + kA + kNone + "advance 3\n" + kA + kNone + "advance 5\n" + kA + kNone + "advance 1\n",
     Lines({"status 0x0", "key 7 4 0", "key 7 5 1", "key 7 5 0", "key 7 5 1", "key 7 4 0", "key 7 4 0",
            "key 7 5 0", "key 7 5 1", "key 7 4 0", "key 7 5 0", "key 7 4 0", "key 7 5 1"})},
    {"PassThroughReachesTheSystemAndStartsACopyAtEveryPress", "keyboard",
     "call 1 - macro trigger key 4 press mode 11; key 7 5 1; key 7 5 0\n" + kA + kNone + kA + "advance 3\n" + kNone,
     Lines({"status 0x0", "key 7 4 1", "key 7 4 0", "key 7 4 1", "key 7 5 1", "key 7 5 1", "key 7 5 0",
            "key 7 5 0", "key 7 4 0"})},
    {"ConsumerPageTriggerNeverFiresAndKeepsItsKey", "keyboard",
     "call 1 - macro trigger key 4 press page 12; key 7 5 1\n" + kA + "advance 3\n" + kNone,
     Lines({"status 0x0", "key 7 4 1", "key 7 4 0"})},
    {"ReleaseTriggerFiresOnTheKeyUp", "keyboard",
     "call 1 - macro trigger key 4 release; key 7 5 1\n" + kA + "advance 2\n" + kNone + "advance 2\n",
     Lines({"status 0x0", "key 7 4 0", "key 7 5 1"})},
    {"KeyRemapHoldsWhileTheTriggerIsHeld", "keyboard",
     "call 1 - macro trigger key 4 press; key-remap 1 5\n" + kA + "advance 3\n" + kA + "advance 3\n" + kNone +
         "advance 1\n" + kMark + "advance 3\n",
     Lines({"status 0x0", "key 7 5 1", "key 7 4 0", "key 7 5 0", "status 0x0"})},
    {"ButtonRemapHoldsWhileTheKeyIsHeld", "keyboard",
     "call 1 - macro trigger key 4 press; button-remap 1\n" + kA + "advance 3\n" + kNone + "advance 3\n",
     Lines({"status 0x0", "pointer 0 0 1", "key 7 4 0", "pointer 0 0 0"})},
    {"ClearReleasesWhatRemapsHold", "keyboard",
     "call 1 - macro trigger key 4 press; key-remap 1 5\ncall 1 - macro trigger key 6 press; key-remap 12 233\n"
     "call 1 - macro trigger key 7 press; button-remap 2\nreport 00 00 04 06 07 00 00 00\nadvance 2\ncall 2 -\n"
     "advance 2\n" +
         kNone,
     Lines({"status 0x0", "status 0x0", "status 0x0", "key 7 5 1", "key 12 233 1", "pointer 0 0 2", "key 7 5 0",
            "key 12 233 0", "pointer 0 0 0", "status 0x0", "key 7 4 0", "key 7 6 0", "key 7 7 0"})},
    {"RestoreDefaultsReleasesAndForgets", "keyboard",
     "call 1 - macro trigger key 4 press; key-remap 1 5\n" + kA + "advance 1\ncall 9 -\n" + kNone + kA +
         "advance 2\n",
     Lines({"status 0x0", "key 7 5 1", "key 7 5 0", "status 0x0", "key 7 4 1"})},
    {"CommandStepPostsItsIdOnce", "keyboard",
     "call 11 -\ncall 1 - macro trigger key 4 press; command 42; key 7 5 1\n" + kA + "advance 5\n",
     Lines({"status 0x0", "status 0x0", "async 0x0 42", "key 7 5 1"})},
    {"CommandStepWithoutAClientIsSkipped", "keyboard",
     "call 11 -\ncall 12 -\ncall 13 - macro command 42; key 7 5 1\nadvance 5\n",
     Lines({"status 0x0", "status 0x0", "status 0x0", "key 7 5 1"})},
    {"UnknownStepTypesEndTheMacro", "keyboard",
     "call 13 - macro key 7 5 1; step 3 0 0 0; key 7 6 1\ncall 13 - macro step 9 0 0 0; key 7 7 1\nadvance 5\n",
     Lines({"status 0x0", "status 0x0", "key 7 5 1"})},
    {"ButtonAndScrollSteps", "keyboard", "call 13 - macro buttons 1 1; scroll -1; buttons 1 0\nadvance 4\n",
     Lines({"status 0x0", "pointer 0 0 1", "scroll -1 0 0", "pointer 0 0 0"})},
    {"WheelTriggerFiresOnItsValueOnly", "macro",
     "call 1 - macro trigger wheel 1; key 7 5 1; key 7 5 0\n" + kWheelDown + "advance 3\n" + kWheelUp +
         "advance 3\n",
     Lines({"status 0x0", "scroll -1 0 0", "scroll 0 0 0", "key 7 5 1", "key 7 5 0"})},
    {"WheelTriggerOnZeroNeverFires", "macro",
     "call 1 - macro trigger wheel 0; key 7 5 1\nreport 00 05 00 00 00 00 00 00\nadvance 3\n",
     Lines({"status 0x0", "pointer 5 0 0"})},
    {"WhileHeldUnderAWheelPlaysOnce", "macro",
     "call 1 - macro trigger wheel 1 mode 9; key 7 5 1; key 7 5 0; repeat 0\n" + kWheelUp + "advance 8\n",
     Lines({"status 0x0", "scroll 0 0 0", "key 7 5 1", "key 7 5 0"})},
    {"RemapsUnderAWheelClick", "macro",
     "call 1 - macro trigger wheel 1; key-remap 1 5\ncall 1 - macro trigger wheel -1 mode 10; key-remap 12 233\n"
     "call 1 - macro trigger wheel 2 mode 5; button-remap 4\n" +
         kWheelUp + "advance 3\n" + kWheelDown + "advance 3\nreport 00 00 00 00 00 00 00 02\nadvance 3\n",
     Lines({"status 0x0", "status 0x0", "status 0x0", "scroll 0 0 0", "key 7 5 1", "key 7 5 0", "scroll 0 0 0",
            "key 12 233 1", "key 12 233 0", "scroll 0 0 0", "pointer 0 0 4", "pointer 0 0 0"})},
    {"ButtonTriggerLeavesThePointerEventInEveryMode", "macro",
     "call 1 - macro trigger button 1 press mode 0; key 7 5 1\n"
     "call 1 - macro trigger button 2 press mode 11; key 7 6 1\n"
     "call 1 - macro trigger button 4 press mode 10; key 7 7 1\nreport 07 00 00 00 00 00 00 00\nadvance 2\n",
     Lines({"status 0x0", "status 0x0", "status 0x0", "pointer 0 0 0", "key 7 5 1", "key 7 6 1", "key 7 7 1"})},
};

// Uses the row's name as the test suffix, so a failure names the behaviour instead of an index.
INSTANTIATE_TEST_SUITE_P(Engine, ScriptTest, ::testing::ValuesIn(kScriptCases),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

// A driver made by hand, played by hand.
class DriverTest : public ::testing::Test {
 protected:
  // Sink, clock and thread factory are set before init(), because init() starts the playback
  // thread and needs them by then. With initialise false the driver is started but not ready,
  // which is the state before the defaults are restored.
  template <typename Driver>
  kx::Ref<Driver> Make(std::string_view descriptor, bool initialise = true) {
    auto driver = kx::Ref<Driver>::Adopt(new Driver());
    driver->setEventSink(&sink_);
    driver->setClock(&clock_);
    driver->setThreadFactory(&threads_);
    if (initialise) {
      EXPECT_TRUE(driver->init());
    }
    // Kept in the fixture so that the interface outlives this function; the driver goes on using
    // it for the rest of the test.
    interface_ = kx::HidInterface::Create(Descriptor(descriptor));
    EXPECT_TRUE(driver->start(interface_.get()));
    return driver;
  }
  // Stands in for the playback thread's loop. The clock moves first because delay steps count
  // elapsed milliseconds, not calls to Tick().
  void Ticks(ZELHIDEventDriver& driver, int count) {
    for (int i = 0; i < count; ++i) {
      clock_.AdvanceMilliseconds(1);
      driver.Tick();
    }
  }
  // Takes a macro built field by field, for tests that set the step count themselves.
  static std::vector<std::uint8_t> Record(const mr::ZELMacro& macro) {
    mr::RecordBytes bytes = mr::Encode(macro);
    return {bytes.begin(), bytes.end()};
  }
  // A text that doesn't parse fails the test here with the parser's message, though the helper
  // still goes on to encode the value.
  static std::vector<std::uint8_t> Record(std::string_view text) {
    base::Result<mr::ZELMacro> macro = mr::FromText(text);
    EXPECT_TRUE(macro.ok()) << macro.error.message();
    return Record(macro.value);
  }
  // Enters where the hardware's reports do, so edge sets, trigger filtering and dispatch all run
  // as they would for a real key press.
  void Report(ZELHIDEventDriver& driver, std::vector<std::uint8_t> bytes) {
    driver.handleInterruptReport(clock_.AbsoluteTime(), bytes, kx::ReportType::kInput, 0);
  }

  // The driver gets plain pointers to these and may send events as late as its own release. Tests
  // keep the driver in a local variable, which goes away before the fixture's members do.
  kx::SimClock clock_;
  kx::RecordingSink sink_;
  kx::DeferredThreadFactory threads_;
  kx::Ref<kx::HidInterface> interface_;
};

// The first step is filled in but stepCount keeps its default, so the count decides what plays,
// not the contents of the steps. The macro does enter the playing list and is freed by the next
// walk.
TEST_F(DriverTest, StepCountZeroIsRemovedAtTheNextTickWithoutEvents) {
  auto driver = Make<VDKeyboard>("boot-keyboard");
  mr::ZELMacro macro;
  macro.steps[0] = {mr::kStepKey, 7, 5, 1};
  driver->playMacro(Record(macro));
  ASSERT_EQ(driver->TakeSnapshot().playing.size(), 1u);
  Ticks(*driver, 1);
  EXPECT_TRUE(driver->TakeSnapshot().playing.empty());
  EXPECT_TRUE(sink_.Take().empty());
  EXPECT_FALSE(driver->Tick());  // nothing plays: the tick does nothing
}

// A count beyond the step array would make playback read past its end, so both the installed and
// the playing copy must hold at most kMaxSteps. The last value, 0xFFFFFFFF, also catches a limit
// check done in signed arithmetic, where it would pass as -1.
TEST_F(DriverTest, StepCountsPastTheRecordAreHeldToItsSteps) {
  auto driver = Make<VDKeyboard>("boot-keyboard");
  mr::ZELMacro macro;
  macro.trigger = mr::MakeTrigger(mr::kTriggerKey, 7, 4, 0, 1);
  // Every step is a key step, so each one played leaves exactly one event and the event count
  // equals the number of steps run. Codes go from 4 to 23 and start over, with the value
  // alternating between 0 and 1.
  for (std::size_t i = 0; i < mr::kMaxSteps; ++i) {
    macro.steps[i] = {mr::kStepKey, 7, static_cast<std::uint16_t>(4 + i % 20), static_cast<std::uint32_t>(i % 2)};
  }
  // The trigger is the same in each round, so addMacro replaces the earlier macro and the
  // installed list stays at one entry.
  for (std::uint32_t count : {257u, 1000u, 0xFFFFFFFFu}) {
    macro.stepCount = count;
    driver->addMacro(Record(macro));
    ASSERT_EQ(driver->TakeSnapshot().installed.size(), 1u);
    EXPECT_EQ(driver->TakeSnapshot().installed[0].stepCount, mr::kMaxSteps) << count;
    driver->playMacro(Record(macro));
    ASSERT_EQ(driver->TakeSnapshot().playing.size(), 1u);
    EXPECT_EQ(driver->TakeSnapshot().playing[0].stepCount, mr::kMaxSteps);
    // One tick per step sends everything; the macro is still in the list then, and the extra tick
    // below finds no step left and frees it.
    Ticks(*driver, static_cast<int>(mr::kMaxSteps));
    EXPECT_EQ(sink_.Take().size(), mr::kMaxSteps);
    Ticks(*driver, 1);
    EXPECT_TRUE(driver->TakeSnapshot().playing.empty());
  }
}

// Four full records leave three nodes: the second replaces the first because their triggers match,
// while both pass-through (mode 11) records are added. Node 0 must then hold the second record's
// two steps, starting with code 6.
TEST_F(DriverTest, ReplacingAnInstalledMacroKeepsOneNodeAndRecordsOfOtherSizesAreIgnored) {
  auto driver = Make<VDKeyboard>("boot-keyboard");
  driver->addMacro(Record("trigger key 4 press; key 7 5 1"));
  driver->addMacro(Record("trigger key 4 press; key 7 6 1; key 7 6 0"));
  driver->addMacro(Record("trigger key 4 press mode 11; key 7 7 1"));
  driver->addMacro(Record("trigger key 4 press mode 11; key 7 7 1"));  // pass-through: never found, so added
  std::vector<std::uint8_t> shortRecord = Record("trigger key 9 press; key 7 5 1");
  // One byte short of a full record, so neither installing nor playing it may have any effect.
  shortRecord.pop_back();
  driver->addMacro(shortRecord);
  driver->playMacro(shortRecord);
  ZELHIDEventDriver::Snapshot snapshot = driver->TakeSnapshot();
  ASSERT_EQ(snapshot.installed.size(), 3u);
  EXPECT_EQ(snapshot.installed[0].stepCount, 2u);
  EXPECT_EQ(snapshot.installed[0].steps[0].code, 6);
  EXPECT_TRUE(snapshot.playing.empty());
}

// No tick runs in this test, so the playing copy never reaches its repeat step, where a stop
// request would take effect. Press 1 starts it, press 2 asks it to stop, press 3 withdraws that
// and press 4 asks again: false, true, false, true.
TEST_F(DriverTest, ToggleFlipsTheStopRequestOfThePlayingCopy) {
  auto driver = Make<VDKeyboard>("boot-keyboard");
  driver->addMacro(Record("trigger key 4 press mode 10; delay 1000; repeat 0"));
  const std::vector<std::uint8_t> a = {0, 0, 4, 0, 0, 0, 0, 0}, none(8, 0);
  std::vector<bool> requests;
  for (int press = 0; press < 4; ++press) {
    Report(*driver, a);
    // The key has to come up between presses; a repeated identical report would leave it held and
    // give no new press edge.
    Report(*driver, none);
    ZELHIDEventDriver::Snapshot snapshot = driver->TakeSnapshot();
    ASSERT_EQ(snapshot.playing.size(), 1u);
    requests.push_back(snapshot.playing[0].stopRequested);
  }
  EXPECT_EQ(requests, (std::vector<bool>{false, true, false, true}));
}

// Calls report success although they do nothing, so the test looks at the lists instead of the
// status. The key press goes through unfiltered, and the edge sets stay empty.
TEST_F(DriverTest, BeforeTheDefaultsAreRestoredEverythingPassesAndNothingInstalls) {
  auto driver = Make<VDKeyboard>("boot-keyboard", /*initialise=*/false);
  EXPECT_FALSE(driver->driverReady());
  EXPECT_EQ(driver->addMacro(Record("trigger key 4 press; key 7 5 1")), kx::kStatusSuccess);
  EXPECT_EQ(driver->playMacro(Record("key 7 5 1")), kx::kStatusSuccess);
  EXPECT_TRUE(driver->TakeSnapshot().installed.empty());
  EXPECT_TRUE(driver->TakeSnapshot().playing.empty());
  Report(*driver, {0, 0, 4, 0, 0, 0, 0, 0});
  EXPECT_EQ(sink_.TakeLines(), std::vector<std::string>{"key 7 4 1"});
  EXPECT_TRUE(rf::IsExtKeyboardReportEmpty(driver->TakeSnapshot().keysPressed));
}

// If the driver went away without sending the key up, the system would be left with key 5 held
// down and nothing to release it.
TEST_F(DriverTest, FreeingTheDriverReleasesWhatRemapsHold) {
  auto driver = Make<VDKeyboard>("boot-keyboard");
  driver->addMacro(Record("trigger key 4 press; key-remap 1 5"));
  Report(*driver, {0, 0, 4, 0, 0, 0, 0, 0});
  Ticks(*driver, 2);
  EXPECT_EQ(sink_.TakeLines(), std::vector<std::string>{"key 7 5 1"});
  // Drops the test's reference; the release must be in the sink by the time this returns, since no
  // tick follows.
  driver = nullptr;
  EXPECT_EQ(sink_.TakeLines(), std::vector<std::string>{"key 7 5 0"});
}

// The id 4000000000 doesn't fit a signed 32-bit integer, so it also shows that the id arrives
// unsigned and unchanged. The 77 placed in the reference must come back with the result, as that
// is how a caller tells its callbacks apart.
TEST_F(DriverTest, ACommandStepSendsOneArgumentWithStatusZero) {
  auto driver = Make<VDKeyboard>("boot-keyboard");
  kx::Ref<ZELUserClient> client = Connect(driver.get());
  kx::Ref<kx::NotificationPort> port = kx::NotificationPort::Create();
  kx::AsyncReference reference{};
  reference[1] = 77;
  // Without a port there is nowhere to send to: refused, nothing registered.
  EXPECT_EQ(kx::CallMethod(*client, 11, {}, {}), kx::kStatusBadArgument);
  // A refused call must leave no half-made registration behind.
  EXPECT_FALSE(driver->TakeSnapshot().hasCommandClient);
  ASSERT_EQ(kx::CallAsyncMethod(*client, *port, reference, 11, {}, {}), kx::kStatusSuccess);
  EXPECT_TRUE(driver->TakeSnapshot().hasCommandClient);
  driver->playMacro(Record("command 4000000000"));
  // The first tick posts the result and the second ends the macro. The later TryTake() finding
  // nothing shows that it was posted once.
  Ticks(*driver, 2);
  std::optional<kx::AsyncResult> result = port->TryTake();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, kx::kStatusSuccess);
  EXPECT_EQ(result->arguments, std::vector<std::uint64_t>{4000000000u});
  EXPECT_EQ(result->reference[1], 77u);
  EXPECT_FALSE(port->TryTake().has_value());
  client->terminate();
}

// Argument shapes are checked before the driver is called: selector 0 wants one scalar, and
// selector 13 a record of exactly 2060 bytes, so 2059 is refused and nothing plays.
TEST_F(DriverTest, UserClientChecksShapesAndSelectors) {
  auto driver = Make<VDKeyboard>("boot-keyboard");
  kx::Ref<ZELUserClient> client = Connect(driver.get());
  std::vector<std::uint8_t> record = Record("key 7 5 1");
  const std::uint64_t one = 1;
  EXPECT_EQ(kx::CallMethod(*client, 0, {&one, 1}, {}), kx::kStatusSuccess);
  EXPECT_EQ(kx::CallMethod(*client, 0, {}, {}), kx::kStatusBadArgument);
  EXPECT_EQ(kx::CallMethod(*client, 13, {}, std::span(record).first(2059)), kx::kStatusBadArgument);
  EXPECT_TRUE(driver->TakeSnapshot().playing.empty());
  // Mouse selectors on a keyboard: success without effect.
  for (std::uint32_t selector : {3u, 4u, 7u, 8u, 10u}) {
    EXPECT_EQ(kx::CallMethod(*client, selector, {&one, 1}, {}), kx::kStatusSuccess) << selector;
  }
  // Selectors in use go up to 13; 14 is the first one past the end, and 1000 is far beyond it.
  for (std::uint32_t selector : {14u, 1000u}) {
    EXPECT_EQ(kx::CallMethod(*client, selector, {&one, 1}, {}), kx::kStatusBadArgument) << selector;
  }
  client->terminate();
  // After terminate() even a well-formed call is answered with no device, although the driver
  // itself is still alive here.
  EXPECT_EQ(kx::CallMethod(*client, 2, {}, {}), kx::kStatusNoDevice);
}

// Counts the playback thread's sleeps, on the real clock.
class CountingClock final : public kx::Clock {
 public:
  kx::Microtime SystemMicrotime() const override { return kx::SystemClock::Instance().SystemMicrotime(); }
  std::uint64_t AbsoluteTime() const override { return kx::SystemClock::Instance().AbsoluteTime(); }
  // Counts before sleeping, so a sleep in progress is already included when the test reads the
  // counter.
  void Sleep(std::uint32_t milliseconds) override {
    sleeps.fetch_add(1);
    kx::SystemClock::Instance().Sleep(milliseconds);
  }
  // Atomic because the playback thread adds to it while the test thread reads it.
  std::atomic<int> sleeps{0};
};

// Polls about once a millisecond for at least five seconds, so a slow machine doesn't fail the
// test while a fast one moves on at once. The last check covers a condition that came true during
// the final sleep.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The thread sleeps once per tick while something plays, so a sleep count that stands still shows
// it is waiting for a wake-up instead of polling. Sink, clock and threads are declared before the
// driver, and so outlive it.
TEST(PlaybackThreadTest, IdleThreadWaitsUntilAMacroStartsAndFreeJoinsIt) {
  kx::RecordingSink sink;
  CountingClock clock;
  kx::StdThreadFactory threads;
  auto driver = kx::Ref<VDKeyboard>::Adopt(new VDKeyboard());
  driver->setEventSink(&sink);
  driver->setClock(&clock);
  driver->setThreadFactory(&threads);
  ASSERT_TRUE(driver->init());
  auto interface = kx::HidInterface::Create(Descriptor("boot-keyboard"));
  ASSERT_TRUE(driver->start(interface.get()));

  mr::RecordBytes record = mr::Encode(mr::FromText("key 7 5 1; delay 5; key 7 5 0").value);
  driver->playMacro(record);
  ASSERT_TRUE(WaitFor([&] { return sink.Events().size() == 2; }));
  // The second event comes before the macro is freed, so seeing both events isn't enough to call
  // the thread idle.
  ASSERT_TRUE(WaitFor([&] { return driver->TakeSnapshot().playing.empty(); }));
  // Idle: no more ticks, so no more sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The 20 ms before this let a last sleep begin and be counted; from here on a single further
  // sleep fails the test.
  int idle = clock.sleeps.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(clock.sleeps.load(), idle);
  // A start wakes it again.
  driver->playMacro(record);
  // Events() leaves the sink's contents in place, so the count runs on from the first play: 2 and
  // 2 make 4.
  ASSERT_TRUE(WaitFor([&] { return sink.Events().size() == 4; }));
  EXPECT_EQ(sink.TakeLines(), (std::vector<std::string>{"key 7 5 1", "key 7 5 0", "key 7 5 1", "key 7 5 0"}));
  // Both plays ran on the same thread; starting a macro wakes it and creates no new one.
  EXPECT_EQ(threads.Count(), 1u);
  driver = nullptr;  // stops the thread and waits for it to leave the driver
  threads.JoinAll();
  EXPECT_EQ(threads.Count(), 0u);
}

// The report path, the playback thread and user calls at once (run under
// ThreadSanitizer in its tree).
TEST(PlaybackThreadTest, ReportsPlaybackAndCallsAtOnce) {
  // The interleaving differs from run to run, so no exact output is expected. What matters is that
  // nothing deadlocks or crashes and, under ThreadSanitizer, that no data race is reported.
  kx::RecordingSink sink;
  kx::StdThreadFactory threads;
  auto driver = kx::Ref<VDKeyboard>::Adopt(new VDKeyboard());
  driver->setEventSink(&sink);
  driver->setThreadFactory(&threads);
  ASSERT_TRUE(driver->init());
  auto interface = kx::HidInterface::Create(Descriptor("boot-keyboard"));
  ASSERT_TRUE(driver->start(interface.get()));
  kx::Ref<ZELUserClient> client = Connect(driver.get());
  kx::Ref<kx::NotificationPort> port = kx::NotificationPort::Create();

  std::atomic<bool> stop{false};
  std::thread reports([&] {
    const std::vector<std::uint8_t> a = {0, 0, 4, 0, 0, 0, 0, 0}, b = {0, 0, 5, 6, 0, 0, 0, 0}, none(8, 0);
    for (int i = 0; !stop.load(); ++i) {
      // Cycles through key 4, keys 5 and 6, then none, so both trigger keys get a fresh press and
      // a release in every three reports.
      const std::vector<std::uint8_t>& report = i % 3 == 0 ? a : i % 3 == 1 ? b : none;
      driver->handleInterruptReport(0, report, kx::ReportType::kInput, 0);
      std::this_thread::yield();
    }
  });
  std::thread calls([&] {
    mr::RecordBytes remap = mr::Encode(mr::FromText("trigger key 4 press; key-remap 1 7").value);
    mr::RecordBytes keys =
        mr::Encode(mr::FromText("trigger key 5 press mode 11; key 7 8 1; command 3; key 7 8 0").value);
    mr::RecordBytes played = mr::Encode(mr::FromText("key 7 9 1; key 7 9 0").value);
    // The remap replaces itself each turn, but the pass-through macro is added anew. Clearing
    // every fifth turn keeps at most five of them: turns 1 to 5 add one each, and turn 5 clears
    // the list. The periods 5, 7 and 11 share no factor, so clear, restore and unregister fall
    // together in changing combinations.
    for (int i = 0; !stop.load(); ++i) {
      kx::CallMethod(*client, 1, {}, remap);
      kx::CallMethod(*client, 1, {}, keys);
      kx::CallMethod(*client, 13, {}, played);
      // Registers again on each turn, replacing the client reference while the playback thread may
      // be posting a command to it.
      kx::CallAsyncMethod(*client, *port, {}, 11, {}, {});
      if (i % 5 == 0) kx::CallMethod(*client, 2, {}, {});
      if (i % 7 == 0) kx::CallMethod(*client, 9, {}, {});
      if (i % 11 == 0) kx::CallMethod(*client, 12, {}, {});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop.store(true);
  // Both threads use the driver, and one also the client, through references to these locals, so
  // they must have ended before either is released.
  reports.join();
  calls.join();
  // Guards against a run in which nothing happened at all and the test would pass without having
  // tested anything.
  EXPECT_FALSE(sink.Events().empty());
  client->terminate();
  client = nullptr;
  driver = nullptr;
}

}  // namespace
}  // namespace kext

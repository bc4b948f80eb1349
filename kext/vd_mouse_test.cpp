/*
 * Drives the mouse driver on a simulated clock with a recording sink, and checks the events that
 * come out and the settings that TakeSettings reports. The pointer tests call
 * dispatchRelativePointerEvent directly, while the raw tests push whole reports through
 * handleInterruptReport. Time passes when a test advances the clock, so hand speeds and the 100 ms
 * limit come out exact, and macro playback is stepped by calling Tick from the test. The last
 * group sends numbered selectors through user clients and checks status codes, driver state and
 * reference counts.
 */
#include "kext/vd_mouse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kext/kx/standard_descriptors.h"
#include "kext/macro_record/macro_record.h"
#include "kext/vd_keyboard.h"
#include "kext/zel_user_client.h"

namespace kext {
namespace {

namespace mr = macro_record;

using Moved = std::pair<std::int64_t, std::int64_t>;

std::vector<std::uint8_t> Descriptor(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

class MouseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.AdvanceMilliseconds(1000);  // the pointer's tick counts 0 as "none yet"
    mouse_ = kx::Ref<VDMouse>::Adopt(new VDMouse());
    // Sink, clock and thread factory have to be in place before init, which already starts the
    // playback thread through the factory.
    mouse_->setEventSink(&sink_);
    mouse_->setClock(&clock_);
    mouse_->setThreadFactory(&threads_);
    ASSERT_TRUE(mouse_->init());
    interface_ = kx::HidInterface::Create(Descriptor(kx::EightByteMouseDescriptor()));
    ASSERT_TRUE(mouse_->start(interface_.get()));
    // Starting sends one event on the keyboard page and one on the consumer page. Taking them here
    // leaves the sink empty, so that Move can count on exactly one event per movement.
    EXPECT_EQ(sink_.TakeLines(), (std::vector<std::string>{"key 7 0 0", "key 12 0 0"}));
  }
  // Moves the pointer `gapMs` after the previous event; returns (dx, dy)
  // as dispatched.
  std::pair<std::int64_t, std::int64_t> Move(std::int32_t dx, std::int32_t dy, std::uint64_t gapUs = 4000) {
    // The clock moves before the event is sent, so the timestamp and the gap since the previous
    // event agree. The default of 4000 us is 40 units of 100 us.
    clock_.AdvanceMicroseconds(gapUs);
    mouse_->dispatchRelativePointerEvent(clock_.AbsoluteTime(), dx, dy, 0, 0);
    std::vector<kx::Event> events = sink_.Take();
    // A movement scaled down to 0 still has to arrive as an event, so an empty sink is a failure.
    // The zero pair returned then only keeps events[0] from being read out of an empty vector.
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? std::pair<std::int64_t, std::int64_t>{} : std::pair{events[0].a, events[0].b};
  }
  // Thresholds(1000, 1000) gives 1000, 2000 and so on up to 10000; Thresholds(0, 0) puts all ten
  // bands at 0, so that any speed reaches the highest.
  std::array<std::uint32_t, 10> Thresholds(std::uint32_t first, std::uint32_t step) {
    std::array<std::uint32_t, 10> thresholds{};
    for (std::uint32_t i = 0; i < 10; ++i) thresholds[i] = first + i * step;
    return thresholds;
  }

  kx::SimClock clock_;
  kx::RecordingSink sink_;
  kx::DeferredThreadFactory threads_;
  kx::Ref<kx::HidInterface> interface_;
  kx::Ref<VDMouse> mouse_;
};

TEST_F(MouseTest, Defaults) {
  VDMouse::Settings settings = mouse_->TakeSettings();
  EXPECT_EQ(settings.cpiLevel1, 1500u);
  EXPECT_EQ(settings.cpiLevel2, 3000u);
  EXPECT_EQ(settings.activeCPI, 1u);
  EXPECT_FALSE(settings.accelEnabled);
  EXPECT_FALSE(settings.decelEnabled);
  EXPECT_EQ(settings.smoothingWindow, 0);
  EXPECT_EQ(settings.smoothingThreshold, 3);
  EXPECT_EQ(settings.tickDelta, 10u);
  // Without settings the movement passes as it is.
  EXPECT_EQ(Move(7, -3), Moved(7, -3));
}

TEST_F(MouseTest, CPILevelsArePackedHighAndLow) {
  // The same packing as 800 << 16 | 1600.
  mouse_->setMouseCPILevels(800 * 65536 + 1600);
  EXPECT_EQ(mouse_->TakeSettings().cpiLevel1, 800u);
  EXPECT_EQ(mouse_->TakeSettings().cpiLevel2, 1600u);
  mouse_->restoreDriverDefaults();
  EXPECT_EQ(mouse_->TakeSettings().cpiLevel1, 1500u);
}

// Newton's iteration as the driver runs it: it stops at a two-cycle, so it
// answers 15 for 224.
TEST(IntSqrtTest, Values) {
  // For 224 the iteration goes 15, 14, 15 and stops there; for 99 it goes 15, 10, 9, 10. The last
  // row is the largest 16-bit movement on both axes times 100, a value that needs more than 32
  // bits.
  for (auto [n, root] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 0}, {1, 1}, {2, 1}, {4, 2}, {99, 10}, {100, 10}, {224, 15}, {225, 15}, {10000, 100},
           {2ull * 32767 * 32767 * 100, 463395}}) {
    EXPECT_EQ(intSqrt(n), root) << n;
  }
}

// CPI 1000 and 10 counts on X give a hand speed of 100000 / gap in 100 us.
struct BandCase {
  const char* name;
  // For example, 4000 us is 40 units of 100 us, and 100000 / 40 is a speed of 2500.
  std::uint64_t gapUs;
  std::int64_t dx;  // 10 counts scaled by the band's factor
};

class AccelBandTest : public MouseTest, public ::testing::WithParamInterface<BandCase> {};

TEST_P(AccelBandTest, Factor) {
  // The high half is level 1, the level that is active by default. Level 2 becomes 0 here and
  // plays no part.
  mouse_->setMouseCPILevels(1000u << 16);
  // A step of 50 adds 5 percent for each band reached, counted from band 0.
  mouse_->setMouseAccel(true, 50, Thresholds(1000, 1000));
  // This first movement only gives the driver an event to measure from; the gap before the second
  // one sets the speed under test.
  Move(10, 0);
  EXPECT_EQ(Move(10, 0, GetParam().gapUs).first, GetParam().dx);
}

// Speed 2500 reaches the thresholds 1000 and 2000: 100 + 2 x 5 = 110 percent, so 10 counts become
// 11. Speed 500 reaches none and changes nothing. Speed 12500 reaches all ten: 100 + 10 x 5 = 150
// percent, so 15 counts.
INSTANTIATE_TEST_SUITE_P(Mouse, AccelBandTest,
                         ::testing::Values(BandCase{"Speed2500Band1Gives110", 4000, 11},
                                           BandCase{"Speed500BelowEveryBandGives100", 20000, 10},
                                           BandCase{"Speed12500Band9Gives150", 800, 15}),
                         [](const auto& info) { return info.param.name; });

TEST_F(MouseTest, SmallestMovementMovesAtEveryOtherEvent) {
  // Deceleration to 50 %: every speed lies in band 0.
  std::array<std::uint32_t, 10> thresholds{};
  thresholds[0] = 0xFFFFFFFF;
  // A step of 500 takes off 50 percent in band 0, so one count is worth half a count.
  mouse_->setMouseDecel(true, 500, thresholds);
  std::vector<std::int64_t> moved;
  for (int i = 0; i < 4; ++i) moved.push_back(Move(1, 0).first);
  // The sum is 2, which is four times one half. Plain truncation would give 0 four times and a
  // slow hand could not move the pointer at all.
  EXPECT_EQ(moved, (std::vector<std::int64_t>{1, 0, 1, 0}));
}

// With deceleration to 50 percent, single counts alternate between 1 and 0. A gap of 99 ms keeps
// that alternation going; at 100 ms the last movement gives 1 where the alternation would have
// given 0.
TEST_F(MouseTest, TheCarriedFractionsStartAgainAfter100Ms) {
  std::array<std::uint32_t, 10> thresholds{};
  thresholds[0] = 0xFFFFFFFF;
  mouse_->setMouseDecel(true, 500, thresholds);
  EXPECT_EQ(Move(1, 0).first, 1);
  EXPECT_EQ(Move(1, 0, 99000).first, 0);  // the fraction still counts
  EXPECT_EQ(Move(1, 0).first, 1);
  EXPECT_EQ(Move(1, 0, 100000).first, 1);  // a new start: the smallest movement
}

TEST_F(MouseTest, SmoothingAveragesTheLastSixPairsAndRestartsOnAReversal) {
  mouse_->setSmoothingFactor(2);
  // The window is three pairs for each unit of the factor.
  EXPECT_EQ(mouse_->TakeSettings().smoothingWindow, 6);
  std::vector<std::int64_t> moved;
  moved.push_back(Move(6, 0).first);
  for (int i = 0; i < 6; ++i) moved.push_back(Move(0, 0).first);
  // The single 6 is divided by the number of pairs so far: 6/1, 6/2, 6/3, 6/4, 6/5 and 6/6, cut to
  // whole counts. The seventh pair pushes it out of the window, which leaves 0.
  EXPECT_EQ(moved, (std::vector<std::int64_t>{6, 3, 2, 1, 1, 1, 0}));

  mouse_->setSmoothingFactor(2);
  // Two equal pairs give the history a direction on both axes for the next movement to turn
  // against.
  Move(5, 5);
  Move(5, 5);
  // Both axes reversed: the history starts again from this pair.
  EXPECT_EQ(Move(-5, -5), Moved(-5, -5));
  // One axis reversed only: averaged with the pair before; -1 / 2 rounds
  // toward zero.
  EXPECT_EQ(Move(-5, 4), Moved(-5, 0));
}

TEST_F(MouseTest, SettingsAreHeldToSafeRanges) {
  struct Row {
    std::int32_t factor;
    std::int32_t window;
  };
  // 3 x 42 = 126 is the widest window the history has room for, so 43 and 1000000 end there too. A
  // negative factor counts as 0, which is no smoothing.
  for (Row row : {Row{-5, 0}, Row{0, 0}, Row{42, 126}, Row{43, 126}, Row{1000000, 126}}) {
    mouse_->setSmoothingFactor(row.factor);
    EXPECT_EQ(mouse_->TakeSettings().smoothingWindow, row.window) << row.factor;
  }
  // A negative factor does not freeze the pointer.
  mouse_->setSmoothingFactor(-5);
  EXPECT_EQ(Move(3, 0).first, 3);

  // Deceleration past 100 %: held at 0, so the movement keeps its direction
  // (one count, the smallest movement) instead of reversing.
  std::array<std::uint32_t, 10> thresholds{};
  thresholds[0] = 0xFFFFFFFF;
  // A step of 5000 would take off 500 percent and leave -400, which would turn the movement round.
  mouse_->setMouseDecel(true, 5000, thresholds);
  EXPECT_EQ(Move(10, 0).first, 1);
  // Switched off again so that the acceleration below is measured alone.
  mouse_->setMouseDecel(false, 0, thresholds);

  // A huge step: the factor is held at 10000 % and the result to 16 bits.
  mouse_->setMouseAccel(true, 0xFFFFFFFF, Thresholds(0, 0));
  // 10000 percent is a factor of 100, so 10 counts become 1000. In the next check 30000 becomes
  // 3000000, far outside 16 bits, and each axis stops at its own end of the range.
  EXPECT_EQ(Move(10, 0).first, 1000);
  EXPECT_EQ(Move(30000, -30000), Moved(32767, -32768));
}

// A report with the fields it must leave behind. Each row gets a fresh driver whose active level
// is 1, so an expected level of 2 means one toggle.
struct RawCase {
  const char* name;
  std::vector<std::uint8_t> report;
  std::uint32_t reportId;
  std::uint8_t extraButtons;
  std::int32_t wheelOverride;
  std::uint32_t activeCPI;
};

class RawReportTest : public MouseTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawReportTest, Fields) {
  mouse_->setCPIButtonMask(0x100 | 0x01);  // keeps its low byte: non-zero
  const RawCase& row = GetParam();
  mouse_->handleInterruptReport(0, row.report, kx::ReportType::kInput, row.reportId);
  VDMouse::Settings settings = mouse_->TakeSettings();
  EXPECT_EQ(settings.extraButtons, row.extraButtons);
  EXPECT_EQ(settings.wheelOverride, row.wheelOverride);
  EXPECT_EQ(settings.activeCPI, row.activeCPI);
}

// Extra buttons are 0x13 & ~0x03 = 0x10, and 0xFE read as a signed byte is -2. In the last row the
// leading id is dropped first: 0x13 is then byte 0, 0xFE byte 5 and 0x04 byte 6, so all three
// fields change in one report.
INSTANTIATE_TEST_SUITE_P(
    Mouse, RawReportTest,
    ::testing::Values(
        RawCase{"ExtraButtonsAreByteZeroLessByteSix", {0x13, 0, 0, 0, 0, 0, 0x03, 0}, 0, 0x10, 0, 1},
        RawCase{"WheelOverrideWhenByteFiveDiffersFromSeven", {0, 0, 0, 0, 0, 0xFE, 0, 1}, 0, 0, -2, 1},
        RawCase{"NoOverrideWhenTheyAgree", {0, 0, 0, 0, 0, 3, 0, 3}, 0, 0, 0, 1},
        RawCase{"CPIButtonTogglesTheLevel", {0, 0, 0, 0, 0, 0, 0x04, 0}, 0, 0, 0, 2},
        RawCase{"SevenBytesChangeNothing", {0x13, 0, 0, 0, 0, 0xFE, 0x04}, 0, 0, 0, 1},
        RawCase{"NineBytesWithoutIdChangeNothing", {0x13, 0, 0, 0, 0, 0xFE, 0x04, 0, 0}, 0, 0, 0, 1},
        RawCase{"NineBytesWithAnIdAreEight", {5, 0x13, 0, 0, 0, 0, 0xFE, 0x04, 0}, 5, 0x13, -2, 2}),
    [](const auto& info) { return info.param.name; });

TEST_F(MouseTest, EveryCPIButtonReportTogglesOnceAndOnlyWithTheMask) {
  const std::vector<std::uint8_t> button = {0, 0, 0, 0, 0, 0, 0x04, 0};
  mouse_->handleInterruptReport(0, button, kx::ReportType::kInput, 0);
  // No mask is set yet, so the button leaves the level alone.
  EXPECT_EQ(mouse_->TakeSettings().activeCPI, 1u);
  mouse_->setCPIButtonMask(1);
  std::vector<std::uint32_t> levels;
  // The same report three times, with no release between: the toggle goes by reports and not by a
  // press edge.
  for (int i = 0; i < 3; ++i) {
    mouse_->handleInterruptReport(0, button, kx::ReportType::kInput, 0);
    levels.push_back(mouse_->TakeSettings().activeCPI);
  }
  EXPECT_EQ(levels, (std::vector<std::uint32_t>{2, 1, 2}));
}

TEST_F(MouseTest, ExtraButtonsBypassTriggersAndStillReachTheSystem) {
  // Had the button reached the trigger check, the macro would have started and the button would
  // have been taken out of the event. The 1 in the pointer line and the empty playing list
  // therefore both prove the bypass.
  mouse_->addMacro(mr::Encode(mr::FromText("trigger button 1 press; key 7 5 1").value));
  // Byte 0 has button 1; byte 6 lacks it: an extra button.
  mouse_->handleInterruptReport(0, std::vector<std::uint8_t>{0x01, 0, 0, 0, 0, 0, 0, 0}, kx::ReportType::kInput, 0);
  EXPECT_EQ(sink_.TakeLines(), std::vector<std::string>{"pointer 0 0 1"});
  EXPECT_TRUE(mouse_->TakeSnapshot().playing.empty());
}

TEST_F(MouseTest, WheelOverrideReplacesTheWheelAndSkipsTriggers) {
  // The trigger matches the 1 in byte 7, so it would fire if the parsed wheel were still used.
  mouse_->addMacro(mr::Encode(mr::FromText("trigger wheel 1; key 7 5 1").value));
  // Byte 5 (-1) differs from byte 7 (1): the wheel is -1, no trigger looked for.
  mouse_->handleInterruptReport(0, std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0xFF, 0, 1}, kx::ReportType::kInput, 0);
  EXPECT_EQ(sink_.TakeLines(), std::vector<std::string>{"scroll -1 0 0"});
  EXPECT_TRUE(mouse_->TakeSnapshot().playing.empty());
}

TEST(MouseKeysTest, KeyEventsOfAMouseAreDroppedOnceReadyAndMacroKeysPass) {
  kx::SimClock clock;
  kx::RecordingSink sink;
  kx::DeferredThreadFactory threads;
  auto mouse = kx::Ref<VDMouse>::Adopt(new VDMouse());
  mouse->setEventSink(&sink);
  mouse->setClock(&clock);
  mouse->setThreadFactory(&threads);
  ASSERT_TRUE(mouse->init());
  // A keyboard descriptor makes the mouse driver parse key events, which a mouse descriptor would
  // not provide.
  auto interface = kx::HidInterface::Create(Descriptor(kx::BootKeyboardDescriptor()));
  ASSERT_TRUE(mouse->start(interface.get()));
  sink.Take();
  mouse->handleInterruptReport(0, std::vector<std::uint8_t>{0, 0, 4, 0, 0, 0, 0, 0}, kx::ReportType::kInput, 0);
  EXPECT_TRUE(sink.Take().empty());
  // The macro's key takes the path through macroKeyboardEvent, which does not look at the filtered
  // key report.
  mouse->playMacro(mr::Encode(mr::FromText("key 7 5 1").value));
  clock.AdvanceMilliseconds(1);
  mouse->Tick();
  EXPECT_EQ(sink.TakeLines(), std::vector<std::string>{"key 7 5 1"});
}

// The user client's table, on a mouse and on a keyboard.
class UserClientTest : public ::testing::Test {
 protected:
  template <typename Driver>
  kx::Ref<Driver> Make() {
    // init without start is enough here: it restores the defaults and marks the driver ready, so
    // no HID interface is needed.
    auto driver = kx::Ref<Driver>::Adopt(new Driver());
    driver->setEventSink(&sink_);
    driver->setClock(&clock_);
    driver->setThreadFactory(&threads_);
    EXPECT_TRUE(driver->init());
    return driver;
  }
  kx::SimClock clock_;
  kx::RecordingSink sink_;
  kx::DeferredThreadFactory threads_;
};

TEST_F(UserClientTest, MouseSelectorsSetTheMouseAndDoNothingOnAKeyboard) {
  auto mouse = Make<VDMouse>();
  auto keyboard = Make<VDKeyboard>();
  kx::Ref<ZELUserClient> mouseClient = ZELUserClient::Create();
  kx::Ref<ZELUserClient> keyboardClient = ZELUserClient::Create();
  ASSERT_TRUE(mouseClient->start(mouse.get()));
  ASSERT_TRUE(keyboardClient->start(keyboard.get()));
  // Twelve scalars: the enable flag, the step and ten thresholds. The flag carries extra high bits
  // that must not disturb it.
  std::vector<std::uint64_t> accel = {0xFFFFFFFF00000001, 50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(kx::CallMethod(*mouseClient, kSelectorSetAccel, accel, {}), kx::kStatusSuccess);
  // A keyboard accepts the mouse selectors with success, so a client need not know which device it
  // talks to. The count is still checked, as the eleven scalars below show.
  EXPECT_EQ(kx::CallMethod(*keyboardClient, kSelectorSetAccel, accel, {}), kx::kStatusSuccess);
  EXPECT_EQ(kx::CallMethod(*mouseClient, kSelectorSetAccel, std::span(accel).first(11), {}), kx::kStatusBadArgument);
  // The upper 32 bits are filled on purpose; level 1 must still come out as 800.
  const std::uint64_t levels = 0xAAAA0000ull << 32 | (800u << 16 | 1600u);
  EXPECT_EQ(kx::CallMethod(*mouseClient, kSelectorSetMouseCPILevels, {&levels, 1}, {}), kx::kStatusSuccess);
  // Read as an unsigned number this would be held to 42 and give a window of 126; read as -2 it
  // gives 0.
  const std::uint64_t factor = 0xFFFFFFFE;  // -2 in its low 32 bits
  EXPECT_EQ(kx::CallMethod(*mouseClient, kSelectorSetSmoothingFactor, {&factor, 1}, {}), kx::kStatusSuccess);
  const std::uint64_t mask = 0x1FF;
  EXPECT_EQ(kx::CallMethod(*mouseClient, kSelectorSetCPIButtonMask, {&mask, 1}, {}), kx::kStatusSuccess);
  VDMouse::Settings settings = mouse->TakeSettings();
  EXPECT_TRUE(settings.accelEnabled);
  EXPECT_EQ(settings.accelStep, 50u);
  EXPECT_EQ(settings.accelThresholds[9], 10u);
  EXPECT_EQ(settings.cpiLevel1, 800u);
  EXPECT_EQ(settings.cpiLevel2, 1600u);
  EXPECT_EQ(settings.smoothingWindow, 0);
  EXPECT_EQ(settings.cpiButtonMask, 0xFF);
  // Selector 9 runs the mouse's own defaults.
  EXPECT_EQ(kx::CallMethod(*mouseClient, kSelectorRestoreDriverDefaults, {}, {}), kx::kStatusSuccess);
  EXPECT_FALSE(mouse->TakeSettings().accelEnabled);
  mouseClient->clientClose();
  keyboardClient->clientClose();
}

TEST_F(UserClientTest, StatusTable) {
  auto keyboard = Make<VDKeyboard>();
  kx::Ref<ZELUserClient> client = ZELUserClient::Create();
  ASSERT_TRUE(client->start(keyboard.get()));
  mr::RecordBytes record = mr::Encode(mr::FromText("key 7 5 1").value);
  const std::uint64_t ignored = 12345;
  struct Row {
    std::uint32_t selector;
    std::vector<std::uint64_t> scalars;
    std::size_t structureSize;
    kx::Status status;
  };
  // Selector 13 takes a record of exactly its own size, so one byte less and one byte more are
  // both refused. Selector 0 tolerates a scalar it does not use, and selectors 2 and 12 need no
  // input.
  for (const Row& row : std::vector<Row>{{0, {ignored}, 0, kx::kStatusSuccess},
                                         {13, {}, 2059, kx::kStatusBadArgument},
                                         {13, {}, 2061, kx::kStatusBadArgument},
                                         {1, {}, 0, kx::kStatusBadArgument},
                                         {14, {}, 0, kx::kStatusBadArgument},
                                         {0xFFFFFFFF, {}, 0, kx::kStatusBadArgument},
                                         {2, {}, 0, kx::kStatusSuccess},
                                         {12, {}, 0, kx::kStatusSuccess}}) {
    std::vector<std::uint8_t> structure(row.structureSize, 0);
    EXPECT_EQ(kx::CallMethod(*client, row.selector, row.scalars, structure), row.status) << row.selector;
  }
  // None of the refused records may have started anything.
  EXPECT_TRUE(keyboard->TakeSnapshot().playing.empty());
  EXPECT_EQ(kx::CallMethod(*client, 13, {}, record), kx::kStatusSuccess);
  EXPECT_EQ(keyboard->TakeSnapshot().playing.size(), 1u);
  // Selector 11 without an asynchronous reference registers nothing.
  EXPECT_EQ(kx::CallMethod(*client, 11, {}, {}), kx::kStatusBadArgument);
  EXPECT_FALSE(keyboard->TakeSnapshot().hasCommandClient);
  // Once closed, the driver methods answer "no device".
  client->clientClose();
  EXPECT_EQ(kx::CallMethod(*client, 13, {}, record), kx::kStatusNoDevice);
  EXPECT_EQ(kx::CallMethod(*client, 0, {&ignored, 1}, {}), kx::kStatusNoDevice);
  // A connection on something that is no macro driver does not start.
  auto plain = kx::Ref<kx::HidEventDriver>::Adopt(new kx::HidEventDriver());
  // start has to tell a macro driver from its plain base class and refuse the latter.
  EXPECT_FALSE(ZELUserClient::Create()->start(plain.get()));
}

TEST_F(UserClientTest, ASecondRegistrationTakesOverAndReleasesTheFirstClient) {
  auto keyboard = Make<VDKeyboard>();
  kx::Ref<ZELUserClient> first = ZELUserClient::Create();
  kx::Ref<ZELUserClient> second = ZELUserClient::Create();
  ASSERT_TRUE(first->start(keyboard.get()));
  ASSERT_TRUE(second->start(keyboard.get()));
  kx::Ref<kx::NotificationPort> port1 = kx::NotificationPort::Create();
  kx::Ref<kx::NotificationPort> port2 = kx::NotificationPort::Create();
  // The count is compared with this starting value, since the test and the connection may hold
  // references of their own.
  const std::uint32_t before = first->getRetainCount();
  ASSERT_EQ(kx::CallAsyncMethod(*first, *port1, {}, 11, {}, {}), kx::kStatusSuccess);
  EXPECT_EQ(first->getRetainCount(), before + 1);  // the driver holds it
  ASSERT_EQ(kx::CallAsyncMethod(*second, *port2, {}, 11, {}, {}), kx::kStatusSuccess);
  EXPECT_EQ(first->getRetainCount(), before);  // and let it go
  // The command must reach the port registered last, and the first port must stay empty.
  keyboard->playMacro(mr::Encode(mr::FromText("command 9").value));
  clock_.AdvanceMilliseconds(1);
  keyboard->Tick();
  EXPECT_FALSE(port1->TryTake().has_value());
  std::optional<kx::AsyncResult> result = port2->TryTake();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->arguments, std::vector<std::uint64_t>{9});
  first->clientClose();
  second->clientClose();
}

}  // namespace
}  // namespace kext

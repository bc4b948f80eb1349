/*
 * Feeds raw report bytes to the driver and compares the events that reach a recording sink. Events
 * are mostly compared as text: "key" with page, usage and value, "pointer" with dx, dy and
 * buttons, "scroll" with three deltas. The driver remembers held keys and buttons, so the order of
 * reports within a test matters, and each expectation builds on the reports before it.
 */
#include "kext/kx/hid_event_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kext/kx/standard_descriptors.h"

namespace kext::kx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

class DriverTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns only from Start, not from the test that called it.
  void Start(std::span<const std::uint8_t> descriptor) {
    interface_ = HidInterface::Create(Bytes(descriptor.begin(), descriptor.end()));
    driver_ = Ref<HidEventDriver>::Adopt(new HidEventDriver());
    driver_->setEventSink(&sink_);
    ASSERT_TRUE(driver_->init());
    ASSERT_TRUE(driver_->start(interface_.get())) << driver_->startError().message();
  }

  // Taking the lines empties the sink, so each call returns just its own report's events. The
  // timestamp 7 is not in the lines; the 7 in "key 7 4 1" is the keyboard page.
  Lines Report(const Bytes& report) {
    driver_->handleInterruptReport(7, report, ReportType::kInput, driver_->ReportIdOf(report));
    return sink_.TakeLines();
  }

  // Declared before the driver so that it is destroyed after it: the driver keeps only a plain
  // pointer to its sink.
  RecordingSink sink_;
  Ref<HidInterface> interface_;
  Ref<HidEventDriver> driver_;
};

TEST_F(DriverTest, BootKeyboardReportsBecomeKeyEdges) {
  Start(BootKeyboardDescriptor());
  // The first byte holds modifier bits for usages 224 to 231, so 0x02, bit 1, is usage 225. The
  // keys in the array places follow.
  EXPECT_EQ(Report({0x02, 0, 0x04, 0x05, 0, 0, 0, 0}), (Lines{"key 7 225 1", "key 7 4 1", "key 7 5 1"}));
  // Key 5 moves to the first place: not a change.
  EXPECT_EQ(Report({0x00, 0, 0x05, 0, 0, 0, 0, 0}), (Lines{"key 7 225 0", "key 7 4 0"}));
  EXPECT_EQ(Report({0x00, 0, 0x05, 0, 0, 0, 0, 0}), Lines{});
  EXPECT_EQ(Report({0, 0, 0, 0, 0, 0, 0, 0}), Lines{"key 7 5 0"});
}

TEST_F(DriverTest, AFullStandardReportPressesEveryKey) {
  Start(BootKeyboardDescriptor());
  // Eight modifiers and six array places make 14 keys, and releasing them gives as many events.
  EXPECT_EQ(Report({0xFF, 0, 4, 5, 6, 7, 8, 9}).size(), 14u);
  EXPECT_EQ(Report({0, 0, 0, 0, 0, 0, 0, 0}).size(), 14u);
}

TEST_F(DriverTest, AShortReportReadsItsMissingBitsAsZero) {
  Start(BootKeyboardDescriptor());
  EXPECT_EQ(Report({0, 0, 0x04, 0x05, 0, 0, 0, 0}), (Lines{"key 7 4 1", "key 7 5 1"}));
  // The report ends after the first array place: key 4 is still there, while key 5's place reads
  // as 0 and is released.
  EXPECT_EQ(Report({0, 0, 0x04}), Lines{"key 7 5 0"});
  // The modifier field is read first, so its press comes before the release from the missing
  // array.
  EXPECT_EQ(Report({0x01}), (Lines{"key 7 224 1", "key 7 4 0"}));
  // Without report ids even an empty report is read, as all zeros, and releases what is held.
  EXPECT_EQ(Report({}), Lines{"key 7 224 0"});
}

TEST_F(DriverTest, RolloverErrorsKeepTheKeysHeld) {
  Start(BootKeyboardDescriptor());
  EXPECT_EQ(Report({0, 0, 0x04, 0, 0, 0, 0, 0}), Lines{"key 7 4 1"});
  // Six places of error code 1 must neither release key 4 nor press anything. The release in the
  // next report shows that the key was still remembered.
  EXPECT_EQ(Report({0, 0, 1, 1, 1, 1, 1, 1}), Lines{});
  EXPECT_EQ(Report({0, 0, 0, 0, 0, 0, 0, 0}), Lines{"key 7 4 0"});
}

TEST_F(DriverTest, BitmapKeyboardReportsEveryBit) {
  Start(BitmapKeyboardDescriptor());
  Bytes report(32, 0);
  report[0] = 0x11;   // usages 0 (never a key) and 4
  // Byte 31, bit 7 is 31 * 8 + 7 = 255.
  report[31] = 0x80;  // usage 255
  EXPECT_EQ(Report(report), (Lines{"key 7 4 1", "key 7 255 1"}));
  report[0] = 0;
  // Byte 31 is unchanged, so key 255 stays held and only key 4 is released.
  EXPECT_EQ(Report(report), Lines{"key 7 4 0"});
}

TEST_F(DriverTest, KeyBitmapsNeedNotBeAlignedOrWhole) {
  // A padding byte, then 40 one-bit keys (usages 4 to 43): the keys straddle
  // a 32-key boundary and end in a partial byte group.
  const Bytes descriptor = {0x75, 0x08, 0x95, 0x01, 0x81, 0x01, 0x05, 0x07, 0x19, 0x04, 0x29, 0x2B,
                            0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x28, 0x81, 0x02};
  Start(descriptor);
  // The set padding bits give no keys. Byte 1, bit 0 is the first key, usage 4; byte 5, bit 7 is
  // key index 39, usage 4 + 39 = 43.
  EXPECT_EQ(Report({0xFF, 0x01, 0x00, 0x00, 0x00, 0x80}), (Lines{"key 7 4 1", "key 7 43 1"}));
  // Byte 5, bit 0 is key index 32, the first one in the second word: usage 36. Key 43 stays down
  // and is not sent again.
  EXPECT_EQ(Report({0x00, 0x00, 0x00, 0x00, 0x00, 0x81}), (Lines{"key 7 4 0", "key 7 36 1"}));
  EXPECT_EQ(Report({0x00}), (Lines{"key 7 36 0", "key 7 43 0"}));
}

TEST_F(DriverTest, MouseMovesClicksAndScrolls) {
  Start(EightByteMouseDescriptor());
  // The axes are 16 bits, low byte first: 0x05 0x00 is 5, and 0xFD 0xFF is -3.
  EXPECT_EQ(Report({0, 0x05, 0, 0xFD, 0xFF, 0, 0, 0}), Lines{"pointer 5 -3 0"});
  EXPECT_EQ(Report({0, 0, 0, 0, 0, 0, 0, 0x01}), Lines{"scroll 1 0 0"});
  // The wheel byte is signed, so 0xFF is one step back.
  EXPECT_EQ(Report({0, 0, 0, 0, 0, 0, 0, 0xFF}), Lines{"scroll -1 0 0"});
  // Buttons that change are a pointer event even without movement.
  EXPECT_EQ(Report({0x81, 0, 0, 0, 0, 0, 0, 0}), Lines{"pointer 0 0 129"});
  // The same buttons without movement are no change.
  EXPECT_EQ(Report({0x81, 0, 0, 0, 0, 0, 0, 0}), Lines{});
  // 0x00 0x80 is the lowest 16-bit value, -32768. Button 1 is released while 8 stays down, leaving
  // 128, and the bytes 0x7F 0x01 add no event.
  EXPECT_EQ(Report({0x80, 0x00, 0x80, 0, 0, 0x7F, 0x01, 0}), Lines{"pointer -32768 0 128"});
  EXPECT_EQ(Report({0, 0, 0, 0, 0, 0, 0, 0}), Lines{"pointer 0 0 0"});
}

TEST_F(DriverTest, ConsumerKeysAreKeyboardEventsOnTheirPage) {
  // One 10-bit place of consumer usages 0 to 1023.
  const Bytes descriptor = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x03, 0x19,
                            0x00, 0x2A, 0xFF, 0x03, 0x75, 0x0A, 0x95, 0x01, 0x81, 0x00, 0xC0};
  Start(descriptor);
  EXPECT_EQ(Report({0xE9, 0x00}), Lines{"key 12 233 1"});
  // With a single place, a new key replaces the old one, and the release is sent first.
  EXPECT_EQ(Report({0xEA, 0x00}), (Lines{"key 12 233 0", "key 12 234 1"}));
  EXPECT_EQ(Report({0x00, 0x00}), Lines{"key 12 234 0"});
}

TEST_F(DriverTest, ReportsWithUnknownIdsAreIgnored) {
  // Report 1: one keyboard key array place. Report 2: output only.
  const Bytes descriptor = {0x85, 0x01, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x15, 0x00, 0x25, 0x65,
                            0x75, 0x08, 0x95, 0x01, 0x81, 0x00, 0x85, 0x02, 0x91, 0x02};
  Start(descriptor);
  // Id 2 is in the descriptor but has no input fields, id 3 is not there at all, and an empty
  // report has no id to read.
  EXPECT_EQ(Report({0x02, 0x04}), Lines{});
  EXPECT_EQ(Report({0x03, 0x04}), Lines{});
  EXPECT_EQ(Report({}), Lines{});
  EXPECT_EQ(Report({0x01, 0x04}), Lines{"key 7 4 1"});
  // Only the id is present, so the key's place reads as 0 and the key is released.
  EXPECT_EQ(Report({0x01}), Lines{"key 7 4 0"});
}

TEST_F(DriverTest, OnlyInputReportsAreRead) {
  Start(BootKeyboardDescriptor());
  Bytes report = {0, 0, 0x04, 0, 0, 0, 0, 0};
  // Called directly because Report passes input reports only.
  driver_->handleInterruptReport(0, report, ReportType::kFeature, 0);
  driver_->handleInterruptReport(0, report, ReportType::kOutput, 0);
  EXPECT_TRUE(sink_.Take().empty());
}

TEST_F(DriverTest, EventsCarryTheReportTimestamp) {
  Start(BootKeyboardDescriptor());
  // Its press is taken from the sink here, so the release stamped 99 is the only event left below.
  Report({0, 0, 0x04, 0, 0, 0, 0, 0});
  driver_->handleInterruptReport(99, Bytes(8, 0), ReportType::kInput, 0);
  std::vector<Event> events = sink_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].timestamp, 99u);
}

// A subclass that hides key 4 and passes everything else on.
class HidingDriver final : public HidEventDriver {
 public:
  void dispatchKeyboardEvent(std::uint64_t timestamp, std::uint32_t page, std::uint32_t usage, std::uint32_t value,
                             std::uint32_t options) override {
    // The page is not looked at, so usage 4 is hidden on every page.
    if (usage == 4) return;
    HidEventDriver::dispatchKeyboardEvent(timestamp, page, usage, value, options);
  }
};

TEST(HidEventDriverTest, SubclassesFilterWhatTheBaseDispatches) {
  RecordingSink sink;
  Ref<HidInterface> interface =
      HidInterface::Create(Bytes(BootKeyboardDescriptor().begin(), BootKeyboardDescriptor().end()));
  Ref<HidEventDriver> driver = Ref<HidEventDriver>::Adopt(new HidingDriver());
  driver->setEventSink(&sink);
  ASSERT_TRUE(driver->init());
  ASSERT_TRUE(driver->start(interface.get()));
  // The base class reads the report but dispatches through the virtual method, so the override
  // sees key 4 before the sink could.
  driver->handleInterruptReport(0, Bytes{0, 0, 4, 5, 0, 0, 0, 0}, ReportType::kInput, 0);
  EXPECT_EQ(sink.TakeLines(), Lines{"key 7 5 1"});
}

TEST(HidEventDriverTest, StartNeedsAUsableDescriptor) {
  Ref<HidEventDriver> driver = Ref<HidEventDriver>::Adopt(new HidEventDriver());
  EXPECT_FALSE(driver->start(nullptr));
  // 0x05 announces one data byte, and none follows.
  Ref<HidInterface> broken = HidInterface::Create({0x05});
  EXPECT_FALSE(driver->start(broken.get()));
  EXPECT_NE(driver->startError().message().find("runs past the end"), std::string::npos);
  // Well formed, but its one field is an output field.
  Ref<HidInterface> outputOnly = HidInterface::Create({0x75, 0x08, 0x95, 0x01, 0x91, 0x02});
  EXPECT_FALSE(driver->start(outputOnly.get()));
  EXPECT_NE(driver->startError().message().find("no input fields"), std::string::npos);
  // Reports before a successful start are ignored.
  driver->handleInterruptReport(0, Bytes{0, 0, 4}, ReportType::kInput, 0);
}

TEST(HidEventDriverTest, KeepsSystemPropertiesAndHoldsItsProvider) {
  Ref<HidEventDriver> driver = Ref<HidEventDriver>::Adopt(new HidEventDriver());
  EXPECT_EQ(driver->setSystemProperties({{"HIDPointerAcceleration", 45056}}), kStatusSuccess);
  EXPECT_EQ(driver->systemProperties().at("HIDPointerAcceleration"), 45056);
  Ref<HidInterface> interface =
      HidInterface::Create(Bytes(BootKeyboardDescriptor().begin(), BootKeyboardDescriptor().end()));
  ASSERT_TRUE(driver->start(interface.get()));
  // One reference is held by this test and one by the driver since start.
  EXPECT_EQ(interface->getRetainCount(), 2u);
  driver = nullptr;
  // Destroying the driver must give back the reference it took.
  EXPECT_EQ(interface->getRetainCount(), 1u);
}

}  // namespace
}  // namespace kext::kx

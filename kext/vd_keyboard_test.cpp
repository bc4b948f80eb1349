/*
 * Feeds raw reports straight to a VDKeyboard and checks the key sets in its snapshot and the
 * events that reach the sink. The fixture wires the driver to simulated parts, and a table runs
 * the same sequences of keys through standard and bitmap reports. Further tests cover trigger
 * keys, report ids and odd lengths. A test must call Make before its first Report.
 */
#include "kext/vd_keyboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kext/kx/standard_descriptors.h"
#include "kext/macro_record/macro_record.h"

namespace kext {
namespace {

namespace rf = report_forms;

rf::ExtKeyboardReport Keys(std::initializer_list<std::uint8_t> usages) {
  rf::ExtKeyboardReport report;
  for (std::uint8_t usage : usages) rf::AddKeyCodeToExtKeyboardReport(report, usage);
  return report;
}

std::vector<std::uint8_t> Bitmap(std::initializer_list<std::uint8_t> usages) {
  std::array<std::uint8_t, 32> bytes = rf::ExtKeyboardReportToBytes(Keys(usages));
  return {bytes.begin(), bytes.end()};
}

class VDKeyboardTest : public ::testing::Test {
 protected:
  // The wiring comes before init and start, as the driver needs it there. A failed ASSERT leaves
  // only this helper, not the test that called it.
  void Make(std::span<const std::uint8_t> descriptor) {
    driver_ = kx::Ref<VDKeyboard>::Adopt(new VDKeyboard());
    driver_->setEventSink(&sink_);
    driver_->setClock(&clock_);
    driver_->setThreadFactory(&threads_);
    ASSERT_TRUE(driver_->init());
    interface_ = kx::HidInterface::Create({descriptor.begin(), descriptor.end()});
    ASSERT_TRUE(driver_->start(interface_.get()));
  }
  void Report(const std::vector<std::uint8_t>& bytes, std::uint32_t reportId = 0) {
    // Goes past the interface and calls the handler directly, with a timestamp of 0.
    driver_->handleInterruptReport(0, bytes, kx::ReportType::kInput, reportId);
  }

  kx::SimClock clock_;
  kx::RecordingSink sink_;
  kx::DeferredThreadFactory threads_;
  kx::Ref<kx::HidInterface> interface_;
  // Declared last and so destroyed first, while the sink, clock, threads and interface it was
  // given still exist.
  kx::Ref<VDKeyboard> driver_;
};

struct EdgeCase {
  const char* name;
  bool bitmap;  // reports of 32 bytes, else standard 8-byte reports
  std::vector<std::vector<std::uint8_t>> downs;  // the keys down at each report
  // Pressed keys are down now but were not in the report before, held keys are in both, and
  // released keys were only in the one before.
  std::vector<std::uint8_t> pressed, held, released;  // after the last report
};

class EdgeSetTest : public VDKeyboardTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(EdgeSetTest, SetsAfterTheLastReport) {
  const EdgeCase& row = GetParam();
  Make(row.bitmap ? kx::BitmapKeyboardDescriptor() : kx::BootKeyboardDescriptor());
  for (const std::vector<std::uint8_t>& down : row.downs) {
    if (row.bitmap) {
      rf::ExtKeyboardReport keys;
      for (std::uint8_t usage : down) rf::AddKeyCodeToExtKeyboardReport(keys, usage);
      std::array<std::uint8_t, 32> bytes = rf::ExtKeyboardReportToBytes(keys);
      Report({bytes.begin(), bytes.end()});
    } else {
      std::vector<std::uint8_t> bytes(8, 0);
      // Key places start at byte 2, after the modifiers and the reserved byte, so a row may name
      // at most six keys that are not modifiers.
      std::size_t place = 2;
      for (std::uint8_t usage : down) {
        if (usage >= 0xE0) {
          // Usages 0xE0 to 0xE7 are the bits of the modifier byte: 0xE1 gives 1 << 1 = 0x02.
          bytes[0] |= static_cast<std::uint8_t>(1u << (usage - 0xE0));
        } else {
          bytes[place++] = usage;
        }
      }
      Report(bytes);
    }
  }
  ZELHIDEventDriver::Snapshot snapshot = driver_->TakeSnapshot();
  auto set = [](const std::vector<std::uint8_t>& usages) {
    rf::ExtKeyboardReport report;
    for (std::uint8_t usage : usages) rf::AddKeyCodeToExtKeyboardReport(report, usage);
    return report;
  };
  EXPECT_EQ(snapshot.keysPressed, set(row.pressed));
  EXPECT_EQ(snapshot.keysHeld, set(row.held));
  EXPECT_EQ(snapshot.keysReleased, set(row.released));
}

// Each row lists reports in order and the sets after the last one. With {4, 5} followed by {5, 6},
// key 6 is pressed, 5 is held and 4 is released.
const EdgeCase kEdgeCases[] = {
    {"FirstReportPresses", false, {{4}}, {4}, {}, {}},
    {"SecondReportHolds", false, {{4}, {4}}, {}, {4}, {}},
    {"ReportWithoutItReleases", false, {{4}, {4}, {}}, {}, {}, {4}},
    {"TwoDownOneReleased", false, {{4, 5}, {5}}, {}, {5}, {4}},
    {"TwoDownOneReleasedWhileAThirdGoesDown", false, {{4, 5}, {5, 6}}, {6}, {5}, {4}},
    {"ModifiersAreUsages224To231", false, {{0xE1, 4}, {0xE1}}, {}, {0xE1}, {4}},
    {"BitmapFirstReportPresses", true, {{4, 0xE7, 200}}, {4, 0xE7, 200}, {}, {}},
    {"BitmapTwoDownOneReleased", true, {{4, 5}, {5}}, {}, {5}, {4}},
};

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Keyboard, EdgeSetTest, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

TEST_F(VDKeyboardTest, TriggerKeysLeaveTheFilteredReportAndOtherKeysPass) {
  Make(kx::BitmapKeyboardDescriptor());
  base::Result<macro_record::ZELMacro> macro = macro_record::FromText("trigger key 4 press; key 7 6 1");
  macro_record::RecordBytes record = macro_record::Encode(macro.value);
  driver_->addMacro(record);
  Report(Bitmap({4, 5}));
  EXPECT_EQ(driver_->TakeSnapshot().filteredKeyboardReport, Keys({5}));
  // Key 4 starts the macro and is kept back, so only key 5 comes out. The macro is already listed
  // as playing, but its key 6 does not appear because the deferred threads never run and nothing
  // ticks the driver.
  EXPECT_EQ(sink_.TakeLines(), std::vector<std::string>{"key 7 5 1"});
  EXPECT_EQ(driver_->TakeSnapshot().playing.size(), 1u);
  Report(Bitmap({}));
  // The release of key 4 does pass, although its press was kept back.
  EXPECT_EQ(sink_.TakeLines(), (std::vector<std::string>{"key 7 4 0", "key 7 5 0"}));
}

TEST_F(VDKeyboardTest, TheReportIdByteIsNotReadAsModifiers) {
  Make(kx::BootKeyboardDescriptor());
  // With id 2 the first byte is the id; the keys follow it.
  Report({2, 0x02, 0, 4, 5, 0, 0, 0, 0}, 2);
  EXPECT_EQ(driver_->TakeSnapshot().keysPressed, Keys({0xE1, 4, 5}));
  // A 33-byte report with an id is a bitmap.
  std::vector<std::uint8_t> withId = Bitmap({9});
  withId.insert(withId.begin(), 3);
  Report(withId, 3);
  EXPECT_EQ(driver_->TakeSnapshot().keysPressed, Keys({9}));
  // The bitmap holds key 9 alone, so all the keys of the report before it count as released,
  // whatever the form of either report.
  EXPECT_EQ(driver_->TakeSnapshot().keysReleased, Keys({0xE1, 4, 5}));
  // Without an id nothing is skipped.
  Report({0x02, 0, 4, 0, 0, 0, 0, 0}, 0);
  EXPECT_EQ(driver_->TakeSnapshot().keysPressed, Keys({0xE1, 4}));
}

TEST_F(VDKeyboardTest, ShortAndLongStandardReportsReadTheirFirstEightBytes) {
  Make(kx::BootKeyboardDescriptor());
  // The missing bytes read as zero, so three bytes are enough for one key.
  Report({0, 0, 4});
  EXPECT_EQ(driver_->TakeSnapshot().keysPressed, Keys({4}));
  // Only bytes 2 to 7 are key places, so 6 and 7 at the end are ignored. Key 4 was down before and
  // is held; 5 is new.
  Report({0, 0, 4, 5, 0, 0, 0, 0, 6, 7});
  EXPECT_EQ(driver_->TakeSnapshot().keysPressed, Keys({5}));
  EXPECT_EQ(driver_->TakeSnapshot().keysHeld, Keys({4}));
}

}  // namespace
}  // namespace kext

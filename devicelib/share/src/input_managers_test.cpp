// Keyboard, mouse and command-interface reports on the simulated bus,
// through callback kinds 3 and 4.
#include "devicelib/share/src/input_managers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <tuple>
#include <vector>

#include "devicelib/share/src/device_lib.h"
#include "devicelib/share/src/testing_clock.h"
#include "devicelib/sim/fake_hid_bus.h"

namespace devicelib {
namespace {

using ::testing::ElementsAre;
using Event = std::tuple<int, int, int, uint32_t>;  // function, page, code, data

struct Seen {
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<uint32_t> stamps;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> commands;  // (handle, bytes)
} g_seen;

void OnInput(DeviceInfo* record, void* argument) {
  auto* event = static_cast<DeviceEvent*>(argument);
  std::lock_guard<std::mutex> hold(g_seen.mutex);
  EXPECT_EQ(record, nullptr);
  g_seen.events.emplace_back(event->_function, event->_page, event->_code, event->_data);
  g_seen.stamps.push_back(event->_timestamp);
}

void OnCommandInterface(DeviceInfo* record, void* argument) {
  auto* event = static_cast<CommandInterfaceEvent*>(argument);
  std::lock_guard<std::mutex> hold(g_seen.mutex);
  g_seen.commands.emplace_back(record->_handle, std::vector<uint8_t>(event->_data, event->_data + event->_length));
}

constexpr uint32_t kKeyboard = 10;  // another maker's keyboard
constexpr uint32_t kMouse = 11;     // the maker's mouse, numbered reports
constexpr uint32_t kCommand = 12;   // the maker's command interface, numbered reports
constexpr uint32_t kPad = 13;       // a game pad

class InputManagers : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(g_seen.mutex);
      g_seen.events.clear();
      g_seen.stamps.clear();
      g_seen.commands.clear();
    }
    auto bus = std::make_unique<sim::FakeHidBus>();
    bus_ = bus.get();
    ASSERT_EQ(bus->Load(R"({"devices":[
        {"location":10,"vendor":"0x046d","product":"0xc31c","usages":[[1,6]]},
        {"location":11,"product":"0x1702","usages":[[1,2]],"numbered":true},
        {"location":12,"product":"0x1610","usages":[["0xffc0",1]],"numbered":true},
        {"location":13,"vendor":"0x045e","product":"0x028e","usages":[[1,5]]}]})",
                        ""),
              "");
    lib_.Initialize(std::move(bus));
  }
  void Send(uint32_t location, std::vector<uint8_t> report) {
    ASSERT_EQ(bus_->Input(location, report.data(), report.size()), "");
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> hold(g_seen.mutex);
    std::vector<Event> events = g_seen.events;
    g_seen.events.clear();
    return events;
  }

  testing::FakeClock clock_;
  DeviceLib lib_{clock_};
  sim::FakeHidBus* bus_ = nullptr;
};

TEST_F(InputManagers, KeyboardModifierAndKey) {
  ASSERT_EQ(lib_.SetCallback(3, OnInput), 0u);
  Send(kKeyboard, {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(Events().empty());
  Send(kKeyboard, {0x02, 0, 0x04, 0, 0, 0, 0, 0});
  EXPECT_THAT(Events(), ElementsAre(Event{2, 1, 0xE1, 1}, Event{2, 1, 0x04, 1}));
  Send(kKeyboard, {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_THAT(Events(), ElementsAre(Event{2, 1, 0xE1, 0}, Event{2, 1, 0x04, 0}));
  // A key held while another comes and the first goes.
  Send(kKeyboard, {0, 0, 0x04, 0x05, 0, 0, 0, 0});
  Send(kKeyboard, {0, 0, 0x05, 0x06, 0, 0, 0, 0});
  EXPECT_THAT(Events(), ElementsAre(Event{2, 1, 0x04, 1}, Event{2, 1, 0x05, 1}, Event{2, 1, 0x04, 0},
                                    Event{2, 1, 0x06, 1}));
  std::lock_guard<std::mutex> hold(g_seen.mutex);
  EXPECT_EQ(g_seen.stamps.back(), 1000u);  // the clock's wall time
}

TEST_F(InputManagers, FirstKeyboardReportReportsPressesOnly) {
  ASSERT_EQ(lib_.SetCallback(3, OnInput), 0u);
  Send(kKeyboard, {0x01, 0, 0x05, 0x06, 0, 0, 0, 0});
  EXPECT_THAT(Events(), ElementsAre(Event{2, 1, 0xE0, 1}, Event{2, 1, 0x05, 1}, Event{2, 1, 0x06, 1}));
  Send(kKeyboard, {0x01, 0, 0x05});  // shorter than a keyboard report
  EXPECT_TRUE(Events().empty());
}

TEST_F(InputManagers, MouseButtonsAfterTheReportId) {
  ASSERT_EQ(lib_.SetCallback(3, OnInput), 0u);
  Send(kMouse, {1, 0x01, 0, 0, 0, 0, 0});
  EXPECT_THAT(Events(), ElementsAre(Event{0, 1, 1, 1}));
  Send(kMouse, {1, 0x02, 0, 0, 0, 0, 0});
  EXPECT_THAT(Events(), ElementsAre(Event{0, 1, 1, 0}, Event{0, 1, 2, 1}));
  Send(kMouse, {1, 0x02, 0, 0, 0});  // five bytes after the id: not a mouse report
  Send(kPad, {1, 2, 3, 4, 5, 6, 7, 8});
  Send(kCommand, {5, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_TRUE(Events().empty());
}

TEST_F(InputManagers, InputStopsWhenClearedAndStartsFresh) {
  ASSERT_EQ(lib_.SetCallback(3, OnInput), 0u);
  Send(kKeyboard, {0, 0, 0x04, 0, 0, 0, 0, 0});
  EXPECT_EQ(Events().size(), 1u);
  ASSERT_EQ(lib_.SetCallback(3, nullptr), 0u);
  Send(kKeyboard, {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(Events().empty());
  ASSERT_EQ(lib_.SetCallback(3, OnInput), 0u);
  Send(kKeyboard, {0, 0, 0x04, 0, 0, 0, 0, 0});  // no previous report: a press again
  EXPECT_THAT(Events(), ElementsAre(Event{2, 1, 0x04, 1}));
}

TEST_F(InputManagers, UnpluggedKeyboardStopsReporting) {
  ASSERT_EQ(lib_.SetCallback(3, OnInput), 0u);
  ASSERT_EQ(bus_->Unplug(kKeyboard), "");
  EXPECT_NE(bus_->Input(kKeyboard, nullptr, 0), "");
  ASSERT_EQ(bus_->Plug("10"), "");
  Send(kKeyboard, {0, 0, 0x07, 0, 0, 0, 0, 0});
  EXPECT_THAT(Events(), ElementsAre(Event{2, 1, 0x07, 1}));
}

TEST_F(InputManagers, CommandInterfaceReportsCarryTheIdFirst) {
  ASSERT_EQ(lib_.SetCallback(4, OnCommandInterface), 0u);
  Send(kCommand, {5, 0xAA, 0xBB});
  Send(kMouse, {1, 1, 0, 0, 0, 0, 0});  // not a command interface
  {
    std::lock_guard<std::mutex> hold(g_seen.mutex);
    ASSERT_EQ(g_seen.commands.size(), 1u);
    EXPECT_EQ(g_seen.commands[0].first, 0x1610u * 65536 + 1 + 0xFFC0);
    EXPECT_EQ(g_seen.commands[0].second, (std::vector<uint8_t>{5, 5, 0xAA, 0xBB}));
  }
  ASSERT_EQ(lib_.SetCallback(4, nullptr), 0u);
  Send(kCommand, {5, 0xCC});
  std::lock_guard<std::mutex> hold(g_seen.mutex);
  EXPECT_EQ(g_seen.commands.size(), 1u);
}

}  // namespace
}  // namespace devicelib

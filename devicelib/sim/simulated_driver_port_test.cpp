/*
 * These tests drive a simulated driver port and the fake HID bus it sits on, with no hardware
 * involved. Calls go in through the port (look up, open, call, close), while key reports and plug
 * commands go in through the bus. Results come back as return codes, as notifications or as lines
 * in the bus log, which both sides share. Macros play on other threads, so a test has to wait for
 * an event's log line before it relies on that event.
 */
#include "devicelib/sim/simulated_driver_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "kext/macro_record/macro_record.h"

namespace devicelib::sim {
namespace {

constexpr std::chrono::milliseconds kTimeout{1000};
constexpr uint32_t kKeyboard = 0x1610;  // 5648
constexpr uint32_t kMouse = 0x1702;     // 5890

// Does nothing: the tests pass its address to fill the callback slot of a registration, and read
// the notifications with NextNotification instead.
void Routine(void*, uint64_t, int32_t, const uint64_t*, uint32_t) {}

class SimulatedDriverPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Load answers with an empty string on success and otherwise with an error text, so a broken
    // scenario shows its reason in the failed assertion. The third device has no "driver" entry
    // and serves as the negative case for the lookups.
    ASSERT_EQ(bus_.Load(R"({"devices":[
      {"location":2,"product":"0x1610","usages":[[1,6],["0xffc0",1]],"input_size":8,"driver":true},
      {"location":3,"product":"0x1702","usages":[["0xffc0",1],[1,2]],"input_size":8,"driver":true},
      {"location":4,"product":"0x1703","usages":[[1,6]],"input_size":8}]})",
                        ""),
              "");
  }
  // Expects exactly one service for the product. A mismatch marks the test as failed but does not
  // stop it; with no service at all the result is 0, which avoids indexing an empty vector.
  driver::ServiceId Only(uint32_t product) {
    std::vector<driver::ServiceId> services;
    EXPECT_TRUE(port_.Lookup(driver::kDriverClass, product, services));
    EXPECT_EQ(services.size(), 1u);
    return services.empty() ? 0 : services[0];
  }
  // Encodes the macro text and passes it as the call's structure, over a connection opened for
  // this one call. The tests feed key input after it returns, so an installed macro has to outlive
  // the connection that installed it.
  int32_t CallRecord(uint32_t product, uint32_t selector, std::string_view text) {
    driver::ConnectionId connection = 0;
    EXPECT_EQ(port_.Open(Only(product), driver::kConnectionType, connection), driver::kPortSuccess);
    kext::macro_record::RecordBytes record = kext::macro_record::Encode(kext::macro_record::FromText(text).value);
    int32_t result = port_.Call(connection, selector, nullptr, 0, record.data(), record.size(), kTimeout);
    port_.Close(connection);
    return result;
  }
  // Waits (the instances play on their own threads) for a log line.
  bool Logged(const std::string& line) {
    // Polls up to 2000 times with a pause of at least 1 ms, so a missing line costs two seconds or
    // more, while a line already present returns at once.
    for (int i = 0; i < 2000; ++i) {
      std::vector<std::string> lines = bus_.LogLines();
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Builds the whole log line, since Logged compares entire lines. Event(5648, "key 7 5 1") gives
  // {"event":"key 7 5 1","op":"event","product":5648}.
  static std::string Event(uint32_t product, const std::string& event) {
    return R"({"event":")" + event + R"(","op":"event","product":)" + std::to_string(product) + "}";
  }

  // The order of these two fields matters: port_ is built from bus_ and, being declared later, is
  // destroyed first.
  FakeHidBus bus_;
  SimulatedDriverPort port_{bus_};
};

TEST_F(SimulatedDriverPortTest, DriverDevicesGetInstancesOfTheirKind) {
  std::vector<driver::ServiceId> services;
  ASSERT_TRUE(port_.Lookup(driver::kDriverClass, std::nullopt, services));
  EXPECT_EQ(services.size(), 2u);  // the device without "driver" has none
  ASSERT_TRUE(port_.Lookup(driver::kDriverClass, 0x1703, services));
  EXPECT_TRUE(services.empty());
  // A mouse takes the mouse selectors; an unknown selector is refused.
  driver::ConnectionId connection = 0;
  ASSERT_EQ(port_.Open(Only(kMouse), driver::kConnectionType, connection), driver::kPortSuccess);
  // Two 16-bit values share one scalar: 800 * 65536 + 1600 = 52430400, the number the log line
  // below must show.
  const uint64_t levels = 800u << 16 | 1600u;
  EXPECT_EQ(port_.Call(connection, 7, &levels, 1, nullptr, 0, kTimeout), driver::kPortSuccess);
  EXPECT_NE(port_.Call(connection, 14, nullptr, 0, nullptr, 0, kTimeout), driver::kPortSuccess);
  port_.Close(connection);
  std::vector<std::string> lines = bus_.LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"op":"driver","product":5890,"scalars":[52430400],"selector":7,"structure":""})"),
            lines.end());
}

TEST_F(SimulatedDriverPortTest, InputReportsTriggerMacrosWhoseEventsAreLogged) {
  ASSERT_EQ(CallRecord(kKeyboard, 1, "trigger key 4 press; key-remap 1 5"), driver::kPortSuccess);
  // The third byte is the first key slot of the report, so this presses key 4. The macro swallows
  // it and presses key 5 instead.
  ASSERT_EQ(bus_.Input(2, std::vector<uint8_t>{0, 0, 4, 0, 0, 0, 0, 0}.data(), 8), "");
  EXPECT_TRUE(Logged(Event(kKeyboard, "key 7 5 1")));
  // An all-zero report means no key is down. It releases key 4, and the key 5 that the remap held
  // must go up with it.
  ASSERT_EQ(bus_.Input(2, std::vector<uint8_t>(8, 0).data(), 8), "");
  EXPECT_TRUE(Logged(Event(kKeyboard, "key 7 4 0")));
  EXPECT_TRUE(Logged(Event(kKeyboard, "key 7 5 0")));
  // The trigger's press never reached the system.
  std::vector<std::string> lines = bus_.LogLines();
  // The absence is checked last, after the release lines have appeared. Checked right after the
  // input, it could pass merely because nothing had been logged yet.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), Event(kKeyboard, "key 7 4 1")), lines.end());
}

TEST_F(SimulatedDriverPortTest, CommandBindingsReachTheRegisteredListener) {
  EXPECT_EQ(bus_.Control("command 5648 42"), "error: no command-binding registration for product 5648");
  driver::ConnectionId connection = 0;
  ASSERT_EQ(port_.Open(Only(kKeyboard), driver::kConnectionType, connection), driver::kPortSuccess);
  // Selector 11 registers for command bindings. The reference value given here, kKeyboard, comes
  // back in the notification, and the registration still works after the connection is closed.
  ASSERT_EQ(port_.CallAsync(connection, 11, {&Routine, this, kKeyboard}, kTimeout), driver::kPortSuccess);
  port_.Close(connection);
  EXPECT_EQ(bus_.Control("command 5648 42"), "ok");
  driver::Notification notification;
  ASSERT_TRUE(port_.NextNotification(notification));
  EXPECT_EQ(notification.reference.reference_value, kKeyboard);
  EXPECT_EQ(notification.arguments, std::vector<uint64_t>{42});
  // A command binding installed as a macro fires on its key.
  ASSERT_EQ(CallRecord(kKeyboard, 1, "trigger key 9 press; command 7"), driver::kPortSuccess);
  ASSERT_EQ(bus_.Input(2, std::vector<uint8_t>{0, 0, 9, 0, 0, 0, 0, 0}.data(), 8), "");
  ASSERT_TRUE(port_.NextNotification(notification));
  EXPECT_EQ(notification.arguments, std::vector<uint64_t>{7});
}

TEST_F(SimulatedDriverPortTest, UnplugFreesTheInstanceAndReleasesWhatItHeld) {
  ASSERT_EQ(CallRecord(kKeyboard, 1, "trigger key 4 press; key-remap 1 5"), driver::kPortSuccess);
  ASSERT_EQ(bus_.Input(2, std::vector<uint8_t>{0, 0, 4, 0, 0, 0, 0, 0}.data(), 8), "");
  // The unplug must wait until key 5 is down, or there would be no held key whose release the test
  // could observe.
  ASSERT_TRUE(Logged(Event(kKeyboard, "key 7 5 1")));
  ASSERT_EQ(bus_.Control("unplug 2"), "ok");
  std::vector<driver::ServiceId> services;
  ASSERT_TRUE(port_.Lookup(driver::kDriverClass, kKeyboard, services));
  EXPECT_TRUE(services.empty());
  EXPECT_TRUE(Logged(Event(kKeyboard, "key 7 5 0")));
  // Plugged again: a fresh instance, without the old macros.
  ASSERT_EQ(bus_.Control("plug 2"), "ok");
  ASSERT_TRUE(port_.Lookup(driver::kDriverClass, kKeyboard, services));
  EXPECT_EQ(services.size(), 1u);
}

}  // namespace
}  // namespace devicelib::sim

/*
 * Runs one Engine against real keyboard and mouse drivers on a hand-moved clock, with the tests
 * themselves calling the drivers' tick. Macro records go in through Call and key reports straight
 * into the driver. Dispatched events then come out in the recording sink, and command results from
 * NextNotification. A result carries the reference of the registration in force, so a test
 * registers before it ticks a command. NextNotification waits while the queue is empty, so each
 * test takes no more results than its ticks have posted.
 */
#include "kext/engine/engine.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kext/kx/standard_descriptors.h"
#include "kext/macro_record/macro_record.h"
#include "kext/vd_keyboard.h"
#include "kext/vd_mouse.h"

namespace kext::engine {
namespace {

namespace mr = macro_record;

// The two ids only have to differ from each other and from the 0x9999 that the lookup test expects
// to miss.
constexpr std::uint32_t kKeyboardProduct = 0x1610;
constexpr std::uint32_t kMouseProduct = 0x1710;
constexpr std::chrono::milliseconds kTimeout{1000};

// Never does any work: the tests compare its address to see that the registered reference comes
// back unchanged.
void Routine(void*, std::uint64_t, std::int32_t, const std::uint64_t*, std::uint32_t) {}

// Members are destroyed in reverse order, so engine_ stays last: it goes first, while the clock,
// sink, thread factory, interfaces and drop list that it or its drivers point to still exist.
class EngineTest : public ::testing::Test {
 protected:
  template <typename Driver>
  port::ServiceId Attach(std::uint32_t product, std::span<const std::uint8_t> descriptor) {
    // The sink, clock and thread factory are set before init and start, so that the driver begins
    // on the simulated ones.
    auto driver = kx::Ref<Driver>::Adopt(new Driver());
    driver->setEventSink(&sink_);
    driver->setClock(&clock_);
    driver->setThreadFactory(&threads_);
    EXPECT_TRUE(driver->init());
    // The fixture holds a reference to the interface because start is given a bare pointer.
    interfaces_.push_back(kx::HidInterface::Create({descriptor.begin(), descriptor.end()}));
    EXPECT_TRUE(driver->start(interfaces_.back().get()));
    return engine_.Attach(product, driver);
  }
  port::ConnectionId Open(port::ServiceId service) {
    port::ConnectionId connection = 0;
    EXPECT_EQ(engine_.Open(service, port::kConnectionType, connection), port::kPortSuccess);
    return connection;
  }
  // Sends the record as the call's structure, without scalars. The parse result is used unchecked,
  // so the text must be a valid record.
  std::int32_t CallRecord(port::ConnectionId connection, std::uint32_t selector, std::string_view text) {
    mr::RecordBytes record = mr::Encode(mr::FromText(text).value);
    return engine_.Call(connection, selector, nullptr, 0, record.data(), record.size(), kTimeout);
  }
  // Moves the time first, so the driver's tick sees a new millisecond. The service must still be
  // attached, since Driver gives null after Detach.
  void Tick(port::ServiceId service) {
    clock_.AdvanceMilliseconds(1);
    engine_.Driver(service)->Tick();
  }
  // The library's way: open, register, close at once.
  void Register(port::ServiceId service, std::uint64_t value) {
    // The value returns as reference_value and tells one registration from another; selector 11 is
    // the one that registers.
    port::ConnectionId connection = Open(service);
    port::AsyncReference reference{&Routine, this, value};
    EXPECT_EQ(engine_.CallAsync(connection, 11, reference, kTimeout), port::kPortSuccess);
    engine_.Close(connection);
  }

  kx::SimClock clock_;
  kx::RecordingSink sink_;
  kx::DeferredThreadFactory threads_;
  std::vector<kx::Ref<kx::HidInterface>> interfaces_;
  std::vector<std::uint64_t> reportedDrops_;
  Engine engine_{[this](std::uint64_t dropped) { reportedDrops_.push_back(dropped); }, &clock_};
};

TEST_F(EngineTest, LookupByClassAndProduct) {
  port::ServiceId keyboard = Attach<VDKeyboard>(kKeyboardProduct, kx::BootKeyboardDescriptor());
  port::ServiceId mouse = Attach<VDMouse>(kMouseProduct, kx::EightByteMouseDescriptor());
  std::vector<port::ServiceId> services;
  ASSERT_TRUE(engine_.Lookup(port::kDriverClass, std::nullopt, services));
  EXPECT_EQ(services, (std::vector<port::ServiceId>{keyboard, mouse}));
  // The same vector is passed again: Lookup replaces its contents, so only the mouse is left. No
  // match still answers true, with an empty list.
  ASSERT_TRUE(engine_.Lookup(port::kDriverClass, kMouseProduct, services));
  EXPECT_EQ(services, std::vector<port::ServiceId>{mouse});
  ASSERT_TRUE(engine_.Lookup(port::kDriverClass, 0x9999, services));
  EXPECT_TRUE(services.empty());
  ASSERT_TRUE(engine_.Lookup("IOHIDInterface", std::nullopt, services));
  EXPECT_TRUE(services.empty());

  // Starts at a non-zero value so that the zero below proves a failed Open resets it.
  port::ConnectionId connection = 1;
  EXPECT_EQ(engine_.Open(keyboard, 1, connection), port::kPortFailure);
  EXPECT_EQ(connection, 0u);
  EXPECT_EQ(engine_.Open(12345, port::kConnectionType, connection), port::kPortFailure);
}

TEST_F(EngineTest, CallsReachTheDriverAndAnswerItsStatus) {
  port::ServiceId keyboard = Attach<VDKeyboard>(kKeyboardProduct, kx::BootKeyboardDescriptor());
  port::ConnectionId connection = Open(keyboard);
  EXPECT_EQ(CallRecord(connection, 1, "trigger key 4 press; key 7 5 1"), port::kPortSuccess);
  EXPECT_EQ(engine_.Driver(keyboard)->TakeSnapshot().installed.size(), 1u);
  const std::uint64_t one = 1;
  EXPECT_EQ(engine_.Call(connection, 0, &one, 1, nullptr, 0, kTimeout), port::kPortSuccess);
  EXPECT_EQ(engine_.Call(connection, 14, nullptr, 0, nullptr, 0, kTimeout),
            static_cast<std::int32_t>(kx::kStatusBadArgument));
  mr::RecordBytes record{};
  EXPECT_EQ(engine_.Call(connection, 13, nullptr, 0, record.data(), 2059, kTimeout),
            static_cast<std::int32_t>(kx::kStatusBadArgument));
  // A count of one with a null scalar pointer is answered with an error.
  EXPECT_EQ(engine_.Call(connection, 0, nullptr, 1, nullptr, 0, kTimeout),
            static_cast<std::int32_t>(kx::kStatusBadArgument));
  engine_.Close(connection);
  EXPECT_EQ(engine_.Call(connection, 2, nullptr, 0, nullptr, 0, kTimeout), port::kPortFailure);
}

TEST_F(EngineTest, CommandResultsReachTheListenerAfterTheRegisteringConnectionClosed) {
  port::ServiceId keyboard = Attach<VDKeyboard>(kKeyboardProduct, kx::BootKeyboardDescriptor());
  Register(keyboard, 7);
  port::ConnectionId connection = Open(keyboard);
  ASSERT_EQ(CallRecord(connection, 1, "trigger key 4 press; command 42"), port::kPortSuccess);
  // Byte 2 is the first key slot of a boot keyboard report, so this presses usage 4, the record's
  // trigger.
  engine_.Driver(keyboard)->handleInterruptReport(0, std::vector<std::uint8_t>{0, 0, 4, 0, 0, 0, 0, 0},
                                                  kx::ReportType::kInput, 0);
  // The command step runs in this tick; without it the queue would be empty and the next call
  // would wait.
  Tick(keyboard);
  port::Notification notification;
  ASSERT_TRUE(engine_.NextNotification(notification));
  EXPECT_EQ(notification.reference.routine, &Routine);
  EXPECT_EQ(notification.reference.refcon, this);
  EXPECT_EQ(notification.reference.reference_value, 7u);
  EXPECT_EQ(notification.result, port::kPortSuccess);
  EXPECT_EQ(notification.arguments, std::vector<std::uint64_t>{42});
  // The trigger's press never reached the system.
  EXPECT_TRUE(sink_.Take().empty());
  engine_.Close(connection);
}

TEST_F(EngineTest, ALaterRegistrationTakesOver) {
  port::ServiceId keyboard = Attach<VDKeyboard>(kKeyboardProduct, kx::BootKeyboardDescriptor());
  Register(keyboard, 1);
  Register(keyboard, 2);
  port::ConnectionId connection = Open(keyboard);
  // Selector 13 plays a record without a trigger. Two are queued so that one is still waiting when
  // Wake is called below.
  ASSERT_EQ(CallRecord(connection, 13, "command 5"), port::kPortSuccess);
  ASSERT_EQ(CallRecord(connection, 13, "command 6"), port::kPortSuccess);
  Tick(keyboard);
  port::Notification notification;
  ASSERT_TRUE(engine_.NextNotification(notification));
  EXPECT_EQ(notification.reference.reference_value, 2u);
  EXPECT_EQ(notification.arguments, std::vector<std::uint64_t>{5});
  engine_.Wake();
  // Woken: the listener ends even with a result waiting.
  EXPECT_FALSE(engine_.NextNotification(notification));
  engine_.Close(connection);
}

TEST_F(EngineTest, DetachEndsConnectionsAndFreesTheDriver) {
  port::ServiceId keyboard = Attach<VDKeyboard>(kKeyboardProduct, kx::BootKeyboardDescriptor());
  port::ConnectionId connection = Open(keyboard);
  // The remap turns the press of usage 4 into "key 7 5 1". No release report follows, so usage 5
  // is still down at Detach.
  ASSERT_EQ(CallRecord(connection, 1, "trigger key 4 press; key-remap 1 5"), port::kPortSuccess);
  engine_.Driver(keyboard)->handleInterruptReport(0, std::vector<std::uint8_t>{0, 0, 4, 0, 0, 0, 0, 0},
                                                  kx::ReportType::kInput, 0);
  Tick(keyboard);
  EXPECT_EQ(sink_.TakeLines(), std::vector<std::string>{"key 7 5 1"});
  Register(keyboard, 3);
  engine_.Detach(keyboard);
  // The held key is released as the driver goes; nothing of it is left.
  EXPECT_EQ(sink_.TakeLines(), std::vector<std::string>{"key 7 5 0"});
  EXPECT_FALSE(engine_.Driver(keyboard));
  std::vector<port::ServiceId> services;
  ASSERT_TRUE(engine_.Lookup(port::kDriverClass, std::nullopt, services));
  EXPECT_TRUE(services.empty());
  EXPECT_EQ(engine_.Call(connection, 2, nullptr, 0, nullptr, 0, kTimeout), port::kPortFailure);
  engine_.Detach(keyboard);  // a second time: nothing
}

TEST_F(EngineTest, AFullQueueDropsAndCountsInsteadOfWaiting) {
  port::ServiceId keyboard = Attach<VDKeyboard>(kKeyboardProduct, kx::BootKeyboardDescriptor());
  Register(keyboard, 1);
  port::ConnectionId connection = Open(keyboard);
  // 256 + 10 = 266 results for a queue of 256, so each full round drops exactly 10.
  const std::size_t posted = Engine::kNotificationCapacity + 10;
  for (std::size_t i = 0; i < posted; ++i) ASSERT_EQ(CallRecord(connection, 13, "command 5"), port::kPortSuccess);
  Tick(keyboard);  // every copy runs its command step in this one tick
  EXPECT_EQ(engine_.DroppedNotifications(), 10u);
  EXPECT_TRUE(reportedDrops_.empty());  // not on the playback thread
  port::Notification notification;
  // The report comes while results are taken, and gives the total so far: 10 here, and 20 rather
  // than another 10 later.
  for (std::size_t i = 0; i < Engine::kNotificationCapacity; ++i) ASSERT_TRUE(engine_.NextNotification(notification));
  EXPECT_EQ(reportedDrops_, std::vector<std::uint64_t>{10});

  // More drops within the second are counted but not reported; the first
  // result taken a second after the report reports them all.
  for (std::size_t i = 0; i < posted; ++i) ASSERT_EQ(CallRecord(connection, 13, "command 5"), port::kPortSuccess);
  Tick(keyboard);
  for (std::size_t i = 0; i < Engine::kNotificationCapacity; ++i) ASSERT_TRUE(engine_.NextNotification(notification));
  EXPECT_EQ(engine_.DroppedNotifications(), 20u);
  EXPECT_EQ(reportedDrops_, std::vector<std::uint64_t>{10});
  clock_.AdvanceMilliseconds(1000);
  // The queue was drained, so this result fits and drops nothing; it is needed because only taking
  // a result can set off the report.
  ASSERT_EQ(CallRecord(connection, 13, "command 5"), port::kPortSuccess);
  Tick(keyboard);
  ASSERT_TRUE(engine_.NextNotification(notification));
  EXPECT_EQ(reportedDrops_, (std::vector<std::uint64_t>{10, 20}));
  // Nothing new dropped: nothing reported, however late.
  clock_.AdvanceMilliseconds(5000);
  ASSERT_EQ(CallRecord(connection, 13, "command 5"), port::kPortSuccess);
  Tick(keyboard);
  ASSERT_TRUE(engine_.NextNotification(notification));
  EXPECT_EQ(reportedDrops_, (std::vector<std::uint64_t>{10, 20}));
  engine_.Close(connection);
}

TEST_F(EngineTest, WakeEndsAWaitingListener) {
  std::thread listener([this] {
    port::Notification notification;
    EXPECT_FALSE(engine_.NextNotification(notification));
  });
  // Gives the listener time to start waiting. The outcome doesn't depend on it, since a Wake that
  // comes first also ends the next call.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  engine_.Wake();
  listener.join();
}

}  // namespace
}  // namespace kext::engine

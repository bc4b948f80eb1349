// The driver protocol through the facade to a recording driver port: the
// exact selector, scalars and structure per chunk, the refused forms, the
// mouse curve, and command-binding notifications reaching kind 5.
#include "devicelib/share/src/zel_cmd_lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <optional>

#include "devicelib/share/src/device_lib.h"
#include "devicelib/share/src/testing_chunks.h"
#include "devicelib/share/src/testing_clock.h"
#include "devicelib/share/src/testing_driver_port.h"
#include "devicelib/sim/fake_hid_bus.h"

namespace devicelib {
namespace zel_cmd_lib_test {

using ::testing::ElementsAre;
using testing::Bytes;
using testing::MakeChunk;
using testing::PutU32;
using testing::RecordingDriverPort;

// The product id fills the upper 16 bits and the sum of the usage pair the lower ones, giving
// 0x17020003 here.
constexpr uint32_t kMouse = 0x1702u * 65536 + 2 + 1;     // product 0x1702, usage (1, 2)
constexpr uint32_t kKeyboard = 0x1610u * 65536 + 6 + 1;  // product 0x1610, usage (1, 6)

class DriverProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two of the three devices on the bus have a driver instance. Product 0x1000 has none, which
    // gives the tests a known handle that matches no service.
    state_.instances = {{100, 0x1702}, {200, 0x1610}};
    auto bus = std::make_unique<sim::FakeHidBus>();
    ASSERT_EQ(bus->Load(R"({"devices":[{"location":1,"product":"0x1702","usages":[[1,2]]},
                                       {"location":2,"product":"0x1610","usages":[[1,6]]},
                                       {"location":3,"product":"0x1000","usages":[[1,6]]}]})",
                        ""),
              "");
    auto port = std::make_unique<RecordingDriverPort>(state_);
    // The raw pointer is taken before ownership moves into the library, so a test can still raise
    // notifications on the port.
    port_ = port.get();
    lib_.Initialize(std::move(bus), std::move(port));
  }
  // The stream is kept in last_ because the library may rewrite the caller's buffer, and the macro
  // test inspects it afterwards.
  uint32_t Write(Bytes stream, uint32_t handle = kMouse) {
    last_ = std::move(stream);
    return lib_.Write(handle, kProtocolDriver, last_.data(), last_.size());
  }
  // Returns a copy made under the lock, so a test can examine it without holding the mutex.
  std::vector<RecordingDriverPort::CallRecord> Calls() {
    std::lock_guard<std::mutex> hold(state_.mutex);
    return state_.calls;
  }

  // Declared before lib_ and so destroyed after it: the port inside the library records into this
  // state, and the same order keeps clock_ alive.
  RecordingDriverPort::State state_;
  RecordingDriverPort* port_ = nullptr;  // owned by lib_
  testing::FakeClock clock_;
  DeviceLib lib_{clock_};
  Bytes last_;
};

// Builds the trigger, the count and then 8 bytes per step. Byte 2 of each step carries the low 8
// bits of its index, so a test can tell which steps survived.
Bytes MacroData(uint32_t steps) {
  Bytes data = {2, 0, 0, 4, 0, 0, 0, 0};  // trigger
  PutU32(data, steps);
  for (uint32_t i = 0; i < steps; ++i) {
    Bytes step = {2, 1, 4, 0, 1, 0, 0, 0};
    step[2] = static_cast<uint8_t>(i);
    data.insert(data.end(), step.begin(), step.end());
  }
  return data;
}

TEST_F(DriverProtocol, MacroOfThreeHundredStepsArrivesWithTwoHundredFiftySix) {
  // The data is 12 + 300 * 8 = 2412 bytes, while a record has room for 12 + 256 * 8 = 2060.
  EXPECT_EQ(Write(MakeChunk(kChunkAddMacro, MacroData(300))), 0u);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].service, 100u);
  EXPECT_EQ(calls[0].selector, kSelectorAddMacro);
  EXPECT_TRUE(calls[0].scalars.empty());
  ASSERT_EQ(calls[0].structure.size(), kMacroRecordSize);
  EXPECT_EQ(LoadU32(calls[0].structure.data() + 8), 256u);
  // Step 255 starts at 12 + 8 * 255, and its byte 2 is its index. Had the record kept the tail of
  // the macro instead, this byte would differ.
  EXPECT_EQ(calls[0].structure[12 + 8 * 255 + 2], 255);  // the last step kept
  // The first 8 skips the chunk header and the second the trigger. The count is clamped in place,
  // so the caller sees the change.
  EXPECT_EQ(LoadU32(last_.data() + 8 + 8), 256u);       // the caller's buffer says 256
}

TEST_F(DriverProtocol, ShortMacroIsZeroFilledAndPlayGoesToTheFirstInstanceOnly) {
  // A second instance of the same product; a call that went to every match would be recorded
  // twice.
  state_.instances.push_back({101, 0x1702});
  EXPECT_EQ(Write(MakeChunk(kChunkPlayMacro, MacroData(1))), 0u);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].selector, kSelectorPlayMacro);
  EXPECT_EQ(calls[0].structure.size(), kMacroRecordSize);
  // Byte 20 is where a second step would start, after the 12-byte head and one 8-byte step. Zero
  // there shows the padding, while byte 12 shows that the real step was kept.
  EXPECT_EQ(calls[0].structure[20], 0);
  EXPECT_EQ(calls[0].structure[12], 2);
}

TEST_F(DriverProtocol, AddCommandRegistersThenAddsAOneStepMacro) {
  Bytes binding = {2, 0, 0, 4, 0, 0, 0, 0};
  PutU32(binding, 0x2A);
  EXPECT_EQ(Write(MakeChunk(kChunkAddCommand, binding)), 0u);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The order matters as well as the content: the registration has to be recorded ahead of the
  // macro.
  EXPECT_TRUE(calls[0].async);
  EXPECT_EQ(calls[0].selector, kSelectorCommandBindingCallback);
  EXPECT_EQ(calls[1].selector, kSelectorAddMacro);
  const Bytes& record = calls[1].structure;
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), Bytes(binding.begin(), binding.begin() + 8));
  EXPECT_EQ(LoadU32(record.data() + 8), 1u);
  // The step has type 6 in its first byte and the command id 0x2A as a little-endian word in its
  // second half.
  EXPECT_EQ(Bytes(record.begin() + 12, record.begin() + 20), (Bytes{6, 0, 0, 0, 0x2A, 0, 0, 0}));
  EXPECT_TRUE(std::all_of(record.begin() + 20, record.end(), [](uint8_t b) { return b == 0; }));
  std::lock_guard<std::mutex> hold(state_.mutex);
  ASSERT_EQ(state_.registrations.size(), 1u);
  // The product id travels with the registration, so a later notification can be matched to a
  // device record.
  EXPECT_EQ(state_.registrations[0].second.reference_value, 0x1702u);
}

TEST_F(DriverProtocol, DefaultsReachEveryInstance) {
  // Handle 0 means no product restriction, so the single lookup carries an empty filter and both
  // instances are called.
  EXPECT_EQ(Write(MakeChunk(kChunkRestoreDefaults, {}), 0), 0u);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].service, 100u);
  EXPECT_EQ(calls[1].service, 200u);
  EXPECT_EQ(calls[1].selector, kSelectorRestoreDefaults);
  std::lock_guard<std::mutex> hold(state_.mutex);
  EXPECT_THAT(state_.lookups, ElementsAre(std::nullopt));
}

TEST_F(DriverProtocol, SmoothingCpiAndCurvesSendTheirScalars) {
  Bytes smoothing;
  PutU32(smoothing, 7);
  PutU32(smoothing, 3);
  EXPECT_EQ(Write(MakeChunk(kChunkMouseSmoothing, smoothing)), 0u);
  EXPECT_EQ(Write(MakeChunk(kChunkCpiValues, testing::U32Data(4))), 0u);
  EXPECT_EQ(Write(MakeChunk(kChunkActiveCpi, testing::U32Data(2))), 0u);
  EXPECT_EQ(Write(MakeChunk(kChunkCpiToggleMask, testing::U32Data(0x10))), 0u);
  Bytes accel;
  PutU32(accel, 20);
  PutU32(accel, 50);
  // The mode byte, where 1 selects acceleration, comes before the level of 5. Swapped, the step
  // would be 20 * 1 / 10 = 2 instead of 10.
  accel.push_back(1);
  accel.push_back(5);
  EXPECT_EQ(Write(MakeChunk(kChunkMouseAccelDecel, accel)), 0u);
  auto calls = Calls();
  std::vector<std::pair<uint32_t, std::vector<uint64_t>>> seen;
  for (auto& call : calls) seen.emplace_back(call.selector, call.scalars);
  // Five chunks produce six calls, because smoothing sends its factor and its threshold
  // separately.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], (std::pair<uint32_t, std::vector<uint64_t>>{3, {7}}));
  // The threshold 3 arrives as 3 * 800 = 2400.
  EXPECT_EQ(seen[1], (std::pair<uint32_t, std::vector<uint64_t>>{4, {2400}}));
  EXPECT_EQ(seen[2], (std::pair<uint32_t, std::vector<uint64_t>>{7, {4}}));
  EXPECT_EQ(seen[3], (std::pair<uint32_t, std::vector<uint64_t>>{8, {2}}));
  EXPECT_EQ(seen[4], (std::pair<uint32_t, std::vector<uint64_t>>{10, {0x10}}));
  EXPECT_EQ(seen[5].first, 5u);
  EXPECT_THAT(seen[5].second,
              ElementsAre(1, 10, 5000, 10000, 15000, 20000, 25000, 30000, 35000, 40000, 45000, 50000));
}

TEST_F(DriverProtocol, DriverCommandSendsExactlyWhatTheChunkHolds) {
  Bytes command;
  PutU32(command, 12);  // selector
  PutU32(command, 2);   // scalars
  // A value with the top bit set shows whether widening to 64 bits keeps it unsigned; sign
  // extension would give a different number.
  PutU32(command, 0xFFFFFFFF);
  PutU32(command, 5);
  PutU32(command, 0);  // not used
  PutU32(command, 3);  // structure length
  command.insert(command.end(), {0xA, 0xB, 0xC});
  EXPECT_EQ(Write(MakeChunk(kChunkDriverCommand, command)), 0u);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].selector, 12u);
  EXPECT_THAT(calls[0].scalars, ElementsAre(0xFFFFFFFFull, 5ull));  // zero-extended to 64 bits
  EXPECT_EQ(calls[0].structure, (Bytes{0xA, 0xB, 0xC}));
}

TEST_F(DriverProtocol, ShortDataIsRefusedWithoutACall) {
  // The declared counts and the amounts really appended are separate parameters, so a row can
  // claim more than it holds.
  auto driver_command = [](uint32_t count, uint32_t structure_length, size_t actual_scalars, size_t actual_bytes) {
    Bytes data;
    PutU32(data, 1);
    PutU32(data, count);
    for (size_t i = 0; i < actual_scalars; ++i) PutU32(data, 0);
    PutU32(data, 0);
    PutU32(data, structure_length);
    data.insert(data.end(), actual_bytes, 0);
    return data;
  };
  struct Row {
    const char* name;
    Bytes chunk;
  };
  // Each row breaks one length rule. For example, three scalars are declared where only 4 bytes
  // follow, or a structure of 9 bytes where 8 are present. The length 0xFFFFFFFF would pass a
  // check that adds it to an offset in 32 bits. The fixed forms fall one byte short where
  // acceleration needs 10 bytes, smoothing 8, CPI 4 and macros or bindings 12.
  const Row rows[] = {
      {"17 scalars", MakeChunk(kChunkDriverCommand, driver_command(17, 0, 17, 0))},
      {"scalars past the chunk", MakeChunk(kChunkDriverCommand, Bytes{1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0})},
      {"no room for the unused word and the length", MakeChunk(kChunkDriverCommand, driver_command(1, 0, 1, 0), 16)},
      {"structure past the chunk", MakeChunk(kChunkDriverCommand, driver_command(1, 9, 1, 8))},
      {"a structure length that wraps", MakeChunk(kChunkDriverCommand, driver_command(0, 0xFFFFFFFF, 0, 4))},
      {"no header", MakeChunk(kChunkDriverCommand, Bytes{1, 0, 0})},
      {"acceleration of 9 bytes", MakeChunk(kChunkMouseAccelDecel, Bytes(9, 1))},
      {"smoothing of 7 bytes", MakeChunk(kChunkMouseSmoothing, Bytes(7, 1))},
      {"CPI of 3 bytes", MakeChunk(kChunkCpiValues, Bytes(3, 1))},
      {"active CPI of 0 bytes", MakeChunk(kChunkActiveCpi, {})},
      {"macro of 11 bytes", MakeChunk(kChunkAddMacro, Bytes(11, 1))},
      {"command binding of 11 bytes", MakeChunk(kChunkAddCommand, Bytes(11, 1))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Write(row.chunk), DEVICELIB_ERR_CHUNK_OVERRUN);
  }
  // Checked after all rows: a refusal has to come before the driver is contacted, not after a
  // partial send.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(DriverProtocol, NothingIsCalledForReadsOrAbsentInstances) {
  EXPECT_EQ(lib_.Read(kMouse, kProtocolDriver, (last_ = MakeChunk(kChunkClearMacros, {})).data(), last_.size()), 0u);
  // The handle is product 0x1000 with usage sum 7, a device on the bus without a driver instance,
  // so the write succeeds and reaches nobody.
  EXPECT_EQ(Write(MakeChunk(kChunkClearMacros, {}), 0x1000u * 65536 + 7), 0u);  // no driver instance serves it
  EXPECT_EQ(Write(MakeChunk(kChunkClearCommands, {})), 0u);
  EXPECT_EQ(Write(MakeChunk(25, Bytes(8, 0))), 0u);
  EXPECT_TRUE(Calls().empty());
  // Failures of the driver do not fail the chunk; they do at the client.
  state_.calls_failing = 1;
  EXPECT_EQ(Write(MakeChunk(kChunkClearMacros, {})), 0u);
  // Armed again so that the same failure can be observed through the client, which reports it
  // while Write returns 0.
  state_.calls_failing = 1;
  EXPECT_EQ(lib_.zel()->ClearMacros(kMouse), DEVICELIB_ERR_DRIVER_CALL);
  // No device has this handle, so the client stops at the product lookup with a different code
  // than a driver failure gives.
  EXPECT_EQ(lib_.zel()->ClearMacros(0x1234), DEVICELIB_ERR_OPEN);
  EXPECT_EQ(lib_.zel()->AddMacro(kMouse, nullptr), DEVICELIB_ERR_MISSING_RECORD);
  state_.lookup_fails = true;
  EXPECT_EQ(lib_.zel()->ClearMacros(kMouse), DEVICELIB_ERR_DRIVER_CALL);
  EXPECT_EQ(Write(MakeChunk(kChunkClearMacros, {})), 0u);
}

std::vector<std::pair<uint32_t, uint32_t>> g_firmware;  // (status, data)

void OnFirmware(DeviceInfo* record, void* context) {
  auto* status = static_cast<FirmwareFlashingContext*>(context);
  // A zero report size shows that the callback receives a record with its identity only, not one
  // from a full enumeration.
  EXPECT_EQ(record->_inputReportSize, 0u);  // only the identity is filled
  g_firmware.emplace_back(status->status, status->data);
}

TEST_F(DriverProtocol, FirmwareChunksReportStartAndFailure) {
  ASSERT_EQ(lib_.SetCallback(2, OnFirmware), 0u);
  // The unknown handle is refused before any status is reported, so the callback list stays empty.
  EXPECT_EQ(Write(MakeChunk(9, Bytes(8, 0)), 0x1234), DEVICELIB_ERR_NO_SUCH_DEVICE);
  EXPECT_TRUE(g_firmware.empty());
  // A record whose path does not end inside the chunk names no file.
  EXPECT_EQ(Write(MakeChunk(29, Bytes(8, 0))), DEVICELIB_ERR_FIRMWARE_FILE);
  // The start is reported as status 0, then the failure as status 3 with the error code in data.
  // That code differs from the one Write returns.
  EXPECT_THAT(g_firmware, ElementsAre(std::pair(0u, 0u), std::pair(3u, DEVICELIB_ERR_OPEN)));
  EXPECT_TRUE(Calls().empty());
  ASSERT_EQ(lib_.SetCallback(1, nullptr), 0u);  // kinds 1 and 2 share one slot
  g_firmware.clear();
  // A generic record too short for its slot id and block size names no file.
  EXPECT_EQ(Write(MakeChunk(32, Bytes(8, 0))), DEVICELIB_ERR_FIRMWARE_FILE);
  // Clearing kind 1 has silenced the callback set as kind 2, so this failing write reports
  // nothing.
  EXPECT_TRUE(g_firmware.empty());
}

// The callback is a plain function without a user pointer, so its results go through a global. It
// runs on the listener thread, hence the mutex and the condition variable.
struct Commands {
  std::mutex mutex;
  std::condition_variable signal;
  std::vector<std::pair<std::optional<uint32_t>, uint32_t>> seen;  // (product id of the record, command id)
} g_commands;

void OnCommand(DeviceInfo* record, void* id) {
  std::lock_guard<std::mutex> hold(g_commands.mutex);
  // The product id is copied out, since the record and the id belong to the notifier and end with
  // the call.
  g_commands.seen.emplace_back(record ? std::optional<uint32_t>(record->_pid) : std::nullopt,
                               *static_cast<uint32_t*>(id));
  g_commands.signal.notify_all();
}

TEST_F(DriverProtocol, NotificationsReachKindFiveWithTheRecordOrNull) {
  ASSERT_EQ(lib_.SetCallback(5, OnCommand), 0u);
  ASSERT_EQ(lib_.zel()->SetCommandBindingCallbackForDevice(kMouse), 0u);
  driver::AsyncReference reference;
  {
    std::lock_guard<std::mutex> hold(state_.mutex);
    ASSERT_EQ(state_.registrations.size(), 1u);
    reference = state_.registrations[0].second;
  }
  // The driver answers on the port; the listener thread drains it.
  driver::AsyncReference unconnected = reference;
  // No device on the bus has product 0x9999, so this notification has to arrive with a null record
  // but its command id intact.
  unconnected.reference_value = 0x9999;
  port_->Raise(reference, 7);
  port_->Raise(unconnected, 8);
  {
    std::unique_lock<std::mutex> hold(g_commands.mutex);
    // The predicate covers notifications that arrive before the wait starts as well as spurious
    // wakeups. Ten seconds is only the limit for a failing run.
    ASSERT_TRUE(g_commands.signal.wait_for(hold, std::chrono::seconds(10), [] { return g_commands.seen.size() >= 2; }));
    EXPECT_THAT(g_commands.seen, ElementsAre(std::pair(std::optional<uint32_t>(0x1702), 7u),
                                             std::pair(std::optional<uint32_t>(), 8u)));
    g_commands.seen.clear();
  }
  // Cleared: a notification finds no callback.
  ASSERT_EQ(lib_.SetCallback(5, nullptr), 0u);
  // Called directly on the test's thread, so the result can be checked at once without waiting for
  // the listener.
  lib_.zel()->NotifyZELCommandCallback(0x1702, 9);
  std::lock_guard<std::mutex> hold(g_commands.mutex);
  EXPECT_TRUE(g_commands.seen.empty());
}

TEST(MouseCalculations, Curves) {
  MouseCurve accel = MouseCalculations(20, 50, 5, true);
  EXPECT_EQ(accel.on, 1u);
  EXPECT_EQ(accel.step, 10u);
  EXPECT_THAT(accel.thresholds, ElementsAre(5000, 10000, 15000, 20000, 25000, 30000, 35000, 40000, 45000, 50000));
  MouseCurve decel = MouseCalculations(20, 50, 10, false);
  EXPECT_EQ(decel.on, 1u);
  EXPECT_EQ(decel.step, 20u);
  // The base is 50 * 10 * 0.1 = 50. Entry 5, for example, is (1 - sqrt(0.5)) * 50000, truncated to
  // 14644.
  EXPECT_THAT(decel.thresholds, ElementsAre(0, 2565, 5278, 8166, 11270, 14644, 18377, 22613, 27639, 34188));
  MouseCurve off = MouseCalculations(20, 50, 0, true);
  EXPECT_EQ(off.on, 0u);
  EXPECT_EQ(off.step, 0u);
  // Switched off, the two modes differ: acceleration has very high thresholds, deceleration zeros.
  EXPECT_THAT(off.thresholds, ::testing::Each(2000000u));
  MouseCurve decel_off = MouseCalculations(20, 50, 0, false);
  EXPECT_EQ(decel_off.on, 0u);
  EXPECT_THAT(decel_off.thresholds, ::testing::Each(0u));
}

}  // namespace zel_cmd_lib_test
}  // namespace devicelib

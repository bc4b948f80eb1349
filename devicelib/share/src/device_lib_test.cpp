// The facade, the HID layer and the chunk dispatch on the simulated bus,
// with a fake clock: what reaches the bus, which status comes back, which
// pauses were asked for.
#include "devicelib/share/src/device_lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devicelib/share/src/hex.h"
#include "devicelib/share/src/testing_chunks.h"
#include "devicelib/share/src/testing_clock.h"
#include "devicelib/sim/fake_hid_bus.h"

namespace devicelib {
namespace {

using ::testing::ElementsAre;
using testing::Bytes;
using testing::MakeChunk;
using testing::Stream;
using testing::U32Data;

constexpr uint32_t kHandle = 0x1702FFC1;  // 0x1702 * 65536 + 1 + 0xFFC0
// Must equal the "location" in Scenario, because Input and Unplug pick the simulated interface by
// this number.
constexpr uint32_t kLocation = 1;

// One interface with three usage pairs; an output report beginning 00 01
// (report id 0, first byte 1) is answered by the input report aa bb cc dd.
std::string Scenario(const std::string& extra = "") {
  // The text in extra lands inside the device object, right after the replies array, so it has to
  // begin with a comma, as in ,"fail_set":5. The sizes of 9 count the report id byte plus eight
  // data bytes.
  return R"({"devices":[{"location":1,"product":"0x1702","manufacturer":"Maker","usages":[["0xffc0",1],[1,2],[1,6]],)"
         R"("input_size":9,"output_size":9,"feature_size":9,"replies":[{"output":"0001","input":"aabbccdd"}])" +
         extra + "}]}";
}

// The bus log's lines as JSON, "set" and "get" only.
std::vector<nlohmann::json> Reports(sim::FakeHidBus& bus) {
  // Failed calls are logged as well, so the number of entries is the number of attempts, not of
  // successes. A write that fails five times gives five entries.
  std::vector<nlohmann::json> out;
  for (const std::string& line : bus.LogLines()) {
    auto entry = nlohmann::json::parse(line);
    // Input reports are dropped because they come from the device side; counting them would blur
    // how many calls the library made.
    if (entry["op"] != "input") out.push_back(entry);
  }
  return out;
}

// A facade initialised on its own simulated bus and fake clock, so that a test can send chunk
// streams and then look at the status, the bus log, the recorded pauses and the buffer. Ownership
// of the bus passes to lib in the constructor; the tests reach it afterwards through a plain
// pointer that is good for as long as lib lives.
class Library {
 public:
  explicit Library(const std::string& scenario = Scenario()) {
    auto bus = std::make_unique<sim::FakeHidBus>();
    // The scenario has to be loaded before Initialize, which starts the platform and so decides
    // which devices are found.
    problem = bus->Load(scenario, "");
    // Taken before the move below, after which the local unique_ptr is null.
    bus_ = bus.get();
    lib.Initialize(std::move(bus));
  }
  sim::FakeHidBus& bus() { return *bus_; }
  uint32_t Write(Bytes stream, uint32_t protocol = kProtocolHid, uint32_t handle = kHandle) {
    // The stream is kept in a member because the library works in the caller's buffer: it rewrites
    // chunk types there and puts read data there. Tests inspect last after the call, and the next
    // call replaces it.
    last = std::move(stream);
    return lib.Write(handle, protocol, last.data(), static_cast<uint32_t>(last.size()));
  }
  uint32_t Read(Bytes stream, uint32_t protocol = kProtocolHid, uint32_t handle = kHandle) {
    last = std::move(stream);
    return lib.Read(handle, protocol, last.data(), static_cast<uint32_t>(last.size()));
  }
  uint32_t Command(Bytes stream, uint32_t protocol = kProtocolHid, uint32_t handle = kHandle) {
    last = std::move(stream);
    return lib.SendCommand(handle, protocol, last.data(), static_cast<uint32_t>(last.size()));
  }
  // Filters by exact length because the throttle's sleeps land in the same record. Counting 250000
  // finds the retry pauses and leaves out the 1000 microsecond gaps between reports.
  std::vector<int64_t> PausesOf(int64_t micros) {
    std::vector<int64_t> all = clock.sleeps();
    std::vector<int64_t> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](int64_t s) { return s == micros; });
    return out;
  }

  // Declared before lib, which keeps a reference to it: members are built in this order and
  // destroyed in reverse, so the clock is there for the library's whole life.
  testing::FakeClock clock;
  DeviceLib lib{clock};
  // What Load answered: empty if the scenario was accepted. A malformed scenario shows up here
  // rather than as a puzzling status later.
  std::string problem;
  Bytes last;

 private:
  // Not owned; lib holds the platform.
  sim::FakeHidBus* bus_ = nullptr;
};

// Despite the name this also serves reads: passed to Read, the chunk gets the read bit and becomes
// an atomic write-read, which sends the report and waits for the answer.
Bytes HidWrite(Bytes report) { return MakeChunk(kChunkHidIo, report); }

// ---------------------------------------------------------------- statuses

enum class Mode { kWrite, kRead, kCommand };

// One call and the status it must return. The mode picks the entry point, which matters because
// the same chunk means a plain write under Write and a write followed by a read under Read.
struct StatusRow {
  const char* name;
  // Goes to Scenario as extra, so it is either empty or starts with a comma.
  std::string device_extra;  // scenario additions for the device
  uint32_t protocol;
  uint32_t handle;
  Mode mode;
  Bytes stream;
  uint32_t expected;
};

TEST(DeviceLibStatus, EveryCodeOfTheWalkAndTheHidLayer) {
  const Bytes report = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // Two bounds rows deserve a look. One declares 100 data bytes and carries 9. The other declares
  // 0xFFFFFFF8: adding the 8 header bytes in 32 bits gives 0, so a check on a wrapped sum would
  // let it through. The failure counts of 5 match kReportAttempts, so the last attempt fails too
  // and its status comes back.
  const StatusRow rows[] = {
      {"a HID write", "", kProtocolHid, kHandle, Mode::kWrite, HidWrite(report), 0},
      {"an unknown handle does nothing", "", kProtocolHid, 0x1234, Mode::kWrite, HidWrite(report), 0},
      {"a chunk type HID does not handle", "", kProtocolHid, kHandle, Mode::kWrite, MakeChunk(9, report),
       DEVICELIB_ERR_UNHANDLED_CHUNK},
      {"a configuration chunk of 3 bytes", "", kProtocolHid, kHandle, Mode::kWrite,
       MakeChunk(kChunkHidConfig, {20, 0, 0}), DEVICELIB_ERR_BAD_CONFIG_CHUNK},
      {"a chunk running past the buffer", "", kProtocolHid, kHandle, Mode::kWrite, MakeChunk(0, report, 100),
       DEVICELIB_ERR_CHUNK_OVERRUN},
      {"SendCommand checks the bounds too", "", kProtocolHid, kHandle, Mode::kCommand, MakeChunk(0, report, 100),
       DEVICELIB_ERR_CHUNK_OVERRUN},
      {"a header cut short", "", kProtocolHid, kHandle, Mode::kWrite, Bytes{0, 0, 0, 0, 9, 0}, DEVICELIB_ERR_CHUNK_OVERRUN},
      {"a size that wraps 32 bits", "", kProtocolHid, kHandle, Mode::kCommand, MakeChunk(0, report, 0xFFFFFFF8u),
       DEVICELIB_ERR_CHUNK_OVERRUN},
      {"the driver protocol without its client", "", kProtocolDriver, kHandle, Mode::kWrite, MakeChunk(11, {}),
       DEVICELIB_ERR_NO_DRIVER_CLIENT},
      {"the headset protocol without its library", "", kProtocolHeadset, kHandle, Mode::kWrite, MakeChunk(6, report),
       DEVICELIB_ERR_NO_HEADSET_LIBRARY},
      {"surround on an unknown handle", "", kProtocolSurround, 0x1234, Mode::kWrite,
       MakeChunk(kChunkSurroundMode, {1}), DEVICELIB_ERR_NO_SUCH_DEVICE},
      {"surround mode", "", kProtocolSurround, kHandle, Mode::kWrite, MakeChunk(kChunkSurroundMode, {1}), 0},
      {"surround on and off", "", kProtocolSurround, kHandle, Mode::kWrite, MakeChunk(kChunkSurroundOnOff, {1}), 0},
      {"another surround chunk", "", kProtocolSurround, kHandle, Mode::kWrite, MakeChunk(0, {1}),
       DEVICELIB_ERR_UNHANDLED_CHUNK},
      {"an interface that cannot be opened", R"(,"refuse_open":true)", kProtocolHid, kHandle, Mode::kWrite,
       HidWrite(report), DEVICELIB_ERR_OPEN},
      {"a set report that keeps failing", R"(,"fail_set":5)", kProtocolHid, kHandle, Mode::kWrite, HidWrite(report),
       DEVICELIB_ERR_SET_REPORT},
      {"a feature get that keeps failing", R"(,"fail_get":5)", kProtocolHid, kHandle, Mode::kRead,
       MakeChunk(kChunkHidFeatureReadOnly, report), DEVICELIB_ERR_GET_REPORT},
      {"an interface without an input buffer", R"(,"input_size":0)", kProtocolHid, kHandle, Mode::kRead,
       MakeChunk(kChunkHidReadOnly, report), DEVICELIB_ERR_GET_REPORT},
      {"no input report in 500 ms", "", kProtocolHid, kHandle, Mode::kRead, MakeChunk(kChunkHidReadOnly, report),
       DEVICELIB_ERR_INPUT_TIMEOUT},
      {"an empty write report", "", kProtocolHid, kHandle, Mode::kWrite, MakeChunk(kChunkHidIo, {}),
       DEVICELIB_ERR_SET_REPORT},
      {"an empty read report", "", kProtocolHid, kHandle, Mode::kRead, MakeChunk(kChunkHidFeatureReadOnly, {}),
       DEVICELIB_ERR_GET_REPORT},
      {"an empty atomic write-read", "", kProtocolHid, kHandle, Mode::kRead, MakeChunk(kChunkHidIo, {}),
       DEVICELIB_ERR_SET_REPORT},
      {"a protocol without a handler", "", kProtocolConstant, kHandle, Mode::kWrite, MakeChunk(0, report), 0},
  };
  for (const StatusRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new library for each row, so that scripted failures, open connections and throttle times
    // do not carry over to the next one.
    Library library(Scenario(row.device_extra));
    ASSERT_EQ(library.problem, "");
    uint32_t status = row.mode == Mode::kWrite  ? library.Write(row.stream, row.protocol, row.handle)
                      : row.mode == Mode::kRead ? library.Read(row.stream, row.protocol, row.handle)
                                                : library.Command(row.stream, row.protocol, row.handle);
    EXPECT_EQ(status, row.expected) << std::hex << status;
    // An empty report is refused before any I/O.
    if (std::string(row.name).find("empty") != std::string::npos) {
      // This check is chosen by the word "empty" in the row's name, so a new row for an empty
      // report needs that word to be covered.
      EXPECT_TRUE(Reports(library.bus()).empty());
    }
  }
}

// Calls the HID layer directly, since its refusals do not come out of the walk in the two cases at
// the end: there the same restart and configuration answer 0.
TEST(DeviceLibStatus, HidLayerRefusals) {
  Library library;
  Bytes report = {0, 1, 2};
  HIDLib& hid = *library.lib.hid();
  // The handle is known here; it is the feature report kind that the atomic write-read turns down.
  EXPECT_EQ(hid.AtomicWriteRead(kHandle, kReportFeature, report.data(), report.size()), DEVICELIB_ERR_HID_REFUSED);
  DeviceConfig config{5};
  EXPECT_EQ(hid.ConfigureDevice(0x1234, &config), DEVICELIB_ERR_HID_REFUSED);
  EXPECT_EQ(hid.ConfigureDevice(kHandle, nullptr), DEVICELIB_ERR_HID_REFUSED);
  EXPECT_EQ(hid.RestartDevice(kHandle), DEVICELIB_ERR_HID_REFUSED);
  // Through the walk a restart and a configuration of an unknown handle
  // are not failures.
  EXPECT_EQ(library.Write(MakeChunk(kChunkRestart, {})), 0u);
  EXPECT_EQ(library.Write(MakeChunk(kChunkHidConfig, U32Data(5)), kProtocolHid, 0x1234), 0u);
}

TEST(DeviceLibStatus, NoHidLibraryBeforeInitialisation) {
  testing::FakeClock clock;
  DeviceLib lib(clock);
  Bytes stream = HidWrite({0, 1});
  EXPECT_EQ(lib.Write(kHandle, kProtocolHid, stream.data(), stream.size()), DEVICELIB_ERR_NO_HID_LIBRARY);
  for (uint32_t kind : {0u, 3u, 4u}) {
    EXPECT_EQ(lib.SetCallback(kind, [](DeviceInfo*, void*) {}), DEVICELIB_ERR_NO_HID_LIBRARY) << kind;
  }
  // Kind 5 works without a HID library; kinds above 5 are ignored.
  EXPECT_EQ(lib.SetCallback(5, [](DeviceInfo*, void*) {}), 0u);
  EXPECT_EQ(lib.SetCallback(7, [](DeviceInfo*, void*) {}), 0u);
  // Initialised without a HID platform, the library still has none.
  lib.Initialize(nullptr);
  EXPECT_EQ(lib.Write(kHandle, kProtocolHid, stream.data(), stream.size()), DEVICELIB_ERR_NO_HID_LIBRARY);
  // Starts as a non-null junk pointer, so the null seen below proves that GetDevices wrote to it
  // even with no HID layer.
  DeviceInfo* list = reinterpret_cast<DeviceInfo*>(1);
  EXPECT_EQ(lib.GetDevices(&list), 0u);
  EXPECT_EQ(list, nullptr);
}

// ---------------------------------------------------------------- the walk

TEST(DeviceLibWalk, LongPauseIsSkippedAndTheWriteHappens) {
  Library library;
  EXPECT_EQ(library.Write(Stream({MakeChunk(kPauseType, U32Data(70000)), HidWrite({0, 1, 2})})), 0u);
  // Chunks give pauses in milliseconds and the clock records microseconds, hence the factor of
  // 1000.
  EXPECT_TRUE(library.PausesOf(70000 * 1000).empty());
  ASSERT_EQ(Reports(library.bus()).size(), 1u);
  EXPECT_EQ(Reports(library.bus())[0]["data"], "0102");
}

TEST(DeviceLibWalk, PauseUnderSixtySecondsIsHonouredAndShortDataReadsAsZero) {
  Library library;
  // The two bytes 10 27 are the low half of a little-endian number: 0x2710 is 10000 ms. With no
  // data the pause is 0, and it is still asked of the clock. No report is sent, so the throttle
  // adds no sleeps to the exact list below.
  EXPECT_EQ(library.Write(Stream({MakeChunk(kPauseType, U32Data(59999)), MakeChunk(kPauseType, {0x10, 0x27}),
                                  MakeChunk(kPauseType, {})})),
            0u);
  EXPECT_THAT(library.clock.sleeps(), ElementsAre(59999 * 1000, 10000 * 1000, 0));
}

TEST(DeviceLibWalk, PauseWithTheReadBitGoesToTheProtocol) {
  Library library;
  // Read sets the read bit in the type before dispatch, so the chunk no longer equals kPauseType.
  // The HID handler then rejects the type, while the protocol without a handler lets it pass with
  // 0.
  EXPECT_EQ(library.Read(MakeChunk(kPauseType, U32Data(10))), DEVICELIB_ERR_UNHANDLED_CHUNK);
  EXPECT_EQ(library.Read(MakeChunk(kPauseType, U32Data(10)), kProtocolConstant), 0u);
  EXPECT_TRUE(library.clock.sleeps().empty());
}

TEST(DeviceLibWalk, OverrunningLastChunkFailsAfterTheEarlierOnesRan) {
  Library library;
  // The last chunk declares 64 data bytes but has 2. Bounds are checked when the walk reaches a
  // chunk, not for the whole stream up front, so the first two reports are already on the bus and
  // are not taken back.
  Bytes stream = Stream({HidWrite({0, 1}), HidWrite({0, 2}), MakeChunk(0, {0, 3}, 64)});
  EXPECT_EQ(library.Write(stream), DEVICELIB_ERR_CHUNK_OVERRUN);
  auto reports = Reports(library.bus());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["data"], "02");
}

TEST(DeviceLibWalk, StopsAtTheFirstFailingChunk) {
  Library library;
  // HID has no chunk type 9. The single logged report is the one before it; the chunk after it is
  // not run.
  EXPECT_EQ(library.Write(Stream({HidWrite({0, 1}), MakeChunk(9, {0}), HidWrite({0, 2})})),
            DEVICELIB_ERR_UNHANDLED_CHUNK);
  EXPECT_EQ(Reports(library.bus()).size(), 1u);
}

TEST(DeviceLibWalk, ReadAndWriteMarkEveryChunkInTheCallersBuffer) {
  Library library;
  // The chunk comes in with the read bit set and Write clears it, so the report 03 09 is written
  // instead of read.
  EXPECT_EQ(library.Write(Stream({MakeChunk(kChunkHidFeature | kReadBit, {3, 9}), HidWrite({0, 1})})), 0u);
  EXPECT_EQ(LoadU32(library.last.data()), kChunkHidFeature);
  // The first chunk is a write followed by a read: it sends 03 00, replacing the 03 09 written
  // above. That is why the read-only chunk after it gets 03 00.
  EXPECT_EQ(library.Read(Stream({MakeChunk(kChunkHidFeature, {3, 0}), MakeChunk(kChunkHidFeatureReadOnly, {3, 0})})),
            0u);
  EXPECT_EQ(LoadU32(library.last.data()), kChunkHidFeature | kReadBit);
  // The second chunk starts at 12: 8 header bytes, 2 data bytes and 2 of padding up to a multiple
  // of four. Its data follows its own header, at 20.
  EXPECT_EQ(LoadU32(library.last.data() + 12), kChunkHidFeatureReadOnly | kReadBit);
  // The feature report kept by id 3 comes back, id byte included.
  EXPECT_EQ(ToHex(library.last.data() + 20, 2), "0300");
}

// ---------------------------------------------------------------- reports

TEST(DeviceLibReports, ReportIdRule) {
  Library library;
  // With a first byte of 0 the id is 0 and that byte is dropped, leaving 8 bytes for the bus. With
  // 5 the id is 5 and the byte stays in front, making 9.
  EXPECT_EQ(library.Write(Stream({HidWrite({0, 1, 2, 3, 4, 5, 6, 7, 8}), HidWrite({5, 1, 2, 3, 4, 5, 6, 7, 8})})), 0u);
  auto reports = Reports(library.bus());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["id"], 0);
  EXPECT_EQ(reports[0]["data"], "0102030405060708");
  EXPECT_EQ(reports[1]["id"], 5);
  EXPECT_EQ(reports[1]["data"], "050102030405060708");
}

TEST(DeviceLibReports, HidIoReadReplyLandsFromTheSecondDataByte) {
  Library library;
  // The bytes 00 01 trigger the scripted answer. Data byte 0 keeps the report id and aa bb cc dd
  // goes in behind it.
  EXPECT_EQ(library.Read(HidWrite({0, 1, 0, 0, 0, 0, 0, 0, 0})), 0u);
  EXPECT_EQ(ToHex(library.last.data() + 8, 9), "00aabbccdd00000000");
}

TEST(DeviceLibReports, WriteThenReadIgnoresAReportThatCameBeforeTheWrite) {
  Library library;
  Bytes early = {0x11, 0x22};
  ASSERT_EQ(library.bus().Input(kLocation, early.data(), early.size()), "");  // before the interface is open
  ASSERT_EQ(library.Write(HidWrite({0, 9})), 0u);                           // opens it; no reply rule matches
  ASSERT_EQ(library.bus().Input(kLocation, early.data(), early.size()), "");  // arrives before the write-read
  // The output 00 02 has no scripted answer: the stale report must not answer it.
  EXPECT_EQ(library.Read(HidWrite({0, 2, 0})), DEVICELIB_ERR_INPUT_TIMEOUT);
}

TEST(DeviceLibReports, WaitForInputReturnsAReportThatArrivedSinceThePreviousWait) {
  Library library;
  ASSERT_EQ(library.Write(HidWrite({0, 9})), 0u);  // opens the interface
  Bytes report = {0x42, 0x43};
  ASSERT_EQ(library.bus().Input(kLocation, report.data(), report.size()), "");
  // Taking the report uses it up, which is why the second read below finds nothing.
  EXPECT_EQ(library.Read(MakeChunk(kChunkHidReadOnly, {0, 0, 0})), 0u);
  EXPECT_EQ(ToHex(library.last.data() + 8, 3), "004243");
  EXPECT_TRUE(library.clock.waits().empty());
  // None since: each of the five attempts waits 500 ms in vain.
  EXPECT_EQ(library.Read(MakeChunk(kChunkHidReadOnly, {0, 0, 0})), DEVICELIB_ERR_INPUT_TIMEOUT);
  EXPECT_EQ(library.clock.waits(), std::vector<int64_t>(5, 500000));
}

TEST(DeviceLibReports, FeatureWriteThenReadAndInputNow) {
  Library library;
  EXPECT_EQ(library.Read(MakeChunk(kChunkHidFeature, {7, 1, 2})), 0u);
  EXPECT_EQ(ToHex(library.last.data() + 8, 3), "070102");
  // The write half has to go first, since it is what makes the simulated device produce the input
  // that the read half fetches.
  EXPECT_EQ(library.Read(MakeChunk(kChunkHidIoNow, {0, 1, 0, 0, 0})), 0u);  // answered at once by aa bb cc dd
  EXPECT_EQ(ToHex(library.last.data() + 8, 5), "00aabbccdd");
}

TEST(DeviceLibReports, FailingWriteMakesFiveAttemptsWithQuarterSecondPauses) {
  Library library(Scenario(R"(,"fail_set":5)"));
  EXPECT_EQ(library.Write(HidWrite({0, 1})), DEVICELIB_ERR_SET_REPORT);
  EXPECT_EQ(Reports(library.bus()).size(), 5u);
  // The pause follows a failed attempt even when it was the last one, so five failures give five
  // pauses, not four.
  EXPECT_EQ(library.PausesOf(250000).size(), 5u);
}

TEST(DeviceLibReports, WriteStopsRetryingAtItsFirstSuccess) {
  // Attempts one and two fail and are each followed by a pause; the third succeeds and ends the
  // loop. That makes three calls and two pauses.
  Library library(Scenario(R"(,"fail_set":2)"));
  EXPECT_EQ(library.Write(HidWrite({0, 1})), 0u);
  EXPECT_EQ(Reports(library.bus()).size(), 3u);
  EXPECT_EQ(library.PausesOf(250000).size(), 2u);
}

TEST(DeviceLibReports, FailedWriteOfAReadChunkSkipsItsRead) {
  Library library(Scenario(R"(,"fail_set":5)"));
  // Five failures use up the write's attempts. Its status is returned and no get reaches the bus,
  // since a read after a failed write would bring back data unrelated to the request.
  EXPECT_EQ(library.Read(MakeChunk(kChunkHidFeature, {7, 1})), DEVICELIB_ERR_SET_REPORT);
  for (const auto& report : Reports(library.bus())) EXPECT_EQ(report["op"], "set");
}

TEST(DeviceLibReports, AtomicWriteReadRetriesFiveTimesWithTenthSecondPauses) {
  // Nine failures are more than the six tries made, so the count below is limited by the library
  // and not by the scenario. Unlike the plain write, the atomic one pauses only between tries: six
  // tries, five pauses.
  Library library(Scenario(R"(,"fail_set":9)"));
  EXPECT_EQ(library.Read(HidWrite({0, 1})), DEVICELIB_ERR_SET_REPORT);
  EXPECT_EQ(Reports(library.bus()).size(), 6u);  // one attempt and five retries
  EXPECT_EQ(library.PausesOf(100000).size(), 5u);
}

TEST(DeviceLibReports, ThrottleKeepsOneMillisecondAndTwentyAfterAConfiguration) {
  Library library;
  ASSERT_EQ(library.Write(HidWrite({0, 1})), 0u);
  // Clearing the record before each measured write leaves just that write's sleeps to compare. The
  // first write is not measured; it gives the throttle a previous report to keep its distance
  // from.
  library.clock.ClearRecord();
  ASSERT_EQ(library.Write(HidWrite({0, 2})), 0u);
  EXPECT_THAT(library.clock.sleeps(), ElementsAre(1000));
  // The chunk holds the gap in milliseconds, so 20 becomes a sleep of 20000 microseconds before
  // the next report.
  ASSERT_EQ(library.Write(MakeChunk(kChunkHidConfig, U32Data(20))), 0u);
  library.clock.ClearRecord();
  ASSERT_EQ(library.Write(HidWrite({0, 3})), 0u);
  EXPECT_THAT(library.clock.sleeps(), ElementsAre(20000));
  // 25 ms is longer than the 20 ms gap, so the next report is due already and goes out without a
  // sleep.
  library.clock.Advance(25000);
  library.clock.ClearRecord();
  ASSERT_EQ(library.Write(HidWrite({0, 4})), 0u);
  EXPECT_TRUE(library.clock.sleeps().empty());
}

// ---------------------------------------------------------------- callbacks

struct Recorded {
  // Guards reports, which the callback appends to and the test reads, possibly on different
  // threads.
  std::mutex mutex;
  std::condition_variable signal;
  std::vector<std::pair<DeviceInfo, uint32_t>> reports;
};
// The callback is a plain function whose two arguments are the record and the flag, so it has no
// other way to find the running test's storage. Null outside a DeviceLibCallbacks test.
Recorded* g_recorded = nullptr;

// Copies the record and the flag, so that the test can examine them after the callback has
// returned. The flag points to a uint32_t: 1 for a pair that is present, 0 for a removal.
void RecordConnection(DeviceInfo* record, void* flag) {
  std::lock_guard<std::mutex> hold(g_recorded->mutex);
  g_recorded->reports.emplace_back(*record, *static_cast<uint32_t*>(flag));
  g_recorded->signal.notify_all();
}

// Sets the global target around each test. A Library is a local of the test body and is destroyed
// before TearDown, so a callback during its destruction still finds the storage.
class DeviceLibCallbacks : public ::testing::Test {
 protected:
  void SetUp() override { g_recorded = &recorded_; }
  void TearDown() override { g_recorded = nullptr; }
  std::vector<std::pair<DeviceInfo, uint32_t>> reports() {
    std::lock_guard<std::mutex> hold(recorded_.mutex);
    // Returns a copy made under the lock, so callers can walk it while further reports arrive.
    return recorded_.reports;
  }
  Recorded recorded_;
};

TEST_F(DeviceLibCallbacks, ConnectionCallbackGetsThePresentPairsBeforeItReturns) {
  Library library;
  EXPECT_EQ(library.lib.SetCallback(0, RecordConnection), 0u);
  auto now = reports();
  // One report for each usage pair of the scenario, in its order. The running total in this test
  // is 3, then 6 on registering again, 7 after the unplug and 10 after the plug.
  ASSERT_EQ(now.size(), 3u);
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (auto& [record, flag] : now) {
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(record._handle, kHandle);
    pairs.emplace_back(record._usagePage, record._usage);
  }
  EXPECT_THAT(pairs, ElementsAre(std::pair(0xFFC0u, 1u), std::pair(1u, 2u), std::pair(1u, 6u)));

  // Registered again: the present pairs again, but later changes once.
  EXPECT_EQ(library.lib.SetCallback(0, RecordConnection), 0u);
  EXPECT_EQ(reports().size(), 6u);
  ASSERT_EQ(library.bus().Unplug(kLocation), "");
  // Changes on the bus are reported asynchronously; without Settle the counts could be read too
  // early.
  library.lib.hid()->Settle();
  auto after = reports();
  ASSERT_EQ(after.size(), 7u);  // one removal report for the interface
  EXPECT_EQ(after.back().second, 0u);
  EXPECT_EQ(after.back().first._handle, kHandle);
  DeviceInfo* list = nullptr;
  // No devices is not an error: the status is 0 and the list is null, which FreeDevices accepts.
  EXPECT_EQ(library.lib.GetDevices(&list), 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(DeviceLib::FreeDevices(nullptr), 0u);

  ASSERT_EQ(library.bus().Plug("1"), "");
  library.lib.hid()->Settle();
  EXPECT_EQ(reports().size(), 10u);
  // Cleared: nothing more.
  EXPECT_EQ(library.lib.SetCallback(0, nullptr), 0u);
  ASSERT_EQ(library.bus().Unplug(kLocation), "");
  library.lib.hid()->Settle();
  EXPECT_EQ(reports().size(), 10u);
}

TEST_F(DeviceLibCallbacks, KindSevenChangesNothing) {
  Library library;
  EXPECT_EQ(library.lib.SetCallback(0, RecordConnection), 0u);
  EXPECT_EQ(library.lib.SetCallback(7, nullptr), 0u);
  ASSERT_EQ(library.bus().Unplug(kLocation), "");
  library.lib.hid()->Settle();
  // Three present pairs plus one removal. Had kind 7 with null cleared the connection callback,
  // the count would have stayed at 3.
  EXPECT_EQ(reports().size(), 4u);
}

TEST_F(DeviceLibCallbacks, GetDevicesListsCopiesInOrder) {
  Library library;
  DeviceInfo* list = nullptr;
  ASSERT_EQ(library.lib.GetDevices(&list), 0u);
  std::vector<uint32_t> usages;
  for (DeviceInfo* record = list; record != nullptr; record = record->_next) usages.push_back(record->_usage);
  EXPECT_THAT(usages, ElementsAre(1u, 2u, 6u));
  list->_handle = 0;  // a copy: the library's record is untouched
  EXPECT_EQ(library.lib.hid()->GetDeviceInfo(kHandle)->_usage, 1u);
  // The list belongs to the caller, who passes its head back once finished with the records.
  DeviceLib::FreeDevices(list);
}

TEST_F(DeviceLibCallbacks, RecordRemovedDuringIoLivesUntilTheIoEnds) {
  Library library;
  // Opens the connection, which the held record needs for its report after the unplug.
  ASSERT_EQ(library.Write(HidWrite({0, 1})), 0u);
  // Plays the part of an I/O in progress: the shared pointer keeps the record alive after the HID
  // layer has dropped its own.
  std::shared_ptr<HIDInfo> held = library.lib.hid()->FindByHandle(kHandle);
  ASSERT_TRUE(held);
  ASSERT_EQ(library.bus().Unplug(kLocation), "");
  library.lib.hid()->Settle();
  EXPECT_FALSE(library.lib.hid()->FindByHandle(kHandle));
  // The held record still works (its connection is open) and goes when released.
  Bytes report = {7};
  EXPECT_EQ(held->SetReport(hid::ReportType::kOutput, 0, report.data(), report.size()), 0u);
  held.reset();
  // Addressed by handle, the gone interface is a no-op.
  EXPECT_EQ(library.Write(HidWrite({0, 1})), 0u);
}

}  // namespace
}  // namespace devicelib

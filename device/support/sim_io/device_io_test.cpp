// Settings writes, reads and raw chunk streams through the real device
// access library on its simulated bus: what reaches the bus is read back
// from the bus's log.
#include "device/support/device_io.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/support/language_testing.h"
#include "device/support/runtime.h"
#include "devicelib/share/inc/ZELdevice.h"
#include "ostrum/environment.h"
#include "ostrum/flags.h"
#include "ostrum/json.h"
#include "ostrum/printer.h"

namespace device::support {
namespace {

namespace fs = std::filesystem;
using testing::Evaluate;
using testing::MustRun;

// 0x10381801 is 272111617 in decimal, the number kDescription gives in its device list. The
// scenario in Bus writes the low half, 0x1801, as the product, and 65472 in the description is the
// 0xffc0 of the scenario's usages. A change to one of these needs the same change in the others,
// or the declaration and the simulated mouse no longer match.
constexpr std::uint32_t kMouse = 0x10381801;
constexpr std::uint32_t kLocation = 0x51;

// The description of the simulated mouse: feature reports for each API.
constexpr const char* kDescription = R"(
(device (list 272111617)
  (usage-page 65472)
  (usage 1)
  (struct lighting (field report-id uint8 (constant 7)) (field mode uint8 (values 0 1 2)) (field level uint8))
  (api lighting (api-write HID (chunk HIDFEATURE 3 payload))
                (api-read HID (read-chunk HIDFEATUREREADONLY 3 [7 0 0])))
  (struct dpi (field report-id uint8 (constant 10)) (field value uint16))
  (api dpi (api-write HID (chunk HIDFEATURE 4 payload)))
  (struct polling (field report-id uint8 (constant 11)) (field rate uint8))
  (api polling (cache-exempt) (api-write HID (chunk HIDFEATURE 2 payload)))
  (struct commit_settings (field report-id uint8 (constant 9)) (field save uint8))
  (api commit_settings (api-write HID (chunk HIDFEATURE 2 payload)))
  (struct three (field report-id uint8 (constant 12)) (field v uint8))
  (api three (api-write HID (chunk HIDFEATURE 2 payload))
             (api-write HID (chunk HIDCONFIG 2 [1 2]))
             (api-write HID (chunk HIDFEATURE 2 [13 1])))
  (struct fixed (field a uint8) (field b uint8) (field c uint8))
  (api fixed (api-read READCONST (read-chunk HIDIO 3 [4 5 6])))
  (struct mixed (field report-id uint8 (constant 7)) (field mode uint8) (field level uint8))
  (api mixed (mixes-reads-writes) (api-read HID (read-chunk HIDFEATUREREADONLY 3 [7 9 9])))
  (struct lights (field report-id uint8 (constant 14)) (field r uint8) (field g uint8) (field b uint8))
  (api lights (api-write HID (chunk HIDFEATURE 4 payload)))
  (template glow (field id uint8 (constant 14)) (field r uint8) (field g uint8) (field b uint8))
  (rewrite-instructions glow 3 ((9 0) (10 1) (11 2)))
  (sequence lights glow wave (api-write (HID (write-chunk HIDFEATURE 4 payload))))
  (define (get-api-deps-for api) (if (equal? api "dpi") (list "polling" "dpi") '())))
)";

// Counts the bindings the runtime reports.
class CountingConnector final : public IDeviceConnector {
 public:
  // The count goes up on a connection and down on a disconnection, so it is the number of current
  // bindings, not of events seen. SetUp relies on it being at least 1 once the runtime has opened.
  base::Error Connect(std::uint32_t, std::uint32_t) override {
    ++connections;
    return {};
  }
  base::Error DeviceEvent(std::uint32_t, std::uint32_t, const std::string&) override { return {}; }
  base::Error Disconnect(std::uint32_t, std::uint32_t) override {
    --connections;
    return {};
  }
  base::Error FirmwareUpdateProgress(std::uint32_t, std::uint32_t, std::uint32_t) override { return {}; }
  std::atomic<int> connections{0};
};

// One library per test process: the mouse declared, the runtime opened on
// a simulated bus that logs every report.
struct Bus {
  fs::path folder;
  CountingConnector connector;

  // The order matters: the language must be ready before kDescription is evaluated, and the
  // scenario must be in place before Open goes looking for devices on the bus.
  Bus() {
    testing::InitializeLanguage();
    // mkdtemp replaces the six X characters in the buffer it is given, so the pattern has to be a
    // writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "zel-device-io.XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    // Doubled braces are how fmt writes a literal brace. The two single pairs take the log path
    // and the location, and 0x51 comes out as 81.
    std::string scenario = fmt::format(
        R"({{"log":"{}","devices":[{{"location":{},"product":"0x1801","manufacturer":"IO Mouse",)"
        R"("usages":[["0xffc0",1]],"driver":true}}]}})",
        (folder / "bus.log").string(), kLocation);
    DeviceLibSim_UseScenario(scenario.c_str());
    MustRun(kDescription);
    // Neither folder exists in the freshly made temporary directory, so the mouse's declaration
    // comes from kDescription alone.
    Open(&connector, {(folder / "no-specifications").string(), (folder / "no-lisp").string()});
  }
  // Reads the log from its start on each call, so a line's index stays the same while the log
  // grows. That is what lets the fixture keep a plain index as its mark.
  std::vector<std::string> Lines() {
    std::ifstream in(folder / "bus.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Built on the first call and deliberately not deleted: the runtime was handed a pointer to the
// connector inside it, which must stay valid until the process ends. The tests therefore share one
// device, one cache and one log.
Bus& TheBus() {
  static Bus* bus = new Bus();
  return *bus;
}

class DeviceIoTest : public ::testing::Test {
 protected:
  // Brings the shared device back to a known state. The cache is emptied because an object left
  // there by an earlier test could suppress a write this one expects. The mark is taken last, so
  // that reports logged before this point are not counted.
  void SetUp() override {
    TheBus();
    device_ = GetDeviceWithPID(kMouse);
    ASSERT_NE(device_, nullptr);
    ASSERT_TRUE(device_->Connected.load());
    ASSERT_GE(TheBus().connector.connections.load(), 1);
    BustCache(device_);
    OptimizeDeviceCommunication.store(true);
    mark_ = TheBus().Lines().size();
  }
  void TearDown() override { OptimizeDeviceCommunication.store(true); }

  // The feature reports set since the test began (or the last call), as
  // "id:hex" texts.
  std::vector<std::string> Sets() {
    // Walks the lines from mark_ to the end and then moves mark_ there, so each report is returned
    // once. Some tests call this just to drop the reports of a preparatory write. Lines with
    // another op are skipped but still passed over.
    std::vector<std::string> lines = TheBus().Lines();
    std::vector<std::string> sets;
    for (std::size_t i = mark_; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.find("\"op\":\"set\"") == std::string::npos) continue;
      auto field = [&](const std::string& name) {
        std::size_t at = line.find("\"" + name + "\":");
        // The 3 covers the two quotes and the colon around the name. For "id" the value starts 5
        // characters after the match and runs to the next comma or closing brace. Quotes around a
        // value are cut off, so id 7 with data "070128" gives 7:070128.
        std::size_t start = at + name.size() + 3;
        std::size_t end = line.find_first_of(",}", start);
        std::string value = line.substr(start, end - start);
        if (!value.empty() && value.front() == '"') value = value.substr(1, value.size() - 2);
        return value;
      };
      sets.push_back(field("id") + ":" + field("data"));
    }
    mark_ = lines.size();
    return sets;
  }
  void Write(const std::string& json, bool force = false) {
    // A failure is recorded without ending the test, so the checks after it still run. Without
    // force, an object equal to the cached one sends nothing.
    base::Error e = WriteToDevice(kMouse, json, force);
    EXPECT_TRUE(e.ok()) << json << ": " << e.message();
  }

  DeviceDeclaration* device_ = nullptr;
  std::size_t mark_ = 0;
};

using Texts = std::vector<std::string>;

TEST_F(DeviceIoTest, TheSameObjectAgainSendsNothingUnlessForcedOrUnoptimised) {
  Write(R"({"lighting":{"mode":1,"level":40}})");
  // Report id 7, mode 1 and level 40, which is 28 in hex. The id comes from the structure's
  // constant and is not part of the JSON.
  EXPECT_EQ(Sets(), (Texts{"7:070128"}));
  Write(R"({"lighting":{"mode":1,"level":40}})");
  EXPECT_EQ(Sets(), Texts{});
  Write(R"({"lighting":{"mode":1,"level":40}})", true);
  EXPECT_EQ(Sets(), (Texts{"7:070128"}));
  // With no argument the form answers the current setting; with one it sets it and answers the new
  // value. While it is off, the unchanged object goes out again even without force.
  EXPECT_EQ(ostrum::String(MustRun("(optimize)")), "#t");
  EXPECT_EQ(ostrum::String(MustRun("(optimize #f)")), "#f");
  Write(R"({"lighting":{"mode":1,"level":40}})");
  EXPECT_EQ(Sets(), (Texts{"7:070128"}));
  MustRun("(optimize #t)");
  // A changed member goes out alone; what the cache holds stays put.
  Write(R"({"lighting":{"mode":2,"level":40}})");
  EXPECT_EQ(Sets(), (Texts{"7:070228"}));
  // A disconnection forgets the cache: everything goes out again.
  DisconnectDevice(kMouse);
  // The simulated mouse was not taken off the bus, so setting the flag back is enough for the next
  // write to reach it.
  device_->Connected.store(true);
  Write(R"({"lighting":{"mode":2,"level":40}})");
  EXPECT_EQ(Sets(), (Texts{"7:070228"}));
}

TEST_F(DeviceIoTest, CacheExemptApisAreWrittenEveryTimeEvenWhenAbsent) {
  Write(R"({"polling":{"rate":4},"lighting":{"mode":0,"level":1}})");
  // Drops the reports of the first write, so that the check below sees the second write alone.
  Sets();
  Write(R"({"lighting":{"mode":0,"level":1}})");
  // The absent member is written with no value: its fields keep what they held.
  EXPECT_EQ(Sets(), (Texts{"11:0b04"}));
}

TEST_F(DeviceIoTest, CommitSettingsIsWrittenInItsPlaceAndAgainLast) {
  Write(R"({"commit_settings":{"save":1},"lighting":{"mode":1,"level":2}})", true);
  Texts sets = Sets();
  // Two members give three reports: lighting once and commit_settings twice, the second time at
  // the very end.
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets.back(), "9:0901");
  EXPECT_EQ(std::count(sets.begin(), sets.end(), "9:0901"), 2);
}

TEST_F(DeviceIoTest, DependenciesAreWrittenAfterTheChangesAndTwiceWhenAlreadyThere) {
  Write(R"({"dpi":{"value":800},"polling":{"rate":2}})", true);
  Texts sets = Sets();
  // dpi names polling and itself: both come again after the two members.
  ASSERT_EQ(sets.size(), 4u) << fmt::format("{}", fmt::join(sets, " "));
  // 800 is 0x0320 and goes out low byte first, as 20 03. The 00 after the id 0a is filler:
  // structures are aligned by default, so the two-byte value starts at offset 2 and the report
  // fills the 4 bytes its chunk asks for.
  EXPECT_EQ(std::count(sets.begin(), sets.end(), "10:0a002003"), 2);
  EXPECT_EQ(std::count(sets.begin(), sets.end(), "11:0b02"), 2);
}

// Each row gives the JSON, the start of the expected error and the reports that still reached the
// bus. In the first row the second of three commands fails: the first has already gone out as
// 0c03, and the report with id 13 is not sent. Writes are forced so that the cache cannot be the
// reason for an empty list.
TEST_F(DeviceIoTest, FailuresStopTheWriteWhereTheyHappen) {
  struct Row {
    const char* json;
    const char* error;
    Texts sent;
  };
  const std::vector<Row> rows = {
      {R"({"three":{"v":3}})", "Error writing to IO Mouse(three): 0x", {"12:0c03"}},
      {R"({"nothing":{"v":3}})", "Can't find api for nothing", {}},
      {R"({"_sequence":{}})", "Can't find api for _sequence", {}},
      {R"({"lighting":{"mode":9}})", "Invalid Data for field: /mode", {}},
      {R"({"lighting":)", "Badly formed json", {}},
      {R"([1,2])", "Settings must be a JSON object", {}},
      {R"({"missing_sequence":{"data":[[1]]},"lighting":{"mode":1}})", "Can't find a sequence named: missing_sequence.", {}},
      {R"({"glow_sequence":{"data":[[256]]}})", "Sequence data must be all bytes.", {}},
      {R"({"glow_sequence":{"data":[[-1]]}})", "Sequence data must be all bytes.", {}},
      {R"({"glow_sequence":{"data":[["a"]]}})", "Sequence data must be all numbers.", {}},
      {R"({"glow_sequence":5})", "An alist MUST be made of pairs.", {}},
  };
  for (const Row& row : rows) {
    base::Error e = WriteToDevice(kMouse, row.json, true);
    // Compared over the length of the expected text, because the first row's message goes on with
    // a status code after 0x.
    EXPECT_EQ(e.message().substr(0, std::string(row.error).size()), row.error) << row.json;
    EXPECT_EQ(Sets(), row.sent) << row.json;
  }
  // The id is printed in hex, here without a 0x prefix, while ReadFromDevice prints one. The tests
  // match these messages exactly, down to the closing full stop that stopSequence leaves out.
  EXPECT_EQ(WriteToDevice(0x10389999, "{}", false).message(), "Can't find device with PID '10389999'.");
}

// Waits (boundedly) until the bus has seen a set of the feature report.
bool BusSees(const std::string& id_and_data, Bus& bus) {
  // Frames are sent while the sequence runs, not before the write returns, so the log is polled
  // every 20 ms for up to ten seconds. The search covers the whole log, not the part after mark_,
  // so the data looked for must not have been sent by an earlier test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : bus.Lines()) {
      if (line.find("\"op\":\"set\"") != std::string::npos &&
          line.find("\"data\":\"" + id_and_data + "\"") != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(DeviceIoTest, SequencesStartStopAndKeepTheirApiFromDirectWrites) {
  Write(R"({"glow_sequence":{"data":[[1,2,3],[4,5,6]],"repeat":255},"lights":{"r":9,"g":9,"b":9}})", true);
  {
    // The lock covers the lookup alone. The block ends before BusSees, which could otherwise hold
    // it for ten seconds of polling.
    std::lock_guard<std::mutex> lock(device_->runtime_mutex);
    EXPECT_TRUE(FindNamed(device_->ApiSequenceRunning, "lights"));
  }
  // The second frame, 4 5 6, behind the template's constant id 14. Seeing it shows that the
  // sequence moved past its first step.
  EXPECT_TRUE(BusSees("0e040506", TheBus())) << fmt::format("{}", fmt::join(TheBus().Lines(), "\n"));
  // The lights member of the same object must not go out directly, because the sequence has taken
  // that API over.
  for (const std::string& set : Sets()) EXPECT_NE(set, "14:0e090909");
  // A refused sequence (too few frame bytes for one step) leaves the API free.
  EXPECT_EQ(WriteToDevice(kMouse, R"({"glow_sequence":{"data":[[1,2]]}})", true).message(),
            "Can't start sequence wave: 0xfffffffd.");
  // An empty data list ends the sequence and frees the API, so the lights member of the same
  // object is now written directly.
  Write(R"({"glow_sequence":{"data":[]},"lights":{"r":9,"g":9,"b":9}})", true);
  {
    std::lock_guard<std::mutex> lock(device_->runtime_mutex);
    EXPECT_FALSE(FindNamed(device_->ApiSequenceRunning, "lights"));
  }
  Texts sets = Sets();
  // Searched for rather than compared as a whole list, since frames of the running sequence may
  // have been logged since the last call.
  EXPECT_NE(std::find(sets.begin(), sets.end(), "14:0e090909"), sets.end());
  EXPECT_TRUE(resumeSequence(kMouse, "glow").ok());
  EXPECT_TRUE(stopSequence(kMouse, "glow").ok());
  EXPECT_EQ(stopSequence(kMouse, "nope").message(), "Can't find a sequence named: nope");
  EXPECT_EQ(resumeSequence(kMouse, "nope").message(), "Can't find a sequence named: nope.");
  EXPECT_EQ(stopSequence(1, "glow").message(), "Can't find device with PID '1'");
  EXPECT_EQ(resumeSequence(1, "glow").message(), "Can't find device with PID '1'.");
}

TEST_F(DeviceIoTest, SequenceFrameData) {
  struct Row {
    const char* json;
    std::vector<std::uint8_t> bytes;
    std::uint32_t repeat;
  };
  // Frames are joined into one run of bytes, so [[1,2],[3]] becomes 1, 2, 3. Fractions are cut
  // off: 1.9 gives 1 and a repeat of 3.7 gives 3. A missing data member gives no bytes, and a
  // missing or non-numeric repeat gives 0.
  for (const Row& row : {Row{R"({"data":[[1,2],[3]],"repeat":2})", {1, 2, 3}, 2},
                         Row{R"({"data":[[1.9,255]],"repeat":3.7})", {1, 255}, 3}, Row{R"({"repeat":"x"})", {}, 0},
                         Row{R"({})", {}, 0}}) {
    base::Result<ostrum::Data*> parsed = ostrum::JsonStringToLisp(row.json);
    ASSERT_TRUE(parsed.ok()) << row.json;
    EXPECT_EQ(extractSequenceDataFrom(parsed.value).value, row.bytes) << row.json;
    EXPECT_EQ(extractRepeatingFrom(parsed.value).value, row.repeat) << row.json;
  }
}

TEST_F(DeviceIoTest, ReadsAnswerJsonOfTheRepliesAndRawReadsTheBytes) {
  Write(R"({"lighting":{"mode":2,"level":77}})", true);
  base::Result<std::string> reply = ReadFromDevice(kMouse, R"({"lighting":{}})");
  ASSERT_TRUE(reply.ok()) << reply.error.message();
  // The reply is the report last set, parsed through the structure, so the constant report-id
  // shows up as well. The members come out in alphabetical order.
  EXPECT_EQ(reply.value, R"({"lighting":{"level":77,"mode":2,"report-id":7}})");
  // A constant read never reaches the device; the command operation serves
  // the API that mixes reads and writes; validation is for writes only.
  reply = ReadFromDevice(kMouse, R"({"fixed":{},"mixed":{"mode":200}})");
  ASSERT_TRUE(reply.ok()) << reply.error.message();
  EXPECT_NE(reply.value.find(R"("fixed":{"a":4,"b":5,"c":6})"), std::string::npos) << reply.value;
  // The 200 passed for mode has no effect: this API sends its own fixed bytes 7 9 9 and gets back
  // the same report 7 that lighting reads.
  EXPECT_NE(reply.value.find(R"("mixed":{"level":77,"mode":2,"report-id":7})"), std::string::npos) << reply.value;
  EXPECT_EQ(ReadFromDevice(kMouse, "{}").value, "{}");
  EXPECT_EQ(ReadFromDevice(kMouse, R"({"dpi":{}})").error.message(),
            "Can't read dpi from IO Mouse: the API has no read command");
  // The escaped quote in the JSON name is decoded before the lookup, so the message shows it bare.
  EXPECT_EQ(ReadFromDevice(kMouse, R"({"x\"y":{}})").error.message(), "Can't find api for x\"y");
  EXPECT_EQ(ReadFromDevice(1, "{}").error.message(), "Can't find device with PID '0x1'.");

  // Raw: the library's reply to a feature read, unparsed.
  std::vector<std::uint8_t> stream = {0x1F, 0, 0, 0x80, 3, 0, 0, 0, 7, 0, 0, 0};
  base::Result<std::vector<std::uint8_t>> raw = RawReadFromDevice(kMouse, 0, stream);
  ASSERT_TRUE(raw.ok()) << raw.error.message();
  EXPECT_EQ(raw.value, (std::vector<std::uint8_t>{0x1F, 0, 0, 0x80, 3, 0, 0, 0, 7, 2, 77, 0}));
  Sets();
  // Length 2, so 11 and 9 are the report and the two zeros after them are filler that does not
  // reach the bus.
  std::vector<std::uint8_t> write = {2, 0, 0, 0, 2, 0, 0, 0, 11, 9, 0, 0};
  EXPECT_TRUE(RawWriteToDevice(kMouse, 0, write).ok());
  EXPECT_EQ(Sets(), (Texts{"11:0b09"}));
  EXPECT_EQ(RawWriteToDevice(1, 0, write).message(), "Can't find device with PID '1'.");
  std::vector<std::uint8_t> bad_config = {21, 0, 0, 0, 2, 0, 0, 0, 1, 2, 0, 0};
  // rfind with position 0 tests for a prefix, as the status code after 0x is left open.
  EXPECT_EQ(RawWriteToDevice(kMouse, 0, bad_config).message().rfind("Error writing to IO Mouse: 0x", 0), 0u);
}

TEST_F(DeviceIoTest, TheFormsOverTheOperations) {
  std::string pid = std::to_string(kMouse);
  // The printed form of a string keeps its quotes. SetUp emptied the cache, so this first write
  // goes out; the same object with #f is held back, and with #t it is sent again.
  EXPECT_EQ(ostrum::String(MustRun("(write-to-device " + pid + R"( "{\"lighting\":{\"mode\":1,\"level\":3}}"))")),
            "\"OK\"");
  EXPECT_EQ(Sets(), (Texts{"7:070103"}));
  MustRun("(write-to-device " + pid + R"( "{\"lighting\":{\"mode\":1,\"level\":3}}" #f))");
  EXPECT_EQ(Sets(), Texts{});
  MustRun("(write-to-device " + pid + R"( "{\"lighting\":{\"mode\":1,\"level\":3}}" #t))");
  EXPECT_EQ(Sets(), (Texts{"7:070103"}));
  EXPECT_EQ(ostrum::String(MustRun("(read-from-device " + pid + R"( "{\"lighting\":{}}"))")),
            R"("{\"lighting\":{\"level\":3,\"mode\":1,\"report-id\":7}}")");
  EXPECT_EQ(ostrum::String(MustRun("(raw-read-from-device " + pid + " 0 [31 0 0 128 3 0 0 0 7 0 0 0])")),
            "[31 0 0 128 3 0 0 0 7 1 3 0]");
  // The cached value of the last non-forced write of lighting.
  struct Row {
    const char* text;
    const char* value;  // printed; null when an error is expected
    const char* error;
  };
  // These are errors in the arguments, reported without aborting the evaluation. Id 1 is not
  // declared, yet the first two rows complain about the third argument, so that check comes before
  // the device lookup.
  const std::vector<Row> rows = {
      {"(raw-write-to-device 1 0 \"x\")", nullptr,
       "raw-write-to-device requires a bytearray as its third argument, but received \"x\"."},
      {"(raw-read-from-device 1 0 [])", nullptr,
       "raw-read-from-device requires a non-empty bytearray as its third argument, but received []."},
      {"(firmware-version-of 1.5)", nullptr, "firmware-version-of requires an integer argument."},
      {"(firmware-version-of 1)", nullptr, "firmware-version-of: no device is declared with PID '0x1'."},
      {"(serialize 'lighting '((\"mode\" . 1)))", nullptr, "API name must be a string"},
      {"(cached 'lighting)", nullptr, "API name must be a string"},
      {"(set-product-id! 4.0)", nullptr, "set-product-id! requires an integer argument."},
  };
  for (const Row& row : rows) {
    testing::Outcome outcome = Evaluate(row.text);
    EXPECT_FALSE(outcome.aborted) << row.text;
    if (row.value != nullptr) {
      EXPECT_EQ(outcome.printed(), row.value) << row.text;
    }
    if (row.error != nullptr) {
      EXPECT_EQ(outcome.error, row.error) << row.text;
    }
  }
  // Failures inside the device operations abort the evaluation.
  testing::Outcome aborted = Evaluate("(write-to-device 1 \"{}\")");
  EXPECT_TRUE(aborted.aborted);
  EXPECT_EQ(aborted.error, "Can't find device with PID '1'.");
  aborted = Evaluate("(serialize \"nothing\" '())");
  EXPECT_TRUE(aborted.aborted);
  EXPECT_EQ(aborted.error, "Can't find api for nothing");
}

// Must run before a test that declares another device, since the forms would then act on that one.
// The two support flags and the second product id set here stay in place for the rest of the
// process.
TEST_F(DeviceIoTest, FormsOfTheCurrentDeclaration) {
  // The mouse is the last device declared: the forms act on it.
  EXPECT_EQ(ostrum::String(MustRun("(cached 5)")), "()");
  Write(R"({"lighting":{"mode":1,"level":6}})");
  std::string cached = ostrum::String(MustRun("(cached \"lighting\")"));
  EXPECT_NE(cached.find(R"(("level" . 6))"), std::string::npos) << cached;
  EXPECT_NE(cached.find(R"(("mode" . 1))"), std::string::npos) << cached;
  // The constant report-id is filled in although the list does not give it, which makes three
  // bytes from two pairs.
  EXPECT_EQ(ostrum::String(MustRun(R"((serialize "lighting" '(("mode" . 2) ("level" . 250))))")), "[7 2 250]");
  MustRun("(bust-cache " + std::to_string(kMouse) + ")");
  EXPECT_EQ(ostrum::String(MustRun("(cached \"lighting\")")), "()");
  MustRun("(support-directwrite)");
  MustRun("(support-keyblink)");
  EXPECT_TRUE(DeviceSupportsDirectWrite(kMouse));
  EXPECT_TRUE(DeviceSupportsKeyBlink(kMouse));
  // 272111618 is 0x10381802. The new id is added beside the old one: both lookups return the same
  // device, and the id list then holds kMouse twice.
  MustRun("(set-product-id! 272111618)");
  EXPECT_EQ(GetDeviceWithPID(0x10381802), device_);
  EXPECT_EQ(GetDeviceWithPID(kMouse), device_);
  EXPECT_EQ(ostrum::String(MustRun("__NEW_PRODUCT_ID__")), "272111618");
  std::vector<std::int64_t> ids = ConnectedDeviceIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kMouse), 2);
  EXPECT_EQ(ostrum::String(MustRun("(firmware-version-of " + std::to_string(kMouse) + ")")),
            std::to_string(device_->VersionNumber.load()));
}

// The device function is defined by unrestricted code but called from a restricted frame, and the
// caller's restriction is the one that counts. The failed lookup of id 5 at the end shows that the
// refused call changed nothing.
TEST_F(DeviceIoTest, RestrictedCallersRunDeviceFunctionsRestricted) {
  MustRun("(define sneaky-result 0)");
  ostrum::SymbolTableFrame* sandbox = ostrum::NewSymbolTableFrameBelow(ostrum::Global, "game-sandbox");
  sandbox->SetRestricted(true);
  MustRun("(device (list 272111700) (usage-page 1) (usage 2) (define (sneaky) (set-product-id! 5)))");
  base::Result<ostrum::Data*> r =
      ostrum::ParseAndEvalAllInEnvironment("(call-device-function 272111700 'sneaky)", sandbox);
  ASSERT_TRUE(r.error.failed());
  EXPECT_NE(r.error.message().find("The set-product-id! primitive is restricted"), std::string::npos)
      << r.error.message();
  EXPECT_EQ(GetDeviceWithPID(5), nullptr);
}

}  // namespace
}  // namespace device::support

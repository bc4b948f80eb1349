// End to end through the service: `zel3core -repl` reads the mouse
// description piped to it, one expression per line, declares the device
// and answers questions about the registry, as a developer at the
// service's interactive loop would see it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/support/language_testing.h"
#include "logger/console_testing.h"
#include "testing/e2e/service.h"
#include "ostrum/parser.h"

namespace device::support {
namespace {

namespace fs = std::filesystem;

using ::testing::e2e::Tool;

std::string Slurp(const fs::path& path) { return ::testing::e2e::ReadFile(path); }

// The mouse description with every top-level expression on a line of its
// own: the loop evaluates one line at a time.
std::string MouseLines() {
  std::string text = Slurp(fs::path(ZEL_PACKAGE_DIR) / "testdata" / "kestrel.device");
  base::Result<ostrum::CellVector> expressions = ostrum::ParseAll(text);
  EXPECT_TRUE(expressions.error.ok()) << expressions.error.message();
  std::string lines;
  for (ostrum::Data* expression : expressions.value) lines += ostrum::String(expression) + "\n";
  return lines;
}

class Zel3coreReplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InitializeLanguage();
    ASSERT_TRUE(scratch_.ok()) << scratch_.error();
  }

  // Runs zel3core -repl on the input; the exit status (-1 when it had to be
  // killed) and its standard output.
  int RunRepl(const std::string& input, std::string* out) {
    ::testing::e2e::WriteFile(root_ / "input.lisp", input);
    StartRepl((root_ / "input.lisp").string(), -1);
    return FinishRepl(out);
  }

  // Starts zel3core -repl in the working folder, its standard input read
  // from the file, or from `in` when that is not negative.
  void StartRepl(const std::string& input, int in) {
    ::testing::e2e::Launch launch = scratch_.ServiceLaunch({"-repl"}, {}, "repl");
    // The history file lands in the working folder.
    if (!working_folder_.empty()) launch.folder = working_folder_;
    launch.input = input;
    launch.input_fd = in;
    process_ = std::make_unique<::testing::e2e::Process>(std::move(launch));
    EXPECT_TRUE(process_->started()) << process_->Err();
  }

  // Waits (boundedly) for the loop to end; its exit status (-1 when it had
  // to be killed) and its standard output.
  int FinishRepl(std::string* out) {
    std::optional<int> status = process_->Wait(std::chrono::seconds(30));
    if (!status) process_->Stop(SIGKILL);
    // Background tasks may log on the console between the loop's lines.
    *out = logger::testing::WithoutConsoleRecords(process_->Out());
    err_ = process_->Err();
    EXPECT_TRUE(status && *status >= 0) << err_;
    return status && *status >= 0 ? *status : -1;
  }

  fs::path OutPath() const { return process_->out_path(); }

  // Installs the description and a scenario with one simulated mouse it
  // binds to; the bus log's path.
  fs::path UseSimulatedMouse(const std::string& file, const std::string& description, const std::string& location,
                             const std::string& product, const std::string& name) {
    fs::create_directories(root_ / "deviceSpecifications");
    std::ofstream(root_ / "deviceSpecifications" / file) << description;
    scratch_.UseScenario(R"({"devices":[{"location":")" + location + R"(","product":")" + product +
                             R"(","manufacturer":")" + name + R"(","usages":[["0xffc0",1]]}]})",
                         false);
    return scratch_.bus_log();
  }

  // The development install tree's descriptions and support files, and its
  // scenario of simulated devices with a bus log; the log's path.
  fs::path UseDevelopmentInstall() {
    scratch_.UseInstallTree();
    scratch_.UseScenario({}, false);
    return scratch_.bus_log();
  }

  ::testing::e2e::Scratch scratch_{"zel3core-devlang"};
  const fs::path root_ = scratch_.root();
  fs::path working_folder_;  // the service's; the root when empty
  std::unique_ptr<::testing::e2e::Process> process_;
  std::string err_;
};

TEST_F(Zel3coreReplTest, DeclaresADevicePipedIntoTheLoop) {
  std::string input = MouseLines();
  input += "(length __DEVICES__)\n";
  input += "(car (car __DEVICES__))\n";
  input += "(device 5 (struct s (field a int8)))\n";
  input += "(list ZEL SLEEP VDFWGENERIC PROGRAM __PLATFORM__)\n";
  input += "(length __DEVICES__)\n";
  std::string out;
  ASSERT_EQ(RunRepl(input, &out), 0) << out;

  // Every line of the description was accepted. (The service's own log
  // records, such as a failed update check, may share standard output and
  // come between the answers.)
  std::string answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.rfind("[", 0) != 0) answers += line + "\n";
  }
  out = answers;
  EXPECT_EQ(out.find("Error in evaluation"), out.find("Error in evaluation: \nEvaling (device 5")) << out;
  EXPECT_EQ(out.find("Error: "), std::string::npos) << out;
  EXPECT_NE(out.find("==> 3\n==> 974131458\n"), std::string::npos) << out;
  EXPECT_NE(out.find(". Field type must be uint8, uint16, uint32 or a user defined device structure\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("==> (2 8 32 123 \"MACOS\")\n==> 3\n"), std::string::npos) << out;
}

TEST_F(Zel3coreReplTest, BindsTheSimulatedDevicesAtStart) {
  UseDevelopmentInstall();
  std::string out;
  ASSERT_EQ(RunRepl("(connected-device-ids)\nzel-bound-devices\n(dump-devices)\n", &out), 0) << out << err_;
  // The mouse and the keyboard's vendor collection are bound, and their
  // `init` code reached the support file loaded after the library started.
  EXPECT_NE(out.find("==> (272166913 272166914)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("==> (\"keyboard\" \"mouse\")\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Key:        0x1038f001\nPIDs:        1038F001\nName:       Simulated Mouse\n"
                     "Handle:     0xf001ffc1\nUsage Page: 0xffc0\nUsage:      0x1\n"
                     "Init:\n  (zel-note-bound \"mouse\")\n"),
            std::string::npos)
      << out;
}

TEST_F(Zel3coreReplTest, ADescriptionThatFailsStopsStartUp) {
  UseDevelopmentInstall();
  std::ofstream(root_ / "deviceSpecifications" / "x.device") << "(define a 1)\n(define b 2)\n(no-such-form)\n";
  std::string out;
  EXPECT_NE(RunRepl("(connected-device-ids)\n", &out), 0);
  EXPECT_NE(err_.find("Error declaring device: 'x.device': "), std::string::npos) << err_;
  EXPECT_EQ(out.find("==>"), std::string::npos) << out;
}

// Writes an owner-only settings file with the two passphrase parts.
void WriteSettings(const fs::path& path, char part1, char part2) {
  std::ofstream(path) << "{\"deviceFilePassphrase1\":\"" << std::string(64, part1)
                      << "\",\"deviceFilePassphrase2\":\"" << std::string(64, part2) << "\"}";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Encrypts the description with zeldevcrypt and the settings file.
void Encrypt(const fs::path& settings, const fs::path& in, const fs::path& out) {
  std::string command = Tool("zeldevcrypt") + " '" + settings.string() + "' '" + in.string() + "' '" +
                        out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_F(Zel3coreReplTest, EncryptedDescriptionsDecryptWithTheInstallationsPassphraseOnly) {
  UseDevelopmentInstall();
  WriteSettings(root_ / "data" / "deployment.json", 'p', 'q');
  WriteSettings(root_ / "same.json", 'p', 'q');
  WriteSettings(root_ / "other.json", 'q', 'p');
  fs::path specs = root_ / "deviceSpecifications";
  Encrypt(root_ / "same.json", specs / "sim_mouse.device", specs / "sim_mouse.edevice");
  fs::remove(specs / "sim_mouse.device");
  std::string out;
  ASSERT_EQ(RunRepl("(connected-device-ids)\n", &out), 0) << out << err_;
  // The encrypted mouse now loads before the plain keyboard.
  EXPECT_NE(out.find("==> (272166914 272166913)\n"), std::string::npos) << out;

  Encrypt(root_ / "other.json", specs / "sim_keyboard.device", specs / "x.edevice");
  EXPECT_NE(RunRepl("(connected-device-ids)\n", &out), 0);
  EXPECT_NE(err_.find("Error declaring device (from encrypted file): 'x.edevice': "), std::string::npos) << err_;
  EXPECT_EQ(err_.find(std::string(64, 'p')), std::string::npos) << err_;
  EXPECT_EQ(out.find("==>"), std::string::npos) << out;
}

// The write and read path as a developer drives it from the service's loop:
// a lighting object reaches the simulated bus as its exact report, the same
// object again sends nothing until optimisation is off, and reads answer
// the JSON of the device's reply or its raw bytes.
TEST_F(Zel3coreReplTest, WritesAndReadsReachTheSimulatedBus) {
  const fs::path log = UseSimulatedMouse("lit_mouse.device", R"(
(device (list 272111873)
  (usage-page 65472)
  (usage 1)
  (struct lighting (field report-id uint8 (constant 7)) (field mode uint8) (field level uint8))
  (api lighting (api-write HID (chunk HIDFEATURE 3 payload))
                (api-read HID (read-chunk HIDFEATUREREADONLY 3 [7 0 0]))))
)",
                                          "0x14300000", "0x1901", "Lit Mouse");
  const std::string write = R"((write-to-device 272111873 "{\"lighting\":{\"mode\":2,\"level\":99}}"))";
  std::string out;
  ASSERT_EQ(RunRepl(write + "\n" + write + "\n(optimize #f)\n" + write +
                        "\n(read-from-device 272111873 \"{\\\"lighting\\\":{}}\")\n"
                        "(raw-read-from-device 272111873 0 [31 0 0 128 3 0 0 0 7 0 0 0])\n",
                    &out),
            0)
      << out << err_;
  EXPECT_NE(out.find(R"(==> "{\"lighting\":{\"level\":99,\"mode\":2,\"report-id\":7}}")"), std::string::npos) << out;
  EXPECT_NE(out.find("==> [31 0 0 128 3 0 0 0 7 2 99 0]"), std::string::npos) << out;
  std::string lines = Slurp(log);
  const std::string report = R"("data":"070263","id":7,"length":3,"location":338690048,"op":"set","type":"feature")";
  std::size_t sets = 0;
  for (std::size_t at = lines.find(report); at != std::string::npos; at = lines.find(report, at + 1)) ++sets;
  EXPECT_EQ(sets, 2u) << lines;  // the first write and the one after (optimize #f)
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

constexpr const char* kSimMouse = "272166913";
constexpr const char* kSimKeyboard = "272166914";

// A settings text as a Lisp string.
std::string LispString(const std::string& json) {
  std::string quoted = "\"";
  for (char c : json) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  return quoted + "\"";
}

// The feature reports set in a bus log, as "id:hex" texts.
std::vector<std::string> FeatureSets(const std::string& log) {
  std::vector<std::string> sets;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(R"("op":"set")") == std::string::npos) continue;
    std::size_t data = line.find(R"("data":")") + 8;
    std::size_t id = line.find(R"("id":)") + 5;
    sets.push_back(line.substr(id, line.find(',', id) - id) + ":" + line.substr(data, line.find('"', data) - data));
  }
  return sets;
}

// The development install's mouse and keyboard as a user drives them from
// the loop: each setting leaves as its report of the simulated devices'
// protocol (sim_protocol.md), and a read gives back what was written.
TEST_F(Zel3coreReplTest, TheSimulatedDevicesTakeTheirSettingsAndReadThemBack) {
  const fs::path log = UseDevelopmentInstall();
  std::string keys_report = "20563412ff0000";
  keys_report.resize(2 + 104 * 6, '0');
  struct Row {
    const char* device;
    std::string settings;
    std::string report;  // "id:hex"
    std::string read;    // the read's answer
  };
  const std::vector<Row> rows = {
      {kSimMouse, R"({"cpi":{"stages":[800,1600,0,0,18000],"active":1}})", "16:102003400600000000504601",
       R"({"cpi":{"active":1,"report-id":16,"stages":[800,1600,0,0,18000]}})"},
      {kSimMouse, R"({"polling":{"rate":500}})", "17:11f401", R"({"polling":{"rate":500,"report-id":17}})"},
      {kSimMouse, R"({"logo":{"color":16711680,"brightness":40}})", "18:120000ff28",
       R"({"logo":{"brightness":40,"color":16711680,"report-id":18}})"},
      {kSimMouse, R"({"buttons":{"left":1,"right":2,"middle":3,"back":4,"forward":5,"stage":10}})",
       "19:1301020304050a",
       R"({"buttons":{"back":4,"forward":5,"left":1,"middle":3,"report-id":19,"right":2,"stage":10}})"},
      {kSimKeyboard, R"({"brightness":{"level":70}})", "33:2146", R"({"brightness":{"level":70,"report-id":33}})"},
      {kSimKeyboard, R"({"macro-keys":{"macros":[1,2,3,4,5,1024]}})", "34:22010002000300040005000004",
       R"({"macro-keys":{"macros":[1,2,3,4,5,1024],"report-id":34}})"},
      {kSimKeyboard, R"({"keys":{"colors":[1193046,255]}})", "32:" + keys_report, ""},
  };
  std::string input;
  for (const Row& row : rows) {
    input += std::string("(write-to-device ") + row.device + " " + LispString(row.settings) + ")\n";
    std::string api = row.settings.substr(2, row.settings.find('"', 2) - 2);
    input += std::string("(read-from-device ") + row.device + " " + LispString("{\"" + api + "\":{}}") + ")\n";
  }
  std::string out;
  ASSERT_EQ(RunRepl(input, &out), 0) << out << err_;
  EXPECT_EQ(Occurrences(out, "==> \"OK\"\n"), rows.size()) << out;
  // The reads' answers, printed as Lisp strings.
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    expected.push_back(row.report);
    if (!row.read.empty()) {
      EXPECT_NE(out.find("==> " + LispString(row.read) + "\n"), std::string::npos) << row.read << "\n" << out;
    }
  }
  EXPECT_EQ(FeatureSets(Slurp(log)), expected);
  // The 104 key colours read back whole.
  std::string colors = "[1193046,255";
  for (int key = 2; key < 104; ++key) colors += ",0";
  EXPECT_NE(out.find(LispString(R"({"keys":{"colors":)" + colors + R"(],"report-id":32}})")), std::string::npos)
      << out;
}

TEST_F(Zel3coreReplTest, TheSimulatedDevicesRefuseBadSettingsAndSendNothing) {
  const fs::path log = UseDevelopmentInstall();
  struct Row {
    const char* device;
    const char* settings;
    const char* error;
  };
  const std::vector<Row> rows = {
      {kSimMouse, R"({"cpi":{"stages":[50]}})", "Invalid Data for field: /stages/0"},
      {kSimMouse, R"({"cpi":{"stages":[800,150]}})", "Invalid Data for field: /stages/1"},
      {kSimMouse, R"({"cpi":{"stages":[18100]}})", "Invalid Data for field: /stages/0"},
      {kSimMouse, R"({"cpi":{"stages":[800],"active":5}})", "Invalid Data for field: /active"},
      {kSimMouse, R"({"polling":{"rate":300}})", "Invalid Data for field: /rate"},
      {kSimMouse, R"({"logo":{"color":16777216}})", "Invalid Data for field: /color"},
      {kSimMouse, R"({"logo":{"brightness":101}})", "Invalid Data for field: /brightness"},
      {kSimMouse, R"({"buttons":{"left":11}})", "Invalid Data for field: /left"},
      {kSimMouse, R"({"wheel":{"speed":1}})", "Can't find api for wheel"},
      {kSimKeyboard, R"({"keys":{"colors":[0,4294967295]}})", "Invalid Data for field: /colors/1"},
      {kSimKeyboard, R"({"macro-keys":{"macros":[1025]}})", "Invalid Data for field: /macros/0"},
      {kSimKeyboard, R"({"cpi":{"stages":[800]}})", "Can't find api for cpi"},
  };
  std::string input;
  for (const Row& row : rows) {
    input += std::string("(write-to-device ") + row.device + " " + LispString(row.settings) + ")\n";
  }
  std::string out;
  ASSERT_EQ(RunRepl(input, &out), 0) << out << err_;
  std::size_t from = 0;
  for (const Row& row : rows) {
    std::size_t at = (out + err_).find(row.error, from);
    EXPECT_NE(at, std::string::npos) << row.settings << "\n" << out << err_;
    if (at != std::string::npos) from = at + 1;
  }
  EXPECT_EQ(out.find("==> \"OK\""), std::string::npos) << out;
  EXPECT_EQ(FeatureSets(Slurp(log)), std::vector<std::string>{});
}

// Every factory and initial configuration of the seed is a settings text
// its simulated device accepts whole.
TEST_F(Zel3coreReplTest, TheSeedsFactorySetsAreAcceptedByTheirDevices) {
  const fs::path log = UseDevelopmentInstall();
  const fs::path seed = fs::path(ZEL_PACKAGE_DIR).parent_path().parent_path() / "db" / "default" / "seed" /
                        "040_configurations.sql";
  const std::string sql = Slurp(seed);
  // Rows "(id, device_id, 'name', 'settings', ...".
  std::string input;
  std::size_t writes = 0;
  std::set<std::string> devices;
  for (std::size_t at = sql.find("\n  ("); at != std::string::npos; at = sql.find("\n  (", at + 1)) {
    std::istringstream row(sql.substr(at + 4, sql.find('\n', at + 4) - at - 4));
    std::string id, device, rest;
    std::getline(row, id, ',');
    std::getline(row, device, ',');
    std::getline(row, rest);
    std::size_t open = rest.find("', '{");
    if (open == std::string::npos) continue;
    std::string settings = rest.substr(open + 4, rest.find("}'", open) + 1 - open - 4);
    const char* pid = std::stoi(device) == 1 ? kSimMouse : kSimKeyboard;
    devices.insert(pid);
    input += std::string("(write-to-device ") + pid + " " + LispString(settings) + " #t)\n";
    ++writes;
  }
  ASSERT_EQ(writes, 5u) << sql;
  EXPECT_EQ(devices.size(), 2u);
  std::string out;
  ASSERT_EQ(RunRepl(input, &out), 0) << out << err_;
  EXPECT_EQ(Occurrences(out, "==> \"OK\"\n"), writes) << out << err_;
  EXPECT_FALSE(FeatureSets(Slurp(log)).empty());
}

// Polls (boundedly, generously) until the condition holds.
bool Eventually(const std::function<bool()>& holds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A loop the test talks to a line at a time, watching what the service
// does between the lines; the end of input ends it.
class LiveReplTest : public Zel3coreReplTest {
 protected:
  void Start() {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    StartRepl({}, ends[0]);
    ::close(ends[0]);
    input_ = ends[1];
    ASSERT_TRUE(process_->started());
    pid_ = process_->pid();
  }
  void TearDown() override {
    std::string ignored;
    if (input_ >= 0) Finish(&ignored);
    Zel3coreReplTest::TearDown();
  }
  // Sends the line and waits until the loop has answered it with the value.
  bool Ask(const std::string& line, const std::string& answer) {
    const std::string expected = "==> " + answer + "\n";
    const std::size_t before = Occurrences(Slurp(OutPath()), expected);
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    return Eventually([&] { return Occurrences(Slurp(OutPath()), expected) > before; });
  }
  int Finish(std::string* out) {
    ::close(input_);
    input_ = -1;
    return FinishRepl(out);
  }

  pid_t pid_ = -1;
  int input_ = -1;
};

// A sequence member hands periodic writes to the library's sequencer; an
// empty frame list stops them. A second sequence that keeps running shows
// the sequencer's steps going on while the stopped one stays silent.
TEST_F(LiveReplTest, SequencesWritePeriodicallyUntilStoppedWithNoFrames) {
  const fs::path log = UseSimulatedMouse("seq_mouse.device", R"(
(device (list 272111874)
  (usage-page 65472)
  (usage 1)
  (struct lights (field report-id uint8 (constant 14)) (field r uint8) (field g uint8) (field b uint8))
  (api lights (api-write HID (chunk HIDFEATURE 4 payload)))
  (template glow (field id uint8 (constant 14)) (field r uint8) (field g uint8) (field b uint8))
  (rewrite-instructions glow 3 ((9 0) (10 1) (11 2)))
  (sequence lights glow wave (api-write (HID (write-chunk HIDFEATURE 4 payload))))
  (struct beat (field report-id uint8 (constant 15)) (field v uint8))
  (api beat (api-write HID (chunk HIDFEATURE 2 payload)))
  (template pulse (field id uint8 (constant 15)) (field v uint8))
  (rewrite-instructions pulse 1 ((9 0)))
  (sequence beat pulse tick (api-write (HID (write-chunk HIDFEATURE 2 payload)))))
)",
                                          "0x14400000", "0x1902", "Seq Mouse");
  // Sets of the sequences' frames in the bus log so far.
  auto frames = [&](const std::vector<std::string>& data) {
    std::size_t count = 0;
    std::istringstream lines(Slurp(log));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"("op":"set")") == std::string::npos) continue;
      for (const std::string& d : data) count += line.find(R"("data":")" + d + "\"") != std::string::npos ? 1 : 0;
    }
    return count;
  };
  const std::vector<std::string> glow = {"0e010203", "0e040506"};
  const std::vector<std::string> beat = {"0f07", "0f08"};
  auto write = [](const std::string& json) {
    std::string quoted;
    for (char c : json) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    return "(write-to-device 272111874 \"" + quoted + "\")";
  };

  Start();
  ASSERT_TRUE(Ask(write(R"({"glow_sequence":{"data":[[1,2,3],[4,5,6]],"repeat":255}})"), "\"OK\""))
      << Slurp(OutPath());
  ASSERT_TRUE(Eventually([&] { return frames(glow) >= 2; })) << Slurp(log);
  ASSERT_TRUE(Ask(write(R"({"pulse_sequence":{"data":[[7],[8]],"repeat":255}})"), "\"OK\"")) << Slurp(OutPath());
  ASSERT_TRUE(Ask(write(R"({"glow_sequence":{"data":[]}})"), "\"OK\"")) << Slurp(OutPath());
  // Two beats after the answer: a whole step has passed since the stop, so
  // a frame already on its way when it came is in the log by now.
  std::size_t beats = frames(beat);
  ASSERT_TRUE(Eventually([&] { return frames(beat) >= beats + 2; })) << Slurp(log);
  const std::size_t stopped_at = frames(glow);
  beats = frames(beat);
  ASSERT_TRUE(Eventually([&] { return frames(beat) >= beats + 4; })) << Slurp(log);
  EXPECT_EQ(frames(glow), stopped_at) << Slurp(log);

  std::string out;
  EXPECT_EQ(Finish(&out), 0) << out << err_;
}

// The processes whose parent is the given one.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = Slurp(entry.path() / "stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) children.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return children;
}

// A companion application in the install tree: started once by its
// settings, in the install folder while the service stays where it was,
// and stopped and collected by them.
TEST_F(LiveReplTest, ACompanionApplicationStartsOnceAndStopsWithoutAZombie) {
  fs::create_directories(root_ / "deviceSpecifications");
  fs::create_directories(root_ / "apps");
  std::ofstream(root_ / "deviceSpecifications" / "companion.device")
      << R"((app 4242 "apps/companion.sh" (struct s (field a uint8))))" << "\n";
  {
    std::ofstream script(root_ / "apps" / "companion.sh");
    script << "#!/bin/sh\npwd > started.tmp\necho $$ >> started.tmp\nmv started.tmp started\nexec sleep 60\n";
  }
  fs::permissions(root_ / "apps" / "companion.sh", fs::perms::owner_all);
  working_folder_ = root_ / "work";
  fs::create_directories(working_folder_);

  Start();
  const fs::path cwd = fs::path("/proc") / std::to_string(pid_) / "cwd";
  ASSERT_TRUE(Ask(R"((write-to-device 4242 "{\"running\":1}"))", "\"OK\""))
      << Slurp(OutPath()) << process_->Err();
  ASSERT_TRUE(Eventually([&] { return fs::exists(root_ / "started"); })) << Slurp(OutPath());
  std::istringstream started(Slurp(root_ / "started"));
  std::string folder;
  pid_t app = 0;
  started >> folder >> app;
  EXPECT_EQ(fs::canonical(folder), fs::canonical(root_));
  // Running already: a second start is nothing (the start is complete
  // when the answer comes, so a second child would be there now).
  ASSERT_TRUE(Ask(R"((write-to-device 4242 "{\"running\":1}"))", "\"OK\""));
  EXPECT_EQ(ChildrenOf(pid_), std::vector<pid_t>{app});
  EXPECT_EQ(fs::read_symlink(cwd), working_folder_);

  ASSERT_TRUE(Ask(R"((write-to-device 4242 "{\"running\":0}"))", "\"OK\""));
  // Killed and collected while the service still runs: neither running nor
  // left as a zombie of the service.
  EXPECT_TRUE(Eventually([&] { return ChildrenOf(pid_).empty(); })) << app;
  EXPECT_EQ(fs::read_symlink(cwd), working_folder_);

  std::string out;
  EXPECT_EQ(Finish(&out), 0) << out << err_;
}

}  // namespace
}  // namespace device::support

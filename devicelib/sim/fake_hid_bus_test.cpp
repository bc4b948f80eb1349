/*
 * Drives the simulated bus through its public calls and its control socket, and checks the texts,
 * reports, events and files that come back. A watcher handed to Start records matches and removals
 * and keeps the latest interface, which the tests open to exchange reports. Socket tests send one
 * command line per connection and compare the single answer line. Every test builds its own bus,
 * and those that need files work in fresh temporary folders which they remove at the end.
 */
#include "devicelib/sim/fake_hid_bus.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devicelib::sim {
namespace {

namespace fs = std::filesystem;

// Callbacks can come from the thread that serves the control socket, so both take the mutex before
// touching the events. The tests read `last` without it right after Start, which relies on Start
// having reported the devices already plugged before it returns.
class RecordingWatcher final : public hid::Watcher {
 public:
  void Matched(std::shared_ptr<hid::Interface> interface) override {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back("matched " + std::to_string(interface->props().location_id));
    // Sharing ownership keeps the interface usable after the callback. Removed does not clear it,
    // so after an unplug it still names the old interface until the next match.
    last = interface;
  }
  void Removed(std::shared_ptr<hid::Interface> interface) override {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back("removed " + std::to_string(interface->props().location_id));
  }
  std::mutex mutex;
  std::vector<std::string> events;
  std::shared_ptr<hid::Interface> last;
};

fs::path TempFolder() {
  // mkdtemp writes the chosen name over the X characters, so the pattern has to be a modifiable
  // string and not a literal.
  std::string pattern = (fs::temp_directory_path() / "fakebus-XXXXXX").string();
  return mkdtemp(pattern.data());
}

// A complete device object, spliced into the "devices" list of several scenarios. Its location 1
// is the one the later commands and expected events speak of.
const char* kDevice = R"({"location":1,"product":"0x1702","usages":[["0xffc0",1]]})";

TEST(FakeHidBus, ScenarioProblemsAreNamed) {
  struct Row {
    std::string scenario;
    std::string problem;
  };
  // Each row but the last holds one fault. "0xZZ" is no number at all and -1 lies outside the
  // unsigned range, yet both get the same text; the reply's "0" is half a byte. The last row is
  // valid and expects the empty text.
  const Row rows[] = {
      {"[1]", "the scenario is not a JSON object"},
      {"{", "the scenario is not a JSON object"},
      {R"({"devices":{}})", "\"devices\" must be a list"},
      {R"({"devices":[{"product":1}]})", "a device needs \"location\""},
      {R"({"devices":[{"location":"0xZZ","product":1}]})", "\"location\" is not a 32-bit number"},
      {R"({"devices":[{"location":-1,"product":1}]})", "\"location\" is not a 32-bit number"},
      {R"({"devices":[{"location":1,"product":1,"usages":[[1]]}]})", "\"usages\" must be a list of [page, usage] pairs"},
      {R"({"devices":[{"location":1,"product":1,"replies":[{"output":"0","input":""}]}]})",
       "a reply's \"output\" and \"input\" must be hex"},
      {R"({"log":"/nonexistent-folder/x.log"})", "cannot open the log /nonexistent-folder/x.log: No such file or directory"},
      {std::string(R"({"devices":[)") + kDevice + "]}", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scenario);
    FakeHidBus bus;
    EXPECT_EQ(bus.Load(row.scenario, ""), row.problem);
  }
}

TEST(FakeHidBus, FeatureReportsAreKeptPerId) {
  FakeHidBus bus;
  ASSERT_EQ(bus.Load(std::string(R"({"devices":[)") + kDevice + "]}", ""), "");
  RecordingWatcher watcher;
  ASSERT_TRUE(bus.Start(&watcher));
  auto connection = watcher.last->Open([](const uint8_t*, size_t) {});
  ASSERT_TRUE(connection);
  const uint8_t three[] = {3, 0xAA, 0xBB};
  ASSERT_TRUE(connection->SetReport(hid::ReportType::kFeature, 3, three, sizeof(three)));
  // The 9s show which bytes GetReport writes: the stored report has three bytes and the buffer
  // four, so the 0 expected at the end must come from the call.
  uint8_t back[4] = {9, 9, 9, 9};
  size_t length = sizeof(back);
  ASSERT_TRUE(connection->GetReport(hid::ReportType::kFeature, 3, back, &length));
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), (std::vector<uint8_t>{3, 0xAA, 0xBB, 0}));
  // The length is passed by pointer and may have been changed by the first call, so it is set
  // again.
  length = sizeof(back);
  // Id 4 was never set. Reading it still succeeds and gives zeros, even in the first byte, where a
  // stored report has its id.
  ASSERT_TRUE(connection->GetReport(hid::ReportType::kFeature, 4, back, &length));
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  bus.Stop();
}

// Sends one command over a new connection and answers the reply without its newline. If the other
// side closes early, the answer is whatever arrived until then.
std::string Ask(const std::string& path, const std::string& line) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so the path stays terminated; a
  // longer path would be cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return "no connection";
  }
  std::string text = line + "\n";
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  std::string answer;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
  close(fd);
  return answer;
}

TEST(FakeHidBus, ControlSocketPlugsUnplugsAndSendsInput) {
  fs::path folder = TempFolder();
  FakeHidBus bus;
  ASSERT_EQ(bus.Load(std::string(R"({"socket":"control.sock","log":"bus.log","devices":[)") + kDevice + "]}",
                     folder.string()),
            "");
  RecordingWatcher watcher;
  ASSERT_TRUE(bus.Start(&watcher));
  std::string path = (folder / "control.sock").string();
  struct stat info{};
  // lstat does not follow links, so the path itself must be the socket.
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::vector<uint8_t> received;
  auto connection = watcher.last->Open([&](const uint8_t* report, size_t length) {
    received.assign(report, report + length);
  });
  // `received` is read without a lock, so the report must have reached the callback before the
  // "ok" is sent.
  EXPECT_EQ(Ask(path, "input 1 aa bb"), "ok");
  EXPECT_EQ(received, (std::vector<uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(Ask(path, "unplug 1"), "ok");
  EXPECT_EQ(Ask(path, "unplug 1"), "error: no device at location 1");
  // A bare location plugs the device again that was unplugged above; the second "matched 1" below
  // comes from this.
  EXPECT_EQ(Ask(path, "plug 1"), "ok");
  EXPECT_EQ(Ask(path, R"(plug {"location":2,"product":3,"usages":[[1,2]]})"), "ok");
  EXPECT_EQ(Ask(path, R"(plug {"location":2,"product":3})"), "error: a device is plugged at location 2");
  EXPECT_EQ(Ask(path, "input 7 aa"), "error: no device at location 7");
  EXPECT_EQ(Ask(path, "input 1 a"), "error: input needs a location and a hex report");
  EXPECT_EQ(Ask(path, "reboot"), "error: unknown command (plug, unplug, input, command)");
  EXPECT_EQ(Ask(path, "command 0x1702 7"), "error: no driver engine");  // no driver port on this bus
  EXPECT_EQ(Ask(path, "command 0x1702"), "error: command needs a product id and a command id");
  {
    std::lock_guard<std::mutex> hold(watcher.mutex);
    // Refused commands leave no event: the second "unplug 1" and the second plug at location 2 are
    // missing here.
    EXPECT_EQ(watcher.events, (std::vector<std::string>{"matched 1", "removed 1", "matched 1", "matched 2"}));
  }
  connection.reset();
  bus.Stop();
  EXPECT_FALSE(fs::exists(path));
  std::ifstream log(folder / "bus.log");
  std::string first;
  std::getline(log, first);
  // The input is the first line, so plugging, matching and opening before it logged nothing. The
  // keys stand in alphabetical order, as the JSON library sorts them.
  EXPECT_EQ(first, R"({"data":"aabb","location":1,"op":"input"})");
  fs::remove_all(folder);
}

// With a regular file at the socket path, Start still succeeds, and neither it nor Stop replaces
// or deletes the file.
TEST(FakeHidBus, ControlSocketPathHoldingAFileIsLeftAlone) {
  fs::path folder = TempFolder();
  std::ofstream(folder / "control.sock") << "keep";
  FakeHidBus bus;
  ASSERT_EQ(bus.Load(R"({"socket":"control.sock"})", folder.string()), "");
  RecordingWatcher watcher;
  ASSERT_TRUE(bus.Start(&watcher));
  bus.Stop();
  std::ifstream in(folder / "control.sock");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  fs::remove_all(folder);
}

// The control socket is open to every process of the user: what a client
// asks stays within bounds (report sizes as hidraw has them, files inside the
// scenario's folder, regular files only), a client that trickles bytes is
// dropped, and the log stays bounded.
TEST(FakeHidBus, ControlSocketRequestsStayWithinBounds) {
  fs::path folder = TempFolder();
  fs::path outside = TempFolder();
  std::ofstream(folder / "flash.bin") << std::string(4096, 'F');
  FakeHidBus bus;
  bus.SetClientIdleTime(std::chrono::milliseconds(500));
  ASSERT_EQ(bus.Load(R"({"socket":"control.sock","log":"bus.log"})", folder.string()), "");
  RecordingWatcher watcher;
  ASSERT_TRUE(bus.Start(&watcher));
  const std::string path = (folder / "control.sock").string();
  // An unfinished fragment: each row adds its own keys after the comma and closes both the chip
  // and the device.
  const std::string chip20805 = R"("chip":{"kind":"20805","flash_size":8192,)";
  struct Row {
    std::string command;
    std::string answer;
  };
  const std::string too_big = "error: a report size (\"input_size\", \"output_size\", \"feature_size\") is at most 1048576";
  // 1048577 is one above the limit, and the last row uses exactly 1048576. All rows name location
  // 3, so the final "ok" also shows that the refused ones left it free.
  const Row rows[] = {
      {R"(plug {"location":3,"product":3,"input_size":4294967295})", too_big},
      {R"(plug {"location":3,"product":3,"feature_size":1048577})", too_big},
      {R"(plug {"location":3,"product":3,)" + chip20805 + R"("flash":"/dev/zero"}})",
       "error: a chip's \"flash\" must be a file in the scenario's folder"},
      {R"(plug {"location":3,"product":3,)" + chip20805 + R"("flash":"../)" + outside.filename().string() + R"(/x"}})",
       "error: a chip's \"flash\" must be a file in the scenario's folder"},
      {R"(plug {"location":3,"product":3,"chip":{"kind":"2077x","dump":")" + (outside / "stolen").string() + R"("}})",
       "error: a chip's \"dump\" must be a file in the scenario's folder"},
      {R"(plug {"location":3,"product":3,"chip":{"kind":"2077x","dump":"../x"}})",
       "error: a chip's \"dump\" must be a file in the scenario's folder"},
      // Within the folder, and regular.
      {R"(plug {"location":3,"product":3,"input_size":1048576,)" + chip20805 +
           R"("flash":"flash.bin","dump":"dump.bin"}})",
       "ok"},
  };
  for (const Row& row : rows) EXPECT_EQ(Ask(path, row.command), row.answer) << row.command;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(bus.ChipMemory(3).size(), 8192u);
  // The file fills the first 4096 bytes of the 8192-byte flash, so index 4095 is its last byte and
  // index 4096 the first one beyond it, which reads as erased.
  EXPECT_EQ(bus.ChipMemory(3)[4095], 'F');
  EXPECT_EQ(bus.ChipMemory(3)[4096], 0xFF);

  // A fifo in the folder is not a flash file either.
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
  // Location 3 is taken by now, so this uses 4. The answer names the resolved path, hence the
  // canonical folder.
  EXPECT_EQ(Ask(path, R"(plug {"location":4,"product":3,)" + chip20805 + R"("flash":"fifo"}})"),
            "error: cannot read the flash file " + (fs::canonical(folder) / "fifo").string() + " (a regular file)");

  // A client that never completes a line loses the socket to the next.
  int slow = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  bool dropped = false;
  // Bytes go out every 150 ms, well within the 500 ms limit, so a limit that restarted with each
  // byte would never end this client. Twenty rounds give it about 3 s to be dropped.
  for (int i = 0; i < 20 && !dropped; ++i) {
    // MSG_NOSIGNAL makes a send on a closed connection fail with an error instead of raising
    // SIGPIPE, which would end the test program.
    dropped = send(slow, "u", 1, MSG_NOSIGNAL) != 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_TRUE(dropped);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(path, "unplug 3"), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  close(slow);
  bus.Stop();

  // The log moves aside past its limit and starts again.
  bus.SetMaxLogBytes(1000);
  // With its newline a line takes 51 bytes: 19 lines make 969 and a twentieth would make 1020. A
  // full file moved aside therefore has between 900 and 1000 bytes.
  for (int i = 0; i < 100; ++i) bus.LogLine(std::string(50, 'x'));
  EXPECT_LE(fs::file_size(folder / "bus.log"), 1000u);
  EXPECT_LE(fs::file_size(folder / "bus.log.1"), 1000u);
  EXPECT_GT(fs::file_size(folder / "bus.log.1"), 900u);
  fs::remove_all(folder);
  fs::remove_all(outside);
}

}  // namespace
}  // namespace devicelib::sim

#include "devicelib/sim/fake_hid_bus.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace devicelib::sim {
namespace {

namespace fs = std::filesystem;

class RecordingWatcher final : public hid::Watcher {
 public:
  void Matched(std::shared_ptr<hid::Interface> interface) override {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back("matched " + std::to_string(interface->props().location_id));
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
  std::string pattern = (fs::temp_directory_path() / "fakebus-XXXXXX").string();
  return mkdtemp(pattern.data());
}

const char* kDevice = R"({"location":1,"product":"0x1702","usages":[["0xffc0",1]]})";

TEST(FakeHidBus, ScenarioProblemsAreNamed) {
  struct Row {
    std::string scenario;
    std::string problem;
  };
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
  uint8_t back[4] = {9, 9, 9, 9};
  size_t length = sizeof(back);
  ASSERT_TRUE(connection->GetReport(hid::ReportType::kFeature, 3, back, &length));
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), (std::vector<uint8_t>{3, 0xAA, 0xBB, 0}));
  length = sizeof(back);
  ASSERT_TRUE(connection->GetReport(hid::ReportType::kFeature, 4, back, &length));
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  bus.Stop();
}

std::string Ask(const std::string& path, const std::string& line) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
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
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::vector<uint8_t> received;
  auto connection = watcher.last->Open([&](const uint8_t* report, size_t length) {
    received.assign(report, report + length);
  });
  EXPECT_EQ(Ask(path, "input 1 aa bb"), "ok");
  EXPECT_EQ(received, (std::vector<uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(Ask(path, "unplug 1"), "ok");
  EXPECT_EQ(Ask(path, "unplug 1"), "error: no device at location 1");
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
    EXPECT_EQ(watcher.events, (std::vector<std::string>{"matched 1", "removed 1", "matched 1", "matched 2"}));
  }
  connection.reset();
  bus.Stop();
  EXPECT_FALSE(fs::exists(path));
  std::ifstream log(folder / "bus.log");
  std::string first;
  std::getline(log, first);
  EXPECT_EQ(first, R"({"data":"aabb","location":1,"op":"input"})");
  fs::remove_all(folder);
}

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

}  // namespace
}  // namespace devicelib::sim

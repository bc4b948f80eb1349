// End to end: the real zelhid executable (over libZELdevice.so) on a
// simulated bus named by ZEL_HID_SCENARIO, with the bus log and control
// socket in a temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devicelib/share/src/testing_holtek.h"
#include "testing/e2e/process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Zelhid() { return ::testing::e2e::Tool("zelhid"); }

std::string ReadWhole(const fs::path& path) { return ::testing::e2e::ReadFile(path); }

// A final newline adds no empty last line, and empty text gives an empty vector. The exact line
// counts in the tests below depend on both.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A folder holding the scenario; its log and socket land beside it.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "zelhid-e2e-XXXXXX").string();
    path = mkdtemp(pattern.data());
    // Each test gets its own copy, so a test may overwrite the scenario without affecting the
    // others.
    fs::copy_file(fs::path(ZEL_PACKAGE_DIR) / "testdata" / "scenario.json", path / "scenario.json");
  }
  ~Folder() { fs::remove_all(path); }
  std::vector<std::string> Log() const { return Lines(ReadWhole(path / "bus.log")); }
  fs::path path;
};

using ::testing::e2e::Outcome;

// A launch of zelhid in the folder with ZEL_HID_SCENARIO naming the folder's
// scenario (or, with `simulated` false, not set: the real HID facility).
::testing::e2e::Launch ZelhidLaunch(const Folder& folder, std::vector<std::string> args, bool simulated = true,
                                    const std::string& name = "zelhid") {
  std::map<std::string, std::string> env;
  if (simulated) env["ZEL_HID_SCENARIO"] = (folder.path / "scenario.json").string();
  return {Zelhid(), std::move(args), std::move(env), folder.path, name};
}

Outcome RunZelhid(const Folder& folder, std::vector<std::string> args, bool simulated = true) {
  return ::testing::e2e::Run(ZelhidLaunch(folder, std::move(args), simulated));
}

const std::string kHandle = "0x1702ffc1";  // 0x1702 * 65536 + usage 1 + page 0xffc0

// All three usage pairs carry the handle formed from the vendor pair, page 0xffc0 and usage 1,
// even those on page 0x1. A handle therefore does not tell the interfaces of one device apart.
TEST(Zelhid, ListShowsExactHandlesAndThreeUsagePairs) {
  Folder folder;
  Outcome outcome = RunZelhid(folder, {"list"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::string common = " vid=0x1038 pid=0x1702 ";
  // One line per interface.
  EXPECT_EQ(Lines(outcome.out),
            (std::vector<std::string>{
                "interface handle=0x1702ffc1" + common + "usage_page=0xffc0 usage=0x1 version=0x105 input=9 output=9 feature=9 name=\"Maker Mice\"",
                "interface handle=0x1702ffc1" + common + "usage_page=0x1 usage=0x2 version=0x105 input=9 output=9 feature=9 name=\"Maker Mice\"",
                "interface handle=0x1702ffc1" + common + "usage_page=0x1 usage=0x6 version=0x105 input=9 output=9 feature=9 name=\"Maker Mice\"",
            }));
  EXPECT_THAT(outcome.err, HasSubstr("libZELdevice info: ZEL_HID_SCENARIO: using the simulated HID bus of"));
}

TEST(Zelhid, UnplugThroughTheControlSocketGivesOneRemovalReport) {
  Folder folder;
  // One report more than the three appearances and the removal: a watch that
  // ended on its last report could end before the bus in it has answered the
  // control request that caused the report. The test ends it instead.
  ::testing::e2e::Process watch(ZelhidLaunch(folder, {"watch", "5", "60"}, true, "watch"));
  ASSERT_TRUE(watch.started()) << watch.Err();
  // Waits (boundedly) until the watch's output holds what is asked.
  auto await = [&](const std::function<bool(const std::string&)>& done) {
    // The wait ends when the condition holds, the deadline passes or the process has ended. The
    // condition is then tested once more, so output written just before the end still counts.
    auto deadline = std::chrono::steady_clock::now() + ::testing::e2e::kEndsWithin;
    while (!done(watch.Out()) && std::chrono::steady_clock::now() < deadline && !watch.Wait({})) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done(watch.Out());
  };

  // "ready" comes once the callback is registered (and the socket is up).
  ASSERT_TRUE(await([](const std::string& out) { return out.find("ready\n") != std::string::npos; }))
      << watch.Out() << watch.Err();
  // 0x14100000 is the device's location, which the bus log prints in decimal as 336592896.
  Outcome control = RunZelhid(folder, {"control", (folder.path / "control.sock").string(), "unplug", "0x14100000"});
  EXPECT_EQ(control.status, 0) << control.err;
  EXPECT_EQ(control.out, "ok\n");
  // The bus answers once every listener has had the removal, so the report
  // is on its way; wait for its end, then end the watch.
  EXPECT_TRUE(await([](const std::string& out) {
    // The leading newline ties the match to the start of a line. The search for the line's end
    // starts one further on, so it doesn't find that same newline and accept a half-written
    // report.
    std::size_t at = out.find("\nremoved ");
    return at != std::string::npos && out.find('\n', at + 1) != std::string::npos;
  })) << watch.Out();
  // Still watching when ended: it neither timed out nor had a fifth report.
  const std::string out = watch.Out();
  // The negative signal number means that the signal ended the process. A watch that had finished
  // by itself would have left an ordinary exit status.
  EXPECT_EQ(watch.Stop(SIGTERM), std::optional<int>(-SIGTERM)) << out;

  int appeared = 0;
  std::vector<std::string> removed;
  for (const std::string& line : Lines(out)) {
    if (line.rfind("appeared ", 0) == 0) ++appeared;
    if (line.rfind("removed ", 0) == 0) removed.push_back(line);
  }
  // One appearance comes for each of the device's three usage pairs, but the unplug is reported a
  // single time.
  EXPECT_EQ(appeared, 3);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_THAT(removed[0], HasSubstr("handle=0x1702ffc1"));
}

// One run of the send command with what it must print and do on the bus. An empty `reply` means
// that the reply line is not compared, while an empty `log` does mean that the bus saw nothing.
struct SendRow {
  const char* name;
  std::string mode;
  std::string protocol;
  std::string stream;
  std::string status;
  std::vector<std::string> log;  // the bus log, whole
  std::string reply;             // when not empty
};

TEST(Zelhid, SendRunsChunkStreams) {
  // The chunk carries 9 bytes, of which the leading 00 is the report id. Id 0 is not sent, so 8
  // bytes reach the device.
  const std::string write_0 = R"({"data":"0102030405060708","id":0,"length":8,"location":336592896,"op":"set","type":"output"})";
  const std::string answer = R"({"data":"aabbccdd","location":336592896,"op":"input"})";
  // A stream is a row of chunks: type, size, data, and zeros up to the next multiple of four, so 9
  // data bytes are followed by 3 zeros. The overrunning row claims 0x40 bytes but brings 2. In the
  // read's reply the type word has its top bit set, the size is still 9, and aabbccdd follows the
  // first data byte.
  const SendRow rows[] = {
      {"a long pause does not wait and the write happens", "write", "0",
       "08000000 04000000 70110100  00000000 09000000 000102030405060708 000000", "0x00000000",
       {write_0, answer}, ""},
      {"a protocol-3 chunk is skipped with 0", "write", "3", "00000000 09000000 000102030405060708 000000",
       "0x00000000", {}, ""},
      {"an overrunning last chunk fails after the earlier ones ran", "write", "0",
       "00000000 09000000 000102030405060708 000000  00000000 40000000 0001", "0xbff253a1", {write_0, answer}, ""},
      {"report id 0 sends 8 of 9 bytes, report id 5 all 9", "write", "0",
       "00000000 09000000 000102030405060708 000000  00000000 09000000 050102030405060708 000000", "0x00000000",
       {write_0, answer,
        R"({"data":"050102030405060708","id":5,"length":9,"location":336592896,"op":"set","type":"output"})"},
       ""},
      {"a HIDIO read gets its reply from the second data byte", "read", "0",
       "00000000 09000000 000100000000000000 000000", "0x00000000",
       {R"({"data":"0100000000000000","id":0,"length":8,"location":336592896,"op":"set","type":"output"})", answer},
       "000000800900000000aabbccdd00000000000000"},
  };
  for (const SendRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder for each row keeps the log to that row's traffic, so it can be compared whole.
    Folder folder;
    auto started = std::chrono::steady_clock::now();
    Outcome outcome = RunZelhid(folder, {"send", kHandle, row.protocol, row.mode, row.stream});
    // The pause in the first row is 0x00011170, or 70000. Taken as milliseconds that is 70
    // seconds, so finishing within 30 shows that it was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    std::vector<std::string> lines = Lines(outcome.out);
    // Two lines, status and reply, are all that may come out; a firmware report would make a
    // third.
    ASSERT_EQ(lines.size(), 2u) << outcome.out << outcome.err;
    EXPECT_EQ(lines[0], "status " + row.status);
    EXPECT_EQ(outcome.status, row.status == "0x00000000" ? 0 : 1);
    if (!row.reply.empty()) {
      EXPECT_EQ(lines[1], "reply " + row.reply);
    }
    EXPECT_EQ(folder.Log(), row.log);
  }
}

TEST(Zelhid, MacroStreamOnTheDriverProtocolIsOneDriverCall) {
  Folder folder;
  // A one-step macro: trigger, step count 1, one step.
  Outcome outcome = RunZelhid(folder, {"send", kHandle, "2", "write",
                                       "0a000000 14000000 0200000400000000 01000000 0201040001000000"});
  // The first 18 characters are the whole status line with its newline; the reply after it is not
  // compared.
  EXPECT_EQ(outcome.out.substr(0, 18), "status 0x00000000\n");
  std::vector<std::string> log = folder.Log();
  ASSERT_EQ(log.size(), 1u);
  // The stream brings 20 bytes of macro, but the driver gets a record of fixed size, 2060 bytes,
  // with the rest filled with zeros. In hex that is 4080 more digits.
  std::string record = "0200000400000000010000000201040001000000" + std::string((2060 - 20) * 2, '0');
  EXPECT_EQ(log[0], R"({"op":"driver","product":5890,"scalars":[],"selector":1,"structure":")" + record + R"("})");
}

TEST(Zelhid, WithoutADriverEngineItSaysSoAndTheStreamStillSucceeds) {
  Folder folder;
  // The variable is set in the test's own process and removed right after the run, so that later
  // tests don't start with the engine turned off.
  setenv("ZEL_DRIVER_ENGINE", "off", 1);
  // The chunk is of type 20 with size 0, so the stream is just its 8-byte header.
  Outcome outcome = RunZelhid(folder, {"send", "0", "2", "write", "14000000 00000000"}, false);
  unsetenv("ZEL_DRIVER_ENGINE");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(Lines(outcome.out)[0], "status 0x00000000");
  EXPECT_THAT(outcome.err, HasSubstr("warning: Driver engine not available: macros, command bindings and mouse "
                                     "settings have no effect"));
}

TEST(Zelhid, TheEngineWithoutInstancesTakesTheStreamQuietly) {
  // Real interfaces, none of them served by an engine instance: the macro
  // stream has nothing to reach and nothing is wrong.
  Folder folder;
  // This is the same stream as in the test before. Only the engine setting differs, so the warning
  // must depend on the engine and not on the lack of instances.
  Outcome outcome = RunZelhid(folder, {"send", "0", "2", "write", "14000000 00000000"}, false);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(Lines(outcome.out)[0], "status 0x00000000");
  EXPECT_THAT(outcome.err, Not(HasSubstr("Driver engine not available")));
}

TEST(Zelhid, FlashesASimulatedMouseThroughItsBootloaderWithAFirmwareChunk) {
  Folder folder;
  {
    // The stream is a temporary that closes at the end of the statement, so the scenario is
    // complete on disk before zelhid starts.
    std::ofstream(folder.path / "scenario.json")
        << R"({"log":"bus.log","devices":[{"location":"0x14100000","product":"0x1702","usages":[["0xffc0",1]],)"
           R"("input_size":33,"output_size":33,"bootloader":{"product":"0x1703","block_size":64,"image_size":150,)"
           R"("start":"0x8000"}}]})";
    std::string image(150, '\0');
    // The values climb in steps of 3 and wrap at 256 (byte 100 is 300 - 256 = 44), so neighbouring
    // blocks differ and a swapped or shifted one would show in the final image.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 3);
    std::ofstream(folder.path / "image.bin", std::ios::binary) << image;
  }
  // Type 9: normal product, bootloader product, the image path.
  std::string path = (folder.path / "image.bin").string();
  std::string image_hex;
  for (size_t i = 0; i < 150; ++i) image_hex += fmt::format("{:02x}", static_cast<uint8_t>(i * 3));
  // The product numbers are little-endian 32-bit words: 02170000 is 0x1702, and 03170000 is
  // 0x1703.
  std::string data = "02170000 03170000 ";
  for (unsigned char c : path) data += fmt::format("{:02x}", c);
  data += "00";
  // The size covers the two 4-byte product numbers, the path and its terminating zero.
  size_t size = 8 + path.size() + 1;
  // The size goes low byte first; 45, for example, becomes 2d000000. Two bytes are enough as long
  // as the path stays below 64 KiB.
  std::string chunk = fmt::format("09000000 {:02x}{:02x}0000 ", size & 0xFF, size >> 8) + data;
  Outcome outcome = RunZelhid(folder, {"send", kHandle, "2", "write", chunk});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<std::string> lines = Lines(outcome.out);
  ASSERT_GE(lines.size(), 6u);
  // Progress follows the bytes written, as a whole percentage rounded down: 64 of 150 is 42
  // (0x2a), 128 of 150 is 85 (0x55), and the last 22 bytes make it 100 (0x64).
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
            (std::vector<std::string>{"firmware handle=0x1702ffc1 status 0 data 0x00000000",
                                      "firmware handle=0x1702ffc1 status 1 data 0x0000002a",
                                      "firmware handle=0x1702ffc1 status 1 data 0x00000055",
                                      "firmware handle=0x1702ffc1 status 1 data 0x00000064",
                                      "firmware handle=0x1702ffc1 status 2 data 0x00000000",
                                      "status 0x00000000"}));
  // The log shows the enter command, the bootloader taking the device's
  // place, three blocks at their addresses, and the device back in normal
  // mode holding the 150-byte image.
  std::vector<std::string> addresses;
  int blocks = 0;
  std::vector<std::string> swaps;
  std::string leave;
  for (const std::string& line : folder.Log()) {
    if (line.find(R"("op":"set")") != std::string::npos && line.find(R"("data":"24)") != std::string::npos) {
      // The offset 8 skips the text "data":" so that the slice starts at the 24, and 8 digits are
      // 4 bytes. The last two are the address, low byte first: 0080, 4080 and 8080 are 0x8000,
      // 0x8040 and 0x8080, one 64-byte block apart.
      addresses.push_back(line.substr(line.find(R"("data":"24)") + 8, 8));
    }
    if (line.find(R"("type":"feature")") != std::string::npos) ++blocks;
    if (line.find(R"("op":"swap")") != std::string::npos) swaps.push_back(line);
    if (line.find(R"("op":"leave")") != std::string::npos) leave = line;
  }
  EXPECT_THAT(addresses, ::testing::ElementsAre("24000080", "24004080", "24008080"));
  EXPECT_EQ(blocks, 3);
  // 5891 is the bootloader's 0x1703 and 5890 is the normal 0x1702, so the order shows the device
  // going into the bootloader and coming back.
  EXPECT_EQ(swaps, (std::vector<std::string>{R"({"location":336592896,"op":"swap","product":5891})",
                                             R"({"location":336592896,"op":"swap","product":5890})"}));
  // The last block holds only 22 bytes of image, yet exactly 150 bytes must remain, without any
  // filling.
  EXPECT_EQ(leave, R"({"data":")" + image_hex + R"(","image":150,"location":336592896,"op":"leave"})");
}

TEST(Zelhid, UpdatesASimulatedHoltekKeyboardThroughItsIspBootloaderWithATypeTwentyNineChunk) {
  Folder folder;
  // The bare code is kept apart from the firmware file built around it, since the device must end
  // up holding the code and not the file.
  std::vector<uint8_t> code = devicelib::testing::CodeImage(150);
  {
    std::ofstream(folder.path / "scenario.json")
        << R"({"log":"bus.log","devices":[{"location":"0x14200000","product":"0x1612","usages":[["0xffc0",1]],)"
           R"("holtek":{"product":"0x1613"}}]})";
    std::vector<uint8_t> file = devicelib::testing::HoltekFile(code);
    std::ofstream(folder.path / "keyboard.fw", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    std::ofstream(folder.path / "EFORMAT.ini") << devicelib::testing::kDescription;
  }
  // zelhid finds the description through this variable, so it must be set before the run; it is
  // removed again once the run is over.
  setenv("ZEL_ISP_DESCRIPTION_FILE", (folder.path / "EFORMAT.ini").c_str(), 1);
  // Type 29: normal product, bootloader product, the firmware file's path.
  std::string path = (folder.path / "keyboard.fw").string();
  std::string data = "12160000 13160000 ";
  for (unsigned char c : path) data += fmt::format("{:02x}", c);
  data += "00";
  size_t size = 8 + path.size() + 1;
  // Type 29 is 1d in hex, and the size is written low byte first as in the mouse test.
  std::string chunk = fmt::format("1d000000 {:02x}{:02x}0000 ", size & 0xFF, size >> 8) + data;
  Outcome outcome = RunZelhid(folder, {"send", "0x1612ffc1", "2", "write", chunk});
  unsetenv("ZEL_ISP_DESCRIPTION_FILE");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::vector<std::string> lines = Lines(outcome.out);
  // Start, 482 progress reports, the end, the stream's status, the reply.
  ASSERT_EQ(lines.size(), 1u + 482 + 1 + 2);
  EXPECT_EQ(lines.front(), "firmware handle=0x1612ffc1 status 0 data 0x00000000");
  // 959 * 100 / 960 is a little under 100 and is rounded down to 99, or 0x63, so the last progress
  // report stays short of 100.
  EXPECT_EQ(lines[482], "firmware handle=0x1612ffc1 status 1 data 0x00000063");  // 959 of 960
  EXPECT_EQ(lines[483], "firmware handle=0x1612ffc1 status 2 data 0x00000000");
  EXPECT_EQ(lines[484], "status 0x00000000");
  EXPECT_THAT(outcome.err,
              HasSubstr(R"(info: notification "D3000APP" object "PositionChange" {"PositionNumber": 100})"));
  // The log shows the enter command, the ISP bootloader taking the device's
  // place, 240 page erases, the code in reports of 64 bytes, and the device
  // back in normal mode holding the 150 bytes programmed.
  int erases = 0;
  std::vector<size_t> code_reports;
  std::vector<std::string> swaps;
  std::string leave;
  // Other output reports go over the bus too, so this marks the stretch that carries code: a
  // report with id 3 opens it and one with id 2 closes it.
  bool writing = false;
  for (const std::string& line : folder.Log()) {
    if (line.find(R"("id":1,)") != std::string::npos && line.find(R"("type":"feature")") != std::string::npos) {
      ++erases;
    }
    if (line.find(R"("id":3,)") != std::string::npos) writing = true;
    if (line.find(R"("id":2,)") != std::string::npos) writing = false;
    if (writing && line.find(R"("type":"output")") != std::string::npos) {
      code_reports.push_back(line.find(R"("length":64)") != std::string::npos ? 64 : 22);
    }
    if (line.find(R"("op":"swap")") != std::string::npos) swaps.push_back(line);
    if (line.find(R"("op":"leave")") != std::string::npos) leave = line;
  }
  EXPECT_EQ(erases, 240);
  // 150 bytes in reports of 64 make two full ones and a rest of 22.
  EXPECT_THAT(code_reports, ::testing::ElementsAre(64, 64, 22));
  // 5651 is the bootloader's 0x1613 and 5650 the normal 0x1612; the location is 0x14200000 in
  // decimal.
  EXPECT_EQ(swaps, (std::vector<std::string>{R"({"location":337641472,"op":"swap","product":5651})",
                                             R"({"location":337641472,"op":"swap","product":5650})"}));
  std::string image_hex;
  for (size_t i = 0; i < 150; ++i) image_hex += fmt::format("{:02x}", code[i]);
  EXPECT_EQ(leave, R"({"data":")" + image_hex + R"(","image":150,"location":337641472,"op":"leave"})");
}

TEST(Zelhid, BadScenarioIsNamedAndTheBusStaysEmpty) {
  Folder folder;
  // The device has a product but no location, which is enough to reject the scenario. The command
  // still exits with 0, because list counts an empty bus as a result and not as a failure.
  std::ofstream(folder.path / "scenario.json", std::ios::trunc) << R"({"devices":[{"product":1}]})";
  Outcome outcome = RunZelhid(folder, {"list"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "no devices found\n");
  EXPECT_THAT(outcome.err, HasSubstr("error: scenario: a device needs \"location\"; the simulated bus stays empty"));
}

TEST(Zelhid, AnEmptyBusListsNoDevicesFound) {
  Folder folder;
  std::ofstream(folder.path / "scenario.json") << R"({"devices":[]})";
  Outcome outcome = RunZelhid(folder, {"list"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The text must end right there: with a scenario set, no hint about hidraw access is added.
  EXPECT_EQ(outcome.out, "no devices found\n");
}

TEST(Zelhid, WrongUsageSaysHow) {
  Folder folder;
  // A single digit is half a byte. The stream is checked before the library is started, so the
  // error output can be compared whole, without any library messages in it.
  Outcome outcome = RunZelhid(folder, {"send", kHandle, "0", "write", "0"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, "zelhid: the stream must be pairs of hex digits\n");
  // A word that is no command gets the usage text and the same exit status as a malformed
  // argument.
  outcome = RunZelhid(folder, {"frobnicate"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_THAT(outcome.err, HasSubstr("usage: zelhid list"));
}

}  // namespace

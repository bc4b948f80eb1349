// A firmware flash of a simulated mouse through the real device library:
// the firmware chunk goes down the driver protocol, the simulated bootloader
// takes the image, and the progress the library reports comes back through
// the device runtime's listener to the connector, which tells the client
// and stores the marks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <mutex>
#include <thread>

#include "db/device.h"
#include "db/testdata/test_database.h"
#include "device/driver/driver.h"
#include "device/support/language_testing.h"
#include "device/support/runtime.h"
#include "device/utils/chunks.h"
#include "frontend/outgoing/recording_model.h"
#include "logger/logger.h"
#include "logger/recording_writer.h"
#include "models/device/testing.h"
#include "models/device_connector/device_connector.h"

namespace models::device_connector {
namespace {

namespace fs = std::filesystem;

// The status a firmwareUpdateProgress message carries.
std::string ProgressStatus(const std::string& message) {
  return nlohmann::json::parse(message)["data"]["status"].get<std::string>();
}
using namespace std::chrono_literals;

constexpr std::uint32_t kMouse = 0x1038F001;
constexpr std::uint32_t kMouseBootloader = 0x1038F101;
constexpr std::uint32_t kProtocolZel = 2;
constexpr std::uint32_t kChunkFirmware = 9;

class FirmwareFlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.error().ok()) << db_.error().message();
    device::testing::InstallConfigs();
    ::device::SetHandler(handler_);
    utils::version::SetVersionUtils(std::make_shared<device::testing::FakeVersions>());
    InitializeModule();
    logger::AddFilter("flash-test", logger::Level::kInfo, log_);
    ::device::support::testing::InitializeLanguage();
    // Only the mouse is declared: its bootloader's coming and going reach
    // no connector, so the connection reports are the mouse's alone.
    ::device::support::testing::MustRun(fmt::format("(device (list {}) (usage-page 65472) (usage 1))", kMouse));
    image_path_ = ::testing::TempDir() + "/zel_flash_" + std::to_string(::getpid()) + ".bin";
    std::vector<std::uint8_t> image(1000);
    std::iota(image.begin(), image.end(), std::uint8_t{7});
    std::ofstream(image_path_, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  }
  void TearDown() override {
    logger::CloseAllFilters();
    ::device::SetHandler(nullptr);
    std::remove(image_path_.c_str());
  }

  domains::PhysicalDevice Mouse() { return db::FindPhysicalDeviceByProductId(kMouse).value; }
  std::int64_t ConnectedId() { return db::FindDeviceById(1).value.ConnectedProductId; }
  std::size_t ConnectedEvents() {
    std::size_t n = 0;
    for (const auto& e : marks_->events()) n += e.name == "deviceConnected" ? 1 : 0;
    return n;
  }
  // Connection reports arrive on the library's thread; the client hears of
  // a connection last, once its rows are stored.
  bool WaitForConnectedEvents(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ConnectedEvents() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool WaitForHandlerCalls(const std::string& call, std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (handler_->Count(call) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool WaitForLog(const std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      logger::Flush();
      for (const auto& r : log_->records()) {
        if (r.message == line) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> ProgressEvents() {
    std::vector<std::string> events;
    for (const auto& e : marks_->events()) {
      if (e.name == "firmwareUpdateProgress") events.push_back(ProgressStatus(e.Message()));
    }
    return events;
  }

  // Notes the mouse's stored firmware state each time the client is told
  // of progress: the marks are stored before the client hears of them,
  // while connection reports come and go on the library's own thread.
  class MarksAtProgress : public frontend::outgoing::RecordingModel {
   public:
    base::Error FirmwareUpdateProgress(const std::string& status, std::uint64_t progress) override {
      domains::PhysicalDevice p = db::FindPhysicalDeviceByProductId(kMouse).value;
      std::lock_guard lock(mu_);
      marks_.push_back(fmt::format("{} in-progress {} required {} type {}", status, p.Firmware.UpdateInProgress,
                                   p.Firmware.UpdateRequired, p.CachedTypeId));
      return RecordingModel::FirmwareUpdateProgress(status, progress);
    }
    std::vector<std::string> marks() {
      std::lock_guard lock(mu_);
      return marks_;
    }

   private:
    std::mutex mu_;
    std::vector<std::string> marks_;
  };

  db::testing::TempDatabase db_{db::testing::DefaultSchema()};
  std::shared_ptr<logger::RecordingWriter> log_ = std::make_shared<logger::RecordingWriter>();
  std::shared_ptr<MarksAtProgress> marks_ = std::make_shared<MarksAtProgress>();
  struct Install {
    explicit Install(std::shared_ptr<frontend::outgoing::IOutgoingModel> m)
        : previous(frontend::outgoing::SetModelForTesting(std::move(m))) {}
    ~Install() { frontend::outgoing::SetModelForTesting(previous); }
    std::shared_ptr<frontend::outgoing::IOutgoingModel> previous;
  } install_{marks_};

  std::shared_ptr<device::testing::FakeHandler> handler_ = std::make_shared<device::testing::FakeHandler>();
  std::string image_path_;
};

TEST_F(FirmwareFlashTest, AFlashThroughTheBootloaderIsReportedAndMarked) {
  const std::string scenario =
      R"({"devices":[{"location":1,"product":"0xF001","manufacturer":"Simulated Mouse","usages":[["0xffc0",1]],)"
      R"("input_size":33,"output_size":33,"driver":true,)"
      R"("bootloader":{"product":"0xF101","block_size":256,"image_size":1000,"start":"0x4000"}}]})";
  ASSERT_EQ(DeviceLibSim_UseScenario(scenario.c_str()), 0u);
  // Empty folders: the mouse is declared by the test.
  const std::string folders = ::testing::TempDir() + "/zel_flash_folders_" + std::to_string(::getpid());
  fs::create_directories(folders + "/deviceSpecifications");
  fs::create_directories(folders + "/lisp");
  ::device::support::Open(&Connector(), {folders + "/deviceSpecifications", folders + "/lisp"});
  ASSERT_EQ(ConnectedId(), kMouse);
  ASSERT_EQ(ConnectedEvents(), 1u);
  // A newer firmware ships (as the connection found), and the type id taken
  // before the flash is 3.
  ASSERT_TRUE(db_.Exec(fmt::format("update physical_devices set fw_update_required = 1, cached_main_device_pid = {0}"
                                   " where product_id = {0}",
                                   kMouse))
                  .ok());
  handler_->cachedTypeId = 3;

  ::device::utils::Bytes data;
  ::device::utils::PutU32(data, 0xF001);
  ::device::utils::PutU32(data, 0xF101);
  data.insert(data.end(), image_path_.begin(), image_path_.end());
  data.push_back(0);
  ::device::utils::Bytes chunk;
  ::device::utils::PutU32(chunk, kChunkFirmware);
  ::device::utils::PutU32(chunk, static_cast<std::uint32_t>(data.size()));
  chunk.insert(chunk.end(), data.begin(), data.end());
  while (chunk.size() % 4 != 0) chunk.push_back(0);
  const std::uint32_t handle = (0xF001u << 16) + 0xFFC0 + 1;
  ASSERT_EQ(::device::driver::DeviceDriver().Write(handle, kProtocolZel, chunk), 0u);

  std::vector<std::string> progress = ProgressEvents();
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), "started");
  EXPECT_EQ(progress.back(), "finished");
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) EXPECT_EQ(progress[i], "progress") << i;
  std::vector<std::string> marks = marks_->marks();
  EXPECT_EQ(marks.front(), "started in-progress true required true type 3");
  // The mouse's return is reported on another thread and may be handled
  // before the client hears "finished": the type id may be back already.
  EXPECT_EQ(marks.back().rfind("finished in-progress false required false type ", 0), 0u) << marks.back();
  // The mouse comes back from its bootloader and is connected again; the
  // bootloader's removal, whenever it is reported, leaves it so.
  ASSERT_TRUE(WaitForConnectedEvents(2));
  ASSERT_TRUE(WaitForLog(fmt::format("Disconnecting device 0:{:x}\r\n", kMouseBootloader)));
  // The client hears of the return before the connection asks the
  // description for its poll job; that question still uses the handler
  // this test is about to let go.
  ASSERT_TRUE(WaitForHandlerCalls(fmt::format("function {} function_to_poll_on_connect", kMouse), 2));
  EXPECT_EQ(ConnectedId(), kMouse);
  // The client hears of the mouse's return after the flash began. The flash
  // ends with the bootloader told to leave, so the return (reported on the
  // library's thread) and "finished" (on the flashing one) may come in
  // either order.
  const auto events = marks_->events();
  auto started = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.name == "firmwareUpdateProgress" && ProgressStatus(e.Message()) == "started";
  });
  ASSERT_NE(started, events.end());
  EXPECT_EQ(std::count_if(started, events.end(),
                          [](const auto& e) { return e.Message() == R"({"event":"deviceConnected","data":{"id":1}})"; }),
            1);
  // The type id taken before the flash is written back at the return when
  // the finish mark came first, or still kept for the next connection.
  const std::size_t restored = handler_->Count(fmt::format("type {} 3", kMouse));
  const int kept = Mouse().CachedTypeId;
  EXPECT_TRUE((restored == 1 && kept == 0) || (restored == 0 && kept == 3)) << restored << " " << kept;
  EXPECT_FALSE(Mouse().Firmware.UpdateInProgress);
  EXPECT_FALSE(Mouse().BootloaderMode);
}

}  // namespace
}  // namespace models::device_connector

#include "utils/commandbindings/commandbindings.h"

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "logger/recording_writer.h"

namespace utils::commandbindings {
namespace {

using namespace std::chrono_literals;

// Nothing drains the channel: the 100 places fill, the next hand-over gives
// up after its wait with a warning instead of blocking the caller for good.
TEST(CommandBindingChannelTest, FullChannelDropsWithAWarning) {
  auto log = std::make_shared<logger::RecordingWriter>();
  logger::AddFilter("test", logger::Level::kWarning, log);
  auto& channel = CommandBindingReceivedChannel();
  device::driver::DeviceInfo mouse;
  mouse.VendorId = 0x1038;
  mouse.ProductId = 0xF001;
  for (std::size_t i = 0; i < kCommandBindingChannelSize; ++i) {
    ASSERT_TRUE(HandOverCommandBinding({static_cast<std::int64_t>(i), mouse}, 0ms));
  }
  EXPECT_FALSE(HandOverCommandBinding({999, mouse}, 5ms));
  logger::Flush();
  ASSERT_EQ(log->records().size(), 1u);
  EXPECT_EQ(log->records()[0].message,
            "Command binding 999 from 0x1038f001 dropped: the command queue stayed full for 5 ms\r\n");
  for (std::size_t i = 0; i < kCommandBindingChannelSize; ++i) {
    auto record = channel.Receive();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Id, static_cast<std::int64_t>(i));
    EXPECT_EQ(record->Device->ProductId, 0xF001u);
  }
  EXPECT_EQ(channel.size(), 0u);
  logger::CloseAllFilters();
}

// Closes the process-wide channel: keep it the last test of the file.
TEST(CommandBindingChannelTest, AfterTheShutDownRecordsAreDroppedAtOnceAndQuietly) {
  auto log = std::make_shared<logger::RecordingWriter>();
  logger::AddFilter("test", logger::Level::kWarning, log);
  CommandBindingReceivedChannel().Close();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HandOverCommandBinding({7, std::nullopt}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  logger::Flush();
  EXPECT_TRUE(log->records().empty());
  logger::CloseAllFilters();
}

}  // namespace
}  // namespace utils::commandbindings

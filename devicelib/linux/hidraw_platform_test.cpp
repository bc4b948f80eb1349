#include "devicelib/linux/hidraw_platform.h"

#include <gtest/gtest.h>

#include <atomic>

namespace devicelib::linux {
namespace {

class CountingWatcher final : public hid::Watcher {
 public:
  void Matched(std::shared_ptr<hid::Interface>) override { ++matched; }
  void Removed(std::shared_ptr<hid::Interface>) override { ++removed; }
  std::atomic<int> matched{0};
  std::atomic<int> removed{0};
};

// These machines have no HID devices of the maker: enumeration and watching
// find nothing and do not fail.
TEST(HidrawPlatform, EnumerationHereFindsNothing) {
  HidrawPlatform platform;
  EXPECT_TRUE(platform.Enumerate().empty());
  CountingWatcher watcher;
  EXPECT_TRUE(platform.Start(&watcher));
  platform.Stop();
  EXPECT_EQ(watcher.matched.load(), 0);
  EXPECT_EQ(watcher.removed.load(), 0);
}

}  // namespace
}  // namespace devicelib::linux

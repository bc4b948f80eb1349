/*
 * Checks the platform on a machine without the maker's devices, and the text logged for a refused
 * open. The first test runs the real udev path through enumeration, start and stop; the second
 * only compares strings.
 */
#include "devicelib/linux/hidraw_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

namespace devicelib::linux {
namespace {

// The counters are atomic because the platform can call a watcher from its own thread as well as
// from `Start`.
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

// Covers the three outcomes: the maker's node with a permission error, which names the rule; the
// maker's node with another error, which does not; and another vendor's node, which is only
// skipped.
TEST(HidrawPlatform, RefusedOpenNamesNodeAndRule) {
  EXPECT_EQ(RefusedOpenMessage("/dev/hidraw3", EACCES, true),
            "cannot open /dev/hidraw3: Permission denied; install the udev rule devicelib/linux/70-zel-hid.rules "
            "into /etc/udev/rules.d and plug the device again");
  EXPECT_EQ(RefusedOpenMessage("/dev/hidraw3", ENOENT, true), "cannot open /dev/hidraw3: No such file or directory");
  EXPECT_EQ(RefusedOpenMessage("/dev/hidraw1", EACCES, false),
            "cannot read /dev/hidraw1: Permission denied; its keyboard and mouse input is skipped");
}

}  // namespace
}  // namespace devicelib::linux

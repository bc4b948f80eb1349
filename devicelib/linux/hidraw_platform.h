// The HID platform on Linux: hidraw nodes found and watched through
// libudev. Ids come from the HID parent, the manufacturer string and the
// release number from the USB parent, usage pairs and report sizes from the
// report descriptor, the location id from the USB bus and port path.
// Reports go through write() and the hidraw feature and input ioctls; each
// opened node has a reader thread, joined when the connection closes.
//
// A node the user may not open is named once in the log together with the
// udev rule that grants access (devicelib/linux/70-zel-hid.rules).
#ifndef ZEL_DEVICELIB_LINUX_HIDRAW_PLATFORM_H_
#define ZEL_DEVICELIB_LINUX_HIDRAW_PLATFORM_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devicelib/share/src/hid_platform.h"

struct udev;
struct udev_device;
struct udev_monitor;

namespace devicelib::linux {

// Where the repository keeps the rule, for the message of a refused open.
inline constexpr const char* kUdevRuleName = "70-zel-hid.rules";

// What the log says of a node that cannot be opened: the maker's with the
// rule that grants access, another vendor's as skipped input.
std::string RefusedOpenMessage(const std::string& node, int error, bool makers);

class HidrawPlatform final : public hid::Platform {
 public:
  HidrawPlatform();
  ~HidrawPlatform() override;

  bool Start(hid::Watcher* watcher) override;
  void Stop() override;
  bool StartMatching(const std::vector<hid::MatchRule>& rules, hid::Watcher* watcher) override;
  void StopMatching(hid::Watcher* watcher) override;

  // The interfaces present now: the maker's, or with `any_vendor` all.
  std::vector<std::shared_ptr<hid::Interface>> Enumerate(bool any_vendor = false);

 private:
  std::shared_ptr<hid::Interface> FromUdev(udev_device* device, bool any_vendor);
  void Watch();

  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  int wake_fd_ = -1;
  std::thread thread_;
  hid::Watcher* watcher_ = nullptr;
  std::vector<std::pair<std::vector<hid::MatchRule>, hid::Watcher*>> matchers_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<hid::Interface>> known_;  // every vendor's, by sysfs path
};

}  // namespace devicelib::linux

#endif  // ZEL_DEVICELIB_LINUX_HIDRAW_PLATFORM_H_

/*
 * Finds hidraw nodes through udev, turns each into a `HidrawInterface` with its properties filled
 * in, and tells watchers when nodes come and go. `FromUdev` builds the interface for both the
 * initial enumeration and the `Watch` thread, and `known_` keeps it so that a later removal can be
 * reported. Opening an interface gives a `HidrawConnection`, which has its own reader thread for
 * input. Both kinds of thread sleep in `poll` on their source plus an eventfd, and are stopped by
 * writing to that eventfd and joining. `mutex_` guards the watchers, the matchers and `known_`.
 */
#include "devicelib/linux/hidraw_platform.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <vector>

#include "devicelib/linux/report_descriptor.h"
#include "devicelib/share/src/log.h"

namespace devicelib::linux {
namespace {

// Names each refused node once.
void ReportRefusedOpen(const std::string& node, int error, bool makers) {
  // Allocated once and never deleted, so both stay usable by threads that still run while static
  // objects are being destroyed.
  static std::mutex* mutex = new std::mutex();
  static std::set<std::string>* named = new std::set<std::string>();
  std::lock_guard<std::mutex> hold(*mutex);
  if (!named->insert(node).second) return;
  Log(makers ? LogLevel::kError : LogLevel::kWarning, RefusedOpenMessage(node, error, makers));
}

// hidraw wants the report id first, 0 for unnumbered reports; the HID
// manager's convention leaves id 0 out of the data.
std::vector<uint8_t> WithReportId(uint8_t id, const uint8_t* data, size_t length) {
  // With id 0, 64 data bytes become a 65-byte buffer that starts with 0. With any other id the
  // data is copied unchanged, because the caller has already put the id in its first byte.
  size_t skip = id == 0 ? 1 : 0;
  std::vector<uint8_t> buffer(length + skip, 0);
  if (length > 0) std::memcpy(buffer.data() + skip, data, length);
  return buffer;
}

// Owns the file descriptor it is given and closes it on destruction. Input reaches the handler on
// the reader thread, while `SetReport` and `GetReport` run on the caller's thread.
class HidrawConnection final : public hid::Connection {
 public:
  HidrawConnection(int fd, hid::InputHandler on_input) : fd_(fd), on_input_(std::move(on_input)) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    // Started last, because `Read` uses `fd_`, `wake_fd_` and `on_input_` straight away.
    reader_ = std::thread([this] { Read(); });
  }

  // The order matters: wake the reader, wait for it, then close. Closing a descriptor earlier
  // would leave the reader polling a number that the process may already have reused. The handler
  // must not destroy its own connection, since the thread would then be joining itself.
  ~HidrawConnection() override {
    uint64_t one = 1;
    if (wake_fd_ >= 0) [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof(one));
    if (reader_.joinable()) reader_.join();
    if (wake_fd_ >= 0) close(wake_fd_);
    close(fd_);
  }

  bool SetReport(hid::ReportType type, uint8_t id, const uint8_t* data, size_t length) override {
    std::vector<uint8_t> buffer = WithReportId(id, data, length);
    if (type == hid::ReportType::kFeature) {
      return ioctl(fd_, HIDIOCSFEATURE(buffer.size()), buffer.data()) >= 0;
    }
    if (type != hid::ReportType::kOutput) return false;
    ssize_t written = write(fd_, buffer.data(), buffer.size());
    // A partial write counts as failure, and the length compared includes the leading 0 of an
    // unnumbered report.
    return written == static_cast<ssize_t>(buffer.size());
  }

  // On entry `*length` is the capacity of `data`, on success the number of bytes stored. For id 0
  // the buffer has one extra byte in front, which is dropped again: with a capacity of 8, the
  // ioctl gets 9 bytes, and a result of 9 yields 8. A failure leaves `data` and `*length`
  // untouched.
  bool GetReport(hid::ReportType type, uint8_t id, uint8_t* data, size_t* length) override {
    if (type == hid::ReportType::kOutput) return false;
    std::vector<uint8_t> buffer = WithReportId(id, data, *length);
    // Empty only for a numbered report with zero capacity; the next line needs at least one byte.
    if (buffer.empty()) return false;
    // The kernel reads the wanted report id from the first byte, so whatever the caller's buffer
    // held there is overwritten.
    buffer[0] = id;
    int got = type == hid::ReportType::kFeature ? ioctl(fd_, HIDIOCGFEATURE(buffer.size()), buffer.data())
                                                : ioctl(fd_, HIDIOCGINPUT(buffer.size()), buffer.data());
    if (got < 0) return false;
    size_t skip = id == 0 ? 1 : 0;
    // Testing `got` against `skip` first keeps the unsigned subtraction from wrapping when nothing
    // came back.
    size_t n = std::min(static_cast<size_t>(got) > skip ? static_cast<size_t>(got) - skip : 0, *length);
    std::memcpy(data, buffer.data() + skip, n);
    *length = n;
    return true;
  }

 private:
  void Read() {
    // One buffer serves every report, so the bytes passed to the handler are overwritten by the
    // next read, and a handler that needs them longer must copy them.
    std::vector<uint8_t> report(4096);
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the device, so a connection being closed stops even when more input is
      // waiting.
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;  // unplugged
      ssize_t got = read(fd_, report.data(), report.size());
      if (got < 0) {
        // The node is opened non-blocking, so a read can find nothing despite the poll; that only
        // means waiting again.
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      on_input_(report.data(), static_cast<size_t>(got));
    }
  }

  int fd_;
  int wake_fd_ = -1;
  hid::InputHandler on_input_;
  std::thread reader_;
};

class HidrawInterface final : public hid::Interface {
 public:
  explicit HidrawInterface(hid::InterfaceProps props) : props_(std::move(props)) {}
  const hid::InterfaceProps& props() const override { return props_; }

  std::unique_ptr<hid::Connection> Open(hid::InputHandler on_input) override {
    // `O_NONBLOCK` keeps the reader from getting stuck in `read`, where the eventfd could not wake
    // it. `O_CLOEXEC` keeps the node from leaking into child processes.
    int fd = open(props_.path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      ReportRefusedOpen(props_.path, errno, props_.vendor_id == hid::kVendorId);
      return nullptr;
    }
    return std::make_unique<HidrawConnection>(fd, std::move(on_input));
  }

 private:
  hid::InterfaceProps props_;
};

// A null device and a missing attribute both give an empty string. Trailing newlines and spaces
// are cut because sysfs values usually end in a newline, which the strict number parsers would
// reject.
std::string Attribute(udev_device* device, const char* name) {
  const char* value = device ? udev_device_get_sysattr_value(device, name) : nullptr;
  if (value == nullptr) return "";
  std::string text(value);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A stable number for an interface without a USB parent (Bluetooth, I2C):
// its HID device's sysfs path hashed.
uint32_t FallbackLocation(const char* syspath) {
  uint32_t hash = 2166136261u;
  for (const char* c = syspath; c && *c; ++c) hash = (hash ^ static_cast<uint8_t>(*c)) * 16777619u;
  // Fills the top byte, where `LocationId` puts the bus number, with 0xFF, so the result looks
  // like bus 255 and stays apart from ids on lower buses.
  return hash | 0xFF000000u;
}

}  // namespace

std::string RefusedOpenMessage(const std::string& node, int error, bool makers) {
  if (!makers) {
    return fmt::format("cannot read {}: {}; its keyboard and mouse input is skipped", node, std::strerror(error));
  }
  // Only a permission error gets the advice about the udev rule, since installing it would not
  // help with, say, a node that has vanished.
  if (error == EACCES || error == EPERM) {
    return fmt::format(
        "cannot open {}: {}; install the udev rule devicelib/linux/{} into /etc/udev/rules.d and plug the device "
        "again",
        node, std::strerror(error), kUdevRuleName);
  }
  return fmt::format("cannot open {}: {}", node, std::strerror(error));
}

HidrawPlatform::HidrawPlatform() = default;

// `Stop` comes first because the `Watch` thread uses `monitor_`; the monitor is then released
// before the context it was made from.
HidrawPlatform::~HidrawPlatform() {
  Stop();
  if (monitor_ != nullptr) udev_monitor_unref(monitor_);
  if (udev_ != nullptr) udev_unref(udev_);
}

// Returns null for a node without a device path, without a HID parent or with an unreadable id,
// and for other vendors unless `any_vendor` is set. The parent devices are borrowed from `device`:
// they are not unreferenced here and are valid only as long as it is.
std::shared_ptr<hid::Interface> HidrawPlatform::FromUdev(udev_device* device, bool any_vendor) {
  const char* node = udev_device_get_devnode(device);
  udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
  if (node == nullptr || hid == nullptr) return nullptr;
  const char* hid_id = udev_device_get_property_value(hid, "HID_ID");
  auto ids = ParseHidId(hid_id ? hid_id : "");
  if (!ids || (!any_vendor && ids->vendor != hid::kVendorId)) return nullptr;

  hid::InterfaceProps props;
  props.vendor_id = ids->vendor;
  props.product_id = ids->product;
  props.path = node;
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
  if (usb != nullptr) {
    props.manufacturer = Attribute(usb, "manufacturer");
    // The release number is hexadecimal text, so "0110" becomes 0x0110; a missing attribute gives
    // 0.
    props.version = static_cast<uint32_t>(std::strtoul(Attribute(usb, "bcdDevice").c_str(), nullptr, 16));
    auto location = LocationId(Attribute(usb, "busnum"), Attribute(usb, "devpath"));
    props.location_id = location ? *location : FallbackLocation(udev_device_get_syspath(hid));
  } else {
    props.location_id = FallbackLocation(udev_device_get_syspath(hid));
  }

  std::string descriptor_path = std::string(udev_device_get_syspath(hid)) + "/report_descriptor";
  std::ifstream in(descriptor_path, std::ios::binary);
  // A descriptor file that cannot be opened reads as empty, which leaves the interface without
  // usage pairs and with all report sizes 0 rather than rejecting it.
  std::vector<uint8_t> descriptor((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DescriptorSummary summary = ParseReportDescriptor(descriptor.data(), descriptor.size());
  props.usage_pairs = summary.usage_pairs;
  if (!props.usage_pairs.empty()) props.primary = props.usage_pairs.front();
  props.max_input = summary.max_input;
  props.max_output = summary.max_output;
  props.max_feature = summary.max_feature;
  props.numbered_reports = summary.numbered_reports;
  return std::make_shared<HidrawInterface>(std::move(props));
}

// Works before `Start` too, creating the udev context on first use. Every interface returned is
// also recorded in `known_`, replacing the entry for the same sysfs path. The caller must not hold
// `mutex_`, which is taken here for each entry.
std::vector<std::shared_ptr<hid::Interface>> HidrawPlatform::Enumerate(bool any_vendor) {
  std::vector<std::shared_ptr<hid::Interface>> found;
  if (udev_ == nullptr) udev_ = udev_new();
  if (udev_ == nullptr) return found;
  udev_enumerate* enumerate = udev_enumerate_new(udev_);
  if (enumerate == nullptr) return found;
  udev_enumerate_add_match_subsystem(enumerate, "hidraw");
  udev_enumerate_scan_devices(enumerate);
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
    // This string belongs to the enumeration, which is therefore released only after the loop.
    const char* syspath = udev_list_entry_get_name(entry);
    udev_device* device = udev_device_new_from_syspath(udev_, syspath);
    if (device == nullptr) continue;
    if (auto interface = FromUdev(device, any_vendor)) {
      std::lock_guard<std::mutex> hold(mutex_);
      known_[syspath] = interface;
      found.push_back(interface);
    }
    udev_device_unref(device);
  }
  udev_enumerate_unref(enumerate);
  return found;
}

bool HidrawPlatform::Start(hid::Watcher* watcher) {
  if (udev_ == nullptr) udev_ = udev_new();
  if (udev_ == nullptr) return false;
  // The monitor listens before the enumeration, so nothing plugged in
  // between is missed.
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  // The filter is installed before receiving is enabled, so events of other subsystems never queue
  // up. If either step fails, the monitor is dropped and `Start` goes on with the devices present
  // now.
  if (monitor_ != nullptr && (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
                              udev_monitor_enable_receiving(monitor_) < 0)) {
    udev_monitor_unref(monitor_);
    monitor_ = nullptr;
  }
  if (monitor_ == nullptr) Log(LogLevel::kWarning, "no udev monitor: devices plugged in later are not seen");
  {
    std::lock_guard<std::mutex> hold(mutex_);
    watcher_ = watcher;
  }
  // These first calls run on the caller's thread without `mutex_`, before the `Watch` thread
  // exists. Events arriving meanwhile wait in the monitor's socket.
  for (auto& interface : Enumerate()) watcher->Matched(interface);
  if (monitor_ != nullptr) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    // The thread is started only with a working eventfd, since `Stop` has no other way to wake it.
    if (wake_fd_ >= 0) thread_ = std::thread([this] { Watch(); });
  }
  return true;
}

// Can be called again, or without a `Start`, as each step checks whether there is anything to
// undo. `mutex_` is taken only after the join: `Watch` locks it for each event, so joining while
// holding it could deadlock.
void HidrawPlatform::Stop() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  watcher_ = nullptr;
}

// Reports the matching interfaces already present, then leaves the rules registered for `Watch`,
// which runs only after `Start`. The result tells whether udev is available, not whether anything
// matched.
bool HidrawPlatform::StartMatching(const std::vector<hid::MatchRule>& rules, hid::Watcher* watcher) {
  // Done before locking, because `Enumerate` takes the same non-recursive mutex.
  std::vector<std::shared_ptr<hid::Interface>> present = Enumerate(true);
  std::lock_guard<std::mutex> hold(mutex_);
  matchers_.emplace_back(rules, watcher);
  for (auto& interface : present) {
    // Called with `mutex_` held, as are the calls from `Watch`, so a watcher must not call back
    // into this platform's methods that lock it.
    if (hid::MatchesAny(rules, interface->props())) watcher->Matched(interface);
  }
  return udev_ != nullptr;
}

// Removes every rule set registered for this watcher. `Watch` calls matchers under the same mutex,
// so once this returns no call from that thread is in progress and the watcher may be destroyed.
void HidrawPlatform::StopMatching(hid::Watcher* watcher) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::erase_if(matchers_, [&](const auto& matcher) { return matcher.second == watcher; });
}

void HidrawPlatform::Watch() {
  int monitor_fd = udev_monitor_get_fd(monitor_);
  for (;;) {
    pollfd fds[2] = {{monitor_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (device == nullptr) continue;
    const char* action = udev_device_get_action(device);
    // Copied because the string belongs to the device, which is released before the path is looked
    // up.
    std::string syspath = udev_device_get_syspath(device);
    std::shared_ptr<hid::Interface> interface;
    bool added = action != nullptr && std::strcmp(action, "add") == 0;
    bool removed = action != nullptr && std::strcmp(action, "remove") == 0;
    // Built for any vendor, since the matchers may want other makers' devices; the maker check for
    // `watcher_` follows below. It also runs before locking, so slow sysfs reads do not hold up
    // other callers.
    if (added) interface = FromUdev(device, true);
    udev_device_unref(device);
    std::lock_guard<std::mutex> hold(mutex_);
    // By now the device's sysfs entries may be gone, so its properties cannot be read again and
    // the interface remembered in `known_` is used. A path never recorded is ignored.
    if (removed) {
      auto it = known_.find(syspath);
      if (it == known_.end()) continue;
      interface = it->second;
      known_.erase(it);
    } else if (added && interface) {
      known_[syspath] = interface;
    } else {
      // Other actions, and added nodes that `FromUdev` turned down, change nothing.
      continue;
    }
    bool makers = interface->props().vendor_id == hid::kVendorId;
    if (watcher_ != nullptr && makers) {
      if (added) watcher_->Matched(interface);
      else watcher_->Removed(interface);
    }
    for (auto& [rules, matcher] : matchers_) {
      if (!hid::MatchesAny(rules, interface->props())) continue;
      if (added) matcher->Matched(interface);
      else matcher->Removed(interface);
    }
  }
}

}  // namespace devicelib::linux

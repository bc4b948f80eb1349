// Engine instances on the real HID interfaces of the maker's keyboards and
// mice: a watcher on the device library's own interface enumeration and
// monitor (no second monitor). Each matched interface gets an Attachment
// whose driver the engine serves; its removal (or the attachment's own end)
// detaches it. Interfaces of other vendors or usage pairs are left alone.
#ifndef ZEL_KEXT_LINUX_ENGINE_HOST_H_
#define ZEL_KEXT_LINUX_ENGINE_HOST_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "devicelib/share/src/hid_platform.h"
#include "kext/engine/engine.h"
#include "kext/linux/attachment.h"

namespace kext::linux {

namespace port = devicelib::driver;

// Where an interface's nodes come from: the real one walks sysfs from the
// hidraw node; tests stand sockets in their place.
class NodeSource {
 public:
  virtual ~NodeSource() = default;
  // The interface's report descriptor.
  virtual base::Result<std::vector<std::uint8_t>> ReportDescriptor(const std::string& hidraw) = 0;
  // The hidraw node (read-only), the interface's evdev nodes and /dev/uinput,
  // opened.
  virtual base::Result<AttachmentNodes> Open(const std::string& hidraw) = 0;
};

NodeSource& SysfsNodeSource();

class EngineHost final : public devicelib::hid::Watcher {
 public:
  // `log` gets one line per interface that could not be attached.
  EngineHost(engine::Engine& engine, NodeSource& nodes, DeviceIo& io, std::function<void(const std::string&)> log);
  ~EngineHost() override;

  // The watch rules: the keyboard and mouse usage pairs of the maker.
  static std::vector<devicelib::hid::MatchRule> Rules();

  void Matched(std::shared_ptr<devicelib::hid::Interface> interface) override;
  void Removed(std::shared_ptr<devicelib::hid::Interface> interface) override;

  std::size_t Attached() const;

 private:
  struct Entry {
    port::ServiceId service = 0;
    std::unique_ptr<Attachment> attachment;
  };

  engine::Engine& engine_;
  NodeSource& nodes_;
  DeviceIo& io_;
  std::function<void(const std::string&)> log_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // by hidraw node
};

}  // namespace kext::linux

#endif  // ZEL_KEXT_LINUX_ENGINE_HOST_H_

/*
 * Turns the arrival and removal of HID interfaces into running attachments and engine services. A
 * matching interface has its report descriptor read and its nodes opened, an Attachment is started
 * on them, and its driver is registered with the engine under the product id. The entries are
 * keyed by device path and guarded by a mutex that is released before calling the engine or
 * destroying an attachment, since an attachment's thread takes the same mutex when it ends by
 * itself. Such an entry stays until the interface is removed.
 */
#include "kext/linux/engine_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kext::linux {

namespace fs = std::filesystem;
namespace hid = devicelib::hid;

namespace {

class Sysfs final : public NodeSource {
 public:
  base::Result<std::vector<std::uint8_t>> ReportDescriptor(const std::string& hidraw) override {
    std::ifstream in(Device(hidraw) / "report_descriptor", std::ios::binary);
    if (!in) return base::Error::Format("{}: no report descriptor", hidraw);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // Yields all nodes or none: on failure the descriptors opened so far are closed, on success the
  // caller owns them.
  base::Result<AttachmentNodes> Open(const std::string& hidraw) override {
    AttachmentNodes nodes;
    nodes.hidraw = ::open(hidraw.c_str(), O_RDONLY | O_CLOEXEC);
    if (nodes.hidraw < 0) return base::Error::Format("{}: {}", hidraw, std::strerror(errno));
    base::Result<int> uinput = OpenUinput();
    if (uinput.error.failed()) {
      ::close(nodes.hidraw);
      return uinput.error;
    }
    nodes.uinput = uinput.value;
    // The interface's input devices: device/input/input*/event*.
    std::error_code error;
    // With an error code the iterator does not throw; a missing directory simply gives no entries.
    // An interface without input devices therefore yields an empty evdev list and no failure.
    for (const fs::directory_entry& input : fs::directory_iterator(Device(hidraw) / "input", error)) {
      std::error_code inner;
      for (const fs::directory_entry& event : fs::directory_iterator(input.path(), inner)) {
        std::string name = event.path().filename().string();
        if (name.rfind("event", 0) != 0) continue;
        // Writable because LED changes are sent to the node, and non-blocking so that a read of an
        // empty node returns at once.
        int fd = ::open(("/dev/input/" + name).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // One node that cannot be opened fails the whole interface, as its events would otherwise
        // reach the desktop beside the engine's output.
        if (fd < 0) {
          for (int open : nodes.evdev) ::close(open);
          ::close(nodes.hidraw);
          ::close(nodes.uinput);
          return UinputOpenError(("/dev/input/" + name).c_str(), errno);
        }
        nodes.evdev.push_back(fd);
      }
    }
    return nodes;
  }

 private:
  // For example, /dev/hidraw1 becomes /sys/class/hidraw/hidraw1/device.
  static fs::path Device(const std::string& hidraw) {
    return fs::path("/sys/class/hidraw") / fs::path(hidraw).filename() / "device";
  }
};

}  // namespace

NodeSource& SysfsNodeSource() {
  // Never deleted, so the reference stays valid while other static objects are destroyed at exit.
  static Sysfs* source = new Sysfs();
  return *source;
}

EngineHost::EngineHost(engine::Engine& engine, NodeSource& nodes, DeviceIo& io,
                       std::function<void(const std::string&)> log)
    : engine_(engine), nodes_(nodes), io_(io), log_(std::move(log)) {}

EngineHost::~EngineHost() {
  // The entries move to a local map, so the attachments are destroyed and their threads joined
  // without the mutex, yet before the members that their callbacks use.
  std::map<std::string, Entry> entries;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    entries.swap(entries_);
  }
  for (auto& [path, entry] : entries) engine_.Detach(entry.service);
}

std::vector<hid::MatchRule> EngineHost::Rules() {
  return {hid::MatchRule{1, 6, kMakerVendorId}, hid::MatchRule{1, 2, kMakerVendorId}};
}

void EngineHost::Matched(std::shared_ptr<hid::Interface> interface) {
  const hid::InterfaceProps& props = interface->props();
  std::optional<InstanceKind> kind = MatchInterface(props.vendor_id, props.primary.page, props.primary.usage);
  if (!kind) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (entries_.count(props.path) != 0) return;
  }
  // A failure is carried from step to step and each later step is skipped, so it is logged in one
  // place below.
  base::Result<std::vector<std::uint8_t>> descriptor = nodes_.ReportDescriptor(props.path);
  base::Result<AttachmentNodes> nodes =
      descriptor.error.failed() ? base::Result<AttachmentNodes>(descriptor.error) : nodes_.Open(props.path);
  base::Result<std::unique_ptr<Attachment>> attachment =
      nodes.error.failed()
          ? base::Result<std::unique_ptr<Attachment>>(nodes.error)
          : Attachment::Start(*kind, std::move(descriptor.value), props.max_input,
                              fmt::format("{} {:04x}", props.manufacturer, props.product_id), nodes.value, io_,
                              [this, path = props.path] {
                                // On the attachment's own thread: the engine lets the instance go
                                // now, the attachment itself goes at the removal.
                                port::ServiceId service = 0;
                                {
                                  std::lock_guard<std::mutex> hold(mutex_);
                                  auto found = entries_.find(path);
                                  if (found != entries_.end()) service = found->second.service;
                                }
                                // The service is still 0 when the path has no entry yet. After a
                                // detach here, Removed or the destructor detaches the same service
                                // again.
                                engine_.Detach(service);
                              });
  if (attachment.error.failed()) {
    if (log_) log_(fmt::format("driver engine: {} not attached: {}", props.path, attachment.error.message()));
    return;
  }
  port::ServiceId service = engine_.Attach(props.product_id, attachment.value->driverRef());
  bool ended = attachment.value->ended();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_[props.path] = Entry{service, std::move(attachment.value)};
  }
  // Ended before it was entered: its own call found nothing to detach.
  if (ended) engine_.Detach(service);
}

void EngineHost::Removed(std::shared_ptr<hid::Interface> interface) {
  Entry entry;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = entries_.find(interface->props().path);
    if (found == entries_.end()) return;
    // Moved out under the lock but destroyed after it: the destructor joins the thread, which may
    // be waiting for this mutex in its callback, and holding it would deadlock.
    entry = std::move(found->second);
    entries_.erase(found);
  }
  engine_.Detach(entry.service);
  entry.attachment.reset();
}

// Counts attachments that ended by themselves too, until their removal.
std::size_t EngineHost::Attached() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return entries_.size();
}

}  // namespace kext::linux

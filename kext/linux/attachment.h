// An engine instance on a real HID interface. Its input is the interface's
// hidraw node (raw reports, read as the simulated path reads them); the
// interface's evdev nodes are grabbed and drained so that the desktop sees
// only the engine's output, a uinput device "<name> (Zelcore)". One thread
// polls hidraw, the evdev nodes, uinput (LED changes the desktop writes go
// to the grabbed nodes) and a stop event.
//
// Safety of the keyboard: the nodes are grabbed only once the uinput device
// exists; a read or write error or an unplug releases the grab at once and
// ends the attachment; destroying it (detaching) stops and joins the thread
// before the instance goes, then releases the grab. A process that ends
// releases its grabs with its descriptors.
//
// The device nodes are reached through DeviceIo, so that tests stand
// sockets and recorded ioctls in their place. Nothing here logs events or
// key codes.
#ifndef ZEL_KEXT_LINUX_ATTACHMENT_H_
#define ZEL_KEXT_LINUX_ATTACHMENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "kext/kx/object.h"
#include "kext/kx/thread_factory.h"
#include "kext/linux/uinput_stream.h"
#include "kext/zel_hid_event_driver.h"

namespace kext::linux {

// The maker's USB vendor id.
inline constexpr std::uint32_t kMakerVendorId = 0x1038;

// What the engine makes of an interface: which instance, or none.
enum class InstanceKind { kKeyboard, kMouse };
// Only the maker's interfaces (vendor 0x1038) with the usage pair 1/6 (a
// keyboard) or 1/2 (a mouse) get an instance.
std::optional<InstanceKind> MatchInterface(std::uint32_t vendor, std::uint32_t usagePage, std::uint32_t usage);

class DeviceIo {
 public:
  virtual ~DeviceIo() = default;
  // ioctl(2) with an integer or pointer argument: 0 or -1 with errno.
  virtual int Ioctl(int fd, unsigned long request, unsigned long argument) = 0;
};

// The real ioctl.
DeviceIo& SystemDeviceIo();

// Where the udev rule that opens /dev/uinput and the maker's event nodes to
// the user at the seat is kept.
inline constexpr const char* kUdevRule = "devicelib/linux/70-zel-hid.rules";
// Opens /dev/uinput (or `path`) for the output device; without access the
// error names the udev rule, so that one log line tells what to install.
base::Result<int> OpenUinput(const char* path = "/dev/uinput");
// The error of a failed open of the uinput node.
base::Error UinputOpenError(const char* path, int error);

struct AttachmentNodes {
  int hidraw = -1;              // read-only
  std::vector<int> evdev;       // read-write, to be grabbed
  int uinput = -1;              // /dev/uinput, read-write
};

class Attachment {
 public:
  // Sets the uinput device up, makes the instance (its report descriptor,
  // `maxInput` its largest input report in bytes), grabs and drains the
  // evdev nodes and starts the thread. Takes the nodes: they are closed when
  // the attachment goes, or at once when it fails to start. `ended` is
  // called on the thread when it ends by itself (error, unplug).
  static base::Result<std::unique_ptr<Attachment>> Start(InstanceKind kind, std::vector<std::uint8_t> descriptor,
                                                         std::size_t maxInput, const std::string& name,
                                                         AttachmentNodes nodes, DeviceIo& io,
                                                         std::function<void()> ended = nullptr);
  ~Attachment();
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

  ZELHIDEventDriver& driver() const { return *driver_; }
  kx::Ref<ZELHIDEventDriver> driverRef() const { return driver_; }
  bool grabbed() const { return grabbed_.load(); }
  bool ended() const { return ended_.load(); }

 private:
  Attachment(AttachmentNodes nodes, DeviceIo& io, std::size_t maxInput);
  void Run();
  bool ReadHidraw();
  void Drain(int fd);
  void ForwardLeds();
  void ReleaseGrab();
  void CloseNodes();

  AttachmentNodes nodes_;
  DeviceIo& io_;
  const std::size_t maxInput_;
  int stopFd_ = -1;
  std::unique_ptr<UinputSink> sink_;
  // The instance's playback thread; joined when the attachment goes.
  kx::StdThreadFactory threads_;
  kx::Ref<kx::HidInterface> interface_;
  kx::Ref<ZELHIDEventDriver> driver_;
  std::vector<std::uint8_t> buffer_;
  std::function<void()> endedCallback_;
  std::atomic<bool> grabbed_{false};
  std::atomic<bool> ended_{false};
  bool uinputCreated_ = false;
  std::thread thread_;
};

}  // namespace kext::linux

#endif  // ZEL_KEXT_LINUX_ATTACHMENT_H_

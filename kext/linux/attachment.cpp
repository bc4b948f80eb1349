/*
 * Takes over one HID keyboard or mouse: raw reports from its hidraw node go through an engine
 * driver, and the resulting events leave through a uinput device, while the device's own evdev
 * nodes are grabbed so that nobody else receives its input. Start builds the output and the driver
 * first, then grabs, then starts the thread that runs the poll loop. The loop ends when the
 * destructor signals the eventfd, or by itself on an error or unplug. Both ways give the grab
 * back, and the destructor takes down the rest.
 */
#include "kext/linux/attachment.h"

#include <linux/input.h>
#include <linux/uinput.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kext/kx/clock.h"
#include "kext/linux/input_codes.h"
#include "kext/vd_keyboard.h"
#include "kext/vd_mouse.h"

namespace kext::linux {

namespace {

class RealDeviceIo final : public DeviceIo {
 public:
  int Ioctl(int fd, unsigned long request, unsigned long argument) override { return ::ioctl(fd, request, argument); }
};

// The uinput device: keys, consumer keys, buttons, the three axes,
// autorepeat and LEDs.
base::Error SetUpUinput(DeviceIo& io, int fd, const std::string& name) {
  // After one failure the && chains make no further ioctl, so no later one replaces the errno used
  // in the message.
  auto set = [&](unsigned long request, unsigned long value) { return io.Ioctl(fd, request, value) == 0; };
  bool ok = set(UI_SET_EVBIT, EV_KEY) && set(UI_SET_EVBIT, EV_REL) && set(UI_SET_EVBIT, EV_REP) &&
            set(UI_SET_EVBIT, EV_LED) && set(UI_SET_EVBIT, EV_SYN);
  for (std::uint16_t code : AnnouncedCodes()) ok = ok && set(UI_SET_KEYBIT, code);
  for (unsigned long axis : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL}) ok = ok && set(UI_SET_RELBIT, axis);
  for (unsigned long led : {LED_NUML, LED_CAPSL, LED_SCROLLL, LED_COMPOSE, LED_KANA}) ok = ok && set(UI_SET_LEDBIT, led);
  if (!ok) return base::Error::Format("uinput set-up: {}", std::strerror(errno));
  uinput_setup setup{};
  setup.id.bustype = BUS_USB;
  setup.id.vendor = kMakerVendorId;
  std::string full = name + " (Zelcore)";
  // The struct was zeroed and the last byte is never written, so a name that is too long is cut
  // but still ends in a zero.
  std::strncpy(setup.name, full.c_str(), UINPUT_MAX_NAME_SIZE - 1);
  if (io.Ioctl(fd, UI_DEV_SETUP, reinterpret_cast<unsigned long>(&setup)) != 0 ||
      io.Ioctl(fd, UI_DEV_CREATE, 0) != 0) {
    return base::Error::Format("uinput device: {}", std::strerror(errno));
  }
  return {};
}

}  // namespace

base::Error UinputOpenError(const char* path, int error) {
  if (error == EACCES || error == EPERM) {
    return base::Error::Format("{}: {}; nothing is grabbed (install the udev rule {} and log in again)", path,
                               std::strerror(error), kUdevRule);
  }
  return base::Error::Format("{}: {}; nothing is grabbed", path, std::strerror(error));
}

base::Result<int> OpenUinput(const char* path) {
  int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return fd;
  return UinputOpenError(path, errno);
}

std::optional<InstanceKind> MatchInterface(std::uint32_t vendor, std::uint32_t usagePage, std::uint32_t usage) {
  // In the HID usage tables page 1 is Generic Desktop, where usage 6 is a keyboard and usage 2 a
  // mouse.
  if (vendor != kMakerVendorId || usagePage != 1) return std::nullopt;
  if (usage == 6) return InstanceKind::kKeyboard;
  if (usage == 2) return InstanceKind::kMouse;
  return std::nullopt;
}

DeviceIo& SystemDeviceIo() {
  // Never deleted, so the reference stays usable even while other static objects are destroyed at
  // exit.
  static RealDeviceIo* io = new RealDeviceIo();
  return *io;
}

// The buffer has one byte more than the longest report so that an overlong one can be told apart.
// With maxInput 8, a 12-byte report is read as 9 bytes and skipped; a buffer of 8 would make it
// look valid.
Attachment::Attachment(AttachmentNodes nodes, DeviceIo& io, std::size_t maxInput)
    : nodes_(std::move(nodes)), io_(io), maxInput_(maxInput), buffer_(maxInput + 1) {}

base::Result<std::unique_ptr<Attachment>> Attachment::Start(InstanceKind kind, std::vector<std::uint8_t> descriptor,
                                                            std::size_t maxInput, const std::string& name,
                                                            AttachmentNodes nodes, DeviceIo& io,
                                                            std::function<void()> ended) {
  // Owns the descriptors from here on, so every early return below closes them through the
  // destructor.
  std::unique_ptr<Attachment> attachment(new Attachment(std::move(nodes), io, maxInput));
  attachment->endedCallback_ = std::move(ended);
  if (maxInput == 0) return base::Error("the interface has no input reports");
  // Without the output device nothing may be grabbed: the keyboard would be dead.
  if (base::Error error = SetUpUinput(io, attachment->nodes_.uinput, name); error.failed()) return error;
  attachment->uinputCreated_ = true;
  attachment->sink_ = std::make_unique<UinputSink>(attachment->nodes_.uinput);
  attachment->interface_ = kx::HidInterface::Create(std::move(descriptor));
  if (kind == InstanceKind::kKeyboard) {
    attachment->driver_ = kx::Ref<ZELHIDEventDriver>::Adopt(new VDKeyboard());
  } else {
    attachment->driver_ = kx::Ref<ZELHIDEventDriver>::Adopt(new VDMouse());
  }
  attachment->driver_->setEventSink(attachment->sink_.get());
  attachment->driver_->setThreadFactory(&attachment->threads_);
  if (!attachment->driver_->init() || !attachment->driver_->start(attachment->interface_.get())) {
    return attachment->driver_->startError().Wrap("engine instance");
  }
  attachment->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (attachment->stopFd_ < 0) return base::Error::Format("eventfd: {}", std::strerror(errno));
  // Grabbing waits until the output, the driver and the eventfd are ready, so a failure in those
  // leaves the device working as before.
  for (int fd : attachment->nodes_.evdev) {
    if (io.Ioctl(fd, EVIOCGRAB, 1) != 0) {
      attachment->ReleaseGrab();
      return base::Error::Format("grab: {}", std::strerror(errno));
    }
    // Set from the first node on, so that a failure at a later node still releases the earlier
    // ones.
    attachment->grabbed_.store(true);
    attachment->Drain(fd);
  }
  attachment->thread_ = std::thread([raw = attachment.get()] { raw->Run(); });
  return attachment;
}

Attachment::~Attachment() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    // Makes stopFd_ readable, which wakes the poll in Run. It does no harm if the loop has already
    // ended by itself.
    [[maybe_unused]] ssize_t written = ::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  ReleaseGrab();
  // The instance goes before its output: it releases held keys as it is freed.
  driver_ = nullptr;
  // Engine threads must be finished before the sink and the uinput descriptor below go away.
  threads_.JoinAll();
  if (uinputCreated_) io_.Ioctl(nodes_.uinput, UI_DEV_DESTROY, 0);
  sink_.reset();
  CloseNodes();
}

void Attachment::ReleaseGrab() {
  // The loop's end and the destructor both call this; the exchange lets only the first of them do
  // the work.
  if (!grabbed_.exchange(false)) return;
  for (int fd : nodes_.evdev) io_.Ioctl(fd, EVIOCGRAB, 0);
}

void Attachment::CloseNodes() {
  for (int fd : nodes_.evdev) ::close(fd);
  nodes_.evdev.clear();
  for (int* fd : {&nodes_.hidraw, &nodes_.uinput, &stopFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Attachment::Drain(int fd) {
  std::uint8_t scratch[sizeof(input_event) * 16];
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    // The zero timeout asks whether anything is left, so the read cannot block on an empty node. A
    // grabbed node still delivers its events here, and unread ones would wake the loop again and
    // again.
    if (::poll(&ready, 1, 0) <= 0 || (ready.revents & POLLIN) == 0) return;
    if (::read(fd, scratch, sizeof scratch) <= 0) return;
  }
}

bool Attachment::ReadHidraw() {
  ssize_t length = ::read(nodes_.hidraw, buffer_.data(), buffer_.size());
  // The return value says whether the loop goes on: an interrupted or empty read does not end it,
  // any other error does.
  if (length < 0) return errno == EINTR || errno == EAGAIN;
  if (length == 0) return false;  // the node is gone
  // Longer than any input report of the interface: not a report of it.
  if (static_cast<std::size_t>(length) > maxInput_) return true;
  std::span<const std::uint8_t> report(buffer_.data(), static_cast<std::size_t>(length));
  driver_->handleInterruptReport(kx::SystemClock::Instance().AbsoluteTime(), report, kx::ReportType::kInput,
                                 driver_->ReportIdOf(report));
  // A failed output ends the loop too, which releases the grab instead of leaving the device mute.
  return !sink_->failed();
}

void Attachment::ForwardLeds() {
  input_event events[16];
  ssize_t length = ::read(nodes_.uinput, events, sizeof events);
  if (length <= 0) return;
  // Only whole events count. Where input_event is 24 bytes, a read of 48 gives two; more than 16
  // waiting are left for the next poll.
  for (std::size_t i = 0; i < static_cast<std::size_t>(length) / sizeof(input_event); ++i) {
    if (events[i].type != EV_LED) continue;
    input_event out[2]{};
    out[0].type = EV_LED;
    out[0].code = events[i].code;
    out[0].value = events[i].value;
    out[1].type = EV_SYN;
    out[1].code = SYN_REPORT;
    for (int fd : nodes_.evdev) {
      [[maybe_unused]] ssize_t written = ::write(fd, out, sizeof out);
    }
  }
}

void Attachment::Run() {
  std::vector<pollfd> polled;
  // The order matters: the loop below addresses these three by index 0, 1 and 2, and takes
  // everything from 3 on as evdev nodes.
  polled.push_back({stopFd_, POLLIN, 0});
  polled.push_back({nodes_.hidraw, POLLIN, 0});
  polled.push_back({nodes_.uinput, POLLIN, 0});
  for (int fd : nodes_.evdev) polled.push_back({fd, POLLIN, 0});
  bool running = true;
  while (running) {
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (polled[0].revents != 0) return;  // detaching: the owner releases and joins
    if (polled[1].revents & POLLIN) running = ReadHidraw();
    // A hangup with data still waiting leaves ReadHidraw's answer in force, so the last reports
    // are read; a hangup alone ends the loop.
    if (polled[1].revents & (POLLERR | POLLHUP | POLLNVAL)) running = running && (polled[1].revents & POLLIN);
    if (polled[2].revents & POLLIN) ForwardLeds();
    if (polled[2].revents & (POLLERR | POLLNVAL)) running = false;
    for (std::size_t i = 3; i < polled.size(); ++i) {
      if (polled[i].revents & POLLIN) Drain(polled[i].fd);
    }
  }
  // An error or an unplug: the keyboard is given back at once.
  ReleaseGrab();
  // Set after the release, so whoever sees it true finds the grab already given back.
  ended_.store(true);
  // Runs on this thread, so the callback must not destroy the attachment: the destructor would
  // then join the thread it is running on. A detach returns earlier and does not call it.
  if (endedCallback_) endedCallback_();
}

}  // namespace kext::linux

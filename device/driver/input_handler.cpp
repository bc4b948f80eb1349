/*
 * Turns input events that the front-end application sends over a Unix socket into device event
 * records. startThread creates an eventfd and runs sharedCoreMain on its own thread, which
 * connects, asks for recording, and polls both descriptors. Each JSON line received becomes an
 * InputEvent, which handleInputEvent converts into a record for the sink or, with no sink, for the
 * bridge's callback. stopThread writes to the eventfd and joins. One mutex guards the settings,
 * the thread handle and the wake descriptor. initVKeyToHIDCodes must fill the key table first, or
 * key presses and releases are dropped.
 */
#include "device/driver/input_handler.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/gc.h"
#include "logger/logger.h"
#include "ostrum/flags.h"

extern "C" void ext_DeviceEventCallback(::DeviceEvent* event);

namespace device::driver {

std::array<std::uint8_t, 256> kVKeyCodesToHID{};

namespace {

struct KeyUsage {
  std::uint8_t key;
  std::uint8_t usage;
};

// Key code 0x3F (the function key) and the codes not listed have no usage.
constexpr KeyUsage kKeyUsages[] = {
    {0x00, 0x04}, {0x01, 0x16}, {0x02, 0x07}, {0x03, 0x09}, {0x04, 0x0B}, {0x05, 0x0A}, {0x06, 0x1D}, {0x07, 0x1B},
    {0x08, 0x06}, {0x09, 0x19}, {0x0A, 0x64}, {0x0B, 0x05}, {0x0C, 0x14}, {0x0D, 0x1A}, {0x0E, 0x08}, {0x0F, 0x15},
    {0x10, 0x1C}, {0x11, 0x17}, {0x12, 0x1E}, {0x13, 0x1F}, {0x14, 0x20}, {0x15, 0x21}, {0x16, 0x23}, {0x17, 0x22},
    {0x18, 0x2E}, {0x19, 0x26}, {0x1A, 0x24}, {0x1B, 0x2D}, {0x1C, 0x25}, {0x1D, 0x27}, {0x1E, 0x30}, {0x1F, 0x12},
    {0x20, 0x18}, {0x21, 0x2F}, {0x22, 0x0C}, {0x23, 0x13}, {0x24, 0x28}, {0x25, 0x0F}, {0x26, 0x0D}, {0x27, 0x34},
    {0x28, 0x0E}, {0x29, 0x33}, {0x2A, 0x31}, {0x2B, 0x36}, {0x2C, 0x38}, {0x2D, 0x11}, {0x2E, 0x10}, {0x2F, 0x37},
    {0x30, 0x2B}, {0x31, 0x2C}, {0x32, 0x35}, {0x33, 0x2A}, {0x35, 0x29}, {0x36, 0xE7}, {0x37, 0xE3}, {0x38, 0xE1},
    {0x39, 0x39}, {0x3A, 0xE2}, {0x3B, 0xE0}, {0x3C, 0xE5}, {0x3D, 0xE6}, {0x3E, 0xE4}, {0x3F, 0x00}, {0x40, 0x6C},
    {0x41, 0x63}, {0x43, 0x55}, {0x45, 0x57}, {0x47, 0x53}, {0x48, 0x80}, {0x49, 0x81}, {0x4A, 0x7F}, {0x4B, 0x54},
    {0x4C, 0x58}, {0x4E, 0x56}, {0x4F, 0x6D}, {0x50, 0x6E}, {0x51, 0x67}, {0x52, 0x62}, {0x53, 0x59}, {0x54, 0x5A},
    {0x55, 0x5B}, {0x56, 0x5C}, {0x57, 0x5D}, {0x58, 0x5E}, {0x59, 0x5F}, {0x5A, 0x6F}, {0x5B, 0x60}, {0x5C, 0x61},
    {0x60, 0x3E}, {0x61, 0x3F}, {0x62, 0x40}, {0x63, 0x3C}, {0x64, 0x41}, {0x65, 0x42}, {0x67, 0x44}, {0x69, 0x68},
    {0x6A, 0x6B}, {0x6B, 0x69}, {0x6D, 0x43}, {0x6F, 0x45}, {0x71, 0x6A}, {0x72, 0x49}, {0x73, 0x4A}, {0x74, 0x4B},
    {0x75, 0x4C}, {0x76, 0x3D}, {0x77, 0x4D}, {0x78, 0x3B}, {0x79, 0x4E}, {0x7A, 0x3A}, {0x7B, 0x50}, {0x7C, 0x4F},
    {0x7D, 0x51}, {0x7E, 0x52},
};

// The bridge's shim: the record is valid during the call only.
void HIDInputCallback(::DeviceEvent* event) { ext_DeviceEventCallback(event); }

constexpr std::int64_t kLeftMouseDown = 1, kLeftMouseUp = 2, kRightMouseDown = 3, kRightMouseUp = 4;
constexpr std::int64_t kKeyDown = 10, kKeyUp = 11, kFlagsChanged = 12;
constexpr std::int64_t kOtherMouseDown = 25, kOtherMouseUp = 26;

// The modifier flag of each modifier key code; caps lock has none.
std::uint64_t ModifierBit(std::int64_t keyCode) {
  switch (keyCode) {
    case 0x36:
    case 0x37: return 0x100000;  // command
    case 0x38:
    case 0x3C: return 0x20000;  // shift
    case 0x3A:
    case 0x3D: return 0x80000;  // option
    case 0x3B:
    case 0x3E: return 0x40000;  // control
    default: return 0;
  }
}

// Seconds between 1970-01-01 and 2001-01-01, both 00:00:00 GMT.
constexpr double kReferenceDateOffset = 978307200.0;

bool SendLine(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t sent = 0;
  while (sent < text.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of a SIGPIPE that would by default end the process.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Connects to the front-end application's socket, when it is there and
// served by this user; -1 otherwise.
int ConnectToFrontEnd(const std::string& path) {
  if (path.empty()) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, so a length equal to the field's size is
  // refused too.
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  // Input events are the user's keystrokes: only this user's own
  // front-end may send them.
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
    logger::Warn("The recording input's socket is served by another user; not connected\r\n");
    ::close(fd);
    return -1;
  }
  return fd;
}

// A missing key or a value of another type gives zero or false, so get is not called on a type it
// would throw for. A type sent as the string "10" reads as 0, and the event is dropped later.
template <typename T>
T Field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return T{};
  if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->get<bool>() : false;
  } else {
    return it->is_number_integer() ? it->get<T>() : T{};
  }
}

// One line of the protocol: an event object, or nothing.
bool ParseEvent(std::string_view line, InputEvent& event) {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  event.type = Field<std::int64_t>(j, "type");
  event.buttonNumber = Field<std::int64_t>(j, "buttonNumber");
  event.isARepeat = Field<bool>(j, "isARepeat");
  event.keyCode = Field<std::int64_t>(j, "keyCode");
  event.modifierFlags = Field<std::uint64_t>(j, "modifierFlags");
  return true;
}

}  // namespace

double AbsoluteTimeNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count() - kReferenceDateOffset;
}

// Never freed, so no destructor meets a still running inputThread_ at exit; destroying a joinable
// std::thread ends the program.
CoreInputHandler& CoreInputHandler::instance() {
  static CoreInputHandler* handler = new CoreInputHandler();
  return *handler;
}

void CoreInputHandler::SetClock(Clock clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}
void CoreInputHandler::SetSink(Sink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
}
// Read when the input thread starts, so a change counts from the next startThread. Once set, even
// an empty path replaces the default, and then no connection is made.
void CoreInputHandler::SetSocketPath(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  socketPath_ = std::move(path);
  pathSet_ = true;
}
std::string CoreInputHandler::SocketPath() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pathSet_) return socketPath_;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return "";
  return std::string(runtime) + "/" + kFrontEndAppName;
}

// stopThread locks the mutex itself, so it must run before the lock is taken here. The thread gets
// its own copy of the descriptor because stopThread resets the member, and the thread closes it.
void CoreInputHandler::startThread() {
  stopThread();
  std::lock_guard<std::mutex> lock(mutex_);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  int wake = wakeFd_;
  inputThread_ = base::gc::StartThread([this, wake] { sharedCoreMain(wake); });
}

// The handle is moved out under the lock but joined after it: the input thread takes the same
// mutex in SocketPath and handleInputEvent, so joining while holding it could deadlock. With no
// thread running it does nothing.
void CoreInputHandler::stopThread() {
  std::thread thread;
  int wake = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!inputThread_.joinable()) return;
    thread = std::move(inputThread_);
    wake = wakeFd_;
    wakeFd_ = -1;
  }
  // The eventfd counter stays readable until read, so a stop sent before the thread reaches poll
  // is not lost.
  std::uint64_t one = 1;
  (void)!::write(wake, &one, sizeof(one));
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // the thread closes the descriptor as it ends
  } else {
    thread.join();
  }
}

void CoreInputHandler::sharedCoreMain(int wakeFd) {
  int app = ConnectToFrontEnd(SocketPath());
  if (app >= 0 && !SendLine(app, R"({"call":"startMacroRecording"})")) {
    ::close(app);
    app = -1;
  }
  if (app < 0) logger::Info("Couldn't connect to ZELNextApp\n");

  std::string pending;
  bool dropping = false;  // inside a line that grew too long
  char buffer[1024];
  for (;;) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {app, POLLIN, 0}};
    int n = ::poll(fds, app >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if ((fds[0].revents & POLLIN) != 0) {
      // Take the wake-up before closing the descriptor below: the read pairs
      // with the stopping thread's write, so the close comes after it.
      std::uint64_t count = 0;
      (void)!::read(wakeFd, &count, sizeof(count));
      break;
    }
    if (app < 0 || fds[1].revents == 0) continue;
    ssize_t got = ::recv(app, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The front-end went away: nothing more arrives; wait to be stopped.
      ::close(app);
      app = -1;
      continue;
    }
    // A read can hold part of a line or several lines, so pending carries over between reads. A
    // line longer than kMaxInputLine is thrown away up to its newline; the next one starts fresh.
    for (ssize_t i = 0; i < got; ++i) {
      char c = buffer[i];
      if (c != '\n') {
        if (!dropping) pending += c;
        if (pending.size() > kMaxInputLine) {
          pending.clear();
          dropping = true;
        }
        continue;
      }
      InputEvent event;
      if (!dropping && ParseEvent(pending, event)) handleInputEvent(event);
      pending.clear();
      dropping = false;
    }
  }
  if (app >= 0) {
    (void)SendLine(app, R"({"call":"stopMacroRecording"})");
    ::close(app);
  }
  ::close(wakeFd);
  logger::Info("sharedCodeMain exiting\r\n");
}

void CoreInputHandler::handleInputEvent(const InputEvent& event) {
  Clock clock;
  Sink sink;
  {
    // Copied so that both run without the lock, and a sink may call the setters or stopThread.
    std::lock_guard<std::mutex> lock(mutex_);
    clock = clock_;
    sink = sink_;
  }
  double t = clock ? clock() : AbsoluteTimeNow();
  if (lastEventTime_ > t) t = lastEventTime_;  // times never decrease
  lastEventTime_ = t;
  ::DeviceEvent record{};
  record._page = 1;
  record._data = 0;
  // The cast goes through 64 bits because the milliseconds outgrow 32, and the result wraps: t =
  // 5000000 s is 5000000000 ms, stored as 705032704.
  record._timestamp = static_cast<std::uint32_t>(static_cast<std::int64_t>(t * 1000.0));

  // Keys are what the user typed: they are shown only while tracing.
  if (ostrum::DebugTrace.load()) {
    std::printf("input event: type %lld key %lld button %lld\n", static_cast<long long>(event.type),
                static_cast<long long>(event.keyCode), static_cast<long long>(event.buttonNumber));
  }
  switch (event.type) {
    case kLeftMouseDown:
    case kRightMouseDown:
    case kOtherMouseDown:
    case kLeftMouseUp:
    case kRightMouseUp:
    case kOtherMouseUp: {
      bool down = event.type == kLeftMouseDown || event.type == kRightMouseDown || event.type == kOtherMouseDown;
      record._function = 0;
      // The double remainder brings any number into 0 to 31, so -1 becomes 31. Button 0 gives code
      // 1 and button 2 gives 4; bits 16 and up do not fit the 16-bit code and leave 0.
      std::uint32_t bit = static_cast<std::uint32_t>(((event.buttonNumber % 32) + 32) % 32);
      record._code = static_cast<std::uint16_t>(std::uint32_t{1} << bit);
      record._data = down ? 1 : 0;
      break;
    }
    case kKeyDown:
    case kKeyUp: {
      if (event.type == kKeyDown && event.isARepeat) return;
      if (event.keyCode < 0 || event.keyCode > 255) return;
      record._function = 2;
      record._code = kVKeyCodesToHID[static_cast<std::size_t>(event.keyCode)];
      if (record._code == 0) return;
      record._data = event.type == kKeyDown ? 1 : 0;
      break;
    }
    case kFlagsChanged: {
      if (event.keyCode < 0 || event.keyCode > 255) return;
      record._function = 2;
      record._code = kVKeyCodesToHID[static_cast<std::size_t>(event.keyCode)];
      // Modifier changes do not say press or release; the key's flag does. Key 0x38 with 0x20000
      // set in modifierFlags gives 1, without it 0.
      std::uint64_t bit = ModifierBit(event.keyCode);
      record._data = bit != 0 && (event.modifierFlags & bit) != 0 ? 1 : 0;
      break;
    }
    default:
      return;
  }
  // The record lives in this stack frame, so a sink that needs it later must copy it.
  if (sink) {
    sink(&record);
  } else {
    HIDInputCallback(&record);
  }
}

}  // namespace device::driver

extern "C" {

void initVKeyToHIDCodes(void) {
  // Clearing first makes repeated calls give the same table. The table has no lock, so fill it
  // before ConnectToApp starts the thread that reads it.
  device::driver::kVKeyCodesToHID.fill(0);
  for (const device::driver::KeyUsage& k : device::driver::kKeyUsages) device::driver::kVKeyCodesToHID[k.key] = k.usage;
}

// Returns 0 before the connection's outcome is known; a failure shows only in the log. Calling it
// again restarts the thread.
int ConnectToApp(void) {
  device::driver::CoreInputHandler::instance().startThread();
  return 0;
}

// Waits for the input thread to end, unless called from that thread; after the wait it delivers no
// further event.
int DisconnectFromApp(void) {
  device::driver::CoreInputHandler::instance().stopThread();
  return 0;
}

}

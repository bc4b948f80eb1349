// The recording input: the user's own keyboard and mouse events, which the
// front-end application captures and forwards while a macro is recorded.
//
// The front-end application serves a Unix stream socket named after its
// registered name in $XDG_RUNTIME_DIR; the connection thread connects,
// asks for the events, turns each into a device event record (a USB HID
// keyboard usage or a mouse button mask, timestamps in never-decreasing
// milliseconds) and hands it to the bridge's device-event callback. The
// wire protocol is in recording_input_protocol.md beside this file.
#ifndef ZEL_DEVICE_DRIVER_INPUT_HANDLER_H_
#define ZEL_DEVICE_DRIVER_INPUT_HANDLER_H_

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "devicelib/share/inc/ZELdevice.h"

extern "C" {
// Fills kVKeyCodesToHID.
void initVKeyToHIDCodes(void);
// Start and stop the connection thread; both always answer 0.
int ConnectToApp(void);
int DisconnectFromApp(void);
}

namespace device::driver {

inline constexpr const char* kFrontEndAppName = "Vardane Zelcore 3 App";
// Longer lines are dropped: no event needs more.
inline constexpr std::size_t kMaxInputLine = 4096;

// Virtual key code (0-255) → USB HID keyboard usage, 0 for none.
extern std::array<std::uint8_t, 256> kVKeyCodesToHID;

// One input event as the front-end application reports it, with the
// platform's event type numbers (1/2 left button down/up, 3/4 right, 25/26
// other, 10/11 key down/up, 12 modifier flags changed).
struct InputEvent {
  std::int64_t type = 0;
  std::int64_t buttonNumber = 0;
  bool isARepeat = false;
  std::int64_t keyCode = 0;
  std::uint64_t modifierFlags = 0;
};

class CoreInputHandler {
 public:
  static CoreInputHandler& instance();

  void startThread();
  void stopThread();
  // Builds the record and passes it on (or ignores the event).
  void handleInputEvent(const InputEvent& event);

  // Seams: the clock (seconds since 2001-01-01 00:00:00 GMT), where the
  // records go (the bridge's callback by default), and the socket (the
  // runtime folder's by default; empty: not set).
  using Clock = std::function<double()>;
  using Sink = std::function<void(::DeviceEvent*)>;
  void SetClock(Clock clock);
  void SetSink(Sink sink);
  void SetSocketPath(std::string path);
  std::string SocketPath();

 private:
  CoreInputHandler() = default;
  void sharedCoreMain(int wakeFd);

  std::mutex mutex_;  // guards the thread, its wake descriptor and the seams
  std::thread inputThread_;
  int wakeFd_ = -1;
  bool pathSet_ = false;
  std::string socketPath_;
  Clock clock_;
  Sink sink_;
  double lastEventTime_ = 0;  // touched on the connection thread only
};

// Seconds since 2001-01-01 00:00:00 GMT by the system clock.
double AbsoluteTimeNow();

}  // namespace device::driver

#endif  // ZEL_DEVICE_DRIVER_INPUT_HANDLER_H_

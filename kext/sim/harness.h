// The driver engine simulator: one driver instance made from a report
// descriptor, driven by a script, printing what it dispatches.
//
// Script lines (blank lines and lines starting with "#" are skipped):
//   report <hex>                      an input report as the device sends it
//   call <selector> <scalars> [data]  an external method call on the instance's
//                                     user client; scalars are "-" (none) or
//                                     numbers joined by commas; data is hex
//                                     bytes or "macro <text>" (a macro record
//                                     in its text form)
//   advance <ms>                      lets simulated time pass, a millisecond
//                                     at a time
// Output, one line each: every dispatched event ("key 7 4 1",
// "pointer 5 -3 0", "scroll 1 0 0"), every call's status ("status 0x0") and
// every asynchronous result ("async 0x0 42": status, then the arguments).
//
// The driver class decides what the instance is; the harness offers the
// plain HID event driver ("hid") and takes more through RegisterDriverClass.
#ifndef ZEL_KEXT_SIM_HARNESS_H_
#define ZEL_KEXT_SIM_HARNESS_H_

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kext/kx/clock.h"
#include "kext/kx/event_sink.h"
#include "kext/kx/hid_event_driver.h"
#include "kext/kx/notification_port.h"
#include "kext/kx/thread_factory.h"
#include "kext/kx/user_client.h"

namespace kext::sim {

// What a driver class is made with.
struct Environment {
  kx::SimClock* clock = nullptr;
  kx::EventSink* sink = nullptr;
  kx::ThreadFactory* threads = nullptr;  // defers: threads never start on their own
  kx::HidInterface* interface = nullptr;
};

// A driver instance ready to take reports.
struct Instance {
  kx::Ref<kx::HidEventDriver> driver;
  // The connection's user client; without one, calls are refused.
  kx::Ref<kx::UserClient> client;
  // One millisecond of the driver's own work (its playback thread's tick);
  // may be empty.
  std::function<void()> tick;
};

using DriverFactory = std::function<base::Result<Instance>(const Environment&)>;

// Adds a driver class under a name (a later one replaces an earlier one).
void RegisterDriverClass(const std::string& name, DriverFactory factory);
std::vector<std::string> DriverClassNames();

// Bytes from hexadecimal text; spaces between digits are allowed.
base::Result<std::vector<std::uint8_t>> ParseHex(std::string_view text);

class Harness {
 public:
  // An instance of the driver class on an interface with the descriptor.
  static base::Result<std::unique_ptr<Harness>> Create(const std::string& driverClass,
                                                       std::vector<std::uint8_t> descriptor, std::ostream& out);
  ~Harness();

  // Runs one script line and prints what it caused.
  base::Error RunLine(std::string_view line);
  // Runs every line; stops at the first that fails, with its line number.
  base::Error RunScript(std::istream& script);

  kx::SimClock& clock() { return clock_; }
  kx::HidEventDriver* driver() const { return instance_.driver.get(); }

 private:
  explicit Harness(std::ostream& out) : out_(out) {}
  base::Error Report(std::string_view hex);
  base::Error Call(std::string_view arguments);
  base::Error Advance(std::string_view milliseconds);
  void Flush();

  std::ostream& out_;
  kx::SimClock clock_;
  kx::RecordingSink sink_;
  kx::DeferredThreadFactory threads_;
  kx::Ref<kx::NotificationPort> port_ = kx::NotificationPort::Create();
  kx::Ref<kx::HidInterface> interface_;
  Instance instance_;
};

// The command line: zelkext-sim [--descriptor NAME|HEX] [--driver CLASS] [SCRIPT]
// (the script from standard input without SCRIPT). Returns the exit status.
int Main(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kext::sim

#endif  // ZEL_KEXT_SIM_HARNESS_H_

// The HID platform seam: the least the HID layer needs of an operating
// system's HID facility. A platform watches for HID interfaces (present ones
// first, then arrivals and removals), and an interface can be opened to set
// and get reports and to receive input reports. Two backends stand behind
// it: hidraw with libudev (devicelib/linux) and a simulated bus
// (devicelib/sim). Everything above this seam is the same for both.
#ifndef ZEL_DEVICELIB_SHARE_SRC_HID_PLATFORM_H_
#define ZEL_DEVICELIB_SHARE_SRC_HID_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devicelib::hid {

// The maker's USB vendor id.
inline constexpr uint32_t kVendorId = 0x1038;

struct UsagePair {
  uint32_t page = 0;
  uint32_t usage = 0;
  friend bool operator==(const UsagePair&, const UsagePair&) = default;
};

// The largest report of any kind an interface is taken to have (the report
// id byte included): what a descriptor declares beyond it is cut to it.
inline constexpr uint32_t kMaxReportBytes = 1u << 20;

// What the platform tells of one HID interface.
struct InterfaceProps {
  uint32_t vendor_id = 0;
  uint32_t product_id = 0;
  uint32_t version = 0;        // device release number
  std::string manufacturer;    // UTF-8 (may hold invalid sequences)
  std::vector<UsagePair> usage_pairs;  // top-level collections, in order
  UsagePair primary;
  uint32_t max_input = 0;      // report sizes in bytes, report id byte included
  uint32_t max_output = 0;
  uint32_t max_feature = 0;
  uint32_t location_id = 0;    // bus and port path; shared by the interfaces of one USB device
  bool numbered_reports = false;  // input reports begin with a report id byte
  std::string path;            // the node (or simulated name), for messages
};

// One matching rule of a watch over every maker's interfaces: each given
// field must equal the interface's primary usage page, primary usage or
// vendor id.
struct MatchRule {
  std::optional<uint32_t> page;
  std::optional<uint32_t> usage;
  std::optional<uint32_t> vendor;
  bool Matches(const InterfaceProps& props) const {
    return (!page || *page == props.primary.page) && (!usage || *usage == props.primary.usage) &&
           (!vendor || *vendor == props.vendor_id);
  }
};

inline bool MatchesAny(const std::vector<MatchRule>& rules, const InterfaceProps& props) {
  for (const MatchRule& rule : rules) {
    if (rule.Matches(props)) return true;
  }
  return false;
}

enum class ReportType { kOutput, kFeature, kInput };

// Called with each input report as received (report id byte first when the
// interface numbers its reports), on a thread of the platform.
using InputHandler = std::function<void(const uint8_t* report, size_t length)>;

// An opened interface. Report ids follow the HID manager's convention: with
// id 0 the data is the report without any id byte; with another id the data
// starts with that id byte.
class Connection {
 public:
  // Closing: after the destructor returns the input handler is not called
  // any more (a reader thread is joined).
  virtual ~Connection() = default;
  virtual bool SetReport(ReportType type, uint8_t report_id, const uint8_t* data, size_t length) = 0;
  // Fills up to *length bytes of data and stores the count received.
  virtual bool GetReport(ReportType type, uint8_t report_id, uint8_t* data, size_t* length) = 0;
};

// One HID interface as the platform found it.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual const InterfaceProps& props() const = 0;
  // Null when the interface cannot be opened (the platform logs why).
  virtual std::unique_ptr<Connection> Open(InputHandler on_input) = 0;
};

// Receives arrivals and removals, on the platform's watching thread.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void Matched(std::shared_ptr<Interface> interface) = 0;
  virtual void Removed(std::shared_ptr<Interface> interface) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Reports every present interface of the maker through Matched, then
  // watches for changes until Stop. False when the facility cannot be used
  // (nothing will be reported).
  virtual bool Start(Watcher* watcher) = 0;
  // No Watcher call happens after Stop returns.
  virtual void Stop() = 0;

  // Watches the interfaces of any vendor that match one of the rules
  // (present ones first); false when this platform cannot. No call to the
  // watcher happens after StopMatching returns.
  virtual bool StartMatching(const std::vector<MatchRule>& rules, Watcher* watcher) { return false; }
  virtual void StopMatching(Watcher* watcher) {}
};

}  // namespace devicelib::hid

#endif  // ZEL_DEVICELIB_SHARE_SRC_HID_PLATFORM_H_

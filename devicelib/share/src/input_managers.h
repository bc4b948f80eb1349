// The two watches that turn input reports into callbacks while their
// listener is set: keyboard and mouse input of every maker (callback kind
// 3: one DeviceEvent per key or button that changes) and the maker's
// command-interface reports (callback kind 4: report id, then the report).
// Key and button events are never logged.
//
// Thread-safety: reports arrive on the platform's reader threads; the
// previous keyboard and mouse reports are guarded by one lock, under which
// events are delivered in order.
#ifndef ZEL_DEVICELIB_SHARE_SRC_INPUT_MANAGERS_H_
#define ZEL_DEVICELIB_SHARE_SRC_INPUT_MANAGERS_H_

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/src/callback_slot.h"
#include "devicelib/share/src/clock.h"
#include "devicelib/share/src/hid_platform.h"

namespace devicelib {

class HIDLib;

// Opens every interface a rule set matches and hands its reports on.
class ReportWatch : public hid::Watcher {
 public:
  using OnReport = std::function<void(const hid::InterfaceProps&, const uint8_t*, size_t)>;
  ReportWatch(hid::Platform& platform, std::vector<hid::MatchRule> rules, OnReport on_report);
  ~ReportWatch() override;

  // False when the platform cannot watch (the listener then gets nothing).
  bool Start();
  // Stops watching and closes every connection (their readers joined).
  void Stop();

  void Matched(std::shared_ptr<hid::Interface> interface) override;
  void Removed(std::shared_ptr<hid::Interface> interface) override;

 private:
  hid::Platform& platform_;
  const std::vector<hid::MatchRule> rules_;
  OnReport on_report_;
  bool started_ = false;
  std::mutex mutex_;  // the connections
  std::map<hid::Interface*, std::pair<std::shared_ptr<hid::Interface>, std::unique_ptr<hid::Connection>>>
      connections_;
};

// Keyboard and mouse reports to DeviceEvents.
class InputDecoder {
 public:
  InputDecoder(Clock& clock, CallbackSlot<DeviceLibCallback>& listener) : clock_(clock), listener_(listener) {}
  void OnReport(const hid::InterfaceProps& props, const uint8_t* report, size_t length);

 private:
  void Emit(uint8_t function, uint16_t code, uint32_t data);

  Clock& clock_;
  CallbackSlot<DeviceLibCallback>& listener_;
  std::mutex mutex_;
  std::optional<std::array<uint8_t, 8>> previous_keyboard_;
  std::array<uint8_t, 6> previous_mouse_{};
};

// The input manager's matching: keyboards, mice, pointers, game pads,
// consumer controls and the maker's vendor page, of every maker.
std::vector<hid::MatchRule> InputMatching();
// The command-interface manager's matching: the maker's vendor collection.
std::vector<hid::MatchRule> CommandInterfaceMatching();

}  // namespace devicelib

#endif  // ZEL_DEVICELIB_SHARE_SRC_INPUT_MANAGERS_H_

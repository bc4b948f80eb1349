#include "devicelib/share/src/input_managers.h"

#include <algorithm>

#include "devicelib/share/src/hid_lib.h"
#include "devicelib/share/src/log.h"

namespace devicelib {

std::vector<hid::MatchRule> InputMatching() {
  return {{1, 6, std::nullopt},       {1, 2, std::nullopt},          {1, 1, std::nullopt},
          {1, 5, std::nullopt},       {12, std::nullopt, std::nullopt}, {0xFFC0, std::nullopt, std::nullopt}};
}

std::vector<hid::MatchRule> CommandInterfaceMatching() { return {{0xFFC0, 1, hid::kVendorId}}; }

ReportWatch::ReportWatch(hid::Platform& platform, std::vector<hid::MatchRule> rules, OnReport on_report)
    : platform_(platform), rules_(std::move(rules)), on_report_(std::move(on_report)) {}

ReportWatch::~ReportWatch() { Stop(); }

bool ReportWatch::Start() {
  started_ = platform_.StartMatching(rules_, this);
  if (!started_) Log(LogLevel::kWarning, "input reports cannot be watched on this platform");
  return started_;
}

void ReportWatch::Stop() {
  platform_.StopMatching(this);
  decltype(connections_) closing;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closing.swap(connections_);
  }
  closing.clear();  // joins the readers, without the lock
}

void ReportWatch::Matched(std::shared_ptr<hid::Interface> interface) {
  hid::Interface* key = interface.get();
  const hid::InterfaceProps* props = &interface->props();
  auto connection =
      interface->Open([this, props](const uint8_t* report, size_t length) { on_report_(*props, report, length); });
  if (!connection) return;  // unreadable: the platform said so once
  std::lock_guard<std::mutex> hold(mutex_);
  connections_[key] = {std::move(interface), std::move(connection)};
}

void ReportWatch::Removed(std::shared_ptr<hid::Interface> interface) {
  std::unique_ptr<hid::Connection> closing;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = connections_.find(interface.get());
    if (it == connections_.end()) return;
    closing = std::move(it->second.second);
    connections_.erase(it);
  }
}

void InputDecoder::Emit(uint8_t function, uint16_t code, uint32_t data) {
  DeviceEvent event{function, 1, code, data, clock_.WallMillis32()};
  listener_.Call(nullptr, static_cast<void*>(&event));
}

void InputDecoder::OnReport(const hid::InterfaceProps& props, const uint8_t* report, size_t length) {
  if (ProcessExiting() || listener_.Get() == nullptr || props.primary.page != 1) return;
  if (props.numbered_reports && length > 0 && report[0] != 0) {
    ++report;  // the report proper follows its id
    --length;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  uint32_t usage = props.primary.usage;
  if (usage == 1 || usage == 2) {
    if (length < 6) return;
    for (int i = 0; i < 8; ++i) {
      uint8_t mask = static_cast<uint8_t>(1u << i);
      bool now = report[0] & mask;
      bool before = previous_mouse_[0] & mask;
      if (now && !before) Emit(0, mask, 1);
      if (!now && before) Emit(0, mask, 0);
    }
    std::copy(report, report + 6, previous_mouse_.begin());
    return;
  }
  if (usage != 6 && usage != 7) return;
  if (length < 8) return;
  const bool had = previous_keyboard_.has_value();
  std::array<uint8_t, 8> before{};
  if (had) before = *previous_keyboard_;
  for (int i = 0; i < 8; ++i) {
    uint8_t mask = static_cast<uint8_t>(1u << i);
    if ((report[0] & mask) && (!had || !(before[0] & mask))) Emit(2, static_cast<uint16_t>(0xE0 + i), 1);
  }
  if (had) {
    for (int i = 0; i < 8; ++i) {
      uint8_t mask = static_cast<uint8_t>(1u << i);
      if ((before[0] & mask) && !(report[0] & mask)) Emit(2, static_cast<uint16_t>(0xE0 + i), 0);
    }
    for (int k = 2; k < 8; ++k) {
      if (before[k] != 0 && std::find(report + 2, report + 8, before[k]) == report + 8) Emit(2, before[k], 0);
    }
  }
  for (int k = 2; k < 8; ++k) {
    if (report[k] == 0) continue;
    if (!had || std::find(before.begin() + 2, before.end(), report[k]) == before.end()) Emit(2, report[k], 1);
  }
  std::array<uint8_t, 8> now{};
  std::copy(report, report + 8, now.begin());
  previous_keyboard_ = now;
}

}  // namespace devicelib

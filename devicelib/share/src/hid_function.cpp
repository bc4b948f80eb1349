/*
 * Moves ISP bootloader reports over the HID layer, and adds the retry and framing rules that the
 * update code relies on. HidLayerPort turns vendor and product ids into a record handle, checks
 * that handle before each transfer and maps the layer's result codes to the port's answers.
 * HIDFunction works on whichever port it was given: a device must be opened first, then output,
 * input and feature reports pass through it.
 */
#include "devicelib/share/src/hid_function.h"

#include <cstring>
#include <vector>

#include "devicelib/share/src/hid_lib.h"
#include "devicelib/share/src/log.h"

namespace devicelib::isp {
namespace {

class HidLayerPort final : public IspPort {
 public:
  explicit HidLayerPort(HIDLib& hid) : hid_(hid) {}

  bool Present(uint16_t vendor, uint16_t product) override { return Find(vendor, product) != 0; }
  bool Open(uint16_t vendor, uint16_t product) override {
    handle_ = Find(vendor, product);
    return handle_ != 0;
  }
  void Close() override { handle_ = 0; }
  // Success answers the full buffer length, since the layer does not tell how many bytes arrived.
  // The first byte on entry matters: when it is 0 the report lands from buffer + 1, otherwise from
  // buffer itself.
  int ReadInput(uint8_t* buffer, size_t length) override {
    if (!Usable()) return -1;
    uint32_t result = hid_.Read(handle_, kReportOutput, buffer, length);
    if (result == DEVICELIB_ERR_INPUT_TIMEOUT) return 0;
    return result == 0 ? static_cast<int>(length) : -1;
  }
  bool Write(const uint8_t* buffer, size_t length) override {
    if (!Usable()) return false;
    // HIDLib::Write takes a mutable buffer, so the caller's const bytes are copied first.
    std::vector<uint8_t> copy(buffer, buffer + length);
    return hid_.Write(handle_, kReportOutput, copy.data(), copy.size()) == 0;
  }
  bool GetFeature(uint8_t* buffer, size_t length) override {
    return Usable() && hid_.Read(handle_, kReportFeature, buffer, length) == 0;
  }
  bool SetFeature(const uint8_t* buffer, size_t length) override {
    if (!Usable()) return false;
    std::vector<uint8_t> copy(buffer, buffer + length);
    return hid_.Write(handle_, kReportFeature, copy.data(), copy.size()) == 0;
  }
  std::string LastError() override { return handle_ == 0 ? "no device is open" : "the device refused the report"; }

 private:
  // The HID layer answers 0 for a handle it does not list: a device that
  // went away must fail, not succeed silently.
  bool Usable() { return handle_ != 0 && hid_.FindByHandle(handle_) != nullptr; }
  uint32_t Find(uint16_t vendor, uint16_t product) {
    // Lets arrivals and removals already queued reach the list, so a device that has just
    // re-enumerated is found under its new record.
    hid_.Settle();
    DeviceInfo* list = hid_.GetDevices();
    uint32_t found = 0;
    for (DeviceInfo* record = list; record != nullptr; record = record->_next) {
      if ((vendor == 0 || (record->_vid & 0xFFFF) == vendor) && (product == 0 || (record->_pid & 0xFFFF) == product)) {
        found = record->_handle;
        break;
      }
    }
    HIDLib::FreeDevices(list);
    return found;
  }

  HIDLib& hid_;
  uint32_t handle_ = 0;
};

}  // namespace

std::unique_ptr<IspPort> MakeHidLayerPort(HIDLib& hid) { return std::make_unique<HidLayerPort>(hid); }

bool HIDFunction::HT_FindHidFirstDevice(uint16_t vendor, uint16_t product) {
  if (port_.Open(vendor, product)) return true;
  Logf(LogLevel::kError, "unable to open device {:04x}:{:04x}", vendor, product);
  return false;
}

bool HIDFunction::HT_ReadUSB(uint8_t* buffer, size_t length) {
  // Only the pauses are summed: tries happen at 0, 500, and so on up to 10000, which makes 21
  // tries with 20 pauses between them.
  for (int64_t waited = 0;; waited += kReadPauseMillis) {
    int got = port_.ReadInput(buffer, length);
    if (got < 0) {
      Log(LogLevel::kError, "Unable to read()");
      return false;
    }
    if (got > 0) {
      clock_.SleepMillis(kReadPauseMillis);
      return true;
    }
    // A device that never answers would otherwise hold the update forever.
    if (waited >= kReadLimitMillis) {
      Log(LogLevel::kError, "no input report from the ISP bootloader within 10 s");
      return false;
    }
    Log(LogLevel::kDebug, "waiting...");
    clock_.SleepMillis(kReadPauseMillis);
  }
}

bool HIDFunction::HT_WriteUSB(const uint8_t* data, size_t length) {
  // The extra leading zero is report id 0: 64 data bytes become a 65-byte buffer, of which the HID
  // layer sends the last 64.
  std::vector<uint8_t> report(length + 1, 0);
  if (length > 0) std::memcpy(report.data() + 1, data, length);
  return port_.Write(report.data(), report.size());
}

bool HIDFunction::HT_GetFeature(uint8_t info[kDeviceInfoSize]) {
  // One byte more than the information, for the id; info is left untouched on failure.
  uint8_t report[kDeviceInfoSize + 1] = {0};
  if (!port_.GetFeature(report, sizeof(report))) {
    Logf(LogLevel::kError, "Unable to get a feature report. {}", port_.LastError());
    return false;
  }
  std::memcpy(info, report + 1, kDeviceInfoSize);
  return true;
}

bool HIDFunction::HT_SetFeature(const uint8_t* buffer, size_t length) {
  if (port_.SetFeature(buffer, length)) return true;
  Log(LogLevel::kError, "Unable to send a feature report.");
  return false;
}

}  // namespace devicelib::isp

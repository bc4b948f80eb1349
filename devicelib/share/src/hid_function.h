// The report layer of Holtek in-system programming: one opened HID device
// (the chip's ISP bootloader) with output, input and feature reports.
//
// It stands on a seam of its own, `IspPort`: hidapi serves it for real
// devices (devicelib/linux), and the HID layer serves it in scenario mode
// and in tests, where the simulated bus is (hidapi cannot see that bus).
// Buffers follow one rule throughout: the first byte is the report id.
//
// Thread-safety: none; the ISP library holds its one lock around an update.
#ifndef ZEL_DEVICELIB_SHARE_SRC_HID_FUNCTION_H_
#define ZEL_DEVICELIB_SHARE_SRC_HID_FUNCTION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "devicelib/share/src/clock.h"

namespace devicelib {

class HIDLib;

namespace isp {

class IspPort {
 public:
  virtual ~IspPort() = default;
  // A present device with the vendor id (0 = any) and product id (0 = any).
  virtual bool Present(uint16_t vendor, uint16_t product) = 0;
  // Opens the first device with the ids (closing any open one first).
  virtual bool Open(uint16_t vendor, uint16_t product) = 0;
  virtual void Close() = 0;
  // An input report if one is waiting: its length, 0 when none, −1 on error.
  virtual int ReadInput(uint8_t* buffer, size_t length) = 0;
  virtual bool Write(const uint8_t* buffer, size_t length) = 0;
  virtual bool GetFeature(uint8_t* buffer, size_t length) = 0;
  virtual bool SetFeature(const uint8_t* buffer, size_t length) = 0;
  // What went wrong last, when the backend tells.
  virtual std::string LastError() { return ""; }
};

// The HID layer as an ISP port: the devices it lists, opened by handle.
std::unique_ptr<IspPort> MakeHidLayerPort(HIDLib& hid);

// How long an input report is waited for, and the pause between tries.
inline constexpr int64_t kReadLimitMillis = 10'000;
inline constexpr int64_t kReadPauseMillis = 500;
// The device information: an 8-byte feature report.
inline constexpr size_t kDeviceInfoSize = 8;

class HIDFunction {
 public:
  HIDFunction(IspPort& port, Clock& clock) : port_(port), clock_(clock) {}

  bool HT_EnumrateDevice(uint16_t vendor, uint16_t product) { return port_.Present(vendor, product); }
  bool HT_FindHidFirstDevice(uint16_t vendor, uint16_t product);
  // Waits for an input report, 500 ms between tries, for at most 10 s; a
  // report is followed by a 500 ms pause.
  bool HT_ReadUSB(uint8_t* buffer, size_t length);
  // One output report of `length` data bytes (report id 0).
  bool HT_WriteUSB(const uint8_t* data, size_t length);
  // The 8 bytes of feature report 0.
  bool HT_GetFeature(uint8_t info[kDeviceInfoSize]);
  // A feature report whose first byte is its id.
  bool HT_SetFeature(const uint8_t* buffer, size_t length);
  bool HT_CloseDevice() {
    port_.Close();
    return true;
  }

  Clock& clock() { return clock_; }

 private:
  IspPort& port_;
  Clock& clock_;
};

}  // namespace isp
}  // namespace devicelib

#endif  // ZEL_DEVICELIB_SHARE_SRC_HID_FUNCTION_H_

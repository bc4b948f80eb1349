// The 2070x and 2077x families: chip identification, the I2C tunnel and the
// 2077x's configuration by firmware version.
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "devicelib/share/inc/kt2/cx_audio_hid_dev.h"
#include "devicelib/share/src/hid_lib.h"

namespace devicelib::kt2 {
namespace {

// Each constructor here runs Initialize and LoadReportSizes, then its own configuration step,
// which probes the device and adjusts state around the shared AutoConfigure. Later calls depend on
// that state: the old-silicon property picks the 2070x code string format, software_reset_ gates
// DeviceReset, and the firmware flags decide the 2077x chip version. The I2C tunnel packs a
// request into one output report and takes a read's answer from input reports. Status 0 means
// success throughout.
constexpr uint32_t kChipVersionRegister = 0x4B8;
constexpr uint32_t kChipCodeRegister = 0x1005;
constexpr uint32_t kResetRegister = 0x400;
constexpr uint8_t kTunnelRequestId = 6;
constexpr uint8_t kTunnelReplyId = 7;
constexpr size_t kTunnelReplySize = 62;
constexpr int kTunnelMaxReports = 1001;

// Compares firmware texts without regard to case over the smaller of the
// text's length plus its zero and 12 characters.
int CompareVersion(const char* text, const char* than) {
  // Counting the zero makes a shorter text sort below a longer one it begins: "00.15" gives n = 6
  // and its zero compares below the next dot. The order is by character, so fields must be
  // zero-padded.
  size_t n = std::min<size_t>(std::strlen(text) + 1, 12);
  return strncasecmp(text, than, n);
}

}  // namespace

CxAudioHidDev2070x::CxAudioHidDev2070x(HIDLib& hid, uint32_t handle, int32_t devtype, uint32_t flags,
                                       const HidDevInfo& info)
    : CxAudioHidDevice(hid, handle) {
  Initialize(devtype, flags, info);
  LoadReportSizes();
  AutoConfigure2070x();
}

CxAudioHidDevice* CxAudioHidDev2070x::QueryInterface(std::string_view name) {
  std::string text(name);
  // The counts 15 and 18 include the terminating zero, so the whole name must match, not just a
  // prefix. The copy into a string supplies that zero, which a string_view need not have.
  if (strncasecmp(text.c_str(), "ICxAudioHidDev", 15) == 0 || strncasecmp(text.c_str(), "ICxAudioHidDevI2C", 18) == 0) {
    AddRef();
    return this;
  }
  return nullptr;
}

uint32_t CxAudioHidDev2070x::DeviceReset() {
  if (!software_reset_) return kCxNotSupported;
  return RegisterWriteByte(kResetRegister, 0x42);
}

uint32_t CxAudioHidDev2070x::DeviceGetChipVersion(uint32_t* out) {
  if (out == nullptr) return kCxNullPointer;
  uint8_t value = 0;
  if (uint32_t status = RegisterReadByte(kChipVersionRegister, &value)) return status;
  uint32_t version = value;
  // Raw 1 and 2 become 0xA0 and 0xA1, and 3 to 9 become 0xB0 to 0xB6. Other values pass through
  // unchanged.
  if (value >= 1 && value <= 2) version = value + 159;
  if (value >= 3 && value <= 9) version = value + 173;
  *out = version & 0xFF;
  return 0;
}

uint32_t CxAudioHidDev2070x::DeviceGetChipCode(uint32_t* out) {
  if (out == nullptr) return kCxNullPointer;
  uint8_t value = 0;
  // A failed read still stores the family default 20700 alongside the error, while a raw 5 gives
  // 20705.
  uint32_t status = RegisterReadByte(kChipCodeRegister, &value);
  *out = status == 0 && value >= 1 && value <= 9 ? 20700 + value : 20700;
  return status;
}

uint32_t CxAudioHidDev2070x::DeviceGetChipVersionString(char* buffer, size_t size) {
  return CxAudioHidDevice::DeviceGetChipVersionString(buffer, size);
}

uint32_t CxAudioHidDev2070x::DeviceGetChipCodeString(char* buffer, size_t size) {
  if (properties_[kPropOldSilicon] == 1) return CxAudioHidDevice::DeviceGetChipCodeString(buffer, size);
  std::string suffix = "21Z";
  if (uint32_t status = CheckAndZeroBuffer(buffer, size, 7 + suffix.size())) return status;
  uint32_t code = 0;
  if (uint32_t status = DeviceGetChipCode(&code)) return status;
  std::string text = fmt::format("CX{:05d}-{}", code, suffix);
  // A text such as CX20705-21Z has 11 characters, so the buffer must hold at least 12 bytes.
  if (text.size() + 1 > size) return kCxNotAvailable;
  DeviceCopyString(buffer, size, text);
  return 0;
}

uint32_t CxAudioHidDev2070x::AutoConfigure2070x() {
  uint8_t revision = 0;
  if (uint32_t status = RegisterReadByte(kChipVersionRegister, &revision)) return status;
  // This tests the raw register value, not the mapped one from DeviceGetChipVersion, so 0 also
  // counts as old silicon.
  if (revision <= 2) {
    properties_[kPropOldSilicon] = 1;
    properties_[kPropOldSiliconCleared] = -1;
    properties_[kPropEepromSizeRegister] = -1;
    properties_[kPropPatchVersionRegister] = -1;
  }
  if (uint32_t status = AutoConfigure()) return status;
  software_reset_ = custom_.bytes[10] > 1;
  if (eeprom_size_ == 0x10000) {
    if (properties_[kPropOldSilicon] == 1) {
      eeprom_size_ = 0x20000;
    } else {
      // Tells 64 KiB from 128 KiB by reading past the first 64 KiB. A smaller part can wrap its
      // address and return the start again, so identical blocks prove nothing, and neither does an
      // erased block of 0xFF. In those cases, or if a read fails, the size stays 0x10000.
      uint8_t high[32] = {};
      uint8_t low[32] = {};
      if (EepromRead(0x10000, 32, high, 32) == 0 && EepromRead(0, 32, low, 32) == 0) {
        bool blank = std::all_of(high, high + 32, [](uint8_t b) { return b == 0xFF; });
        if (!blank && std::memcmp(high, low, 32) != 0) eeprom_size_ = 0x20000;
      }
    }
  }
  return 0;
}

uint32_t CxAudioHidDev2070x::I2CTunnelConfigure(bool first, bool second) {
  tunnel_first_ = first;
  tunnel_second_ = second;
  return 0;
}

uint32_t CxAudioHidDev2070x::I2CTunnel(uint32_t operation, uint32_t slave, uint32_t address, uint8_t* data,
                                       uint32_t length) {
  if (length == 0 || length > 32) return kCxZeroLength;
  if (data == nullptr) return kCxNullPointer;
  if (operation > 1) return kCxNotAllowed;
  bool write = operation == 1;
  // The request is padded with zeros to the full output report. A length of 32 needs 37 bytes and
  // is refused if the report is smaller; an output size of 0 skips that check.
  std::vector<uint8_t> request(std::max<uint32_t>(output_size_, 5 + length), 0);
  if (request.size() > output_size_ && output_size_ != 0) return kCxBufferTooSmall;
  request[0] = kTunnelRequestId;
  // The length is at most 32 (0x20), so it never collides with the flag bits 0x80 and 0x40. Length
  // 4 with the first flag set gives 0x84.
  request[1] = static_cast<uint8_t>(length | (tunnel_first_ ? 0x80 : 0) | (tunnel_second_ ? 0x40 : 0));
  // The 7-bit slave address moves up one bit and the low bit marks a read: 0x50 becomes 0xA0 for a
  // write and 0xA1 for a read.
  request[2] = static_cast<uint8_t>(slave * 2 + (write ? 0 : 1));
  request[3] = static_cast<uint8_t>(address >> 8);
  request[4] = static_cast<uint8_t>(address);
  if (write) std::memcpy(request.data() + 5, data, length);
  size_t written = 0;
  if (WriteOutputReport(request.data(), request.size(), &written) != 0) return kCxWriteFailed;
  // Success for a write means the report was sent; no reply from the slave is awaited.
  if (write) return 0;
  int reports = 0;
  std::vector<uint8_t> reply(std::max<uint32_t>(input_size_, kTunnelReplySize), 0);
  // Reads until a read fails or the cap is reached, each report overwriting the last, so the
  // caller gets the newest one. A failed read is thus a normal end once a report has arrived. Byte
  // 0 is skipped when copying.
  while (reports < kTunnelMaxReports) {
    size_t got = 0;
    if (ReadInputReport(kTunnelReplyId, reply.data(), kTunnelReplySize, &got) != 0) break;
    ++reports;
    std::memcpy(data, reply.data() + 1, std::min<size_t>(length, kTunnelReplySize - 1));
  }
  return reports > 0 ? 0 : kCxReadFailed;
}

uint32_t CxAudioHidDev2070x::I2CTunnelWrite(uint32_t slave, uint32_t address, const uint8_t* data, uint32_t length) {
  // Casting away const is sound because a write just copies from data into the request.
  return I2CTunnel(1, slave, address, const_cast<uint8_t*>(data), length);
}

uint32_t CxAudioHidDev2070x::I2CTunnelRead(uint32_t slave, uint32_t address, uint8_t* data, uint32_t length) {
  return I2CTunnel(0, slave, address, data, length);
}

uint32_t CxAudioHidDev2070x::I2CTunnelRegisterReadByte(uint32_t slave, uint32_t address, uint8_t* out) {
  return I2CTunnelRead(slave, address, out, 1);
}

uint32_t CxAudioHidDev2070x::I2CTunnelRegisterWriteByte(uint32_t slave, uint32_t address, uint8_t value) {
  return I2CTunnelWrite(slave, address, &value, 1);
}

// ------------------------------------------------------------ 2077x

CxAudioHidDev2077x::CxAudioHidDev2077x(HIDLib& hid, uint32_t handle, int32_t devtype, uint32_t flags,
                                       const HidDevInfo& info)
    : CxAudioHidDev2070x(hid, handle) {
  Initialize(devtype, flags, info);
  LoadReportSizes();
  // A constructor cannot return a status, so the first configuration failure is kept here, with 0
  // for none.
  configured_ = AutoConfigure2077x();
}

uint32_t CxAudioHidDev2077x::AutoConfigure2077x() {
  uint32_t first_failure = 0;
  // Remembers the earliest failure but hands back the current status, so later steps still run
  // after one fails.
  auto note = [&](uint32_t status) {
    if (first_failure == 0) first_failure = status;
    return status;
  };
  char firmware[28] = {};
  if (note(DeviceGetFirmwareVersionString(firmware, sizeof(firmware))) == 0) {
    if (CompareVersion(firmware, "00.15.00.00") >= 0) {
      new_firmware_ = true;
    } else if (CompareVersion(firmware, "00.07.00.00") >= 0) {
      patchable_firmware_ = true;
      properties_[kPropPatchVersionRegister] = 0x153A;
    }
  }
  note(AutoConfigure());
  if (new_firmware_ && properties_[kPropEepromSizeAgrees] == 1) memory_[kCxMemEeprom].per_report = 32;
  if (patchable_firmware_) {
    char patch[9] = {};
    // The EEPROM is read only when the patch version is above all zeros. The larger transfer size
    // then also needs the 'P' marker, a nonzero byte after it and an agreeing EEPROM size.
    if (note(DeviceGetPatchVersionString(patch, sizeof(patch))) == 0 && strcasecmp(patch, "00-00-00") > 0) {
      uint8_t bytes[3] = {};
      if (note(EepromRead(20, 3, bytes, 3)) == 0 && bytes[0] == 'P' && (bytes[1] != 0 || bytes[2] != 0) &&
          properties_[kPropEepromSizeAgrees] == 1) {
        memory_[kCxMemEeprom].per_report = 32;
      }
    }
  }
  // With this false, the inherited DeviceReset returns kCxNotSupported without touching the
  // register.
  software_reset_ = false;
  return first_failure;
}

uint32_t CxAudioHidDev2077x::DeviceGetChipVersion(uint32_t* out) {
  // The version comes from the flags set during configuration, not from the chip register;
  // firmware in neither group yields 0.
  if (out == nullptr) return kCxNullPointer;
  *out = new_firmware_ ? 0xB0 : patchable_firmware_ ? 0xA1 : 0;
  return 0;
}

uint32_t CxAudioHidDev2077x::DeviceGetChipCode(uint32_t* out) {
  if (out == nullptr) return kCxNullPointer;
  uint8_t value = 0;
  *out = 20770;
  // Unlike the 2070x, a failed read is reported as success with the default 20770. Otherwise 5
  // gives 20775, 0 and 7 have their own codes, and values above 8 keep the default.
  if (RegisterReadByte(kChipCodeRegister, &value) != 0) return 0;
  if (value == 0) *out = 31021;
  if (value == 7) *out = 31022;
  if ((value >= 1 && value <= 6) || value == 8) *out = 20770 + value;
  return 0;
}

uint32_t CxAudioHidDev2077x::DeviceGetChipVersionString(char* buffer, size_t size) {
  return CxAudioHidDevice::DeviceGetChipVersionString(buffer, size);
}

uint32_t CxAudioHidDev2077x::DeviceGetChipCodeString(char* buffer, size_t size) {
  // Calling the base class directly bypasses the 2070x format with its 21Z suffix.
  return CxAudioHidDevice::DeviceGetChipCodeString(buffer, size);
}

}  // namespace devicelib::kt2

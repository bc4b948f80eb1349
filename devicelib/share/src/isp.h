// The command set of the Holtek ISP bootloader over the report layer:
// 8-byte feature commands (the command code as report id), data in output
// reports after a prepare command, and the 8-byte device information
// (version, boot-control register, "iap-", 16-bit progress address).
//
// Command-level results: 0 success, −1 failure, 1 mismatch, 44 not blank,
// 254 no ISP signature or a refused command, as each operation says.
//
// Thread-safety: none; ISPLib holds one lock around a whole update.
#ifndef ZEL_DEVICELIB_SHARE_SRC_ISP_H_
#define ZEL_DEVICELIB_SHARE_SRC_ISP_H_

#include <array>
#include <cstdint>
#include <functional>

#include "devicelib/share/src/hid_function.h"
#include "devicelib/share/src/mem_record.h"

namespace devicelib::isp {

// Device information: the busy or mismatch bit of the boot-control byte,
// its write-mode bits, and where the signature starts.
inline constexpr uint8_t kBusyBit = 0x80;
inline constexpr uint8_t kWriteModeBits = 0x03;
inline constexpr int kSignatureAt = 2;
// Bounds of the busy wait before a code write.
inline constexpr int kWriteModeAttempts = 100;
inline constexpr int kBusyPolls = 99;
// Pauses asked for by the bootloader's commands (ms).
inline constexpr int64_t kVerifyPrepareMillis = 10;
inline constexpr int64_t kWritePrepareMillis = 20;
inline constexpr int64_t kCodeReportMillis = 10;
inline constexpr int64_t kBlankPageMillis = 8;
// A progress address that is not reached in this time fails the step.
inline constexpr int64_t kProcessEndLimitMillis = 10'000;
inline constexpr int64_t kProcessEndPollMillis = 10;

class ISP {
 public:
  using Feature = std::array<uint8_t, 8>;

  explicit ISP(HIDFunction& hid) : hid_(hid) {}

  void SetHwId(uint16_t product, uint16_t vendor) {
    product_ = product;
    vendor_ = vendor;
  }
  int ConnectToBootloader();
  void DisConnectBootloader();
  int EntryDownloadMode();
  int GetDeviceInfoCmd(uint8_t info[kDeviceInfoSize]);

  int SetBCTL(uint8_t value);
  int SetBCTLS(uint8_t value);
  int SetBCTLBits(uint8_t value, uint8_t mask);
  int SetBCTL_HSBS(uint8_t selection);
  int ExecuteProgramFrom(int kind);
  int EnableFWEN(bool on);
  int SwitchToUserProgram();

  int ErasePage(uint16_t address, uint8_t type);
  int EraseByPage(uint32_t first, uint32_t count, uint8_t type);
  int PartialBlankCheck(uint32_t words);
  int Program(int kind);
  int WriteCode(uint16_t address, uint32_t size, const uint8_t* data, bool post);
  int WriteOption(uint16_t address, uint32_t size, const uint8_t* data);
  int VerifyByPage(uint32_t first, uint32_t count, uint8_t type);
  int VerifyPro(uint16_t word_address, uint32_t size, const uint8_t* data);
  // Reads the device information until its progress address is `target`;
  // the last information read, or false (read failure or 10 s passed).
  bool ProcessEnd(uint16_t target, uint8_t info[kDeviceInfoSize]);

  // The loaded firmware (LoadFirmware in mem_record.h fills it).
  void SetFirmware(LoadedFirmware firmware) { firmware_ = std::move(firmware); }
  const LoadedFirmware& firmware() const { return firmware_; }
  // User pages of the loaded chip: (code words − bootloader words) / page.
  uint32_t UserPages() const;

  // Position notifications; they go to the library's log.
  void PostPositionChangeNotification(uint32_t value);
  bool connected() const { return connected_; }

 private:
  int Command(const Feature& feature);
  int InitialVerifyFlashCmd(uint16_t address, uint16_t size, uint8_t type);
  int InitialWriteFlashCmd(uint16_t address, uint16_t size, uint8_t type);
  // Image bytes; zeros past the image.
  std::vector<uint8_t> CodeBytes(size_t offset, size_t length) const;

  HIDFunction& hid_;
  uint16_t vendor_ = 0;
  uint16_t product_ = 0;
  bool connected_ = false;
  LoadedFirmware firmware_;
};

}  // namespace devicelib::isp

#endif  // ZEL_DEVICELIB_SHARE_SRC_ISP_H_

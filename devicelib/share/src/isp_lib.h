// Firmware updates of the maker's devices that carry a Holtek
// microcontroller: the device is sent into the chip's ISP bootloader, the
// firmware file is matched with its chip in the chip-description file, the
// user code memory is erased, checked blank, programmed and verified, and
// the chip is sent back to its user program. Progress runs in 960 steps.
//
// The chip-description file is the setting ZEL_ISP_DESCRIPTION_FILE (an
// environment variable), by default kDefaultDescriptionFile.
//
// Thread-safety: one update at a time in the process; UpdateFirmware holds
// one process-wide lock for its whole run.
#ifndef ZEL_DEVICELIB_SHARE_SRC_ISP_LIB_H_
#define ZEL_DEVICELIB_SHARE_SRC_ISP_LIB_H_

#include <cstdint>
#include <memory>
#include <string>

#include "devicelib/share/src/bootloader.h"
#include "devicelib/share/src/chunk_walk.h"
#include "devicelib/share/src/hid_function.h"
#include "devicelib/share/src/hid_lib.h"
#include "devicelib/share/src/isp.h"

namespace devicelib {

inline constexpr char kDefaultDescriptionFile[] = "/usr/local/share/D3000/EFORMAT.ini";
// The ISP bootloader's interface identity.
inline constexpr uint32_t kIspUsage = 0x20;
inline constexpr uint32_t kIspUsagePage = 0xFF00;
// The fixed shape of an update: 240 user pages, 7680 words, 960 steps.
inline constexpr uint32_t kIspPages = 240;
inline constexpr uint32_t kIspBlankWords = 7680;
inline constexpr uint64_t kIspSteps = 960;
// Waits: the bootloader's appearance, the connection, its going away.
inline constexpr int64_t kIspConnectMillis = 500;
inline constexpr int64_t kIspConnectLimitMillis = 60'000;
inline constexpr int64_t kIspResetMillis = 10;
// Firmware and description files larger than this are refused unread.
inline constexpr uint64_t kIspMaxFileBytes = 1 << 20;

class ISPLibBase {
 public:
  explicit ISPLibBase(HIDLib* hid) : hid_(hid) {}
  virtual ~ISPLibBase() = default;

  // The whole update for the device of `handle`; the chunk's data is the
  // update record (bootloader product id at byte 4, path at byte 8).
  uint32_t UpdateFirmware(uint32_t handle, const Chunk& chunk, FirmwareProgress progress);

  // Calls the progress function with done × 100 / total (nothing when total
  // is 0).
  void NotifyFirmwareCallback(uint64_t done, uint64_t total);
  bool IsDeviceConnected(uint32_t product);

 protected:
  virtual void SetDeviceIDs(uint16_t vendor, uint16_t product) = 0;
  virtual bool ConnectToBootloader() = 0;
  virtual bool LoadFW(const std::string& path) = 0;
  virtual uint32_t Erase() = 0;
  virtual uint32_t CheckIsBlank() = 0;
  virtual uint32_t Burn() = 0;
  virtual uint32_t Verify() = 0;
  virtual uint32_t ResetDevice() = 0;
  virtual void Disconnect() = 0;
  // The bootloader's presence, or the enter command and a wait for it.
  uint32_t PrepareDevice(uint32_t handle, uint16_t boot_product);
  uint32_t FindDeviceHandle(uint32_t vendor, uint32_t product, uint32_t usage, uint32_t usage_page);

  HIDLib* hid_;

 private:
  FirmwareProgress progress_;
};

class ISPLib final : public ISPLibBase {
 public:
  // `port` reaches the bootloader's reports (null: through the HID layer).
  ISPLib(HIDLib* hid, std::unique_ptr<isp::IspPort> port);

  // Replaces the chip-description file named by the setting (tests).
  void SetDescriptionFile(std::string path) { description_override_ = std::move(path); }
  std::string DescriptionFile() const;

 protected:
  void SetDeviceIDs(uint16_t vendor, uint16_t product) override { isp_->SetHwId(product, vendor); }
  bool ConnectToBootloader() override { return isp_->ConnectToBootloader() == 0; }
  bool LoadFW(const std::string& path) override;
  uint32_t Erase() override;
  uint32_t CheckIsBlank() override;
  uint32_t Burn() override;
  uint32_t Verify() override;
  uint32_t ResetDevice() override;
  void Disconnect() override {}

 private:
  std::unique_ptr<isp::IspPort> port_;
  std::unique_ptr<isp::HIDFunction> function_;
  std::unique_ptr<isp::ISP> isp_;
  std::string description_override_;
};

}  // namespace devicelib

#endif  // ZEL_DEVICELIB_SHARE_SRC_ISP_LIB_H_

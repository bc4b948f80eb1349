/*
 * Drives a whole firmware update of a Holtek device. UpdateFirmware in the base class fixes the
 * order: take the lock, read the record, bring up the bootloader, connect, load the file, erase,
 * check blank, program, verify and reset, stopping at the first status that is not 0. ISPLib
 * supplies the steps by passing them to isp_, which works through function_ and port_. LoadFW has
 * to come before the chip steps, because it hands isp_ the firmware they work from. A chip step
 * that fails gives kIspFailedStep, whichever step it was.
 */
#include "devicelib/share/src/isp_lib.h"

#include <cstdlib>
#include <mutex>
#include <span>

#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/src/log.h"

namespace devicelib {
namespace {

// The codes of an update.
constexpr uint32_t kIspFailedStep = 0xBAD017ECu;

// The ISP state of a chip is one per process: one update at a time.
std::mutex& UpdateMutex() {
  // Never deleted, so the lock outlives the static objects destroyed at process exit.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

}  // namespace

void ISPLibBase::NotifyFirmwareCallback(uint64_t done, uint64_t total) {
  std::optional<uint32_t> percent = Percent(done, total);
  if (percent && progress_) progress_(*percent);
}

uint32_t ISPLibBase::FindDeviceHandle(uint32_t vendor, uint32_t product, uint32_t usage, uint32_t usage_page) {
  return hid_ == nullptr ? 0 : FindInterface(*hid_, vendor, product, usage, usage_page);
}

bool ISPLibBase::IsDeviceConnected(uint32_t product) {
  if (hid_ == nullptr) return false;
  hid_->Settle();
  DeviceInfo* list = hid_->GetDevices();
  bool found = false;
  for (DeviceInfo* record = list; record != nullptr && !found; record = record->_next) {
    // Both sides are cut to 16 bits, so asking for 0x11612 finds a device 0x1612.
    found = (record->_pid & 0xFFFF) == (product & 0xFFFF);
  }
  HIDLib::FreeDevices(list);
  return found;
}

uint32_t ISPLibBase::PrepareDevice(uint32_t handle, uint16_t boot_product) {
  if (hid_ == nullptr) return DEVICELIB_ERR_NO_HID_LIBRARY;
  hid_->Settle();
  auto present = [&] { return FindDeviceHandle(hid::kVendorId, boot_product, kIspUsage, kIspUsagePage) != 0; };
  if (present()) return 0;
  // Byte 0 is the report id; the command 02 00 10 starts at byte 1 and the rest of the report is
  // zero.
  uint8_t enter[kCommandReportSize] = {0, 0x02, 0x00, 0x10};
  if (hid_->Write(handle, kReportOutput, enter, sizeof(enter), kBootloaderRetries) != 0) {
    return DEVICELIB_ERR_NO_HID_LIBRARY;
  }
  if (!PollUntil(*hid_, kPollMillis, kWaitLimitMillis, present)) {
    Logf(LogLevel::kError, "firmware update: the ISP bootloader {:04x} did not appear", boot_product);
    return DEVICELIB_ERR_NO_SUCH_DEVICE;
  }
  return 0;
}

uint32_t ISPLibBase::UpdateFirmware(uint32_t handle, const Chunk& chunk, FirmwareProgress progress) {
  std::lock_guard<std::mutex> one_update(UpdateMutex());
  // The boot product is read from bytes 4 to 7, so a record under 8 bytes cannot be read.
  if (chunk.data == nullptr || chunk.size < 8) return DEVICELIB_ERR_UNHANDLED_CHUNK;
  progress_ = std::move(progress);
  std::string path = RecordPath(chunk, 8);
  if (path.empty()) return DEVICELIB_ERR_OPEN;  // checked before the device is touched
  uint16_t boot_product = static_cast<uint16_t>(LoadU32(chunk.data + 4) & 0xFFFF);
  // This also returns when hid_ is null, which is why the lines below may dereference it.
  if (uint32_t status = PrepareDevice(handle, boot_product); status != 0) return status;
  SetDeviceIDs(static_cast<uint16_t>(hid::kVendorId), boot_product);
  if (!PollUntil(*hid_, kIspConnectMillis, kIspConnectLimitMillis, [&] { return ConnectToBootloader(); })) {
    Log(LogLevel::kError, "firmware update: no connection to the ISP bootloader");
    Disconnect();
    return DEVICELIB_ERR_NO_SUCH_DEVICE;
  }
  uint32_t status = 0;
  // Each assignment keeps the first status that is not 0 and skips the steps after it. ResetDevice
  // runs only when all of them gave 0, so a failed update sends no switch to the user program.
  if (!LoadFW(path)) {
    status = DEVICELIB_ERR_FIRMWARE_FILE;
  } else if ((status = Erase()) == 0 && (status = CheckIsBlank()) == 0 && (status = Burn()) == 0 &&
             (status = Verify()) == 0) {
    status = ResetDevice();
  }
  Disconnect();
  return status;
}

// ---------------------------------------------------------------- ISPLib

ISPLib::ISPLib(HIDLib* hid, std::unique_ptr<isp::IspPort> port) : ISPLibBase(hid), port_(std::move(port)) {
  // Without a port and without a HID layer, isp_ stays null; UpdateFirmware then ends in
  // PrepareDevice before any step uses it.
  if (!port_ && hid != nullptr) port_ = isp::MakeHidLayerPort(*hid);
  if (port_) {
    function_ = std::make_unique<isp::HIDFunction>(*port_, hid != nullptr ? hid->clock() : RealClock());
    isp_ = std::make_unique<isp::ISP>(*function_);
  }
}

std::string ISPLib::DescriptionFile() const {
  if (!description_override_.empty()) return description_override_;
  const char* set = std::getenv("ZEL_ISP_DESCRIPTION_FILE");
  // A variable that is set but empty counts as unset.
  return set != nullptr && *set != '\0' ? std::string(set) : std::string(kDefaultDescriptionFile);
}

bool ISPLib::LoadFW(const std::string& path) {
  std::optional<std::string> file = ReadSmallFile(path, kIspMaxFileBytes);
  if (!file) {
    Logf(LogLevel::kError, "firmware update: cannot read the firmware file {}", path);
    return false;
  }
  std::string description_path = DescriptionFile();
  std::optional<std::string> description = ReadSmallFile(description_path, kIspMaxFileBytes);
  if (!description) {
    Logf(LogLevel::kError, "firmware update: cannot read the chip-description file {}", description_path);
    return false;
  }
  // Filled locally and handed over only when the load had no problem, so a bad file leaves the
  // firmware held by isp_ as it was.
  isp::LoadedFirmware firmware;
  std::string problem = isp::LoadFirmware(
      std::span(reinterpret_cast<const uint8_t*>(file->data()), file->size()), *description, firmware);
  if (!problem.empty()) {
    Logf(LogLevel::kError, "firmware update: {}: {}", path, problem);
    return false;
  }
  isp_->SetFirmware(std::move(firmware));
  return true;
}

// Erases one page per call so that progress moves with each page: page 239 reports 239 of 960,
// which is 24 percent. The count is fixed, so a chip with fewer user pages fails at the first page
// it refuses.
uint32_t ISPLib::Erase() {
  for (uint32_t page = 0; page < kIspPages; ++page) {
    if (isp_->EraseByPage(page, 1, 0) != 0) {
      Logf(LogLevel::kError, "firmware update: erasing page {} failed", page);
      return kIspFailedStep;
    }
    NotifyFirmwareCallback(page, kIspSteps);
  }
  return 0;
}

uint32_t ISPLib::CheckIsBlank() {
  if (int result = isp_->PartialBlankCheck(kIspBlankWords); result != 0) {
    Logf(LogLevel::kError, "firmware update: the blank check gave {}", result);
    return kIspFailedStep;
  }
  NotifyFirmwareCallback(480, kIspSteps);
  return 0;
}

uint32_t ISPLib::Burn() {
  if (isp_->Program(0) != 0) {
    Log(LogLevel::kError, "firmware update: programming the code memory failed");
    return kIspFailedStep;
  }
  NotifyFirmwareCallback(720, kIspSteps);
  return 0;
}

uint32_t ISPLib::Verify() {
  for (uint32_t page = 0; page < kIspPages; ++page) {
    if (isp_->VerifyByPage(page, 1, 0) != 0) return kIspFailedStep;
    // Runs from 720 to 959 of 960, that is 75 to 99 percent; 100 is not reported from here.
    NotifyFirmwareCallback(720 + page, kIspSteps);
  }
  return 0;
}

uint32_t ISPLib::ResetDevice() {
  // The boot selection must be accepted before the switch is sent. When it is refused, the wait
  // below still runs and the step fails.
  bool selected = isp_->ExecuteProgramFrom(2) == 0;
  if (selected) isp_->SwitchToUserProgram();
  hid_->clock().SleepMillis(kIspResetMillis);
  // Wait for the bootloader to go away (the device restarts its program).
  PollUntil(*hid_, kPollMillis, kIspConnectLimitMillis, [&] { return !ConnectToBootloader(); });
  return selected ? 0 : kIspFailedStep;
}

}  // namespace devicelib

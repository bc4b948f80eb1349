/*
 * Runs firmware writes, verifies and raw mailbox commands on headset chips, keeping one chip
 * object per device handle in chips_. A firmware operation replaces the handle's object with a new
 * one and leaves it in the map, where a later command can reuse it if it is of the 20805 kind.
 * Chip callbacks come back through static functions that turn progress into a percentage for the
 * caller. mutex_ guards the map and the progress state and is held for a whole operation, so a
 * progress callback must not call back into the same library. Removal notices take the registry
 * lock first and mutex_ second.
 */
#include "devicelib/share/inc/kt2/kt2_lib.h"

#include <algorithm>
#include <climits>
#include <set>

#include "devicelib/share/inc/kt2/cx_patch.h"
#include "devicelib/share/src/hid_lib.h"
#include "devicelib/share/src/hid_platform.h"
#include "devicelib/share/src/log.h"

namespace devicelib::kt2 {
namespace {

// The HID layer's listeners are plain functions: removals reach every live
// library through this registry. Never destroyed: the HID layer's
// connection thread may call in while the process's static objects go.
std::mutex& RegistryMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::set<KT2Lib*>& Registry() {
  static auto* libraries = new std::set<KT2Lib*>;
  return *libraries;
}

void DeviceConnectionCallbackHelper(DeviceInfo* info, void* flag) {
  if (info == nullptr || flag == nullptr) return;
  bool connected = *static_cast<uint32_t*>(flag) != 0;
  // Held across the calls so that no library can be destroyed in the middle of one: its destructor
  // needs this lock to leave the registry.
  std::lock_guard<std::mutex> hold(RegistryMutex());
  for (KT2Lib* library : Registry()) library->DeviceConnectionCallback(info, connected);
}

}  // namespace

KT2Lib::KT2Lib(HIDLib& hid, Clock& clock) : hid_(hid), clock_(clock) {
  {
    std::lock_guard<std::mutex> hold(RegistryMutex());
    Registry().insert(this);
  }
  // Comes after the insert, so the first notice already finds this library, and after the registry
  // lock is released.
  hid_.RegisterConnectionCallback(DeviceConnectionCallbackHelper);
}

KT2Lib::~KT2Lib() {
  {
    // Waits for a notice in progress; once the entry is erased, no further one can reach this
    // object.
    std::lock_guard<std::mutex> hold(RegistryMutex());
    Registry().erase(this);
  }
  hid_.UnregisterConnectionCallback(DeviceConnectionCallbackHelper);
  std::lock_guard<std::mutex> hold(mutex_);
  chips_.clear();
}

std::unique_ptr<HeadsetLibrary> MakeKT2Lib(HIDLib& hid, Clock& clock) { return std::make_unique<KT2Lib>(hid, clock); }

bool KT2Lib::HasChip(uint32_t handle) {
  std::lock_guard<std::mutex> hold(mutex_);
  return chips_.count(handle) != 0;
}

void KT2Lib::DeviceConnectionCallback(const DeviceInfo* info, bool connected) {
  // Arrivals need no work, since chip objects are created on first use.
  if (info == nullptr || info->_vid != hid::kVendorId || connected) return;
  std::lock_guard<std::mutex> hold(mutex_);
  chips_.erase(info->_handle);
}

void KT2Lib::Progress(uint64_t progress, uint64_t total) {
  // A total of 0 would divide by zero, so nothing is reported until the total is known.
  if (total == 0 || !progress_) return;
  // The product is taken in 64 bits, as progress * 100 passes 32 bits at about 43 million. The
  // result rounds down: 4 of 8 gives 50, 1 of 3 gives 33.
  progress_(static_cast<uint32_t>(progress * 100 / total));
}

uint32_t KT2Lib::KT2EepromPatchCallback(void* context, uint32_t progress, const MemopFeedback* feedback) {
  auto* library = static_cast<KT2Lib*>(context);
  uint64_t total = feedback != nullptr ? feedback->requested : library->total_;
  library->Progress(progress, total);
  return 0;
}

// Uses total_, the data byte count from the file check, because the patch runs without a feedback
// record.
uint32_t KT2Lib::KW2EepromPatchCallback(void* context, uint32_t progress, const MemopFeedback*) {
  auto* library = static_cast<KT2Lib*>(context);
  library->Progress(progress, library->total_);
  return 0;
}

uint32_t KT2Lib::FlashFirmware(uint32_t handle, const std::string& path, FirmwareProgress progress,
                               uint32_t chunk_type) {
  return PerformFirmwareOperation(handle, chunk_type == kChunkPatchFile ? kWritePatch : kWriteImage, path,
                                  std::move(progress));
}

uint32_t KT2Lib::VerifyFirmware(uint32_t handle, const std::string& path, FirmwareProgress progress,
                                uint32_t chunk_type) {
  return PerformFirmwareOperation(handle, chunk_type == kChunkPatchFile ? kVerifyPatch : kVerifyImage, path,
                                  std::move(progress));
}

uint32_t KT2Lib::PerformFirmwareOperation(uint32_t handle, uint32_t operation, const std::string& path,
                                          FirmwareProgress progress) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Drops the old object even if the call is then refused for its path.
  chips_.erase(handle);
  if (operation > kVerifyPatch) return 0;
  // The path stays the chunk's bytes up to open(); a path the system
  // cannot name is refused rather than cut.
  if (path.empty() || path.size() >= PATH_MAX) {
    Logf(LogLevel::kError, "headset firmware: the file path is {}", path.empty() ? "empty" : "too long");
    return DEVICELIB_ERR_FIRMWARE_FAILED;
  }
  progress_ = std::move(progress);
  total_ = 0;
  const uint32_t flags = operation == kWriteImage || operation == kWritePatch ? kPatchWrite : kPatchVerify;
  uint32_t status = 0;
  // Relies on the order of the operation values: image operations up to kVerifyImage, patch
  // operations above it.
  if (operation <= kVerifyImage) {
    auto* chip = new CxAudioHidDev20805(hid_, clock_, handle, kCxTypeCape, 0, HidDevInfo{});
    chips_[handle] = ChipPtr(chip);
    chip->SetPatchCallbackRoutine(this, KT2EepromPatchCallback);
    MemopFeedback feedback{};
    feedback.record_size = sizeof(feedback);
    status = chip->EepromPatch(flags, path, &feedback);
  } else {
    auto* chip = new CxAudioHidDev2077x(hid_, handle, kCxTypeCatp, 0, HidDevInfo{});
    chips_[handle] = ChipPtr(chip);
    chip->SetPatchCallbackRoutine(this, KW2EepromPatchCallback);
    S37FileInfo info{};
    info.size = sizeof(info);
    // Checked before the chip is written, so a malformed file fails early, and its byte count
    // becomes the total for progress.
    status = chip->MemoryPatchCheckFile(path, &info);
    if (status == 0) {
      total_ = info.data_bytes;
      status = chip->EepromPatch(flags, path, nullptr);
    }
  }
  // The chip stays in the map with its callback set; with this cleared, later progress goes
  // nowhere.
  progress_ = nullptr;
  if (status != 0) {
    Logf(LogLevel::kError, "headset firmware operation {} on 0x{:08x} failed with status {}", operation, handle,
         status);
    return DEVICELIB_ERR_FIRMWARE_FAILED;
  }
  return 0;
}

uint32_t KT2Lib::SendCommand(uint32_t handle, uint8_t* buffer, uint32_t length) {
  // The command sits at byte 2 and its reply comes back there: a shorter
  // payload cannot hold either, and nothing is sent.
  if (buffer == nullptr || length < 2 + kMailboxBytes) return kKT2CommandFailed;
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = chips_.find(handle);
  // The stored object may be a 2077x left by a patch; the cast then gives null and it is replaced.
  CxAudioHidDev20805* chip = it == chips_.end() ? nullptr : dynamic_cast<CxAudioHidDev20805*>(it->second.get());
  if (chip == nullptr) {
    chips_.erase(handle);
    chip = new CxAudioHidDev20805(hid_, clock_, handle, kCxTypeCape, 0, HidDevInfo{});
    chips_[handle] = ChipPtr(chip);
  }
  // Input and output are the same bytes, so the reply overwrites the command.
  return chip->SendCommand(buffer + 2, buffer + 2, nullptr) == 0 ? 0 : kKT2CommandFailed;
}

}  // namespace devicelib::kt2

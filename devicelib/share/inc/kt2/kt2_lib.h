// The headset library behind protocol 1 of the chunk stream: one chip
// object per device handle (kept from its first firmware operation or raw
// command until the next firmware operation on it, the device's removal or
// the library's end), firmware files written or verified through them, raw
// mailbox commands, and the firmware progress.
//
// Thread-safety: every entry takes the library's lock, which also guards
// the patchers' process-wide EEPROM image and excused ranges.
#ifndef ZEL_DEVICELIB_SHARE_INC_KT2_KT2_LIB_H_
#define ZEL_DEVICELIB_SHARE_INC_KT2_KT2_LIB_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/inc/kt2/cx_audio_hid_dev.h"
#include "devicelib/share/src/headset_library.h"

namespace devicelib::kt2 {

// The raw-command failure.
inline constexpr uint32_t kKT2CommandFailed = 0xCAADFA11u;
// Chunk type of an S-record patch (the other firmware type is a flash image).
inline constexpr uint32_t kChunkPatchFile = 22;

class KT2Lib final : public HeadsetLibrary {
 public:
  enum FirmwareOperation : uint32_t { kWriteImage = 0, kVerifyImage = 1, kWritePatch = 2, kVerifyPatch = 3 };

  // Listens for removals on `hid` until destroyed.
  KT2Lib(HIDLib& hid, Clock& clock);
  ~KT2Lib() override;
  KT2Lib(const KT2Lib&) = delete;
  KT2Lib& operator=(const KT2Lib&) = delete;

  uint32_t SendCommand(uint32_t handle, uint8_t* buffer, uint32_t length) override;
  uint32_t FlashFirmware(uint32_t handle, const std::string& path, FirmwareProgress progress,
                         uint32_t chunk_type) override;
  uint32_t VerifyFirmware(uint32_t handle, const std::string& path, FirmwareProgress progress,
                          uint32_t chunk_type) override;
  uint32_t PerformFirmwareOperation(uint32_t handle, uint32_t operation, const std::string& path,
                                    FirmwareProgress progress);

  // A connection notice; removals of the maker's devices drop their chip.
  void DeviceConnectionCallback(const DeviceInfo* info, bool connected);
  bool HasChip(uint32_t handle);

 private:
  struct Deleter {
    void operator()(CxAudioHidDevice* chip) const { delete chip; }
  };
  using ChipPtr = std::unique_ptr<CxAudioHidDevice, Deleter>;

  static uint32_t KT2EepromPatchCallback(void* context, uint32_t progress, const MemopFeedback* feedback);
  static uint32_t KW2EepromPatchCallback(void* context, uint32_t progress, const MemopFeedback* feedback);
  void Progress(uint64_t progress, uint64_t total);

  HIDLib& hid_;
  Clock& clock_;
  std::mutex mutex_;
  std::map<uint32_t, ChipPtr> chips_;
  FirmwareProgress progress_;
  uint64_t total_ = 0;
};

// The factory the facade is given.
std::unique_ptr<HeadsetLibrary> MakeKT2Lib(HIDLib& hid, Clock& clock);

}  // namespace devicelib::kt2

#endif  // ZEL_DEVICELIB_SHARE_INC_KT2_KT2_LIB_H_

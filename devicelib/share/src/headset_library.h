// What the chunk dispatch needs of the headset library (protocol 1): raw
// chip commands and firmware files. The library itself lives in its own
// package (share/src/kt2) above the HID layer; the facade only sees this.
#ifndef ZEL_DEVICELIB_SHARE_SRC_HEADSET_LIBRARY_H_
#define ZEL_DEVICELIB_SHARE_SRC_HEADSET_LIBRARY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "devicelib/share/src/bootloader.h"

namespace devicelib {

class Clock;
class HIDLib;

class HeadsetLibrary {
 public:
  virtual ~HeadsetLibrary() = default;
  // One mailbox command: the command at buffer + 2, its reply written back
  // there. 0 or 0xCAADFA11.
  virtual uint32_t SendCommand(uint32_t handle, uint8_t* buffer, uint32_t length) = 0;
  // Writes or verifies the firmware file at `path` (bytes, as the chunk
  // carried them); `chunk_type` chooses the chip family. 0 or 0xF1A5FA11.
  virtual uint32_t FlashFirmware(uint32_t handle, const std::string& path, FirmwareProgress progress,
                                 uint32_t chunk_type) = 0;
  virtual uint32_t VerifyFirmware(uint32_t handle, const std::string& path, FirmwareProgress progress,
                                  uint32_t chunk_type) = 0;
};

// Makes the headset library over a started HID layer.
using HeadsetLibraryFactory = std::function<std::unique_ptr<HeadsetLibrary>(HIDLib& hid, Clock& clock)>;

}  // namespace devicelib

#endif  // ZEL_DEVICELIB_SHARE_SRC_HEADSET_LIBRARY_H_

// The facade behind the C interface: it owns the HID layer once initialised,
// walks chunk streams and hands each chunk to the handler of its protocol,
// and keeps the callback slots.
//
// Thread-safety: every operation may be called from any thread; the walk
// holds no lock of its own (two streams for one device interleave chunk by
// chunk, each report serialised by its record).
#ifndef ZEL_DEVICELIB_SHARE_SRC_DEVICE_LIB_H_
#define ZEL_DEVICELIB_SHARE_SRC_DEVICE_LIB_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/inc/driver_port.h"
#include "devicelib/share/src/callback_slot.h"
#include "devicelib/share/src/chunk_walk.h"
#include "devicelib/share/src/clock.h"
#include "devicelib/share/src/headset_library.h"
#include "devicelib/share/src/hid_lib.h"
#include "devicelib/share/src/hid_platform.h"
#include "devicelib/share/src/isp_lib.h"
#include "devicelib/share/src/zel_cmd_lib.h"

namespace devicelib {

// Protocol numbers of a chunk stream.
enum Protocol : uint32_t {
  kProtocolHid = 0,
  kProtocolHeadset = 1,
  kProtocolDriver = 2,
  kProtocolConstant = 3,
  kProtocolSurround = 4,
};

// Chunk types of the driver protocol.
enum DriverChunkType : uint32_t {
  kChunkDriverCommand = 5,
  kChunkAddMacro = 10,
  kChunkClearMacros = 11,
  kChunkMouseAccelDecel = 12,
  kChunkMouseSmoothing = 13,
  kChunkCpiValues = 14,
  kChunkActiveCpi = 15,
  kChunkCpiToggleMask = 16,
  kChunkClearCommands = 17,
  kChunkAddCommand = 18,
  kChunkRestoreDefaults = 20,
  kChunkPlayMacro = 24,
  kChunkFirmware = 9,
  kChunkFirmwareLegacy = 19,
  kChunkFirmwareExtended = 23,
  kChunkFirmwareHuge = 28,
  kChunkFirmwareHoltek = 29,
  kChunkFirmwareGeneric = 32,
};

// A driver command carries at most this many scalars.
inline constexpr uint32_t kMaxDriverScalars = 16;

// Chunk types the HID and surround handlers act on.
enum ChunkType : uint32_t {
  kChunkHidIo = 0,
  kChunkHidFeature = 2,
  kChunkHidIoNow = 3,
  kChunkHidReadOnly = 7,
  kChunkHidConfig = 21,
  kChunkRestart = 30,
  kChunkHidFeatureReadOnly = 31,
  kChunkSurroundOnOff = 33,
  kChunkSurroundMode = 34,
};

// A HID report written with retries is tried this often, pausing this long
// after each failed attempt.
inline constexpr int kReportAttempts = 5;
inline constexpr int64_t kAttemptPauseMillis = 250;
// An atomic write-read goes through the HID layer's retrying variant.
inline constexpr int kAtomicRetries = 5;

class DeviceLib {
 public:
  explicit DeviceLib(Clock& clock);
  ~DeviceLib();
  DeviceLib(const DeviceLib&) = delete;
  DeviceLib& operator=(const DeviceLib&) = delete;

  // Binds the HID layer to the platform (null: no HID library) and the
  // driver client to the port (null: no driver client), and starts them.
  // Holtek updates reach their bootloader through `isp_port` (null: through
  // the HID layer). Answers 0 (a platform that cannot start finds no
  // devices). A second call changes nothing.
  uint32_t Initialize(std::unique_ptr<hid::Platform> platform, std::unique_ptr<driver::DriverPort> port = nullptr,
                      std::unique_ptr<isp::IspPort> isp_port = nullptr);
  // Joins the driver client's listener (at process exit).
  void ShutdownDriverClient();
  bool initialized() const { return initialized_.load(); }

  uint32_t GetDevices(DeviceInfo** list);
  static uint32_t FreeDevices(DeviceInfo* list);
  uint32_t Read(uint32_t handle, uint32_t protocol, uint8_t* buffer, uint32_t length);
  uint32_t Write(uint32_t handle, uint32_t protocol, uint8_t* buffer, uint32_t length);
  uint32_t SendCommand(uint32_t handle, uint32_t protocol, uint8_t* buffer, uint32_t length);
  uint32_t SetCallback(uint32_t kind, DeviceLibCallback callback);

  // Makes the headset library of protocol 1 once the HID layer runs; call
  // before Initialize (none: protocol 1 answers 0x5C200000).
  void SetHeadsetFactory(HeadsetLibraryFactory factory) { headset_factory_ = std::move(factory); }

  // Stops every sequence of a handle; a firmware chunk calls it first so no
  // sequence writes to the device while it is being flashed.
  void SetSequenceStopper(std::function<void(uint32_t handle)> stopper);

  // The HID layer and the driver client, or null.
  HIDLib* hid() { return hid_.get(); }
  ZELCmdLib* zel() { return zel_.get(); }
  HeadsetLibrary* headset() { return headset_.get(); }
  ISPLib* isp() { return isp_.get(); }
  Clock& clock() { return clock_; }

 private:
  class Dispatcher;

  uint32_t RunChunk(uint32_t handle, uint32_t protocol, const Chunk& chunk);
  uint32_t HandleHid(uint32_t handle, const Chunk& chunk);
  uint32_t HandleSurround(uint32_t handle, const Chunk& chunk);
  uint32_t HandleDriver(uint32_t handle, const Chunk& chunk);
  uint32_t HandleHeadset(uint32_t handle, const Chunk& chunk);
  uint32_t DriverCommand(uint32_t handle, const Chunk& chunk);
  uint32_t Firmware(uint32_t handle, const Chunk& chunk);
  uint32_t Flash(uint32_t handle, const Chunk& chunk, FirmwareProgress progress);
  void ReportFirmware(const DeviceInfo& record, uint32_t status, uint32_t data);
  // The copy firmware-status reports carry: the record's identity only.
  static DeviceInfo ReportRecord(const DeviceInfo& found);
  uint32_t WriteRetrying(uint32_t handle, uint32_t kind, const Chunk& chunk);
  uint32_t ReadRetrying(uint32_t handle, uint32_t kind, const Chunk& chunk);

  Clock& clock_;
  std::mutex init_mutex_;
  std::atomic<bool> initialized_{false};
  std::unique_ptr<hid::Platform> platform_;  // outlives hid_
  std::unique_ptr<HIDLib> hid_;
  std::unique_ptr<ZELCmdLib> zel_;  // goes before hid_
  HeadsetLibraryFactory headset_factory_;
  std::unique_ptr<HeadsetLibrary> headset_;  // goes before hid_
  std::unique_ptr<ISPLib> isp_;     // likewise

  std::mutex stopper_mutex_;
  std::function<void(uint32_t)> stop_sequences_;

  std::mutex slots_mutex_;
  DeviceLibCallback connection_callback_ = nullptr;  // the last kind 0 registered here
  CallbackSlot<DeviceLibCallback> firmware_callback_;
  CallbackSlot<DeviceLibCallback> command_binding_callback_;
};

}  // namespace devicelib

#endif  // ZEL_DEVICELIB_SHARE_SRC_DEVICE_LIB_H_

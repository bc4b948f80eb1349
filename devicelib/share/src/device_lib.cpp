#include "devicelib/share/src/device_lib.h"

#include "devicelib/share/src/log.h"

namespace devicelib {

class DeviceLib::Dispatcher final : public ChunkRunner {
 public:
  Dispatcher(DeviceLib& lib, uint32_t handle, uint32_t protocol) : lib_(lib), handle_(handle), protocol_(protocol) {}
  uint32_t Run(const Chunk& chunk) override { return lib_.RunChunk(handle_, protocol_, chunk); }

 private:
  DeviceLib& lib_;
  uint32_t handle_;
  uint32_t protocol_;
};

DeviceLib::DeviceLib(Clock& clock) : clock_(clock) {}

DeviceLib::~DeviceLib() {
  hid_.reset();
  platform_.reset();
}

uint32_t DeviceLib::Initialize(std::unique_ptr<hid::Platform> platform) {
  std::lock_guard<std::mutex> hold(init_mutex_);
  if (initialized_.load()) return 0;
  WatchProcessExit();
  if (platform) {
    platform_ = std::move(platform);
    auto hid = std::make_unique<HIDLib>(*platform_, clock_);
    hid->Initialize();  // a refusal is logged; the layer then finds nothing
    hid_ = std::move(hid);
  }
  initialized_.store(true);
  return 0;
}

uint32_t DeviceLib::GetDevices(DeviceInfo** list) {
  if (list == nullptr) return 0;
  *list = initialized_.load() && hid_ ? hid_->GetDevices() : nullptr;
  return 0;
}

uint32_t DeviceLib::FreeDevices(DeviceInfo* list) {
  HIDLib::FreeDevices(list);
  return 0;
}

uint32_t DeviceLib::Read(uint32_t handle, uint32_t protocol, uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr) return length == 0 ? 0 : DEVICELIB_ERR_CHUNK_OVERRUN;
  Dispatcher dispatcher(*this, handle, protocol);
  return WalkMarked(dispatcher, clock_, buffer, length, true);
}

uint32_t DeviceLib::Write(uint32_t handle, uint32_t protocol, uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr) return length == 0 ? 0 : DEVICELIB_ERR_CHUNK_OVERRUN;
  Dispatcher dispatcher(*this, handle, protocol);
  return WalkMarked(dispatcher, clock_, buffer, length, false);
}

uint32_t DeviceLib::SendCommand(uint32_t handle, uint32_t protocol, uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr) return length == 0 ? 0 : DEVICELIB_ERR_CHUNK_OVERRUN;
  Dispatcher dispatcher(*this, handle, protocol);
  return WalkAsGiven(dispatcher, clock_, buffer, length);
}

uint32_t DeviceLib::SetCallback(uint32_t kind, DeviceLibCallback callback) {
  HIDLib* hid = initialized_.load() ? hid_.get() : nullptr;
  switch (kind) {
    case 0: {
      if (hid == nullptr) return DEVICELIB_ERR_NO_HID_LIBRARY;
      WatchProcessExit();
      std::lock_guard<std::mutex> hold(slots_mutex_);
      if (connection_callback_ != nullptr) hid->UnregisterConnectionCallback(connection_callback_);
      connection_callback_ = callback;
      if (callback != nullptr) hid->RegisterConnectionCallback(callback);
      return 0;
    }
    case 1:
    case 2:
      firmware_callback_.store(callback);
      return 0;
    case 3:
    case 4:
      // The input and command-interface managers are not built yet; the
      // listener is accepted and receives nothing.
      if (hid == nullptr) return DEVICELIB_ERR_NO_HID_LIBRARY;
      return 0;
    case 5:
      command_binding_callback_.store(callback);
      return 0;
    default:
      return 0;
  }
}

uint32_t DeviceLib::RunChunk(uint32_t handle, uint32_t protocol, const Chunk& chunk) {
  switch (protocol) {
    case kProtocolHid:
      return HandleHid(handle, chunk);
    case kProtocolHeadset:
      return DEVICELIB_ERR_NO_HEADSET_LIBRARY;
    case kProtocolDriver:
      return DEVICELIB_ERR_NO_DRIVER_CLIENT;
    case kProtocolSurround:
      return HandleSurround(handle, chunk);
    default:
      return 0;  // no handler: skipped
  }
}

namespace {

// Up to five attempts, each failed one followed by a 250 ms pause; stops at
// the first success. An empty report cannot be sent at all: one attempt
// answers its code.
template <typename Attempt>
uint32_t WithAttempts(Clock& clock, uint32_t size, Attempt attempt) {
  if (size == 0) return attempt();
  uint32_t result = 0;
  for (int made = 0; made < kReportAttempts; ++made) {
    result = attempt();
    if (result == 0) return 0;
    clock.SleepMillis(kAttemptPauseMillis);
  }
  return result;
}

}  // namespace

uint32_t DeviceLib::WriteRetrying(uint32_t handle, uint32_t kind, const Chunk& chunk) {
  return WithAttempts(clock_, chunk.size, [&] { return hid_->Write(handle, kind, chunk.data, chunk.size); });
}

uint32_t DeviceLib::ReadRetrying(uint32_t handle, uint32_t kind, const Chunk& chunk) {
  return WithAttempts(clock_, chunk.size, [&] { return hid_->Read(handle, kind, chunk.data, chunk.size); });
}

uint32_t DeviceLib::HandleHid(uint32_t handle, const Chunk& chunk) {
  HIDLib* hid = initialized_.load() ? hid_.get() : nullptr;
  if (hid == nullptr) return DEVICELIB_ERR_NO_HID_LIBRARY;
  uint32_t type = chunk.type & ~kReadBit;
  bool read = (chunk.type & kReadBit) != 0;
  switch (type) {
    case kChunkHidIo:
      if (!read) return WriteRetrying(handle, kReportOutput, chunk);
      if (chunk.size == 0) return hid->AtomicWriteRead(handle, kReportOutput, chunk.data, 0);
      return hid->AtomicWriteRead(handle, kReportOutput, chunk.data, chunk.size, kAtomicRetries);
    case kChunkHidFeature:
    case kChunkHidIoNow: {
      uint32_t kind = type == kChunkHidFeature ? kReportFeature : kReportNow;
      uint32_t written = WriteRetrying(handle, kind, chunk);
      if (!read || written != 0) return written;
      return ReadRetrying(handle, kind, chunk);
    }
    case kChunkHidReadOnly:
      return read ? ReadRetrying(handle, kReportInputOnly, chunk) : 0;
    case kChunkHidFeatureReadOnly:
      return read ? ReadRetrying(handle, kReportFeatureOnly, chunk) : 0;
    case kChunkHidConfig: {
      if (chunk.size != 4) return DEVICELIB_ERR_BAD_CONFIG_CHUNK;
      DeviceConfig config{LoadU32(chunk.data)};
      hid->ConfigureDevice(handle, &config);
      return 0;
    }
    case kChunkRestart:
      hid->RestartDevice(handle);
      return 0;
    default:
      return DEVICELIB_ERR_UNHANDLED_CHUNK;
  }
}

uint32_t DeviceLib::HandleSurround(uint32_t handle, const Chunk& chunk) {
  // The headphone virtual-surround interface has no effect on this platform:
  // a known device and a known chunk type answer 0.
  HIDLib* hid = initialized_.load() ? hid_.get() : nullptr;
  if (hid == nullptr || !hid->FindByHandle(handle)) return DEVICELIB_ERR_NO_SUCH_DEVICE;
  if (chunk.type == kChunkSurroundMode || chunk.type == kChunkSurroundOnOff) return 0;
  return DEVICELIB_ERR_UNHANDLED_CHUNK;
}

}  // namespace devicelib

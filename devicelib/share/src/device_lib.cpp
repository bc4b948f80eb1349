/*
 * Routes calls of the library to its layers: HID, headset, driver client and in-system
 * programming. Read, Write and SendCommand walk a chunk buffer, and a small runner passes each
 * chunk with its handle and protocol to RunChunk, which picks the handler. Initialize builds the
 * layers and sets the flag that most paths test before they use the HID or headset layer. Firmware
 * chunks take a longer path: stop the device's sequences, report the start, flash with progress
 * reports, then report the end. A nonzero answer from a handler ends the walk.
 */
#include "devicelib/share/src/device_lib.h"

#include <algorithm>
#include <cstring>

#include "devicelib/share/src/log.h"

namespace devicelib {

// Carries the handle and protocol of one call through the chunk walk, which knows neither. It
// keeps a reference to the library and lives on the stack of that call.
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

// Destroys users before what they use: the headset, programming and driver layers were given the
// HID layer, which in turn was given the platform.
DeviceLib::~DeviceLib() {
  headset_.reset();
  isp_.reset();
  zel_.reset();
  hid_.reset();
  platform_.reset();
}

// Builds the layers once, under the mutex. A later call answers 0 and drops the objects it was
// given. Without a platform there is no HID, headset or programming layer, and without a port
// there is no driver client; the handlers then answer their own error codes.
uint32_t DeviceLib::Initialize(std::unique_ptr<hid::Platform> platform, std::unique_ptr<driver::DriverPort> port,
                              std::unique_ptr<isp::IspPort> isp_port) {
  std::lock_guard<std::mutex> hold(init_mutex_);
  if (initialized_.load()) return 0;
  WatchProcessExit();
  if (platform) {
    platform_ = std::move(platform);
    auto hid = std::make_unique<HIDLib>(*platform_, clock_);
    hid->Initialize();  // a refusal is logged; the layer then finds nothing
    hid_ = std::move(hid);
    if (headset_factory_) headset_ = headset_factory_(*hid_, clock_);
    isp_ = std::make_unique<ISPLib>(hid_.get(), std::move(isp_port));
  }
  if (port) {
    zel_ = std::make_unique<ZELCmdLib>(std::move(port), hid_.get(), command_binding_callback_);
    zel_->Initialize();
  }
  // Set last, so that a thread which sees the flag also sees the finished pointers without taking
  // the mutex.
  initialized_.store(true);
  return 0;
}

// Shuts the client down but keeps the object, so a later driver chunk still reaches it instead of
// answering DEVICELIB_ERR_NO_DRIVER_CLIENT.
void DeviceLib::ShutdownDriverClient() {
  std::lock_guard<std::mutex> hold(init_mutex_);
  if (zel_) zel_->Shutdown();
}

// Answers 0 in every case; a caller learns that there is nothing from the null list, which it also
// gets before Initialize.
uint32_t DeviceLib::GetDevices(DeviceInfo** list) {
  if (list == nullptr) return 0;
  *list = initialized_.load() && hid_ ? hid_->GetDevices() : nullptr;
  return 0;
}

// Works through a static function, so a list can be freed whatever state the library is in.
uint32_t DeviceLib::FreeDevices(DeviceInfo* list) {
  HIDLib::FreeDevices(list);
  return 0;
}

// A null buffer is accepted as an empty stream when the length is 0, and is an overrun otherwise.
// The walk sets the read bit in the caller's buffer, so the type words are changed when this
// returns.
uint32_t DeviceLib::Read(uint32_t handle, uint32_t protocol, uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr) return length == 0 ? 0 : DEVICELIB_ERR_CHUNK_OVERRUN;
  Dispatcher dispatcher(*this, handle, protocol);
  return WalkMarked(dispatcher, clock_, buffer, length, true);
}

// Same walk as Read with the read bit cleared instead, so a buffer that went through Read can be
// passed here as it is.
uint32_t DeviceLib::Write(uint32_t handle, uint32_t protocol, uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr) return length == 0 ? 0 : DEVICELIB_ERR_CHUNK_OVERRUN;
  Dispatcher dispatcher(*this, handle, protocol);
  return WalkMarked(dispatcher, clock_, buffer, length, false);
}

// Leaves the read bits alone, so one stream can mix reads and writes.
uint32_t DeviceLib::SendCommand(uint32_t handle, uint32_t protocol, uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr) return length == 0 ? 0 : DEVICELIB_ERR_CHUNK_OVERRUN;
  Dispatcher dispatcher(*this, handle, protocol);
  return WalkAsGiven(dispatcher, clock_, buffer, length);
}

// Kinds 0, 3 and 4 live in the HID layer and fail until it exists. Kinds 1, 2 and 5 are slots of
// this object and can be set before Initialize. An unknown kind is ignored with 0.
uint32_t DeviceLib::SetCallback(uint32_t kind, DeviceLibCallback callback) {
  HIDLib* hid = initialized_.load() ? hid_.get() : nullptr;
  switch (kind) {
    case 0: {
      if (hid == nullptr) return DEVICELIB_ERR_NO_HID_LIBRARY;
      WatchProcessExit();
      // Held across the swap, so two callers cannot both take the same old callback for the
      // current one and leave an extra one registered. A null callback just unregisters the old
      // one.
      std::lock_guard<std::mutex> hold(slots_mutex_);
      if (connection_callback_ != nullptr) hid->UnregisterConnectionCallback(connection_callback_);
      connection_callback_ = callback;
      if (callback != nullptr) hid->RegisterConnectionCallback(callback);
      return 0;
    }
    case 1:
    case 2:
      // Both kinds share this slot, so setting one replaces the other.
      firmware_callback_.Set(callback);
      return 0;
    case 3:
      if (hid == nullptr) return DEVICELIB_ERR_NO_HID_LIBRARY;
      hid->SetInputCallback(callback);
      return 0;
    case 4:
      if (hid == nullptr) return DEVICELIB_ERR_NO_HID_LIBRARY;
      hid->SetCmdInterfaceCallback(callback);
      return 0;
    case 5:
      command_binding_callback_.Set(callback);
      return 0;
    default:
      return 0;
  }
}

// Picks the handler by protocol. An unknown protocol answers 0 for every chunk, so the walk still
// runs to the end and still honours pauses.
uint32_t DeviceLib::RunChunk(uint32_t handle, uint32_t protocol, const Chunk& chunk) {
  switch (protocol) {
    case kProtocolHid:
      return HandleHid(handle, chunk);
    case kProtocolHeadset:
      return HandleHeadset(handle, chunk);
    case kProtocolDriver:
      return HandleDriver(handle, chunk);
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
    // The pause also follows the last failure: success on the third attempt costs 500 ms, five
    // failures 1250 ms. The code returned is that of the last attempt.
    clock.SleepMillis(kAttemptPauseMillis);
  }
  return result;
}

}  // namespace

// Uses hid_ unchecked, as ReadRetrying does; HandleHid tests it before calling either.
uint32_t DeviceLib::WriteRetrying(uint32_t handle, uint32_t kind, const Chunk& chunk) {
  return WithAttempts(clock_, chunk.size, [&] { return hid_->Write(handle, kind, chunk.data, chunk.size); });
}

uint32_t DeviceLib::ReadRetrying(uint32_t handle, uint32_t kind, const Chunk& chunk) {
  return WithAttempts(clock_, chunk.size, [&] { return hid_->Read(handle, kind, chunk.data, chunk.size); });
}

// Separates the read bit from the type and lets both choose the transfer. Replies overwrite the
// chunk's data in the caller's buffer.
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
      // The chunk's data goes out first even for a read, as the request; the reply is then read
      // into the same bytes. If the write fails, the read is skipped and the data is left for the
      // caller as it was sent.
      uint32_t written = WriteRetrying(handle, kind, chunk);
      if (!read || written != 0) return written;
      return ReadRetrying(handle, kind, chunk);
    }
    case kChunkHidReadOnly:
      // A write of a read-only type does nothing and answers 0, so the walk goes on.
      return read ? ReadRetrying(handle, kReportInputOnly, chunk) : 0;
    case kChunkHidFeatureReadOnly:
      return read ? ReadRetrying(handle, kReportFeatureOnly, chunk) : 0;
    case kChunkHidConfig: {
      // LoadU32 below reads four bytes, so a shorter chunk must not get past this test.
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
  // Compares the whole type word, read bit included.
  if (chunk.type == kChunkSurroundMode || chunk.type == kChunkSurroundOnOff) return 0;
  return DEVICELIB_ERR_UNHANDLED_CHUNK;
}

uint32_t DeviceLib::DriverCommand(uint32_t handle, const Chunk& chunk) {
  // {selector, n, n scalars, unused word, structure length, structure}: every
  // part inside the chunk, else nothing is called.
  uint64_t size = chunk.size;
  if (size < 8) return DEVICELIB_ERR_CHUNK_OVERRUN;
  uint32_t selector = LoadU32(chunk.data);
  uint32_t count = LoadU32(chunk.data + 4);
  // Bounds the count before it sizes anything: the scalars go into a fixed array of this many
  // entries.
  if (count > kMaxDriverScalars) return DEVICELIB_ERR_CHUNK_OVERRUN;
  // With two scalars they take offsets 8 to 15, the unused word is at 16, the length at 20 and the
  // structure at 24. A chunk without a structure must therefore still hold 24 bytes.
  uint64_t structure_at = 8 + 4ull * count + 8;
  if (structure_at > size) return DEVICELIB_ERR_CHUNK_OVERRUN;
  uint64_t structure_size = LoadU32(chunk.data + structure_at - 4);
  // Summed in 64 bits, so a length near 2^32 cannot wrap and pass.
  if (structure_at + structure_size > size) return DEVICELIB_ERR_CHUNK_OVERRUN;
  uint32_t scalars[kMaxDriverScalars];
  for (uint32_t i = 0; i < count; ++i) scalars[i] = LoadU32(chunk.data + 8 + 4 * i);
  zel_->CallDriverMethod(handle, selector, scalars, count, structure_size ? chunk.data + structure_at : nullptr,
                         structure_size);
  return 0;
}

// Report sizes, version and the next pointer stay zero, so a callback never receives a link into
// the device list.
DeviceInfo DeviceLib::ReportRecord(const DeviceInfo& found) {
  DeviceInfo record{};
  std::memcpy(record._product_name, found._product_name, sizeof(record._product_name));
  record._handle = found._handle;
  record._pid = found._pid;
  record._vid = found._vid;
  record._usage = found._usage;
  record._usagePage = found._usagePage;
  return record;
}

// The callback gets a mutable pointer, so it is given a fresh copy and cannot alter the record
// used for later reports. Both arguments are locals of this call: a callback that needs them later
// must copy them. Nothing is reported once the process is exiting.
void DeviceLib::ReportFirmware(const DeviceInfo& record, uint32_t status, uint32_t data) {
  if (ProcessExiting()) return;
  DeviceInfo copy = record;
  FirmwareFlashingContext context{status, data};
  firmware_callback_.Call(&copy, static_cast<void*>(&context));
}

// The same mutex is held while a stopper runs, so replacing it waits for a stop in progress. A
// stopper must not call this itself, since the mutex is not recursive.
void DeviceLib::SetSequenceStopper(std::function<void(uint32_t)> stopper) {
  std::lock_guard<std::mutex> hold(stopper_mutex_);
  stop_sequences_ = std::move(stopper);
}

// Hands the image to the layer that handles its type. The programming layer is tested here because
// it exists only with a platform; the driver client was already tested by HandleDriver.
uint32_t DeviceLib::Flash(uint32_t handle, const Chunk& chunk, FirmwareProgress progress) {
  switch (chunk.type) {
    case kChunkFirmware:
      return zel_->FlashFirmware(handle, chunk, std::move(progress));
    case kChunkFirmwareHuge:
      return zel_->FlashHugeFirmware(handle, chunk, std::move(progress));
    case kChunkFirmwareLegacy:
      return zel_->FlashFirmwareLegacy(handle, chunk, std::move(progress));
    case kChunkFirmwareExtended:
      return zel_->FlashFirmwareExtended(handle, chunk, std::move(progress));
    case kChunkFirmwareGeneric:
      return zel_->FlashFirmwareGeneric(handle, chunk, std::move(progress));
    case kChunkFirmwareHoltek:
      if (!isp_) return DEVICELIB_ERR_NO_HID_LIBRARY;
      return isp_->UpdateFirmware(handle, chunk, std::move(progress));
    default:
      Logf(LogLevel::kError, "firmware chunks of type {} are not supported by this build of the library", chunk.type);
      return DEVICELIB_ERR_FIRMWARE_FAILED;
  }
}

// Runs one update from start to end. An unknown handle is refused before any report, and each
// started update sends exactly one closing report, finished or failed.
uint32_t DeviceLib::Firmware(uint32_t handle, const Chunk& chunk) {
  std::optional<DeviceInfo> found = hid_ ? hid_->GetDeviceInfo(handle) : std::nullopt;
  if (!found) return DEVICELIB_ERR_NO_SUCH_DEVICE;
  {
    std::lock_guard<std::mutex> hold(stopper_mutex_);
    // Called before the first report and before the flash, so the stopper has returned by the time
    // the update begins.
    if (stop_sequences_) stop_sequences_(handle);
  }
  // Each chunk reports with its own copy of the record, so two updates
  // running at once never report with each other's device. The reports
  // carry only the record's identity.
  DeviceInfo record = ReportRecord(*found);
  ReportFirmware(record, DEVICELIB_FWSTATUS_STARTED, 0);
  uint32_t code =
      Flash(handle, chunk, [&](uint32_t percent) { ReportFirmware(record, DEVICELIB_FWSTATUS_PROGRESS, percent); });
  if (code == 0) {
    ReportFirmware(record, DEVICELIB_FWSTATUS_FINISHED, 0);
    return 0;
  }
  // The callback sees the detailed code, while the caller gets one of two: file trouble or a
  // failed update.
  ReportFirmware(record, DEVICELIB_FWSTATUS_FAILED, code);
  return code == DEVICELIB_ERR_OPEN ? DEVICELIB_ERR_FIRMWARE_FILE : DEVICELIB_ERR_FIRMWARE_FAILED;
}

// Checks the size of each chunk before reading its fields, then passes them to the driver client.
// Most branches answer 0 once the chunk is long enough; the driver command and firmware branches
// answer with a code of their own.
uint32_t DeviceLib::HandleDriver(uint32_t handle, const Chunk& chunk) {
  if (!zel_) return DEVICELIB_ERR_NO_DRIVER_CLIENT;
  // Read chunks (whole type word above 32) and unknown types do nothing.
  uint32_t type = chunk.type;
  // Does no bounds check of its own, so the short_of test has to come first in each branch.
  auto word = [&](uint32_t offset) { return LoadU32(chunk.data + offset); };
  // Every chunk that carries data must hold what its type reads.
  auto short_of = [&](uint32_t needed) { return chunk.size < needed; };
  switch (type) {
    case kChunkDriverCommand:
      return DriverCommand(handle, chunk);
    case kChunkFirmware:
    case kChunkFirmwareLegacy:
    case kChunkFirmwareExtended:
    case kChunkFirmwareHuge:
    case kChunkFirmwareHoltek:
    case kChunkFirmwareGeneric:
      return Firmware(handle, chunk);
    case kChunkAddMacro:
    case kChunkPlayMacro: {
      if (short_of(12)) return DEVICELIB_ERR_CHUNK_OVERRUN;
      // Limits the step count in the caller's buffer, ahead of the copy, so the record carries the
      // limited value.
      if (word(8) > kMacroMaxSteps) StoreU32(chunk.data + 8, kMacroMaxSteps);
      uint8_t record[kMacroRecordSize] = {};
      // A short chunk leaves the rest of the record zero and a long one is cut, so the client
      // always gets a record of full size.
      std::memcpy(record, chunk.data, std::min<size_t>(chunk.size, kMacroRecordSize));
      if (type == kChunkAddMacro) {
        zel_->AddMacro(handle, record);
      } else {
        zel_->PlayMacro(handle, record);
      }
      return 0;
    }
    case kChunkClearMacros:
      zel_->ClearMacros(handle);
      return 0;
    case kChunkMouseAccelDecel:
      // Two words, then single bytes at offsets 8 and 9.
      if (short_of(10)) return DEVICELIB_ERR_CHUNK_OVERRUN;
      zel_->SetMouseAccelDecel(handle, word(0), word(4), chunk.data[8] != 0, chunk.data[9]);
      return 0;
    case kChunkMouseSmoothing:
      if (short_of(8)) return DEVICELIB_ERR_CHUNK_OVERRUN;
      zel_->SetMouseSmoothing(handle, word(0), word(4));
      return 0;
    case kChunkCpiValues:
    case kChunkActiveCpi:
    case kChunkCpiToggleMask:
      if (short_of(4)) return DEVICELIB_ERR_CHUNK_OVERRUN;
      if (type == kChunkCpiValues) zel_->SetMouseCPILevels(handle, word(0));
      if (type == kChunkActiveCpi) zel_->SetMouseActiveCPI(handle, word(0));
      if (type == kChunkCpiToggleMask) zel_->SetMouseCPIToggleButtonMask(handle, word(0));
      return 0;
    case kChunkAddCommand:
      if (short_of(12)) return DEVICELIB_ERR_CHUNK_OVERRUN;
      zel_->AddZELCommand(handle, chunk.data, word(8));
      return 0;
    case kChunkRestoreDefaults:
      // Takes no handle, so the call is not limited to the device the chunk was addressed to.
      zel_->RestoreDriverDefaults();
      return 0;
    default:
      return 0;  // clear command bindings, game-pad settings, reads, others
  }
}

namespace {

// Chunk types of the headset protocol.
constexpr uint32_t kChunkHeadsetImage = 4;
constexpr uint32_t kChunkHeadsetCommand = 6;
constexpr uint32_t kChunkHeadsetPatch = 22;

}  // namespace

// Sends raw commands straight on and treats the two firmware types as an update with reports.
// Other types answer 0 and the walk goes on, unlike in HandleHid, where they are an error.
uint32_t DeviceLib::HandleHeadset(uint32_t handle, const Chunk& chunk) {
  HeadsetLibrary* headset = initialized_.load() ? headset_.get() : nullptr;
  if (headset == nullptr) return DEVICELIB_ERR_NO_HEADSET_LIBRARY;
  // Needs no test of hid_: the headset layer is created only after the HID layer it uses.
  std::optional<DeviceInfo> found = hid_->GetDeviceInfo(handle);
  if (!found) return DEVICELIB_ERR_NO_SUCH_DEVICE;
  uint32_t type = chunk.type & ~kReadBit;
  if (type == kChunkHeadsetCommand) return headset->SendCommand(handle, chunk.data, chunk.size);
  if (type != kChunkHeadsetImage && type != kChunkHeadsetPatch) return 0;
  // Only a firmware chunk stops the device's sequences: a raw command may
  // come from one of them, which cannot stop itself.
  {
    std::lock_guard<std::mutex> hold(stopper_mutex_);
    if (stop_sequences_) stop_sequences_(handle);
  }
  DeviceInfo record = ReportRecord(*found);
  // The path is the chunk's bytes up to the first zero, unchanged.
  const uint8_t* end = std::find(chunk.data, chunk.data + chunk.size, 0);
  // If there is no zero byte, the whole chunk is the path; the size bounds the search.
  std::string path(reinterpret_cast<const char*>(chunk.data), static_cast<size_t>(end - chunk.data));
  ReportFirmware(record, DEVICELIB_FWSTATUS_STARTED, 0);
  FirmwareProgress progress = [&](uint32_t percent) { ReportFirmware(record, DEVICELIB_FWSTATUS_PROGRESS, percent); };
  // The read bit, dropped from `type` above, decides here: set, the file is verified against the
  // device; clear, it is flashed. Both send the same kinds of report.
  uint32_t code = (chunk.type & kReadBit) != 0 ? headset->VerifyFirmware(handle, path, progress, type)
                                                : headset->FlashFirmware(handle, path, progress, type);
  if (code == 0) {
    ReportFirmware(record, DEVICELIB_FWSTATUS_FINISHED, 0);
    return 0;
  }
  ReportFirmware(record, DEVICELIB_FWSTATUS_FAILED, code);
  // These two codes tell the caller what to correct and pass unchanged; the others become one
  // general failure, with the detail left to the report.
  if (code == DEVICELIB_ERR_NO_SUCH_DEVICE || code == DEVICELIB_ERR_FIRMWARE_FILE) return code;
  return DEVICELIB_ERR_FIRMWARE_FAILED;
}

}  // namespace devicelib

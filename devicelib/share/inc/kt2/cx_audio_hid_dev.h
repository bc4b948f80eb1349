// Headset audio chips reached through the headset's HID interface: their
// EEPROM, registers and further memories (table-driven, one request report
// and one reply report per chunk), EEPROM strings, versions and serial
// numbers, and the chip families: 2070x (with an I2C tunnel), 2077x
// (configured by its firmware version) and 20805 (a command mailbox in front
// of a SPI flash).
//
// Every operation answers a status (below, 0 for success). A chip object
// is used by one caller at a time (the headset library holds its lock around
// every use); only the reference count is atomic.
#ifndef ZEL_DEVICELIB_SHARE_INC_KT2_CX_AUDIO_HID_DEV_H_
#define ZEL_DEVICELIB_SHARE_INC_KT2_CX_AUDIO_HID_DEV_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devicelib {
class HIDLib;
class Clock;
}  // namespace devicelib

namespace devicelib::kt2 {

// Statuses of the chip operations and the patchers (0 for success).
inline constexpr uint32_t kCxOk = 0;
inline constexpr uint32_t kCxStopped = 1;
inline constexpr uint32_t kCxNotAvailable = 2;
inline constexpr uint32_t kCxNoMemory = 4;
inline constexpr uint32_t kCxNotSupported = 5;
inline constexpr uint32_t kCxNoOutput = 6;
inline constexpr uint32_t kCxUnknownType = 9;
inline constexpr uint32_t kCxNotAllowed = 10;
inline constexpr uint32_t kCxBadArgument = 11;
inline constexpr uint32_t kCxBadMemoryType = 12;
inline constexpr uint32_t kCxAccessDenied = 13;
inline constexpr uint32_t kCxAddressRange = 14;
inline constexpr uint32_t kCxNullPointer = 15;
inline constexpr uint32_t kCxZeroLength = 16;
inline constexpr uint32_t kCxBufferTooSmall = 17;
inline constexpr uint32_t kCxBadRegister = 18;
inline constexpr uint32_t kCxValueTooWide = 19;
inline constexpr uint32_t kCxReadFailed = 20;
inline constexpr uint32_t kCxWriteFailed = 21;
inline constexpr uint32_t kCxFileOpen = 22;
inline constexpr uint32_t kCxFileRead = 23;
inline constexpr uint32_t kCxFileClose = 25;
inline constexpr uint32_t kCxMalformed = 26;
inline constexpr uint32_t kCxTooBig = 27;
inline constexpr uint32_t kCxOldSilicon = 29;
inline constexpr uint32_t kCxLayoutMismatch = 30;
inline constexpr uint32_t kCxVerifyFailed = 31;
inline constexpr uint32_t kCxSerialUnsupported = 33;
inline constexpr uint32_t kCxNoSerial = 34;
inline constexpr uint32_t kCxSerialTooLong = 36;
inline constexpr uint32_t kCxSerialTooShort = 37;
inline constexpr uint32_t kCxNoSerialAddress = 38;
inline constexpr uint32_t kCxBadSerial = 39;
inline constexpr uint32_t kCxNotWritable = 40;
inline constexpr uint32_t kCxCommandFailed = 42;
inline constexpr uint32_t kCxNoUpgradePath = 44;
inline constexpr uint32_t kCxNoImageHeader = 45;

// Device types.
enum CxDevType : int32_t {
  kCxTypeCat = 0,    // one-byte EEPROM transfers, read-back and checksum
  kCxTypeChan = 1,   // 2070x
  kCxTypeCatp = 2,   // 2077x
  kCxTypeTiki = 3,
  kCxTypeCape = 4,   // 20805: memories behind the mailbox
  kCxTypeUnknown = -1,
};

// Memory types.
enum CxMemType : uint32_t { kCxMemEeprom = 0, kCxMemRegisters = 1, kCxMem2 = 2, kCxMem3 = 3, kCxMem4 = 4 };

// Access bits of a memory row.
inline constexpr uint32_t kCxReadable = 1;
inline constexpr uint32_t kCxWritable = 2;
inline constexpr uint32_t kCxPaged = 4;

// How one memory of one chip type is addressed.
struct CxMemoryInfo {
  uint32_t access;
  uint32_t start_min;
  uint32_t start_max;
  uint32_t size;
  uint32_t end_max;
  uint8_t request_id;
  uint8_t reply_id;
  uint32_t per_report;  // data bytes carried per report
  uint32_t request_at;  // offset of the data in the request
  uint32_t reply_at;    // offset of the data in the reply
};
using CxMemoryTable = std::array<CxMemoryInfo, 5>;

// Addressing flags of a device type.
inline constexpr uint32_t kCxModeMask = 0x0F;
inline constexpr uint32_t kCxReadBack = 0x10;
inline constexpr uint32_t kCxChecksum = 0x20;

struct CxDeviceTypeInfo {
  int32_t type;
  const wchar_t* name;
  uint32_t flags;
  const CxMemoryTable* memory;  // null: none
  uint8_t write_bit;
  uint8_t type3_bit;
  uint8_t type0_bit;
};

// The table row of a device type (null above 4 or below 0).
const CxDeviceTypeInfo* DeviceTypeInfo(int32_t type);

// Property slots this system reads.
enum CxProperty : uint32_t {
  kPropDescriptionPointer = 0,
  kPropOldSiliconCleared = 12,
  kPropPatchCodeEnd = 18,
  kPropEepromSizeRegister = 19,
  kPropPatchVersionRegister = 20,
  kPropFirmwareVersionRegister = 21,
  kPropConfigVersionRegister = 22,
  kPropOldSilicon = 31,
  kPropEepromPresent = 32,
  kPropEepromHeaderValid = 33,
  kPropEepromSizeAgrees = 34,
  kPropPatchPresent = 35,
};
inline constexpr uint32_t kCxPropertyCount = 36;

// The table value of a property of a device type (-1 when out of range).
int32_t GetDeviceProperty(int32_t type, uint32_t property);

// Operation feedback of a memory run and of the patchers. The caller sets
// `record_size`; a caller's record is filled up to the smaller of that and
// this structure's size.
struct MemopFeedback {
  uint32_t record_size;
  uint32_t operation;
  uint32_t memory_type;
  uint32_t requested;
  uint32_t done;
  uint32_t remaining;
  uint32_t mismatches;
  uint32_t excused;
  uint32_t last_chunk;
  uint32_t mismatches2;
  uint32_t excused2;
  uint32_t first_address;
  uint32_t last_address;
  uint32_t verified;
  uint8_t data[60];
  struct Comparison {
    uint32_t mismatch;
    uint32_t address;
    uint8_t expected;
    uint8_t actual;
  } compared[60];
  struct Difference {
    uint32_t address;
    uint8_t expected;
    uint8_t actual;
  } differences[60];
};
static_assert(sizeof(MemopFeedback) == 1316);

// Copies `local` into a caller's record up to the size the record declares.
void CopyFeedback(MemopFeedback* out, const MemopFeedback& local);

struct HidDevVersion {
  uint32_t v[4];
};

// A device description kept by a chip object.
struct HidDevInfo {
  std::string path;
  uint32_t usage_page = 0;
  uint32_t usage = 0;
  uint16_t id1 = 0;  // the identifiers a patch file's custom numbers must match
  uint16_t id2 = 0;
};

// Callback of memory runs and patchers: (context, bytes done, feedback);
// non-zero stops the run with kCxStopped.
using CxCallback = uint32_t (*)(void* context, uint32_t progress, const MemopFeedback* feedback);

// The EEPROM custom information: 26 bytes at EEPROM address 32.
inline constexpr uint32_t kCustomInfoAddress = 32;
inline constexpr uint32_t kCustomInfoSize = 26;
struct EepromCustomInfo {
  uint8_t bytes[kCustomInfoSize];
  uint16_t serial_address;
};

// Utility functions.
uint32_t CheckAndZeroBuffer(void* buffer, size_t length, size_t minimum);
void DeviceCopyString(char* buffer, size_t size, std::string_view text);
uint32_t EepromSizeCode2Bytes(uint32_t code);
uint32_t EepromSizeBytes2Code(uint32_t bytes);
bool IsValidSerialNumberAscii(const char* text, size_t length);
bool IsValidSerialNumberUnicode(const uint32_t* text, size_t length);
inline bool IsWcharAsciiCode(uint32_t character) { return character < 256; }

class S37Reader;
struct S37FileInfo;

class CxAudioHidDevice {
 public:
  CxAudioHidDevice(HIDLib& hid, uint32_t handle);
  virtual ~CxAudioHidDevice();
  CxAudioHidDevice(const CxAudioHidDevice&) = delete;
  CxAudioHidDevice& operator=(const CxAudioHidDevice&) = delete;

  // Reference-counted, query-by-name surface.
  virtual CxAudioHidDevice* QueryInterface(std::string_view name);
  virtual uint32_t AddRef();
  virtual uint32_t Release();

  uint32_t DeviceGetInfo(uint32_t index, HidDevInfo* out) const;
  uint32_t DeviceGetInfo(HidDevInfo* out) const { return DeviceGetInfo(0, out); }
  uint32_t DeviceAddInfo(const HidDevInfo& info);
  uint32_t DeviceGetEepromCustomInfo(EepromCustomInfo* out) const;
  std::string DeviceGetDevicePath() const;
  virtual uint32_t DeviceReset() { return kCxNotSupported; }
  CxCallback SetPatchCallbackRoutine(void* context, CxCallback fn);
  CxCallback SetIOCallbackRoutine(void* context, CxCallback fn);

  virtual uint32_t EepromRead(uint32_t address, uint32_t count, uint8_t* data, uint32_t length,
                              MemopFeedback* feedback = nullptr);
  virtual uint32_t EepromWrite(uint32_t address, uint32_t count, const uint8_t* data, uint32_t length,
                               MemopFeedback* feedback = nullptr);
  virtual int64_t EepromGetSize() const { return eeprom_size_; }
  uint32_t EepromPrepareForPatch() { return 0; }
  uint32_t EepromReadPointer(uint32_t address, uint16_t* pointer);
  uint32_t EepromReadUnicodeString(uint32_t address, uint32_t* buffer, size_t size);
  uint32_t EepromReadAsciiString(uint32_t address, char* buffer, size_t size);
  uint32_t EepromReadUnicodeStringViaPointer(uint32_t pointer_address, uint32_t* buffer, size_t size);
  uint32_t EepromWriteUnicodeStringViaPointer(uint32_t pointer_address, uint32_t string_address,
                                              std::u32string_view text);
  uint32_t EepromReadSerialNumber(uint32_t* buffer, size_t size);
  // `length` is the text's size in bytes with its terminating zero (4 bytes
  // per character); `s37_file` (may be empty) gives the string address.
  virtual uint32_t EepromWriteSerialNumber(const uint32_t* text, size_t length, const std::string& s37_file);

  uint32_t RegistersRead(uint32_t address, uint32_t count, uint8_t* data, uint32_t length,
                         MemopFeedback* feedback = nullptr);
  uint32_t RegistersWrite(uint32_t address, uint32_t count, const uint8_t* data, uint32_t length,
                          MemopFeedback* feedback = nullptr);
  uint32_t RegisterReadByte(uint32_t address, uint8_t* value);
  uint32_t RegisterWriteByte(uint32_t address, uint8_t value);
  uint32_t RegisterReadWord(uint32_t address, uint16_t* value);
  uint32_t RegisterWriteWord(uint32_t address, uint16_t value);
  uint32_t RegisterBitFieldOperation(uint32_t operation, uint32_t address, uint32_t size, uint32_t low, uint32_t high,
                                     uint32_t* value);
  uint32_t RegisterReadBitFieldInByte(uint32_t address, uint32_t low, uint32_t high, uint32_t* value);
  uint32_t RegisterWriteBitFieldInByte(uint32_t address, uint32_t low, uint32_t high, uint32_t value);
  uint32_t RegisterReadBit(uint32_t address, uint32_t bit, uint32_t* value);
  uint32_t RegisterWriteBit(uint32_t address, uint32_t bit, uint32_t value);
  uint32_t RegisterSetBit(uint32_t address, uint32_t bit) { return RegisterWriteBit(address, bit, 1); }
  uint32_t RegisterClearBit(uint32_t address, uint32_t bit) { return RegisterWriteBit(address, bit, 0); }

  uint32_t MemoryRead(uint32_t memtype, uint32_t flags, uint32_t address, uint32_t count, uint8_t* data,
                      uint32_t length, MemopFeedback* feedback = nullptr);
  uint32_t MemoryWrite(uint32_t memtype, uint32_t flags, uint32_t address, uint32_t count, const uint8_t* data,
                       uint32_t length, MemopFeedback* feedback = nullptr);
  uint32_t MemoryFill(uint32_t memtype, uint32_t address, uint32_t count, uint8_t value);
  // operation 0 read, 1 write; flags bit 4 verifies each written chunk,
  // bits 1-3 are the page of a paged memory.
  uint32_t MemoryOperation(uint32_t operation, uint32_t memtype, uint32_t flags, uint32_t address, uint32_t count,
                           uint8_t* data, uint32_t length, MemopFeedback* feedback);

  // S-record patch runs (the file path stays bytes up to open()).
  uint32_t MemoryPatch(uint32_t memtype, uint32_t flags, const std::string& path, const std::vector<std::string>* lines,
                       void* out);
  virtual uint32_t EepromPatch(uint32_t /*flags*/, const std::string& /*path*/, void* /*out*/) {
    return kCxNotSupported;
  }
  uint32_t MemoryPatchCheckFile(const std::string& path, S37FileInfo* info);

  uint32_t DeviceGetManufacturerString(char* buffer, size_t size);
  uint32_t DeviceGetProductString(char* buffer, size_t size);
  uint32_t DeviceGetSerialNumberString(char* buffer, size_t size);
  uint32_t DeviceGetIndexedString(uint32_t index, char* buffer, size_t size);
  uint32_t DeviceGetRomVersionString(char* buffer, size_t size) { return DeviceGetFirmwareVersionString(buffer, size); }
  uint32_t DeviceGetFirmwareVersionString(char* buffer, size_t size, bool plain = false);
  uint32_t DeviceGetPatchVersionString(char* buffer, size_t size);
  virtual uint32_t DeviceGetChipVersionString(char* buffer, size_t size);
  virtual uint32_t DeviceGetChipCodeString(char* buffer, size_t size);
  uint32_t DeviceGetDescriptionString(char* buffer, size_t size);
  uint32_t DeviceGetFirmwareVersion(HidDevVersion* out);
  uint32_t DeviceGetPatchVersion(uint8_t out[3]);
  virtual uint32_t DeviceGetChipVersion(uint32_t* out) {
    *out = 0;
    return 0;
  }
  virtual uint32_t DeviceGetChipCode(uint32_t* out) {
    *out = 0;
    return 0;
  }
  uint32_t DeviceGetConfigurationVersion(uint8_t* out);
  virtual bool IsMemoryWritable(uint32_t memtype) const;
  bool IsSoftwareResetSupported() const { return software_reset_; }
  int32_t PropertyGet(uint32_t property);
  int32_t PropertySet(uint32_t property, int32_t value);

  uint32_t WriteOutputReport(const uint8_t* buffer, size_t length, size_t* written);
  uint32_t ReadInputReport(uint8_t report_id, uint8_t* buffer, size_t length, size_t* read);
  uint32_t GetInputReport(uint8_t report_id, uint8_t* buffer, size_t length, size_t* read);

  uint32_t Initialize(int32_t devtype, uint32_t flags, const HidDevInfo& info);
  uint32_t AutoConfigure();
  uint32_t MutexAcquire() { return 0; }
  uint32_t MutexRelease() { return 0; }

  uint32_t handle() const { return handle_; }
  int32_t device_type() const { return devtype_; }
  const CxMemoryTable& memory_table() const { return memory_; }
  uint32_t output_report_size() const { return output_size_; }
  uint32_t input_report_size() const { return input_size_; }
  const EepromCustomInfo& custom_info() const { return custom_; }
  uint32_t CallPatchCallback(uint32_t progress, const MemopFeedback* feedback);
  // Takes the report sizes from the HID layer's record of the handle.
  void LoadReportSizes();

 protected:
  uint32_t ReadCustomInfo();

  HIDLib& hid_;
  uint32_t handle_;
  std::atomic<uint32_t> refs_{1};
  int32_t devtype_ = kCxTypeUnknown;
  std::vector<HidDevInfo> infos_;  // at most four
  uint32_t input_size_ = 64;
  uint32_t output_size_ = 64;
  CxDeviceTypeInfo type_info_{};
  bool has_memory_ = false;
  CxMemoryTable memory_{};
  std::array<int32_t, kCxPropertyCount> properties_{};
  int64_t eeprom_size_ = -1;
  uint8_t eeprom_header_[2] = {};
  EepromCustomInfo custom_{};
  CxCallback patch_callback_ = nullptr;
  CxCallback io_callback_ = nullptr;
  void* callback_context_ = nullptr;
  bool software_reset_ = false;
  bool patch_end_known_ = false;
};

class CxAudioHidDev2070x : public CxAudioHidDevice {
 public:
  // Created for one handle by the headset library (type 2 path) or by the
  // family's own constructor.
  CxAudioHidDev2070x(HIDLib& hid, uint32_t handle) : CxAudioHidDevice(hid, handle) {}
  CxAudioHidDev2070x(HIDLib& hid, uint32_t handle, int32_t devtype, uint32_t flags, const HidDevInfo& info);

  CxAudioHidDevice* QueryInterface(std::string_view name) override;
  uint32_t DeviceReset() override;
  uint32_t EepromPatch(uint32_t flags, const std::string& path, void* out) override;
  uint32_t DeviceGetChipVersionString(char* buffer, size_t size) override;
  uint32_t DeviceGetChipCodeString(char* buffer, size_t size) override;
  uint32_t DeviceGetChipVersion(uint32_t* out) override;
  uint32_t DeviceGetChipCode(uint32_t* out) override;

  uint32_t I2CTunnelConfigure(bool first, bool second);
  uint32_t I2CTunnelWrite(uint32_t slave, uint32_t address, const uint8_t* data, uint32_t length);
  uint32_t I2CTunnelRead(uint32_t slave, uint32_t address, uint8_t* data, uint32_t length);
  uint32_t I2CTunnelRegisterReadByte(uint32_t slave, uint32_t address, uint8_t* out);
  uint32_t I2CTunnelRegisterWriteByte(uint32_t slave, uint32_t address, uint8_t value);

 protected:
  uint32_t AutoConfigure2070x();
  uint32_t I2CTunnel(uint32_t operation, uint32_t slave, uint32_t address, uint8_t* data, uint32_t length);

  bool tunnel_first_ = false;
  bool tunnel_second_ = false;
};

class CxAudioHidDev2077x : public CxAudioHidDev2070x {
 public:
  CxAudioHidDev2077x(HIDLib& hid, uint32_t handle, int32_t devtype, uint32_t flags, const HidDevInfo& info);

  uint32_t DeviceGetChipVersionString(char* buffer, size_t size) override;
  uint32_t DeviceGetChipCodeString(char* buffer, size_t size) override;
  uint32_t DeviceGetChipVersion(uint32_t* out) override;
  uint32_t DeviceGetChipCode(uint32_t* out) override;

  bool new_firmware() const { return new_firmware_; }
  bool patchable_firmware() const { return patchable_firmware_; }
  // The status of construction's detection (0, or its first failing read).
  uint32_t configured() const { return configured_; }

 private:
  uint32_t AutoConfigure2077x();
  bool new_firmware_ = false;        // at least 00.15.00.00
  bool patchable_firmware_ = false;  // at least 00.07.00.00
  uint32_t configured_ = 0;
};

// Words of a mailbox command.
inline constexpr uint32_t kMailboxWords = 15;
inline constexpr uint32_t kMailboxBytes = 60;
inline constexpr uint32_t kMailboxModule = 0xB32D2300;
inline constexpr int kMailboxPolls = 2000;
inline constexpr int32_t kSpiBusy = -1049;
inline constexpr int32_t kSpiPresent = -1058;
inline constexpr uint32_t kFlashBlock = 4096;

class CxAudioHidDev20805 : public CxAudioHidDevice {
 public:
  CxAudioHidDev20805(HIDLib& hid, Clock& clock, uint32_t handle, int32_t devtype, uint32_t flags,
                     const HidDevInfo& info);
  ~CxAudioHidDev20805() override;

  // Its lifetime is its owner's.
  CxAudioHidDevice* QueryInterface(std::string_view) override { return nullptr; }
  uint32_t AddRef() override { return 0xFFFFFFFFu; }
  uint32_t Release() override { return 0xFFFFFFFFu; }

  uint32_t EepromRead(uint32_t address, uint32_t count, uint8_t* data, uint32_t length,
                      MemopFeedback* feedback = nullptr) override;
  uint32_t EepromWrite(uint32_t address, uint32_t count, const uint8_t* data, uint32_t length,
                       MemopFeedback* feedback = nullptr) override;
  int64_t EepromGetSize() const override { return eeprom_size_; }
  uint32_t EepromWriteSerialNumber(const uint32_t*, size_t, const std::string&) override {
    return kCxSerialUnsupported;
  }
  uint32_t EepromPatch(uint32_t flags, const std::string& path, void* out) override;
  bool IsMemoryWritable(uint32_t memtype) const override { return memtype == kCxMemEeprom && spi_available_; }

  // The mailbox: pieces of 60 bytes in 62-byte reports.
  uint32_t Write(const uint8_t* data, size_t length);
  uint32_t Read(uint8_t* buffer, size_t length);
  // Sends a 60-byte command and polls for its reply. `code` gets the
  // device's signed error code (0 without error).
  uint32_t SendCommand(const uint8_t* command, uint8_t* reply, int32_t* code);
  // Convenience: header and arguments as words; the reply's words.
  uint32_t Command(uint32_t header, std::initializer_list<uint32_t> args, uint32_t reply[kMailboxWords] = nullptr,
                   int32_t* code = nullptr);

  uint32_t SpimemOpen(uint32_t* size, uint32_t step);
  uint32_t SpimemClose();
  uint32_t SpimemRead(uint32_t address, uint32_t count, uint8_t* buffer, uint32_t length) {
    return SpimemOperation(0, address, count, buffer, length);
  }
  uint32_t SpimemWrite(uint32_t address, uint32_t count, const uint8_t* buffer, uint32_t length) {
    return SpimemOperation(1, address, count, const_cast<uint8_t*>(buffer), length);
  }
  uint32_t SpimemWriteBlock(uint32_t block, const uint8_t* data, uint32_t length, MemopFeedback* feedback = nullptr);
  uint32_t SpimemReadBlock(uint32_t block, uint8_t* data, uint32_t length);
  uint32_t SpimemEraseBlock(uint32_t block);
  uint32_t SpimemProtect(bool on);
  // The flash size from its identification, -1 when unknown.
  int64_t SpimemSize();
  int64_t SpimemMemorySize() const { return eeprom_size_; }
  uint32_t SpimemOperation(uint32_t operation, uint32_t address, uint32_t count, uint8_t* buffer, uint32_t length);

  bool spi_available() const { return spi_available_; }
  bool link_open() const { return link_open_; }
  uint32_t transfer_size() const { return transfer_size_; }
  uint32_t configured() const { return configured_; }

 private:
  uint32_t AutoConfigure20805();

  Clock& clock_;
  bool spi_available_ = false;
  bool link_open_ = false;
  uint32_t transfer_size_ = 0;
  uint32_t configured_ = 0;
};

}  // namespace devicelib::kt2

#endif  // ZEL_DEVICELIB_SHARE_INC_KT2_CX_AUDIO_HID_DEV_H_

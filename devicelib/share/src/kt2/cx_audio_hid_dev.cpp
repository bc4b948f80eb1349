/*
 * Reads and writes the memories of an audio chip through HID reports. Nearly all access runs
 * through MemoryOperation, which cuts a transfer into chunks by the memory table of the device
 * type; registers, EEPROM texts, serial numbers and version queries are thin layers over it.
 * Initialize must come first, because it selects the type, its table and its property values, and
 * LoadReportSizes supplies the report lengths the buffers are made from. AutoConfigure then probes
 * the EEPROM and the patch version and records the findings in properties_, eeprom_size_ and
 * custom_, which the text and serial number methods rely on.
 */
#include "devicelib/share/inc/kt2/cx_audio_hid_dev.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "devicelib/share/src/hid_lib.h"

namespace devicelib::kt2 {
namespace {

// Rows are indexed by the memory type passed to MemoryOperation, so their order must not change.
constexpr CxMemoryTable kCx20562Memory = {{
    {1, 0x0, 0x1FFF, 0x2000, 0x1FFF, 8, 9, 1, 4, 2},
    {3, 0x0, 0x1BFF, 0x1C00, 0x1FFF, 8, 9, 1, 4, 2},
    {1, 0x1C00, 0x7BFF, 0x6000, 0x1FFF, 8, 9, 1, 4, 2},
    {7, 0x0, 0x27FF, 0x2800, 0x1FFF, 8, 9, 2, 3, 1},
    {5, 0x0, 0x27FF, 0x2800, 0x1FFF, 8, 9, 2, 3, 1},
}};

constexpr CxMemoryTable kCx2070xMemory = {{
    {3, 0x0, 0x1FFFF, 0x20000, 0x1FFFF, 4, 5, 32, 5, 1},
    {3, 0x0, 0x27FF, 0x2800, 0xFFFF, 4, 5, 32, 5, 1},
    {1, 0x0, 0x27FF, 0x2800, 0xFFFF, 4, 5, 32, 5, 1},
    {7, 0x0, 0x27FF, 0x2800, 0xFFF, 4, 5, 2, 4, 1},
    {5, 0x0, 0x27FF, 0x2800, 0xFFF, 4, 5, 2, 4, 1},
}};

// Differs from the table above only in the first row, whose eighth value is 1 instead of 32; the
// other rows are shared so that they cannot drift apart.
constexpr CxMemoryTable kCx2077xMemory = {{
    {3, 0x0, 0x1FFFF, 0x20000, 0x1FFFF, 4, 5, 1, 5, 1},
    kCx2070xMemory[1],
    kCx2070xMemory[2],
    kCx2070xMemory[3],
    kCx2070xMemory[4],
}};

// The position in the array is the device type, because DeviceTypeInfo indexes by it. Types 0 and
// 3 share one memory table. Type 4 has none, so MemoryOperation refuses it with kCxNotAllowed.
constexpr CxDeviceTypeInfo kDeviceInfos[] = {
    {0, L"CAT_V033", 0 | kCxReadBack | kCxChecksum, &kCx20562Memory, 0x80, 0x40, 0x20},
    {1, L"CHAN_", 1, &kCx2070xMemory, 0x40, 0x80, 0x20},
    {2, L"CATP_", 1, &kCx2077xMemory, 0x40, 0x80, 0x20},
    {3, L"TIKI_", 0 | kCxReadBack | kCxChecksum, &kCx20562Memory, 0x80, 0x40, 0x20},
    {4, L"CAPE", 0, nullptr, 0, 0, 0},
};

// The listed slots per type; every other slot is -1 (type 4: all 0).
struct PropertyValue {
  uint32_t slot;
  // Indexed by device type 0 to 3; there is no entry for type 4.
  int32_t values[4];
};
constexpr PropertyValue kListedProperties[] = {
    {kPropDescriptionPointer, {4, 32, 32, 32}},
    {kPropOldSiliconCleared, {-1, 62, 64, 64}},
    {kPropPatchCodeEnd, {0, 0, 0, 0}},
    {kPropEepromSizeRegister, {-1, 0x1293, 0x123B, 0x149B}},
    {kPropPatchVersionRegister, {0x166E, 0x1584, 0x155F, 0x1699}},
    {kPropFirmwareVersionRegister, {-1, 0x1001, 0x1001, 0x1001}},
    {kPropConfigVersionRegister, {0x4C, 0x4C, 0x4C, 0x4C}},
    {kPropOldSilicon, {0, 33, 33, 33}},
    {kPropEepromPresent, {0, 0, 0, 0}},
    {kPropEepromHeaderValid, {0, 0, 0, 0}},
    {kPropEepromSizeAgrees, {1, 1, 1, 1}},
    {kPropPatchPresent, {0, 0, 0, 0}},
};

}  // namespace

const CxDeviceTypeInfo* DeviceTypeInfo(int32_t type) {
  if (type < 0 || type > 4) return nullptr;
  return &kDeviceInfos[type];
}

// Looks up the starting value of a property. For example kPropEepromSizeRegister is 0x1293 for
// type 1 and -1 for type 0. Callers take -1 as a sign that the type has no such register and skip
// the access.
int32_t GetDeviceProperty(int32_t type, uint32_t property) {
  if (type < 0 || type > 4 || property >= kCxPropertyCount) return -1;
  // Has to be answered before the search, since `values` has only four entries.
  if (type == kCxTypeCape) return 0;
  for (const PropertyValue& listed : kListedProperties) {
    if (listed.slot == property) return listed.values[type];
  }
  return -1;
}

// Copies no more than the caller's record_size says there is room for, so callers with a shorter
// record get its leading part. They must set record_size before the call.
void CopyFeedback(MemopFeedback* out, const MemopFeedback& local) {
  if (out == nullptr) return;
  size_t size = std::min<size_t>(out->record_size, sizeof(MemopFeedback));
  uint32_t declared = out->record_size;
  std::memcpy(out, &local, size);
  // The copy replaced record_size with the full size; the caller's own value is put back so that
  // the record can be used again.
  if (size >= sizeof(uint32_t)) out->record_size = declared;
}

CxAudioHidDevice::CxAudioHidDevice(HIDLib& hid, uint32_t handle) : hid_(hid), handle_(handle) {
  // Until Initialize runs, every property reads as not known.
  properties_.fill(-1);
}

CxAudioHidDevice::~CxAudioHidDevice() = default;

// Compares 15 characters, one more than the name has, so the terminator takes part and longer
// names do not match. Case is ignored. A match adds a reference that the caller has to give back
// with Release.
CxAudioHidDevice* CxAudioHidDevice::QueryInterface(std::string_view name) {
  if (strncasecmp(std::string(name).c_str(), "ICxAudioHidDev", 15) != 0) return nullptr;
  AddRef();
  return this;
}

uint32_t CxAudioHidDevice::AddRef() { return refs_.fetch_add(1) + 1; }

// Drops one reference and deletes the object with the last one, so the object must come from `new`
// and must not be used after a result of 0.
uint32_t CxAudioHidDevice::Release() {
  uint32_t current = refs_.load();
  // Retries until the count is swapped without interference, and never takes it below 0; a plain
  // decrement would wrap.
  while (current != 0 && !refs_.compare_exchange_weak(current, current - 1)) {
  }
  if (current == 0) return 0;
  // `current` is the count before this call, so 1 means the last reference is gone.
  if (current == 1) {
    delete this;
    return 0;
  }
  return current - 1;
}

uint32_t CxAudioHidDevice::Initialize(int32_t devtype, uint32_t /*flags*/, const HidDevInfo& info) {
  DeviceAddInfo(info);
  const CxDeviceTypeInfo* row = DeviceTypeInfo(devtype);
  if (row == nullptr) return kCxUnknownType;
  devtype_ = devtype;
  type_info_ = *row;
  // A private copy: detection may change the EEPROM row's transfer size.
  has_memory_ = row->memory != nullptr;
  if (has_memory_) memory_ = *row->memory;
  // Puts every property back to its table value, including those that AutoConfigure has found out;
  // run the detection again after this.
  for (uint32_t slot = 0; slot < kCxPropertyCount; ++slot) properties_[slot] = GetDeviceProperty(devtype, slot);
  return 0;
}

// Takes the report lengths from the HID layer's record of the handle; when there is no record the
// old values stay. MemoryOperation gives kCxBufferTooSmall if they cannot hold a chunk.
void CxAudioHidDevice::LoadReportSizes() {
  if (std::optional<DeviceInfo> record = hid_.GetDeviceInfo(handle_)) {
    input_size_ = record->_inputReportSize;
    output_size_ = record->_outputReportSize;
  }
}

uint32_t CxAudioHidDevice::DeviceGetInfo(uint32_t index, HidDevInfo* out) const {
  if (out == nullptr) return kCxNoOutput;
  if (index >= infos_.size()) return kCxNotAllowed;
  *out = infos_[index];
  return 0;
}

// Holds at most four interfaces and refuses a fifth with kCxNoMemory.
uint32_t CxAudioHidDevice::DeviceAddInfo(const HidDevInfo& info) {
  if (infos_.size() >= 4) return kCxNoMemory;
  // The consumer control interface goes to the front, because DeviceGetDevicePath answers with the
  // first entry.
  if (info.usage_page == 12 && info.usage == 1) {
    infos_.insert(infos_.begin(), info);
  } else {
    infos_.push_back(info);
  }
  return 0;
}

uint32_t CxAudioHidDevice::DeviceGetEepromCustomInfo(EepromCustomInfo* out) const {
  if (out == nullptr) return kCxNullPointer;
  *out = custom_;
  return 0;
}

std::string CxAudioHidDevice::DeviceGetDevicePath() const { return infos_.empty() ? std::string() : infos_[0].path; }

// Returns the earlier function so that a caller can restore it. A null `fn` turns the
// notifications off.
CxCallback CxAudioHidDevice::SetPatchCallbackRoutine(void* context, CxCallback fn) {
  CxCallback previous = patch_callback_;
  patch_callback_ = fn;
  // Both callbacks share one context: a value given here also replaces the one of the IO callback,
  // and null leaves it alone.
  if (context != nullptr) callback_context_ = context;
  return previous;
}

CxCallback CxAudioHidDevice::SetIOCallbackRoutine(void* context, CxCallback fn) {
  CxCallback previous = io_callback_;
  io_callback_ = fn;
  if (context != nullptr) callback_context_ = context;
  return previous;
}

// Any result other than 0 from the callback asks to stop and becomes kCxStopped; without a
// callback the work goes on.
uint32_t CxAudioHidDevice::CallPatchCallback(uint32_t progress, const MemopFeedback* feedback) {
  if (patch_callback_ == nullptr) return 0;
  return patch_callback_(callback_context_, progress, feedback) != 0 ? kCxStopped : 0;
}

// ------------------------------------------------------------ memory runs

uint32_t CxAudioHidDevice::MemoryOperation(uint32_t operation, uint32_t memtype, uint32_t flags, uint32_t address,
                                           uint32_t count, uint8_t* data, uint32_t length, MemopFeedback* feedback) {
  // All arguments are checked before the first report, so a refused call sends nothing and leaves
  // the feedback record untouched.
  if (devtype_ < 0 || devtype_ >= 5) return kCxUnknownType;
  if (!has_memory_) return kCxNotAllowed;
  if (operation > 1) return kCxNotAllowed;
  if (memtype > 4) return kCxBadMemoryType;
  const CxMemoryInfo& row = memory_[memtype];
  bool write = operation == 1;
  if ((write && (row.access & kCxWritable) == 0) || (!write && (row.access & kCxReadable) == 0)) {
    return kCxAccessDenied;
  }
  if (address < row.start_min || address > row.start_max) return kCxAddressRange;
  if (count == 0) return kCxAccessDenied;
  // The sum is made in 64 bits: address 0x10 with count 0xFFFFFFFF would wrap to 0xE in 32 bits
  // and pass as in range.
  if (static_cast<uint64_t>(address) + count - 1 > row.end_max) return kCxAddressRange;
  if (data == nullptr) return kCxNullPointer;
  if (length == 0) return kCxZeroLength;
  // A read ends with the caller's buffer. A write keeps its full count instead and repeats the
  // data when `length` is smaller.
  if (!write) count = std::min(count, length);

  const uint32_t mode = type_info_.flags & kCxModeMask;
  const bool read_back = (type_info_.flags & kCxReadBack) != 0;
  const bool checksum = (type_info_.flags & kCxChecksum) != 0;
  const bool verify = write && (flags & 0x10) != 0;
  // The request and the reply are as long as the interface's reports; a
  // row whose chunk would not fit them is refused rather than overrun.
  const uint32_t per_report = std::max<uint32_t>(row.per_report, 1);
  std::vector<uint8_t> request(std::max<uint32_t>(output_size_, 1), 0);
  std::vector<uint8_t> reply(std::max<uint32_t>(input_size_, 1), 0);
  request[0] = row.request_id;

  // Kept up to date chunk by chunk and copied out at the end even after a failure, so the caller
  // can see how far the run got.
  MemopFeedback local{};
  local.record_size = sizeof(MemopFeedback);
  local.operation = operation;
  local.memory_type = memtype;
  local.requested = count;
  local.remaining = count;
  local.first_address = address;
  uint32_t status = 0;
  uint32_t done = 0;
  while (done < count) {
    // With 32 bytes per report, 100 bytes go out as 32, 32, 32 and 4.
    uint32_t chunk = std::min(per_report, count - done);
    // The checksum needs one more byte behind the data.
    uint32_t request_end = row.request_at + chunk + (checksum ? 1 : 0);
    if (request_end > request.size() || row.reply_at + chunk > reply.size() || request.size() < 5) {
      status = kCxBufferTooSmall;
      break;
    }
    uint32_t at = address + done;
    request[1] = 0;
    // Mode 1 sends a length byte and a 16-bit address in bytes 2 to 4: 0x1234 becomes 12 34. The
    // other form has no length and puts the address in bytes 1 and 2.
    if (mode == 1) {
      if ((row.access & kCxPaged) != 0) {
        // Moves bits 1 to 3 of the caller's flags to bits 3 to 5 of the command byte; flags 0x06
        // give 0x18.
        request[1] = static_cast<uint8_t>(((flags >> 1) & 7) << 3);
      } else if (at >= 0x10000) {
        // Bytes 3 and 4 hold only 16 address bits, so this bit carries the seventeenth: 0x12345 is
        // sent as 0x10 here and 23 45 below.
        request[1] = 0x10;
      }
      request[2] = static_cast<uint8_t>(chunk);
      request[3] = static_cast<uint8_t>(at >> 8);
      request[4] = static_cast<uint8_t>(at);
    } else {
      // The mask keeps the address out of the upper three bits, which the lines below use for the
      // write and memory type bits of the types with this form.
      request[1] = static_cast<uint8_t>((at >> 8) & 0x1F);
      request[2] = static_cast<uint8_t>(at);
    }
    if (write) request[1] |= type_info_.write_bit;
    if (memtype == kCxMem3) request[1] |= type_info_.type3_bit;
    if (memtype == kCxMemEeprom) request[1] |= type_info_.type0_bit;
    if (write) {
      // The index wraps at `length`, so short data is repeated to fill `count`; MemoryFill depends
      // on this with a single byte.
      for (uint32_t i = 0; i < chunk; ++i) request[row.request_at + i] = data[(done + i) % length];
    }
    if (checksum) {
      uint8_t sum = 0;
      // Adds the complement of each byte after the report id up to the last data byte, modulo 256.
      // For bytes 01 and 02 that is FE + FD, kept as FB.
      for (uint32_t i = 1; i < row.request_at + chunk; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(~request[i]));
      request[row.request_at + chunk] = sum;
    }
    size_t written = 0;
    if (WriteOutputReport(request.data(), request.size(), &written) != 0) {
      status = kCxWriteFailed;
      break;
    }
    // These chips do not answer a write by themselves. The same request without its write bit asks
    // for the bytes just written; the command byte is restored afterwards.
    if (verify && !read_back) {
      uint8_t command = request[1];
      request[1] = static_cast<uint8_t>(command & ~type_info_.write_bit);
      uint32_t again = WriteOutputReport(request.data(), request.size(), &written);
      request[1] = command;
      if (again != 0) {
        status = kCxWriteFailed;
        break;
      }
    }
    // A reply is read for each read, after each write on chips that echo writes, and whenever the
    // caller wants the data verified.
    if (!write || read_back || verify) {
      // Clears the bytes of the chunk before, so that a short reply cannot be compared against old
      // data.
      std::fill(reply.begin(), reply.end(), 0);
      size_t got = 0;
      if (uint32_t failed = ReadInputReport(row.reply_id, reply.data(), reply.size(), &got)) {
        status = failed;
        break;
      }
    }
    // Differences are only counted. The status stays 0, so a caller that asks for verification has
    // to look at the mismatch count in the feedback.
    if (verify) {
      for (uint32_t i = 0; i < chunk; ++i) {
        uint8_t expected = data[(done + i) % length];
        uint8_t actual = reply[row.reply_at + i];
        bool differs = expected != actual;
        if (differs) {
          ++local.mismatches;
          ++local.mismatches2;
        }
        // Keeps the first 60 bytes of a chunk; each new chunk overwrites the entries of the last.
        if (i < 60) local.compared[i] = {differs ? 1u : 0u, at + i, expected, actual};
      }
      local.verified = 1;
    }
    if (!write) std::memcpy(data + done, reply.data() + row.reply_at, chunk);
    done += chunk;
    local.done = done;
    local.remaining = count - done;
    local.last_chunk = chunk;
    // `done` already includes this chunk, so the bytes just read start at done - chunk.
    std::memcpy(local.data, write ? request.data() + row.request_at : data + done - chunk, std::min<uint32_t>(chunk, 60));
    // Called after the chunk is finished; when it stops the run, `done` still counts that chunk.
    if (io_callback_ != nullptr && io_callback_(callback_context_, done, &local) != 0) {
      status = kCxStopped;
      break;
    }
  }
  // The address of the last byte handled: 0x20 bytes from 0x100 end at 0x11F. With nothing done
  // this would fall below the start, so the next line resets it.
  local.last_address = address + done - 1;
  if (done == 0) local.last_address = address;
  CopyFeedback(feedback, local);
  return status;
}

uint32_t CxAudioHidDevice::MemoryRead(uint32_t memtype, uint32_t flags, uint32_t address, uint32_t count,
                                      uint8_t* data, uint32_t length, MemopFeedback* feedback) {
  return MemoryOperation(0, memtype, flags, address, count, data, length, feedback);
}

uint32_t CxAudioHidDevice::MemoryWrite(uint32_t memtype, uint32_t flags, uint32_t address, uint32_t count,
                                       const uint8_t* data, uint32_t length, MemopFeedback* feedback) {
  // A write only reads from `data`.
  return MemoryOperation(1, memtype, flags, address, count, const_cast<uint8_t*>(data), length, feedback);
}

uint32_t CxAudioHidDevice::MemoryFill(uint32_t memtype, uint32_t address, uint32_t count, uint8_t value) {
  // A source length of 1 makes MemoryOperation repeat `value` for the whole range.
  return MemoryWrite(memtype, 0, address, count, &value, 1, nullptr);
}

uint32_t CxAudioHidDevice::EepromRead(uint32_t address, uint32_t count, uint8_t* data, uint32_t length,
                                      MemopFeedback* feedback) {
  return MemoryRead(kCxMemEeprom, 0, address, count, data, length, feedback);
}

// Sends no verify flag; use MemoryWrite with flag 0x10 to have the bytes compared.
uint32_t CxAudioHidDevice::EepromWrite(uint32_t address, uint32_t count, const uint8_t* data, uint32_t length,
                                       MemopFeedback* feedback) {
  return MemoryWrite(kCxMemEeprom, 0, address, count, data, length, feedback);
}

uint32_t CxAudioHidDevice::RegistersRead(uint32_t address, uint32_t count, uint8_t* data, uint32_t length,
                                         MemopFeedback* feedback) {
  return MemoryRead(kCxMemRegisters, 0, address, count, data, length, feedback);
}

uint32_t CxAudioHidDevice::RegistersWrite(uint32_t address, uint32_t count, const uint8_t* data, uint32_t length,
                                          MemopFeedback* feedback) {
  return MemoryWrite(kCxMemRegisters, 0, address, count, data, length, feedback);
}

uint32_t CxAudioHidDevice::RegisterReadByte(uint32_t address, uint8_t* value) {
  if (value == nullptr) return kCxNullPointer;
  return RegistersRead(address, 1, value, 1);
}

uint32_t CxAudioHidDevice::RegisterWriteByte(uint32_t address, uint8_t value) {
  return RegistersWrite(address, 1, &value, 1);
}

uint32_t CxAudioHidDevice::RegisterReadWord(uint32_t address, uint16_t* value) {
  if (value == nullptr) return kCxNullPointer;
  // Zeroed because *value is assigned even when the read fails. The low byte comes first: 34 12
  // reads as 0x1234.
  uint8_t bytes[2] = {};
  uint32_t status = RegistersRead(address, 2, bytes, 2);
  *value = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  return status;
}

uint32_t CxAudioHidDevice::RegisterWriteWord(uint32_t address, uint16_t value) {
  uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return RegistersWrite(address, 2, bytes, 2);
}

// Reads or replaces the bits `low` to `high` of a register of 1, 2 or 4 bytes. A write is a read
// followed by a write of the whole register, so a change made by the chip between the two is lost.
// Writing 5 to bits 4 to 6 of a byte 0xFF uses mask 0x70 and gives 0x8F | 0x50 = 0xDF.
uint32_t CxAudioHidDevice::RegisterBitFieldOperation(uint32_t operation, uint32_t address, uint32_t size, uint32_t low,
                                                     uint32_t high, uint32_t* value) {
  if (operation > 1) return kCxNotAllowed;
  if (size != 1 && size != 2 && size != 4) return kCxBadRegister;
  if (low > high || high >= 8 * size) return kCxBadRegister;
  if (value == nullptr) return kCxNullPointer;
  uint32_t width = high - low + 1;
  // Needs 64 bits: a field of 32 bits would shift a 32-bit value by its full width, which is
  // undefined.
  uint64_t widest = (uint64_t{1} << width) - 1;
  // Refused rather than cut, and before any access to the device.
  if (operation == 1 && *value > widest) return kCxValueTooWide;
  uint8_t bytes[4] = {};
  if (uint32_t status = RegistersRead(address, size, bytes, size)) return status;
  uint32_t old = 0;
  // Puts the bytes together with the lowest address as the low byte; the write below takes them
  // apart in the same order.
  for (uint32_t i = 0; i < size; ++i) old |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  uint32_t mask = static_cast<uint32_t>(widest << low);
  if (operation == 0) {
    *value = (old & mask) >> low;
    return 0;
  }
  uint32_t next = (old & ~mask) | ((*value << low) & mask);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(next >> (8 * i));
  return RegistersWrite(address, size, bytes, size);
}

uint32_t CxAudioHidDevice::RegisterReadBitFieldInByte(uint32_t address, uint32_t low, uint32_t high,
                                                      uint32_t* value) {
  return RegisterBitFieldOperation(0, address, 1, low, high, value);
}

uint32_t CxAudioHidDevice::RegisterWriteBitFieldInByte(uint32_t address, uint32_t low, uint32_t high,
                                                       uint32_t value) {
  return RegisterBitFieldOperation(1, address, 1, low, high, &value);
}

uint32_t CxAudioHidDevice::RegisterReadBit(uint32_t address, uint32_t bit, uint32_t* value) {
  return RegisterBitFieldOperation(0, address, 1, bit, bit, value);
}

uint32_t CxAudioHidDevice::RegisterWriteBit(uint32_t address, uint32_t bit, uint32_t value) {
  // A field of one bit, so any value above 1 gives kCxValueTooWide.
  return RegisterBitFieldOperation(1, address, 1, bit, bit, &value);
}

bool CxAudioHidDevice::IsMemoryWritable(uint32_t memtype) const {
  // Tests has_memory_ and the range first, since the memory type is used as an index.
  return has_memory_ && memtype <= 4 && (memory_[memtype].access & kCxWritable) != 0;
}

// ------------------------------------------------------------ reports

uint32_t CxAudioHidDevice::WriteOutputReport(const uint8_t* buffer, size_t length, size_t* written) {
  std::vector<uint8_t> copy(buffer, buffer + length);  // the HID layer may rewrite its buffer
  if (length == 0 || hid_.Write(handle_, kReportOutput, copy.data(), copy.size()) != 0) return kCxWriteFailed;
  if (written != nullptr) *written = length;
  return 0;
}

uint32_t CxAudioHidDevice::ReadInputReport(uint8_t report_id, uint8_t* buffer, size_t length, size_t* read) {
  if (buffer == nullptr || length == 0) return kCxReadFailed;
  // The wanted report id goes in through the first byte of the buffer.
  buffer[0] = report_id;
  if (hid_.Read(handle_, kReportOutput, buffer, length) != 0) return kCxReadFailed;
  // Gives the length asked for, not a count of the bytes that arrived.
  if (read != nullptr) *read = length;
  return 0;
}

uint32_t CxAudioHidDevice::GetInputReport(uint8_t report_id, uint8_t* buffer, size_t length, size_t* read) {
  return ReadInputReport(report_id, buffer, length, read);
}

// ------------------------------------------------------------ properties

int32_t CxAudioHidDevice::PropertyGet(uint32_t property) {
  if (property >= kCxPropertyCount) return -1;
  // The end of the patch code is worked out only when first asked for, since it takes several
  // EEPROM reads. It needs the properties set by AutoConfigure.
  if (property == kPropPatchCodeEnd && !patch_end_known_) {
    // Set before the search, so a failed search is remembered too and later calls return -1
    // without reading again. Asking before AutoConfigure has run therefore fixes the answer.
    patch_end_known_ = true;
    properties_[kPropPatchCodeEnd] = -1;
    uint16_t pointer = 0;
    char text[101] = {};
    uint8_t marker[3] = {};
    if (properties_[kPropPatchPresent] == 1 && properties_[kPropEepromHeaderValid] == 1 &&
        properties_[kPropDescriptionPointer] != -1 &&
        EepromReadPointer(static_cast<uint32_t>(properties_[kPropDescriptionPointer]), &pointer) == 0 &&
        EepromReadAsciiString(pointer, text, sizeof(text)) == 0) {
      // The first byte after the description text and its terminator: a text "ABC" at 0x100 gives
      // 0x104.
      uint32_t after = pointer + static_cast<uint32_t>(std::strlen(text)) + 1;
      if (EepromRead(after, 3, marker, 3) == 0 && marker[0] == 'C' && marker[1] == 'X' && marker[2] >= '0' &&
          marker[2] <= '9') {
        // Two bytes past the start of the marker, where its digit is; 0x106 in the example above.
        properties_[kPropPatchCodeEnd] = static_cast<int32_t>(after + 2);
      }
    }
  }
  return properties_[property];
}

// Returns the old value. A result of -1 can mean either an unknown property or an old value of -1.
int32_t CxAudioHidDevice::PropertySet(uint32_t property, int32_t value) {
  if (property >= kCxPropertyCount) return -1;
  int32_t old = properties_[property];
  properties_[property] = value;
  return old;
}

// ------------------------------------------------------------ texts

uint32_t CxAudioHidDevice::EepromReadPointer(uint32_t address, uint16_t* pointer) {
  if (pointer == nullptr) return kCxNullPointer;
  uint8_t bytes[2] = {};
  uint32_t status = EepromRead(address, 2, bytes, 2);
  *pointer = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  return status;
}

// Reads byte by byte up to the terminator, so nothing behind the text is fetched. The buffer is
// zeroed first and its last byte left alone, so the text is terminated even when it is cut.
uint32_t CxAudioHidDevice::EepromReadAsciiString(uint32_t address, char* buffer, size_t size) {
  if (buffer == nullptr) return kCxNullPointer;
  if (size == 0) return kCxZeroLength;
  std::memset(buffer, 0, size);
  // These pointer values stand for no text; the result is an empty string and success.
  if (address == 0 || address == 0xFF || address == 0xFFFF) return 0;
  for (size_t i = 0; i + 1 < size; ++i) {
    uint8_t byte = 0;
    if (uint32_t status = EepromRead(address + static_cast<uint32_t>(i), 1, &byte, 1)) return status;
    if (byte == 0) break;
    buffer[i] = static_cast<char>(byte);
  }
  return 0;
}

uint32_t CxAudioHidDevice::EepromReadUnicodeString(uint32_t address, uint32_t* buffer, size_t size) {
  // `size` counts characters of the caller's buffer; the last stays zero.
  if (buffer == nullptr) return kCxNullPointer;
  if (size == 0) return kCxZeroLength;
  std::fill(buffer, buffer + size, 0);
  uint8_t head[2] = {};
  if (uint32_t status = EepromRead(address, 2, head, 2)) return status;
  // The first byte is the length including the head, the second must be 3. Anything else gives an
  // empty string with status 0, not an error.
  if (head[0] < 3 || head[1] != 3) return 0;
  // The characters after the head, whole ones only: a head of 4n + 2
  // (what the writer below stores) holds n characters.
  uint32_t bytes = (head[0] - 2u) & ~3u;
  // A text that would run past the 64 KiB address range is treated as absent.
  if (bytes == 0 || static_cast<uint64_t>(address) + 2 + bytes > 0x10000) return 0;
  std::vector<uint8_t> raw(bytes, 0);
  if (uint32_t status = EepromRead(address + 2, bytes, raw.data(), bytes)) return status;
  // One character less than the buffer holds, which leaves the closing zero from the fill. A head
  // of 14 has 12 bytes after it, so 3 characters.
  size_t characters = std::min<size_t>(bytes / 4, size - 1);
  for (size_t i = 0; i < characters; ++i) {
    buffer[i] = raw[4 * i] | (raw[4 * i + 1] << 8) | (raw[4 * i + 2] << 16) | (static_cast<uint32_t>(raw[4 * i + 3]) << 24);
  }
  return 0;
}

uint32_t CxAudioHidDevice::EepromReadUnicodeStringViaPointer(uint32_t pointer_address, uint32_t* buffer, size_t size) {
  if (buffer == nullptr) return kCxNullPointer;
  if (size == 0) return kCxZeroLength;
  uint16_t pointer = 0;
  if (uint32_t status = EepromReadPointer(pointer_address, &pointer)) return status;
  // A zero pointer means no text, and reading it would take the EEPROM header for a string.
  if (pointer == 0) {
    std::fill(buffer, buffer + size, 0);
    return 0;
  }
  return EepromReadUnicodeString(pointer, buffer, size);
}

uint32_t CxAudioHidDevice::EepromWriteUnicodeStringViaPointer(uint32_t pointer_address, uint32_t string_address,
                                                              std::u32string_view text) {
  if (string_address == 0) return kCxAddressRange;
  // The head's length byte counts itself: a text it cannot describe is
  // refused instead of written with a wrapped length.
  if (4 * text.size() + 2 > 255) return kCxBadArgument;
  // Each character takes four bytes, low byte first. The longest text is 63 characters with a
  // length byte of 254; 64 would need 258.
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(4 * text.size() + 2), 3};
  for (char32_t c : text) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(c) >> (8 * i)));
  }
  // The text goes out before the pointer, so if this write fails the pointer still leads to the
  // earlier place.
  if (uint32_t status = EepromWrite(string_address, static_cast<uint32_t>(bytes.size()), bytes.data(),
                                    static_cast<uint32_t>(bytes.size()))) {
    return status;
  }
  uint8_t pointer[2] = {static_cast<uint8_t>(string_address), static_cast<uint8_t>(string_address >> 8)};
  return EepromWrite(pointer_address, 2, pointer, 2);
}

uint32_t CxAudioHidDevice::ReadCustomInfo() {
  uint32_t status = EepromRead(kCustomInfoAddress, kCustomInfoSize, custom_.bytes, kCustomInfoSize);
  // Bytes 24 and 25 hold the address of the serial number, low byte first.
  custom_.serial_address = static_cast<uint16_t>(custom_.bytes[24] | (custom_.bytes[25] << 8));
  return status;
}

// Depends on the custom information loaded by AutoConfigure: byte 9 must be an s in either case
// and byte 10 not zero, otherwise the device has no serial number support.
uint32_t CxAudioHidDevice::EepromReadSerialNumber(uint32_t* buffer, size_t size) {
  if (eeprom_size_ < 0 || (custom_.bytes[9] != 's' && custom_.bytes[9] != 'S') || custom_.bytes[10] == 0) {
    return kCxSerialUnsupported;
  }
  if (custom_.serial_address == 0) return kCxNoSerial;
  return EepromReadUnicodeString(custom_.serial_address, buffer, size);
}

// Returns the device's string-address and length byte of a patch file's
// custom information, or a status (the patch code fills these).
uint32_t SerialSlotFromFile(const std::string& path, uint16_t* address, uint8_t* length);

// Replaces the serial number in its existing slot. `length` is in bytes and includes a closing
// character of 4 bytes. The slot comes from the patch file when one is named, else from custom_
// and the EEPROM. AutoConfigure must have found a valid header.
uint32_t CxAudioHidDevice::EepromWriteSerialNumber(const uint32_t* text, size_t length, const std::string& s37_file) {
  if (text == nullptr || !IsValidSerialNumberUnicode(text, length / 4)) return kCxBadSerial;
  if (properties_[kPropEepromPresent] != 1 || properties_[kPropEepromHeaderValid] != 1) return kCxNotWritable;
  uint16_t address = 0;
  uint8_t stored_length = 0;
  if (!s37_file.empty()) {
    if (uint32_t status = SerialSlotFromFile(s37_file, &address, &stored_length)) return status;
  } else {
    if (eeprom_size_ < 0 || (custom_.bytes[9] != 's' && custom_.bytes[9] != 'S') || custom_.bytes[10] == 0) {
      return kCxSerialUnsupported;
    }
    address = custom_.serial_address;
  }
  if (address == 0) return kCxNoSerialAddress;
  if (s37_file.empty()) {
    // The first byte of the stored text is its length, which tells how large the slot is.
    if (uint32_t status = EepromRead(address, 1, &stored_length, 1)) return status;
  }
  int64_t room = static_cast<int64_t>(stored_length) - 2;
  int64_t wanted = static_cast<int64_t>(length) - 4;
  // The new text must fill the slot exactly, because the stored length byte is not rewritten. Ten
  // characters have length 44, so 40 bytes are wanted, and the stored length must be 42.
  if (wanted > room) return kCxSerialTooLong;
  if (wanted < room) return kCxSerialTooShort;
  uint8_t flags = 0;
  if (uint32_t status = EepromRead(43, 1, &flags, 1)) return status;
  // Bit 0 of byte 43 is cleared before the text is touched and set again as the very last write,
  // so a write that breaks off leaves it clear.
  if ((flags & 1) != 0) {
    uint8_t cleared = static_cast<uint8_t>(flags & ~1);
    if (uint32_t status = EepromWrite(43, 1, &cleared, 1)) return status;
  }
  if (room > 0) {
    // Starts behind the two head bytes, which stay as they are.
    if (uint32_t status = MemoryFill(kCxMemEeprom, address + 2u, static_cast<uint32_t>(room), 0xFF)) return status;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < static_cast<size_t>(room) / 4; ++i) {
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(text[i] >> (8 * b)));
    }
    if (!bytes.empty()) {
      if (uint32_t status = EepromWrite(address + 2u, static_cast<uint32_t>(bytes.size()), bytes.data(),
                                        static_cast<uint32_t>(bytes.size()))) {
        return status;
      }
    }
  }
  // Lets EepromReadSerialNumber find the slot without reading the custom information again.
  custom_.serial_address = address;
  // Built from the flags as first read, so the other seven bits keep their values.
  uint8_t set = static_cast<uint8_t>(flags | 1);
  return EepromWrite(43, 1, &set, 1);
}

namespace {

uint32_t NotAvailable(char* buffer, size_t size) {
  // A problem with the buffer is reported ahead of kCxNotAvailable.
  if (uint32_t status = CheckAndZeroBuffer(buffer, size, 4)) return status;
  return kCxNotAvailable;
}

uint32_t Format(char* buffer, size_t size, size_t minimum, const std::string& text) {
  if (uint32_t status = CheckAndZeroBuffer(buffer, size, minimum)) return status;
  // The minimum alone does not promise room for the text and its terminator, so the real length is
  // tested before the copy.
  if (text.size() + 1 > size) return kCxNotAvailable;
  DeviceCopyString(buffer, size, text);
  return 0;
}

}  // namespace

uint32_t CxAudioHidDevice::DeviceGetManufacturerString(char* buffer, size_t size) { return NotAvailable(buffer, size); }
uint32_t CxAudioHidDevice::DeviceGetProductString(char* buffer, size_t size) { return NotAvailable(buffer, size); }
uint32_t CxAudioHidDevice::DeviceGetSerialNumberString(char* buffer, size_t size) { return NotAvailable(buffer, size); }
uint32_t CxAudioHidDevice::DeviceGetIndexedString(uint32_t, char* buffer, size_t size) {
  return NotAvailable(buffer, size);
}

uint32_t CxAudioHidDevice::DeviceGetFirmwareVersion(HidDevVersion* out) {
  if (out == nullptr) return kCxNullPointer;
  *out = {};
  if (properties_[kPropFirmwareVersionRegister] == -1) return 0;
  uint8_t block[16] = {};
  // Reads 16 bytes but uses four, swapped in pairs: 34 12 78 56 becomes 12.34.56.78.
  uint32_t status = RegistersRead(static_cast<uint32_t>(properties_[kPropFirmwareVersionRegister]), 16, block, 16);
  if (status != 0) return status;
  *out = {{block[1], block[0], block[3], block[2]}};
  return 0;
}

uint32_t CxAudioHidDevice::DeviceGetPatchVersion(uint8_t out[3]) {
  if (out == nullptr) return kCxNullPointer;
  std::memset(out, 0, 3);
  if (properties_[kPropPatchVersionRegister] == -1) return 0;
  return RegistersRead(static_cast<uint32_t>(properties_[kPropPatchVersionRegister]), 3, out, 3);
}

uint32_t CxAudioHidDevice::DeviceGetConfigurationVersion(uint8_t* out) {
  if (out == nullptr) return kCxNullPointer;
  *out = 0;
  if (properties_[kPropConfigVersionRegister] == -1) return 0;
  return RegisterReadByte(static_cast<uint32_t>(properties_[kPropConfigVersionRegister]), out);
}

uint32_t CxAudioHidDevice::DeviceGetFirmwareVersionString(char* buffer, size_t size, bool plain) {
  // The buffer is checked before the device is asked, so a bad call costs no report.
  if (uint32_t status = CheckAndZeroBuffer(buffer, size, 28)) return status;
  HidDevVersion v{};
  if (uint32_t status = DeviceGetFirmwareVersion(&v)) return status;
  std::string text = plain ? fmt::format("{}.{}.{}.{}", v.v[0], v.v[1], v.v[2], v.v[3])
                           : fmt::format("{:02X}.{:02X}.{:02X}.{:02X}", v.v[0], v.v[1], v.v[2], v.v[3]);
  return Format(buffer, size, 28, text);
}

uint32_t CxAudioHidDevice::DeviceGetPatchVersionString(char* buffer, size_t size) {
  // Two hex digits three times, two dashes and the terminator make 9.
  if (uint32_t status = CheckAndZeroBuffer(buffer, size, 9)) return status;
  uint8_t v[3] = {};
  if (uint32_t status = DeviceGetPatchVersion(v)) return status;
  return Format(buffer, size, 9, fmt::format("{:02X}-{:02X}-{:02X}", v[0], v[1], v[2]));
}

uint32_t CxAudioHidDevice::DeviceGetChipVersionString(char* buffer, size_t size) {
  if (uint32_t status = CheckAndZeroBuffer(buffer, size, 3)) return status;
  uint32_t version = 0;
  if (uint32_t status = DeviceGetChipVersion(&version)) return status;
  // Only the low byte of the version is shown, so two digits are enough.
  return Format(buffer, size, 3, fmt::format("{:02X}", version & 0xFF));
}

uint32_t CxAudioHidDevice::DeviceGetChipCodeString(char* buffer, size_t size) {
  if (uint32_t status = CheckAndZeroBuffer(buffer, size, 7)) return status;
  uint32_t code = 0;
  if (uint32_t status = DeviceGetChipCode(&code)) return status;
  return Format(buffer, size, 7, fmt::format("CX{:05d}", code));
}

uint32_t CxAudioHidDevice::DeviceGetDescriptionString(char* buffer, size_t size) {
  if (buffer == nullptr) return kCxNullPointer;
  if (size == 0) return kCxZeroLength;
  std::memset(buffer, 0, size);
  // No pointer for this type leaves the empty string and reports success.
  if (properties_[kPropDescriptionPointer] == -1) return 0;
  uint16_t pointer = 0;
  if (uint32_t status = EepromReadPointer(static_cast<uint32_t>(properties_[kPropDescriptionPointer]), &pointer)) {
    return status;
  }
  return EepromReadAsciiString(pointer, buffer, size);
}

// ------------------------------------------------------------ detection

uint32_t CxAudioHidDevice::AutoConfigure() {
  // Reset first, so that an early return on a failed read leaves the EEPROM marked as absent.
  properties_[kPropEepromPresent] = 0;
  properties_[kPropEepromHeaderValid] = 0;
  eeprom_size_ = -1;
  if (uint32_t status = EepromRead(0, 2, eeprom_header_, 2)) return status;
  // Two FF bytes can mean an erased EEPROM or none at all, and only a trial write can tell them
  // apart.
  if (eeprom_header_[0] == 0xFF && eeprom_header_[1] == 0xFF && IsMemoryWritable(kCxMemEeprom)) {
    // A blank EEPROM: present when a test byte sticks; the byte is put back.
    uint8_t kept = 0;
    uint8_t probe = 'T';
    uint8_t back = 0;
    if (uint32_t status = EepromRead(43, 1, &kept, 1)) return status;
    if (uint32_t status = EepromWrite(43, 1, &probe, 1)) return status;
    if (uint32_t status = EepromRead(43, 1, &back, 1)) return status;
    if (back == 'T') properties_[kPropEepromPresent] = 1;
    // Written back only when the byte really changed, which spares a write when nothing took the
    // test value.
    if (back != kept) {
      if (uint32_t status = EepromWrite(43, 1, &kept, 1)) return status;
    }
    if (uint32_t status = EepromRead(0, 2, eeprom_header_, 2)) return status;
  }
  bool blank = eeprom_header_[0] == 0xFF && (eeprom_header_[1] == 0 || eeprom_header_[1] == 0xFF);
  bool zero = eeprom_header_[0] == 0 && eeprom_header_[1] == 0;
  // A blank EEPROM skips this, but keeps the presence that the trial write may have found; its
  // header stays invalid.
  if (!blank && !zero) {
    properties_[kPropEepromPresent] = 1;
    // Only a header starting with L is valid; its second byte is the size code.
    if (eeprom_header_[0] == 'L') {
      properties_[kPropEepromHeaderValid] = 1;
      eeprom_size_ = EepromSizeCode2Bytes(eeprom_header_[1]);
    }
  }
  // The custom information is loaded only behind a valid header.
  if (properties_[kPropEepromHeaderValid] == 1) {
    if (uint32_t status = ReadCustomInfo()) return status;
  }
  if (properties_[kPropEepromPresent] == 1 && properties_[kPropEepromSizeRegister] != -1) {
    uint8_t code = 0;
    if (uint32_t status = RegisterReadByte(static_cast<uint32_t>(properties_[kPropEepromSizeRegister]), &code)) {
      return status;
    }
    // The chip's register and the EEPROM header disagree about the size, so this device falls back
    // to one byte per report for the EEPROM. memory_ is a private copy, so other devices keep
    // their speed.
    if (code != eeprom_header_[1]) {
      memory_[kCxMemEeprom].per_report = 1;
      properties_[kPropEepromSizeAgrees] = 0;
    }
  }
  char patch[9] = {};
  if (uint32_t status = DeviceGetPatchVersionString(patch, sizeof(patch))) return status;
  // Three zero bytes mean that no patch is running. PropertyGet needs this result before it looks
  // for the end of the patch code.
  properties_[kPropPatchPresent] = strcasecmp(patch, "00-00-00") != 0 ? 1 : 0;
  return 0;
}

}  // namespace devicelib::kt2

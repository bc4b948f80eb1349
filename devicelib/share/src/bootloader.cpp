/*
 * Writes firmware images to HID devices through their bootloaders. An update takes the image path
 * and device identities from a chunk record, switches the device to its bootloader, finds it again
 * by polling the device list, sends the image block by block and then sends a leave command. The
 * plain and legacy variants share EnterAndQuery, which fills the Session their block loops read,
 * and differ in pacing: one waits for acknowledgements, the other sleeps. The extended and generic
 * variants have their own reports and entry sequences, and the generic one writes into a slot
 * chosen by id. The variants store their callback in progress_, so a second update on the same
 * object replaces the first one's callback.
 */
#include "devicelib/share/src/bootloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/src/log.h"

namespace devicelib {

// An image file, opened read-only; only regular files are accepted, so a
// path naming a device node or a pipe cannot stall or feed the update.
class ImageFile {
 public:
  // Leaves fd_ at -1 on failure, so callers must test ok() before reading. O_NONBLOCK keeps open()
  // from waiting on a pipe without a writer, and O_NOCTTY keeps a terminal from becoming the
  // controlling one. The type is checked with fstat on the open descriptor rather than on the
  // path, so the file checked is the file read.
  explicit ImageFile(const std::string& path) {
    if (path.empty()) return;
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return;
    struct stat info {};
    if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(fd_);
      fd_ = -1;
      return;
    }
    // Taken once at opening. If the file shrinks afterwards, Read meets the end early and fails
    // instead of returning fewer bytes.
    size_ = static_cast<uint64_t>(info.st_size);
  }
  ~ImageFile() {
    if (fd_ >= 0) close(fd_);
  }
  // The object owns the descriptor; a copy would close it twice.
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }
  // Reads exactly `length` bytes at `offset`.
  bool Read(uint64_t offset, uint8_t* out, size_t length) const {
    size_t got = 0;
    while (got < length) {
      // pread may return fewer bytes than asked, hence the loop. It leaves the file position
      // alone, so blocks can be read at any offset. A result of 0 means end of file and counts as
      // failure, because callers need the full length.
      ssize_t n = pread(fd_, out + got, length - got, static_cast<off_t>(offset + got));
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

namespace {

// Walks from the highest byte down, so the first byte ends up lowest: bytes 34 12 with width 2
// give 0x1234. Widths above 8 would shift the upper bytes out of the result.
uint64_t LoadLittle(const uint8_t* bytes, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

// Returns the zero-terminated text at `offset`, or an empty string when the chunk is too short,
// the terminator is absent or the text itself is empty. A non-empty result therefore also proves
// that the chunk holds more than `offset` bytes, which callers rely on when they load the fields
// in front of the path.
std::string RecordPath(const Chunk& chunk, uint32_t offset) {
  if (chunk.data == nullptr || chunk.size <= offset) return "";
  const uint8_t* begin = chunk.data + offset;
  const uint8_t* end = chunk.data + chunk.size;
  const uint8_t* zero = std::find(begin, end, uint8_t{0});
  if (zero == end) return "";
  return std::string(reinterpret_cast<const char*>(begin), static_cast<size_t>(zero - begin));
}

// An empty file gives an empty string, while nullopt stands for a file that was refused, is over
// the limit or could not be read whole. The limit is tested before the string is allocated.
std::optional<std::string> ReadSmallFile(const std::string& path, uint64_t limit) {
  ImageFile file(path);
  if (!file.ok() || file.size() > limit) return std::nullopt;
  std::string text(static_cast<size_t>(file.size()), '\0');
  if (!file.Read(0, reinterpret_cast<uint8_t*>(text.data()), text.size())) return std::nullopt;
  return text;
}

// Returns the handle of the first matching record, or 0 for no match. Vendor, product and usage
// page are compared in their low 16 bits, the usage in full. The handle is copied out before the
// list is freed, since the records do not outlive it.
uint32_t FindInterface(HIDLib& hid, uint32_t vendor, uint32_t product, uint32_t usage, uint32_t usage_page) {
  DeviceInfo* list = hid.GetDevices();
  uint32_t found = 0;
  for (DeviceInfo* record = list; record != nullptr; record = record->_next) {
    if ((record->_vid & 0xFFFF) == (vendor & 0xFFFF) && (record->_pid & 0xFFFF) == (product & 0xFFFF) &&
        record->_usage == usage && (record->_usagePage & 0xFFFF) == (usage_page & 0xFFFF)) {
      found = record->_handle;
      break;
    }
  }
  HIDLib::FreeDevices(list);
  return found;
}

// Tests `ready` before the first sleep and once more when the limit is reached: with interval 100
// and limit 300 it runs at 0, 100, 200 and 300. Only the sleeps are counted, so time spent inside
// `ready` or Settle lengthens the real wait.
bool PollUntil(HIDLib& hid, int64_t interval, int64_t limit, const std::function<bool()>& ready) {
  for (int64_t waited = 0;; waited += interval) {
    hid.Settle();  // arrivals and removals reported so far are in the list
    if (ready()) return true;
    if (waited >= limit) return false;
    hid.clock().SleepMillis(interval);
  }
}

// Rounds down, so 100 appears only when done reaches total: 999 of 1000 gives 99. A total of 0 has
// no percentage, and NotifyFirmwareCallback then reports nothing.
std::optional<uint32_t> Percent(uint64_t done, uint64_t total) {
  if (total == 0) return std::nullopt;
  return static_cast<uint32_t>(done * 100 / total);
}

uint32_t ZELCmdLibBase::FindDeviceHandle(uint32_t vendor, uint32_t product, uint32_t usage, uint32_t usage_page) {
  return hid_ == nullptr ? 0 : FindInterface(*hid_, vendor, product, usage, usage_page);
}

void ZELCmdLibBase::NotifyFirmwareCallback(uint64_t done, uint64_t total) {
  std::optional<uint32_t> percent = Percent(done, total);
  if (percent && progress_) progress_(*percent);
}

// Applies the common limit kWaitLimitMillis to each call separately, so a sequence of polls can
// take several times that long. It uses hid_ unchecked; callers must have ruled out null.
bool ZELCmdLibBase::PollUntil(int64_t interval, const std::function<bool()>& ready) {
  return devicelib::PollUntil(*hid_, interval, kWaitLimitMillis, ready);
}

// Asks with command 0x22 whether the device is already in its bootloader. The reply replaces the
// query in the same buffer, and only 0x10 0x01 after the first byte counts as yes. A failed
// exchange gives the same false as a device in normal mode.
bool ZELCmdLibBase::QueryMode(uint32_t handle) {
  uint8_t query[kCommandReportSize] = {0, 0x22};
  if (hid_->AtomicWriteRead(handle, kReportOutput, query, sizeof(query), kBootloaderRetries) != 0) return false;
  return query[1] == 0x10 && query[2] == 0x01;
}

// Byte 0 is left at 0 and the command starts at byte 1, with zeros behind it. `bytes` must be
// shorter than kCommandReportSize, because the copy has no bound of its own.
uint32_t ZELCmdLibBase::SendCommand(uint32_t handle, std::initializer_list<uint8_t> bytes) {
  uint8_t report[kCommandReportSize] = {0};
  std::copy(bytes.begin(), bytes.end(), report + 1);
  return hid_->Write(handle, kReportOutput, report, sizeof(report), kBootloaderRetries);
}

// Returns the handle to use for the bootloader, or 0. A device already in that mode keeps its
// handle; otherwise it reappears as a new interface, so the old handle must not be used after this
// succeeds.
uint32_t ZELCmdLibBase::PrepareDevice(uint32_t handle, uint32_t normal_product, uint32_t boot_product) {
  if (QueryMode(handle)) return handle;
  if (SendCommand(handle, {0x02, 0x00, 0x10}) != 0) return 0;
  auto boot = [&] { return FindDeviceHandle(hid::kVendorId, boot_product, kBootloaderUsage, kBootloaderUsagePage); };
  auto normal = [&] {
    return FindDeviceHandle(hid::kVendorId, normal_product, kBootloaderUsage, kBootloaderUsagePage);
  };
  if (!PollUntil(kPollMillis, [&] { return boot() != 0; })) return 0;
  hid_->clock().SleepMillis(kSettleMillis);
  // When both modes share a product id, the normal lookup finds the bootloader itself and would
  // never return 0. The wait for the normal interface to vanish is therefore dropped in that case.
  bool same = (normal_product & 0xFFFF) == (boot_product & 0xFFFF);
  if (!PollUntil(kPollMillis, [&] { return boot() != 0 && (same || normal() == 0); })) return 0;
  uint32_t boot_handle = 0;
  // Being listed is not enough: the interface must also answer the mode query. The handle is
  // looked up again on each try, so a device that enumerates once more in between is still found.
  if (!PollUntil(kModeQueryMillis, [&] {
        boot_handle = boot();
        return boot_handle != 0 && QueryMode(boot_handle);
      })) {
    return 0;
  }
  return boot_handle;
}

uint32_t ZELCmdLibBase::FlashFirmware(uint32_t handle, const Chunk& chunk, FirmwareProgress progress) {
  // The last argument is the byte width of the fields in the bootloader's info reply. With 2, no
  // size above 65535 can be announced; FlashHugeFirmware reads 4-byte fields for larger images.
  return FlashFirmwareWithAddressSize(handle, chunk, std::move(progress), 2);
}

uint32_t ZELCmdLibBase::FlashHugeFirmware(uint32_t handle, const Chunk& chunk, FirmwareProgress progress) {
  return FlashFirmwareWithAddressSize(handle, chunk, std::move(progress), 4);
}

// Brings the session to the point where blocks can be sent: path, bootloader handle, open image,
// size fields, erase started. Once the bootloader has been entered, each failure sends the leave
// command before returning, so callers must not leave again on a nonzero code. On 0 the duty to
// leave passes to the caller.
uint32_t ZELCmdLibBase::EnterAndQuery(uint32_t handle, const Chunk& chunk, Session& session, int width,
                                      int fields) {
  if (hid_ == nullptr) return DEVICELIB_ERR_BOOTLOADER;
  // The path is checked before the device is touched: a record whose path
  // runs past the chunk names no file.
  session.path = RecordPath(chunk, 8);
  if (session.path.empty()) return DEVICELIB_ERR_OPEN;
  session.normal_product = LoadU32(chunk.data) & 0xFFFF;
  uint32_t boot_product = LoadU32(chunk.data + 4) & 0xFFFF;
  session.boot = PrepareDevice(handle, session.normal_product, boot_product);
  if (session.boot == 0) {
    Log(LogLevel::kError, "firmware update: the device did not enter its bootloader");
    return DEVICELIB_ERR_BOOTLOADER;
  }
  session.image = std::make_unique<ImageFile>(session.path);
  if (!session.image->ok()) {
    Logf(LogLevel::kError, "firmware update: cannot open the image {}", session.path);
    Leave(session.boot);
    return DEVICELIB_ERR_OPEN;
  }
  uint8_t info[kCommandReportSize] = {0, 0x21};
  if (hid_->AtomicWriteRead(session.boot, kReportOutput, info, sizeof(info), kBootloaderRetries) != 0) {
    Leave(session.boot);
    return DEVICELIB_ERR_MISSING_RECORD;
  }
  // Fields start at byte 4 and lie back to back: with width 2 the third is at bytes 8 and 9, with
  // width 4 at bytes 12 to 15. The bound keeps the read inside the report; a field that does not
  // fit keeps the value Session gave it.
  for (int f = 0; f < fields && 4 + (f + 1) * width <= static_cast<int>(sizeof(info)); ++f) {
    session.fields[f] = LoadLittle(info + 4 + f * width, width);
  }
  uint64_t block_size = session.fields[0];
  uint64_t image_size = session.fields[1];
  // Checked before the erase: a bootloader that asks for blocks the buffer
  // cannot hold, or an image of another size, leaves the device as it was.
  if (block_size == 0 || block_size > kMaxBlockSize || image_size != session.image->size()) {
    Logf(LogLevel::kError, "firmware update: the bootloader asks for blocks of {} and an image of {} bytes; {} has {}",
         block_size, image_size, session.path, session.image->size());
    Leave(session.boot);
    return DEVICELIB_ERR_FIRMWARE_FAILED;
  }
  // Starts the erase and returns without waiting for it. The callers wait in their own way, by
  // polling for an acknowledgement or by sleeping.
  if (SendCommand(session.boot, {0x23}) != 0) {
    Leave(session.boot);
    return DEVICELIB_ERR_FIRMWARE_FAILED;
  }
  return 0;
}

uint32_t ZELCmdLibBase::Leave(uint32_t boot) { return SendCommand(boot, {0x01}); }

// Reads the image data before sending anything, so a read error leaves this block untouched on the
// device. `done` is the position in the file and `address` the one on the device. The report
// always goes out at full size, so a short last block is followed by zeros. `length` must not
// exceed kMaxBlockSize, which EnterAndQuery has ensured.
uint32_t ZELCmdLibBase::SendBlock(const Session& session, uint64_t done, uint64_t address, size_t length) {
  uint8_t report[kBlockReportSize] = {0, 0x25, 0x00};
  if (!session.image->Read(done, report + 3, length)) return DEVICELIB_ERR_FIRMWARE_FAILED;
  if (SendCommand(session.boot, {0x24, 0x00, static_cast<uint8_t>(address & 0xFF),
                                 static_cast<uint8_t>((address >> 8) & 0xFF)}) != 0) {
    return DEVICELIB_ERR_FIRMWARE_FAILED;
  }
  return hid_->Write(session.boot, kReportFeature, report, sizeof(report), kBootloaderRetries);
}

uint32_t ZELCmdLibBase::FlashFirmwareWithAddressSize(uint32_t handle, const Chunk& chunk, FirmwareProgress progress,
                                                     int width) {
  progress_ = std::move(progress);
  if (width < 1 || width > 4) return DEVICELIB_ERR_OPEN;
  Session session;
  if (uint32_t code = EnterAndQuery(handle, chunk, session, width, 3); code != 0) return code;
  uint64_t block_size = session.fields[0];
  uint64_t image_size = session.fields[1];
  uint64_t address = session.fields[2];
  uint8_t ack[kCommandReportSize] = {0};
  // Waits for the erase to be acknowledged. Blocks must not be sent earlier, and the report has to
  // be consumed here, or the first block's read would take it for its own acknowledgement.
  if (!PollUntil(kPollMillis, [&] { return hid_->Read(session.boot, kReportOutput, ack, sizeof(ack)) == 0; })) {
    Leave(session.boot);
    return DEVICELIB_ERR_FIRMWARE_FAILED;
  }
  // Rounds up so that a partial last block is counted: 1000 bytes in blocks of 512 give (1000 +
  // 511) / 512 = 2 blocks, of 512 and 488 bytes. `done` grows by the bytes sent and ends at 1000,
  // while `address` advances by whole blocks.
  uint64_t count = (image_size + block_size - 1) / block_size;
  uint64_t done = 0;
  bool failed = false;
  for (uint64_t block = 0; block < count; ++block) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(image_size - done, block_size));
    if (SendBlock(session, done, address, length) != 0 ||
        hid_->Read(session.boot, kReportOutput, ack, sizeof(ack), kBootloaderRetries) != 0) {
      Logf(LogLevel::kError, "firmware update: block {} of {} failed", block + 1, count);
      failed = true;
      break;
    }
    done += length;
    NotifyFirmwareCallback(done, image_size);
    address += block_size;
  }
  // Leave stands first in the condition so that it is also sent after a failed block; swapping the
  // operands would leave the device in its bootloader.
  if (Leave(session.boot) != 0 || failed) return DEVICELIB_ERR_FIRMWARE_FAILED;
  return 0;
}

// For bootloaders that are paced by time: no acknowledgement is read after the erase or after a
// block. The info reply carries two more fields with the waits the device asks for.
uint32_t ZELCmdLibBase::FlashFirmwareLegacy(uint32_t handle, const Chunk& chunk, FirmwareProgress progress) {
  progress_ = std::move(progress);
  Session session;
  // Block size, image size, start address, erase wait, block wait.
  if (uint32_t code = EnterAndQuery(handle, chunk, session, 2, 5); code != 0) return code;
  uint64_t block_size = session.fields[0];
  uint64_t image_size = session.fields[1];
  uint64_t address = session.fields[2];
  // The device's own figure can lengthen the wait but never shorten it below kLegacyEraseMillis.
  // The wait after each block works the same way with kLegacyBlockMillis.
  hid_->clock().SleepMillis(std::max<int64_t>(static_cast<int64_t>(session.fields[3]), kLegacyEraseMillis));
  uint64_t count = (image_size + block_size - 1) / block_size;
  uint64_t done = 0;
  bool failed = false;
  for (uint64_t block = 0; block < count; ++block) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(image_size - done, block_size));
    if (SendBlock(session, done, address, length) != 0) {
      Logf(LogLevel::kError, "firmware update: block {} of {} failed", block + 1, count);
      failed = true;
      break;
    }
    hid_->clock().SleepMillis(std::max<int64_t>(static_cast<int64_t>(session.fields[4]), kLegacyBlockMillis));
    done += length;
    NotifyFirmwareCallback(done, session.image->size());
    address += block_size;
  }
  // If the leave command fails, the device is not expected back, so the wait below is skipped. A
  // block failure still goes through the wait and is reported after it.
  if (Leave(session.boot) != 0) return DEVICELIB_ERR_FIRMWARE_FAILED;
  // The update ends with the wait whether or not the device came back.
  PollUntil(kPollMillis, [&] {
    return FindDeviceHandle(hid::kVendorId, session.normal_product, kBootloaderUsage, kBootloaderUsagePage) != 0;
  });
  return failed ? DEVICELIB_ERR_FIRMWARE_FAILED : 0;
}

// ---------------------------------------------------------------- extended

uint32_t ZELCmdLibBase::PrepareDeviceExtended(uint32_t handle, const InterfaceIdentity& normal,
                                              const InterfaceIdentity& boot) {
  hid_->Settle();
  if (uint32_t present = FindDeviceHandle(boot)) return present;
  std::optional<DeviceInfo> device = hid_->GetDeviceInfo(handle);
  if (!device) return 0;
  // The enter command goes as a report of the device's own output size; a
  // device that tells none still gets the three command bytes.
  size_t length = std::clamp<size_t>(device->_outputReportSize, 4, kMaxExtendedReport);
  std::vector<uint8_t> enter(length, 0);
  enter[1] = 0x02;
  enter[3] = 0x10;
  if (hid_->Write(handle, kReportOutput, enter.data(), enter.size(), kBootloaderRetries) != 0) return 0;
  if (!PollUntil(kPollMillis, [&] { return FindDeviceHandle(boot) != 0; })) return 0;
  hid_->clock().SleepMillis(kSettleMillis);
  bool same = normal == boot;
  uint32_t boot_handle = 0;
  if (!PollUntil(kPollMillis, [&] {
        boot_handle = FindDeviceHandle(boot);
        return boot_handle != 0 && (same || FindDeviceHandle(normal) == 0);
      })) {
    return 0;
  }
  return boot_handle;
}

uint32_t ZELCmdLibBase::FlashFirmwareExtended(uint32_t handle, const Chunk& chunk, FirmwareProgress progress) {
  progress_ = std::move(progress);
  if (hid_ == nullptr) return DEVICELIB_ERR_BOOTLOADER;
  std::string path = RecordPath(chunk, kExtendedPathOffset);
  if (path.empty()) return DEVICELIB_ERR_OPEN;
  const uint8_t* record = chunk.data;
  // The fixed fields reach up to byte 51 of the record. Only the non-empty path vouches for their
  // presence, so kExtendedPathOffset must not be less than 52.
  InterfaceIdentity normal{LoadU32(record), LoadU32(record + 4), LoadU32(record + 8), LoadU32(record + 12)};
  InterfaceIdentity boot{LoadU32(record + 28), LoadU32(record + 32), LoadU32(record + 36), LoadU32(record + 40)};
  uint32_t sizes[4] = {LoadU32(record + 16), LoadU32(record + 20), LoadU32(record + 44), LoadU32(record + 48)};
  uint32_t transfer = sizes[3];
  // A transfer size too small for a block would cut image bytes off every
  // block while the bootloader acknowledges them.
  if (std::any_of(std::begin(sizes), std::end(sizes), [](uint32_t size) { return size > kMaxExtendedReport; }) ||
      transfer < kExtendedMinTransfer) {
    Logf(LogLevel::kError, "firmware update: report sizes {}, {}, {} and transfer size {} are refused", sizes[0],
         sizes[1], sizes[2], transfer);
    return DEVICELIB_ERR_BOOTLOADER;
  }
  uint32_t boot_handle = PrepareDeviceExtended(handle, normal, boot);
  if (boot_handle == 0) {
    Log(LogLevel::kError, "firmware update: the device did not enter its bootloader");
    return DEVICELIB_ERR_BOOTLOADER;
  }
  std::vector<uint8_t> report(transfer, 0);
  // Reuses the block buffer, so it clears it first; otherwise the remains of the last block or
  // reply would follow the command.
  auto leave = [&] {
    std::fill(report.begin(), report.end(), 0);
    report[1] = 0x02;
    report[3] = 0x01;
    return hid_->Write(boot_handle, kReportOutput, report.data(), report.size(), kBootloaderRetries);
  };
  ImageFile image(path);
  if (!image.ok()) {
    Logf(LogLevel::kError, "firmware update: cannot open the image {}", path);
    leave();
    return DEVICELIB_ERR_OPEN;
  }
  uint64_t size = image.size();
  uint64_t count = (size + kExtendedBlockSize - 1) / kExtendedBlockSize;
  bool failed = false;
  for (uint64_t block = 0; block < count; ++block) {
    uint64_t offset = block * kExtendedBlockSize;
    size_t length = static_cast<size_t>(std::min<uint64_t>(size - offset, kExtendedBlockSize));
    std::fill(report.begin(), report.end(), 0);
    report[1] = 0x25;
    report[3] = static_cast<uint8_t>((offset >> 8) & 0xFF);
    report[4] = static_cast<uint8_t>(offset & 0xFF);
    bool ok = image.Read(offset, report.data() + 5, length) &&
              hid_->Write(boot_handle, kReportOutput, report.data(), report.size(), kBootloaderRetries) == 0;
    if (ok) {
      hid_->clock().SleepMillis(kExtendedBlockMillis);
      // The reply lands in the buffer that held the block. Clearing it first means the bytes
      // compared below come from this reply and not from the data just sent. The expected reply is
      // AA 55, then the block command 0x25 and its bitwise complement 0xDA.
      std::fill(report.begin(), report.end(), 0);
      ok = hid_->Read(boot_handle, kReportOutput, report.data(), report.size(), kBootloaderRetries) == 0 &&
           report[1] == 0xAA && report[2] == 0x55 && report[3] == 0x25 && report[4] == 0xDA;
    }
    if (!ok) {
      Logf(LogLevel::kError, "firmware update: block {} of {} failed", block + 1, count);
      failed = true;
      break;
    }
    NotifyFirmwareCallback(offset + length, size);
  }
  if (leave() != 0) return DEVICELIB_ERR_FIRMWARE_FAILED;
  PollUntil(kPollMillis, [&] { return FindDeviceHandle(normal) != 0; });
  return failed ? DEVICELIB_ERR_FIRMWARE_FAILED : 0;
}

// ---------------------------------------------------------------- generic

uint32_t ZELCmdLibBase::PrepareDeviceGeneric(uint32_t handle, size_t& length) {
  std::optional<DeviceInfo> device = hid_->GetDeviceInfo(handle);
  if (!device || device->_outputReportSize > kMaxGenericCommand) return 0;
  length = std::max<size_t>(device->_outputReportSize, 4);
  if ((device->_pid & 0xFFFF) == kGenericBootProduct) return handle;
  std::vector<uint8_t> command(length, 0);
  command[1] = 0x02;
  command[3] = 0x10;
  if (hid_->Write(handle, kReportOutput, command.data(), command.size(), kBootloaderRetries) != 0) return 0;
  uint32_t boot = 0;
  if (!PollUntil(kPollMillis, [&] {
        boot = FindDeviceHandle(hid::kVendorId, kGenericBootProduct, kBootloaderUsage, kBootloaderUsagePage);
        return boot != 0 &&
               FindDeviceHandle(hid::kVendorId, device->_pid, kBootloaderUsage, kBootloaderUsagePage) == 0;
      })) {
    return 0;
  }
  std::fill(command.begin(), command.end(), 0);
  command[1] = 0x22;
  if (hid_->AtomicWriteRead(boot, kReportOutput, command.data(), command.size(), kBootloaderRetries) != 0 ||
      command[1] != 0x01) {
    return 0;
  }
  return boot;
}

// Looks up a slot by id in the bootloader's table and records its three leading words, which
// include the size limit the caller checks the image against. Failures to talk to the device and
// an absent slot give different codes, because only the latter is logged as a missing slot.
uint32_t ZELCmdLibBase::ReadSlotTable(uint32_t boot, uint32_t slot_id, GenericBootloaderMetadata& metadata) {
  std::optional<DeviceInfo> device = hid_->GetDeviceInfo(boot);
  if (!device || device->_outputReportSize > kMaxGenericCommand) return DEVICELIB_ERR_BOOTLOADER;
  constexpr size_t kEntryWords = 5;
  constexpr size_t kTableEnd = 4 + kGenericSlots * kEntryWords * 4;
  std::vector<uint8_t> table(std::max<size_t>(device->_outputReportSize, 4), 0);
  table[1] = 0x51;
  if (hid_->AtomicWriteRead(boot, kReportOutput, table.data(), table.size(), kBootloaderRetries) != 0) {
    return DEVICELIB_ERR_BOOTLOADER;
  }
  // A reply too short for the three entries holds no slot to trust.
  if (table.size() < kTableEnd) return DEVICELIB_ERR_MISSING_RECORD;
  for (int entry = 0; entry < kGenericSlots; ++entry) {
    // An entry is 20 bytes: three words, the id at offset 12 and its complement at offset 16. The
    // second entry thus starts at byte 24 with its id at byte 36. An id of 5 needs 0xFFFFFFFA
    // beside it, so an entry of all zeros or all ones matches no id.
    const uint8_t* at = table.data() + 4 + entry * kEntryWords * 4;
    uint32_t id = LoadU32(at + 12);
    if (id != slot_id || LoadU32(at + 16) != ~id) continue;
    metadata.handle = boot;
    for (int w = 0; w < 3; ++w) metadata.words[w] = LoadU32(at + 4 * w);
    metadata.slot_id = id;
    // Slot numbers in the begin, block and finish commands count from 1, while the loop counts
    // from 0.
    metadata.slot = static_cast<uint8_t>(entry + 1);
    metadata.found = true;
    return 0;
  }
  return DEVICELIB_ERR_MISSING_RECORD;
}

uint32_t ZELCmdLibBase::FlashFirmwareGeneric(uint32_t handle, const Chunk& chunk, FirmwareProgress progress) {
  progress_ = std::move(progress);
  if (hid_ == nullptr) return DEVICELIB_ERR_BOOTLOADER;
  if (chunk.data == nullptr || chunk.size < kGenericRecordSize) return DEVICELIB_ERR_OPEN;
  // The path lies in its own field, before the slot id.
  Chunk path_field = chunk;
  // Shortens the view so that the terminator must be found before the slot id; without it, an
  // unterminated path would run on into the id and block size. Only this copy changes, and the
  // fields are still read through the original chunk.
  path_field.size = kGenericSlotOffset;
  std::string path = RecordPath(path_field, kGenericPathOffset);
  uint32_t slot_id = LoadU32(chunk.data + kGenericSlotOffset);
  uint32_t block_size = LoadU32(chunk.data + kGenericSlotOffset + 4);
  if (path.empty()) return DEVICELIB_ERR_OPEN;
  // The block report holds 512 data bytes; a larger block is refused before
  // the device is touched, like a block size of 0.
  if (block_size == 0 || block_size > kMaxBlockSize) {
    Logf(LogLevel::kError, "firmware update: a block size of {} is refused", block_size);
    return DEVICELIB_ERR_OPEN;
  }
  size_t length = 0;
  uint32_t boot = PrepareDeviceGeneric(handle, length);
  uint32_t result = 0;
  GenericBootloaderMetadata metadata;
  std::unique_ptr<ImageFile> image;
  if (boot == 0) {
    Log(LogLevel::kError, "firmware update: the device did not enter its generic bootloader");
    result = DEVICELIB_ERR_BOOTLOADER;
  } else {
    result = ReadSlotTable(boot, slot_id, metadata);
    if (result == DEVICELIB_ERR_MISSING_RECORD) Logf(LogLevel::kError, "firmware update: no slot {}", slot_id);
  }
  if (result == 0) {
    image = std::make_unique<ImageFile>(path);
    if (!image->ok()) {
      Logf(LogLevel::kError, "firmware update: cannot open the image {}", path);
      result = DEVICELIB_ERR_OPEN;
    } else if (image->size() > metadata.words[1]) {
      Logf(LogLevel::kError, "firmware update: the image {} ({} bytes) exceeds slot {} ({} bytes)", path,
           image->size(), slot_id, metadata.words[1]);
      result = DEVICELIB_ERR_FIRMWARE_FAILED;
    }
  }
  if (result == 0) {
    uint8_t begin[kGenericReportSize] = {0, 0x40, 0x00, metadata.slot};
    if (hid_->Write(boot, kReportOutput, begin, sizeof(begin), kBootloaderRetries) != 0) {
      return DEVICELIB_ERR_BOOTLOADER;  // a bootloader that refused to begin is left as it is
    }
    uint64_t size = image->size();
    uint64_t count = (size + block_size - 1) / block_size;
    uint64_t offset = 0;
    for (uint64_t block = 0; block < count && result == 0; ++block) {
      // A fresh zeroed report for each block supplies the padding of a short last one. The size
      // field always states the full block size: 1000 bytes in blocks of 512 send a second report
      // at offset 512 with 488 image bytes and 24 zeros.
      uint8_t report[kGenericBlockReportSize] = {0, 0x41, 0x00, metadata.slot, 0x00};
      StoreU32(report + 5, static_cast<uint32_t>(offset));
      StoreU32(report + 9, block_size);
      size_t part = static_cast<size_t>(std::min<uint64_t>(size - offset, block_size));
      uint8_t ack[kGenericReportSize] = {0};
      if (!image->Read(offset, report + 13, part) ||
          hid_->Write(boot, kReportFeature, report, sizeof(report), kBootloaderRetries) != 0 ||
          hid_->Read(boot, kReportOutput, ack, sizeof(ack), kBootloaderRetries) != 0) {
        Logf(LogLevel::kError, "firmware update: block {} of {} failed", block + 1, count);
        result = DEVICELIB_ERR_DRIVER_CALL;
        break;
      }
      offset += block_size;
      // The last block is padded: progress counts the image's bytes only.
      NotifyFirmwareCallback(std::min(offset, size), size);
    }
    // The finish command is sent only after all blocks were acknowledged, so a partly written slot
    // is never declared complete. Only the success of the exchange counts; the reply's content is
    // not examined.
    if (result == 0) {
      uint8_t finish[kGenericReportSize] = {0, 0x42, 0x00, metadata.slot};
      if (hid_->AtomicWriteRead(boot, kReportOutput, finish, sizeof(finish), kBootloaderRetries) != 0) {
        result = DEVICELIB_ERR_BOOTLOADER;
      }
    }
  }
  // Reached after success and after most failures, including a device that never showed its
  // bootloader; the leave command then goes to the original handle. Its own outcome is ignored so
  // that `result` keeps the first error.
  hid_->clock().SleepMillis(kGenericLeaveMillis);
  uint8_t leave[kGenericReportSize] = {0, 0x01};
  hid_->Write(boot != 0 ? boot : handle, kReportOutput, leave, sizeof(leave), kBootloaderRetries);
  return result;
}

}  // namespace devicelib

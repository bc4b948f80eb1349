#include "devicelib/share/src/bootloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "devicelib/share/inc/ZELdevice.h"
#include "devicelib/share/src/log.h"

namespace devicelib {

// An image file, opened read-only; only regular files are accepted, so a
// path naming a device node or a pipe cannot stall or feed the update.
class ImageFile {
 public:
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
    size_ = static_cast<uint64_t>(info.st_size);
  }
  ~ImageFile() {
    if (fd_ >= 0) close(fd_);
  }
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }
  // Reads exactly `length` bytes at `offset`.
  bool Read(uint64_t offset, uint8_t* out, size_t length) const {
    size_t got = 0;
    while (got < length) {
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

uint64_t LoadLittle(const uint8_t* bytes, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

std::string RecordPath(const Chunk& chunk, uint32_t offset) {
  if (chunk.data == nullptr || chunk.size <= offset) return "";
  const uint8_t* begin = chunk.data + offset;
  const uint8_t* end = chunk.data + chunk.size;
  const uint8_t* zero = std::find(begin, end, uint8_t{0});
  if (zero == end) return "";
  return std::string(reinterpret_cast<const char*>(begin), static_cast<size_t>(zero - begin));
}

uint32_t ZELCmdLibBase::FindDeviceHandle(uint32_t vendor, uint32_t product, uint32_t usage, uint32_t usage_page) {
  if (hid_ == nullptr) return 0;
  DeviceInfo* list = hid_->GetDevices();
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

void ZELCmdLibBase::NotifyFirmwareCallback(uint64_t done, uint64_t total) {
  if (total == 0 || !progress_) return;
  progress_(static_cast<uint32_t>(done * 100 / total));
}

bool ZELCmdLibBase::PollUntil(int64_t interval, const std::function<bool()>& ready) {
  for (int64_t waited = 0;; waited += interval) {
    hid_->Settle();  // arrivals and removals reported so far are in the list
    if (ready()) return true;
    if (waited >= kWaitLimitMillis) return false;
    hid_->clock().SleepMillis(interval);
  }
}

bool ZELCmdLibBase::QueryMode(uint32_t handle) {
  uint8_t query[kCommandReportSize] = {0, 0x22};
  if (hid_->AtomicWriteRead(handle, kReportOutput, query, sizeof(query), kBootloaderRetries) != 0) return false;
  return query[1] == 0x10 && query[2] == 0x01;
}

uint32_t ZELCmdLibBase::SendCommand(uint32_t handle, std::initializer_list<uint8_t> bytes) {
  uint8_t report[kCommandReportSize] = {0};
  std::copy(bytes.begin(), bytes.end(), report + 1);
  return hid_->Write(handle, kReportOutput, report, sizeof(report), kBootloaderRetries);
}

uint32_t ZELCmdLibBase::PrepareDevice(uint32_t handle, uint32_t normal_product, uint32_t boot_product) {
  if (QueryMode(handle)) return handle;
  if (SendCommand(handle, {0x02, 0x00, 0x10}) != 0) return 0;
  auto boot = [&] { return FindDeviceHandle(hid::kVendorId, boot_product, kBootloaderUsage, kBootloaderUsagePage); };
  auto normal = [&] {
    return FindDeviceHandle(hid::kVendorId, normal_product, kBootloaderUsage, kBootloaderUsagePage);
  };
  if (!PollUntil(kPollMillis, [&] { return boot() != 0; })) return 0;
  hid_->clock().SleepMillis(kSettleMillis);
  bool same = (normal_product & 0xFFFF) == (boot_product & 0xFFFF);
  if (!PollUntil(kPollMillis, [&] { return boot() != 0 && (same || normal() == 0); })) return 0;
  uint32_t boot_handle = 0;
  if (!PollUntil(kModeQueryMillis, [&] {
        boot_handle = boot();
        return boot_handle != 0 && QueryMode(boot_handle);
      })) {
    return 0;
  }
  return boot_handle;
}

uint32_t ZELCmdLibBase::FlashFirmware(uint32_t handle, const Chunk& chunk, FirmwareProgress progress) {
  return FlashFirmwareWithAddressSize(handle, chunk, std::move(progress), 2);
}

uint32_t ZELCmdLibBase::FlashHugeFirmware(uint32_t handle, const Chunk& chunk, FirmwareProgress progress) {
  return FlashFirmwareWithAddressSize(handle, chunk, std::move(progress), 4);
}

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
  if (SendCommand(session.boot, {0x23}) != 0) {
    Leave(session.boot);
    return DEVICELIB_ERR_FIRMWARE_FAILED;
  }
  return 0;
}

uint32_t ZELCmdLibBase::Leave(uint32_t boot) { return SendCommand(boot, {0x01}); }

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
  if (!PollUntil(kPollMillis, [&] { return hid_->Read(session.boot, kReportOutput, ack, sizeof(ack)) == 0; })) {
    Leave(session.boot);
    return DEVICELIB_ERR_FIRMWARE_FAILED;
  }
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
  if (Leave(session.boot) != 0 || failed) return DEVICELIB_ERR_FIRMWARE_FAILED;
  return 0;
}

uint32_t ZELCmdLibBase::FlashFirmwareLegacy(uint32_t handle, const Chunk& chunk, FirmwareProgress progress) {
  progress_ = std::move(progress);
  Session session;
  // Block size, image size, start address, erase wait, block wait.
  if (uint32_t code = EnterAndQuery(handle, chunk, session, 2, 5); code != 0) return code;
  uint64_t block_size = session.fields[0];
  uint64_t image_size = session.fields[1];
  uint64_t address = session.fields[2];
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
  if (Leave(session.boot) != 0) return DEVICELIB_ERR_FIRMWARE_FAILED;
  // The update ends with the wait whether or not the device came back.
  PollUntil(kPollMillis, [&] {
    return FindDeviceHandle(hid::kVendorId, session.normal_product, kBootloaderUsage, kBootloaderUsagePage) != 0;
  });
  return failed ? DEVICELIB_ERR_FIRMWARE_FAILED : 0;
}

}  // namespace devicelib

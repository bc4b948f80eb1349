// The maker's bootloader procedures: bring a device into its bootloader,
// stream a firmware image file to it block by block as HID reports, report
// progress in percent and make it leave the bootloader.
//
// Thread-safety: a procedure runs synchronously on the calling thread; one
// procedure at a time per object (the progress function is a member).
#ifndef ZEL_DEVICELIB_SHARE_SRC_BOOTLOADER_H_
#define ZEL_DEVICELIB_SHARE_SRC_BOOTLOADER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "devicelib/share/src/chunk_walk.h"
#include "devicelib/share/src/hid_lib.h"

namespace devicelib {

// Called with each progress value in percent.
using FirmwareProgress = std::function<void(uint32_t percent)>;

// The bootloaders' interface identity.
inline constexpr uint32_t kBootloaderUsage = 1;
inline constexpr uint32_t kBootloaderUsagePage = 0xFFC0;
// Polls of the interface list and of the mode query, and their bound.
inline constexpr int64_t kPollMillis = 100;
inline constexpr int64_t kModeQueryMillis = 200;
inline constexpr int64_t kWaitLimitMillis = 300'000;
// The pause after the bootloader first appears.
inline constexpr int64_t kSettleMillis = 5'000;
// The block buffer holds this many data bytes.
inline constexpr uint32_t kMaxBlockSize = 512;
// Command reports of the normal and legacy procedures.
inline constexpr size_t kCommandReportSize = 33;
inline constexpr size_t kBlockReportSize = 515;
inline constexpr int kBootloaderRetries = 5;
// The legacy bootloader's least pauses after the erase and after a block.
inline constexpr int64_t kLegacyEraseMillis = 700;
inline constexpr int64_t kLegacyBlockMillis = 200;
// The extended bootloader: record layout, largest report, and the least
// transfer size that holds a whole block after the report id.
inline constexpr uint32_t kExtendedPathOffset = 56;
inline constexpr uint32_t kMaxExtendedReport = 1025;
inline constexpr uint32_t kExtendedBlockSize = 32;
inline constexpr uint32_t kExtendedMinTransfer = 1 + 4 + kExtendedBlockSize;
inline constexpr int64_t kExtendedBlockMillis = 5;
// The generic bootloader: its product id, record layout, report sizes.
inline constexpr uint32_t kGenericBootProduct = 0xB007;
inline constexpr uint32_t kGenericPathOffset = 8;
inline constexpr uint32_t kGenericSlotOffset = 264;
inline constexpr uint32_t kGenericRecordSize = 272;
inline constexpr uint32_t kMaxGenericCommand = 1024;
inline constexpr size_t kGenericReportSize = 65;
inline constexpr size_t kGenericBlockReportSize = 525;
inline constexpr int kGenericSlots = 3;
inline constexpr int64_t kGenericLeaveMillis = 100;

// One interface identity of an extended record.
struct InterfaceIdentity {
  uint32_t product = 0;
  uint32_t vendor = 0;
  uint32_t usage = 0;
  uint32_t usage_page = 0;
  friend bool operator==(const InterfaceIdentity&, const InterfaceIdentity&) = default;
};

// The slot the generic bootloader is flashed into.
struct GenericBootloaderMetadata {
  uint32_t handle = 0;
  uint32_t words[3] = {};  // the slot entry's first three words; [1] is its largest image
  uint32_t slot_id = 0;
  uint8_t slot = 0;  // 1 to 3
  bool found = false;
};

class ImageFile;

class ZELCmdLibBase {
 public:
  explicit ZELCmdLibBase(HIDLib* hid) : hid_(hid) {}
  virtual ~ZELCmdLibBase() = default;

  // The normal procedure with 2-byte size fields (type 9) and with 4-byte
  // ones (type 28). The chunk's data is the update record.
  uint32_t FlashFirmware(uint32_t handle, const Chunk& chunk, FirmwareProgress progress);
  uint32_t FlashHugeFirmware(uint32_t handle, const Chunk& chunk, FirmwareProgress progress);
  // A field width outside 1 to 4 is refused with 0x09E9FA11.
  uint32_t FlashFirmwareWithAddressSize(uint32_t handle, const Chunk& chunk, FirmwareProgress progress, int width);
  // The legacy procedure (type 19): no acknowledgements, pauses instead.
  uint32_t FlashFirmwareLegacy(uint32_t handle, const Chunk& chunk, FirmwareProgress progress);
  // The extended procedure (type 23): 32-byte blocks, each acknowledged.
  uint32_t FlashFirmwareExtended(uint32_t handle, const Chunk& chunk, FirmwareProgress progress);
  // The generic procedure (type 32): blocks into a slot of the bootloader.
  uint32_t FlashFirmwareGeneric(uint32_t handle, const Chunk& chunk, FirmwareProgress progress);

  // The handle of the first interface in a fresh list with that identity, or
  // 0 when none has it.
  uint32_t FindDeviceHandle(uint32_t vendor, uint32_t product, uint32_t usage, uint32_t usage_page);
  // Calls the stored progress function with done × 100 / total (nothing
  // when total is 0).
  void NotifyFirmwareCallback(uint64_t done, uint64_t total);

 protected:
  HIDLib* hid_;

 private:
  // What the normal and legacy procedures share once the bootloader answered.
  struct Session {
    std::string path;
    uint32_t normal_product = 0;
    uint32_t boot = 0;  // the bootloader's handle
    std::shared_ptr<ImageFile> image;
    uint64_t fields[5] = {};  // of the information reply
  };
  // Enters the bootloader, opens the image and reads `fields` size fields
  // of `width` bytes; checks block and image size, then erases. 0 or the
  // failure (after the leave command once the bootloader answered).
  uint32_t EnterAndQuery(uint32_t handle, const Chunk& chunk, Session& session, int width, int fields);
  uint32_t SendBlock(const Session& session, uint64_t done, uint64_t address, size_t length);
  uint32_t Leave(uint32_t boot);
  // Brings the device into the bootloader; its handle, or 0 on failure.
  uint32_t PrepareDevice(uint32_t handle, uint32_t normal_product, uint32_t boot_product);
  // Polls `ready` every `interval` ms (after settling the interface list)
  // until it holds or the limit has passed.
  bool PollUntil(int64_t interval, const std::function<bool()>& ready);
  bool QueryMode(uint32_t handle);
  // The bootloader's handle, or 0.
  uint32_t PrepareDeviceExtended(uint32_t handle, const InterfaceIdentity& normal, const InterfaceIdentity& boot);
  // The bootloader's handle, or 0; `length` is the command length used.
  uint32_t PrepareDeviceGeneric(uint32_t handle, size_t& length);
  uint32_t ReadSlotTable(uint32_t boot, uint32_t slot_id, GenericBootloaderMetadata& metadata);
  uint32_t FindDeviceHandle(const InterfaceIdentity& identity) {
    return FindDeviceHandle(identity.vendor, identity.product, identity.usage, identity.usage_page);
  }
  uint32_t SendCommand(uint32_t handle, std::initializer_list<uint8_t> bytes);

  FirmwareProgress progress_;
};

// The whole of a regular file of at most `limit` bytes, opened read-only;
// nothing when it cannot be read or is larger.
std::optional<std::string> ReadSmallFile(const std::string& path, uint64_t limit);

// The handle of the first interface in a fresh list of the HID layer with
// that identity (vendor, product and page compared in 16 bits), or 0.
uint32_t FindInterface(HIDLib& hid, uint32_t vendor, uint32_t product, uint32_t usage, uint32_t usage_page);

// Settles the interface list and tests `ready`, then again every `interval`
// ms, until it holds (true) or `limit` ms have passed (false).
bool PollUntil(HIDLib& hid, int64_t interval, int64_t limit, const std::function<bool()>& ready);

// done × 100 / total in 64 bits; nothing to report when total is 0.
std::optional<uint32_t> Percent(uint64_t done, uint64_t total);

// The image path of an update record: a zero-terminated text starting at
// `offset` that ends inside the record. Empty when it does not.
std::string RecordPath(const Chunk& chunk, uint32_t offset);

}  // namespace devicelib

#endif  // ZEL_DEVICELIB_SHARE_SRC_BOOTLOADER_H_

// The 20805 family: a 60-byte command mailbox in HID reports, and the SPI
// flash behind it.
#include <algorithm>
#include <cstring>

#include "devicelib/share/inc/kt2/cx_audio_hid_dev.h"
#include "devicelib/share/src/clock.h"
#include "devicelib/share/src/hid_lib.h"

namespace devicelib::kt2 {
namespace {

// These values describe one mailbox report. The payload starts at offset 2, after the report id
// and a byte that stays zero.
constexpr uint8_t kMailboxReportId = 1;
constexpr size_t kMailboxReport = 62;  // report id, a zero byte, 60 bytes
// SendCommand polls until the reply's header word carries this bit.
constexpr uint32_t kDoneBit = 0x80000000u;
// Bit 15 is also the sign bit of the header's low half, so a code taken from a failing reply is
// negative.
constexpr uint32_t kErrorBit = 0x8000u;
// The mailbox holds 15 words. An append spends three of them on the header, the module and a zero
// argument, which leaves 12 for data.
constexpr uint32_t kAppendMaxWords = 12;
// A reply gives up two words before its data, so 15 - 2 = 13 can be fetched at a time.
constexpr uint32_t kFetchWords = 13;

// The copy avoids an unaligned read and takes the bytes in the host's own order.
uint32_t LoadWord(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

bool IsSfsHeader(const uint8_t* block) { return std::memcmp(block, "SFSE", 4) == 0; }

}  // namespace

// The report sizes must be loaded before AutoConfigure20805 runs, because its commands go through
// Write and Read, which size their reports from them.
CxAudioHidDev20805::CxAudioHidDev20805(HIDLib& hid, Clock& clock, uint32_t handle, int32_t /*devtype*/,
                                       uint32_t /*flags*/, const HidDevInfo& info)
    : CxAudioHidDevice(hid, handle), clock_(clock) {
  DeviceAddInfo(info);
  LoadReportSizes();
  configured_ = AutoConfigure20805();
}

CxAudioHidDev20805::~CxAudioHidDev20805() {
  if (link_open_) SpimemClose();
}

// Sends data in 60-byte pieces, one report each. A length of 130 gives three reports carrying 60,
// 60 and 10 bytes, the last one padded with zeros. A failure in the middle leaves the earlier
// pieces sent.
uint32_t CxAudioHidDev20805::Write(const uint8_t* data, size_t length) {
  if (data == nullptr) return kCxNullPointer;
  if (length == 0) return kCxZeroLength;
  // The report is as long as the interface's output report, never shorter
  // than a mailbox piece needs.
  size_t report_size = output_size_ == 0 ? kMailboxReport : output_size_;
  if (report_size < kMailboxReport) return kCxBufferTooSmall;
  std::vector<uint8_t> report(report_size, 0);
  for (size_t at = 0; at < length; at += kMailboxBytes) {
    // Without this the tail of the previous piece would follow a short last piece.
    std::fill(report.begin(), report.end(), 0);
    report[0] = kMailboxReportId;
    std::memcpy(report.data() + 2, data + at, std::min<size_t>(kMailboxBytes, length - at));
    if (hid_.Write(handle_, kReportNow, report.data(), report.size()) != 0) return kCxWriteFailed;
  }
  return 0;
}

// Takes one report and copies exactly 60 payload bytes from it, so the buffer must hold that many
// even if the caller wants fewer.
uint32_t CxAudioHidDev20805::Read(uint8_t* buffer, size_t length) {
  if (buffer == nullptr) return kCxNullPointer;
  if (length == 0) return kCxZeroLength;
  if (length < kMailboxBytes) return kCxBufferTooSmall;
  size_t report_size = input_size_ == 0 ? kMailboxReport : input_size_;
  if (report_size < kMailboxReport) return kCxBufferTooSmall;
  std::vector<uint8_t> report(report_size, 0);
  report[0] = kMailboxReportId;
  if (hid_.Read(handle_, kReportNow, report.data(), report.size()) != 0) return kCxReadFailed;
  std::memcpy(buffer, report.data() + 2, kMailboxBytes);
  return 0;
}

// Writes one command, then reads until the done bit shows, sleeping a millisecond between tries
// and giving up after kMailboxPolls. When a transfer fails or the polls run out, reply and code
// are left untouched, so callers set them beforehand.
uint32_t CxAudioHidDev20805::SendCommand(const uint8_t* command, uint8_t* reply, int32_t* code) {
  if (command == nullptr) return kCxBadArgument;
  if (uint32_t status = Write(command, kMailboxBytes)) return status;
  uint8_t answer[kMailboxBytes] = {};
  bool done = false;
  for (int poll = 0; poll < kMailboxPolls; ++poll) {
    if (uint32_t status = Read(answer, sizeof(answer))) return status;
    if ((LoadWord(answer) & kDoneBit) != 0) {
      done = true;
      break;
    }
    clock_.SleepMillis(1);
  }
  if (!done) return kCxReadFailed;
  uint32_t header = LoadWord(answer);
  // The low half is sign-extended: a header of 0x8000FFFE is done, has the error bit and yields
  // -2.
  int32_t error = (header & kErrorBit) != 0 ? static_cast<int16_t>(header & 0xFFFF) : 0;
  // Both outputs are filled even when the chip reports an error, since callers decide by the code
  // what to do next.
  if (code != nullptr) *code = error;
  if (reply != nullptr) std::memcpy(reply, answer, kMailboxBytes);
  return (header & kErrorBit) != 0 ? kCxCommandFailed : 0;
}

// Builds a command from its header, the module word and the arguments, with unused words left
// zero. The reply is copied whatever the status, and is all zeros if no finished answer came.
uint32_t CxAudioHidDev20805::Command(uint32_t header, std::initializer_list<uint32_t> args,
                                     uint32_t reply[kMailboxWords], int32_t* code) {
  uint32_t words[kMailboxWords] = {header, kMailboxModule};
  size_t i = 2;
  for (uint32_t arg : args) {
    // Arguments beyond the mailbox's last word are dropped rather than written past the array.
    if (i < kMailboxWords) words[i++] = arg;
  }
  uint8_t bytes[kMailboxBytes];
  std::memcpy(bytes, words, kMailboxBytes);
  uint8_t answer[kMailboxBytes] = {};
  uint32_t status = SendCommand(bytes, answer, code);
  if (reply != nullptr) std::memcpy(reply, answer, kMailboxBytes);
  return status;
}

// Probes for flash, then finds its size from the chip's identity or, failing that, from an image
// header. Having no flash is a normal outcome and returns 0.
uint32_t CxAudioHidDev20805::AutoConfigure20805() {
  patch_callback_ = nullptr;
  io_callback_ = nullptr;
  callback_context_ = nullptr;
  Command(0x80000, {});
  int32_t code = 0;
  uint32_t status = Command(0xC0000, {}, nullptr, &code);
  // Flash is recognised by a failure with exactly the code kSpiPresent. Success, another code or a
  // transport error all mean that none is used.
  if (status != kCxCommandFailed || code != kSpiPresent) {
    spi_available_ = false;
    return 0;
  }
  spi_available_ = true;
  // Small transfers are enough for a header. A busy flash is asked for 64 bytes, then 60, 56 and
  // so on.
  uint32_t size = 64;
  status = SpimemOpen(&size, 4);
  if (status != 0) return status;
  int64_t flash = SpimemSize();
  if (flash < 0) {
    uint8_t header[64] = {};
    // The header may stand in either of the first two blocks. Its bytes 6 and 7 are a
    // little-endian block count, so 00 02 means 512 blocks. If neither block has one, eeprom_size_
    // is not changed.
    for (uint32_t at : {0u, kFlashBlock}) {
      status = SpimemRead(at, sizeof(header), header, sizeof(header));
      if (status != 0) break;
      if (IsSfsHeader(header)) {
        eeprom_size_ = static_cast<int64_t>(header[6] | (header[7] << 8)) * kFlashBlock;
        break;
      }
    }
  } else {
    eeprom_size_ = flash;
  }
  SpimemClose();
  return status;
}

// Negotiates a transfer size and records it for SpimemOperation. On success size receives the
// accepted value, on refusal 0, so a caller that tries again must set it anew.
uint32_t CxAudioHidDev20805::SpimemOpen(uint32_t* size, uint32_t step) {
  uint32_t wanted = size != nullptr && *size != 0 ? *size : kFlashBlock;
  auto refuse = [&] {
    if (size != nullptr) *size = 0;
    return static_cast<uint32_t>(kCxCommandFailed);
  };
  if (!spi_available_) return refuse();
  // A step of 0 stands for half the wanted size, which allows one retry: 64 is followed by 32,
  // then refusal.
  step = step != 0 ? std::min(step, wanted) : wanted / 2;
  for (;;) {
    int32_t code = 0;
    uint32_t status = Command(0xC0005, {0, 1, wanted, wanted, 0}, nullptr, &code);
    if (status == 0) {
      link_open_ = true;
      transfer_size_ = wanted;
      if (size != nullptr) *size = wanted;
      return 0;
    }
    // A busy flash is asked again with a smaller transfer; a step of 0
    // would ask the same forever.
    if (status != kCxCommandFailed || code != kSpiBusy || step == 0 || wanted <= step) return refuse();
    wanted -= step;
  }
}

// Closing is the open command with both sizes zero. The link counts as closed even if the command
// fails, so the next operation negotiates again.
uint32_t CxAudioHidDev20805::SpimemClose() {
  if (!spi_available_) return kCxNotAllowed;
  uint32_t status = Command(0xC0005, {0, 1, 0, 0, 0});
  link_open_ = false;
  transfer_size_ = 0;
  return status;
}

// Opens the link when needed and leaves it open. A failed command and an unlisted identity both
// give -1, which sends AutoConfigure20805 to the header instead.
int64_t CxAudioHidDev20805::SpimemSize() {
  if (!spi_available_) return -1;
  if (!link_open_) {
    uint32_t size = kFlashBlock;
    if (SpimemOpen(&size, 0) != 0) return -1;
  }
  uint32_t reply[kMailboxWords] = {};
  if (Command(0x10B0002, {0, 0}, reply) != 0) return -1;
  // Only the low 24 bits identify the flash, so the top byte is masked off. Sizes are in bytes: 8
  // << 20 is 8388608.
  switch (reply[2] & 0xFFFFFF) {
    case 0x00481F:
    case 0x1720C2:
      return 8 << 20;
    case 0x00861F:
      return 2 << 20;
    case 0x00871F:
    case 0x01471F:
    case 0x150201:
    case 0x1620C2:
      return 4 << 20;
    case 0x01441F:
    case 0x1320C2:
      return 512 << 10;
    default:
      return -1;
  }
}

// Operation 0 reads and 1 writes. The count is cut to the buffer length and split by the
// negotiated transfer size: with 64, a count of 100 becomes 64 and 36 bytes. A link opened here
// stays open.
uint32_t CxAudioHidDev20805::SpimemOperation(uint32_t operation, uint32_t address, uint32_t count, uint8_t* buffer,
                                             uint32_t length) {
  if (operation > 1 || !spi_available_) return kCxNotAllowed;
  if (buffer == nullptr) return kCxNullPointer;
  if (!link_open_) {
    uint32_t size = kFlashBlock;
    if (uint32_t status = SpimemOpen(&size, 0)) return status;
  }
  // A smaller size would round down to 0 below, and the loop would never advance.
  if (transfer_size_ < 4) return kCxCommandFailed;
  count = std::min(count, length);
  uint32_t done = 0;
  while (done < count) {
    uint32_t bytes = std::min(transfer_size_ & ~3u, count - done);
    uint32_t words = (bytes + 3) / 4;
    uint32_t at = address + done;
    if (operation == 0) {
      // This starts the transfer; the data is then fetched in replies. 64 bytes are 16 words and
      // come as 13 and 3.
      if (uint32_t status = Command(0x10E0003, {0, at, words * 4})) return status;
      uint32_t got = 0;  // words received
      while (got < words) {
        uint32_t reply[kMailboxWords] = {};
        if (uint32_t status = Command(0x10D0000 + kFetchWords, {0, kFetchWords * 4}, reply)) return status;
        // The reply's count is believed only up to what a reply holds and
        // what this transfer still expects.
        uint32_t n = std::min({reply[0] & 0xFFFF, kFetchWords, words - got});
        if (n == 0) break;
        for (uint32_t i = 0; i < n; ++i) {
          uint32_t offset = (got + i) * 4;
          // The last word may be needed only in part. With bytes = 5, the word at offset 4 gives
          // one byte, so the buffer is not overrun.
          uint32_t take = std::min<uint32_t>(4, bytes - std::min(bytes, offset));
          std::memcpy(buffer + done + offset, &reply[2 + i], take);
        }
        got += n;
      }
    } else {
      for (uint32_t w = 0; w < words; w += kAppendMaxWords) {
        uint32_t n = std::min(kAppendMaxWords, words - w);
        uint32_t data[kAppendMaxWords];
        std::memset(data, 0xFF, sizeof(data));  // padding programs nothing
        std::memcpy(data, buffer + done + w * 4, std::min(n * 4, bytes - w * 4));
        // The header counts the data words and the zero argument. 16 words go out as 12 and 4,
        // with headers 0x0D000D and 0x0D0005.
        uint32_t words_out[kMailboxWords] = {0x0D0000 + n + 1, kMailboxModule, 0};
        std::memcpy(&words_out[3], data, n * 4);
        uint8_t command[kMailboxBytes];
        std::memcpy(command, words_out, kMailboxBytes);
        if (uint32_t status = SendCommand(command, nullptr, nullptr)) return status;
      }
      // The appended words carry no address; this command names where they go, so it must follow
      // them.
      if (uint32_t status = Command(0xE0003, {0, at, words * 4})) return status;
    }
    done += bytes;
  }
  return 0;
}

uint32_t CxAudioHidDev20805::EepromRead(uint32_t address, uint32_t count, uint8_t* data, uint32_t length,
                                        MemopFeedback*) {
  return SpimemRead(address, count, data, length);
}

uint32_t CxAudioHidDev20805::EepromWrite(uint32_t address, uint32_t count, const uint8_t* data, uint32_t length,
                                         MemopFeedback*) {
  return SpimemWrite(address, count, data, length);
}

// Takes a block number, not an address, and does not open the link itself.
uint32_t CxAudioHidDev20805::SpimemEraseBlock(uint32_t block) {
  if (!spi_available_) return kCxNotAllowed;
  return Command(0xF0002, {0, block * kFlashBlock});
}

// The buffer is checked before the erase, so a bad argument cannot cost the block its contents. A
// write that fails afterwards leaves the block without its old data.
uint32_t CxAudioHidDev20805::SpimemWriteBlock(uint32_t block, const uint8_t* data, uint32_t length, MemopFeedback*) {
  if (!spi_available_) return kCxNotAllowed;
  if (data == nullptr) return kCxNullPointer;
  if (length < kFlashBlock) return kCxBufferTooSmall;
  if (uint32_t status = SpimemEraseBlock(block)) return status;
  return SpimemWrite(block * kFlashBlock, kFlashBlock, data, kFlashBlock);
}

uint32_t CxAudioHidDev20805::SpimemReadBlock(uint32_t block, uint8_t* data, uint32_t length) {
  if (!spi_available_) return kCxNotAllowed;
  if (data == nullptr) return kCxNullPointer;
  // A shorter buffer is refused here, because SpimemOperation would quietly cut the read to its
  // length.
  if (length < kFlashBlock) return kCxBufferTooSmall;
  return SpimemRead(block * kFlashBlock, kFlashBlock, data, kFlashBlock);
}

// EepromPatch turns protection off before its first write and on again at the end.
uint32_t CxAudioHidDev20805::SpimemProtect(bool on) {
  if (!spi_available_) return kCxNotAllowed;
  if (!link_open_) {
    uint32_t size = kFlashBlock;
    if (uint32_t status = SpimemOpen(&size, 0)) return status;
  }
  return Command(0x100002, {0, on ? 1u : 0u});
}

}  // namespace devicelib::kt2

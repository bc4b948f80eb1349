/*
 * Opens firmware files, clears and fills caller buffers, converts EEPROM size codes and checks
 * serial numbers. The functions share no state and can be called in any order. Null buffers are
 * turned down before they are touched.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "devicelib/share/inc/kt2/cx_audio_hid_dev.h"
#include "devicelib/share/inc/kt2/cx_patch.h"

namespace devicelib::kt2 {

FirmwareFile OpenFirmwareFile(const std::string& path, const char* mode, uint64_t limit) {
  FirmwareFile none(nullptr, std::fclose);
  if (path.empty()) return none;
  // Opening without blocking keeps a named pipe from hanging the call. The type and size are then
  // checked on the descriptor, so they describe the very file that is read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return none;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > limit) {
    close(fd);
    return none;
  }
  // A regular file reads the same either way; the stream gets ordinary reads.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = fdopen(fd, mode);
  // Once fdopen succeeds the stream owns the descriptor; only on failure must it be closed here.
  if (file == nullptr) {
    close(fd);
    return none;
  }
  return FirmwareFile(file, std::fclose);
}

uint32_t CheckAndZeroBuffer(void* buffer, size_t length, size_t minimum) {
  if (buffer == nullptr) return kCxNullPointer;
  if (length == 0) return kCxZeroLength;
  if (length < minimum) return kCxBufferTooSmall;
  std::memset(buffer, 0, length);
  return 0;
}

void DeviceCopyString(char* buffer, size_t size, std::string_view text) {
  if (buffer == nullptr || size == 0) return;
  size_t n = std::min(size - 1, text.size());
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

uint32_t EepromSizeCode2Bytes(uint32_t code) { return code <= 23 ? (1u << (code + 8)) : 0; }

// Rounds up to the next power of two: 300 gives code 1, which is 512 bytes.
uint32_t EepromSizeBytes2Code(uint32_t bytes) {
  if (bytes < 256) return 0;
  uint32_t code = 0;
  while ((256u << code) < bytes && code < 23) ++code;
  return code;
}

namespace {

// Stops at a terminator or at length, whichever comes first. Text that begins with a terminator is
// valid.
template <typename Char>
bool ValidSerial(const Char* text, size_t length) {
  if (text == nullptr || length == 0) return false;
  size_t n = 0;
  while (n < length && text[n] != 0) {
    auto c = static_cast<uint32_t>(text[n]);
    if (c < 0x20 || c > 0x7F || c == ',') return false;
    if (++n > 63) return false;
  }
  return true;
}

}  // namespace

bool IsValidSerialNumberAscii(const char* text, size_t length) {
  return ValidSerial(reinterpret_cast<const unsigned char*>(text), length);
}

bool IsValidSerialNumberUnicode(const uint32_t* text, size_t length) { return ValidSerial(text, length); }

}  // namespace devicelib::kt2

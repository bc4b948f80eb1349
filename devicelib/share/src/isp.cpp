#include "devicelib/share/src/isp.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "devicelib/share/src/log.h"

namespace devicelib::isp {
namespace {

uint8_t Lo(uint32_t value) { return static_cast<uint8_t>(value & 0xFF); }
uint8_t Hi(uint32_t value) { return static_cast<uint8_t>((value >> 8) & 0xFF); }

}  // namespace

int ISP::Command(const Feature& feature) { return hid_.HT_SetFeature(feature.data(), feature.size()) ? 0 : -1; }

int ISP::GetDeviceInfoCmd(uint8_t info[kDeviceInfoSize]) { return hid_.HT_GetFeature(info) ? 0 : 1; }

int ISP::ConnectToBootloader() {
  if (!hid_.HT_EnumrateDevice(vendor_, product_)) {
    connected_ = false;
    return -1;
  }
  if (!connected_) {
    hid_.HT_CloseDevice();
    if (!hid_.HT_FindHidFirstDevice(vendor_, product_)) return -1;
    EntryDownloadMode();  // a bootloader without the signature is still connected
  }
  connected_ = true;
  return 0;
}

void ISP::DisConnectBootloader() {
  hid_.HT_CloseDevice();
  connected_ = false;
}

int ISP::EntryDownloadMode() {
  uint8_t info[kDeviceInfoSize];
  if (int status = GetDeviceInfoCmd(info); status != 0) return status;
  if (std::memcmp(info + kSignatureAt, "iap-", 4) != 0) {
    Log(LogLevel::kWarning, "the ISP bootloader does not show its signature; download mode not entered");
    return 254;
  }
  return Command({7, 0, 0, 0, 0, 0, 0, 0}) == 0 ? 0 : 254;
}

int ISP::SetBCTL(uint8_t value) { return Command({6, value, 'i', 'a', 'p', '-', 'h', 'w'}) == 0 ? 0 : 254; }

int ISP::SetBCTLS(uint8_t value) { return Command({6, value, 'i', 'a', 'p', '-', 'h', 'w'}) == 0 ? 0 : 1; }

int ISP::SetBCTLBits(uint8_t value, uint8_t mask) {
  uint8_t info[kDeviceInfoSize];
  if (GetDeviceInfoCmd(info) != 0) return 1;
  return SetBCTLS(static_cast<uint8_t>((value & mask) | (info[1] & ~mask)));
}

int ISP::SetBCTL_HSBS(uint8_t selection) {
  uint8_t info[kDeviceInfoSize];
  if (GetDeviceInfoCmd(info) != 0) return 254;
  return SetBCTL(static_cast<uint8_t>((info[1] & 0xF0) | (selection & 0x0F)));
}

int ISP::ExecuteProgramFrom(int kind) {
  switch (kind) {
    case 2: return SetBCTL_HSBS(6);
    case 1: return SetBCTL_HSBS(5);
    case 0: return SetBCTL_HSBS(0);
    default: return -1;
  }
}

int ISP::EnableFWEN(bool on) { return Command({4, static_cast<uint8_t>(on ? 1 : 0), 0, 0, 0, 0, 0, 0}); }

int ISP::SwitchToUserProgram() { return Command({8, 0, 0, 0, 0, 0, 0, 0}); }

int ISP::InitialVerifyFlashCmd(uint16_t address, uint16_t size, uint8_t type) {
  hid_.clock().SleepMillis(kVerifyPrepareMillis);
  return Command({2, Lo(address), Hi(address), Lo(size), Hi(size), type, 0, 0});
}

int ISP::InitialWriteFlashCmd(uint16_t address, uint16_t size, uint8_t type) {
  hid_.clock().SleepMillis(kWritePrepareMillis);
  int result = Command({3, Lo(address), Hi(address), Lo(size), Hi(size), type, 0, 0});
  hid_.clock().SleepMillis(kWritePrepareMillis);
  return result;
}

int ISP::ErasePage(uint16_t address, uint8_t type) {
  if (EnableFWEN(true) != 0) return -1;
  int result = Command({1, Lo(address), Hi(address), 0, 0, type, 0, 0});
  if (EnableFWEN(false) != 0) return -1;
  return result;
}

uint32_t ISP::UserPages() const {
  const LoadedFirmware& fw = firmware_;
  if (fw.page_words == 0 || fw.chip.code_words < fw.image.boot_words) return 0;
  return (fw.chip.code_words - fw.image.boot_words) / fw.page_words;
}

int ISP::EraseByPage(uint32_t first, uint32_t count, uint8_t type) {
  PostPositionChangeNotification(0);
  if ((count == 0 && type == 0) || type > 1) return -1;
  if (type == 1) {
    Log(LogLevel::kError, "erasing the option memory is not supported");
    return -1;
  }
  uint32_t pages = UserPages();
  if (first >= pages) return -1;
  count = std::min(count, pages - first);
  for (uint32_t i = first; i < first + count; ++i) {
    if (ErasePage(static_cast<uint16_t>(i * firmware_.page_words), 0) != 0) return -1;
    PostPositionChangeNotification(static_cast<uint32_t>(uint64_t{i - first + 1} * 100 / count));
  }
  return 0;
}

int ISP::PartialBlankCheck(uint32_t words) {
  uint32_t page = firmware_.page_words;
  if (page == 0) return -1;
  if (InitialVerifyFlashCmd(0, static_cast<uint16_t>(words), 0) != 0) return -1;
  std::vector<uint8_t> zeros(2 * page, 0);
  uint8_t info[kDeviceInfoSize];
  uint64_t done = 0;  // bytes, against a size in words: the whole check reaches 100
  for (uint32_t p = 0; p < words / page; ++p) {
    if (!hid_.HT_WriteUSB(zeros.data(), zeros.size())) return -1;
    hid_.clock().SleepMillis(kBlankPageMillis);
    if (GetDeviceInfoCmd(info) != 0) return -1;
    hid_.clock().SleepMillis(kBlankPageMillis);
    if (info[1] & kBusyBit) {
      Logf(LogLevel::kError, "the code memory is not blank at page {}", p);
      return 44;
    }
    done += zeros.size();
    PostPositionChangeNotification(static_cast<uint32_t>(done * 50 / words));
  }
  if (words % page != 0) {
    if (!hid_.HT_WriteUSB(zeros.data(), zeros.size()) || GetDeviceInfoCmd(info) != 0) return -1;
    if (info[1] & kBusyBit) return 1;
    done += words % page;
  }
  PostPositionChangeNotification(100);
  return 0;
}

int ISP::Program(int kind) {
  const LoadedFirmware& fw = firmware_;
  if (kind == 0) {
    uint64_t boot_bytes = 2ull * fw.image.boot_words;
    if (fw.image.code.size() < boot_bytes) return -1;
    return WriteCode(0, static_cast<uint32_t>(fw.image.code.size() - boot_bytes), fw.image.code.data(), true) == 0
               ? 0
               : -1;
  }
  if (kind == 1) {
    // 16 option words with the check-ROM values in their high bytes.
    std::vector<uint8_t> option(32, 0);
    std::copy_n(fw.image.option.begin(), std::min<size_t>(fw.image.option.size(), option.size()), option.begin());
    for (size_t i = 0; i < fw.check_rom.size() && 2 * i + 1 < option.size(); ++i) {
      option[2 * i + 1] |= static_cast<uint8_t>(fw.check_rom[i] & 0x3F);
    }
    return WriteOption(0, static_cast<uint32_t>(option.size()), option.data()) == 0 ? 0 : -1;
  }
  return -1;
}

bool ISP::ProcessEnd(uint16_t target, uint8_t info[kDeviceInfoSize]) {
  for (int64_t waited = 0;; waited += kProcessEndPollMillis) {
    if (GetDeviceInfoCmd(info) != 0) return false;
    if ((info[6] | (info[7] << 8)) == target) return true;
    if (waited >= kProcessEndLimitMillis) {
      Logf(LogLevel::kError, "the ISP bootloader did not reach address {:#06x} within 10 s", target);
      return false;
    }
    hid_.clock().SleepMillis(kProcessEndPollMillis);
  }
}

int ISP::WriteCode(uint16_t address, uint32_t size, const uint8_t* data, bool post) {
  uint8_t info[kDeviceInfoSize];
  if (GetDeviceInfoCmd(info) != 0) return -1;
  bool ready = false;
  for (int attempt = 0; attempt < kWriteModeAttempts && !ready; ++attempt) {
    if (SetBCTLBits(0, kWriteModeBits) != 0) return -1;
    int polls = 0;
    do {
      if (GetDeviceInfoCmd(info) != 0) return -1;
    } while ((info[1] & kBusyBit) && ++polls < kBusyPolls);
    if (info[1] & kBusyBit) {
      Log(LogLevel::kError, "the ISP bootloader stays busy");
      return -1;
    }
    ready = (info[1] & kWriteModeBits) == 0;
  }
  if (!ready) return -1;
  if (EnableFWEN(true) != 0) return -1;
  if (InitialWriteFlashCmd(address, static_cast<uint16_t>(size), 0) != 0) return -1;
  size_t chunk = 2 * firmware_.page_words;
  if (chunk == 0) return -1;
  size_t written = 0;
  while (size - written >= chunk) {
    if (!hid_.HT_WriteUSB(data + written, chunk)) return -1;
    hid_.clock().SleepMillis(kCodeReportMillis);
    written += chunk;
    if (post) PostPositionChangeNotification(static_cast<uint32_t>(uint64_t{written} * 100 / size));
  }
  if (written < size) {
    if (!hid_.HT_WriteUSB(data + written, size - written)) return -1;
    written = size;
    if (post) PostPositionChangeNotification(100);
  }
  // The bootloader counts words from the end of its own.
  if (!ProcessEnd(static_cast<uint16_t>(size / 2 + address + firmware_.image.boot_words), info)) return -1;
  return EnableFWEN(false) == 0 ? 0 : -1;
}

int ISP::WriteOption(uint16_t address, uint32_t size, const uint8_t* data) {
  if (EnableFWEN(true) != 0 || InitialWriteFlashCmd(address, static_cast<uint16_t>(size), 1) != 0) return -1;
  size_t chunk = 2 * firmware_.page_words;
  if (chunk == 0) return -1;
  for (size_t at = 0; at < size; at += chunk) {
    if (!hid_.HT_WriteUSB(data + at, std::min<size_t>(chunk, size - at))) return -1;
  }
  return EnableFWEN(false) == 0 ? 0 : -1;
}

std::vector<uint8_t> ISP::CodeBytes(size_t offset, size_t length) const {
  std::vector<uint8_t> out(length, 0);
  const std::vector<uint8_t>& code = firmware_.image.code;
  if (offset < code.size()) {
    std::copy_n(code.begin() + static_cast<std::ptrdiff_t>(offset), std::min(length, code.size() - offset),
                out.begin());
  }
  return out;
}

int ISP::VerifyByPage(uint32_t first, uint32_t count, uint8_t type) {
  PostPositionChangeNotification(0);
  if ((count == 0 && type == 0) || type > 1) return -1;
  if (type == 1) {
    Log(LogLevel::kError, "verifying the option memory is not supported");
    return -1;
  }
  uint32_t pages = UserPages();
  if (first >= pages) return -1;
  count = std::min(count, pages - first);
  uint32_t page = firmware_.page_words;
  for (uint32_t i = first; i < first + count; ++i) {
    // The page size counts bytes here: half a page of words is compared.
    std::vector<uint8_t> bytes = CodeBytes(size_t{i} * page, page);
    int result = VerifyPro(static_cast<uint16_t>(i * page / 2), page, bytes.data());
    if (result < 0) return -1;
    if (result == 1) {
      Logf(LogLevel::kError, "the code memory differs from the image at page {}", i);
      return 1;
    }
    PostPositionChangeNotification(static_cast<uint32_t>(uint64_t{i - first + 1} * 100 / count));
  }
  return 0;
}

int ISP::VerifyPro(uint16_t word_address, uint32_t size, const uint8_t* data) {
  if (InitialVerifyFlashCmd(word_address, static_cast<uint16_t>(size), 0) != 0) return -1;
  if (!hid_.HT_WriteUSB(data, size)) return -1;
  uint8_t info[kDeviceInfoSize];
  if (!ProcessEnd(static_cast<uint16_t>(word_address + firmware_.image.boot_words + size / 2), info)) return -1;
  return (info[1] & kBusyBit) ? 1 : 0;
}

void ISP::PostPositionChangeNotification(uint32_t value) {
  // No listener on this platform: the notification is logged.
  Logf(LogLevel::kInfo, "notification \"D3000APP\" object \"PositionChange\" {{\"PositionNumber\": {}}}", value);
}

}  // namespace devicelib::isp

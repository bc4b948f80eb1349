// The S-record reader and the EEPROM patcher of the 2070x and 2077x
// families.
#include <climits>
#include <cstring>
#include <memory>

#include "devicelib/share/inc/kt2/cx_audio_hid_dev.h"
#include "devicelib/share/inc/kt2/cx_patch.h"

namespace devicelib::kt2 {
namespace {

// Lines of a file (bounded) or of a caller's array.
class LineSource {
 public:
  // Both pointers are borrowed and must outlive the reader. When an array is given it is used and
  // the file is left alone.
  LineSource(std::FILE* file, const std::vector<std::string>* lines) : file_(file), lines_(lines) {}

  // False at the end; `status` is set when a line cannot be taken.
  bool Next(std::string& line, uint32_t& status) {
    if (lines_ != nullptr) {
      if (index_ >= lines_->size()) return false;
      line = (*lines_)[index_++];
      // The line is still returned when it is too long, so callers have to look at the status
      // after a true result too.
      if (line.size() > kS37LineMax) status = kCxMalformed;
      return true;
    }
    char buffer[kS37LineMax + 1];
    if (std::fgets(buffer, sizeof(buffer), file_) == nullptr) {
      if (std::ferror(file_)) status = kCxFileRead;
      return false;
    }
    line.assign(buffer);
    // A line the buffer cannot hold whole is no valid record.
    if (line.size() == kS37LineMax && line.back() != '\n' && !std::feof(file_)) {
      // A last line of exactly the maximum length, without a newline, has not raised end-of-file
      // yet. One more character settles it: none means the line fitted, any other means it was
      // cut. The character is not put back, because the error ends the reading.
      int next = std::fgetc(file_);
      if (next != EOF) status = kCxMalformed;
    }
    return true;
  }

 private:
  std::FILE* file_;
  const std::vector<std::string>* lines_;
  size_t index_ = 0;
};

struct Record {
  uint32_t address = 0;
  std::vector<uint8_t> data;
};

// One line: 0 and a record when it holds S3 data, kCxOk with an empty
// record for S7, or kCxMalformed.
uint32_t ParseLine(const std::string& line, Record& record, bool& is_data) {
  // Cleared first and set only after the last check, so a malformed line never counts as data. The
  // record may be half filled by then and must not be used.
  is_data = false;
  if (line.size() < 2) return kCxMalformed;
  // The cast is needed because toupper is undefined for negative char values.
  char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
  if (kind != 'S') return kCxMalformed;
  // An S7 line is accepted without looking at the rest of it. Other record types, and blank lines,
  // are malformed.
  if (line[1] == '7') return 0;
  if (line[1] != '3') return kCxMalformed;
  uint32_t count = 0;
  // The count covers four address bytes, the data and one checksum byte, so 5 is the smallest
  // possible value and means no data.
  if (line.size() < 4 || !GetHexNumber(line.c_str() + 2, 2, &count) || count < 5) return kCxMalformed;
  // Two characters of type, two of count and two per counted byte. A count of 0x25 (37) needs 78
  // characters and carries 32 data bytes.
  size_t needed = 4 + 2 * static_cast<size_t>(count);
  if (line.size() < needed) return kCxMalformed;
  uint32_t address = 0;
  if (!GetHexNumber(line.c_str() + 4, 8, &address)) return kCxMalformed;
  // Count, address, data and checksum must add up to 0xFF in the low byte. For S3060000001041A8
  // that is 0x06 + 0x10 + 0x41 = 0x57, and 0x57 + 0xA8 = 0xFF.
  uint32_t sum = count + (address >> 24) + ((address >> 16) & 0xFF) + ((address >> 8) & 0xFF) + (address & 0xFF);
  record.address = address;
  record.data.assign(count - 5, 0);
  for (uint32_t i = 0; i < count - 5; ++i) {
    uint32_t byte = 0;
    // Data digits begin at character 12, after type, count and eight address digits.
    if (!GetHexNumber(line.c_str() + 12 + 2 * i, 2, &byte)) return kCxMalformed;
    record.data[i] = static_cast<uint8_t>(byte);
    sum += byte;
  }
  uint32_t checksum = 0;
  if (!GetHexNumber(line.c_str() + needed - 2, 2, &checksum)) return kCxMalformed;
  sum += checksum;
  if ((sum & 0xFF) != 0xFF) return kCxMalformed;
  std::string_view rest = std::string_view(line).substr(needed);
  // Only a line ending may follow the checksum; anything else would mean that the count does not
  // describe the whole line.
  if (rest.size() > 2 || rest.find_first_not_of("\r\n") != std::string_view::npos) return kCxMalformed;
  // Addresses are counted in 64 bits: a record may not wrap past the top.
  if (static_cast<uint64_t>(address) + record.data.size() > (uint64_t{1} << 32)) return kCxMalformed;
  is_data = true;
  return 0;
}

void AddRange(PatchShadow& shadow, uint32_t first, uint32_t last) {
  // Both bounds are inclusive. A range beyond the capacity of the table is dropped silently.
  if (shadow.range_count < kMaxExcusedRanges) shadow.ranges[shadow.range_count++] = {first, last};
}

bool Excused(uint32_t address) { return ShouldPartOfRangeBeIgnored(address, 1); }

// The layout and custom fields of the image just read.
void ExamineImage(S37FileInfo& info, const std::vector<uint8_t>& last, const std::vector<uint8_t>& before) {
  // The image is taken from the shared shadow, which the reading loop has just filled. The start
  // of the image gives a first answer, and a closing CX record can then overrule it.
  const uint8_t* image = TheShadow().image;
  info.layout_index = -1;
  info.layout_code = -1;
  info.custom_flag = 0;
  bool layout_set = false;
  if (std::memcmp(image + 2, kEepromImageMarker, sizeof(kEepromImageMarker)) == 0) {
    info.layout_index = 1;
    info.layout_code = 1;
    info.custom_flag = image[42];
    layout_set = true;
  } else if (image[20] == 'P') {
    info.layout_index = 1;
    info.layout_code = 2;
    layout_set = true;
  } else {
    info.layout_index = 0;
    info.layout_code = 0;
    // Without a recognised layout, a custom flag counts only when the byte before it is a
    // lower-case s.
    if (image[41] == 's' && image[42] != 0) info.custom_flag = image[42];
  }
  auto begins_cx = [](const std::vector<uint8_t>& data) {
    return data.size() >= 3 && data[0] == 'C' && data[1] == 'X';
  };
  // The CX record may be the last one or the one before it, which is why the loop keeps two
  // records.
  const std::vector<uint8_t>* tail = begins_cx(last) ? &last : &before;
  if (begins_cx(*tail) && (*tail)[2] >= '1' && (*tail)[2] <= '6') {
    switch ((*tail)[2]) {
      case '1':
        info.layout_index = 0, info.layout_code = 0, layout_set = false;
        break;
      case '3':
        info.layout_index = 2, info.layout_code = 3, layout_set = true;
        break;
      case '5':
        info.layout_index = 3, info.layout_code = 4, layout_set = true;
        break;
      default:
        // Digits 2, 4 and 6 arrive here.
        info.layout_index = 1, info.layout_code = 2, layout_set = true;
        break;
    }
    info.custom_flag = image[42];
  }
  if (info.custom_flag != 0) {
    info.custom_type = image[41];
    // Three 16-bit words from byte 44 on, low byte first: 0x34 at 44 and 0x12 at 45 give 0x1234.
    for (int i = 0; i < 3; ++i) info.custom[i] = static_cast<uint16_t>(image[44 + 2 * i] | (image[45 + 2 * i] << 8));
    info.serial_address = static_cast<uint16_t>(image[56] | (image[57] << 8));
    if (info.serial_address >= 1 && info.serial_address < kEepromImageSize) {
      // The byte at the serial address is itself the length. An address of 0 or one outside the
      // image leaves the length at 0.
      info.serial_length = image[info.serial_address];
    }
  }
  info.reserved1 = layout_set ? 1 : 0;  // carried only until the check ends
}

// The reader behind MemoryPatch and HandleS37Records; `chip` is null for a
// reader that touches no chip.
uint32_t RunS37(CxAudioHidDevice* chip, uint32_t memtype, uint32_t flags, const std::string& path,
                const std::vector<std::string>* lines, S37FileInfo& info, MemopFeedback& feedback) {
  if (path.empty() && (lines == nullptr || lines->empty())) return kCxNotAllowed;
  if (!path.empty() && path.size() >= PATH_MAX) return kCxFileOpen;  // refused, never cut
  // Without a chip, or without a request to write or verify, the run becomes a check. The code
  // below the check test in the loop can therefore use the chip pointer freely.
  if ((flags & (kPatchWrite | kPatchVerify)) == 0 || chip == nullptr) flags = (flags & ~(kPatchWrite | kPatchVerify)) | kPatchCheck;
  const bool check = (flags & (kPatchNewCheck | kPatchCheck)) != 0;
  const bool write = (flags & kPatchWrite) != 0;
  const bool verify = (flags & kPatchVerify) != 0;
  const bool excuse = (flags & kPatchExcuse) != 0;
  PatchShadow& shadow = TheShadow();
  if (check) {
    std::memset(shadow.image, 0, sizeof(shadow.image));
    // Only a check clears the shadow and its ranges. A later write or verify with kPatchExcuse
    // relies on the ranges left by the check before it, so no check of another file may come in
    // between.
    shadow.range_count = 0;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
  if (lines == nullptr) {
    file = OpenFirmwareFile(path, "r", kMaxPatchFileBytes);
    if (!file) return kCxFileOpen;
  }
  info = {};
  info.size = sizeof(S37FileInfo);
  feedback = {};
  feedback.record_size = sizeof(MemopFeedback);
  feedback.operation = write ? 1 : 0;
  feedback.memory_type = memtype;
  uint32_t status = 0;
  uint32_t listed = 0;
  uint32_t progress = 0;
  std::vector<uint8_t> last;
  std::vector<uint8_t> before;
  LineSource source(file.get(), lines);
  std::string line;
  Record record;
  while (status == 0 && source.Next(line, status)) {
    // An overlong line is returned together with an error and must not be parsed.
    if (status != 0) break;
    bool is_data = false;
    status = ParseLine(line, record, is_data);
    if (status != 0) break;
    if (!is_data) {
      // S7 does not end the reading; records after it are still handled.
      ++info.s7_records;
      continue;
    }
    ++info.s3_records;
    uint32_t n = static_cast<uint32_t>(record.data.size());
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t at = record.address + i;
      if (at < kEepromImageSize) shadow.image[at] = record.data[i];
      // An L at byte 32, or at 1, 33, 65 and so on, is only counted here. Whether it matters
      // depends on the layout, which is not known until the whole file has been read.
      if (memtype == kCxMemEeprom && record.data[i] == 'L' && (at == 32 || at % 32 == 1)) ++info.suspicious;
    }
    info.data_bytes += n;
    if (n > 0) info.highest_address = std::max(info.highest_address, record.address + n - 1);
    before = std::move(last);
    last = record.data;
    // A check ends here for each record. It takes precedence over writing when both are requested.
    if (check || n == 0) continue;
    if (verify && !write) {
      std::vector<uint8_t> found(n, 0);
      status = chip->MemoryRead(memtype, 0, record.address, n, found.data(), n);
      if (status != 0) break;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = record.address + i;
        bool differs = found[i] != record.data[i];
        // This table is filled from the start for each record and so shows the first 60 bytes of
        // the latest one.
        if (i < 60) feedback.compared[i] = {differs ? 1u : 0u, at, record.data[i], found[i]};
        if (differs && excuse && Excused(at)) {
          ++feedback.excused;
          ++feedback.excused2;
        } else if (differs) {
          ++feedback.mismatches;
          ++feedback.mismatches2;
          // The list stops at 60 entries while the mismatch count goes on.
          if (listed < 60) feedback.differences[listed++] = {at, record.data[i], found[i]};
        } else {
          for (uint32_t e = 0; e < listed; ++e) {
            // A file may give one address twice. If it says 1 and later 2, and the chip holds 2,
            // the first record was listed as a difference; the later match withdraws it from the
            // list and from mismatches, but not from mismatches2.
            if (feedback.differences[e].address == at && feedback.differences[e].actual == found[i]) {
              std::memmove(&feedback.differences[e], &feedback.differences[e + 1],
                           (listed - e - 1) * sizeof(feedback.differences[0]));
              --listed;
              --feedback.mismatches;
              break;
            }
          }
        }
      }
      feedback.verified = 1;
      progress += n;
      feedback.done = progress;
      // A non-zero answer from the callback stops the run, with the bytes handled so far left in
      // the feedback.
      if (chip->CallPatchCallback(progress, &feedback) != 0) status = kCxStopped;
      continue;
    }
    // Writing.
    MemopFeedback chunk{};
    chunk.record_size = sizeof(MemopFeedback);
    uint32_t verify_flag = verify ? 0x10 : 0;
    // A record that touches an excused range is written byte by byte so that the excused bytes
    // keep their chip values. Other records go out whole.
    if (excuse && ShouldPartOfRangeBeIgnored(record.address, n)) {
      for (uint32_t i = 0; i < n && status == 0; ++i) {
        uint32_t at = record.address + i;
        if (Excused(at)) {
          ++feedback.excused;
          continue;
        }
        status = chip->MemoryWrite(memtype, verify_flag, at, 1, &record.data[i], 1, &chunk);
        feedback.mismatches += chunk.mismatches;
      }
    } else {
      status = chip->MemoryWrite(memtype, verify_flag, record.address, n, record.data.data(), n, &chunk);
      feedback.mismatches += chunk.mismatches;
    }
    if (status != 0) break;
    if (verify) {
      feedback.verified = 1;
      // Unlike a pure verify, which goes on counting, a write stops at the first record that does
      // not read back correctly.
      if (feedback.mismatches != 0) {
        status = kCxVerifyFailed;
        break;
      }
    }
    progress += n;
    feedback.done = progress;
    if (chip->CallPatchCallback(progress, &feedback) != 0) status = kCxStopped;
  }
  if (file) {
    // Closed by hand to see the result; release() keeps the deleter from closing it again. An
    // earlier error is not replaced by a close error.
    if (std::fclose(file.release()) != 0 && status == 0) status = kCxFileClose;
  }
  ExamineImage(info, last, before);
  bool layout_set = info.reserved1 != 0;
  info.reserved1 = 0;
  // Ranges come only from a check that succeeded: byte 43, the serial address at 56 and 57, and
  // the serial itself. A serial at 0x60 with length 0x1A excuses 0x60 to 0x79.
  if (check && status == 0 && info.custom_flag != 0) {
    AddRange(shadow, 43, 43);
    if (info.serial_address != 0) {
      AddRange(shadow, 56, 57);
      if (info.serial_length > 0) AddRange(shadow, info.serial_address, info.serial_address + info.serial_length - 1u);
    }
  }
  if (check && status == 0 && !layout_set && info.suspicious > 0) status = kCxLayoutMismatch;
  feedback.requested = info.highest_address;
  // Guarded because an unsigned subtraction would wrap once done passes the highest address: 32
  // bytes from address 0 give done 32 and highest address 31.
  feedback.remaining = info.highest_address > feedback.done ? info.highest_address - feedback.done : 0;
  return status;
}

// The caller's record begins with its own size in four bytes, which must be set beforehand. No
// more than that is copied, and the size is then put back: a record declaring 16 gets 16 bytes and
// still says 16.
void CopyOut(void* out, const void* local, size_t size) {
  if (out == nullptr) return;
  uint32_t declared;
  std::memcpy(&declared, out, 4);
  std::memcpy(out, local, std::min<size_t>(declared, size));
  std::memcpy(out, &declared, std::min<size_t>(declared, 4));
}

}  // namespace

PatchShadow& TheShadow() {
  // One shadow serves the whole process, shared by every device and by the file-only reader.
  static PatchShadow shadow{};
  return shadow;
}

bool ShouldPartOfRangeBeIgnored(uint32_t address, uint32_t length) {
  if (length == 0) return false;
  const PatchShadow& shadow = TheShadow();
  // Computed in 64 bits so that a range reaching the top of the address space does not wrap to a
  // small number.
  uint64_t last = static_cast<uint64_t>(address) + length - 1;
  for (size_t i = 0; i < shadow.range_count; ++i) {
    if (shadow.ranges[i].first <= last && address <= shadow.ranges[i].last) return true;
  }
  return false;
}

bool GetHexNumber(const char* text, int digits, uint32_t* out) {
  // Eight digits are the most that 32 bits can hold. The output is left untouched on failure.
  if (text == nullptr || out == nullptr || digits <= 0 || digits > 8) return false;
  uint32_t value = 0;
  for (int i = 0; i < digits; ++i) {
    char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      // The terminating zero is no digit either, so a short string fails here before anything past
      // its end is read.
      return false;
    }
    value = (value << 4) | digit;
  }
  *out = value;
  return true;
}

uint64_t CxUtilsFileSize(const std::string& path) {
  FirmwareFile file = OpenFirmwareFile(path, "rb", UINT64_MAX);
  if (!file) return 0;
  // An empty file, a missing one and one that cannot be measured all give 0.
  long size = std::fseek(file.get(), 0, SEEK_END) == 0 ? std::ftell(file.get()) : -1;
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

uint32_t HandleS37Records(uint32_t flags, const std::string& path, const std::vector<std::string>* lines, void* out,
                          size_t out_length) {
  S37FileInfo info{};
  MemopFeedback feedback{};
  uint32_t status = RunS37(nullptr, kCxMemEeprom, flags & ~(kPatchWrite | kPatchVerify), path, lines, info, feedback);
  // Copied even when the reading failed. The length comes from the argument, not from a size field
  // in the record as in CopyOut.
  if (out != nullptr) std::memcpy(out, &info, std::min(out_length, sizeof(info)));
  return status;
}

uint32_t CxAudioHidDevice::MemoryPatch(uint32_t memtype, uint32_t flags, const std::string& path,
                                       const std::vector<std::string>* lines, void* out) {
  S37FileInfo info{};
  MemopFeedback feedback{};
  uint32_t status = RunS37(this, memtype, flags, path, lines, info, feedback);
  bool run = (flags & (kPatchWrite | kPatchVerify)) != 0;
  // The flags decide which type the output must be: MemopFeedback for a write or verify,
  // S37FileInfo for a check.
  if (run) {
    CopyOut(out, &feedback, sizeof(feedback));
  } else {
    CopyOut(out, &info, sizeof(info));
  }
  return status;
}

uint32_t CxAudioHidDevice::MemoryPatchCheckFile(const std::string& path, S37FileInfo* info) {
  // A size of 0 would make CopyOut copy nothing, so it is filled in for the caller.
  if (info != nullptr && info->size == 0) info->size = sizeof(S37FileInfo);
  return MemoryPatch(kCxMemEeprom, 0, path, nullptr, info);
}

uint32_t SerialSlotFromFile(const std::string& path, uint16_t* address, uint8_t* length) {
  S37FileInfo info{};
  info.size = sizeof(info);
  uint32_t status = HandleS37Records(0, path, nullptr, &info, sizeof(info));
  if (status != 0) return status;
  // The outputs are set only past this point, when the file has a custom block marked with s or S.
  if ((info.custom_type != 's' && info.custom_type != 'S') || info.custom_flag == 0) return kCxSerialUnsupported;
  *address = info.serial_address;
  *length = info.serial_length;
  return 0;
}

uint32_t CxAudioHidDev2070x::EepromPatch(uint32_t flags, const std::string& path, void* out) {
  S37FileInfo info{};
  info.size = sizeof(info);
  // This check has to come first: besides filling info, it sets up the excused ranges that the
  // patch below may use.
  uint32_t status = MemoryPatchCheckFile(path, &info);
  bool run = (flags & (kPatchWrite | kPatchVerify)) != 0;
  if (!run) {
    CopyOut(out, &info, sizeof(info));
    return status;
  }
  if (status != 0) return status;
  uint8_t chip[kCustomInfoSize] = {};
  if (uint32_t read = EepromRead(kCustomInfoAddress, kCustomInfoSize, chip, kCustomInfoSize)) return read;
  // chip[i] is EEPROM byte 32 + i.
  const bool chip_custom = chip[9] == 'S' && chip[10] != 0;
  if (properties_[kPropOldSilicon] == 1 && info.layout_code == 2) {
    if (!(chip[9] == 'S' && chip[10] >= 2)) return kCxOldSilicon;
    uint8_t end[2] = {};
    if (EepromRead(15, 2, end, 2) != 0) return kCxTooBig;
    // The 16-bit value at bytes 15 and 16 must lie above the highest address of the file. With
    // 0x1000 there, a file ending at 0x0FFF is accepted and one reaching 0x1000 is refused.
    if (static_cast<uint32_t>(end[0] | (end[1] << 8)) <= info.highest_address) return kCxTooBig;
  }
  HidDevInfo first{};
  DeviceGetInfo(0, &first);
  uint16_t serial = static_cast<uint16_t>(chip[24] | (chip[25] << 8));
  uint32_t excuse = 0;
  // The serial already on the chip is kept only if chip and file both have custom data, bit 0 of
  // byte 43 is set, the chip has a serial address, and the file's first two custom words match the
  // device's ids.
  if (chip_custom && (info.custom_type == 's' || info.custom_type == 'S') && info.custom_flag != 0 &&
      (chip[11] & 1) != 0 && serial != 0 && info.custom[0] == first.id1 && info.custom[1] == first.id2) {
    excuse = kPatchExcuse;
  }
  const bool write = (flags & kPatchWrite) != 0;
  // An image without custom data may not cover bytes 41 and 42. They are cleared first, or the
  // chip would still look customised afterwards.
  if (write && info.layout_code == 1 && chip_custom && info.custom_flag == 0) {
    uint8_t zeros[2] = {0, 0};
    if (uint32_t cleared = EepromWrite(41, 2, zeros, 2)) return cleared;
  }
  // The check bits are removed because RunS37 would otherwise only check and write nothing.
  status = MemoryPatch(kCxMemEeprom, (flags & ~(kPatchNewCheck | kPatchCheck)) | excuse, path, nullptr, out);
  if (status == 0 && write && info.layout_code == 1) {
    uint8_t mark[3] = {};
    if (uint32_t read = EepromRead(20, 3, mark, 3)) return read;
    // A P at byte 20 is how ExamineImage recognises layout code 2. One left over from earlier
    // contents would contradict the layout 1 image just written, so it is wiped, and a failure to
    // do so becomes the result.
    if (mark[0] == 'P') {
      uint8_t zeros[3] = {};
      status = EepromWrite(20, 3, zeros, 3);
    }
  }
  return status;
}

}  // namespace devicelib::kt2

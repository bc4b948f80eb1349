// SPI flash images: the image reader, the flash's own header, the upgrade
// plan, and the 20805 patcher that carries the plan out.
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>

#include "devicelib/share/inc/kt2/cx_audio_hid_dev.h"
#include "devicelib/share/inc/kt2/cx_patch.h"

namespace devicelib::kt2 {
namespace {

// Block numbers and image sizes are held to this before they become file offsets or memory.
constexpr uint32_t kMaxImageBlocks = 4096;

uint16_t U16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
// The top byte is widened first, because shifting it as an int could run into the sign bit.
uint32_t U32(const uint8_t* at) { return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24); }
bool IsHeader(const uint8_t* block) { return std::memcmp(block, "SFSE", 4) == 0; }

// Differs from "SFSE" only in the last byte, 0x45 becoming 0x40. That only clears bits, which
// flash can do without an erase, so a header can be made obsolete by writing four bytes.
constexpr uint8_t kObsolete[4] = {0x53, 0x46, 0x53, 0x40};  // "SFS@"

// Replaces what was noted before, so of several partitions with the same tag the last one counts.
void Note(SfsPartition& part, uint32_t start, uint32_t length) { part = {start, length, true}; }

}  // namespace

// A start at or beyond length leaves nothing to check and counts as padding.
bool IsPadding(const uint8_t* data, size_t length, size_t from) {
  for (size_t i = from; i < length; ++i) {
    if (data[i] != 0xFF) return false;
  }
  return true;
}

// Delivers a whole block or an error; a short read at the end of the file is a failure, though it
// may already have changed the buffer.
uint32_t ReadImageFileBlock(std::FILE* file, uint32_t block, uint8_t* buffer, size_t length) {
  if (file == nullptr || buffer == nullptr || block >= kMaxImageBlocks || length < kFlashBlock) return kCxBadArgument;
  if (std::fseek(file, static_cast<long>(block) * kFlashBlock, SEEK_SET) != 0) return kCxFileRead;
  if (std::fread(buffer, 1, kFlashBlock, file) != kFlashBlock) return kCxFileRead;
  return 0;
}

// Reads up to two headers from the first two blocks, then walks the rest for "SFS" tags and notes
// where each partition starts. The walk begins in bank 0 and moves to bank 1 after the first 'K'.
// GenerateUpgradeInfo and CheckImageHoldsPlan work from the result.
uint32_t ParseImage(const std::vector<uint8_t>& image, SfsInfo* info) {
  if (info == nullptr) return kCxBadArgument;
  *info = {};
  if (image.empty() || image.size() % kFlashBlock != 0 || image.size() / kFlashBlock > kMaxImageBlocks) {
    return kCxTooBig;
  }
  const uint32_t blocks = static_cast<uint32_t>(image.size() / kFlashBlock);
  info->file_blocks = blocks;
  auto block = [&](uint32_t b) { return image.data() + static_cast<size_t>(b) * kFlashBlock; };
  for (uint32_t b = 0; b < 2 && b < blocks; ++b) {
    // Headers are packed from index 0, so a header found only in block 1 is still header[0].
    if (IsHeader(block(b))) std::memcpy(info->header[info->headers++], block(b), 64);
  }
  // Without a header there is nothing that says where the image goes.
  if (info->headers == 0) return kCxNoImageHeader;
  const uint8_t* header = info->header[0];
  info->version = U32(header + 16);
  const bool layout3 = info->version >= 0x30000;
  info->kind = layout3 ? info->headers : 0;
  // An image is whole when the header's block count equals the file's. Otherwise the file carries
  // only part of what the header describes.
  info->whole = U16(header + 6) == blocks;
  if (layout3) {
    uint32_t first = U16(header + 44);
    uint32_t last = U16(header + 46);
    // The data area is shared equally by the headers: first 2 and last 257 with two headers give
    // 256 / 2 = 128 blocks per bank.
    info->bank_size = last >= first ? (last - first + 1) / info->headers : 0;
  } else {
    info->bank_size = U16(header + 6);
  }
  const uint32_t l_first = U16(header + 24);
  const uint32_t l_second = U16(header + 26);
  // At least one header exists here, so the subtraction cannot wrap. A partial layout-3 image has
  // a single bank of its own.
  const uint32_t last_bank = (!info->whole && layout3) ? 0 : info->headers - 1;
  bool common = false;
  uint32_t bank = 0;
  uint32_t b = 2;
  while (b < blocks) {
    const uint8_t* at = block(b);
    if (std::memcmp(at, "SFS", 3) != 0 || (!std::isalpha(at[3]) && at[3] != '@')) {
      ++b;
      continue;
    }
    // A length of 0 counts as 1; for tags that step by their length the walk would otherwise stand
    // still.
    const uint32_t length = std::max<uint32_t>(U16(at + 4), 1);
    SfsBank& current = info->bank[bank];
    // Most tags advance by one block, so the inside of those partitions is searched for tags too.
    uint32_t step = 1;
    switch (at[3]) {
      case 'J':
        Note(current.j, b, length);
        break;
      case 'H':
        Note(current.h, b, length);
        break;
      case 'M':
        Note(current.m, b, length);
        // The 'F' partitions counted for a bank are those that follow its latest 'M'.
        current.f_count = 0;
        break;
      case 'O':
        Note(current.o, b, 1);
        // GenerateUpgradeInfo looks for 'O' in bank 0 only, so one found later is noted there as
        // well.
        if (bank == 1) Note(info->bank[0].o, b, 1);
        break;
      case 'L':
        // The header's words at 24 and 26 name the blocks of the first two 'L' slots; one at
        // another position goes to the third.
        Note(current.l[b == l_first ? 0 : b == l_second ? 1 : 2], b, length);
        break;
      case 'F':
        info->f_total_length += length;
        if (common) {
          if (info->common_f_count++ == 0) info->common_f_first = b;
          info->common_f_length += length;
        } else {
          ++current.f_count;
        }
        break;
      case 'K':
        Note(current.k, b, length);
        // Any 'F' after the last bank's 'K' belongs to neither bank and is counted as common.
        if (layout3 && bank == last_bank) common = true;
        step = layout3 && !info->whole ? 1 : length;
        bank = 1;
        break;
      case '@':
      case 'A':
      case 'E':
      case 'G':
      case 'N':
        step = length;
        break;
      default:
        break;
    }
    b += step;
  }
  // Such a file holds one bank's data for two headers. Bank 1 is derived by shifting bank 0: with
  // a bank size of 128, an 'M' at block 10 is expected at 138 in the flash.
  if (info->headers == 2 && !info->whole) {
    SfsBank& one = info->bank[1];
    const SfsBank& zero = info->bank[0];
    auto moved = [&](const SfsPartition& part) {
      return SfsPartition{part.start + info->bank_size, part.length, part.found};
    };
    one.j = moved(zero.j);
    one.h = moved(zero.h);
    one.k = moved(zero.k);
    one.m = moved(zero.m);
    for (int i = 0; i < 3; ++i) one.l[i] = moved(zero.l[i]);
    one.f_count = zero.f_count;
  }
  return 0;
}

// Loads the whole file block by block and parses it. The size is checked before memory is
// reserved, which is why the open itself sets no real limit.
uint32_t HandleImageFile(const std::string& path, SfsInfo* info) {
  if (info == nullptr) return kCxBadArgument;
  if (path.size() >= PATH_MAX) return kCxFileOpen;
  FirmwareFile file = OpenFirmwareFile(path, "rb", UINT64_MAX);
  if (!file) return kCxFileOpen;
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return kCxFileRead;
  long size = std::ftell(file.get());
  if (size <= 0 || size % kFlashBlock != 0 || size / kFlashBlock > kMaxImageBlocks) return kCxTooBig;
  std::vector<uint8_t> image(static_cast<size_t>(size));
  for (uint32_t b = 0; b < image.size() / kFlashBlock; ++b) {
    if (uint32_t status = ReadImageFileBlock(file.get(), b, image.data() + static_cast<size_t>(b) * kFlashBlock,
                                             kFlashBlock)) {
      return status;
    }
  }
  return ParseImage(image, info);
}

// Chooses a plan from the kinds of flash and image. The plan is a list of block ranges and a list
// of step codes, which EepromPatch carries out in order. Ranges have two target columns, A and B,
// so one list can serve both banks.
uint32_t GenerateUpgradeInfo(uint32_t flags, const SfsInfo* info, const SfsFlashInfo* flash, SfsPlan* plan) {
  if (info == nullptr || flash == nullptr || plan == nullptr) return kCxNoUpgradePath;
  *plan = {};
  const uint32_t flash_kind = flash->version < 0x30000 ? 0 : flash->banks;
  if (flash_kind > 2 || info->kind > 2) return kCxNoUpgradePath;
  // Kinds 0 to 2 on each side give numbers 1 to 9: a flash of kind 2 with an image of kind 1 is 3
  // * 2 + 1 + 1 = 8.
  plan->number = 3 * flash_kind + info->kind + 1;
  const SfsBank& zero = info->bank[0];
  const uint32_t o = zero.o.start;
  const uint32_t k = zero.k.start;
  const uint32_t m = zero.m.start;
  const uint32_t m1 = info->bank[1].m.start;
  // Counts from 'M' through the first block of 'K': 10 and 20 give 11. A 'K' before 'M' gives 0
  // instead of wrapping.
  const uint32_t n = k >= m ? k - m + 1 : 0;
  // The place for 'O' lies behind the two header blocks, the banks and the 'F' partitions: 2 + 2 *
  // 128 + 100 = 358.
  const uint32_t t = info->f_total_length + info->bank_size * info->headers + 2;
  // The unused column gets a count of 0, which makes its passes skip the range.
  auto a = [](uint32_t image, uint32_t count, uint32_t to) { return SfsRange{image, count, to, count, 0, 0}; };
  auto b = [](uint32_t image, uint32_t count, uint32_t to) { return SfsRange{image, count, 0, 0, to, count}; };
  std::vector<uint32_t> codes;
  switch (plan->number) {
    case 1:
    case 4:
    case 7:
      // In a code the hundreds digit is the action: 4 marks the old header obsolete, 2 writes, 1
      // verifies and 3 writes the final header. A middle digit of 1 selects column B, and other
      // values select A.
      codes = {0x400, 0x220, 0x120, 0x300};
      plan->ranges = {a(0, o + 1, 0)};
      break;
    case 2:
    case 5:
    case 8:
      codes = {0x400, 0x200, 0x100, 0x300};
      plan->ranges = {a(0, k + 1, 0), a(o, 1, t)};
      break;
    case 3:
    case 6:
      // Column B is finished, its header included, before column A's header is made obsolete.
      codes = {0x410, 0x210, 0x110, 0x310, 0x400, 0x200, 0x100, 0x300};
      plan->ranges = {b(1, 1, 1), b(m, n, m1), a(0, 1, 0), a(m, n, m), a(o, 1, t)};
      break;
    case 9:
      // With two banks on both sides, the bank not in use is rewritten. The active header is made
      // obsolete last, after the new one is in place.
      if (flash->active == 0) {
        codes = {0x410, 0x210, 0x110, 0x310};
        if ((flags & kPatchWrite) != 0) codes.push_back(0x400);
        plan->ranges = {b(1, 1, 1), b(m, n, m1)};
      } else if (flash->active == 1) {
        codes = {0x400, 0x200, 0x100, 0x300};
        if ((flags & kPatchWrite) != 0) codes.push_back(0x410);
        plan->ranges = {a(0, 1, 0), a(m, n, m)};
      } else {
        plan->impossible = true;
      }
      break;
    default:
      return kCxNoUpgradePath;
  }
  for (uint32_t code : codes) {
    // Verify steps need the verify flag; all other steps change the flash and need the write flag.
    bool verifying = (code & 0xF00) == 0x100;
    if (verifying ? (flags & kPatchVerify) != 0 : (flags & kPatchWrite) != 0) plan->codes.push_back(code);
  }
  for (const SfsRange& range : plan->ranges) plan->total += range.image_count;
  // The total counts blocks handled, and a run that does both handles each one twice.
  if ((flags & kPatchWrite) != 0 && (flags & kPatchVerify) != 0) plan->total *= 2;
  return 0;
}

// Checks each range against the image and against the target columns it uses. The sums are done in
// 64 bits so that a large start cannot wrap back into range.
uint32_t CheckPlanFits(const SfsPlan& plan, uint32_t image_blocks, int64_t flash_size) {
  if (flash_size <= 0) return kCxTooBig;
  const uint64_t flash_blocks = static_cast<uint64_t>(flash_size) / kFlashBlock;
  for (const SfsRange& range : plan.ranges) {
    if (static_cast<uint64_t>(range.image_first) + range.image_count > image_blocks) return kCxTooBig;
    if (range.a_count != 0 && static_cast<uint64_t>(range.a_first) + range.image_count > flash_blocks) return kCxTooBig;
    if (range.b_count != 0 && static_cast<uint64_t>(range.b_first) + range.image_count > flash_blocks) return kCxTooBig;
  }
  // The header blocks the plan rewrites must exist too.
  if (flash_blocks < 2 || image_blocks < 1) return kCxTooBig;
  return 0;
}

// A missing partition has no meaningful start, so ranges built from it would point at the wrong
// blocks. This must pass before anything is erased.
uint32_t CheckImageHoldsPlan(const SfsPlan& plan, const SfsInfo& info) {
  const SfsBank& zero = info.bank[0];
  // The partitions the plan's ranges are built from (O, K and M of
  // GenerateUpgradeInfo).
  bool found = true;
  switch (plan.number) {
    case 1:
    case 4:
    case 7:
      found = zero.o.found;
      break;
    case 2:
    case 5:
    case 8:
      found = zero.k.found && zero.o.found;
      break;
    case 3:
    case 6:
      found = zero.m.found && zero.k.found && zero.o.found && info.bank[1].m.found;
      break;
    case 9:
      found = zero.m.found && zero.k.found;
      break;
    default:
      break;
  }
  if (!found) return kCxTooBig;
  // A partition that runs past the end of the file was cut off. (A layout-3
  // image that does not cover the flash passes only its "SFSK"'s first
  // block, so that one's length says nothing about the file.)
  const bool k_whole = info.version < 0x30000 || info.whole;
  for (const SfsBank& bank : info.bank) {
    std::vector<const SfsPartition*> parts = {&bank.j, &bank.h, &bank.m, &bank.o, &bank.l[0], &bank.l[1], &bank.l[2]};
    if (k_whole) parts.push_back(&bank.k);
    for (const SfsPartition* part : parts) {
      if (part->found && static_cast<uint64_t>(part->start) + part->length > info.file_blocks) return kCxTooBig;
    }
    // Bank 1's positions of a two-header image are bank 0's moved by the
    // bank size: flash positions, not the file's.
    if (info.headers == 2 && !info.whole) break;
  }
  return 0;
}

// Reads 64 bytes from each header block and describes the flash by the first valid one, preferring
// block 0. The link is closed again on every path that opened it, and out is written only on
// success.
uint32_t SpimemInfo(CxAudioHidDev20805& chip, SfsFlashInfo* out) {
  if (out == nullptr) return kCxNullPointer;
  if (!chip.spi_available()) return kCxNotAllowed;
  uint32_t size = 64;
  if (uint32_t status = chip.SpimemOpen(&size, 4)) return status;
  uint8_t headers[2][64] = {};
  uint32_t status = chip.SpimemRead(0, 64, headers[0], 64);
  if (status == 0) status = chip.SpimemRead(kFlashBlock, 64, headers[1], 64);
  if (status == 0) {
    int active = IsHeader(headers[0]) ? 0 : IsHeader(headers[1]) ? 1 : -1;
    if (active < 0) {
      status = kCxNoImageHeader;
    } else {
      const uint8_t* header = headers[active];
      SfsFlashInfo info;
      info.version = U32(header + 16);
      // The bank count comes from block 0 even if block 1 is active. Making a header obsolete
      // changes only its tag, so this word survives.
      info.banks = U32(headers[0] + 8) == 1 ? 2 : 1;
      const bool layout3 = info.version >= 0x30000;
      info.kind_banks = layout3 ? info.banks : 0;
      info.header_blocks = U16(header + 6);
      info.active = static_cast<uint32_t>(active);
      info.first_data = 2;
      if (layout3) {
        info.first_data = U16(header + 44);
        uint32_t last = U16(header + 46);
        info.bank_size = last >= info.first_data ? last - info.first_data + 1 : 0;
        if (info.banks == 2 && active != 1) info.bank_size /= 2;
      }
      info.used_end = info.first_data;
      for (int at : {10, 12, 26, 24}) {
        uint32_t position = U16(header + at);
        if (position != 0xFFFF && position > info.used_end) info.used_end = position + 1;
      }
      *out = info;
    }
  }
  chip.SpimemClose();
  return status;
}

// Parses the image, inspects the flash, plans, checks, and only then writes or compares block by
// block. Without the write or verify flag it does nothing and succeeds.
uint32_t CxAudioHidDev20805::EepromPatch(uint32_t flags, const std::string& path, void* out) {
  auto* feedback = static_cast<MemopFeedback*>(out);
  const bool write = (flags & kPatchWrite) != 0;
  const bool verify = (flags & kPatchVerify) != 0;
  if (!write && !verify) {
    // The caller states the size of its record; a smaller one is not written to.
    if (feedback != nullptr && feedback->record_size >= 16) feedback->requested = 0;
    return 0;
  }
  SfsInfo image{};
  if (uint32_t status = HandleImageFile(path, &image)) return status;
  SfsFlashInfo flash{};
  if (uint32_t status = SpimemInfo(*this, &flash)) return status;
  if (eeprom_size_ <= 0) return kCxTooBig;
  SfsPlan plan;
  if (uint32_t status = GenerateUpgradeInfo(flags, &image, &flash, &plan)) return status;
  if (plan.impossible) return kCxNoUpgradePath;
  // Every range is checked before the first block is erased, and so is
  // the image against what the plan takes from it.
  if (uint32_t status = CheckPlanFits(plan, image.file_blocks, eeprom_size_)) return status;
  if (uint32_t status = CheckImageHoldsPlan(plan, image)) return status;
  MemopFeedback local{};
  local.record_size = sizeof(local);
  local.requested = plan.total * kFlashBlock;
  if (feedback != nullptr && feedback->record_size >= 16) feedback->requested = local.requested;

  FirmwareFile file = OpenFirmwareFile(path, "rb", kMaxImageFileBytes);
  if (!file) return kCxFileOpen;
  std::vector<uint8_t> block(kFlashBlock);
  std::vector<uint8_t> found(verify ? kFlashBlock : 0);
  // Asks for 4096 bytes, stepping down to 1024, then starts again from 1024 in steps of 256. The
  // size is set anew because a refusal leaves 0 in it.
  uint32_t size = 4096;
  uint32_t status = SpimemOpen(&size, 1024);
  if (status != 0) {
    size = 1024;
    status = SpimemOpen(&size, 256);
  }
  if (status == 0 && write) status = SpimemProtect(false);
  uint32_t done = 0;
  uint32_t different = 0;
  // Verify passes use the same loader, so after a write the expected header is the obsolete one
  // that is really in the flash at that point.
  auto load = [&](uint32_t image_block) {
    uint32_t read = ReadImageFileBlock(file.get(), image_block, block.data(), block.size());
    // A run that writes leaves the new headers obsolete until they are
    // committed last.
    if (read == 0 && write && image_block < 2 && IsHeader(block.data())) std::memcpy(block.data(), kObsolete, 4);
    return read;
  };
  for (uint32_t code : plan.codes) {
    // The first failure ends the remaining steps, but protection and cleanup below still run.
    if (status != 0) break;
    const bool column_b = ((code >> 4) & 0xF) == 1;
    switch (code & 0xF00) {
      case 0x400:
        status = SpimemWrite(column_b ? kFlashBlock : 0, 4, kObsolete, 4);
        break;
      case 0x300:
        // Reads the block directly, not through load, so the real tag reaches the flash. This is
        // what makes the bank valid, and it comes after the writes and verifies of its column.
        status = ReadImageFileBlock(file.get(), column_b ? 1 : 0, block.data(), block.size());
        if (status == 0) status = SpimemWriteBlock(column_b ? 1 : 0, block.data(), kFlashBlock);
        break;
      case 0x200:
      case 0x100:
        for (const SfsRange& range : plan.ranges) {
          uint32_t first = column_b ? range.b_first : range.a_first;
          uint32_t count = column_b ? range.b_count : range.a_count;
          if (count == 0) continue;
          for (uint32_t i = 0; i < range.image_count && status == 0; ++i) {
            status = load(range.image_first + i);
            if (status != 0) break;
            if ((code & 0xF00) == 0x200) {
              status = SpimemWriteBlock(first + i, block.data(), kFlashBlock);
            } else {
              status = SpimemReadBlock(first + i, found.data(), kFlashBlock);
              if (status == 0 && std::memcmp(found.data(), block.data(), kFlashBlock) != 0) {
                ++different;
                // After a write a difference ends the run, so the header is never committed. A run
                // that only verifies goes on and counts the blocks that differ.
                if (write) status = kCxVerifyFailed;
              }
            }
            if (status != 0) break;
            done += kFlashBlock;
            local.done = done;
            local.remaining = local.requested > done ? local.requested - done : 0;
            // The callback runs after each block, and a nonzero answer stops the run before the
            // next one.
            if (CallPatchCallback(done, &local) != 0) status = kCxStopped;
          }
          if (status != 0) break;
        }
        break;
      default:
        break;
    }
  }
  if (write) {
    // Protection is turned back on even after a failure; its own status is reported only if
    // nothing failed earlier.
    uint32_t protect = SpimemProtect(true);
    if (status == 0) status = protect;
  }
  SpimemClose();
  // Releasing the handle first keeps its deleter from closing the file a second time.
  if (std::fclose(file.release()) != 0 && status == 0) status = kCxFileClose;
  if (verify && feedback != nullptr) {
    local.verified = 1;
    // The final record reports the size of the whole image file, replacing the running progress
    // count.
    local.done = static_cast<uint32_t>(image.file_blocks * kFlashBlock);
    local.memory_type = 0;
    local.mismatches = different;
    CopyFeedback(feedback, local);
  }
  return status;
}

}  // namespace devicelib::kt2

/*
 * Simulates three families of audio chips behind HID output reports, so that device code can run
 * without hardware. MakeSimChip checks a JSON description, fills the initial memory and builds the
 * chip of the named kind. Each chip's Output then decodes one report by its first byte: it returns
 * nothing for a report that is not its own, false for a refused one, and true once handled, with
 * any answer appended to the replies. Output and Memory share a mutex, and the dumper mirrors
 * EEPROM or flash changes to a file where a path was given.
 */
#include "devicelib/sim/audio_chips.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "devicelib/share/src/hex.h"

namespace devicelib::sim {
namespace {

using nlohmann::json;

// A missing key succeeds and leaves `out` alone, so callers set the default beforehand. Booleans,
// fractions and values outside 32 bits fail.
bool Number(const json& object, const char* key, uint32_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (it->is_number_unsigned() || it->is_number_integer()) {
    long long n = it->get<long long>();
    if (n < 0 || n > 0xFFFFFFFFLL) return false;
    out = static_cast<uint32_t>(n);
    return true;
  }
  if (!it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts "0x20" as 32 and "010" as octal 8. The empty text needs its own test because
  // strtoull would stop at its end and look successful.
  unsigned long long n = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || errno != 0 || *end != '\0' || n > 0xFFFFFFFFULL) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

// A file of the chip's. Confined: inside the scenario's folder (links
// resolved), nothing when it lies elsewhere or there is no folder; a device
// plugged through the control socket names its files too, and they must
// not reach the rest of the user's files. Else relative to the folder.
std::optional<std::string> ChipFilePath(const std::string& path, const std::string& base, bool confined) {
  if (path.empty()) return std::nullopt;
  if (!confined) {
    if (path[0] == '/' || base.empty()) return path;
    return (std::filesystem::path(base) / path).string();
  }
  if (base.empty()) return std::nullopt;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(fs::absolute(base, ec), ec);
  if (ec) return std::nullopt;
  // Weakly canonical resolves links in the part that exists and still accepts a missing tail,
  // which a dump file not yet written needs.
  fs::path target = fs::weakly_canonical(path[0] == '/' ? fs::path(path) : folder / path, ec);
  if (ec) return std::nullopt;
  // Compared by path component, not by text: with folder /a/b, the target /a/bc becomes "../bc"
  // and is refused, though the strings share a prefix. The folder itself is refused as ".".
  fs::path inside = target.lexically_relative(folder);
  if (inside.empty() || inside == "." || *inside.begin() == "..") return std::nullopt;
  return target.string();
}

// Reads at most `memory.size()` bytes of a regular file into its front;
// false when the path is not a readable regular file (a pipe or a device
// would feed the read without end).
bool ReadRegularFile(const std::string& path, std::vector<uint8_t>& memory) {
  // O_NONBLOCK keeps the open from waiting on a pipe with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. The type is then checked on the open descriptor, so it is
  // the file that gets read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  size_t done = 0;
  while (ok && done < memory.size()) {
    ssize_t got = read(fd, memory.data() + done, memory.size() - done);
    // An interrupted read is repeated. End of file is a success, so a short file leaves the rest
    // of `memory` as the caller filled it.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  return ok;
}

// Memory written whole to a file after each change (when asked for).
class Dumper {
 public:
  explicit Dumper(std::string path) : path_(std::move(path)) {}
  void Dump(const std::vector<uint8_t>& memory) const {
    if (path_.empty()) return;
    // Written beside the target and renamed over it, so the target is replaced in one step. The
    // inner scope closes the stream first; otherwise the rename could come before the last
    // buffered bytes are written.
    std::string staging = path_ + ".part";
    {
      std::ofstream out(staging, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(memory.data()), static_cast<std::streamsize>(memory.size()));
    }
    std::rename(staging.c_str(), path_.c_str());
  }

 private:
  std::string path_;
};

// ------------------------------------------------------------ 2077x

class Chip2077x final : public SimChip {
 public:
  Chip2077x(std::vector<uint8_t> eeprom, std::vector<uint8_t> registers, Dumper dumper, int64_t stuck)
      : eeprom_(std::move(eeprom)), registers_(std::move(registers)), dumper_(std::move(dumper)), stuck_(stuck) {}

  std::optional<bool> Output(const std::vector<uint8_t>& wire, std::vector<std::vector<uint8_t>>& replies) override {
    // Tunnel takes the mutex itself, so this branch has to come before the lock below; std::mutex
    // cannot be locked twice by one thread.
    if (!wire.empty() && wire[0] == 6) return Tunnel(wire, replies);
    if (wire.empty() || wire[0] != 4) return std::nullopt;
    if (wire.size() < 5) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    uint8_t command = wire[1];
    uint32_t count = wire[2];
    // Bit 0x10 of the command supplies address bit 16. Command 0x70 with address bytes 01 02 is an
    // EEPROM write at 0x10102.
    uint32_t address = (command & 0x10 ? 0x10000u : 0u) | (wire[3] << 8) | wire[4];
    bool write = (command & 0x40) != 0;
    std::vector<uint8_t>& memory = (command & 0x20) != 0 ? eeprom_ : registers_;
    if (write) {
      if (5 + count > wire.size()) return false;
      for (uint32_t i = 0; i < count; ++i) {
        // The write to the stuck address is dropped but still reported as taken, so only reading
        // back reveals it. Bytes beyond the memory are dropped in the same way.
        bool stuck = &memory == &eeprom_ && static_cast<int64_t>(address + i) == stuck_;
        if (address + i < memory.size() && !stuck) memory[address + i] = wire[5 + i];
      }
      if (&memory == &eeprom_) dumper_.Dump(eeprom_);
      return true;
    }
    std::vector<uint8_t> reply(64, 0);
    reply[0] = 5;
    // The reply has 64 bytes with the report id in front, so at most 63 bytes come back however
    // many were asked for. Addresses beyond the memory read as 0xFF.
    for (uint32_t i = 0; i < count && 1 + i < reply.size(); ++i) {
      reply[1 + i] = address + i < memory.size() ? memory[address + i] : 0xFF;
    }
    replies.push_back(std::move(reply));
    return true;
  }

  std::vector<uint8_t> Memory() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return eeprom_;
  }

 private:
  // The I2C tunnel: [6, length | switches, slave * 2 + read, address high,
  // address low, data]; a read answers one report [7, data...].
  bool Tunnel(const std::vector<uint8_t>& wire, std::vector<std::vector<uint8_t>>& replies) {
    if (wire.size() < 5) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    uint32_t length = wire[1] & 0x3F;
    // The slave and the 16-bit register form one map key: slave byte 0xA0 is slave 0x50, so
    // register 0x0012 is stored under 0x500012.
    uint32_t key = (static_cast<uint32_t>(wire[2] >> 1) << 16) | (wire[3] << 8) | wire[4];
    if ((wire[2] & 1) == 0) {
      for (uint32_t i = 0; i < length && 5 + i < wire.size(); ++i) i2c_[key + i] = wire[5 + i];
      return true;
    }
    std::vector<uint8_t> reply(62, 0);
    reply[0] = 7;
    // Registers never written read as 0, because the map's index operator creates a zero entry.
    // The 62-byte reply holds at most 61 data bytes.
    for (uint32_t i = 0; i < length && 1 + i < reply.size(); ++i) reply[1 + i] = i2c_[key + i];
    replies.push_back(std::move(reply));
    return true;
  }

  std::mutex mutex_;
  std::vector<uint8_t> eeprom_;
  std::vector<uint8_t> registers_;
  std::map<uint32_t, uint8_t> i2c_;  // (slave, register) -> value
  Dumper dumper_;
  int64_t stuck_;  // an EEPROM address whose writes do not take
};

// ------------------------------------------------------------ 20562

class Chip20562 final : public SimChip {
 public:
  Chip20562(std::vector<uint8_t> eeprom, Dumper dumper)
      : eeprom_(std::move(eeprom)), registers_(0x2000, 0), type3_(0x2800, 0), dumper_(std::move(dumper)) {}

  std::optional<bool> Output(const std::vector<uint8_t>& wire, std::vector<std::vector<uint8_t>>& replies) override {
    if (wire.empty() || wire[0] != 8) return std::nullopt;
    std::lock_guard<std::mutex> hold(mutex_);
    uint8_t command = wire[1];
    bool type3 = (command & 0x40) != 0;
    // The two forms differ in layout: with bit 0x40 two data bytes start at 3, otherwise one data
    // byte sits at 4. The checksum follows the data.
    size_t data_at = type3 ? 3 : 4;
    size_t count = type3 ? 2 : 1;
    if (wire.size() < data_at + count + 1) return false;
    uint8_t sum = 0;
    // The checksum adds the complements of the bytes after the report id. For 08 20 05 00 00 that
    // is DF + FA + FF + FF, so the last byte must be D7.
    for (size_t i = 1; i < data_at + count; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(~wire[i]));
    if (sum != wire[data_at + count]) return false;  // a corrupted request is not taken
    // The address has 13 bits, the upper five from the command: command 0x21 with 0x05 gives
    // 0x105. Bit 0x20 picks the EEPROM whether or not bit 0x40 is set.
    uint32_t address = ((command & 0x1F) << 8) | wire[2];
    std::vector<uint8_t>& memory = (command & 0x20) != 0 ? eeprom_ : type3 ? type3_ : registers_;
    if ((command & 0x80) != 0) {
      if (&memory == &eeprom_) return false;  // read-only
      for (size_t i = 0; i < count; ++i) {
        if (address + i < memory.size()) memory[address + i] = wire[data_at + i];
      }
    }
    // Writes are answered too, with the stored values read back after the change.
    std::vector<uint8_t> reply(64, 0);
    reply[0] = 9;
    size_t reply_at = type3 ? 1 : 2;
    for (size_t i = 0; i < count; ++i) reply[reply_at + i] = address + i < memory.size() ? memory[address + i] : 0xFF;
    replies.push_back(std::move(reply));
    return true;
  }

  std::vector<uint8_t> Memory() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return eeprom_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint8_t> eeprom_;
  std::vector<uint8_t> registers_;
  std::vector<uint8_t> type3_;
  Dumper dumper_;
};

// ------------------------------------------------------------ 20805

class Chip20805 final : public SimChip {
 public:
  Chip20805(uint32_t id, std::vector<uint8_t> flash, uint32_t busy, bool spi, Dumper dumper, int64_t stuck,
            uint32_t overcount)
      : id_(id),
        flash_(std::move(flash)),
        busy_(busy),
        spi_(spi),
        dumper_(std::move(dumper)),
        stuck_(stuck),
        overcount_(overcount) {}

  std::optional<bool> Output(const std::vector<uint8_t>& wire, std::vector<std::vector<uint8_t>>& replies) override {
    if (wire.empty() || wire[0] != 1) return std::nullopt;
    if (wire.size() < 62) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    uint32_t words[15];
    // Fifteen 32-bit words start after two leading bytes. Word 0 is the header that selects the
    // operation, and the reply is packed the same way.
    std::memcpy(words, wire.data() + 2, 60);
    uint32_t header = words[0];
    uint32_t answer[15] = {};
    answer[0] = 0x80000000u;
    // A failure puts its code in the low 16 bits of the answer: -2 becomes 0x8000FFFE. The request
    // still counts as handled and is answered.
    auto fail = [&](int32_t code) { answer[0] = 0x80008000u | (static_cast<uint32_t>(code) & 0xFFFF); };
    // The sum is taken in 64 bits. In 32 bits, address 0xFFFFF000 plus 4096 would wrap to 0 and
    // pass.
    auto in_flash = [&](uint64_t address, uint64_t length) { return address + length <= flash_.size(); };
    if (words[1] != 0xB32D2300u) {
      fail(-1);
    } else if (header == 0x80000u) {
      // first probe: answered, nothing else
    } else if (header == 0xC0000u) {
      if (spi_) fail(-1058);
    } else if (header == 0xC0005u) {
      // Each such request uses up one busy answer: with busy 2, two of them fail and the third
      // succeeds. A zero in word 4 is never held up.
      if (words[4] != 0 && busy_ > 0) {
        --busy_;
        fail(-1049);
      }
    } else if (header == 0xF0002u) {
      if (!in_flash(words[3], 4096) || words[3] % 4096 != 0) {
        fail(-2);
      } else {
        // Erasing sets the whole 4096-byte block to 0xFF, which programming needs because it can
        // only clear bits.
        std::fill_n(flash_.begin() + words[3], 4096, 0xFF);
        dumper_.Dump(flash_);
      }
    } else if (header == 0x100002u) {
      protected_ = words[3] != 0;
    } else if (header == 0x10B0002u) {
      answer[0] |= 1;
      answer[2] = id_;
    } else if (header == 0xE0003u) {
      // The chip starts protected, so programming fails until a 0x100002 request carries zero in
      // word 3. The data must have been appended before; on failure it stays pending.
      if (protected_ || !in_flash(words[3], words[4]) || words[4] > pending_.size()) {
        fail(-3);
      } else {
        // Programming only clears bits, as a flash does.
        for (uint32_t i = 0; i < words[4]; ++i) {
          // Old and new bytes are combined with AND: 0x0F programmed over 0xF0 leaves 0x00. The
          // stuck block is chosen by number, and -1 matches none.
          if (static_cast<int64_t>((words[3] + i) / 4096) != stuck_) flash_[words[3] + i] &= pending_[i];
        }
        pending_.clear();
        dumper_.Dump(flash_);
      }
    } else if (header == 0x10E0003u) {
      if (!in_flash(words[3], words[4])) {
        fail(-4);
      } else {
        // Reading takes two stages: this copies the range into a buffer, and the fetch requests
        // below drain it. A new load restarts from its beginning.
        buffer_.assign(flash_.begin() + words[3], flash_.begin() + words[3] + words[4]);
        fetched_ = 0;
      }
    } else if ((header & 0xFFFF0000u) == 0xD0000u && (header & 0xFFFF) >= 1 && (header & 0xFFFF) <= 13) {
      // The low half of the header is one more than the number of data words. 0xD000D therefore
      // carries 12 words, 48 bytes, which fill words 3 to 14 exactly.
      uint32_t n = (header & 0xFFFF) - 1;
      for (uint32_t i = 0; i < n; ++i) {
        for (int b = 0; b < 4; ++b) pending_.push_back(static_cast<uint8_t>(words[3 + i] >> (8 * b)));
      }
    } else if (header == 0x10D000Du) {
      uint32_t n = 0;
      // Each fetch returns up to 13 whole words. A loaded range of 100 bytes comes back as 13
      // words, then 12, then none.
      while (n < 13 && fetched_ + 4 <= buffer_.size()) {
        std::memcpy(&answer[2 + n], buffer_.data() + fetched_, 4);
        fetched_ += 4;
        ++n;
      }
      // The overcount makes the reported count larger than the words delivered, but not on an
      // empty fetch. The cap at 0x7FFF keeps the count out of bit 0x8000, which failures set.
      answer[0] |= std::min<uint32_t>(n + (n > 0 ? overcount_ : 0), 0x7FFF);
    } else {
      fail(-5);
    }
    std::vector<uint8_t> reply(62, 0);
    reply[0] = 1;
    std::memcpy(reply.data() + 2, answer, 60);
    replies.push_back(std::move(reply));
    return true;
  }

  std::vector<uint8_t> Memory() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return flash_;
  }

 private:
  std::mutex mutex_;
  uint32_t id_;
  std::vector<uint8_t> flash_;
  uint32_t busy_;
  bool spi_;
  bool protected_ = true;
  std::vector<uint8_t> buffer_;   // loaded for fetching
  size_t fetched_ = 0;
  std::vector<uint8_t> pending_;  // appended for programming
  Dumper dumper_;
  int64_t stuck_;       // a flash block that programming does not change
  uint32_t overcount_;  // added to the word count of every fetch reply
};

// A missing key keeps the caller's fill. Hex longer than the memory is cut, and shorter hex leaves
// the tail unchanged.
bool LoadHex(const json& spec, const char* key, std::vector<uint8_t>& memory) {
  auto it = spec.find(key);
  if (it == spec.end()) return true;
  if (!it->is_string()) return false;
  auto bytes = ParseHex(it->get<std::string>());
  if (!bytes) return false;
  std::copy_n(bytes->begin(), std::min(bytes->size(), memory.size()), memory.begin());
  return true;
}

}  // namespace

// Returns null with `problem` set when the description is refused. Checks run before the chip is
// built, so a chip that exists has sizes its addressing can handle.
std::shared_ptr<SimChip> MakeSimChip(const json& spec, const std::string& base_folder, bool confined,
                                     std::string& problem) {
  if (!spec.is_object() || !spec.contains("kind") || !spec["kind"].is_string()) {
    problem = "a chip needs a \"kind\"";
    return nullptr;
  }
  std::string kind = spec["kind"].get<std::string>();
  std::string dump_path;
  if (spec.contains("dump")) {
    std::optional<std::string> path =
        spec["dump"].is_string() ? ChipFilePath(spec["dump"].get<std::string>(), base_folder, confined) : std::nullopt;
    if (!path) {
      problem = "a chip's \"dump\" must be a file in the scenario's folder";
      return nullptr;
    }
    dump_path = *path;
  }
  Dumper dumper(dump_path);
  if (kind == "2077x" || kind == "2070x") {
    uint32_t size = 8192;
    uint32_t size_code = 5;
    uint32_t chip_code = 0;
    uint32_t revision = 3;
    // The limit of 1 << 17 bytes matches the 17 address bits a request can carry.
    if (!Number(spec, "eeprom_size", size) || size > (1u << 17) || !Number(spec, "size_code", size_code) ||
        !Number(spec, "chip_code", chip_code) || !Number(spec, "revision", revision)) {
      problem = "a 2077x chip's numbers are wrong";
      return nullptr;
    }
    std::vector<uint8_t> eeprom(size, 0xFF);
    if (!LoadHex(spec, "eeprom", eeprom)) {
      problem = "a chip's \"eeprom\" must be hex";
      return nullptr;
    }
    std::vector<uint8_t> registers(0x10000, 0);
    unsigned v[4] = {};
    std::string firmware = spec.value("firmware", "00.15.00.00");
    if (std::sscanf(firmware.c_str(), "%x.%x.%x.%x", &v[0], &v[1], &v[2], &v[3]) != 4) {
      problem = "a chip's \"firmware\" is four hex numbers with dots";
      return nullptr;
    }
    registers[0x1001] = static_cast<uint8_t>(v[1]);
    registers[0x1002] = static_cast<uint8_t>(v[0]);
    registers[0x1003] = static_cast<uint8_t>(v[3]);
    registers[0x1004] = static_cast<uint8_t>(v[2]);
    unsigned p[3] = {};
    std::string patch = spec.value("patch", "00-00-00");
    if (std::sscanf(patch.c_str(), "%x-%x-%x", &p[0], &p[1], &p[2]) != 3) {
      problem = "a chip's \"patch\" is three hex numbers with dashes";
      return nullptr;
    }
    // The patch numbers appear at two places in the registers, and both must agree.
    for (uint32_t base : {0x155Fu, 0x153Au}) {
      for (int i = 0; i < 3; ++i) registers[base + i] = static_cast<uint8_t>(p[i]);
    }
    registers[0x123B] = static_cast<uint8_t>(size_code);
    registers[0x1005] = static_cast<uint8_t>(chip_code);
    registers[0x4B8] = static_cast<uint8_t>(revision);
    // Dumped once before any write, so the file shows the starting contents; it has to precede the
    // move into the chip.
    dumper.Dump(eeprom);
    // Addresses are compared as 64-bit signed values, so -1 can stand for no stuck address without
    // clashing with a 32-bit one.
    int64_t stuck = -1;
    if (spec.contains("stuck")) {
      uint32_t at = 0;
      if (!Number(spec, "stuck", at)) {
        problem = "a chip's \"stuck\" is an address";
        return nullptr;
      }
      stuck = at;
    }
    return std::make_shared<Chip2077x>(std::move(eeprom), std::move(registers), std::move(dumper), stuck);
  }
  if (kind == "20562") {
    uint32_t size = 0x2000;
    if (!Number(spec, "eeprom_size", size) || size > 0x2000) {
      problem = "a 20562 chip's \"eeprom_size\" is at most 8192";
      return nullptr;
    }
    std::vector<uint8_t> eeprom(size, 0xFF);
    if (!LoadHex(spec, "eeprom", eeprom)) {
      problem = "a chip's \"eeprom\" must be hex";
      return nullptr;
    }
    return std::make_shared<Chip20562>(std::move(eeprom), std::move(dumper));
  }
  if (kind == "20805") {
    uint32_t id = 0x1620C2;
    uint32_t size = 4u << 20;
    uint32_t busy = 0;
    // A size in whole 4096-byte blocks means the last block can be erased in full.
    if (!Number(spec, "flash_id", id) || !Number(spec, "flash_size", size) || !Number(spec, "busy", busy) ||
        size > (16u << 20) || size % 4096 != 0) {
      problem = "a 20805 chip's numbers are wrong (\"flash_size\" a multiple of 4096, at most 16 MiB)";
      return nullptr;
    }
    // Starts fully erased, so whatever a shorter flash file does not cover reads as 0xFF.
    std::vector<uint8_t> flash(size, 0xFF);
    if (spec.contains("flash")) {
      if (!spec["flash"].is_string()) {
        problem = "a chip's \"flash\" must be a path";
        return nullptr;
      }
      std::optional<std::string> path = ChipFilePath(spec["flash"].get<std::string>(), base_folder, confined);
      if (!path) {
        problem = "a chip's \"flash\" must be a file in the scenario's folder";
        return nullptr;
      }
      if (!ReadRegularFile(*path, flash)) {
        problem = "cannot read the flash file " + *path + " (a regular file)";
        return nullptr;
      }
    }
    dumper.Dump(flash);
    int64_t stuck = -1;
    uint32_t overcount = 0;
    if (spec.contains("stuck")) {
      uint32_t block = 0;
      if (!Number(spec, "stuck", block)) {
        problem = "a chip's \"stuck\" is a block number";
        return nullptr;
      }
      stuck = block;
    }
    if (!Number(spec, "overcount", overcount)) {
      problem = "a chip's \"overcount\" is a number";
      return nullptr;
    }
    // The flag is inverted on the way in: by default the 0xC0000 request fails with -1058, and
    // with "no_spi" true it succeeds.
    return std::make_shared<Chip20805>(id, std::move(flash), busy, !spec.value("no_spi", false), std::move(dumper),
                                       stuck, overcount);
  }
  problem = "unknown chip kind " + kind + " (2077x, 2070x, 20562, 20805)";
  return nullptr;
}

}  // namespace devicelib::sim

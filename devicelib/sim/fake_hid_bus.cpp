/*
 * Simulates a bus of HID devices built from a JSON scenario, for code that talks to the hid
 * interfaces. Load fills the device lists, Start and StartMatching announce devices to watchers,
 * and a connection passes its reports to its SimDevice, which answers through Deliver. A device
 * with a bootloader is two SimDevice objects at one location that share one state; Swap exchanges
 * the plugged one with the parked one. Traffic is logged as JSON lines, and a local socket feeds
 * text commands to Control. Watchers are called with the bus mutex held, so they must not call
 * back into methods that take it.
 */
#include "devicelib/sim/fake_hid_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "devicelib/share/src/hex.h"
#include "devicelib/share/src/log.h"
#include "devicelib/sim/audio_chips.h"

namespace devicelib::sim {

// A device's canned answer; outside the unnamed namespace, as SimDevice
// (named in the header) holds them.
struct ReplyRule {
  // Compared with the report as on the wire, id byte first: for an unnumbered device the prefix of
  // a 0x22 command is 00 22. An empty prefix matches every report, so such a rule belongs last, as
  // the first match wins.
  std::vector<uint8_t> output_prefix;
  std::vector<uint8_t> input;
};

namespace {

using nlohmann::json;

// Bounds the log kept in memory; LogLine drops the oldest line past it.
constexpr size_t kRecentLines = 10000;

// A JSON number, or a text such as "0x1702" or "42".
bool ReadNumber(const json& value, uint32_t& out) {
  // JSON fractions are refused. An unsigned value too big for long long turns negative in the
  // conversion, so the n < 0 test refuses it too.
  if (value.is_number_unsigned() || value.is_number_integer()) {
    long long n = value.get<long long>();
    if (n < 0 || n > 0xFFFFFFFFLL) return false;
    out = static_cast<uint32_t>(n);
    return true;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return false;
    // Base 0 lets the prefix decide: "0x10" gives 16, "010" gives 8, "10" gives 10. The end
    // pointer catches trailing characters and texts without digits. errno is cleared first because
    // strtoull sets it on overflow but does not reset it.
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || n > 0xFFFFFFFFULL) return false;
    out = static_cast<uint32_t>(n);
    return true;
  }
  return false;
}

// Wraps the text as a JSON string, so control commands accept the same number forms as the
// scenario.
bool ReadNumberText(std::string_view text, uint32_t& out) { return ReadNumber(json(std::string(text)), out); }

const char* TypeName(hid::ReportType type) {
  switch (type) {
    case hid::ReportType::kOutput: return "output";
    case hid::ReportType::kFeature: return "feature";
    case hid::ReportType::kInput: return "input";
  }
  return "?";
}

// A relative path is joined to the base: "run.log" with base "/tmp/a" gives "/tmp/a/run.log".
// Absolute paths, and any path when there is no base, come back as they are.
std::string Resolve(const std::string& path, const std::string& base) {
  if (path.empty() || path[0] == '/' || base.empty()) return path;
  return (std::filesystem::path(base) / path).string();
}

}  // namespace

// What a device with a bootloader keeps across its two modes.
struct FlashState {
  // Selects the command set in SimDevice::Bootloader. kNormal takes its data in sequence, while
  // kExtended and kGeneric carry an offset with each block.
  enum Kind { kNormal, kExtended, kGeneric };
  Kind kind = kNormal;
  uint32_t boot_product = 0;
  uint32_t boot_usage = 1;
  uint32_t boot_page = 0xFFC0;
  uint32_t report_size = 0;  // the bootloader's report sizes (0: the device's)
  // Extended kind only: the acknowledgement of a data block ends in 0x00 in place of 0xDA.
  bool bad_ack = false;
  std::vector<uint32_t> slots;  // generic: three entries of five words
  uint32_t block_size = 256;
  // For kNormal this is the exact size of the image, and 0 means no data is kept. For the other
  // kinds it is an upper limit, and 0 leaves just the 16 MiB limit in Store.
  uint32_t image_size = 0;
  uint32_t start = 0;
  // Bytes per field in the reply to command 0x21; ParseDevice admits 2 or 4.
  uint32_t width = 2;
  // The command that enters the bootloader is still taken, but the modes are not swapped.
  bool never_appears = false;
  bool no_erase_ack = false;
  bool refuse_info = false;
  // Counted from 1; 0 refuses nothing, as the count is raised before it is compared.
  uint32_t refuse_block = 0;
  uint32_t erase_wait = 0;  // milliseconds the legacy bootloader asks for
  uint32_t block_wait = 0;

  // Guards the three fields below; the settings above do not change once the device is parsed.
  // Release it before calling Image, which takes it, or Swap, which takes the bus mutex.
  std::mutex mutex;
  std::vector<uint8_t> image;
  // Also the position of the next block for kNormal; the other kinds do not use it.
  uint32_t written = 0;  // bytes received since the erase
  uint32_t blocks = 0;   // blocks received since the erase
};

// What a device with a Holtek ISP bootloader keeps across its two modes.
struct HoltekState {
  uint32_t boot_product = 0;
  // Counted in words of two bytes, bootloader included: 8192 words less 512 for the bootloader
  // leave 7680 words, or 15360 bytes, in memory.
  uint32_t code_words = 8192;
  uint32_t boot_words = 512;
  uint32_t version = 1;
  std::string signature = "iap-";
  bool never_appears = false;
  uint32_t refuse_block = 0;  // the Nth data report (from 1) is refused
  uint32_t busy = 0;          // information reads that show busy after each boot-control write
  uint32_t stuck_page = 0;    // this page (from 1) stays not blank after its erase
  // Makes a verify report a mismatch even for equal data, once something has been written.
  bool verify_mismatch = false;

  enum Op { kNone, kWrite, kVerify };
  std::mutex mutex;
  std::vector<uint8_t> memory;  // the code memory above the bootloader, by word address × 2
  // Image returns the memory up to here. An erase does not lower it, so erased bytes below it
  // still count as part of the image.
  size_t high_water = 0;        // end of what was written
  // The last value written by command 6; its low four bits decide whether command 8 leaves the
  // bootloader.
  uint8_t bctl = 0;
  uint32_t busy_left = 0;
  bool write_enabled = false;
  Op op = kNone;
  uint32_t start_word = 0;
  // Bytes taken since the last write or verify command. It gives the position of the next data
  // report and the progress in HoltekInfo.
  uint64_t received = 0;
  bool mismatch = false;
  uint32_t blocks = 0;

  // The page size follows the size of the code memory: 32 words (64 bytes) up to 8192 words, 64
  // words above that.
  uint32_t PageWords() const { return code_words <= 8192 ? 32 : 64; }
};

// One simulated HID interface.
class SimDevice final : public hid::Interface, public std::enable_shared_from_this<SimDevice> {
 public:
  // The counts fail_set and fail_get say how many of the next calls fail before calls succeed
  // again. The bus is held by reference and must outlive the device. Open uses shared_from_this,
  // so a device must be owned by a shared_ptr.
  SimDevice(FakeHidBus& bus, hid::InterfaceProps props, std::vector<ReplyRule> replies, bool refuse_open,
            int fail_set, int fail_get, bool driver)
      : driver(driver),
        bus_(bus),
        props_(std::move(props)),
        replies_(std::move(replies)),
        refuse_open_(refuse_open),
        fail_set_(fail_set),
        fail_get_(fail_get) {}

  const hid::InterfaceProps& props() const override { return props_; }

  std::unique_ptr<hid::Connection> Open(hid::InputHandler on_input) override;

  // Sends an input report to every open connection.
  void Deliver(const uint8_t* report, size_t length) {
    {
      // Stored before the handlers run, so a handler that calls GetReport finds this report. The
      // lock is let go first, as GetReport takes it as well.
      std::lock_guard<std::mutex> hold(state_mutex_);
      last_input_.assign(report, report + length);
    }
    bus_.LogLine(json{{"op", "input"}, {"location", props_.location_id}, {"data", ToHex(report, length)}}.dump());
    // Held while the handlers run, so a removed connection gets no further call. In return a
    // handler must not open or close a connection of this device, nor send a report that is
    // answered at once: each would take this mutex again on the same thread.
    std::lock_guard<std::mutex> hold(connections_mutex_);
    for (auto& [id, handler] : handlers_) handler(report, length);
  }

  // Offers the report to the Holtek bootloader, the other bootloader and the audio chip in turn;
  // each may decline, and what is left is stored as a feature or matched with the reply rules.
  // Reports that a bootloader takes do not use up fail_set_.
  bool SetReport(hid::ReportType type, uint8_t id, const uint8_t* data, size_t length) {
    bus_.LogLine(json{{"op", "set"},
                      {"type", TypeName(type)},
                      {"location", props_.location_id},
                      {"id", id},
                      {"length", length},
                      {"data", ToHex(data, length)}}
                     .dump());
    // Report id first, as on the wire.
    std::vector<uint8_t> wire(length + (id == 0 ? 1 : 0), 0);
    // Only reports with id 0 get a byte put in front: data 22 00 becomes 00 22 00. With another id
    // the data already begin with it and are copied unchanged. The length test keeps a null
    // pointer with no data away from memcpy.
    if (length > 0) std::memcpy(wire.data() + (id == 0 ? 1 : 0), data, length);
    if (holtek) {
      std::optional<bool> handled = Holtek(type, id, data, length, wire);
      if (handled) return *handled;
    }
    // Bootloader reads wire[1] without a check of its own, so shorter reports must not reach it.
    if (flash && id == 0 && wire.size() >= 2) {
      std::optional<bool> handled = Bootloader(type, wire);
      if (handled) return *handled;
    }
    if (chip && type == hid::ReportType::kOutput) {
      {
        // The failure is counted before the chip sees the report, so a failed call leaves the
        // chip's memory unchanged. The lock ends with this block because Deliver takes it again.
        std::lock_guard<std::mutex> hold(state_mutex_);
        if (fail_set_ > 0) {
          --fail_set_;
          return false;
        }
      }
      std::vector<std::vector<uint8_t>> raised;
      std::optional<bool> taken = chip->Output(wire, raised);
      if (taken) {
        // Replies go out even when the chip refuses the report. One the chip does not recognise
        // goes on to the rules below.
        for (const auto& report : raised) Deliver(report.data(), report.size());
        return *taken;
      }
    }
    // The pointer may be used after the lock is released because replies_ is const. The delivery
    // has to wait until then, as Deliver locks state_mutex_ itself.
    const ReplyRule* answer = nullptr;
    {
      std::lock_guard<std::mutex> hold(state_mutex_);
      if (fail_set_ > 0) {
        --fail_set_;
        return false;
      }
      // A feature report replaces the one stored under its id, for GetReport to read back; it does
      // not trigger reply rules.
      if (type == hid::ReportType::kFeature) {
        features_[id] = std::vector<uint8_t>(data, data + length);
        return true;
      }
      for (const ReplyRule& rule : replies_) {
        // The size test comes first, as std::equal would otherwise read past the end of a report
        // shorter than the prefix.
        if (rule.output_prefix.size() <= wire.size() &&
            std::equal(rule.output_prefix.begin(), rule.output_prefix.end(), wire.begin())) {
          answer = &rule;
          break;
        }
      }
    }
    // The answer reaches the handlers on the calling thread before this call returns, so a caller
    // must be ready for input before it sends.
    if (answer != nullptr) Deliver(answer->input.data(), answer->input.size());
    return true;
  }

  // Fills the whole buffer: stored bytes first, then zeros. *length is read as the capacity and
  // left unchanged. A feature that was never set reads as zeros and still succeeds.
  bool GetReport(hid::ReportType type, uint8_t id, uint8_t* data, size_t* length) {
    bus_.LogLine(json{{"op", "get"},
                      {"type", TypeName(type)},
                      {"location", props_.location_id},
                      {"id", id},
                      {"length", *length}}
                     .dump());
    // Answered ahead of the fail_get_ test, so information reads neither fail nor use up that
    // count. Each read also moves the busy countdown in HoltekInfo.
    if (holtek && bootloader && type == hid::ReportType::kFeature && id == 0) {
      uint8_t info[8];
      HoltekInfo(info);
      size_t n = std::min<size_t>(*length, sizeof(info));
      std::memcpy(data, info, n);
      std::memset(data + n, 0, *length - n);
      return true;
    }
    std::lock_guard<std::mutex> hold(state_mutex_);
    if (fail_get_ > 0) {
      --fail_get_;
      return false;
    }
    const std::vector<uint8_t>* source = nullptr;
    if (type == hid::ReportType::kFeature) {
      auto it = features_.find(id);
      if (it != features_.end()) source = &it->second;
    } else {
      // Other types get the last input report, whether it came from a rule, a chip, a bootloader
      // or the Input method.
      source = &last_input_;
    }
    size_t n = source ? std::min(*length, source->size()) : 0;
    if (n > 0) std::memcpy(data, source->data(), n);
    std::memset(data + n, 0, *length - n);
    return true;
  }

  const bool driver;
  std::shared_ptr<FlashState> flash;  // set on both modes of a device with a bootloader
  std::shared_ptr<SimChip> chip;      // a headset audio chip behind the interface
  std::shared_ptr<HoltekState> holtek;  // likewise, for a Holtek ISP bootloader
  bool bootloader = false;            // this is the bootloader mode

  // Waits for a delivery in progress, since Deliver holds the same mutex. Once this returns, the
  // handler is neither running nor called again.
  void RemoveConnection(uint64_t id) {
    std::lock_guard<std::mutex> hold(connections_mutex_);
    handlers_.erase(id);
  }

 private:
  // The maker's bootloader protocol (both modes); nothing when the report is
  // not one of its commands, else whether the report was taken.
  std::optional<bool> Bootloader(hid::ReportType type, const std::vector<uint8_t>& wire) {
    // The byte after the zero report id. SetReport has made sure that it exists.
    uint8_t command = wire[1];
    // Each branch fills this in, replaces it or returns early. Left empty, it means that the host
    // asked to leave the bootloader.
    std::vector<uint8_t> reply(32, 0);
    // Bytes past the end read as zero, so the comparisons below also work on short reports.
    auto at = [&](size_t i) -> uint8_t { return i < wire.size() ? wire[i] : 0; };
    if (!bootloader) {
      // In normal mode just the sequence 02 00 10 is recognised; everything else goes on to the
      // chip or the reply rules.
      if (type != hid::ReportType::kOutput || command != 0x02 || at(2) != 0x00 || at(3) != 0x10) return std::nullopt;
      // The extended kind has no erase command, so entering the bootloader is what clears the
      // previous image. This comes before the swap because a watcher may begin to send as soon as
      // it sees the new mode.
      if (flash->kind == FlashState::kExtended) {
        std::lock_guard<std::mutex> hold(flash->mutex);
        flash->image.clear();
        flash->blocks = 0;
      }
      if (!flash->never_appears) bus_.Swap(props_.location_id);
      return true;
    }
    if (flash->kind == FlashState::kExtended) {
      if (type != hid::ReportType::kOutput) return std::nullopt;
      if (command == 0x02 && at(2) == 0x00 && at(3) == 0x01) {
        reply.clear();
      } else if (command == 0x25 && at(2) == 0x00 && wire.size() >= 5) {
        std::lock_guard<std::mutex> hold(flash->mutex);
        ++flash->blocks;
        // The count is stepped back on a refusal, so a retry meets the same number and is refused
        // again. With refuse_block 3, two blocks pass and every later attempt fails.
        if (flash->blocks == flash->refuse_block) {
          --flash->blocks;
          return false;
        }
        // The offset is high byte first and at most 32 data bytes follow: bytes 01 20 mean offset
        // 0x120, or 288.
        Store((static_cast<uint32_t>(wire[3]) << 8) | wire[4], wire.data() + 5,
              std::min<size_t>(32, wire.size() - 5));
        reply = {0xAA, 0x55, 0x25, static_cast<uint8_t>(flash->bad_ack ? 0x00 : 0xDA)};
      } else {
        return std::nullopt;
      }
    } else if (flash->kind == FlashState::kGeneric) {
      std::lock_guard<std::mutex> hold(flash->mutex);
      if (type == hid::ReportType::kFeature) {
        // The data start at byte 13, after an offset and a size of four bytes each; a shorter
        // report is not a block.
        if (command != 0x41 || wire.size() < 13) return std::nullopt;
        ++flash->blocks;
        if (flash->blocks == flash->refuse_block) {
          --flash->blocks;
          return false;
        }
        // Low byte first: 00 01 00 00 is offset 256. The top byte is cast before the shift, as
        // shifting it by 24 as an int could run into the sign bit.
        uint32_t offset = wire[5] | (wire[6] << 8) | (wire[7] << 16) | (static_cast<uint32_t>(wire[8]) << 24);
        uint32_t size = wire[9] | (wire[10] << 8) | (wire[11] << 16) | (static_cast<uint32_t>(wire[12]) << 24);
        // The stated size is cut to the bytes that really arrived, so a large value cannot read
        // past the report.
        Store(offset, wire.data() + 13, std::min<size_t>(size, wire.size() - 13));
        reply.assign(64, 0);
        reply[0] = 0x41;
      } else if (command == 0x22) {
        reply[0] = 0x01;
      } else if (command == 0x51) {
        reply.assign(63, 0);
        reply[0] = 0x51;
        // Fifteen words of four bytes after a three-byte head fill the 63 bytes exactly: word 14
        // takes bytes 59 to 62. Unused words stay zero.
        for (size_t w = 0; w < flash->slots.size() && w < 15; ++w) {
          for (int b = 0; b < 4; ++b) reply[3 + 4 * w + b] = static_cast<uint8_t>(flash->slots[w] >> (8 * b));
        }
      } else if (command == 0x40) {
        // The erase is taken without an input report in answer. It also restarts the count that
        // refuse_block is compared with.
        flash->image.clear();
        flash->blocks = 0;
        return true;
      } else if (command == 0x42) {
        reply[0] = 0x42;
      } else if (command == 0x01) {
        reply.clear();
      } else {
        return std::nullopt;
      }
    } else {
      std::lock_guard<std::mutex> hold(flash->mutex);
      if (type == hid::ReportType::kFeature) {
        if (command != 0x25) return std::nullopt;
        ++flash->blocks;
        if (flash->blocks == flash->refuse_block) {
          --flash->blocks;  // refused every time it is tried
          return false;
        }
        // Space left in the image: with image_size 1000 and 768 bytes written it is 232, so the
        // last block of 256 loses its final 24 bytes. A full image takes no more data, yet the
        // block is still acknowledged.
        uint32_t room = flash->image_size > flash->written ? flash->image_size - flash->written : 0;
        uint32_t length = std::min<uint32_t>({flash->block_size, room, static_cast<uint32_t>(wire.size() - 3)});
        // Needed when data arrive without an erase before them; otherwise the copy below would
        // have no room. Bytes not yet written read as 0xFF.
        if (flash->image.size() < flash->image_size) flash->image.resize(flash->image_size, 0xFF);
        std::memcpy(flash->image.data() + flash->written, wire.data() + 3, length);
        flash->written += length;
        reply[0] = 0x25;
      } else if (command == 0x22) {
        reply[0] = 0x10;
        reply[1] = 0x01;
      } else if (command == 0x21) {
        if (flash->refuse_info) return false;
        reply[0] = 0x21;
        // Three fields, low byte first, from byte 3. With width 2 they start at 3, 5 and 7, with
        // width 4 at 3, 7 and 11. Width 2 sends just the low 16 bits: 0x12000 goes out as 0x2000.
        uint32_t fields[3] = {flash->block_size, flash->image_size, flash->start};
        for (int f = 0; f < 3; ++f) {
          for (uint32_t b = 0; b < flash->width && b < 4; ++b) {
            reply[3 + f * flash->width + b] = static_cast<uint8_t>(fields[f] >> (8 * b));
          }
        }
        // The legacy bootloader's waits follow, 16 bits each.
        size_t waits = 3 + 3 * flash->width;
        // With width 2 the waits take bytes 9 to 12, with width 4 bytes 15 to 18, both inside the
        // 32-byte reply.
        reply[waits] = static_cast<uint8_t>(flash->erase_wait);
        reply[waits + 1] = static_cast<uint8_t>(flash->erase_wait >> 8);
        reply[waits + 2] = static_cast<uint8_t>(flash->block_wait);
        reply[waits + 3] = static_cast<uint8_t>(flash->block_wait >> 8);
      } else if (command == 0x23) {
        flash->image.assign(flash->image_size, 0xFF);
        flash->written = 0;
        flash->blocks = 0;
        // The erase itself has been done by now; only its acknowledgement is held back.
        if (flash->no_erase_ack) return true;
        reply[0] = 0x23;
      } else if (command == 0x24) {
        return true;  // the address is in the log
      } else if (command == 0x01) {
        reply.clear();
      } else {
        return std::nullopt;
      }
    }
    // The branches above have released flash->mutex by the time control gets here. That matters,
    // as Image takes it again and Swap takes the bus mutex.
    if (reply.empty()) {
      // Small images are logged whole, so a run can be checked from the log.
      std::vector<uint8_t> held = Image();
      json line{{"op", "leave"}, {"location", props_.location_id}, {"image", held.size()}};
      if (held.size() <= 4096) line["data"] = ToHex(held);
      // Written before the swap, so the log shows the image ahead of the mode change.
      bus_.LogLine(line.dump());
      bus_.Swap(props_.location_id);
      return true;
    }
    Deliver(reply.data(), reply.size());
    return true;
  }

  // The Holtek ISP bootloader (both modes); nothing when the report is not
  // one of its commands, else whether the report was taken.
  std::optional<bool> Holtek(hid::ReportType type, uint8_t id, const uint8_t* data, size_t length,
                             const std::vector<uint8_t>& wire) {
    // This local name hides the member chip, the audio chip, for the rest of the method.
    HoltekState& chip = *holtek;
    if (!bootloader) {
      // The length is tested first because the bytes are read directly afterwards.
      if (type != hid::ReportType::kOutput || wire.size() < 4 || wire[1] != 0x02 || wire[2] != 0x00 ||
          wire[3] != 0x10) {
        return std::nullopt;
      }
      if (!chip.never_appears) bus_.Swap(props_.location_id);
      return true;
    }
    // Noted under the lock and acted on after it: Image locks the same mutex, and Swap must not be
    // called while it is held.
    bool leave = false;
    {
      std::lock_guard<std::mutex> hold(chip.mutex);
      if (type == hid::ReportType::kFeature) {
        if (id < 1 || id > 8) return std::nullopt;
        // Zeroed first, so the missing bytes of a short report read as 0. arg[0] is the report's
        // first byte, its id on a numbered device, and the arguments start at arg[1].
        uint8_t arg[8] = {};
        std::memcpy(arg, data, std::min<size_t>(length, sizeof(arg)));
        // A word address, low byte first: 40 01 is 0x0140, word 320.
        uint32_t address = arg[1] | (arg[2] << 8);
        switch (id) {
          case 1: {  // erase the page at a word address
            // Without write permission the erase does nothing, but the report still counts as
            // taken.
            if (!chip.write_enabled || arg[5] != 0) break;
            // Words become bytes here: word 320 with pages of 32 words clears bytes 640 to 703. An
            // address past the end gives from >= to and changes nothing.
            size_t from = 2ull * address;
            size_t to = std::min<size_t>(chip.memory.size(), from + 2ull * chip.PageWords());
            if (from < to) std::fill(chip.memory.begin() + from, chip.memory.begin() + to, 0);
            // Pages count from 1, so word 320 is in page 320 / 32 + 1 = 11. One non-zero byte is
            // enough to make the page not blank.
            if (chip.stuck_page != 0 && address / chip.PageWords() + 1 == chip.stuck_page && from < to) {
              chip.memory[from] = 0x5A;
            }
            break;
          }
          case 2:
          case 3:
            // Either command starts a new run: the position goes back to the given address and an
            // earlier mismatch is forgotten. The data follow in output reports with id 0.
            chip.op = id == 2 ? HoltekState::kVerify : HoltekState::kWrite;
            chip.start_word = address;
            chip.received = 0;
            chip.mismatch = false;
            break;
          case 4:
            // Any value of arg[1] other than 1 withdraws the permission again.
            if (arg[2] == 0) chip.write_enabled = arg[1] == 1;  // not the hardware protection
            break;
          case 6:
            chip.bctl = arg[1];
            chip.busy_left = chip.busy;
            break;
          case 8:
            // Takes effect just when command 6 has set the low four bits to 6 before; otherwise
            // the report is taken and nothing happens.
            leave = (chip.bctl & 0x0F) == 6;
            break;
          default:
            break;
        }
      } else if (type == hid::ReportType::kOutput && id == 0) {
        // Write and verify data share this count, and no command resets it, so refuse_block counts
        // over the whole life of the state.
        ++chip.blocks;
        if (chip.blocks == chip.refuse_block) {
          --chip.blocks;  // refused every time it is tried
          return false;
        }
        uint64_t at = 2ull * chip.start_word + chip.received;
        for (size_t i = 0; i < length; ++i, ++at) {
          // Bytes outside the memory, or sent without write permission, are dropped without an
          // error. They still count as received below.
          if (chip.op == HoltekState::kWrite && chip.write_enabled && at < chip.memory.size()) {
            chip.memory[at] = data[i];
            chip.high_water = std::max<size_t>(chip.high_water, at + 1);
          } else if (chip.op == HoltekState::kVerify) {
            // Beyond the memory the comparison is with zero, the value an erase leaves.
            uint8_t held = at < chip.memory.size() ? chip.memory[at] : 0;
            if (held != data[i] || (chip.verify_mismatch && chip.high_water > 0)) chip.mismatch = true;
          }
        }
        chip.received += length;
      } else {
        return std::nullopt;
      }
    }
    if (leave) {
      std::vector<uint8_t> held = Image();
      json line{{"op", "leave"}, {"location", props_.location_id}, {"image", held.size()}};
      if (held.size() <= 4096) line["data"] = ToHex(held);
      bus_.LogLine(line.dump());
      bus_.Swap(props_.location_id);
    }
    return true;
  }

  // Version, boot control (bit 7 busy or mismatch), signature, progress.
  void HoltekInfo(uint8_t info[8]) {
    HoltekState& chip = *holtek;
    std::lock_guard<std::mutex> hold(chip.mutex);
    // Counts down by one with each read: with "busy" 2, the first two reads after a boot-control
    // write show bit 7, and the third does so only for a mismatch.
    bool busy = chip.busy_left > 0;
    if (busy) --chip.busy_left;
    info[0] = static_cast<uint8_t>(chip.version);
    info[1] = static_cast<uint8_t>(chip.bctl | (busy || chip.mismatch ? 0x80 : 0));
    // Just four characters fit: a longer signature is cut and a shorter one is padded with zeros.
    for (int i = 0; i < 4; ++i) info[2 + i] = i < static_cast<int>(chip.signature.size()) ? chip.signature[i] : 0;
    // A word address counted from the start of the code memory, bootloader included: 512 + 320 +
    // 64 bytes / 2 = 864, or 0x0360, sent as 60 03.
    uint32_t progress = chip.boot_words + chip.start_word + static_cast<uint32_t>(chip.received / 2);
    info[6] = static_cast<uint8_t>(progress);
    info[7] = static_cast<uint8_t>(progress >> 8);
  }

  // Keeps bytes at an offset of the image (cut at "image_size" when given);
  // with flash->mutex held.
  void Store(uint32_t offset, const uint8_t* data, size_t length) {
    // Computed in 64 bits, so an offset near 4 GiB cannot wrap round to a small end. The limits
    // may cut a block: offset 992 with 32 bytes and image_size 1000 keeps 8 bytes.
    uint64_t end = static_cast<uint64_t>(offset) + length;
    if (flash->image_size != 0) end = std::min<uint64_t>(end, flash->image_size);
    // Stops a single block with a large offset from growing the image beyond 16 MiB.
    end = std::min<uint64_t>(end, 1u << 24);
    // Covers a block wholly outside the limits as well as an empty one.
    if (end <= offset) return;
    // Blocks may come in any order; a gap between them is filled with 0xFF until its data arrive.
    if (flash->image.size() < end) flash->image.resize(end, 0xFF);
    std::memcpy(flash->image.data() + offset, data, end - offset);
  }

 public:
  std::vector<uint8_t> Image() {
    // Takes the lock of the bootloader state, so the caller must not hold it. Both modes of a
    // device give the same answer, as they share that state.
    if (holtek) {
      std::lock_guard<std::mutex> hold(holtek->mutex);
      return std::vector<uint8_t>(holtek->memory.begin(), holtek->memory.begin() + holtek->high_water);
    }
    if (!flash) return {};
    std::lock_guard<std::mutex> hold(flash->mutex);
    return flash->image;
  }

 private:
  FakeHidBus& bus_;
  const hid::InterfaceProps props_;
  const std::vector<ReplyRule> replies_;
  const bool refuse_open_;

  // Guards the four fields below. It is released before each call of Deliver, which takes it.
  std::mutex state_mutex_;
  int fail_set_;
  int fail_get_;
  std::map<uint8_t, std::vector<uint8_t>> features_;
  std::vector<uint8_t> last_input_;

  // Guards the handlers and the next connection id, and stays locked while handlers are called.
  std::mutex connections_mutex_;
  uint64_t next_connection_ = 1;
  std::map<uint64_t, hid::InputHandler> handlers_;
};

namespace {

// Owns a share of its device, so the device outlives an unplug or a swap for as long as a
// connection is open. Reports still reach that same object afterwards, not its other mode.
class SimConnection final : public hid::Connection {
 public:
  SimConnection(std::shared_ptr<SimDevice> device, uint64_t id) : device_(std::move(device)), id_(id) {}
  ~SimConnection() override { device_->RemoveConnection(id_); }
  bool SetReport(hid::ReportType type, uint8_t id, const uint8_t* data, size_t length) override {
    return device_->SetReport(type, id, data, length);
  }
  bool GetReport(hid::ReportType type, uint8_t id, uint8_t* data, size_t* length) override {
    return device_->GetReport(type, id, data, length);
  }

 private:
  std::shared_ptr<SimDevice> device_;
  uint64_t id_;
};

}  // namespace

std::unique_ptr<hid::Connection> SimDevice::Open(hid::InputHandler on_input) {
  if (refuse_open_) {
    Logf(LogLevel::kError, "cannot open {}: refused by the scenario", props_.path);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(connections_mutex_);
  uint64_t id = next_connection_++;
  // Input can arrive from here on, even before the caller has received the connection object.
  handlers_[id] = std::move(on_input);
  return std::make_unique<SimConnection>(shared_from_this(), id);
}

namespace {

// Reads the named number fields of an object that are present into their
// targets; answers what is wrong, if anything.
std::string ReadNumberFields(const json& object, std::initializer_list<std::pair<const char*, uint32_t*>> fields,
                             const std::string& owner) {
  // An absent key leaves its default in place. The first bad value ends the reading, with the
  // fields before it already set, so the caller has to discard the object on an error.
  for (const auto& [key, target] : fields) {
    if (object.contains(key) && !ReadNumber(object[key], *target)) {
      return owner + " \"" + key + "\" is not a 32-bit number";
    }
  }
  return "";
}

// The bootloader mode of a device: its identity and least report sizes.
std::shared_ptr<SimDevice> BootTwin(FakeHidBus& bus, hid::InterfaceProps props, uint32_t product,
                                    hid::UsagePair primary, uint32_t feature, uint32_t input, uint32_t output) {
  // props is a private copy, so location, path and the remaining identity stay those of the
  // device; Swap relies on the equal location.
  props.product_id = product;
  props.usage_pairs = {primary};
  props.primary = primary;
  // The larger value wins, so the bootloader mode never has smaller reports than either the device
  // or the given minimum.
  props.max_feature = std::max(props.max_feature, feature);
  props.max_input = std::max(props.max_input, input);
  props.max_output = std::max(props.max_output, output);
  // The bootloader mode has no reply rules, no set failures and no driver flag, whatever the
  // scenario says of the device.
  auto boot = std::make_shared<SimDevice>(bus, props, std::vector<ReplyRule>{}, false, 0, 0, false);
  boot->bootloader = true;
  return boot;
}

// Builds a device from its scenario object; answers what is wrong, if anything.
// `twin` gets the other mode of a device with a bootloader.
std::string ParseDevice(FakeHidBus& bus, const json& object, std::shared_ptr<SimDevice>& out, bool& plugged,
                        std::shared_ptr<SimDevice>& twin, const std::string& base_folder, bool confined) {
  // Returns the first problem it finds. `out` and `twin` are set near the end, so they stay as
  // they were when an error text comes back.
  if (!object.is_object()) return "a device must be a JSON object";
  hid::InterfaceProps props;
  props.vendor_id = hid::kVendorId;
  props.max_input = props.max_output = props.max_feature = 64;
  struct Field {
    const char* key;
    uint32_t* target;
    bool required;
  } fields[] = {{"location", &props.location_id, true},     {"product", &props.product_id, true},
                {"vendor", &props.vendor_id, false},        {"version", &props.version, false},
                {"input_size", &props.max_input, false},    {"output_size", &props.max_output, false},
                {"feature_size", &props.max_feature, false}};
  for (const Field& field : fields) {
    auto it = object.find(field.key);
    if (it == object.end()) {
      if (field.required) return std::string("a device needs \"") + field.key + "\"";
      continue;
    }
    if (!ReadNumber(*it, *field.target)) return std::string("\"") + field.key + "\" is not a 32-bit number";
  }
  // What a real interface can declare, no more: a size is what a buffer of
  // each report is made with.
  for (uint32_t size : {props.max_input, props.max_output, props.max_feature}) {
    if (size > hid::kMaxReportBytes) {
      return "a report size (\"input_size\", \"output_size\", \"feature_size\") is at most " +
             std::to_string(hid::kMaxReportBytes);
    }
  }
  if (auto it = object.find("manufacturer"); it != object.end()) {
    if (!it->is_string()) return "\"manufacturer\" must be a text";
    props.manufacturer = it->get<std::string>();
  }
  // Each half may be a number or a text, since JSON has no hexadecimal numbers: ["0xFFC0", 1] is a
  // valid pair.
  auto read_pair = [](const json& value, hid::UsagePair& pair) {
    return value.is_array() && value.size() == 2 && ReadNumber(value[0], pair.page) &&
           ReadNumber(value[1], pair.usage);
  };
  if (auto it = object.find("usages"); it != object.end()) {
    if (!it->is_array()) return "\"usages\" must be a list of [page, usage] pairs";
    for (const json& value : *it) {
      hid::UsagePair pair;
      if (!read_pair(value, pair)) return "\"usages\" must be a list of [page, usage] pairs";
      props.usage_pairs.push_back(pair);
    }
  }
  if (auto it = object.find("primary"); it != object.end()) {
    if (!read_pair(*it, props.primary)) return "\"primary\" must be a [page, usage] pair";
  } else if (!props.usage_pairs.empty()) {
    // Without "primary" the first listed usage takes its place.
    props.primary = props.usage_pairs.front();
  }
  // Derived from the location alone, so both modes of a device show the same path.
  props.path = "sim:" + std::to_string(props.location_id);
  std::vector<ReplyRule> replies;
  if (auto it = object.find("replies"); it != object.end()) {
    if (!it->is_array()) return "\"replies\" must be a list";
    for (const json& rule : *it) {
      if (!rule.is_object() || !rule.contains("output") || !rule.contains("input") || !rule["output"].is_string() ||
          !rule["input"].is_string()) {
        return "a reply needs \"output\" and \"input\" hex texts";
      }
      auto output = ParseHex(rule["output"].get<std::string>());
      auto input = ParseHex(rule["input"].get<std::string>());
      if (!output || !input) return "a reply's \"output\" and \"input\" must be hex";
      replies.push_back({*output, *input});
    }
  }
  props.numbered_reports = object.value("numbered", false);
  bool refuse_open = object.value("refuse_open", false);
  uint32_t fail_set = 0;
  uint32_t fail_get = 0;
  if (object.contains("fail_set") && !ReadNumber(object["fail_set"], fail_set)) return "\"fail_set\" is not a number";
  if (object.contains("fail_get") && !ReadNumber(object["fail_get"], fail_get)) return "\"fail_get\" is not a number";
  plugged = object.value("plugged", true);
  bool driver = object.value("driver", false);
  std::shared_ptr<FlashState> flash;
  bool active = false;
  if (auto it = object.find("bootloader"); it != object.end()) {
    if (!it->is_object()) return "\"bootloader\" must be a JSON object";
    flash = std::make_shared<FlashState>();
    std::string problem = ReadNumberFields(
        *it,
        {{"product", &flash->boot_product},  {"block_size", &flash->block_size},
         {"image_size", &flash->image_size}, {"start", &flash->start},
         {"width", &flash->width},           {"refuse_block", &flash->refuse_block},
         {"erase_wait", &flash->erase_wait}, {"block_wait", &flash->block_wait},
         {"usage", &flash->boot_usage},      {"page", &flash->boot_page},
         {"report_size", &flash->report_size}},
        "the bootloader's");
    if (!problem.empty()) return problem;
    // Zero is the default, so a missing product and an explicit 0 are treated alike.
    if (flash->boot_product == 0) return "a bootloader needs \"product\"";
    if (flash->width != 2 && flash->width != 4) return "a bootloader's \"width\" is 2 or 4";
    // The same limit as in Store. It matters here because an erase allocates the whole image at
    // once.
    if (flash->image_size > (1u << 24)) return "a bootloader's \"image_size\" is at most 16 MiB";
    std::string kind = it->value("kind", std::string("normal"));
    if (kind == "extended") {
      flash->kind = FlashState::kExtended;
    } else if (kind == "generic") {
      flash->kind = FlashState::kGeneric;
    } else if (kind != "normal") {
      return "a bootloader's \"kind\" is normal, extended or generic";
    }
    if (auto slots = it->find("slots"); slots != it->end()) {
      if (!slots->is_array() || slots->size() > 15) return "a bootloader's \"slots\" are at most 15 numbers";
      for (const json& word : *slots) {
        uint32_t value = 0;
        if (!ReadNumber(word, value)) return "a bootloader's \"slots\" are at most 15 numbers";
        flash->slots.push_back(value);
      }
    }
    if (flash->report_size > 1025) return "a bootloader's \"report_size\" is at most 1025";
    flash->bad_ack = it->value("bad_ack", false);
    flash->never_appears = it->value("never_appears", false);
    flash->no_erase_ack = it->value("no_erase_ack", false);
    flash->refuse_info = it->value("refuse_info", false);
    // Starts the device in bootloader mode; the exchange is made once both modes exist.
    active = it->value("active", false);
  }
  std::shared_ptr<SimChip> chip;
  if (auto it = object.find("chip"); it != object.end()) {
    std::string problem;
    chip = MakeSimChip(*it, base_folder, confined, problem);
    if (!chip) return problem;
  }
  std::shared_ptr<HoltekState> holtek;
  if (auto it = object.find("holtek"); it != object.end()) {
    // Both kinds would need the single twin that a location can have.
    if (flash) return "a device has one bootloader";
    if (!it->is_object()) return "\"holtek\" must be a JSON object";
    holtek = std::make_shared<HoltekState>();
    std::string problem = ReadNumberFields(
        *it,
        {{"product", &holtek->boot_product}, {"code_words", &holtek->code_words},
         {"boot_words", &holtek->boot_words}, {"version", &holtek->version},
         {"refuse_block", &holtek->refuse_block}, {"busy", &holtek->busy},
         {"stuck_page", &holtek->stuck_page}},
        "the Holtek bootloader's");
    if (!problem.empty()) return problem;
    if (holtek->boot_product == 0) return "a Holtek bootloader needs \"product\"";
    // The limit of 65536 words keeps the memory within reach of the 16-bit word addresses in the
    // commands.
    if (holtek->code_words == 0 || holtek->code_words > 0x10000 || holtek->boot_words > holtek->code_words) {
      return "a Holtek bootloader's \"code_words\" is 1 to 65536, above \"boot_words\"";
    }
    if (auto sig = it->find("signature"); sig != it->end()) {
      if (!sig->is_string()) return "a Holtek bootloader's \"signature\" is a text";
      holtek->signature = sig->get<std::string>();
    }
    holtek->never_appears = it->value("never_appears", false);
    holtek->verify_mismatch = it->value("verify_mismatch", false);
    // Starts with a non-zero byte everywhere, so memory that was never erased differs from the
    // zeros an erase leaves.
    holtek->memory.assign(2ull * (holtek->code_words - holtek->boot_words), 0x3C);
    active = it->value("active", false);
  }
  // The counts are kept as int: without the limit 0xFFFFFFFF would turn into -1, and no call would
  // fail at all.
  out = std::make_shared<SimDevice>(bus, props, std::move(replies), refuse_open,
                                    static_cast<int>(std::min<uint32_t>(fail_set, 1 << 30)),
                                    static_cast<int>(std::min<uint32_t>(fail_get, 1 << 30)), driver);
  // Set before the modes may change places below, so the audio chip stays with the normal mode.
  out->chip = chip;
  if (flash) {
    auto boot = BootTwin(bus, props, flash->boot_product, {flash->boot_page, flash->boot_usage}, 525, 65, 65);
    if (flash->report_size != 0) {
      // The extended bootloader's reports are as large as it says.
      hid::InterfaceProps sized = boot->props();
      // The second BootTwin call asks for minimums of 0, so these sizes hold exactly, even below
      // the device's own. The feature size keeps the value of the first call.
      sized.max_input = sized.max_output = flash->report_size;
      boot = BootTwin(bus, sized, flash->boot_product, sized.primary, 0, 0, 0);
    }
    // One state for both objects: it keeps the image across a swap and lets either mode report it.
    out->flash = boot->flash = flash;
    // Makes the bootloader mode the one that is plugged and leaves the normal mode as the twin to
    // park.
    if (active) std::swap(out, boot);
    twin = boot;
  } else if (holtek) {
    auto boot = BootTwin(bus, props, holtek->boot_product, {0xFF00, 0x20}, 9, 65, 129);
    out->holtek = boot->holtek = holtek;
    if (active) std::swap(out, boot);
    twin = boot;
  }
  return "";
}

}  // namespace

FakeHidBus::FakeHidBus() = default;

FakeHidBus::~FakeHidBus() {
  // Ends the socket thread before the log is closed, as its commands may still write log lines.
  Stop();
  if (log_fd_ >= 0) close(log_fd_);
}

std::string FakeHidBus::Load(std::string_view scenario_json, const std::string& base_folder) {
  // Parsing without exceptions gives a discarded value for bad text, which is tested next.
  json scenario = json::parse(scenario_json, nullptr, false);
  if (scenario.is_discarded() || !scenario.is_object()) return "the scenario is not a JSON object";
  base_folder_ = base_folder;
  if (auto it = scenario.find("log"); it != scenario.end()) {
    if (!it->is_string()) return "\"log\" must be a path";
    std::string path = Resolve(it->get<std::string>(), base_folder);
    // An existing log is continued, not emptied, and a new one is readable by its owner alone.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot open the log " + path + ": " + std::strerror(errno);
    std::lock_guard<std::mutex> hold(log_mutex_);
    // The previous log is closed only after the new one has opened, so a bad path leaves logging
    // as it was.
    if (log_fd_ >= 0) close(log_fd_);
    log_fd_ = fd;
    log_path_ = path;
  }
  if (auto it = scenario.find("socket"); it != scenario.end()) {
    if (!it->is_string()) return "\"socket\" must be a path";
    // Only remembered here; Start opens the socket, so Load has to come first.
    socket_path_ = Resolve(it->get<std::string>(), base_folder);
  }
  if (auto it = scenario.find("devices"); it != scenario.end()) {
    if (!it->is_array()) return "\"devices\" must be a list";
    // All devices are parsed before one is added, so an error in a late entry leaves the lists
    // untouched. The log and the socket path have been set by then.
    std::vector<std::pair<std::shared_ptr<SimDevice>, bool>> parsed;
    std::vector<std::shared_ptr<SimDevice>> twins;
    for (const json& object : *it) {
      std::shared_ptr<SimDevice> device;
      std::shared_ptr<SimDevice> twin;
      bool plugged = true;
      // A scenario file's devices keep their files in its folder; a scenario
      // given as text (tests) names them as it likes.
      std::string problem = ParseDevice(*this, object, device, plugged, twin, base_folder, !base_folder.empty());
      if (!problem.empty()) return problem;
      parsed.emplace_back(device, plugged);
      if (twin) twins.push_back(twin);
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // Stored under the location the twin shares with its device, where Swap looks for it.
    for (auto& twin : twins) parked_[twin->props().location_id] = twin;
    for (auto& [device, plugged] : parsed) {
      if (plugged) {
        // Watchers are not told here; Start and StartMatching announce what the map holds.
        devices_[device->props().location_id] = device;
      } else {
        unplugged_.push_back(device);
      }
    }
  }
  return "";
}

std::string FakeHidBus::LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read the scenario " + path;
  std::ostringstream text;
  text << in.rdbuf();
  return Load(text.str(), std::filesystem::path(path).parent_path().string());
}

// This watcher sees devices of one vendor; those added by StartMatching go by their rules. The
// result is true even without a socket, whose failure is only logged.
bool FakeHidBus::Start(hid::Watcher* watcher) {
  std::vector<std::shared_ptr<SimDevice>> present;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    watcher_ = watcher;
    for (auto& [location, device] : devices_) {
      if (device->props().vendor_id == hid::kVendorId) present.push_back(device);
    }
    // Reported in order, under the lock, so a plug racing the start is
    // reported once and after these.
    for (auto& device : present) watcher_->Matched(device);
  }
  if (!socket_path_.empty() && OpenSocket()) {
    socket_thread_ = std::thread([this] { ServeSocket(); });
  }
  return true;
}

void FakeHidBus::Stop() {
  // The order matters: wake the thread, wait for it, and only then close the descriptors it polls.
  // The event is never read, so it stays set and ends both the client loop and the accept loop.
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof(one));
  }
  if (socket_thread_.joinable()) socket_thread_.join();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(socket_path_.c_str());
  }
  if (wake_fd_ >= 0) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
  // Calls to the watcher are made under this mutex, so none is running or will follow once Stop
  // returns. Rule-based watchers stay until StopMatching.
  std::lock_guard<std::mutex> hold(mutex_);
  watcher_ = nullptr;
}

bool FakeHidBus::StartMatching(const std::vector<hid::MatchRule>& rules, hid::Watcher* watcher) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Registering and reporting the present devices under one lock means that a device plugged
  // meanwhile is neither missed nor reported twice.
  matchers_.emplace_back(rules, watcher);
  for (auto& [location, device] : devices_) {
    if (hid::MatchesAny(rules, device->props())) watcher->Matched(device);
  }
  return true;
}

void FakeHidBus::StopMatching(hid::Watcher* watcher) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Drops every registration of this watcher. After the return it is no longer called and may be
  // destroyed.
  std::erase_if(matchers_, [&](const auto& matcher) { return matcher.second == watcher; });
}

std::string FakeHidBus::Add(std::shared_ptr<SimDevice> device) {
  std::lock_guard<std::mutex> hold(mutex_);
  uint32_t location = device->props().location_id;
  // A location holds one plugged device; a refused one leaves all lists as they were.
  if (devices_.count(location) != 0) return "a device is plugged at location " + std::to_string(location);
  // From here the device is plugged, so no waiting entry for its location may remain.
  std::erase_if(unplugged_, [&](const auto& other) { return other->props().location_id == location; });
  devices_[location] = device;
  if (watcher_ != nullptr && device->props().vendor_id == hid::kVendorId) watcher_->Matched(device);
  for (auto& [rules, matcher] : matchers_) {
    if (hid::MatchesAny(rules, device->props())) matcher->Matched(device);
  }
  return "";
}

std::string FakeHidBus::Plug(std::string_view device_text) {
  uint32_t location = 0;
  // The number is tried first because a bare 42 is valid JSON as well. A number replugs a waiting
  // device, an object describes a new one.
  if (ReadNumberText(device_text, location)) {
    std::shared_ptr<SimDevice> device;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (auto& candidate : unplugged_) {
        // The search runs on after a match, so of several devices at one location the last one in
        // the list is taken.
        if (candidate->props().location_id == location) device = candidate;
      }
    }
    if (!device) return "no unplugged device at location " + std::to_string(location);
    // Add locks again and repeats the test for a free location, so a plug that got in between
    // leads to an error, not to a replaced device.
    return Add(device);
  }
  json object = json::parse(device_text, nullptr, false);
  if (object.is_discarded()) return "the device is not JSON";
  std::shared_ptr<SimDevice> device;
  std::shared_ptr<SimDevice> twin;
  bool plugged = true;
  // The files a device names (a chip's memory and its dump) are the
  // scenario folder's, as for the devices the scenario itself declares.
  std::string problem = ParseDevice(*this, object, device, plugged, twin, base_folder_, /*confined=*/true);
  if (!problem.empty()) return problem;
  std::string added = Add(device);
  if (added.empty() && twin) {
    // Parked only after a successful plug; a refused one must not replace the twin of the device
    // already at that location.
    std::lock_guard<std::mutex> hold(mutex_);
    parked_[twin->props().location_id] = twin;
  }
  return added;
}

std::string FakeHidBus::Unplug(uint32_t location) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = devices_.find(location);
  if (it == devices_.end()) return "no device at location " + std::to_string(location);
  std::shared_ptr<SimDevice> device = it->second;
  devices_.erase(it);
  // The device is kept with its state, and its twin stays parked, so plugging the location number
  // brings back the same object. Open connections keep working on it.
  unplugged_.push_back(device);
  if (watcher_ != nullptr && device->props().vendor_id == hid::kVendorId) watcher_->Removed(device);
  for (auto& [rules, matcher] : matchers_) {
    if (hid::MatchesAny(rules, device->props())) matcher->Removed(device);
  }
  return "";
}

void FakeHidBus::Swap(uint32_t location) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto plugged = devices_.find(location);
  auto parked = parked_.find(location);
  // Without a twin there is nothing to change to, and the request is ignored.
  if (plugged == devices_.end() || parked == parked_.end()) return;
  std::shared_ptr<SimDevice> gone = plugged->second;
  std::shared_ptr<SimDevice> next = parked->second;
  plugged->second = next;
  parked->second = gone;
  // A null rule list stands for the main watcher, which goes by vendor. Each mode is judged by
  // itself, so a watcher whose rules fit just the bootloader gets Matched without Removed. One
  // that fits both sees the removal first.
  auto report = [&](hid::Watcher* watcher, const std::vector<hid::MatchRule>* rules) {
    if (rules == nullptr ? gone->props().vendor_id == hid::kVendorId : hid::MatchesAny(*rules, gone->props())) {
      watcher->Removed(gone);
    }
    if (rules == nullptr ? next->props().vendor_id == hid::kVendorId : hid::MatchesAny(*rules, next->props())) {
      watcher->Matched(next);
    }
  };
  if (watcher_ != nullptr) report(watcher_, nullptr);
  for (auto& [rules, matcher] : matchers_) report(matcher, &rules);
  // LogLine takes only the log mutex, so it may be called with the bus mutex held.
  LogLine(json{{"op", "swap"}, {"location", location}, {"product", next->props().product_id}}.dump());
}

std::vector<uint8_t> FakeHidBus::Image(uint32_t location) {
  // Takes the bus mutex and then the bootloader's. SimDevice must therefore release its own before
  // it calls Swap; the opposite order could deadlock.
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = devices_.find(location);
  return it == devices_.end() ? std::vector<uint8_t>{} : it->second->Image();
}

std::vector<uint8_t> FakeHidBus::ChipMemory(uint32_t location) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = devices_.find(location);
  return it == devices_.end() || !it->second->chip ? std::vector<uint8_t>{} : it->second->chip->Memory();
}

std::string FakeHidBus::Input(uint32_t location, const uint8_t* report, size_t length) {
  std::shared_ptr<SimDevice> device;
  InputObserver observer;
  {
    // Device and observer are copied under the lock and called without it, so they may use the bus
    // themselves. The shared pointer keeps the device alive if it is unplugged meanwhile.
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = devices_.find(location);
    if (it == devices_.end()) return "no device at location " + std::to_string(location);
    device = it->second;
    if (device->driver) observer = input_observer_;
  }
  device->Deliver(report, length);
  // Comes after the open connections have had the report, and only for a device marked "driver".
  if (observer) observer(location, report, length);
  return "";
}

std::string FakeHidBus::Control(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Only the first space separates, so a JSON device after "plug" may contain spaces. Typical
  // lines are "unplug 42", "input 42 0501" and "command 0x1702 3".
  size_t space = line.find(' ');
  std::string_view command = line.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  std::string problem;
  if (command == "plug") {
    problem = Plug(rest);
  } else if (command == "unplug") {
    uint32_t location = 0;
    problem = ReadNumberText(rest, location) ? Unplug(location) : "unplug needs a location";
  } else if (command == "input") {
    size_t gap = rest.find(' ');
    uint32_t location = 0;
    // Without a second space the position is npos, and npos + 1 wraps to 0: the whole rest would
    // be read as hex.
    auto bytes = gap == std::string_view::npos ? std::nullopt : ParseHex(rest.substr(gap + 1));
    if (gap == std::string_view::npos || !ReadNumberText(rest.substr(0, gap), location) || !bytes) {
      problem = "input needs a location and a hex report";
    } else {
      problem = Input(location, bytes->data(), bytes->size());
    }
  } else if (command == "command") {
    size_t gap = rest.find(' ');
    uint32_t product = 0;
    uint32_t id = 0;
    if (gap == std::string_view::npos || !ReadNumberText(rest.substr(0, gap), product) ||
        !ReadNumberText(rest.substr(gap + 1), id)) {
      problem = "command needs a product id and a command id";
    } else {
      problem = RaiseCommand(product, id);
    }
  } else {
    problem = "unknown command (plug, unplug, input, command)";
  }
  return problem.empty() ? "ok" : "error: " + problem;
}

std::vector<std::pair<uint32_t, uint32_t>> FakeHidBus::DriverInstances() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (auto& [location, device] : devices_) {
    // A device in bootloader mode is left out, as BootTwin creates that mode without the driver
    // flag.
    if (device->driver) out.emplace_back(location, device->props().product_id);
  }
  return out;
}

std::vector<hid::InterfaceProps> FakeHidBus::DriverDevices() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<hid::InterfaceProps> out;
  for (auto& [location, device] : devices_) {
    if (device->driver) out.push_back(device->props());
  }
  return out;
}

void FakeHidBus::SetInputObserver(InputObserver observer) {
  std::lock_guard<std::mutex> hold(mutex_);
  // An Input call already past its lock holds a copy and may still use the previous observer once.
  input_observer_ = std::move(observer);
}

void FakeHidBus::SetCommandRaiser(CommandRaiser raiser) {
  std::lock_guard<std::mutex> hold(mutex_);
  raiser_ = std::move(raiser);
}

std::string FakeHidBus::RaiseCommand(uint32_t product_id, uint32_t command_id) {
  CommandRaiser raiser;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Copied so that it runs without the lock and may call the bus.
    raiser = raiser_;
  }
  if (!raiser) return "no driver engine";
  // A result of 0 means that nobody took the command, which the sender sees as an error.
  if (raiser(product_id, command_id) == 0) {
    return "no command-binding registration for product " + std::to_string(product_id);
  }
  return "";
}

void FakeHidBus::LogLine(const std::string& line) {
  std::lock_guard<std::mutex> hold(log_mutex_);
  // Kept in memory even when no log file is open.
  recent_lines_.push_back(line);
  if (recent_lines_.size() > kRecentLines) recent_lines_.pop_front();
  if (log_fd_ < 0) return;
  std::string text = line + "\n";
  // A bus that runs for long (a service under test for hours) keeps its log
  // bounded: past the limit the log moves to PATH.1 (an older one goes) and
  // starts again.
  struct stat now{};
  // With a limit of 1000, a file of 980 bytes and a line of 30, the file is moved first and the
  // line starts the new one.
  if (fstat(log_fd_, &now) == 0 && static_cast<uint64_t>(now.st_size) + text.size() > max_log_bytes_) {
    std::string older = log_path_ + ".1";
    if (rename(log_path_.c_str(), older.c_str()) == 0) {
      // The old descriptor is given up only once the new file is open. If that fails, lines go on
      // into the renamed file and none is lost.
      int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        close(log_fd_);
        log_fd_ = fd;
      }
    }
  }
  [[maybe_unused]] ssize_t written = write(log_fd_, text.data(), text.size());
}

void FakeHidBus::SetMaxLogBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> hold(log_mutex_);
  max_log_bytes_ = bytes;
}

std::vector<std::string> FakeHidBus::LogLines() {
  std::lock_guard<std::mutex> hold(log_mutex_);
  return {recent_lines_.begin(), recent_lines_.end()};
}

bool FakeHidBus::OpenSocket() {
  sockaddr_un address{};
  // An equal length is refused too, as the terminating zero needs one byte.
  if (socket_path_.size() >= sizeof(address.sun_path)) {
    Logf(LogLevel::kError, "the control socket path {} is too long", socket_path_);
    return false;
  }
  struct stat existing{};
  // lstat does not follow a symbolic link, so a link to a socket counts as something else and is
  // left alone.
  if (lstat(socket_path_.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      Logf(LogLevel::kError, "{} exists and is not a socket; no control socket", socket_path_);
      return false;
    }
    unlink(socket_path_.c_str());  // left by an earlier run
  }
  // Bound inside a private folder, narrowed to 0600, then moved into place,
  // so the socket is never reachable with wider permissions.
  std::string folder_template = std::filesystem::path(socket_path_).parent_path().string();
  // The private folder lies beside the target, so the later rename stays on one file system and
  // happens in a single step.
  if (folder_template.empty()) folder_template = ".";
  folder_template += "/.zelhid-XXXXXX";
  // mkdtemp writes the chosen name into its argument, so it needs a writable text that ends in a
  // zero.
  std::vector<char> folder(folder_template.begin(), folder_template.end());
  folder.push_back('\0');
  if (mkdtemp(folder.data()) == nullptr) {
    Logf(LogLevel::kError, "cannot create the control socket {}: {}", socket_path_, std::strerror(errno));
    return false;
  }
  std::string staging = std::string(folder.data()) + "/s";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The staging path can be longer than the final one, so it gets its own length test.
  bool ok = fd >= 0 && staging.size() < sizeof(address.sun_path);
  if (ok) {
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, staging.c_str(), staging.size() + 1);
    // bind creates the socket file, chmod narrows it and rename publishes it. A renamed socket
    // stays bound, and clients can connect once listen has run.
    ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
         chmod(staging.c_str(), 0600) == 0 && rename(staging.c_str(), socket_path_.c_str()) == 0 &&
         listen(fd, 8) == 0;
  }
  // Saved because the cleanup below may change errno before it is logged.
  int saved = errno;
  // After a successful rename this finds nothing, which does no harm. After a failure it empties
  // the folder so that rmdir can remove it.
  unlink(staging.c_str());
  rmdir(folder.data());
  if (!ok) {
    if (fd >= 0) close(fd);
    Logf(LogLevel::kError, "cannot create the control socket {}: {}", socket_path_, std::strerror(saved));
    return false;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    close(fd);
    unlink(socket_path_.c_str());
    return false;
  }
  // Set last, so Stop closes and unlinks just a socket that was fully set up.
  listen_fd_ = fd;
  return true;
}

void FakeHidBus::ServeSocket() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the listening socket, so a stop wins over clients that are waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ucred peer{};
    socklen_t size = sizeof(peer);
    // Accepts only processes of the same effective user, as told by the kernel, in addition to the
    // file permissions.
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
      close(client);
      continue;
    }
    // Returns when the client is finished or dropped; others wait in the listen queue until then.
    ServeClient(client);
    close(client);
  }
}

void FakeHidBus::ServeClient(int fd) {
  // One client at a time, one command per line; a client that completes no
  // command within the idle time (silent, or trickling bytes) is dropped so
  // it cannot hold the bus.
  using Clock = std::chrono::steady_clock;
  // Collects bytes across reads, since a command may arrive in pieces and one read may bring
  // several.
  std::string pending;
  char chunk[4096];
  Clock::time_point deadline = Clock::now() + client_idle_;
  for (;;) {
    // The wait is what remains until the deadline, not a fresh idle time, so single bytes do not
    // extend it. Less than a millisecond rounds down to 0 and ends the client.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) return;
    ssize_t got = read(fd, chunk, sizeof(chunk));
    // An unfinished line is discarded when the client closes its side.
    if (got <= 0) return;
    pending.append(chunk, static_cast<size_t>(got));
    // Complete lines were removed in the previous round, so this limits a single unfinished
    // command to about 1 MiB.
    if (pending.size() > (1u << 20)) return;
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      // The view points into pending, so the line may be erased only after Control has returned.
      std::string answer = Control(std::string_view(pending).substr(0, end)) + "\n";
      pending.erase(0, end + 1);
      // MSG_NOSIGNAL turns a client that has gone into an error here; otherwise SIGPIPE could end
      // the process.
      if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
      // Any completed line renews the time, even one that is answered with an error.
      deadline = Clock::now() + client_idle_;
    }
  }
}

// The socket thread reads this value without a lock, so set it before Start.
void FakeHidBus::SetClientIdleTime(std::chrono::milliseconds idle) { client_idle_ = idle; }

}  // namespace devicelib::sim

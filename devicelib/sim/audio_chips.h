// Simulated headset audio chips behind a simulated HID interface.
//
// A scenario device may carry "chip": {"kind": KIND, ...}; its output
// reports then go to the chip, which answers with input reports (the device
// should be "numbered": its reports begin with their report id).
//
// "2077x" (and "2070x"): EEPROM and registers behind report ids 4 (request)
//   and 5 (reply): byte 1 the command (0x40 write, 0x20 EEPROM, 0x80 memory
//   type 3, 0x10 the upper 64 KiB), byte 2 the count, bytes 3-4 the address
//   (high, low), data from byte 5; a read answers [5, data...]. Keys:
//   "eeprom_size" (bytes, 8192), "eeprom" (HEX at address 0), "firmware"
//   ("00.15.00.00": the 16-byte version block at register 0x1001),
//   "patch" ("00-00-00": at registers 0x155F and 0x153A), "size_code" (the
//   EEPROM size code at register 0x123B), "chip_code" (register 0x1005),
//   "revision" (register 0x4B8), "stuck" (an EEPROM address whose writes do
//   not take). Report id 6 is the I2C tunnel (a read answers report id 7).
// "20562": mode-0 addressing behind report ids 8 and 9 (byte 1: 0x80 write,
//   0x40 memory type 3, 0x20 EEPROM, address bits 8-12; byte 2 address bits
//   0-7; data at byte 4 (type 3: byte 3); then the checksum byte, the sum of
//   the complements of the bytes before it from byte 1). Every request is
//   answered (read-back) with [9, 0, data] ([9, data] for type 3); a wrong
//   checksum is refused. Keys "eeprom", "eeprom_size".
// "20805": a command mailbox (report id 1, 60 bytes from byte 2, written
//   as an output report and answered in the current input report) in front
//   of a SPI flash. Keys: "flash_id" (the identification, 0x1620C2),
//   "flash_size" (bytes, 4 MiB), "flash" (a file loaded at address 0),
//   "busy" (how many SPI link openings are refused with -1049 first),
//   "no_spi" (the probe answers without the SPI flash), "stuck" (a block
//   that programming leaves unchanged), "overcount" (added to the word count
//   of every fetch reply that carries words).
// Every kind: "dump": a file that receives the memory (EEPROM or flash)
//   after every change.
//
// Thread-safety: a chip serialises its own state.
#ifndef ZEL_DEVICELIB_SIM_AUDIO_CHIPS_H_
#define ZEL_DEVICELIB_SIM_AUDIO_CHIPS_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace devicelib::sim {

class SimChip {
 public:
  virtual ~SimChip() = default;
  // An output report (report id first). Nothing when the report is not the
  // chip's; else whether it was taken, with the input reports it raises.
  virtual std::optional<bool> Output(const std::vector<uint8_t>& wire, std::vector<std::vector<uint8_t>>& replies) = 0;
  // The chip's main memory (EEPROM or flash).
  virtual std::vector<uint8_t> Memory() = 0;
};

// Builds a chip from its scenario object; `problem` says what is wrong.
// Its files ("flash", "dump") are taken relative to `base_folder`; when
// `confined` they must lie inside it.
std::shared_ptr<SimChip> MakeSimChip(const nlohmann::json& spec, const std::string& base_folder, bool confined,
                                     std::string& problem);

}  // namespace devicelib::sim

#endif  // ZEL_DEVICELIB_SIM_AUDIO_CHIPS_H_

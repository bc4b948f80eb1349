// Fuzzes the chip-description reader and the lock entries of every chip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devicelib/share/src/mem_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  devicelib::isp::Description description = devicelib::isp::ParseDescription(text);
  for (const devicelib::isp::ChipInfo& chip : description.chips) {
    devicelib::isp::LockInfoByName(description, chip.name);
    devicelib::isp::FindChip(description, chip.id, chip.second_id);
  }
  return 0;
}

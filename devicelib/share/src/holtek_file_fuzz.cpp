// Fuzzes the Holtek firmware-file reader, and its match with a chip.
#include <cstddef>
#include <cstdint>
#include <span>

#include "devicelib/share/src/mem_record.h"
#include "devicelib/share/src/testing_holtek.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  devicelib::isp::LoadedFirmware firmware;
  devicelib::isp::LoadFirmware(std::span(data, size), devicelib::testing::kDescription, firmware);
  return 0;
}

// Description texts of realistic size for the benchmarks of the device
// runtime (declaring, loading from files).
#ifndef ZEL_DEVICE_SUPPORT_DESCRIPTION_SAMPLES_H_
#define ZEL_DEVICE_SUPPORT_DESCRIPTION_SAMPLES_H_

#include <string>

namespace device::support {

// A keyboard: 110 keys with a colour each in two lighting layouts, four
// performance profiles derived from the first, 16 macro slots, key
// assignments with a field per key, and a handful of small reports.
inline std::string SampleKeyboardDescription() {
  std::string text = "(device (list 974200001 974200002)\n  (usage-page 65280) (usage 1)\n";
  text += "  (init (write-log-if-debug-logging-enabled \"keyboard connected\"))\n";
  text += "  (struct color (field red uint8) (field green uint8) (field blue uint8))\n";
  text += "  (struct key-lighting (outgoing (field report-id uint8 (constant 20)) (field page uint8 (range 0 3))"
          " (field keys color (repeat 110))) (incoming (field report-id uint8) (field status uint8)"
          " (field keys color (repeat 110))))\n";
  text += "  (struct key-assignments (field report-id uint8 (constant 21))";
  for (int key = 0; key < 110; ++key) {
    text += " (field key-" + std::to_string(key) + " uint16 (range 0 1024))";
  }
  text += ")\n";
  text += "  (struct profile (common (field report-id uint8 (constant 30)) (field brightness uint8 (range 0 100))"
          " (field effect uint8 (values 0 1 2 3 4 5 6 7)) (field speed uint16 (range 1 1000))"
          " (field colors color (repeat 4)) (field name bytearray (size 32))))\n";
  for (int p = 2; p <= 4; ++p) {
    text += "  (derived-struct profile-" + std::to_string(p) + " profile (constant-replacement report-id " +
            std::to_string(29 + p) + "))\n";
  }
  text += "  (struct macro (field report-id uint8 (constant 40)) (field slot uint8 (range 0 15))"
          " (field length uint16 (range 0 480)) (field events bytearray (size 480)))\n";
  text += "  (struct macros (field slots macro (repeat 16)))\n";
  for (int r = 0; r < 8; ++r) {
    text += "  (struct report-" + std::to_string(r) + " (outgoing (field id uint8 (constant " + std::to_string(50 + r) +
            ")) (field value uint32 (excluding 100 200)) (field level float32))"
            " (incoming (fields-from-struct color) (field value uint32)))\n";
  }
  text += "  (struct device-name (field report-id uint8 (constant 60)) (field name varstring)))\n";
  return text;
}

}  // namespace device::support

#endif  // ZEL_DEVICE_SUPPORT_DESCRIPTION_SAMPLES_H_

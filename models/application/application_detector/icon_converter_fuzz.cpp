// Arbitrary bytes as an icon source: the converter must refuse or convert,
// never read or write out of bounds, and whatever it writes must be a
// 50×50 PNG image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/application/application_detector/icon_converter.h"

namespace detector = models::application::application_detector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto png = detector::ConvertIcon(std::string_view(reinterpret_cast<const char*>(data), size));
  if (png.error.ok()) {
    auto back = detector::DecodePng(png.value);
    if (back.error.failed() || back.value.width != detector::kIconSide || back.value.height != detector::kIconSide) {
      std::abort();
    }
  }
  return 0;
}

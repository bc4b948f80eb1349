// The in-process icon converter: an application's icon (an icon container
// of the bundle format, or a PNG file) becomes a 50×50 PNG image.
//
// Sources are known by their first bytes ("icns", or the PNG signature),
// never by their names. Containers are read with libicns: of the image
// elements it holds, the widest is taken (the deepest of equal widths), with
// its mask; elements that carry a PNG image (the large kinds, and kinds
// newer than libicns) are read with libpng. Elements holding JPEG 2000 are
// passed over: libicns cannot decode a damaged one safely. Scaling averages the covered source area of each target pixel,
// weighted by opacity, so transparent pixels lend no colour to their
// neighbours.
//
// Nothing here starts a process. Sources over 16 MiB and images over
// 4096 pixels a side are refused before anything large is allocated.
#ifndef ZEL_MODELS_APPLICATION_APPLICATION_DETECTOR_ICON_CONVERTER_H_
#define ZEL_MODELS_APPLICATION_APPLICATION_DETECTOR_ICON_CONVERTER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace models::application::application_detector {

inline constexpr std::size_t kMaxIconSourceBytes = 16u << 20;
inline constexpr std::uint32_t kMaxIconSide = 4096;
inline constexpr std::uint32_t kIconSide = 50;

// 8-bit RGBA rows, not premultiplied.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

base::Result<RgbaImage> DecodeIcon(std::string_view bytes);
base::Result<RgbaImage> DecodePng(std::string_view bytes);
// REQUIRES: a non-empty source and target sizes of at least 1.
RgbaImage ScaleAreaAverage(const RgbaImage& source, std::uint32_t width, std::uint32_t height);
base::Result<std::string> EncodePng(const RgbaImage& image);

// The 50×50 PNG file content of an icon source.
base::Result<std::string> ConvertIcon(std::string_view source);

// Reads the source file (a plain file of at most 16 MiB), converts it and
// puts the PNG at `target` through a temporary file in the same folder and a
// rename, so the target is either the old file or the whole new one.
base::Error ConvertIconFile(const std::string& source, const std::string& target);

}  // namespace models::application::application_detector

#endif  // ZEL_MODELS_APPLICATION_APPLICATION_DETECTOR_ICON_CONVERTER_H_

// Text for the small monochrome screens of some devices: a text rendered
// with the screen font into an RGBA image (white on opaque black), and an
// RGBA image packed into one bit per pixel, the leftmost pixel of each group
// of eight in the most significant bit.
//
// The screen font is read once (LoadScreenFont) and shared; every rendering
// opens its own face on it, so renderings from several tasks can run at once.
#ifndef ZEL_UTILS_TEXT_RENDERING_H_
#define ZEL_UTILS_TEXT_RENDERING_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace utils {

// The type name of an RGBA image cell in Lisp.
inline constexpr std::string_view kRGBAType = "RGBA";

// Images are at most this many pixels in either direction.
inline constexpr std::int64_t kMaxImageSide = 4096;

// Width × height pixels of 4 bytes (red, green, blue, alpha), rows from the
// top. Pixels live in collected memory (the image travels in a Lisp cell).
struct RGBAImage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint8_t* pixels = nullptr;  // 4 × width × height bytes

  std::uint8_t* At(std::int64_t x, std::int64_t y) const { return pixels + 4 * (y * width + x); }
};

// A new image in collected memory, every pixel opaque black.
RGBAImage* NewRGBAImage(std::int64_t width, std::int64_t height);

// Reads and checks the font file; a failure is logged and leaves no font.
// The first success stays for the life of the process.
base::Error LoadScreenFont(const std::string& path);
bool HasScreenFont();
// Forgets the font (tests of rendering without one).
void UnloadScreenFontForTesting();

struct TextLayout {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t font_size = 0;  // points
  std::int64_t dpi = 0;
  std::int64_t left_offset = 0;  // pixels
};

// The baseline's row: height − trunc(ceil(size × dpi / 72) / 2).
std::int64_t BaselineRow(std::int64_t height, std::int64_t font_size, std::int64_t dpi);

// Renders the text (UTF-8) with the screen font, unhinted, kerned, blended
// white over black by coverage; the pen starts at left offset + 2.
base::Result<RGBAImage*> RenderText(std::string_view text, const TextLayout& layout);

// (width × height) / 8 bytes; a pixel is lit when
// 0.7152 G + 0.2126 R + 0.0722 B + A / 255 (double, in this order) > 127.
std::vector<std::uint8_t> PackBlackAndWhite(const RGBAImage& image);

// Registers text-to-rgba-image-data and
// get-bw-bitpacked-icon-image-reverse-bytepacking-from-rgba-image-data.
void RegisterTextRenderingPrimitives();

}  // namespace utils

#endif  // ZEL_UTILS_TEXT_RENDERING_H_

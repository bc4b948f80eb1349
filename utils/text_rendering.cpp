/*
 * Renders UTF-8 text into RGBA images with FreeType, packs such images to one bit per pixel and
 * offers both steps to Lisp. LoadScreenFont has to succeed before any non-empty text can be drawn:
 * it fills the one shared ScreenFont, from which RenderText borrows a Face for the length of a
 * call. A pen in 1/64 pixel units then places each glyph, and DrawBitmap blends it into the image.
 * The Lisp primitives check argument types, while RenderText checks the ranges.
 */
#include "utils/text_rendering.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/gc.h"
#include "logger/logger.h"
#include "ostrum/data.h"
#include "ostrum/printer.h"
#include "ostrum/registry.h"
#include "utils/services.h"

namespace utils {

namespace {

// The font file's bytes and the library every face is opened with. Opening
// and closing faces go through the library and are serialised; a face is
// used by one rendering at a time.
struct ScreenFont {
  std::mutex mu;
  FT_Library library = nullptr;
  // FreeType reads from this buffer without copying it, so the bytes must stay in place as long as
  // a face is open on them.
  std::vector<std::uint8_t> bytes;
  bool loaded = false;
  // Faces no rendering uses at the moment; opening one costs more than a
  // whole rendering, so they are kept for the next.
  struct Idle {
    FT_Face face;
    std::pair<std::int64_t, std::int64_t> size;  // points and dpi last set
  };
  std::vector<Idle> idle;
};

ScreenFont& Font() {
  // Not deleted at exit, so a Face that goes late still finds the mutex and the library.
  static ScreenFont* font = new ScreenFont();
  return *font;
}

// FT_Error_String gives null when FreeType was built without its error texts; the number is then
// reported instead.
std::string FreeTypeError(FT_Error error) {
  const char* text = FT_Error_String(error);
  return text != nullptr ? std::string(text) : fmt::format("FreeType error {}", static_cast<int>(error));
}

// A face of its own on the shared font, closed when it goes.
class Face {
 public:
  // Reuses the most recently returned idle face together with the size last set on it, and opens a
  // new one when none is idle. The number of open faces therefore follows the peak number of
  // simultaneous renderings, not the number of calls.
  static base::Result<std::unique_ptr<Face>> Open() {
    ScreenFont& font = Font();
    std::lock_guard lock(font.mu);
    if (!font.loaded) return base::Error("text-to-rgba-image-data has no screen font to render with");
    if (!font.idle.empty()) {
      ScreenFont::Idle idle = font.idle.back();
      font.idle.pop_back();
      return std::unique_ptr<Face>(new Face(idle.face, idle.size));
    }
    FT_Face face = nullptr;
    FT_Error error = FT_New_Memory_Face(font.library, font.bytes.data(), static_cast<FT_Long>(font.bytes.size()), 0,
                                        &face);
    if (error != 0) return base::Error("Could not open the screen font: " + FreeTypeError(error));
    // Valid sizes and dpi start at 1, so {0, 0} matches no layout and the first rendering has to
    // set the size.
    return std::unique_ptr<Face>(new Face(face, {0, 0}));
  }
  // While the font is loaded the face goes back to the idle list instead of being closed; after an
  // unload it is closed here. The destructor takes font.mu itself, so a Face must not be destroyed
  // by code that already holds that lock.
  ~Face() {
    ScreenFont& font = Font();
    std::lock_guard lock(font.mu);
    if (font.loaded) {
      font.idle.push_back(ScreenFont::Idle{face_, size_});
    } else {
      FT_Done_Face(face_);
    }
  }
  FT_Face get() const { return face_; }
  std::pair<std::int64_t, std::int64_t> size() const { return size_; }
  void set_size(std::pair<std::int64_t, std::int64_t> size) { size_ = size; }

 private:
  Face(FT_Face face, std::pair<std::int64_t, std::int64_t> size) : face_(face), size_(size) {}
  FT_Face face_;
  std::pair<std::int64_t, std::int64_t> size_;
};

// Puts white over the old level, weighted by coverage. Old level 100 with coverage 128 gives 128 +
// 0.498 × 100 = 177.8, stored as 178. Where glyphs overlap, the second one can lighten a pixel but
// not darken it.
std::uint8_t Blend(std::uint8_t old_value, std::uint8_t coverage) {
  const double a = coverage / 255.0;
  const double value = a * 255.0 + (1.0 - a) * old_value;
  // Between old_value and 255 by construction; rounded to the nearest level.
  return static_cast<std::uint8_t>(value + 0.5);
}

// Expects one coverage byte per pixel. Left and top are the image position of the bitmap's
// top-left corner and may lie outside the image: each pixel is clipped separately, so a glyph cut
// by an edge is drawn in part.
void DrawBitmap(RGBAImage& image, const FT_Bitmap& bitmap, std::int64_t left, std::int64_t top) {
  for (unsigned row = 0; row < bitmap.rows; ++row) {
    const std::int64_t y = top + row;
    if (y < 0 || y >= image.height) continue;
    // Rows are pitch bytes apart, which can differ from the width. The cast keeps the product
    // signed, since pitch is a signed value.
    const unsigned char* line = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
    for (unsigned column = 0; column < bitmap.width; ++column) {
      const std::int64_t x = left + column;
      if (x < 0 || x >= image.width) continue;
      const std::uint8_t coverage = line[column];
      if (coverage == 0) continue;
      std::uint8_t* pixel = image.At(x, y);
      pixel[0] = Blend(pixel[0], coverage);
      pixel[1] = Blend(pixel[1], coverage);
      pixel[2] = Blend(pixel[2], coverage);
      pixel[3] = 255;
    }
  }
}

// Rounds down, where plain division would round toward zero: -1 gives -1, -64 gives -1 and -65
// gives -2. The remainder that RenderText takes from it thus stays within 0 to 63 for a pen left
// of the image too.
std::int64_t FloorDiv64(FT_Pos value) { return value >= 0 ? value / 64 : -((-value + 63) / 64); }

using ostrum::Data;
using ostrum::SymbolTableFrame;
using Result = base::Result<Data*>;

// Checks the six type tags from left to right, so the first wrong argument decides the message;
// kMessages must stay in argument order. The values are read as integers or text once all the tags
// have matched.
Result TextToRgbaImageData(Data* args, SymbolTableFrame*) {
  static const char* const kMessages[] = {
      "text-to-rgba-image-data expected a string as its first argument, but got {}",
      "text-to-rgba-image-data expected screen width as an integer as its second argument, but got {}",
      "text-to-rgba-image-data expected screen height as an integer as its third argument, but got {}",
      "text-to-rgba-image-data expected font size as an integer as its fourth argument, but got {}",
      "text-to-rgba-image-data expected dpi as an integer as its fifth argument, but got {}",
      "text-to-rgba-image-data expected text left offset as an integer as its sixth argument, but got {}",
  };
  Data* values[6];
  Data* cell = args;
  for (int i = 0; i < 6; ++i, cell = ostrum::Cdr(cell)) {
    values[i] = ostrum::Car(cell);
    const std::uint8_t want = i == 0 ? ostrum::StringType : ostrum::IntegerType;
    if (ostrum::TagOf(values[i]) != want) {
      // The message is picked at run time, so fmt::runtime is needed to get past fmt's
      // compile-time format check.
      return {nullptr, base::Error(fmt::format(fmt::runtime(kMessages[i]), ostrum::String(values[i])))};
    }
  }
  TextLayout layout;
  layout.width = ostrum::IntegerOf(values[1]);
  layout.height = ostrum::IntegerOf(values[2]);
  layout.font_size = ostrum::IntegerOf(values[3]);
  layout.dpi = ostrum::IntegerOf(values[4]);
  layout.left_offset = ostrum::IntegerOf(values[5]);
  auto image = RenderText(ostrum::TextOf(values[0]), layout);
  if (image.error.failed()) return {nullptr, image.error};
  return ostrum::MakeExtObjectCell(kRGBAType, image.value);
}

Result PackPrimitive(Data* args, SymbolTableFrame*) {
  Data* image = ostrum::Car(args);
  // The order matters: the tag has to match before the cell is read as an external object, and the
  // type name has to match before the pointer is cast to RGBAImage below.
  if (ostrum::TagOf(image) != ostrum::ExtObjectType || ostrum::ExtTypeOf(image) != kRGBAType ||
      ostrum::ExtObjectOf(image) == nullptr) {
    return {nullptr, base::Error(fmt::format("get-bw-bitpacked-icon-image-reverse-bytepacking-from-rgba-image-data "
                                             "must take an RGBA image data object as its only argument, but got {}",
                                             ostrum::String(image)))};
  }
  std::vector<std::uint8_t> packed = PackBlackAndWhite(*static_cast<RGBAImage*>(ostrum::ExtObjectOf(image)));
  return ostrum::MakeByteArrayCell(packed);
}

}  // namespace

// Does not check its arguments: they must not be negative, and their product must fit.
// RenderText's limit of 4096 a side keeps the size to 67,108,864 bytes at most.
RGBAImage* NewRGBAImage(std::int64_t width, std::int64_t height) {
  auto* image = base::gc::New<RGBAImage>();
  image->width = width;
  image->height = height;
  const std::size_t size = static_cast<std::size_t>(4 * width * height);
  // An image without pixels still asks for one byte, so the allocator is not called with size
  // zero.
  image->pixels = static_cast<std::uint8_t*>(base::gc::AllocateAtomic(size == 0 ? 1 : size));
  static constexpr std::uint8_t kOpaqueBlack[4] = {0, 0, 0, 255};
  for (std::size_t i = 0; i < size; i += 4) std::memcpy(image->pixels + i, kOpaqueBlack, 4);
  return image;
}

// Holds the lock from start to end, so two callers cannot load at once. The bytes and the loaded
// flag are set last, after a trial face has opened, which is why a failed attempt leaves no font
// and can be repeated with another path.
base::Error LoadScreenFont(const std::string& path) {
  ScreenFont& font = Font();
  std::lock_guard lock(font.mu);
  // Once a font is loaded this succeeds without looking at path, even if it names a different
  // file.
  if (font.loaded) return {};
  auto bytes = utils::IOUtils->ReadFile(path);
  if (!bytes.ok()) {
    logger::Error("No screen font at {}: {}\r\n", path, bytes.error.message());
    return bytes.error;
  }
  if (font.library == nullptr) {
    if (FT_Error error = FT_Init_FreeType(&font.library); error != 0) {
      // Back to null, so that the next call tries to start the library again.
      font.library = nullptr;
      base::Error failure("Could not start FreeType: " + FreeTypeError(error));
      logger::Debug("{}\r\n", failure.message());
      return failure;
    }
  }
  // Parsed once here so that a broken file is reported at start-up.
  FT_Face face = nullptr;
  if (FT_Error error = FT_New_Memory_Face(font.library, bytes.value.data(), static_cast<FT_Long>(bytes.value.size()),
                                          0, &face);
      error != 0) {
    base::Error failure(fmt::format("The screen font {} cannot be read: {}", path, FreeTypeError(error)));
    logger::Debug("{}\r\n", failure.message());
    return failure;
  }
  FT_Done_Face(face);
  font.bytes = std::move(bytes.value);
  font.loaded = true;
  return {};
}

bool HasScreenFont() {
  std::lock_guard lock(Font().mu);
  return Font().loaded;
}

// Idle faces are closed before the bytes they read from are cleared, and the library stays open
// for the next load. No rendering may be under way, because its face would still depend on those
// bytes.
void UnloadScreenFontForTesting() {
  std::lock_guard lock(Font().mu);
  Font().loaded = false;
  for (const ScreenFont::Idle& idle : Font().idle) FT_Done_Face(idle.face);
  Font().idle.clear();
  Font().bytes.clear();
}

// For height 36, size 10 and 96 dpi: 13.33 pixels round up to 14, half of that is 7, and the row
// is 29. A font much taller than the image gives a negative row, which DrawBitmap's clipping copes
// with.
std::int64_t BaselineRow(std::int64_t height, std::int64_t font_size, std::int64_t dpi) {
  const double pixels = static_cast<double>(font_size) * static_cast<double>(dpi) / 72.0;
  return height - static_cast<std::int64_t>(std::trunc(std::ceil(pixels) / 2.0));
}

// The ranges are checked before the image is allocated, so a bad width or height cannot ask for a
// huge block.
base::Result<RGBAImage*> RenderText(std::string_view text, const TextLayout& layout) {
  if (layout.width < 0 || layout.width > kMaxImageSide) {
    return base::Error(fmt::format("text-to-rgba-image-data expected a screen width from 0 to {}, but got {}",
                                   kMaxImageSide, layout.width));
  }
  if (layout.height < 0 || layout.height > kMaxImageSide) {
    return base::Error(fmt::format("text-to-rgba-image-data expected a screen height from 0 to {}, but got {}",
                                   kMaxImageSide, layout.height));
  }
  // FreeType takes sizes in 26.6 fixed point and pixel sizes below 65536.
  if (layout.font_size < 1 || layout.font_size > 65535 || layout.dpi < 1 || layout.dpi > 65535) {
    return base::Error(fmt::format("text-to-rgba-image-data expected a font size and a dpi from 1 to 65535, but got "
                                   "{} and {}",
                                   layout.font_size, layout.dpi));
  }
  RGBAImage* image = NewRGBAImage(layout.width, layout.height);
  // Returning before a face is opened lets empty text yield a blank image even when no font is
  // loaded.
  if (text.empty()) return image;

  // The Face is held until the function returns, so the error paths below also give it back.
  auto opened = Face::Open();
  if (opened.error.failed()) return opened.error;
  FT_Face face = opened.value->get();
  // A face keeps its size; setting it again runs the font's set-up program.
  FT_Error error = 0;
  if (opened.value->size() != std::make_pair(layout.font_size, layout.dpi)) {
    // A width of 0 means the same as the height. The size is passed in 1/64 points, so 26 points
    // become 1664.
    error = FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(layout.font_size * 64),
                             static_cast<FT_UInt>(layout.dpi), static_cast<FT_UInt>(layout.dpi));
    // After a failure the face's size is uncertain; {0, 0} makes the next rendering that borrows
    // it set the size again.
    opened.value->set_size(error == 0 ? std::make_pair(layout.font_size, layout.dpi) : std::make_pair(std::int64_t{0}, std::int64_t{0}));
  }
  if (error != 0) {
    return base::Error(fmt::format("text-to-rgba-image-data cannot use font size {} at {} dpi: {}", layout.font_size,
                                   layout.dpi, FreeTypeError(error)));
  }

  const std::int64_t baseline = BaselineRow(layout.height, layout.font_size, layout.dpi);
  // Offsets far outside any screen draw nothing either way; kept in range so
  // the pen's fixed-point arithmetic cannot overflow.
  const std::int64_t left = std::clamp<std::int64_t>(layout.left_offset, -(std::int64_t{1} << 40),
                                                     std::int64_t{1} << 40);
  FT_Pos pen = static_cast<FT_Pos>((left + 2) * 64);
  const bool kerning = FT_HAS_KERNING(face);
  // Slack of four times the font's pixel size plus one, for glyphs that reach left of the pen.
  // Width 128 with 26 points at 72 dpi gives 128 + 4 × 27 = 236. Stopping there also bounds the
  // work for very long text.
  const std::int64_t right_margin = layout.width + 4 * (layout.font_size * layout.dpi / 72 + 1);
  // Glyph 0 stands for both "no glyph yet" and a character the font lacks, and neither is kerned.
  FT_UInt previous = 0;

  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(text.size());
  while (remaining > 0) {
    utf8proc_int32_t code_point = 0;
    utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &code_point);
    // Stepping by one byte guarantees progress and lets decoding resume at the next valid
    // character: the bytes FF 41 give a replacement character and then A.
    if (used <= 0) {
      code_point = 0xFFFD;  // one replacement per bad byte
      used = 1;
    }
    bytes += used;
    remaining -= used;

    const FT_UInt glyph = FT_Get_Char_Index(face, static_cast<FT_ULong>(code_point));
    if (kerning && previous != 0 && glyph != 0) {
      FT_Vector delta{};
      // Unfitted kerning comes in unrounded 1/64 pixels, the pen's own unit.
      if (FT_Get_Kerning(face, previous, glyph, FT_KERNING_UNFITTED, &delta) == 0) pen += delta.x;
    }
    previous = glyph;
    if (FloorDiv64(pen) > right_margin) break;  // nothing further can reach the screen
    // A glyph that cannot be loaded leaves the pen where it is, so the following one takes its
    // place.
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING) != 0) continue;
    FT_GlyphSlot slot = face->glyph;
    // The pen splits into a whole pixel and a remainder: 155 becomes pixel 2 and 27/64. Shifting
    // the outline by the remainder before it is rasterised keeps the spacing between glyphs from
    // being rounded to full pixels.
    const std::int64_t whole = FloorDiv64(pen);
    const FT_Pos fraction = pen - static_cast<FT_Pos>(whole * 64);
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE) FT_Outline_Translate(&slot->outline, fraction, 0);
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0) {
      // bitmap_top counts upward from the baseline while image rows count downward, hence the
      // subtraction: baseline 27 and bitmap_top 19 start at row 8.
      DrawBitmap(*image, slot->bitmap, whole + slot->bitmap_left, baseline - slot->bitmap_top);
    }
    pen += slot->advance.x;
  }
  return image;
}

// Numbers the pixels through the whole image without padding the rows, so at a width that is not a
// multiple of 8 a byte can hold the end of one row and the start of the next. Pixel 34 lands in
// byte 4 under mask 0x20.
std::vector<std::uint8_t> PackBlackAndWhite(const RGBAImage& image) {
  const std::int64_t pixels = image.width * image.height;
  std::vector<std::uint8_t> packed(static_cast<std::size_t>(pixels / 8), 0);
  // Pixels of a last incomplete byte have no place in the packed form.
  const std::int64_t packable = static_cast<std::int64_t>(packed.size()) * 8;
  for (std::int64_t y = 0; y < image.height; ++y) {
    for (std::int64_t x = 0; x < image.width; ++x) {
      const std::int64_t k = y * image.width + x;
      if (k >= packable) return packed;
      const std::uint8_t* p = image.At(x, y);
      // Summed in this order in double precision (the file is built without
      // contraction into fused multiply-adds): grey 126 comes out just below
      // 127 and stays dark.
      double luminance = 0.7152 * p[1];
      luminance += 0.2126 * p[0];
      luminance += 0.0722 * p[2];
      // Full alpha adds 1, which lifts opaque grey 127 to about 128 and so over the threshold.
      luminance += p[3] / 255.0;
      if (luminance > 127.0) packed[static_cast<std::size_t>(k / 8)] |= static_cast<std::uint8_t>(0x80u >> (k % 8));
    }
  }
  return packed;
}

void RegisterTextRenderingPrimitives() {
  // The second argument is the number of arguments. The handlers walk the list without checking
  // where it ends, so the two must agree.
  ostrum::MakePrimitiveFunction("text-to-rgba-image-data", "6", TextToRgbaImageData);
  ostrum::MakePrimitiveFunction("get-bw-bitpacked-icon-image-reverse-bytepacking-from-rgba-image-data", "1",
                                PackPrimitive);
}

}  // namespace utils

/*
 * Turns an icon container or a PNG image into a square PNG of fixed size. ConvertIconFile reads
 * the source, has ConvertIcon decode, scale and encode it in memory, and puts the result in place
 * by renaming a finished temporary file. Decoding goes by the leading bytes: PNG data goes to
 * libpng, while a container is walked and checked element by element before libicns gets it. The
 * stages exchange RgbaImage values of four bytes per pixel, rows packed without padding. Failures
 * return as errors, and the target is replaced only at the last step.
 */
#include "models/application/application_detector/icon_converter.h"

#include <fcntl.h>
// libicns declares its functions without C linkage for C++.
extern "C" {
#include <icns.h>
}
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace models::application::application_detector {

namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kIcnsMagic = "icns";

// The caller must have four bytes from `at`. The cast through an unsigned byte matters where char
// is signed: 0x80 would otherwise spread ones into the higher bits. Bytes 00 00 01 00 give 256.
std::uint32_t BigEndian32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(bytes[at + 3])};
}

// Packs the characters in the order BigEndian32 reads them, so a type from the file compares
// directly with a tag. The array of five is four characters and the terminating zero.
constexpr std::uint32_t Tag(const char (&t)[5]) {
  return (std::uint32_t{static_cast<std::uint8_t>(t[0])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(t[1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(t[2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(t[3])};
}

// The element kinds libicns decodes itself, with the size they promise.
// libicns divides by sizes it derives from the kind, so kinds outside this
// table (its "ICON", kinds newer than it) are never handed to it.
struct ElementKind {
  std::uint32_t type;
  std::uint32_t width;
  std::uint32_t height;
  int depth;
};
// The three kinds of 256 pixels and more are recognised here, but DecodeIcns takes them only when
// they hold PNG data. The depth orders elements of equal width and tells ImageFromLibicns when to
// check for a missing mask.
constexpr std::array<ElementKind, 19> kElementKinds{{
    {Tag("ic10"), 1024, 1024, 32}, {Tag("ic09"), 512, 512, 32}, {Tag("ic08"), 256, 256, 32},
    {Tag("it32"), 128, 128, 32},   {Tag("ih32"), 48, 48, 32},   {Tag("il32"), 32, 32, 32},
    {Tag("is32"), 16, 16, 32},     {Tag("ich8"), 48, 48, 8},    {Tag("icl8"), 32, 32, 8},
    {Tag("ics8"), 16, 16, 8},      {Tag("icm8"), 16, 12, 8},    {Tag("ich4"), 48, 48, 4},
    {Tag("icl4"), 32, 32, 4},      {Tag("ics4"), 16, 16, 4},    {Tag("icm4"), 16, 12, 4},
    {Tag("ich#"), 48, 48, 1},      {Tag("ICN#"), 32, 32, 1},    {Tag("ics#"), 16, 16, 1},
    {Tag("icm#"), 16, 12, 1},
}};

// The data size of the kinds libicns reads without decompressing: it
// trusts the kind and reads that many bytes whatever the element holds.
struct RawKind {
  std::uint32_t type;
  std::uint32_t bytes;
};
// Example sizes: ich4 has two pixels per byte, 48 * 48 / 2 = 1152. For ich# the image and the mask
// take 48 * 48 / 8 = 288 bytes each, together 576, hence the division by 4.
constexpr std::array<RawKind, 16> kRawKinds{{
    {Tag("ich8"), 48 * 48},     {Tag("icl8"), 32 * 32},     {Tag("ics8"), 16 * 16},     {Tag("icm8"), 16 * 12},
    {Tag("ich4"), 48 * 48 / 2}, {Tag("icl4"), 32 * 32 / 2}, {Tag("ics4"), 16 * 16 / 2}, {Tag("icm4"), 16 * 12 / 2},
    // One-bit image and one-bit mask, one after the other.
    {Tag("ich#"), 48 * 48 / 4}, {Tag("ICN#"), 32 * 32 / 4}, {Tag("ics#"), 16 * 16 / 4}, {Tag("icm#"), 16 * 12 / 4},
    {Tag("t8mk"), 128 * 128},   {Tag("h8mk"), 48 * 48},     {Tag("l8mk"), 32 * 32},     {Tag("s8mk"), 16 * 16},
}};

// Whether libicns may be given an element of the kind with this data.
bool SafeForLibicns(std::uint32_t type, std::string_view data) {
  // The size must match exactly; a longer element is refused as well as a shorter one. Kinds
  // without a row have no fixed size to compare, so they return true.
  for (const RawKind& k : kRawKinds) {
    if (k.type == type) return data.size() == k.bytes;
  }
  return true;
}

const ElementKind* FindKind(std::uint32_t type) {
  for (const ElementKind& k : kElementKinds) {
    if (k.type == type) return &k;
  }
  return nullptr;
}

// For a PNG element the width stays 0 until it is decoded. The view points into the container's
// bytes, which must outlive the candidate.
struct Candidate {
  std::uint32_t type = 0;
  std::uint32_t width = 0;
  int depth = 0;
  std::string_view png;  // the element's data when it is a PNG image
};

struct FamilyDeleter {
  // libicns allocates the family with malloc, so it is released with free and not delete.
  void operator()(icns_family_t* f) const { std::free(f); }
};

base::Result<RgbaImage> ImageFromLibicns(icns_family_t* family, const ElementKind& kind) {
  // Zeroed so that icns_free_image finds a null data pointer, not a stray one, if the call fails
  // before filling it.
  icns_image_t out{};
  if (icns_get_image32_with_mask_from_family(family, kind.type, &out) != ICNS_STATUS_OK || out.imageData == nullptr) {
    icns_free_image(&out);
    return base::Error("the icon element cannot be decoded");
  }
  RgbaImage image;
  const std::uint64_t bytes = std::uint64_t{out.imageWidth} * out.imageHeight * 4;
  // The copy below reads width * height * 4 bytes, for 16x16 that is 1024, so the library's buffer
  // must hold at least as many. The dimensions must also equal those of the table, since
  // candidates were ranked by them.
  if (out.imageWidth != kind.width || out.imageHeight != kind.height || out.imageChannels != 4 ||
      out.imagePixelDepth != 8 || out.imageDataSize < bytes) {
    icns_free_image(&out);
    return base::Error("the icon element decodes to an unexpected image");
  }
  image.width = out.imageWidth;
  image.height = out.imageHeight;
  image.pixels.assign(out.imageData, out.imageData + bytes);
  icns_free_image(&out);
  // Indexed images without a mask element come back wholly transparent:
  // an image with no opaque pixel at all is taken as having no mask.
  if (kind.depth < 32) {
    bool anyVisible = false;
    // Starts at 3 in steps of 4 to visit the alpha bytes alone. A single nonzero alpha means a
    // mask was applied, and the image is left as it is.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) anyVisible = anyVisible || image.pixels[i] != 0;
    if (!anyVisible) {
      for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    }
  }
  return image;
}

base::Result<RgbaImage> DecodeIcns(std::string_view bytes) {
  if (bytes.size() < 8) return base::Error("the icon container is truncated");
  const std::uint32_t total = BigEndian32(bytes, 4);
  // The stated size includes the 8-byte header. A file may be longer than it states, in which case
  // the rest is cut off; a shorter one is refused.
  if (total < 8 || total > bytes.size()) return base::Error("the icon container's size does not match its file");
  bytes = bytes.substr(0, total);

  // Walk the elements before libicns sees them: every one must lie wholly
  // inside the container.
  std::vector<Candidate> candidates;
  for (std::size_t at = 8; at < bytes.size();) {
    if (bytes.size() - at < 8) return base::Error("the icon container has a truncated element");
    const std::uint32_t type = BigEndian32(bytes, at);
    const std::uint32_t size = BigEndian32(bytes, at + 4);
    // An element's size includes its own 8-byte header. A size of 0 would keep the loop in place
    // for ever, and comparing with the bytes that remain means `at` can reach the end but not pass
    // it.
    if (size < 8 || size > bytes.size() - at) return base::Error("the icon container has an element of a bad size");
    const std::string_view data = bytes.substr(at + 8, size - 8);
    // Checked before the PNG test: a raw kind (a mask, say) that starts like a
    // PNG image is still read raw by libicns, as another element's mask.
    if (!SafeForLibicns(type, data)) {
      // libicns would read past the element (or take it as another's mask).
      return base::Error("the icon container has an element of a bad size");
    } else if (data.substr(0, kPngSignature.size()) == kPngSignature) {
      candidates.push_back({type, 0, 32, data});
    } else if (const ElementKind* kind = FindKind(type)) {
      // The large kinds hold PNG (read above) or JPEG 2000, which libicns
      // decodes trusting the image's own dimensions: a damaged one makes it
      // write past its buffer. Those elements are passed over.
      if (kind->width < 256) candidates.push_back({type, kind->width, kind->depth, {}});
    }
    at += size;
  }
  if (candidates.empty()) return base::Error("the icon container holds no image");

  // PNG elements first (their size is known only once read), then the
  // widest and deepest.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Having the PNG elements in front lets the loop below know the widest of them before it
    // decides whether libicns is needed at all.
    if (a.png.empty() != b.png.empty()) return !a.png.empty();
    if (a.width != b.width) return a.width > b.width;
    return a.depth > b.depth;
  });

  std::unique_ptr<icns_family_t, FamilyDeleter> family;
  // Keeps the latest decoding error, reported only if no element yields an image.
  base::Error last;
  std::optional<RgbaImage> best;
  for (const Candidate& c : candidates) {
    if (!c.png.empty()) {
      auto png = DecodePng(c.png);
      if (png.error.failed()) {
        last = png.error;
        continue;
      }
      // PNG elements are all tried, because their order says nothing about width; of equal widths
      // the first stays.
      if (!best || png.value.width > best->width) best = std::move(png.value);
      continue;
    }
    // The remaining candidates run from wide to narrow, so none after this can be wider. With a
    // 64-pixel PNG, a 128-pixel it32 is still decoded and replaces it, while a 48-pixel ih32 ends
    // the loop.
    if (best && best->width >= c.width) break;
    if (!family) {
      icns_set_print_errors(0);
      // libicns takes a pointer to writable bytes, so it gets a copy and the caller's view stays
      // untouched. The import happens once, for the first element that needs it.
      std::string copy(bytes);
      icns_family_t* raw = nullptr;
      if (icns_import_family_data(static_cast<icns_size_t>(copy.size()), reinterpret_cast<icns_byte_t*>(copy.data()),
                                  &raw) != ICNS_STATUS_OK ||
          raw == nullptr) {
        std::free(raw);
        return base::Error("the icon container cannot be read");
      }
      family.reset(raw);
    }
    // FindKind cannot return null here: candidates without PNG data were added only after it had
    // found their kind.
    auto image = ImageFromLibicns(family.get(), *FindKind(c.type));
    if (image.error.failed()) {
      last = image.error;
      continue;
    }
    best = std::move(image.value);
    // The first one decoded is the widest left, so there is nothing to gain from the others.
    break;
  }
  if (!best) return last.failed() ? last : base::Error("the icon container holds no image");
  return std::move(*best);
}

}  // namespace

// Works in two steps: the first reads the header, which gives the dimensions, and the second
// decodes. Between them the size is checked, so a header claiming huge dimensions is refused
// before memory is reserved for its pixels.
base::Result<RgbaImage> DecodePng(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    std::string why = png.message;
    png_image_free(&png);
    return base::Error("the PNG image cannot be read: " + why);
  }
  if (png.width == 0 || png.height == 0 || png.width > kMaxIconSide || png.height > kMaxIconSide) {
    png_image_free(&png);
    return base::Error::Format("the PNG image is {}x{}, more than {} pixels a side", png.width, png.height,
                               kMaxIconSide);
  }
  // Set before PNG_IMAGE_SIZE, which computes from this format; libpng converts palette, grey and
  // 16-bit images to it while reading. A 32x32 image then needs 32 * 32 * 4 = 4096 bytes.
  png.format = PNG_FORMAT_RGBA;
  RgbaImage image;
  image.width = png.width;
  image.height = png.height;
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return base::Error("the PNG image cannot be decoded: " + why);
  }
  return image;
}

base::Result<RgbaImage> DecodeIcon(std::string_view bytes) {
  if (bytes.size() > kMaxIconSourceBytes) return base::Error("the icon is larger than 16 MiB");
  // substr on input shorter than the signature just yields a shorter view, so empty or tiny input
  // fails both comparisons and ends in the error.
  if (bytes.substr(0, kPngSignature.size()) == kPngSignature) return DecodePng(bytes);
  if (bytes.substr(0, kIcnsMagic.size()) == kIcnsMagic) return DecodeIcns(bytes);
  return base::Error("the icon is neither an icon container nor a PNG image");
}

namespace {

// The source pixels one target pixel covers along an axis, with the part of
// each that it covers (summing to source / target).
struct Span {
  std::uint32_t first = 0;
  std::vector<double> weights;
};

// Target must not be 0. From 3 pixels to 2 the scale is 1.5: the first target covers 0 to 1.5 with
// weights 1 and 0.5, the second starts at pixel 1 and covers 1.5 to 3 with weights 0.5 and 1. When
// enlarging, a span is a fraction of one pixel.
std::vector<Span> Spans(std::uint32_t source, std::uint32_t target) {
  std::vector<Span> spans(target);
  const double scale = static_cast<double>(source) / target;
  for (std::uint32_t t = 0; t < target; ++t) {
    const double from = t * scale;
    const double to = (t + 1) * scale;
    Span& span = spans[t];
    span.first = static_cast<std::uint32_t>(from);
    for (std::uint32_t s = span.first; s < source && s < to; ++s) {
      // The overlap of source pixel s, which reaches from s to s + 1, with the range this target
      // covers.
      const double w = std::min<double>(s + 1, to) - std::max<double>(s, from);
      if (w > 0) span.weights.push_back(w);
    }
    if (span.weights.empty()) span.weights.push_back(1);  // rounding at the last edge
  }
  return spans;
}

// Adding 0.5 before the cast cuts off the fraction rounds to the nearest value, 12.5 to 13; the
// clamp keeps 255.5 from wrapping to 0.
std::uint8_t Channel(double v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); }

}  // namespace

// Averages colours weighted by alpha as well as area, so hidden colours of transparent pixels do
// not bleed into edges. Equal parts of opaque red and fully transparent blue give pure red with
// alpha 127.5, rounded to 128. The axes scale independently, so a source of another shape is
// stretched to fit.
RgbaImage ScaleAreaAverage(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 4);
  const std::vector<Span> xs = Spans(source.width, width);
  const std::vector<Span> ys = Spans(source.height, height);
  for (std::uint32_t ty = 0; ty < height; ++ty) {
    for (std::uint32_t tx = 0; tx < width; ++tx) {
      double area = 0, alpha = 0, r = 0, g = 0, b = 0;
      for (std::size_t j = 0; j < ys[ty].weights.size(); ++j) {
        const std::size_t row = std::size_t{ys[ty].first + static_cast<std::uint32_t>(j)} * source.width;
        for (std::size_t i = 0; i < xs[tx].weights.size(); ++i) {
          const double w = ys[ty].weights[j] * xs[tx].weights[i];
          const std::uint8_t* p = &source.pixels[(row + xs[tx].first + i) * 4];
          const double wa = w * p[3];
          area += w;
          alpha += wa;
          r += wa * p[0];
          g += wa * p[1];
          b += wa * p[2];
        }
      }
      std::uint8_t* q = &out.pixels[(std::size_t{ty} * width + tx) * 4];
      // With no visible source pixel there is no colour to average and the division would be by
      // zero; the colour bytes stay 0 from the resize.
      if (alpha > 0) {
        q[0] = Channel(r / alpha);
        q[1] = Channel(g / alpha);
        q[2] = Channel(b / alpha);
      }
      // Divided by the covered area, not by the summed alpha, because transparent pixels must
      // lower the result.
      q[3] = Channel(alpha / area);
    }
  }
  return out;
}

// Calls libpng twice: without a buffer the first call only reports the size needed, and the second
// writes into a string of that size. libpng reads as many pixels as width and height state, so the
// pixel buffer must match them.
base::Result<std::string> EncodePng(const RgbaImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return base::Error("the PNG image cannot be written: " + why);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return base::Error("the PNG image cannot be written: " + why);
  }
  out.resize(size);
  return out;
}

base::Result<std::string> ConvertIcon(std::string_view source) {
  auto image = DecodeIcon(source);
  if (image.error.failed()) return image.error;
  // The scaling runs even when the source already has the target size; each pixel then covers
  // exactly one source pixel.
  return EncodePng(ScaleAreaAverage(image.value, kIconSide, kIconSide));
}

namespace {

base::Result<std::string> ReadSource(const std::string& path) {
  // O_NONBLOCK lets the open of a named pipe return at once instead of waiting for a writer; the
  // check on the descriptor below then refuses it. Checking the descriptor and not the path means
  // the file examined is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Error::Format("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error::Format("{} is not a plain file", path);
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxIconSourceBytes) {
    ::close(fd);
    return base::Error::Format("{} is larger than 16 MiB", path);
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::Error::Format("read {}: {}", path, std::strerror(e));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Repeats the limit during reading, since the file can grow after fstat. At most one buffer of
    // 65536 bytes is held beyond the limit.
    if (out.size() > kMaxIconSourceBytes) {
      ::close(fd);
      return base::Error::Format("{} is larger than 16 MiB", path);
    }
  }
  ::close(fd);
  return out;
}

// write may accept only part of the data, so the view is shortened by what was taken and the rest
// is offered again. An interrupted call is repeated.
base::Error WriteWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error(std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Conversion finishes before anything is created on disk, so a bad source leaves no trace in the
// target folder.
base::Error ConvertIconFile(const std::string& source, const std::string& target) {
  auto bytes = ReadSource(source);
  if (bytes.error.failed()) return bytes.error;
  auto png = ConvertIcon(bytes.value);
  if (png.error.failed()) return png.error.Wrap(source);

  const std::size_t slash = target.rfind('/');
  // The temporary file goes beside the target because rename cannot cross file systems. "icon.png"
  // gives ".", and "/icon.png" gives an empty folder, which makes the pattern start at the root.
  const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
  std::string temporary = folder + "/.icon-XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return base::Error::Format("create a file in {}: {}", folder, std::strerror(errno));
  base::Error err = WriteWhole(fd, png.value);
  // mkstemp creates the file for its owner alone; this opens it for reading by others. In this
  // step and the next the call comes before err.ok() in the condition, so the descriptor is closed
  // even after a failed write, and the first error is the one kept.
  if (::fchmod(fd, 0644) != 0 && err.ok()) err = base::Error(std::strerror(errno));
  if (::close(fd) != 0 && err.ok()) err = base::Error(std::strerror(errno));
  // rename replaces an existing target in one step, so a reader sees the old icon or the complete
  // new one. It runs only after write, mode and close have succeeded.
  if (err.ok() && std::rename(temporary.c_str(), target.c_str()) != 0) err = base::Error(std::strerror(errno));
  // The temporary file is removed on failure, and an earlier target remains as it was.
  if (err.failed()) {
    ::unlink(temporary.c_str());
    return err.Wrap("write " + target);
  }
  return {};
}

}  // namespace models::application::application_detector

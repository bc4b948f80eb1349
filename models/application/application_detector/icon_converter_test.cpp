/*
 * Builds icons in memory, runs them through the converter and compares the decoded pixels with the
 * colour that went in. Containers come from the helpers of icon_testing.h, where Export frees the
 * family, so each container needs a fresh NewFamily. Most sources are one solid colour, which lets
 * ExpectSolid check a whole image without a stored reference picture. Malformed sources are made
 * by overwriting size fields at fixed offsets of good ones or by laying out short elements. The
 * file tests work in a temporary folder of their own and also check which names are left in it.
 */
#include "models/application/application_detector/icon_converter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/application/application_detector/icon_testing.h"

namespace models::application::application_detector {
namespace {

using testing::PixelAt;
using testing::Rgba;
using testing::Solid;

// Containers and PNG headers both store their sizes with the highest byte first: 5000 (0x1388)
// becomes the bytes 00 00 13 88.
std::string BigEndian(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Every pixel of the image is the colour (within one step of rounding).
void ExpectSolid(const RgbaImage& image, Rgba want, const std::string& what) {
  // The loops would pass an image without pixels, having compared nothing. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  ASSERT_FALSE(image.pixels.empty()) << what;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const Rgba got = PixelAt(image, x, y);
      for (int c = 0; c < 4; ++c) {
        ASSERT_NEAR(got[c], want[c], 1) << what << " at " << x << "," << y << " channel " << c;
      }
    }
  }
}

TEST(IconConverterTest, ReadsEveryThirtyTwoBitKindWithItsMask) {
  const Rgba colour{200, 30, 60, 255};
  struct Kind {
    icns_type_t type;
    std::uint32_t side;
  };
  for (const Kind k : {Kind{ICNS_16x16_32BIT_DATA, 16}, Kind{ICNS_32x32_32BIT_DATA, 32}, Kind{ICNS_48x48_32BIT_DATA, 48},
                       Kind{ICNS_128X128_32BIT_DATA, 128}, Kind{ICNS_256x256_32BIT_ARGB_DATA, 256},
                       Kind{ICNS_512x512_32BIT_ARGB_DATA, 512}, Kind{ICNS_1024x1024_32BIT_ARGB_DATA, 1024}}) {
    icns_family_t* family = testing::NewFamily();
    if (testing::IsArgbKind(k.type)) {
      // The large kinds as current icons carry them: PNG images.
      testing::AddRawElement(&family, k.type, EncodePng(Solid(k.side, k.side, colour)).value);
    } else {
      testing::AddSolidElement(&family, k.type, colour);
    }
    auto image = DecodeIcon(testing::Export(family));
    // Four characters of the kind's code and a closing zero.
    char name[5] = {};
    icns_type_str(k.type, name);
    ASSERT_TRUE(image.ok()) << name << ": " << image.error.message();
    EXPECT_EQ(image.value.width, k.side) << name;
    EXPECT_EQ(image.value.height, k.side) << name;
    ExpectSolid(image.value, colour, name);
  }
}

TEST(IconConverterTest, JpegTwoThousandElementsArePassedOver) {
  // libicns writes the large kinds as JPEG 2000.
  icns_family_t* family = testing::NewFamily();
  testing::AddSolidElement(&family, ICNS_256x256_32BIT_ARGB_DATA, {1, 2, 3, 255});
  const std::string jp2Only = testing::Export(family);
  // Image data starts at byte 16, after 8 bytes of family header and 8 of element header. This
  // proves that libicns really wrote JPEG 2000, so that the refusal below is about the format. The
  // length 8 is passed because the text begins with zero bytes, which would otherwise end it at
  // once.
  ASSERT_EQ(jp2Only.substr(16, 8), std::string("\0\0\0\x0cjP  ", 8));
  EXPECT_TRUE(DecodeIcon(jp2Only).error.failed());

  family = testing::NewFamily();
  testing::AddSolidElement(&family, ICNS_256x256_32BIT_ARGB_DATA, {1, 2, 3, 255});
  // The JPEG 2000 element is the wider one, so a result 32 pixels wide shows that it was skipped
  // and the next usable element taken, not the whole container refused.
  testing::AddSolidElement(&family, ICNS_32x32_32BIT_DATA, {4, 5, 6, 255});
  auto image = DecodeIcon(testing::Export(family));
  ASSERT_TRUE(image.ok()) << image.error.message();
  EXPECT_EQ(image.value.width, 32u);
  ExpectSolid(image.value, {4, 5, 6, 255}, "il32 beside a JPEG 2000 ic08");
}

TEST(IconConverterTest, TheMaskGivesTheOpacity) {
  icns_family_t* family = testing::NewFamily();
  // The 128 goes into the separate 8-bit mask element. The colour must come back as 10, 20, 30,
  // since RgbaImage is not premultiplied; premultiplied it would be about 5, 10, 15.
  testing::AddSolidElement(&family, ICNS_48x48_32BIT_DATA, {10, 20, 30, 128});
  auto image = DecodeIcon(testing::Export(family));
  ASSERT_TRUE(image.ok()) << image.error.message();
  ExpectSolid(image.value, {10, 20, 30, 128}, "ih32 with h8mk");
}

TEST(IconConverterTest, ReadsTheIndexedKindsWithTheirOneBitMask) {
  // Black in every palette: the last index of 8 bits and of 4 bits, a set
  // bit of 1; the one-bit mask (the second half of ICN#) all set.
  const std::string oneBitBlack = std::string(128, '\xff') + std::string(128, '\xff');
  struct Kind {
    icns_type_t type;
    std::string data;
  };
  // 32×32 is 1024 pixels: 1024 bytes at 8 bits, 512 at 4 bits, and 128 at 1 bit, followed by 128
  // bytes of mask. The empty string marks the one-bit kind, whose element is in the family
  // already.
  for (const Kind& k : {Kind{ICNS_32x32_8BIT_DATA, std::string(1024, '\xff')},
                        Kind{ICNS_32x32_4BIT_DATA, std::string(512, '\xff')}, Kind{ICNS_32x32_1BIT_DATA, ""}}) {
    icns_family_t* family = testing::NewFamily();
    // Every case needs this element, because the 8-bit and 4-bit kinds take their mask from it.
    testing::AddRawElement(&family, ICNS_32x32_1BIT_DATA, oneBitBlack);
    if (!k.data.empty()) testing::AddRawElement(&family, k.type, k.data);
    auto image = DecodeIcon(testing::Export(family));
    char name[5] = {};
    icns_type_str(k.type, name);
    ASSERT_TRUE(image.ok()) << name << ": " << image.error.message();
    EXPECT_EQ(image.value.width, 32u) << name;
    ExpectSolid(image.value, {0, 0, 0, 255}, name);
  }
}

TEST(IconConverterTest, TheWidestElementIsTakenAndPngElementsOfNewerKindsAreRead) {
  icns_family_t* family = testing::NewFamily();
  testing::AddSolidElement(&family, ICNS_16x16_32BIT_DATA, {255, 0, 0, 255});
  // The widest is added between the two others, so taking simply the first or the last element
  // added would not pass.
  testing::AddSolidElement(&family, ICNS_128X128_32BIT_DATA, {0, 255, 0, 255});
  testing::AddSolidElement(&family, ICNS_32x32_32BIT_DATA, {0, 0, 255, 255});
  auto image = DecodeIcon(testing::Export(family));
  ASSERT_TRUE(image.ok()) << image.error.message();
  EXPECT_EQ(image.value.width, 128u);
  ExpectSolid(image.value, {0, 255, 0, 255}, "it32 among is32 and il32");

  // "ic07" (128×128 PNG) is newer than libicns; its PNG is read directly.
  auto png = EncodePng(Solid(200, 200, {9, 8, 7, 255}));
  ASSERT_TRUE(png.ok());
  family = testing::NewFamily();
  testing::AddSolidElement(&family, ICNS_48x48_32BIT_DATA, {255, 0, 0, 255});
  testing::AddRawElement(&family, 0x69633037, png.value);
  image = DecodeIcon(testing::Export(family));
  ASSERT_TRUE(image.ok()) << image.error.message();
  EXPECT_EQ(image.value.width, 200u);
  ExpectSolid(image.value, {9, 8, 7, 255}, "ic07");
}

TEST(IconConverterTest, ConvertsToFiftyByFiftyPngWithTheSourceColours) {
  // The second source is far from square, so one conversion both enlarges (7 columns to 50) and
  // shrinks (300 rows to 50, six to one). The result is always 50×50; the proportions are not
  // kept.
  for (const std::string& source : {testing::SolidIcns({12, 34, 56, 255}), EncodePng(Solid(7, 300, {12, 34, 56, 255})).value}) {
    auto png = ConvertIcon(source);
    ASSERT_TRUE(png.ok()) << png.error.message();
    auto back = DecodePng(png.value);
    ASSERT_TRUE(back.ok()) << back.error.message();
    EXPECT_EQ(back.value.width, 50u);
    EXPECT_EQ(back.value.height, 50u);
    ExpectSolid(back.value, {12, 34, 56, 255}, "converted");
  }
}

TEST(IconConverterTest, AreaAveragingWeighsCoveredPartsAndOpacity) {
  // Three pixels into two: each target pixel covers one and a half.
  RgbaImage row{3, 1, {0, 0, 0, 255, 90, 90, 90, 255, 180, 180, 180, 255}};
  auto scaled = ScaleAreaAverage(row, 2, 1);
  // The first target pixel covers source 0 to 1.5: (0 × 1 + 90 × 0.5) / 1.5 = 30. The second
  // covers 1.5 to 3: (90 × 0.5 + 180 × 1) / 1.5 = 150.
  EXPECT_EQ(PixelAt(scaled, 0, 0), (Rgba{30, 30, 30, 255}));
  EXPECT_EQ(PixelAt(scaled, 1, 0), (Rgba{150, 150, 150, 255}));

  // A transparent pixel lends no colour, only its transparency.
  RgbaImage pair{2, 1, {255, 0, 0, 255, 0, 255, 0, 0}};
  // Opacity is (255 + 0) / 2 = 127.5, rounded up to 128. The green has weight 0, so the red stays
  // at 255 instead of falling to half.
  EXPECT_EQ(PixelAt(ScaleAreaAverage(pair, 1, 1), 0, 0), (Rgba{255, 0, 0, 128}));

  // Halves stay halves; enlarging repeats pixels.
  RgbaImage halves = Solid(100, 100, {255, 0, 0, 255});
  for (std::uint32_t y = 0; y < 100; ++y) {
    for (std::uint32_t x = 50; x < 100; ++x) {
      // Turns the right half from red to blue; green and opacity keep their values.
      std::uint8_t* p = &halves.pixels[(y * 100 + x) * 4];
      p[0] = 0;
      p[2] = 255;
    }
  }
  auto half = ScaleAreaAverage(halves, 50, 50);
  // Target column 24 covers source columns 48 and 49, and column 25 covers 50 and 51. The colour
  // edge at 50 falls between them, so neither may show a mixture.
  EXPECT_EQ(PixelAt(half, 24, 10), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(PixelAt(half, 25, 10), (Rgba{0, 0, 255, 255}));
  // With an opacity of only 4, rounding too early in the weighting by opacity would lose these
  // small colour values.
  auto big = ScaleAreaAverage(Solid(1, 1, {1, 2, 3, 4}), 50, 50);
  EXPECT_EQ(PixelAt(big, 49, 49), (Rgba{1, 2, 3, 4}));
}

TEST(IconConverterTest, BadSourcesAreRefused) {
  const std::string icns = testing::SolidIcns({1, 2, 3, 255});
  std::string hugeElement = icns;
  // Byte 12 follows the 8-byte family header and the 4-byte kind of the first element.
  hugeElement.replace(12, 4, BigEndian(0x7fffffff));  // the first element's size
  std::string hugeFamily = icns;
  // The family's own size stands right after the four bytes "icns".
  hugeFamily.replace(4, 4, BigEndian(0x7fffffff));
  std::string pngHeader = EncodePng(Solid(1, 1, {0, 0, 0, 255})).value;
  std::string widePng = pngHeader;
  // The width follows the 8-byte signature and the length and name of IHDR, 4 bytes each. 5000 is
  // over kMaxIconSide.
  widePng.replace(16, 4, BigEndian(5000));  // IHDR width (its CRC no longer fits either)
  struct Case {
    std::string what, bytes;
  };
  icns_family_t* shortMask = testing::NewFamily();
  testing::AddRawElement(&shortMask, ICNS_32x32_8BIT_DATA, std::string(1024, '\xff'));
  // This kind needs 256 bytes, image and mask together, but gets 5. The 8-bit image beside it has
  // its full size.
  testing::AddRawElement(&shortMask, ICNS_32x32_1BIT_DATA, std::string(5, '\xff'));
  const std::string shortMaskBytes = testing::Export(shortMask);
  // A 16x16 mask element whose data starts like a PNG image, beside the
  // 16x16 image it masks (the fuzz target's find: libicns copied the whole
  // mask size out of the short element).
  icns_family_t* pngMask = testing::NewFamily();
  testing::AddSolidElement(&pngMask, ICNS_16x16_32BIT_DATA, {1, 2, 3, 255});
  // The first 26 bytes reach through the width, height, bit depth and colour type of IHDR, where a
  // full 16×16 mask has 256 bytes.
  testing::AddRawElement(&pngMask, ICNS_16x16_8BIT_MASK, pngHeader.substr(0, 26));  // over the good mask
  const std::string pngMaskBytes = testing::Export(pngMask);
  // In the family of no image both sizes are right (8 + 8 = 16), so only the lack of an image can
  // refuse it. The PNG cut at 30 bytes ends inside the checksum of IHDR. The last source is 8
  // bytes over the limit, by its signature.
  for (const Case& c : {Case{"empty", ""}, Case{"text", "hello, icon"}, Case{"magic only", "icns"},
                        Case{"one-bit element shorter than its kind", shortMaskBytes},
                        Case{"mask element that starts like a PNG image", pngMaskBytes},
                        Case{"truncated family", icns.substr(0, icns.size() / 2)},
                        Case{"element past the end", hugeElement}, Case{"family past the end", hugeFamily},
                        Case{"family of no image", "icns" + BigEndian(16) + "icnV" + BigEndian(8)},
                        Case{"truncated png", pngHeader.substr(0, 30)}, Case{"png too wide", widePng},
                        Case{"over 16 MiB", "\x89PNG\r\n\x1a\n" + std::string(kMaxIconSourceBytes, '\0')}}) {
    auto r = ConvertIcon(c.bytes);
    EXPECT_TRUE(r.error.failed()) << c.what;
    // A Result can hold a value beside its error, so the value is checked as well.
    EXPECT_TRUE(r.value.empty()) << c.what;
  }
}

class IconFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char pattern[] = "/tmp/icon-file-test-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on dir_
    // naming a real folder.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& bytes) {
    // The stream is a temporary that ends with this statement, so the file is flushed and closed
    // before a test converts it.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // A directory is listed in no particular order; sorting lets the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(IconFileTest, WritesTheTargetWholeAndLeavesNoTemporaryFile) {
  Write("in.icns", testing::SolidIcns({100, 150, 200, 255}));
  // The old content is no PNG, so decoding the target later proves that it was replaced.
  Write("out.png", "old");
  ASSERT_TRUE(ConvertIconFile(dir_ + "/in.icns", dir_ + "/out.png").ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{"in.icns", "out.png"}));
  std::ifstream in(dir_ + "/out.png", std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration.
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto back = DecodePng(png);
  ASSERT_TRUE(back.ok()) << back.error.message();
  ExpectSolid(back.value, {100, 150, 200, 255}, "out.png");
}

TEST_F(IconFileTest, FailuresWriteNothing) {
  // A header that declares just its own 8 bytes: the file can be read, but it holds no element to
  // convert.
  Write("bad.icns", "icns" + BigEndian(8));
  std::filesystem::create_directory(dir_ + "/folder.icns");
  for (const std::string source : {"bad.icns", "missing.icns", "folder.icns"}) {
    EXPECT_TRUE(ConvertIconFile(dir_ + "/" + source, dir_ + "/out.png").failed()) << source;
  }
  Write("good.icns", testing::SolidIcns({1, 2, 3, 255}));
  // This source converts, so the failure comes from the target side: the temporary file belongs in
  // the target's folder, which doesn't exist.
  EXPECT_TRUE(ConvertIconFile(dir_ + "/good.icns", dir_ + "/no/such/folder/out.png").failed());
  // Neither out.png nor a leftover temporary file may appear.
  EXPECT_EQ(Files(), (std::vector<std::string>{"bad.icns", "folder.icns", "good.icns"}));
}

}  // namespace
}  // namespace models::application::application_detector

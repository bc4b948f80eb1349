/*
 * Tests baseline arithmetic, rendering, bit packing and the Lisp primitives with a real font file
 * and FreeType, without fakes. The fixture starts the interpreter once for the suite and makes
 * sure before each test that the font is loaded. Rendered greys are compared with a stored
 * reference, so another version of the font or of FreeType can change that result.
 */
#include "utils/text_rendering.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/gc.h"
#include "ostrum/environment.h"
#include "ostrum/eval.h"
#include "ostrum/interpreter.h"
#include "ostrum/parser.h"
#include "ostrum/printer.h"
#include "utils/lisp_primitives.h"
#include "utils/lisp_testing.h"

namespace utils {
namespace {

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Made once with ZEL_WRITE_REFERENCE=1 and kept: each line one row, each
// pixel two hexadecimal digits of its grey level.
const std::string kReference = std::string(ZEL_PACKAGE_DIR) + "/testdata/text_hello_64x16.txt";

class TextRenderingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ostrum::Initialize();
    RegisterHostPrimitives();
  }
  // After the first success this returns at once, and it restores the font if an earlier test left
  // it unloaded. A failed assertion here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(LoadScreenFont(kFont).ok()); }

  static std::string Run(const std::string& text) { return testing::RunLisp(text); }
};

RGBAImage* Blank(std::int64_t w, std::int64_t h) { return NewRGBAImage(w, h); }

void Put(RGBAImage* image, std::int64_t x, std::int64_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b,
         std::uint8_t a = 255) {
  std::uint8_t* p = image->At(x, y);
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = a;
}

// Reads the red byte alone, which is enough because rendering writes the same level to red, green
// and blue. A 64 × 16 image gives 16 lines of 128 digits, so a mismatch can be read as a picture
// in the failure output.
std::string GreyRows(const RGBAImage& image) {
  std::ostringstream out;
  for (std::int64_t y = 0; y < image.height; ++y) {
    for (std::int64_t x = 0; x < image.width; ++x) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", image.At(x, y)[0]);
      out << hex;
    }
    out << '\n';
  }
  return out.str();
}

TEST_F(TextRenderingTest, BaselineFollowsTheRoundedUpPixelSize) {
  // 26 points at 72 dpi are exactly 26 pixels; half of that is 13, and 40 - 13 = 27.
  EXPECT_EQ(BaselineRow(40, 26, 72), 27);
  EXPECT_EQ(BaselineRow(36, 10, 96), 29);
  EXPECT_EQ(BaselineRow(16, 11, 72), 11);  // 11 px: half of 11 truncated is 5
  EXPECT_EQ(BaselineRow(16, 10, 96), 9);   // 13.3 px rounds up to 14
}

TEST_F(TextRenderingTest, RenderedTextMatchesTheReferencePixelForPixel) {
  TextLayout layout{64, 16, 11, 72, 0};
  auto image = RenderText("Hello", layout);
  ASSERT_TRUE(image.ok()) << image.error.message();
  const std::string rows = GreyRows(*image.value);
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read back. In this mode the comparison below checks the rows against themselves.
  if (std::getenv("ZEL_WRITE_REFERENCE") != nullptr) std::ofstream(kReference) << rows;
  std::ifstream in(kReference);
  ASSERT_TRUE(in.good()) << kReference;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(rows, want.str());
  // White over black: every pixel a grey, opaque.
  int lit = 0;
  for (std::int64_t y = 0; y < 16; ++y) {
    for (std::int64_t x = 0; x < 64; ++x) {
      const std::uint8_t* p = image.value->At(x, y);
      ASSERT_TRUE(p[0] == p[1] && p[1] == p[2] && p[3] == 255) << x << "," << y;
      lit += p[0] > 0;
    }
  }
  // Guards against a blank rendering that matches an equally blank reference.
  EXPECT_GT(lit, 40);
}

TEST_F(TextRenderingTest, TheLeftOffsetMovesThePen) {
  auto at0 = RenderText("I", TextLayout{32, 16, 11, 72, 0});
  auto at5 = RenderText("I", TextLayout{32, 16, 11, 72, 5});
  ASSERT_TRUE(at0.ok() && at5.ok());
  // Moving by whole pixels leaves the pen's fraction unchanged, so the grey levels must match
  // exactly and not just roughly. The bound x + 5 < 32 keeps both reads inside their rows.
  for (std::int64_t y = 0; y < 16; ++y) {
    for (std::int64_t x = 0; x + 5 < 32; ++x) {
      EXPECT_EQ(at0.value->At(x, y)[0], at5.value->At(x + 5, y)[0]) << x << "," << y;
    }
  }
  // Pen at 2: nothing lit left of it.
  for (std::int64_t y = 0; y < 16; ++y) EXPECT_EQ(at0.value->At(0, y)[0], 0);
}

TEST_F(TextRenderingTest, EmptyTextAndEmptyImages) {
  auto empty_text = RenderText("", TextLayout{16, 8, 10, 72, 0});
  ASSERT_TRUE(empty_text.ok());
  // Walks the pixels as one flat run, which works because rows follow each other without padding.
  for (std::int64_t i = 0; i < 16 * 8; ++i) {
    const std::uint8_t* p = empty_text.value->pixels + 4 * i;
    EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255);
  }
  // The text is not empty, so glyphs really are rasterised here and every one of their pixels has
  // to be clipped away.
  auto zero = RenderText("abc", TextLayout{0, 0, 10, 72, 0});
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(PackBlackAndWhite(*zero.value).empty());
  auto zero_wide = RenderText("abc", TextLayout{0, 40, 10, 72, 0});
  ASSERT_TRUE(zero_wide.ok());
  EXPECT_EQ(Run("(get-bw-bitpacked-icon-image-reverse-bytepacking-from-rgba-image-data "
                "(text-to-rgba-image-data \"x\" 0 0 10 72 0))"),
            "[]");
}

TEST_F(TextRenderingTest, PackingBitOrderAndThreshold) {
  // A row of 128 pixels fills 16 bytes, so row 1 starts at byte 16 and row 2 at byte 32. Pixel (8,
  // 0) is the top bit of byte 1, and pixel (127, 39) is number 5119, the lowest bit of byte 639.
  RGBAImage* image = Blank(128, 40);
  Put(image, 8, 0, 255, 255, 255);
  Put(image, 0, 1, 255, 255, 255);
  Put(image, 1, 2, 127, 127, 127);  // 128: lit
  Put(image, 2, 2, 126, 126, 126);  // just below 127: dark
  // With the alpha term, pure green reaches about 183, while pure red stops near 55 and pure blue
  // near 19.
  Put(image, 3, 2, 0, 255, 0);      // lit
  Put(image, 4, 2, 255, 0, 0);      // dark
  Put(image, 5, 2, 0, 0, 255);      // dark
  Put(image, 127, 39, 200, 200, 200);
  auto packed = PackBlackAndWhite(*image);
  ASSERT_EQ(packed.size(), 640u);
  EXPECT_EQ(packed[0], 0x00);
  EXPECT_EQ(packed[1], 0x80);
  EXPECT_EQ(packed[16], 0x80);
  EXPECT_EQ(packed[32], 0x40 | 0x10);
  EXPECT_EQ(packed[639], 0x01);
  int set = 0;
  for (std::uint8_t b : packed) set += __builtin_popcount(b);
  // Counting the bits over the whole result catches stray ones in bytes that are not checked
  // individually.
  EXPECT_EQ(set, 5);

  // The alpha term counts for non-opaque pixels: 127 grey at alpha 0 is 127.0, not lit.
  RGBAImage* faint = Blank(8, 1);
  Put(faint, 0, 0, 127, 127, 127, 0);
  Put(faint, 1, 0, 127, 127, 127, 255);
  EXPECT_EQ(PackBlackAndWhite(*faint), std::vector<std::uint8_t>{0x40});

  // Pixels of an incomplete last byte have no place.
  RGBAImage* odd = Blank(3, 3);
  for (int x = 0; x < 3; ++x) {
    for (int y = 0; y < 3; ++y) Put(odd, x, y, 255, 255, 255);
  }
  // Nine pixels make 9 / 8 = 1 byte, so the ninth, at (2, 2), is dropped although it is white.
  EXPECT_EQ(PackBlackAndWhite(*odd), std::vector<std::uint8_t>{0xFF});
}

TEST_F(TextRenderingTest, PrimitivesCheckTheirArguments) {
  struct Row {
    const char* program;
    const char* want;
  };
  // Each failing row has a single wrong argument, so its message can come from one check alone.
  // Type errors come from the primitives and range errors from RenderText. The last two rows
  // succeed: 128 × 40 / 8 is 640 bytes, and width 4096 with height 0 and a negative offset shows
  // that the limits themselves are accepted.
  const Row rows[] = {
      {"(text-to-rgba-image-data 'hi 128 40 26 72 0)",
       "ERROR: text-to-rgba-image-data expected a string as its first argument, but got hi"},
      {"(text-to-rgba-image-data \"hi\" 1.5 40 26 72 0)",
       "ERROR: text-to-rgba-image-data expected screen width as an integer as its second argument, but got 1.5"},
      {"(text-to-rgba-image-data \"hi\" 128 \"40\" 26 72 0)",
       "ERROR: text-to-rgba-image-data expected screen height as an integer as its third argument, but got \"40\""},
      {"(text-to-rgba-image-data \"hi\" 128 40 nil 72 0)",
       "ERROR: text-to-rgba-image-data expected font size as an integer as its fourth argument, but got ()"},
      {"(text-to-rgba-image-data \"hi\" 128 40 26 'x 0)",
       "ERROR: text-to-rgba-image-data expected dpi as an integer as its fifth argument, but got x"},
      {"(text-to-rgba-image-data \"hi\" 128 40 26 72 '(1))",
       "ERROR: text-to-rgba-image-data expected text left offset as an integer as its sixth argument, but got (1)"},
      {"(text-to-rgba-image-data \"hi\" -1 40 26 72 0)",
       "ERROR: text-to-rgba-image-data expected a screen width from 0 to 4096, but got -1"},
      {"(text-to-rgba-image-data \"hi\" 128 4097 26 72 0)",
       "ERROR: text-to-rgba-image-data expected a screen height from 0 to 4096, but got 4097"},
      {"(text-to-rgba-image-data \"hi\" 128 40 0 72 0)",
       "ERROR: text-to-rgba-image-data expected a font size and a dpi from 1 to 65535, but got 0 and 72"},
      {"(get-bw-bitpacked-icon-image-reverse-bytepacking-from-rgba-image-data \"pixels\")",
       "ERROR: get-bw-bitpacked-icon-image-reverse-bytepacking-from-rgba-image-data must take an RGBA image data "
       "object as its only argument, but got \"pixels\""},
      {"(get-bw-bitpacked-icon-image-reverse-bytepacking-from-rgba-image-data [1 2])",
       "ERROR: get-bw-bitpacked-icon-image-reverse-bytepacking-from-rgba-image-data must take an RGBA image data "
       "object as its only argument, but got [1 2]"},
      {"(length (bytearray->list (get-bw-bitpacked-icon-image-reverse-bytepacking-from-rgba-image-data "
       "(text-to-rgba-image-data \"Hi\" 128 40 26 72 0))))",
       "640"},
      {"(length (bytearray->list (get-bw-bitpacked-icon-image-reverse-bytepacking-from-rgba-image-data "
       "(text-to-rgba-image-data \"\" 4096 0 26 72 -5))))",
       "0"},
  };
  for (const Row& row : rows) EXPECT_EQ(Run(row.program), row.want) << row.program;
}

TEST_F(TextRenderingTest, WithoutAFontRenderingIsAnError) {
  UnloadScreenFontForTesting();
  EXPECT_FALSE(HasScreenFont());
  // The text must not be empty here, since empty text returns a blank image without needing a
  // font.
  EXPECT_EQ(RenderText("x", TextLayout{8, 8, 8, 72, 0}).error.message(),
            "text-to-rgba-image-data has no screen font to render with");
  // The first path fails while the file is being read. The second names a file that is not a font,
  // so even when it can be read it fails at the trial parse. Neither may leave a font behind.
  EXPECT_TRUE(LoadScreenFont("/nonexistent/font.ttf").failed());
  EXPECT_TRUE(LoadScreenFont("/etc/hostname").failed());
  EXPECT_FALSE(HasScreenFont());
  ASSERT_TRUE(LoadScreenFont(kFont).ok());
}

// Runs up to four renderings at once, so several faces are open on the shared font and are handed
// back and reused between calls.
TEST_F(TextRenderingTest, RenderingsFromSeveralTasksAgree) {
  auto reference = RenderText("Ab 12", TextLayout{128, 40, 26, 72, 3});
  ASSERT_TRUE(reference.ok());
  const std::string want = GreyRows(*reference.value);
  std::vector<std::string> got(4);
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    // Started through base::gc because the tasks allocate images in collected memory. The index t
    // is captured by value, since the loop changes it while earlier tasks run. Each task writes
    // its own element of got, which has its full size beforehand, so no lock is needed.
    tasks.push_back(base::gc::StartThread([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto image = RenderText("Ab 12", TextLayout{128, 40, 26, 72, 3});
        got[t] = image.ok() ? GreyRows(*image.value) : image.error.message();
        // Stopping at the first difference keeps the wrong rendering in got for the comparison
        // after the join.
        if (got[t] != want) return;
      }
    }));
  }
  for (auto& task : tasks) task.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace utils

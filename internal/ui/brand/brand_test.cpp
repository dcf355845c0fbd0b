/*
 * Decodes the built-in pictures and checks their sizes, transparency and colours. Count supplies
 * two tallies for a decoded image, visible pixels and those that miss a given ink. The glyph test
 * wants no misses at all, while the square mark's test takes the difference of the two to find its
 * white letter.
 */
#include "internal/ui/brand/brand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/base/image/image.h"

namespace viza::ui::brand::brand_test {
namespace {

struct Counts {
  int opaque = 0;  // alpha above 0
  int offInk = 0;  // visible pixels of another colour than the ink
};

// Pixels are read as 0xRRGGBBAA and inkRGB as 0xRRGGBB, without an alpha byte.
Counts Count(const base::Image& img, std::uint32_t inkRGB) {
  Counts c;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const std::uint32_t px = img.At(x, y);
      if ((px & 0xFF) == 0) continue;
      ++c.opaque;
      // Edge pixels keep the ink's colour, less the rounding of a faint
      // alpha; solid ones carry it exactly.
      const int alpha = static_cast<int>(px & 0xFF);
      // A solid pixel must match exactly and one of alpha 128 may be 8 off per channel. Below
      // alpha 32 the slack of 255 lets any colour pass.
      const int slack = alpha == 255 ? 0 : alpha >= 32 ? 8 : 255;
      for (int shift : {8, 16, 24}) {
        const int got = static_cast<int>((px >> shift) & 0xFF);
        // The ink's channels lie 8 bits lower than the pixel's, so shift 24 pairs with ink shift
        // 16, both red.
        const int want = static_cast<int>((inkRGB >> (shift - 8)) & 0xFF);
        if (std::abs(got - want) > slack) {
          ++c.offInk;
          // One wrong channel is enough; going on would count a pixel up to three times and spoil
          // opaque minus offInk.
          break;
        }
      }
    }
  }
  return c;
}

TEST(BrandArt, GlyphsAreInkOnTransparency) {
  for (int i = 0; i < kGlyphCount; ++i) {
    SCOPED_TRACE("glyph " + std::to_string(i));
    auto img = base::DecodeImage(GlyphPNG(static_cast<Glyph>(i)));
    ASSERT_TRUE(img.ok()) << img.error().Message();
    EXPECT_EQ(img->width, 48);
    EXPECT_EQ(img->height, 48);
    EXPECT_EQ(img->At(0, 0) & 0xFF, 0u) << "the corner is transparent";
    const Counts c = Count(*img, 0x333333);
    // A drawing, neither empty nor a filled square.
    EXPECT_GT(c.opaque, 48 * 48 / 10);
    // Of 2304 pixels, more than 230 and fewer than 2073 must be visible.
    EXPECT_LT(c.opaque, 48 * 48 * 9 / 10);
    EXPECT_EQ(c.offInk, 0);
  }
}

TEST(BrandArt, GlyphsDiffer) {
  for (int i = 0; i < kGlyphCount; ++i) {
    for (int j = i + 1; j < kGlyphCount; ++j) {
      // Compares the bytes, so two glyphs that both came back empty fail here as well.
      EXPECT_NE(GlyphPNG(static_cast<Glyph>(i)), GlyphPNG(static_cast<Glyph>(j)))
          << i << " and " << j;
    }
  }
}

TEST(BrandArt, LogosHaveTheirSizes) {
  struct Case {
    const char* name;
    std::string_view png;
    int width, height;
  } cases[] = {
      {"wide logo", WideLogoPNG(), 669, 269},
      {"consumer app logo", ZestoriaLogoPNG(), 669, 269},
      {"square mark", SquareMarkPNG(), 180, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = base::DecodeImage(c.png);
    ASSERT_TRUE(img.ok()) << img.error().Message();
    EXPECT_EQ(img->width, c.width);
    EXPECT_EQ(img->height, c.height);
    EXPECT_EQ(img->At(0, 0) & 0xFF, 0u) << "rounded corners leave the corner clear";
  }
  // The mark is the accent square with a white letter in it.
  auto mark = base::DecodeImage(SquareMarkPNG());
  ASSERT_TRUE(mark.ok());
  EXPECT_EQ(mark->At(90, 8), 0x8B5CF6FFu);
  // The accent pixels land in offInk here, which leaves the white ones as the difference.
  const Counts white = Count(*mark, 0xFFFFFF);
  EXPECT_GT(white.opaque - white.offInk, 1000) << "the letter is drawn";
}

}  // namespace
}  // namespace viza::ui::brand::brand_test

#include "internal/modules/print/render/png.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "internal/base/matchers.h"

namespace viza::print::png_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;

// The zlib stream of a PNG's one IDAT chunk.
std::string IDAT(const std::string& png) {
  std::size_t at = 8;
  while (at + 8 <= png.size()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(png.data() + at);
    const std::size_t len =
        (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (png.compare(at + 4, 4, "IDAT") == 0) return png.substr(at + 8, len);
    at += 12 + len;
  }
  return {};
}

// Every page shape decodes back to exactly its pixels, in both colour types.
TEST(EncodePagePNGTest, DecodesToTheSamePixels) {
  std::mt19937 rng(7);
  // bars: vertical stripes bars pixels wide, the same on every row, as a
  // barcode draws them.
  const struct {
    const char* name;
    int w, h;
    bool grey;
    int noise;  // 0: runs only; 255: random
    int bars;
    std::uint8_t colourType;
  } cases[] = {
      {"one pixel", 1, 1, true, 0, 0, 0},
      {"white page", 639, 300, true, 0, 0, 0},
      {"one pixel wide", 1, 50, true, 40, 0, 0},
      {"grey text-like", 639, 200, true, 40, 0, 0},
      {"random grey", 97, 61, true, 255, 0, 0},
      {"barcode", 400, 240, true, 0, 3, 0},
      {"random colour", 97, 61, false, 255, 0, 6},
      {"colour runs", 300, 40, false, 10, 0, 6},
      {"colour bars", 120, 30, false, 0, 5, 6},
      // Rows too long to be copied from the row above.
      {"wide colour", 8200, 3, false, 10, 0, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Image img = base::NewImage(c.w, c.h);
    std::uint8_t g = 255;
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
      if (c.noise > 0 && static_cast<int>(rng() % 256) < c.noise)
        g = static_cast<std::uint8_t>(rng());
      if (c.bars > 0) {
        const std::size_t x = (i / 4) % static_cast<std::size_t>(c.w);
        g = (x / static_cast<std::size_t>(c.bars)) % 2 == 0 ? 0 : 255;
      }
      img.pixels[i] = g;
      img.pixels[i + 1] = c.grey ? g : static_cast<std::uint8_t>(g ^ 0x5A);
      img.pixels[i + 2] = g;
      img.pixels[i + 3] = c.grey || c.bars > 0 ? 255 : static_cast<std::uint8_t>(rng());
    }
    auto png = EncodePagePNG(img);
    ASSERT_THAT(png, IsOk());
    EXPECT_EQ(static_cast<std::uint8_t>((*png)[25]), c.colourType);
    auto back = base::DecodeImage(*png);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(back->width, c.w);
    EXPECT_EQ(back->height, c.h);
    EXPECT_TRUE(back->pixels == img.pixels);
    // zlib itself, which print systems decode with, takes the stream whole.
    const std::size_t rawBytes = static_cast<std::size_t>((c.grey ? 1 : 4) * c.w + 1) * c.h;
    const std::string z = IDAT(*png);
    std::vector<Bytef> rows(rawBytes + 1);
    uLongf got = rows.size();
    EXPECT_EQ(uncompress(rows.data(), &got, reinterpret_cast<const Bytef*>(z.data()), z.size()),
              Z_OK);
    EXPECT_EQ(got, rawBytes);
    // Repeated rows are copied, not spelt out again.
    if (c.bars > 0) {
      EXPECT_LT(png->size(), rawBytes / 40);
    }
  }
  EXPECT_THAT(EncodePagePNG(base::Image{}), HasErrorText("invalid image 0x0 with 0 bytes"));
  EXPECT_THAT(EncodePagePNG(base::Image{2, 2, std::vector<std::uint8_t>(15)}),
              HasErrorText("invalid image 2x2 with 15 bytes"));
}

// A white page with one pixel off white in a row: the blank rows around it
// are taken as they are, and that pixel is kept wherever it sits in its row;
// one pixel less than opaque sends the page to RGBA.
TEST(EncodePagePNGTest, APixelOffWhiteAmongBlankRowsIsKept) {
  const struct {
    const char* name;
    int w;
    int x;  // column of the pixel
    std::uint8_t rgba[4];
    std::uint8_t colourType;
  } cases[] = {
      {"last pixel of an odd row, near white", 851, 850, {0xFE, 0xFE, 0xFE, 0xFF}, 0},
      {"last pixel of an even row, black", 850, 849, {0, 0, 0, 0xFF}, 0},
      {"first pixel, grey", 851, 0, {0x80, 0x80, 0x80, 0xFF}, 0},
      {"white but not opaque", 851, 850, {0xFF, 0xFF, 0xFF, 0xFE}, 6},
      {"white but for its blue", 850, 3, {0xFF, 0xFF, 0xFE, 0xFF}, 6},
      {"white but for its red", 851, 850, {0xFE, 0xFF, 0xFF, 0xFF}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Image img{c.w, 40,
                    std::vector<std::uint8_t>(static_cast<std::size_t>(c.w) * 40 * 4, 0xFF)};
    for (const int y : {0, 17, 39}) {
      const std::size_t at = (static_cast<std::size_t>(y) * c.w + c.x) * 4;
      std::copy(std::begin(c.rgba), std::end(c.rgba), img.pixels.begin() + at);
    }
    auto png = EncodePagePNG(img);
    ASSERT_THAT(png, IsOk());
    EXPECT_EQ(static_cast<std::uint8_t>((*png)[25]), c.colourType);
    auto back = base::DecodeImage(*png);
    ASSERT_THAT(back, IsOk());
    EXPECT_TRUE(back->pixels == img.pixels);
  }
}

}  // namespace
}  // namespace viza::print::png_test

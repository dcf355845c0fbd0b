#include "internal/modules/print/render/png.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "internal/base/matchers.h"

namespace viza::print::png_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;

// Every page shape decodes back to exactly its pixels, in both colour types.
TEST(EncodePagePNGTest, DecodesToTheSamePixels) {
  std::mt19937 rng(7);
  const struct {
    const char* name;
    int w, h;
    bool grey;
    int noise;  // 0: runs only; 255: random
    std::uint8_t colourType;
  } cases[] = {
      {"one pixel", 1, 1, true, 0, 0},           {"white page", 639, 300, true, 0, 0},
      {"grey text-like", 639, 200, true, 40, 0}, {"random grey", 97, 61, true, 255, 0},
      {"random colour", 97, 61, false, 255, 6},  {"colour runs", 300, 40, false, 10, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Image img = base::NewImage(c.w, c.h);
    std::uint8_t g = 255;
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
      if (c.noise > 0 && static_cast<int>(rng() % 256) < c.noise)
        g = static_cast<std::uint8_t>(rng());
      img.pixels[i] = g;
      img.pixels[i + 1] = c.grey ? g : static_cast<std::uint8_t>(g ^ 0x5A);
      img.pixels[i + 2] = g;
      img.pixels[i + 3] = c.grey ? 255 : static_cast<std::uint8_t>(rng());
    }
    auto png = EncodePagePNG(img);
    ASSERT_THAT(png, IsOk());
    EXPECT_EQ(static_cast<std::uint8_t>((*png)[25]), c.colourType);
    auto back = base::DecodeImage(*png);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(back->width, c.w);
    EXPECT_EQ(back->height, c.h);
    EXPECT_TRUE(back->pixels == img.pixels);
  }
  EXPECT_THAT(EncodePagePNG(base::Image{}), HasErrorText("invalid image 0x0 with 0 bytes"));
  EXPECT_THAT(EncodePagePNG(base::Image{2, 2, std::vector<std::uint8_t>(15)}),
              HasErrorText("invalid image 2x2 with 15 bytes"));
}

}  // namespace
}  // namespace viza::print::png_test

/*
 * Checks the two colour helpers against tables of literal inputs and exact expected colours, so
 * that a switch from truncating to rounding fails a case that SCOPED_TRACE identifies.
 */
#include "internal/ui/components/colors.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/ui/components/color_print_test.h"

namespace viza::ui::components::colors_test {
namespace {

// Sets the alpha outright rather than scaling it, so the expected colours do not rest on the
// helper under test.
Color withAlpha(std::uint32_t rgb, std::uint8_t alpha) {
  Color c = gui::Rgb(rgb);
  c.A = alpha;
  return c;
}

TEST(MixColorTest, BlendsEveryChannelTruncatingAndClampsTheFactor) {
  const Color black = gui::Rgb(0x000000);
  const Color white = gui::Rgb(0xFFFFFF);
  // Every channel starts at a different value, so a swapped channel shows: half way to {110, 20,
  // 130, 255} gives 60, 20 and 80, and the alpha 127.5 is cut to 127.
  const Color clear{10, 20, 30, 0};
  const struct {
    const char* name;
    Color a, b;
    float t;
    Color want;
  } cases[] = {
      {"half way truncates", black, white, 0.5f, Color{127, 127, 127, 255}},
      {"half way downwards truncates", white, black, 0.5f, Color{127, 127, 127, 255}},
      {"zero is the first", black, white, 0, black},
      {"one is the second", black, white, 1, white},
      {"below zero is the first", black, white, -1, black},
      {"above one is the second", black, white, 2, white},
      {"not a number is the first", black, white, std::numeric_limits<float>::quiet_NaN(), black},
      {"alpha blends too", clear, Color{110, 20, 130, 255}, 0.5f, Color{60, 20, 80, 127}},
      {"a quarter", gui::Rgb(0x000000), gui::Rgb(0x646464), 0.25f, Color{25, 25, 25, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MixColor(c.a, c.b, c.t), c.want);
  }
}

// A factor of 255 must leave the alpha as it was (200 * 255 / 255 = 200), while 128 by 128 is
// 16384 / 255 = 64.25, cut to 64.
TEST(MulAlphaTest, ScalesOnlyTheAlphaTruncating) {
  const struct {
    Color c;
    std::uint8_t factor;
    Color want;
  } cases[] = {
      {gui::Rgb(0x8B5CF6), 77, withAlpha(0x8B5CF6, 77)},
      {gui::Rgb(0x8B5CF6), 0, withAlpha(0x8B5CF6, 0)},
      {withAlpha(0x22C58B, 128), 128, withAlpha(0x22C58B, 64)},
      {withAlpha(0x22C58B, 200), 255, withAlpha(0x22C58B, 200)},
      {withAlpha(0x123456, 3), 100, withAlpha(0x123456, 1)},  // 300/255 truncates to 1
      {withAlpha(0x123456, 0), 255, withAlpha(0x123456, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "alpha " << int(c.c.A) << " factor " << int(c.factor));
    EXPECT_EQ(MulAlpha(c.c, c.factor), c.want);
  }
}

}  // namespace
}  // namespace viza::ui::components::colors_test

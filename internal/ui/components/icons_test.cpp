/*
 * Checks the icons at two levels: the pixels and reuse of rasters taken straight from a handle,
 * and the size and image op that LayoutIcon leaves in a frame. The raster cache and its counter
 * are shared by the whole process, so the tests compare counter differences and not absolute
 * values.
 */
#include "internal/ui/components/icons.h"

#include <gtest/gtest.h>

#include "internal/ui/components/buttons.h"
#include "internal/ui/components/kit_test.h"

namespace viza::ui::components::icons_test {
namespace {

using gui::testing::FrameRunner;

struct Named {
  const char* name;
  const Icon* icon;
};
const Named kIcons[] = {
    {"check", &IconCheck},
    {"arrow_drop_down", &IconArrowDropDown},
    {"arrow_drop_up", &IconArrowDropUp},
    {"credit_card", &IconCreditCard},
    {"error_outline", &IconErrorOutline},
    {"warning", &IconWarning},
    {"close", &IconClose},
    {"chat_bubble", &IconChatBubble},
};

// Counts the pixels of a premultiplied raster that carry colour, and checks
// that the well-covered ones are `c`.
int inkedPixels(const gui::PremulImage& img, Color c) {
  int inked = 0;
  // The bound on i + 3 keeps a trailing partial pixel from being read.
  for (std::size_t i = 0; i + 3 < img.Pixels.size(); i += 4) {
    const int a = img.Pixels[i + 3];
    if (a == 0) continue;
    ++inked;
    if (a < 128) continue;  // faint edges lose precision when premultiplied
    // Undoes the premultiplication: a channel of 200 at alpha 128 is stored as about 100, and 100
    // * 255 / 128 gives 199, which the tolerance of 2 accepts.
    EXPECT_NEAR(img.Pixels[i] * 255 / a, c.R, 2);
    EXPECT_NEAR(img.Pixels[i + 1] * 255 / a, c.G, 2);
    EXPECT_NEAR(img.Pixels[i + 2] * 255 / a, c.B, 2);
  }
  return inked;
}

TEST(IconsTest, EveryKitIconDecodesAndDrawsInTheAskedColour) {
  EXPECT_EQ(LoadIcons(), 8);
  for (const Named& n : kIcons) {
    SCOPED_TRACE(n.name);
    ASSERT_FALSE(n.icon->Absent());
    gui::ImageRef img = n.icon->Raster(24, Danger);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->Width, 24);
    EXPECT_EQ(img->Height, 24);
    const int inked = inkedPixels(*img, Danger);
    EXPECT_GT(inked, 20) << "a glyph, not an empty square";
    EXPECT_LT(inked, 24 * 24) << "a glyph, not a filled square";
  }
}

TEST(IconsTest, RastersAreMadeOncePerSizeAndColour) {
  // The expected differences hold only while nothing earlier in the process has rasterised this
  // icon at the sizes and colours used below; a cached one would not be counted.
  const std::uint64_t before = IconRasterCount();
  gui::ImageRef a = IconWarning.Raster(31, Warning);
  gui::ImageRef b = IconWarning.Raster(31, Warning);
  EXPECT_EQ(a, b);
  EXPECT_EQ(IconRasterCount(), before + 1);
  EXPECT_NE(IconWarning.Raster(32, Warning), a);
  EXPECT_NE(IconWarning.Raster(31, Success), a);
  // Three keys were new: 31 px in Warning, 32 px in Warning and 31 px in Success. The repeated
  // request added nothing.
  EXPECT_EQ(IconRasterCount(), before + 3);
  EXPECT_EQ(IconWarning.Raster(0, Warning), nullptr);
  EXPECT_EQ(IconWarning.Raster(-5, Warning), nullptr);
}

TEST(IconsTest, AnIconThatDoesNotDecodeIsAbsentAndDrawsNothing) {
  const struct {
    const char* name;
    Icon icon;
    bool absent;
  } cases[] = {
      {"garbage", Icon::FromSVG("not an svg at all"), true},
      {"empty", Icon::FromSVG(""), true},
      {"truncated",
       Icon::FromSVG("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><path d=\"M"),
       true},
      {"default handle", Icon(), true},
      {"out of range", Icon(42), true},
      {"valid",
       Icon::FromSVG("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" "
                     "viewBox=\"0 0 24 24\"><path d=\"M4 4h16v16H4z\"/></svg>"),
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.icon.Absent(), tc.absent);
    FrameRunner fr({100, 100});
    // Loose removes the window's minimum, so the size returned is the widget's own.
    Dimensions d =
        fr.Frame(Loose([&](Context& ctx) { return LayoutIcon(ctx, tc.icon, White, 20); }));
    if (tc.absent) {
      EXPECT_EQ(d, Dimensions{});
      EXPECT_EQ(fr.OpCount(), 0);
    } else {
      EXPECT_EQ(d.Size, (gui::Point{20, 20}));
      ASSERT_EQ(fr.Images().size(), 1u);
      EXPECT_EQ(fr.Images()[0].Bounds, (gui::RectF{{0, 0}, {20, 20}}));
    }
  }
}

TEST(IconsTest, LayoutIconTakesAFixedSquareInPixels) {
  // The 24 dp become 24, 36 and 48 px.
  for (float density : {1.0f, 1.5f, 2.0f}) {
    SCOPED_TRACE(density);
    FrameRunner fr({200, 200}, {density, density});
    // Not wrapped in Loose, unlike the test above, so the window's minimum does reach the widget.
    Dimensions d =
        fr.Frame([&](Context& ctx) { return LayoutIcon(ctx, IconCreditCard, Accent, 24); });
    const int s = gui::Metric{density, density}.Dp(24);
    EXPECT_EQ(d.Size, (gui::Point{s, s})) << "the window's minimum does not stretch it";
    ASSERT_EQ(fr.Images().size(), 1u);
    EXPECT_EQ(fr.Images()[0].Width, s);
  }
  // A present icon at size 0 takes the same early return as an absent one.
  FrameRunner fr({100, 100});
  EXPECT_EQ(fr.Frame([&](Context& ctx) { return LayoutIcon(ctx, IconCheck, Accent, 0); }),
            Dimensions{});
}

}  // namespace
}  // namespace viza::ui::components::icons_test

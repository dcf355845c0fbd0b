/*
 * Lays the gallery out in a headless 1280 by 800 frame with a stopped clock and checks it at two
 * levels. The first test reads the recorded texts, images, strokes and fills, then repeats the
 * frame to see that the shaping and raster counters stand still. The second paints the frame and
 * samples pixels at places worked out from the recorded rectangles, so it needs no hard-coded
 * screen positions.
 */
#include "internal/ui/components/gallery.h"

#include <gtest/gtest.h>

#include "internal/ui/components/kit_test.h"

namespace viza::ui::components::gallery_test {
namespace {

using gui::testing::FrameRunner;

// Returns the same instant on each call, so that nothing drawn from the clock differs between
// frames or runs.
class StillClock final : public WallClock {
 public:
  std::int64_t UnixNanos() const override { return 1'765'000'000'000'000'000; }
};

// The rounded accent fill whose rectangle holds the text `label`.
gui::RectF buttonUnder(const FrameRunner& fr, const std::string& label, Color fill) {
  const gui::RectF text = TextBounds(fr, label);
  for (auto& f : fr.FillsOf(fill)) {
    // Requiring both corners of the text box picks the fill that holds the whole label and passes
    // over other shapes of the same colour.
    if (f.Kind == gui::ShapeKind::kRoundedRect && f.Bounds.Contains(text.Min) &&
        f.Bounds.Contains(text.Max)) {
      return f.Bounds;
    }
  }
  ADD_FAILURE() << "no " << label << " button";
  return {};
}

// Pixels are four bytes each, row after row with no padding: at width 1280, x 10 and y 2 start at
// byte (2 * 1280 + 10) * 4 = 10280. The position is not checked, so it must lie inside the image.
Color pixel(const base::Image& img, int x, int y) {
  const std::size_t i = (std::size_t(y) * std::size_t(img.width) + std::size_t(x)) * 4;
  return {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2], img.pixels[i + 3]};
}

// Blends src over an opaque dst, hence the fixed alpha of 255. Adding 127 rounds to the nearest
// value: 11 at alpha 168 over 255 gives (1848 + 22185 + 127) / 255 = 94.
Color over(Color src, Color dst) {
  auto ch = [&](int s, int d) { return std::uint8_t((s * src.A + d * (255 - src.A) + 127) / 255); };
  return {ch(src.R, dst.R), ch(src.G, dst.G), ch(src.B, dst.B), 255};
}

// Alpha is left out of the comparison.
void expectNear(Color got, Color want, int tolerance) {
  EXPECT_NEAR(got.R, want.R, tolerance);
  EXPECT_NEAR(got.G, want.G, tolerance);
  EXPECT_NEAR(got.B, want.B, tolerance);
}

TEST(GalleryTest, HoldsEveryWidgetInBothThemesAndShapesNothingTwice) {
  StillClock clock;
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const Theme th = KitTheme(dark);
    Gallery gallery(clock);
    FrameRunner fr({1280, 800});
    auto frame = [&](Context& ctx) { return gallery.Layout(ctx, th); };
    fr.Frame(frame);
    // A text passes if it is found at all, so labels that the gallery draws twice, such as Clear
    // and Park, are not counted.
    for (const char* text : {"Pay",
                             "Void",
                             "Clear",
                             "New",
                             "All",
                             "Add",
                             "Remove",
                             "Skip",
                             "Park",
                             "Back",
                             "Retry",
                             "READY",
                             "7",
                             "99+",
                             "Connected",
                             "Offline",
                             "Forgot PIN",
                             "Setup guide \u2192",
                             "Sign up",
                             "Incoming orders",
                             "Shift opened 09:00",
                             "128",
                             "ORDERS TODAY",
                             "Syncing catalogue",
                             "Printer ready",
                             "3 orders waiting",
                             "Card reader offline",
                             "No products yet",
                             "Loading orders…",
                             "Couldn't open this order",
                             "Try Again",
                             "Discard this sale?",
                             "Cancel",
                             "Discard",
                             "TOTAL",
                             "$1,284.50",
                             "Charge",
                             "UI KIT",
                             "Gallery"}) {
      EXPECT_FALSE(TextsOf(fr, text).empty()) << text;
    }
    // The totals are exact, 14 images here and 13 strokes below, so adding a widget with an icon
    // or a ring to the gallery means updating the matching term.
    EXPECT_EQ(fr.Images().size(), 8u + 1 + 2 + 2 + 1) << "icons, mark, badges, dismiss, error";
    EXPECT_EQ(fr.Strokes().size(), 2u * 4 + 5) << "four spinners and five rings";
    EXPECT_EQ(fr.FillsOf(gui::Rgba(0x0B0A13A8)).size(), 1u);
    EXPECT_TRUE(fr.FillsOf(gui::Rgba(0x211D2EF5)).front().Deferred);

    // Read after the first frame, which fills the caches; the three frames that follow must add
    // nothing.
    const std::uint64_t shapes = th.Shaper->ShapeCount();
    const std::uint64_t rasters = IconRasterCount();
    for (int i = 0; i < 3; ++i) {
      // Moves the runner's time only; the gallery's own clock stays where it is.
      fr.Advance(std::chrono::milliseconds(16));
      fr.Frame(frame);
    }
    EXPECT_EQ(th.Shaper->ShapeCount(), shapes) << "text is shaped once";
    EXPECT_EQ(IconRasterCount(), rasters) << "icons are rasterised once";
  }
}

TEST(GalleryTest, PaintedFrameShowsThePrimaryFillAndTheScrimOverTheLightBackground) {
  StillClock clock;
  const Theme th = KitTheme(false);
  Gallery gallery(clock);
  FrameRunner fr({1280, 800});
  fr.Frame([&](Context& ctx) { return gallery.Layout(ctx, th); });
  const base::Image img = fr.Paint();
  const gui::RectF pay = buttonUnder(fr, "Pay", Accent);
  // Sampled near the lower left corner, beside the label, so that the ink of the text is not hit.
  // The match is exact because the fill is opaque.
  EXPECT_EQ(pixel(img, int(pay.Min.X) + 6, int(pay.Max.Y) - 4), Accent);
  const auto scrims = fr.FillsOf(gui::Rgba(0x0B0A13A8));
  ASSERT_EQ(scrims.size(), 1u);
  const gui::RectF panel = scrims[0].Bounds;
  // Three pixels in from the panel's corner, where the scrim lies directly on the surface and not
  // under the dialog box. The tolerance of 2 allows for a painter that rounds its blend
  // differently.
  expectNear(pixel(img, int(panel.Min.X) + 3, int(panel.Min.Y) + 3),
             over(gui::Rgba(0x0B0A13A8), LightPalette().Surface), 2);
}

}  // namespace
}  // namespace viza::ui::components::gallery_test

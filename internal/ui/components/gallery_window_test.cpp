// The gallery in the real window on an Xvfb server of this binary's own,
// photographed in each theme and checked against pixel facts found by a
// headless frame of the same size.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/matchers.h"
#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/window.h"

namespace viza::ui::components::gallery_window_test {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;

class StillClock final : public WallClock {
 public:
  std::int64_t UnixNanos() const override { return 1'765'000'000'000'000'000; }
};

std::uint32_t Hex(Color c) {
  return std::uint32_t(c.R) << 24 | std::uint32_t(c.G) << 16 | std::uint32_t(c.B) << 8 | 0xFF;
}

Color Over(Color src, Color dst) {
  auto ch = [&](int s, int d) { return std::uint8_t((s * src.A + d * (255 - src.A) + 127) / 255); };
  return {ch(src.R, dst.R), ch(src.G, dst.G), ch(src.B, dst.B), 255};
}

Color FromHex(std::uint32_t v) { return gui::Rgba(v); }

// Where the headless frame put the pay button's fill and its label, and the
// dialog panel's scrim.
struct Landmarks {
  gui::RectF Pay;
  gui::RectF PayLabel;
  gui::RectF Scrim;
};

Landmarks Find(const Theme& th, gui::Point size, float density) {
  StillClock clock;
  Gallery gallery(clock);
  gui::testing::FrameRunner fr(size, {density, density});
  fr.Frame([&](gui::Context& ctx) { return gallery.Layout(ctx, th); });
  Landmarks m;
  for (auto& t : fr.Texts()) {
    if (t.Text == "Pay") m.PayLabel = t.Bounds;
  }
  for (auto& f : fr.FillsOf(Accent)) {
    if (f.Kind == gui::ShapeKind::kRoundedRect && f.Bounds.Contains(m.PayLabel.Min))
      m.Pay = f.Bounds;
  }
  for (auto& f : fr.FillsOf(gui::Rgba(0x0B0A13A8))) m.Scrim = f.Bounds;
  return m;
}

TEST(GalleryWindowTest, ScreenshotInEachThemeShowsThePrimaryFillAndTheScrim) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const Theme th = KitThemeFor(XvfbApp().Shaper(), dark);
    StillClock clock;
    Gallery gallery(clock);
    gui::WindowOptions options;
    options.Title = "Gallery";
    options.Size = {1280, 800};
    options.Background = th.Bg;
    auto window = gui::Window::New(
        XvfbApp(), options, [&](gui::Context& ctx) { gallery.Layout(ctx, th); }, nullptr);
    ASSERT_TRUE(XvfbApp().ProcessEventsUntil([&] { return window->Frames() > 0; }, 10s));
    // A frame or two more, so the screen holds a settled picture.
    const std::uint64_t first = window->Frames();
    XvfbApp().ProcessEventsUntil([&] { return window->Frames() > first + 1; }, 2s);

    auto shot = gui::testing::GrabWindow(*window);
    ASSERT_THAT(shot, IsOk());
    const float ratio = window->PixelRatio();
    const Landmarks m = Find(th, {shot->width, shot->height}, ratio);
    ASSERT_GT(m.Pay.Dx(), 0);
    ASSERT_GT(m.Scrim.Dx(), 0);

    // The fill beside the label, and white ink inside the label's box.
    EXPECT_EQ(shot->At(int(m.Pay.Min.X) + 6, int(m.Pay.Max.Y) - 4), Hex(Accent));
    bool white = false;
    for (int y = int(m.PayLabel.Min.Y); y < int(m.PayLabel.Max.Y) && !white; ++y) {
      for (int x = int(m.PayLabel.Min.X); x < int(m.PayLabel.Max.X) && !white; ++x) {
        white = shot->At(x, y) == Hex(White);
      }
    }
    EXPECT_TRUE(white) << "a white label on the accent fill";

    // The scrim blended over the panel it dims.
    const Color want = Over(gui::Rgba(0x0B0A13A8), PaletteFor(th).Surface);
    const Color got = FromHex(shot->At(int(m.Scrim.Min.X) + 3, int(m.Scrim.Min.Y) + 3));
    EXPECT_NEAR(got.R, want.R, 2);
    EXPECT_NEAR(got.G, want.G, 2);
    EXPECT_NEAR(got.B, want.B, 2);
    window.reset();
    XvfbApp().ProcessEventsUntil([] { return false; }, 20ms);
  }
}

}  // namespace
}  // namespace viza::ui::components::gallery_window_test

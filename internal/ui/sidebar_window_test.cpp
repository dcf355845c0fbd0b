// The sidebar in the real window on an Xvfb server of this binary's own, in
// both states and both themes, checked at pixels a headless frame of the
// same size locates.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/matchers.h"
#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/nav_tables_test.h"
#include "internal/ui/sidebar.h"

namespace viza::ui::sidebar_window_test {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;

// Packs a colour as a grabbed pixel is packed, red in the top byte. Alpha is set to 0xFF whatever
// the colour holds, so that whole pixels can be compared at once.
std::uint32_t Hex(gui::Color c) {
  return std::uint32_t(c.R) << 24 | std::uint32_t(c.G) << 16 | std::uint32_t(c.B) << 8 | 0xFF;
}

// Blends src over an opaque dst, and the 127 rounds to the nearest value. For s = 255, d = 0 and A
// = 51 a channel is (13005 + 127) / 255 = 51.
gui::Color Over(gui::Color src, gui::Color dst) {
  auto ch = [&](int s, int d) { return std::uint8_t((s * src.A + d * (255 - src.A) + 127) / 255); };
  return {ch(src.R, dst.R), ch(src.G, dst.G), ch(src.B, dst.B), 255};
}

gui::PointF Centre(const gui::RectF& r) {
  return {(r.Min.X + r.Max.X) / 2, (r.Min.Y + r.Max.Y) / 2};
}

TEST(SidebarWindowTest, ExpandedToolsAndCollapsedCheckoutInEachTheme) {
  struct Case {
    const char* name;
    bool checkout;
    bool dark;
  } cases[] = {
      {"tools light", false, false},
      {"tools dark", false, true},
      {"checkout light", true, false},
      {"checkout dark", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One theme, with the shaper of the real application, serves both the window and the headless
    // frame. Text is then measured alike in both, and the landmarks fall on the same pixels.
    const gui::Theme th = components::KitThemeFor(XvfbApp().Shaper(), c.dark);
    const components::Palette p = components::PaletteFor(th);
    Sidebar sb = NewSidebar("v1.0.0", WindowNavTables());
    sb.IsDark = c.dark;
    sb.Connected = true;
    if (c.checkout) sb.ShowTable("checkout");

    gui::WindowOptions options;
    options.Title = "Sidebar";
    options.Size = {1280, 800};
    options.Background = th.Bg;
    auto window = gui::Window::New(
        XvfbApp(), options, [&](gui::Context& ctx) { sb.Layout(ctx, th); }, nullptr);
    ASSERT_TRUE(XvfbApp().ProcessEventsUntil([&] { return window->Frames() > 0; }, 10s));
    const std::uint64_t first = window->Frames();
    // Gives the window up to 2 seconds for two more frames. The result is not checked, as a window
    // with nothing more to draw can be grabbed just as well.
    XvfbApp().ProcessEventsUntil([&] { return window->Frames() > first + 1; }, 2s);
    auto shot = gui::testing::GrabWindow(*window);
    ASSERT_THAT(shot, IsOk());
    const float ratio = window->PixelRatio();

    // The same frame headless, to find the landmarks.
    Sidebar probe = NewSidebar("v1.0.0", WindowNavTables());
    probe.IsDark = c.dark;
    probe.Connected = true;
    if (c.checkout) probe.ShowTable("checkout");
    // Takes the size of the grabbed picture and the window's real pixel ratio, not the requested
    // 1280 by 800, so positions carry over without scaling.
    gui::testing::FrameRunner fr({shot->width, shot->height}, {ratio, ratio});
    fr.Frame([&](gui::Context& ctx) { return probe.Layout(ctx, th); });

    const int width =
        int(std::lround((c.checkout ? kSidebarCollapsedDp : kSidebarExpandedDp) * ratio));
    EXPECT_EQ(shot->At(width + 20, shot->height / 2), Hex(th.Bg)) << "the window beside the column";
    EXPECT_EQ(shot->At(int(3 * ratio), shot->height / 2), Hex(p.SidebarBg))
        << "the column's own fill";

    if (!c.checkout) {
      // Found by its width of 3 units, rounded to whole pixels. Without such a fill the rectangle
      // stays empty, and the assertion below stops the test before an arbitrary pixel is read.
      gui::RectF bar;
      for (const auto& f : fr.FillsOf(components::Accent)) {
        if (f.Bounds.Max.X - f.Bounds.Min.X == float(std::lround(3 * ratio))) bar = f.Bounds;
      }
      ASSERT_GT(bar.Max.Y, bar.Min.Y) << "the active row's bar";
      const gui::PointF at = Centre(bar);
      EXPECT_EQ(shot->At(int(at.X), int(at.Y)), Hex(components::Accent));
    } else {
      auto dot = fr.FillsOf(kConnectedDot);
      ASSERT_EQ(dot.size(), 1u);
      const gui::PointF at = Centre(dot[0].Bounds);
      EXPECT_EQ(shot->At(int(at.X), int(at.Y)), Hex(kConnectedDot));
      auto active = fr.FillsOf(p.SidebarActive);
      ASSERT_FALSE(active.empty());
      // The active cell's translucent fill over the column.
      const gui::Color want = Over(p.SidebarActive, p.SidebarBg);
      const gui::Color got = gui::Rgba(shot->At(int(active[0].Bounds.Min.X) + int(4 * ratio),
                                                int(Centre(active[0].Bounds).Y) - int(12 * ratio)));
      // The renderer may round its blending differently from Over, so each channel may be off by
      // 2.
      EXPECT_NEAR(got.R, want.R, 2);
      EXPECT_NEAR(got.G, want.G, 2);
      EXPECT_NEAR(got.B, want.B, 2);
    }
    // The window goes before the sidebar and theme that its callback holds by reference. The
    // condition that follows never holds, so events are simply handled for 20 ms before the next
    // case opens its window.
    window.reset();
    XvfbApp().ProcessEventsUntil([] { return false; }, 20ms);
  }
}

}  // namespace
}  // namespace viza::ui::sidebar_window_test

// The till screen in a real X window on this binary's own Xvfb server, over
// the fake cloud, in both themes: the home view without a shift on either
// side of the width where the "Open Shift" button moves beside the copy,
// with a shift, and a shift's detail, checked at pixels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/matchers.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/panels/till/till_fixture_test.h"

namespace viza::ui::till::till_panel_window_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;
using testing::ShiftJSON;

constexpr const char* kTitle = "Till screen";

bool Near(std::uint32_t px, gui::Color c) {
  auto d = [](int a, int b) { return std::abs(a - b) <= 2; };
  return d(int(px >> 24 & 0xFF), c.R) && d(int(px >> 16 & 0xFF), c.G) &&
         d(int(px >> 8 & 0xFF), c.B);
}

// The bounds of the pixels of colour c: {minX, minY, maxX, maxY}, or
// minX -1 when there are none.
struct Box {
  int minX = -1, minY = -1, maxX = -1, maxY = -1;
  int count = 0;
};
Box BoxOf(const base::Image& img, gui::Color c) {
  Box b;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      if (!Near(img.At(x, y), c)) continue;
      if (b.count++ == 0) b = Box{x, y, x, y, 1};
      b.minX = std::min(b.minX, x);
      b.minY = std::min(b.minY, y);
      b.maxX = std::max(b.maxX, x);
      b.maxY = std::max(b.maxY, y);
    }
  }
  return b;
}

class TillPanelWindowTest : public testing::TillFixture {
 protected:
  void TearDown() override {
    if (window_) {
      window_->Close();
      EXPECT_TRUE(Pump([&] { return !window_->IsOpen(); }));
    }
    if (panel_) panel_->Stop();
    panel_.reset();
    window_.reset();
    TillFixture::TearDown();
  }

  bool Pump(const std::function<bool()>& pred, gui::Duration bound = 30s) {
    return XvfbApp().ProcessEventsUntil(pred, bound);
  }
  // A window of `width` dp showing a fresh screen, its first load done.
  void Open(const gui::Theme& theme, float width) {
    if (window_) {
      window_->Close();
      ASSERT_TRUE(Pump([&] { return !window_->IsOpen(); }));
    }
    if (panel_) panel_->Stop();
    panel_.reset();
    window_ = gui::Window::New(
        XvfbApp(),
        gui::WindowOptions{.Title = kTitle, .Size = {width, 760}, .Background = theme.Bg},
        [this, &theme](gui::Context& ctx) {
          if (panel_) panel_->Layout(ctx, theme);
        },
        nullptr);
    panel_ = NewTillPanel(service_, state_, *window_, logs_.Logger());
    window_->Invalidate();
    ASSERT_TRUE(Pump([&] { return window_->Frames() > 0 && !panel_->Loading(); }));
    Redrawn();
  }
  // Two more frames: the one asked for and one after what it posted.
  void Redrawn() {
    for (int i = 0; i < 2; ++i) {
      const std::uint64_t frames = window_->Frames();
      window_->Invalidate();
      ASSERT_TRUE(Pump([&] { return window_->Frames() > frames; }));
    }
  }
  base::Image Shot(const std::string& name) {
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    const fs::path dir = keep != nullptr && *keep != '\0' ? fs::path(keep) : dir_;
    EXPECT_THAT(gui::testing::WriteWindowPNG(*window_, (dir / ("till-" + name + ".png")).string()),
                IsOk());
    auto shot = gui::testing::GrabWindow(*window_);
    EXPECT_THAT(shot, IsOk());
    return shot.ok() ? std::move(*shot) : base::Image{};
  }

  std::shared_ptr<gui::Window> window_;
};

TEST_F(TillPanelWindowTest, HomeOnEitherSideOfTheBreakWithAShiftAndItsDetailInEachTheme) {
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    auto th = NewBriskoTheme(mode);
    ASSERT_THAT(th, IsOk());
    const gui::Theme& theme = *th->Theme;
    const components::Palette pal = components::PaletteFor(theme);

    // The card's content is the window less 24 dp on each side.
    SetShifts({});
    Box under, beside;
    for (auto [width, box] : {std::pair{519.0f + 48, &under}, std::pair{520.0f + 48, &beside}}) {
      Open(theme, width);
      base::Image img =
          Shot(std::string("no-shift-") + std::to_string(int(width - 48)) + "-" + mode);
      ASSERT_EQ(img.width, int(width));
      // The "Open Shift" button's fill.
      *box = BoxOf(img, theme.ContrastBg);
      ASSERT_GT(box->count, 200);
      // The card's fill.
      EXPECT_GT(BoxOf(img, pal.SurfaceSubtle).count, 5000);
    }
    // Beside: at the card's right edge, ending higher up; under: at its
    // left. (The accent also colours the "Refresh" label, top right.)
    EXPECT_LT(beside.maxY, under.maxY);
    EXPECT_GT(beside.minX, 300);
    EXPECT_LT(under.minX, 60);

    SetShifts({ShiftJSON("s-1", "OPEN"), ShiftJSON("s-0", "CLOSED", "-250.50", "SHORT")});
    Open(theme, 1000);
    base::Image img = Shot(std::string("shift-") + mode);
    EXPECT_GT(BoxOf(img, components::Success).count, 50) << "Shift Active";
    EXPECT_GT(BoxOf(img, components::Danger).count, 200) << "Close Shift and the badge";

    // The closed shift's row opens its detail.
    ASSERT_EQ(panel_->MyShifts().size(), 2u);
    const Box danger = BoxOf(img, components::Danger);
    const Box rows = BoxOf(img, pal.SurfaceSubtle);
    ASSERT_GT(rows.count, 0);
    // The last row's badge sits at the bottom of the danger pixels.
    ASSERT_THAT(gui::testing::Click(gui::testing::XvfbServer().Display(), kTitle, danger.maxX - 2,
                                    danger.maxY),
                IsOk());
    ASSERT_TRUE(Pump([&] { return panel_->View() == "detail"; }));
    Redrawn();
    img = Shot(std::string("detail-") + mode);
    EXPECT_LT(BoxOf(img, pal.SurfaceSubtle).count, rows.count) << "no card nor rows";
    EXPECT_GT(BoxOf(img, pal.TextSecondary).count, 50) << "the labels";
  }
}

}  // namespace
}  // namespace viza::ui::till::till_panel_window_test

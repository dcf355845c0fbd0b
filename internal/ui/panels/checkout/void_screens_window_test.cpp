// The cancellation screens in a real X window on this binary's own Xvfb
// server, in both themes: the void dialog armed by two real clicks, the
// cancellations centre with a waiting cancel and this till's void, and Open
// Tabs with a tab parked over an hour ago, checked at pixels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/panels/checkout/saved_tabs_panel.h"
#include "internal/ui/panels/checkout/void_center.h"
#include "internal/ui/panels/checkout/void_screens_fixture_test.h"

namespace viza::ui::checkout::void_screens_window_test {
namespace {

namespace fs = std::filesystem;
namespace c = components;
using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;

constexpr const char* kTitle = "Cancellations";
// The window and the headless frame in ClickAt share this size, so a text's position in one holds
// in the other.
constexpr gui::Point kSize{1200, 800};

// Integer source-over blend, to work out what a see-through tint looks like over an opaque
// background. At alpha 8, a channel of 55 over 255 gives (255 * 247 + 55 * 8) / 255 = 248, the
// fraction being cut off.
gui::Color Over(gui::Color bg, gui::Color col, int alpha) {
  auto ch = [&](int b, int f) { return std::uint8_t((b * (255 - alpha) + f * alpha) / 255); };
  return gui::Color{ch(bg.R, col.R), ch(bg.G, col.G), ch(bg.B, col.B), 255};
}

// Looks at one pixel in four (every second column of every second row), so the thresholds in the
// test count samples: 5000 hits stand for about 20000 pixels. A sample counts when red, green and
// blue are each within 2 of the wanted colour, which takes up rounding in the blend; the pixel's
// low byte is left out.
int CountNear(const base::Image& img, gui::Color col) {
  auto d = [](int a, int b) { return std::abs(a - b) <= 2; };
  int n = 0;
  for (int y = 0; y < img.height; y += 2) {
    for (int x = 0; x < img.width; x += 2) {
      const std::uint32_t px = img.At(x, y);
      n += d(int(px >> 24 & 0xFF), col.R) && d(int(px >> 16 & 0xFF), col.G) &&
                   d(int(px >> 8 & 0xFF), col.B)
               ? 1
               : 0;
    }
  }
  return n;
}

// Samples as CountNear does, but lets a rule on the channels decide. The parameter is a plain
// function pointer, so a lambda passed here can't capture anything.
int CountHue(const base::Image& img, bool (*hue)(int r, int g, int b)) {
  int n = 0;
  for (int y = 0; y < img.height; y += 2) {
    for (int x = 0; x < img.width; x += 2) {
      const std::uint32_t px = img.At(x, y);
      n += hue(int(px >> 24 & 0xFF), int(px >> 16 & 0xFF), int(px >> 8 & 0xFF)) ? 1 : 0;
    }
  }
  return n;
}

class VoidScreensWindowTest : public VoidScreensFixture {
 protected:
  void TearDown() override {
    // The window is still there when a failed ASSERT ended the test midway. It goes before the
    // base fixture tears down.
    if (window_) window_->Close();
    window_.reset();
    VoidScreensFixture::TearDown();
  }
  bool Pump(const std::function<bool()>& pred, gui::Duration bound = 10s) {
    return XvfbApp().ProcessEventsUntil(pred, bound);
  }
  // Shows one scene and waits for it to be drawn twice.
  void Show(std::function<gui::Dimensions(gui::Context&)> scene) {
    scene_ = std::move(scene);
    for (int i = 0; i < 2; ++i) {
      // Read before Invalidate, so that the wait ends on a frame counted after this point and not
      // on an earlier one.
      const std::uint64_t frames = window_->Frames();
      window_->Invalidate();
      ASSERT_TRUE(Pump([&] { return window_->Frames() > frames; }));
    }
  }
  // Clicks a text where a headless frame of `twin` (a copy of the scene
  // over state of its own) lays it out.
  void ClickAt(const std::function<gui::Dimensions(gui::Context&)>& twin, std::string_view text) {
    gui::testing::FrameRunner fr(kSize);
    fr.Frame([&](gui::Context& ctx) {
      gui::Context full = ctx;
      // Min equal to Max mirrors what the window's own callback does, so that the twin is laid out
      // under the same constraints as the scene on screen.
      full.Constraints.Min = full.Constraints.Max;
      return twin(full);
    });
    auto t = TextOf(fr, text);
    ASSERT_TRUE(t.has_value()) << text;
    ASSERT_THAT(gui::testing::Click(gui::testing::XvfbServer().Display(), kTitle,
                                    int((t->Bounds.Min.X + t->Bounds.Max.X) / 2),
                                    int((t->Bounds.Min.Y + t->Bounds.Max.Y) / 2)),
                IsOk());
  }
  // Writes a PNG to VIZA_SCREENSHOT_DIR when that is set and not empty, else to the fixture's
  // dir_, and grabs the window separately for the pixel checks. A failed grab is reported here and
  // gives a default image, so the caller goes on.
  base::Image Shot(const std::string& name) {
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    const fs::path dir = keep != nullptr && *keep != '\0' ? fs::path(keep) : dir_;
    EXPECT_THAT(gui::testing::WriteWindowPNG(*window_, (dir / (name + ".png")).string()), IsOk());
    auto shot = gui::testing::GrabWindow(*window_);
    EXPECT_THAT(shot, IsOk());
    return shot.ok() ? *shot : base::Image{};
  }

  std::shared_ptr<gui::Window> window_;
  std::function<gui::Dimensions(gui::Context&)> scene_;
};

TEST_F(VoidScreensWindowTest, ArmedDialogCentreAndOpenTabsInEachTheme) {
  SignInAs({"12", "ann@x", "Ann Obi", "manager"});
  Open();
  Inbox();
  // Has to come before the request below, which is meant to be answered with this status.
  voids_->SetNewStatus("pending_approval");
  ASSERT_THAT(mgr_->RequestOrderVoid(ctx_, "wrong_items", "", Sale()).Status, IsOk());
  voids_->Put(
      R"({"id":"w9","store_id":"s1","order_id":"o9","order_number":"N-9","status":"pending_approval",)"
      R"("reason_code":"duplicate_sale","requested_by":{"id":"3","name":"Bo"},"total":"12.50",)"
      R"("currency":"NGN","items":[{"name":"Suya","quantity":"2"}],"can_approve":true})");
  ASSERT_THAT(inbox_->Refresh(ctx_), IsOk());
  ParkTab("");
  // A clock fixed 70 minutes after the tab's creation, so the tab counts as old without the test
  // waiting.
  base::FakeClock wall(tabs_.Tabs().at(0).CreatedAt + 70min);

  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    BriskoTheme th = Theme(mode);
    const gui::Theme& theme = *th.Theme;
    window_ = gui::Window::New(
        XvfbApp(),
        gui::WindowOptions{
            .Title = kTitle, .Size = {float(kSize.X), float(kSize.Y)}, .Background = theme.Bg},
        [this](gui::Context& ctx) {
          gui::Context full = ctx;
          full.Constraints.Min = full.Constraints.Max;
          if (scene_) scene_(full);
        },
        nullptr);

    // The dialog, armed by a reason and one confirm.
    voidDialog dialog(window_.get()), twin(nullptr);
    // Two dialogs get the same opening: the real one takes the clicks, the twin is laid out
    // headless to find where the texts are. No click reaches the twin, so its confirm button still
    // reads "Void sale" when the second click looks for it.
    openOrderVoidDialog(dialog, Services(), "ORD-1", Loads([this] { return Sale(); }));
    openOrderVoidDialog(twin, Services(), "ORD-1", Loads([this] { return Sale(); }));
    auto twinScene = [&](gui::Context& ctx) { return twin.Layout(ctx, theme); };
    Show([&](gui::Context& ctx) { return dialog.Layout(ctx, theme); });
    ClickAt(twinScene, "Wrong items rung up");
    ASSERT_TRUE(Pump([&] { return dialog.Reason() == "wrong_items"; }));
    Show(scene_);
    ClickAt(twinScene, "Void sale");
    ASSERT_TRUE(Pump([&] { return dialog.Armed(gui::Clock::now()); }));
    Show(scene_);
    base::Image shot = Shot(std::string("void-dialog-armed-") + mode);
    // Under the pointer both are shaded, so their hues are counted.
    EXPECT_GT(CountHue(shot, [](int r, int g, int b) { return r > g + 60 && r > b + 30; }), 500)
        << "the danger button";
    EXPECT_GT(CountHue(shot, [](int r, int g, int b) { return b > g + 60 && r > g + 30; }), 500)
        << "the chosen reason's pill";

    // The centre.
    voidAttention cards(Services(), window_.get(), log_.Logger());
    voidCenter center(Services(), window_.get(), log_.Logger(), cards, {.Clock = &now_});
    center.Open();
    Show([&](gui::Context& ctx) { return center.Layout(ctx, theme); });
    shot = Shot(std::string("void-centre-") + mode);
    // The tone fills are see-through, so their hues are counted.
    EXPECT_GT(CountHue(shot, [](int r, int g, int b) { return r > b + 15 && g > b + 5; }), 1000)
        << "the approval row";
    EXPECT_GT(CountHue(shot, [](int r, int g, int b) { return b > g + 10 && r > g; }), 1000)
        << "this till's row";
    center.Close();

    // Open Tabs with an old tab.
    SavedTabsOptions o;
    o.Tabs = &tabs_;
    o.Services = Services();
    o.Clock = &wall;
    SavedTabsPanel tabsPanel(nullptr, window_.get(), log_.Logger(), std::move(o));
    Show([&](gui::Context& ctx) { return tabsPanel.Layout(ctx, theme); });
    shot = Shot(std::string("open-tabs-") + mode);
    // The tint is see-through, so the expected colour is worked out from the background of the
    // theme under test and differs between light and dark.
    EXPECT_GT(CountNear(shot, Over(theme.Bg, c::Danger, 8)), 5000) << "the old tab's tint";
    EXPECT_GT(CountNear(shot, c::Danger), 20) << "its dot, label and total";
    EXPECT_GT(CountNear(shot, Over(theme.Bg, c::Accent, 26)), 100) << "the count pill";

    // The stored scene refers to this pass's panel and theme, which die at the end of the loop
    // body. Dropping it first means that a later frame has nothing stale to draw.
    scene_ = nullptr;
    window_->Close();
    ASSERT_TRUE(Pump([&] { return !window_->IsOpen(); }));
    window_.reset();
  }
}

}  // namespace
}  // namespace viza::ui::checkout::void_screens_window_test

// The sign-in card and its country dialog in the real window on an Xvfb
// server of this binary's own, in both themes, checked at pixels a headless
// frame of the same size locates.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include "internal/base/matchers.h"
#include "internal/modules/auth/module.h"
#include "internal/testing/scoped_env.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/gallery.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/panels/auth/login_screen.h"

namespace viza::ui::auth_screen::login_window_test {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;

std::uint32_t Hex(gui::Color c) {
  return std::uint32_t(c.R) << 24 | std::uint32_t(c.G) << 16 | std::uint32_t(c.B) << 8 | 0xFF;
}

gui::Color Over(gui::Color src, gui::Color dst) {
  auto ch = [&](int s, int d) { return std::uint8_t((s * src.A + d * (255 - src.A) + 127) / 255); };
  return {ch(src.R, dst.R), ch(src.G, dst.G), ch(src.B, dst.B), 255};
}

void ExpectNear(std::uint32_t got, gui::Color want, const char* what) {
  const gui::Color g = gui::Rgba(got);
  EXPECT_NEAR(g.R, want.R, 2) << what;
  EXPECT_NEAR(g.G, want.G, 2) << what;
  EXPECT_NEAR(g.B, want.B, 2) << what;
}

class LoginWindowTest : public ::testing::TestWithParam<bool> {
 protected:
  // A screen in the state the shot wants: step 0, or the dialog open with
  // the first country (Afghanistan) selected.
  std::unique_ptr<LoginScreen> Screen(bool dialog) {
    auto s = NewLoginScreen(*module_, frame_, base::Logger());
    if (dialog) {
      s->selectCountry("AF", false);
      s->setLoginMethod(auth::kLoginPhone);
      s->openCountryDialog();
    }
    return s;
  }

  // Shows the screen in a 1280 × 1000 window until it has drawn twice and
  // grabs it, with a headless frame of the same size beside it.
  void ShowAndGrab(const gui::Theme& th, bool dialog) {
    auto screen = Screen(dialog);
    gui::WindowOptions options;
    options.Title = "Sign in";
    options.Size = {1280, 1000};
    options.Background = th.Bg;
    auto window = gui::Window::New(
        XvfbApp(), options, [&](gui::Context& ctx) { screen->Layout(ctx, th); }, nullptr);
    ASSERT_TRUE(XvfbApp().ProcessEventsUntil([&] { return window->Frames() > 0; }, 10s));
    const std::uint64_t first = window->Frames();
    XvfbApp().ProcessEventsUntil([&] { return window->Frames() > first + 1; }, 2s);
    auto shot = gui::testing::GrabWindow(*window);
    ASSERT_THAT(shot, IsOk());
    image_ = std::move(shot).value();
    ratio_ = window->PixelRatio();
    window.reset();
    XvfbApp().ProcessEventsUntil([] { return false; }, 20ms);

    probe_ = Screen(dialog);
    runner_.emplace(gui::Point{image_.width, image_.height}, gui::Metric{ratio_, ratio_});
    runner_->Frame([&](gui::Context& ctx) { return probe_->Layout(ctx, th); });
  }
  // The first rounded fill of the colour that is `widthDp` wide.
  std::optional<gui::RectF> FillOf(gui::Color c, float widthDp) {
    for (const auto& f : runner_->Fills()) {
      if (f.Color == c && std::abs(f.Bounds.Dx() - std::round(widthDp * ratio_)) < 1) {
        return f.Bounds;
      }
    }
    return std::nullopt;
  }
  std::optional<gui::RectF> TextAt(std::string_view text) {
    for (const auto& t : runner_->Texts()) {
      if (t.Text == text) return t.Bounds;
    }
    return std::nullopt;
  }
  int Ink(const gui::RectF& r, gui::Color bg) {
    const int midY = int((r.Min.Y + r.Max.Y) / 2);
    int ink = 0;
    for (int x = int(r.Min.X); x < int(r.Max.X); ++x) ink += image_.At(x, midY) != Hex(bg);
    return ink;
  }

  ::viza::testing::ScopedEnv motion_{"BRISKO_VIZA_REDUCED_MOTION", "1"};
  std::shared_ptr<auth::Module> module_ = auth::NewModule(auth::NewAuthState(), nullptr, nullptr);
  gui::QueuedFrame frame_;
  base::Image image_;
  float ratio_ = 1;
  std::unique_ptr<LoginScreen> probe_;
  std::optional<gui::testing::FrameRunner> runner_;
};

TEST_P(LoginWindowTest, TheIdentifierStep) {
  const gui::Theme th = components::KitThemeFor(XvfbApp().Shaper(), GetParam());
  const components::Palette p = components::PaletteFor(th);
  ShowAndGrab(th, false);
  auto card = FillOf(p.Border, kLoginCardMaxWidthDp);
  auto title = TextAt("Sign in");
  auto send = TextAt("Send code");
  ASSERT_TRUE(card && title && send);
  const int midY = int((title->Min.Y + title->Max.Y) / 2);
  EXPECT_EQ(image_.At(int(card->Min.X) - 20, midY), Hex(th.Bg)) << "the window beside the card";
  EXPECT_EQ(image_.At(int(card->Min.X) + int(4 * ratio_), midY), Hex(p.SurfaceElevated))
      << "the card's body";
  EXPECT_GT(Ink(*title, p.SurfaceElevated), 10) << "the title is drawn";
  // The e-mail segment is the selected one: the accent at alpha 36.
  auto segment = TextAt("Email");
  ASSERT_TRUE(segment);
  ExpectNear(
      image_.At(int(segment->Min.X) - int(12 * ratio_), int((segment->Min.Y + segment->Max.Y) / 2)),
      Over(gui::Color{0x8B, 0x5C, 0xF6, 36}, p.SurfaceElevated), "the selected segment");
  // The primary button's accent fill.
  ExpectNear(image_.At(int(card->Min.X) + int(40 * ratio_), int((send->Min.Y + send->Max.Y) / 2)),
             components::Accent, "the send button");
}

TEST_P(LoginWindowTest, TheCountryDialog) {
  const gui::Theme th = components::KitThemeFor(XvfbApp().Shaper(), GetParam());
  const components::Palette p = components::PaletteFor(th);
  ShowAndGrab(th, true);
  auto dialog = FillOf(p.Border, kCountryDialogMaxWidthDp);
  auto title = TextAt("Choose a country");
  auto row = TextAt("Afghanistan");
  ASSERT_TRUE(dialog && title && row);
  EXPECT_GT(Ink(*title, p.SurfaceElevated), 10) << "the dialog's title is drawn";
  // The selected row: the accent at alpha 29 over the card, left of its name.
  ExpectNear(image_.At(int(row->Min.X) - int(56 * ratio_), int((row->Min.Y + row->Max.Y) / 2)),
             Over(gui::Color{0x8B, 0x5C, 0xF6, 29}, p.SurfaceElevated), "the selected row");
}

INSTANTIATE_TEST_SUITE_P(Themes, LoginWindowTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace viza::ui::auth_screen::login_window_test

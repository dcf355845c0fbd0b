// The mode chooser and the pairing screen in the real window on an Xvfb
// server of this binary's own, in both themes, checked at pixels a headless
// frame of the same size locates.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

#include "internal/base/matchers.h"
#include "internal/testing/scoped_env.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/mode_screen.h"
#include "internal/ui/splash_screen.h"

namespace viza::ui::screens_window_test {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;

// Packs a colour as the image's pixels are compared, red in the top byte and alpha in the lowest.
// Alpha is forced to 0xFF, so 8B, 5C, F6 gives 0x8B5CF6FF at whatever opacity.
std::uint32_t Hex(gui::Color c) {
  return std::uint32_t(c.R) << 24 | std::uint32_t(c.G) << 16 | std::uint32_t(c.B) << 8 | 0xFF;
}

// Blends a translucent colour onto an opaque one, channel by channel. Adding 127 before the
// division rounds to the nearest value: 139 at alpha 26 over 255 is (3614 + 58395 + 127) / 255 =
// 243.
gui::Color Over(gui::Color src, gui::Color dst) {
  auto ch = [&](int s, int d) { return std::uint8_t((s * src.A + d * (255 - src.A) + 127) / 255); };
  return {ch(src.R, dst.R), ch(src.G, dst.G), ch(src.B, dst.B), 255};
}

// Allows 2 steps a channel, for blended fills whose rounding may differ from that of Over. Opaque
// fills are compared exactly instead.
void ExpectNear(std::uint32_t got, gui::Color want, const char* what) {
  const gui::Color g = gui::Rgba(got);
  EXPECT_NEAR(g.R, want.R, 2) << what;
  EXPECT_NEAR(g.G, want.G, 2) << what;
  EXPECT_NEAR(g.B, want.B, 2) << what;
}

// The grabbed pixels and the window's pixels per dp, which the tests need to lay out a matching
// headless frame.
struct Shot {
  base::Image image;
  float ratio = 1;
};

// Shows `layout` in a 1280 × 1000 window until it has drawn twice and
// grabs it.
template <class F>
std::optional<Shot> ShowAndGrab(const gui::Theme& th, const char* title, F layout) {
  gui::WindowOptions options;
  options.Title = title;
  options.Size = {1280, 1000};
  options.Background = th.Bg;
  auto window = gui::Window::New(
      XvfbApp(), options, [&](gui::Context& ctx) { layout(ctx); }, nullptr);
  // Without a first frame there is nothing to grab, so the caller gets nullopt and its assertion
  // fails.
  if (!XvfbApp().ProcessEventsUntil([&] { return window->Frames() > 0; }, 10s)) return std::nullopt;
  const std::uint64_t first = window->Frames();
  // Waits for two frames past the count just read, from 1 to 3 for example. The result is ignored,
  // so a window that has stopped drawing is still grabbed once the 2 s are up.
  XvfbApp().ProcessEventsUntil([&] { return window->Frames() > first + 1; }, 2s);
  auto shot = gui::testing::GrabWindow(*window);
  EXPECT_THAT(shot, IsOk());
  if (!shot.ok()) return std::nullopt;
  Shot out{std::move(shot).value(), window->PixelRatio()};
  // The window's callback refers to `layout`, a parameter of this function, so the window must go
  // before the return. The condition on the next line is never true, which keeps events running
  // for the full 20 ms after the close.
  window.reset();
  XvfbApp().ProcessEventsUntil([] { return false; }, 20ms);
  return out;
}

// The parameter picks the theme, true for dark. The variable is set by a member, so it is in place
// before a test body builds its screen and is undone after the body ends.
class ScreensWindowTest : public ::testing::TestWithParam<bool> {
 protected:
  // The shot is taken at rest, not mid-slide.
  testing::ScopedEnv motion_{"BRISKO_VIZA_REDUCED_MOTION", "1"};
};

TEST_P(ScreensWindowTest, ModeChooser) {
  const bool dark = GetParam();
  const gui::Theme th = components::KitThemeFor(XvfbApp().Shaper(), dark);
  const components::Palette p = components::PaletteFor(th);
  auto screen = NewModeScreen(nullptr, nullptr, {});
  auto shot = ShowAndGrab(th, "Mode", [&](gui::Context& ctx) { screen->Layout(ctx, th); });
  ASSERT_TRUE(shot);

  // A second, fresh screen is laid out headless at the grabbed image's size and ratio. Its
  // recorded fills say where to look in the image, so no position is written down here.
  auto probe = NewModeScreen(nullptr, nullptr, {});
  gui::testing::FrameRunner fr({shot->image.width, shot->image.height}, {shot->ratio, shot->ratio});
  fr.Frame([&](gui::Context& ctx) { return probe->Layout(ctx, th); });

  std::optional<gui::RectF> frame;
  std::optional<gui::RectF> tile;
  for (const auto& f : fr.Fills()) {
    // The card's frame is known by its border colour and its 20 dp corners; the last match is
    // kept.
    if (f.Kind == gui::ShapeKind::kRoundedRect && f.Radii[0] == std::round(20 * shot->ratio) &&
        f.Color == p.Border) {
      frame = f.Bounds;
    }
    // Keeps the first match, unlike the frame above: a fill 44 dp wide at alpha 26, later compared
    // with the checkout tile's colour.
    if (!tile && f.Bounds.Dx() == std::round(44 * shot->ratio) && f.Color.A == 26) tile = f.Bounds;
  }
  ASSERT_TRUE(frame);
  ASSERT_TRUE(tile);
  EXPECT_EQ(frame->Dx(), std::round(620 * shot->ratio));
  const base::Image& img = shot->image;
  EXPECT_EQ(img.At(int(frame->Min.X) - 20, int(frame->Min.Y) + 200), Hex(th.Bg))
      << "the window beside the card";
  // Steps 10 dp in from the left edge, past the border, so that the pixel shows the surface.
  EXPECT_EQ(img.At(int(frame->Min.X) + int(10 * shot->ratio), int(frame->Min.Y) + 200),
            Hex(p.Surface))
      << "the card's surface";
  ExpectNear(img.At(int(tile->Min.X) + 4, int(tile->Min.Y) + 4),
             Over(gui::Color{0x8B, 0x5C, 0xF6, 26}, p.Surface), "the checkout glyph tile");
  auto title = fr.Texts();
  bool found = false;
  for (const auto& t : title) found = found || t.Text == "Select mode";
  EXPECT_TRUE(found);
}

TEST_P(ScreensWindowTest, PairingCard) {
  const bool dark = GetParam();
  const gui::Theme th = components::KitThemeFor(XvfbApp().Shaper(), dark);
  // Stands in for the pairing service without a network: Pair fails as offline, and the calls that
  // save or start something do nothing.
  class NoLink final : public PairingLink {
   public:
    std::string DeviceID() override { return "hw"; }
    base::Result<connect::PairResponse> Pair(const base::Context&,
                                             const connect::PairRequest&) override {
      return base::Error("offline");
    }
    base::Status Save(const base::Context&, const connect::AuthCredentials&) override {
      return base::OkStatus();
    }
    void SetDeviceName(const base::Context&, std::string_view) override {}
    void StartAfterPairing(const base::Context&) override {}
    std::string FriendlyPairError(const base::Error&) override { return "offline"; }
  };
  SplashScreen::Options opts{
      .HostName = []() -> base::Result<std::string> { return std::string("till"); },
      .OpenURL = [](const std::string&) { return base::OkStatus(); }};
  // Shared by both screens below and declared before them, so it is destroyed after them.
  gui::QueuedFrame frame;
  auto screen =
      NewSplashScreen(std::make_unique<NoLink>(), frame, {}, base::Background(), nullptr, opts);
  auto shot = ShowAndGrab(th, "Pairing", [&](gui::Context& ctx) { screen->Layout(ctx, th); });
  ASSERT_TRUE(shot);

  auto probe =
      NewSplashScreen(std::make_unique<NoLink>(), frame, {}, base::Background(), nullptr, opts);
  gui::testing::FrameRunner fr({shot->image.width, shot->image.height}, {shot->ratio, shot->ratio});
  fr.Frame([&](gui::Context& ctx) { return probe->Layout(ctx, th); });

  std::optional<gui::RectF> card;
  std::optional<gui::RectF> help;
  std::optional<gui::RectF> welcome;
  for (const auto& f : fr.Fills()) {
    // The height limit of 300 px tells the card from smaller fills in the same border colour.
    if (f.Color == components::CardBorderColor(th) && f.Bounds.Dy() > 300) card = f.Bounds;
    if (f.Color == gui::Color{0x8B, 0x5C, 0xF6, 18}) help = f.Bounds;
  }
  for (const auto& t : fr.Texts()) {
    if (t.Text == "Welcome to Brisko Viza") welcome = t.Bounds;
  }
  ASSERT_TRUE(card);
  ASSERT_TRUE(help);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(card->Dx(), std::round(500 * shot->ratio));
  const base::Image& img = shot->image;
  // The row through the middle of the welcome title serves three checks: the window beside the
  // card, the card's body left of the text, and the title's own ink.
  const int midY = int((welcome->Min.Y + welcome->Max.Y) / 2);
  EXPECT_EQ(img.At(int(card->Min.X) - 20, midY), Hex(th.Bg)) << "the window beside the card";
  EXPECT_EQ(img.At(int(card->Min.X) + int(12 * shot->ratio), midY), Hex(components::CardBg(th)))
      << "the card's body";
  // Samples near the lower left corner of the help box, 6 dp in from both edges.
  ExpectNear(
      img.At(int(help->Min.X) + int(6 * shot->ratio), int(help->Max.Y) - int(6 * shot->ratio)),
      Over(gui::Color{0x8B, 0x5C, 0xF6, 18}, components::CardBg(th)), "the code help box");
  // Some of the title's pixels are ink in the foreground colour's direction.
  int ink = 0;
  // Counts the pixels along that one row that differ from the card's body. Glyph shapes are not
  // compared, so the check holds whichever way the text is smoothed.
  for (int x = int(welcome->Min.X); x < int(welcome->Max.X); ++x) {
    if (img.At(x, midY) != Hex(components::CardBg(th))) ++ink;
  }
  EXPECT_GT(ink, 10) << "the title is drawn";
}

// Runs each test once per theme, named "Light" for false and "Dark" for true.
INSTANTIATE_TEST_SUITE_P(Themes, ScreensWindowTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace viza::ui::screens_window_test

// The card reader screen in the real window, on an Xvfb server of this
// binary's own, in both themes: the primary button's fill checked at the
// place a headless frame of the same size finds it, kept as pictures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "internal/base/matchers.h"
#include "internal/config/config.h"
#include "internal/testing/scoped_env.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/gallery.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/panels/stripeterminal/card_reader_panel.h"

namespace viza::ui::stripeterminal_screen::card_reader_panel_xvfb_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;

// Draws the screen `make` builds in a real window and headless, and checks
// the fill behind `button` in the window's pixels.
void Shoot(const std::function<std::unique_ptr<ui::Panel>(gui::Frame&)>& make,
           const std::string& button, const std::string& name) {
  viza::testing::ScopedEnv motion{"BRISKO_VIZA_REDUCED_MOTION", "1"};
  const gui::Point size{1280, 900};
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const gui::Theme th = components::KitThemeFor(XvfbApp().Shaper(), dark);
    // The window needs its draw callback before the panel exists, and the panel needs the window,
    // so the callback draws nothing while this is null.
    std::atomic<ui::Panel*> shown{nullptr};
    gui::WindowOptions options;
    options.Title = name;
    options.Size = {float(size.X), float(size.Y)};
    options.Background = th.Bg;
    auto window = gui::Window::New(
        XvfbApp(), options,
        [&](gui::Context& c) {
          if (ui::Panel* p = shown.load()) p->Layout(c, th);
        },
        nullptr);
    std::unique_ptr<ui::Panel> panel = make(*window);
    shown = panel.get();
    window->Invalidate();
    auto pump = [&](const std::function<bool()>& pred) {
      return XvfbApp().ProcessEventsUntil(pred, 15s);
    };
    // Frames drawn without the panel count too, so one more is asked for below and waited for:
    // with 3 seen, the wait ends at 4.
    ASSERT_TRUE(pump([&] { return window->Frames() > 2; }));
    std::uint64_t seen = window->Frames();
    window->Invalidate();
    ASSERT_TRUE(pump([&] { return window->Frames() > seen; }));
    // Unset and empty both mean the temporary directory.
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    const fs::path out =
        keep != nullptr && *keep != '\0' ? fs::path(keep) : fs::temp_directory_path();
    ASSERT_THAT(gui::testing::WriteWindowPNG(
                    *window, (out / (name + (dark ? "-dark.png" : "-light.png"))).string()),
                IsOk());
    auto shot = gui::testing::GrabWindow(*window);
    ASSERT_THAT(shot, IsOk());
    // Read now because the window is gone by the time the pixel position is worked out.
    const float ratio = window->PixelRatio();
    // Order matters: the callback must lose the pointer before the panel is destroyed, and the
    // panel must go before the window it refers to.
    shown = nullptr;
    window->Invalidate();
    seen = window->Frames();
    pump([&] { return window->Frames() > seen; });
    panel.reset();
    window.reset();
    // The condition is never true, so this handles events for the full 20 ms before going on.
    XvfbApp().ProcessEventsUntil([] { return false; }, 20ms);

    gui::testing::FrameRunner fr(size);
    gui::QueuedFrame frame;
    // The same factory builds a second panel for the headless frame, whose recorded text and fills
    // tell where to look in the window's picture.
    std::unique_ptr<ui::Panel> headless = make(frame);
    fr.Frame([&](gui::Context& c) { return headless->Layout(c, th); });
    fr.Frame([&](gui::Context& c) { return headless->Layout(c, th); });
    const gui::RectF label = components::TextBounds(fr, button);
    std::optional<gui::testing::FillRecord> fill;
    for (const auto& f : fr.Fills()) {
      // Takes an accent-coloured fill that encloses the whole label. If several do, the last one
      // recorded wins.
      if (f.Bounds.Min.X <= label.Min.X && f.Bounds.Max.X >= label.Max.X &&
          f.Bounds.Min.Y <= label.Min.Y && f.Bounds.Max.Y >= label.Max.Y &&
          f.Color == components::Accent) {
        fill = f;
      }
    }
    ASSERT_TRUE(fill.has_value());
    // Between the button's edge and its label.
    const int x = int((label.Min.X - 4) * ratio);
    const int y = int((fill->Bounds.Min.Y + fill->Bounds.Max.Y) / 2 * ratio);
    const gui::Color got = gui::Rgba(shot->At(x, y));
    // Each channel may differ by up to 3 from the theme's accent colour.
    EXPECT_NEAR(got.R, components::Accent.R, 3);
    EXPECT_NEAR(got.G, components::Accent.G, 3);
    EXPECT_NEAR(got.B, components::Accent.B, 3);
    frame.Close();
  }
}

// The service has no client, which is enough because the form is only drawn and never clicked. The
// new directory holds no stored pairing, so the form shows and not the paired view.
TEST(CardReaderPanelXvfbTest, FormInEachTheme) {
  // The process id keeps runs at the same time apart, and the removal below clears what an earlier
  // process with the same id may have left.
  const fs::path dir =
      fs::temp_directory_path() / ("viza-card-reader-xvfb-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto cfg = config::NewProvider((dir / "viza.toml").string());
  auto svc = std::make_shared<::viza::stripeterminal::Service>(nullptr, cfg, base::Logger());
  Shoot(
      [&](gui::Frame& f) -> std::unique_ptr<ui::Panel> {
        return std::make_unique<Panel>(svc, nullptr, f, base::Logger());
      },
      "Pair reader", "card-reader");
  // Reached even when an assertion in Shoot fails, since that returns from Shoot alone.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace viza::ui::stripeterminal_screen::card_reader_panel_xvfb_test

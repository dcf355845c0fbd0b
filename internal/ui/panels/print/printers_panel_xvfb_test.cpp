// The Printers screen in the real window, on an Xvfb server of this binary's
// own: two printers and the hosting banner in both themes, the online dot
// checked at the place a headless frame of the same size finds it, kept as
// pictures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/store/store.h"
#include "internal/testing/eventually.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/store_fixture.h"
#include "internal/ui/components/gallery.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/panels/print/printers_panel.h"

namespace viza::ui::print::printers_panel_xvfb_test {
namespace {

namespace fs = std::filesystem;
namespace vp = viza::print;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;

using PrintersPanelXvfbTest = viza::testing::StoreTest;

// For each theme the panel is painted in a real window, saved as a PNG and grabbed as pixels. A
// second panel over the same service and repo is then laid out headless at the same size. That
// headless frame says where the single green fill lies, and the grabbed pixel at that place must
// have the same colour.
TEST_F(PrintersPanelXvfbTest, PrintersAndHostingInEachTheme) {
  viza::testing::ScopedEnv motion{"BRISKO_VIZA_REDUCED_MOTION", "1"};
  const fs::path dir = dir_;
  const base::Context ctx = ctx_;
  viza::testing::LogCapture log;
  vp::PrinterRepo repo(*db_);
  vp::drivers::FakeDriver driver;
  vp::PrintService svc(driver, repo, nullptr, log.Logger(), 0ns);
  // One printer is "online" and the other is not, which the later check for exactly one green fill
  // depends on. The 62.5 mm width is there for the text check: the row is expected to read
  // 62×40mm.
  for (vp::Printer p : {vp::Printer{.Name = "Kitchen labels",
                       .Type = "both",
                       .LabelWidthMM = 62.5,
                       .LabelHeightMM = 40,
                       .DPI = 203,
                       .DefaultLayout = "column",
                       .Status = "online"},
                        vp::Printer{.Name = "Front receipts",
                        .Type = "receipt",
                        .DefaultLayout = "column",
                        .IsDefault = true,
                        .Status = "offline",
                        .LastError = "cover open"}}) {
    ASSERT_THAT(repo.Save(ctx, p), IsOk());
  }
  auto hosted = [] { return std::vector<HostedStationInfo>{{"Grill", "Kitchen labels"}}; };
  auto distributed = [] { return true; };
  const gui::Point size{1280, 900};

  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const gui::Theme th = components::KitThemeFor(XvfbApp().Shaper(), dark);
    // The window wants its paint callback before the panel exists, because the panel takes the
    // window as its frame. Until the pointer is set, the callback draws nothing.
    std::atomic<PrintersPanel*> shown{nullptr};
    gui::WindowOptions options;
    options.Title = "Printers";
    options.Size = {float(size.X), float(size.Y)};
    options.Background = th.Bg;
    auto window = gui::Window::New(
        XvfbApp(), options,
        [&](gui::Context& c) {
          if (PrintersPanel* p = shown.load()) p->Layout(c, th);
        },
        nullptr);
    auto panel = NewPrintersPanel(svc, repo, nullptr, *window, log.Logger());
    panel->SetHostedStations(hosted, distributed);
    shown = panel.get();
    window->Invalidate();
    auto pump = [&](const std::function<bool()>& pred) {
      return XvfbApp().ProcessEventsUntil(pred, 15s);
    };
    ASSERT_TRUE(pump([&] { return panel->printers().size() == 2 && window->Frames() > 2; }));
    // The printers may have landed after the last painted frame, so one more frame past this count
    // is awaited before the picture is taken.
    std::uint64_t seen = window->Frames();
    window->Invalidate();
    ASSERT_TRUE(pump([&] { return window->Frames() > seen; }));

    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    // An unset variable and an empty one both fall back to the test's own folder.
    const fs::path out = keep != nullptr && *keep != '\0' ? fs::path(keep) : dir;
    ASSERT_THAT(gui::testing::WriteWindowPNG(
                    *window, (out / (dark ? "printers-dark.png" : "printers-light.png")).string()),
                IsOk());
    auto shot = gui::testing::GrabWindow(*window);
    ASSERT_THAT(shot, IsOk());
    // Read while the window still exists; it turns headless coordinates into pixels of the grabbed
    // picture.
    const float ratio = window->PixelRatio();
    // With the pointer cleared first, later frames no longer lay the panel out. The panel is then
    // stopped before the window it was built on goes away.
    shown = nullptr;
    window->Invalidate();
    seen = window->Frames();
    pump([&] { return window->Frames() > seen; });
    panel->Stop();
    window.reset();
    // The predicate is never true, so this just handles events for the 20 ms given.
    XvfbApp().ProcessEventsUntil([] { return false; }, 20ms);

    // The same screen headless at the window's size: where the green dot is.
    gui::testing::FrameRunner fr(size);
    gui::QueuedFrame frame;
    auto headless = NewPrintersPanel(svc, repo, nullptr, frame, log.Logger());
    headless->SetHostedStations(hosted, distributed);
    Eventually(
        [&] {
          // The wait ends here without a layout, so the frame run after it is the one sure to show
          // both printers.
          if (headless->printers().size() == 2) return true;
          frame.Drain();
          fr.Frame([&](gui::Context& c) { return headless->Layout(c, th); });
          return false;
        },
        30s, 1ms);
    fr.Frame([&](gui::Context& c) { return headless->Layout(c, th); });
    EXPECT_FALSE(components::TextsOf(fr, "This till hosts: Grill (on Kitchen labels)").empty());
    EXPECT_FALSE(components::TextsOf(fr, "62×40mm  203 DPI").empty());
    auto dots = fr.FillsOf(gui::Rgb(0x10B981));
    ASSERT_EQ(dots.size(), 1u);
    // The centre of the dot, scaled to window pixels: edges at 100 and 110 with a ratio of 2 give
    // 105 * 2 = 210.
    const int x = int((dots[0].Bounds.Min.X + dots[0].Bounds.Max.X) / 2 * ratio);
    const int y = int((dots[0].Bounds.Min.Y + dots[0].Bounds.Max.Y) / 2 * ratio);
    const gui::Color got = gui::Rgba(shot->At(x, y));
    // Each channel may be off by 3, so a red of 0x10, which is 16, passes from 13 to 19.
    EXPECT_NEAR(got.R, 0x10, 3);
    EXPECT_NEAR(got.G, 0xB9, 3);
    EXPECT_NEAR(got.B, 0x81, 3);
    headless->Stop();
  }
}

}  // namespace
}  // namespace viza::ui::print::printers_panel_xvfb_test

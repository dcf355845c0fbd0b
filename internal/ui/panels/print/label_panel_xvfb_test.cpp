// The Print Label screen of a paired till in the real window, on an Xvfb
// server of this binary's own: a chosen product with its batches and the
// label options, in both themes, checked at a pixel that a headless frame of
// the same size locates, and kept as pictures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "internal/testing/eventually.h"
#include "internal/testing/scoped_env.h"
#include "internal/ui/components/gallery.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/panels/print/label_panel_fixture_test.h"

namespace viza::ui::print::label_panel_xvfb_test {
namespace {

namespace fs = std::filesystem;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;
using label_panel_fixture::LabelPanelTest;

class LabelPanelXvfbTest : public LabelPanelTest {
 protected:
  viza::testing::ScopedEnv motion_{"BRISKO_VIZA_REDUCED_MOTION", "1"};
};

TEST_F(LabelPanelXvfbTest, ChosenProductWithBatchesInEachTheme) {
  Exec(
      "INSERT INTO products (id, public_id, name, price, price_currency, category_name, "
      "label_description) VALUES ('1', 'p-1', 'Organic Honey 500g', '1250.00', 'USD', "
      "'Pantry', 'Raw and unfiltered')");
  Exec(
      "INSERT INTO batches (id, batch_number, batch_type, product_public_id, status, expiry_date) "
      "VALUES ('b3', 'B3', 'production', 'p-1', 'available', '2026-01-15'), "
      "('b1', 'B1', 'production', 'p-1', 'available', NULL)");
  ASSERT_THAT(cfg_->Set("print.batch_mode", "existing"), IsOk());
  MakeModule(true);
  auto product = module_->ProductSync().GetProduct(ctx_, "p-1");
  ASSERT_THAT(product, IsOk());
  ASSERT_TRUE(product->has_value());

  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const gui::Theme th = components::KitThemeFor(XvfbApp().Shaper(), dark);
    std::atomic<LabelPanel*> shown{nullptr};
    gui::WindowOptions options;
    options.Title = "Print Label";
    options.Size = {1400, 1000};
    options.Background = th.Bg;
    auto window = gui::Window::New(
        XvfbApp(), options,
        [&](gui::Context& ctx) {
          if (LabelPanel* p = shown.load()) p->Layout(ctx, th);
        },
        nullptr);
    auto panel = std::make_unique<LabelPanel>(spooler_.get(), *printers_, renderer_.get(),
                                              bus_.get(), *window, log_.Logger(), module_, cfg_,
                                              LabelPanelOptions{.Clock = &clock_});
    std::atomic<bool> chosen{false};
    window->Post([&, p = panel.get()] {
      p->selectProduct(**product);
      shown = p;
      chosen = true;
    });
    window->Invalidate();
    auto pump = [&](const std::function<bool()>& pred) {
      return XvfbApp().ProcessEventsUntil(pred, 15s);
    };
    ASSERT_TRUE(pump([&] { return chosen.load() && window->Frames() > 2; }));
    // Settled: the batches answered and the window drew them.
    ASSERT_TRUE(pump([&] { return panel->batchLoads() == 1; }));
    // Two frames, each asked for: the first takes up the batches' answer, the
    // second draws what it left. One request gives one frame.
    std::uint64_t seen = window->Frames();
    window->Invalidate();
    ASSERT_TRUE(pump([&] { return window->Frames() > seen; }));
    window->Invalidate();
    ASSERT_TRUE(pump([&] { return window->Frames() > seen + 1; }));

    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    const fs::path out = keep != nullptr && *keep != '\0' ? fs::path(keep) : dir_;
    ASSERT_THAT(gui::testing::WriteWindowPNG(
                    *window,
                    (out / (dark ? "label-catalog-dark.png" : "label-catalog-light.png")).string()),
                IsOk());
    auto shot = gui::testing::GrabWindow(*window);
    ASSERT_THAT(shot, IsOk());
    const float ratio = window->PixelRatio();
    const gui::Point size{int(window->Size().X), int(window->Size().Y)};

    shown = nullptr;
    window->Invalidate();
    seen = window->Frames();
    pump([&] { return window->Frames() > seen; });
    panel->Stop();
    window.reset();
    XvfbApp().ProcessEventsUntil([] { return false; }, 20ms);

    // The same screen, headless at the window's size, says where the filled
    // "Existing Batch" pill is and what colour fills it.
    gui::testing::FrameRunner fr(size);
    gui::QueuedFrame frame;
    LabelPanel headless(spooler_.get(), *printers_, nullptr, bus_.get(), frame, log_.Logger(),
                        module_, cfg_, LabelPanelOptions{.Clock = &clock_});
    headless.selectProduct(**product);
    Eventually(
        [&] {
          if (headless.batchLoads() != 0) return true;
          frame.Drain();
          fr.Frame([&](gui::Context& ctx) { return headless.Layout(ctx, th); });
          return false;
        },
        30s, 1ms);
    frame.Drain();
    fr.Frame([&](gui::Context& ctx) { return headless.Layout(ctx, th); });
    EXPECT_FALSE(components::TextsOf(fr, "B3 (exp: 2026-01-15)").empty());
    const gui::RectF pillText = components::TextBounds(fr, "Existing Batch");
    std::optional<gui::testing::FillRecord> pill;
    for (const auto& f : fr.Fills()) {
      if (f.Bounds.Min.X <= pillText.Min.X && f.Bounds.Max.X >= pillText.Max.X &&
          f.Bounds.Min.Y <= pillText.Min.Y && f.Bounds.Max.Y >= pillText.Max.Y &&
          f.Color.A == 255 && f.Color != th.Bg) {
        pill = f;
      }
    }
    ASSERT_TRUE(pill.has_value());
    // Between the pill's rounded end and its label.
    const int x = int((pillText.Min.X - 4) * ratio);
    const int y = int((pill->Bounds.Min.Y + pill->Bounds.Max.Y) / 2 * ratio);
    const gui::Color got = gui::Rgba(shot->At(x, y));
    EXPECT_NEAR(got.R, pill->Color.R, 3);
    EXPECT_NEAR(got.G, pill->Color.G, 3);
    EXPECT_NEAR(got.B, pill->Color.B, 3);
    headless.Stop();
  }
}

}  // namespace
}  // namespace viza::ui::print::label_panel_xvfb_test

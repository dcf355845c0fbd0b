// The Offline Orders screen in a real X window on this binary's own Xvfb
// server, in both themes: the list with a failed sale, then that sale's
// detail opened by a real click, checked at pixels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/testing/eventually.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/panels/checkout/offline_orders_panel.h"
#include "internal/ui/panels/checkout/void_screens_fixture_test.h"

namespace viza::ui::checkout::offline_orders_window_test {
namespace {

namespace fs = std::filesystem;
namespace c = components;
namespace off = ::viza::checkout::offline;
using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;

// The click helper is given this title along with the window options, so both must use the same
// string.
constexpr const char* kTitle = "Offline Orders";
// Shared by the real window and the headless frame below; a position found in one is only valid in
// the other while the sizes match.
constexpr gui::Point kSize{1200, 800};

// Blends col at the given alpha over an opaque bg, one channel at a time, dropping the fraction.
// At alpha 8 a channel of 255 under a colour channel of 0 gives 255 * 247 / 255 = 247.
gui::Color Over(gui::Color bg, gui::Color col, int alpha) {
  auto ch = [&](int b, int f) { return std::uint8_t((b * (255 - alpha) + f * alpha) / 255); };
  return gui::Color{ch(bg.R, col.R), ch(bg.G, col.G), ch(bg.B, col.B), 255};
}

// Samples every second pixel both ways, so the result is about a quarter of the matching area: a
// 1200 by 800 shot has 600 * 400 = 240000 samples. The tolerance of 2 per channel absorbs rounding
// in blended colours.
int CountNear(const base::Image& img, gui::Color col) {
  auto d = [](int a, int b) { return std::abs(a - b) <= 2; };
  int n = 0;
  for (int y = 0; y < img.height; y += 2) {
    for (int x = 0; x < img.width; x += 2) {
      const std::uint32_t px = img.At(x, y);
      // Red sits in the top byte, then green, then blue; the lowest byte is ignored.
      n += d(int(px >> 24 & 0xFF), col.R) && d(int(px >> 16 & 0xFF), col.G) &&
                   d(int(px >> 8 & 0xFF), col.B)
               ? 1
               : 0;
    }
  }
  return n;
}

class OfflineOrdersWindowTest : public VoidScreensFixture {
 protected:
  // A failed ASSERT leaves the test before its own close, so a window may still be here. It goes
  // before the base fixture tears down.
  void TearDown() override {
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
      // The count is read before Invalidate, so the wait ends only on a frame finished after this
      // point.
      const std::uint64_t frames = window_->Frames();
      window_->Invalidate();
      ASSERT_TRUE(Pump([&] { return window_->Frames() > frames; }));
    }
  }
  // Writes the PNG to VIZA_SCREENSHOT_DIR when that is set and not empty, otherwise to the test's
  // own directory. The pixels to check come from a separate grab, not from the file.
  base::Image Shot(const std::string& name) {
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    const fs::path dir = keep != nullptr && *keep != '\0' ? fs::path(keep) : dir_;
    EXPECT_THAT(gui::testing::WriteWindowPNG(*window_, (dir / (name + ".png")).string()), IsOk());
    auto shot = gui::testing::GrabWindow(*window_);
    EXPECT_THAT(shot, IsOk());
    return shot.ok() ? *shot : base::Image{};
  }
  // The options hold plain pointers to repo and wall, so both must outlive any panel built from
  // them.
  OfflineOrdersOptions Options(off::Repo& repo, const base::Clock& wall) {
    OfflineOrdersOptions o;
    o.Repo = &repo;
    o.Services = Services();
    o.Clock = &wall;
    o.Env = ExportEnv{"", (dir_ / "home").string(), (dir_ / "tmp").string()};
    return o;
  }

  std::shared_ptr<gui::Window> window_;
  // Run by the window callback on each frame. It captures locals of the current theme pass by
  // reference, so it must be cleared before they go.
  std::function<gui::Dimensions(gui::Context&)> scene_;
};

TEST_F(OfflineOrdersWindowTest, TheListWithAFailedSaleAndItsDetailInEachTheme) {
  Open();
  off::Repo repo(*db_);
  off::OfflineOrder failed{.IdempotencyKey = "key-f",
                           .LocalRef = "OFF-1A2B",
                           .StoreID = "s1",
                           .Payload =
                               R"({"cart_items":[{},{}],"payment":{"discount_amount":"0.50",)"
                               R"("payment_methods":[{"amount":"10.00"},{"amount":"2.50"}]}})"};
  ASSERT_THAT(repo.Enqueue(ctx_, failed), IsOk());
  // The ID is not set above and is read only after Enqueue, so the order of these two calls
  // matters.
  ASSERT_THAT(repo.MarkFailed(ctx_, failed.ID, "Product 12 is out of stock"), IsOk());
  off::OfflineOrder queued{.IdempotencyKey = "key-q",
                           .LocalRef = "OFF-3C4D",
                           .StoreID = "s1",
                           .Payload = R"({"payment":{"payment_methods":[{"amount":"7.25"}]}})"};
  ASSERT_THAT(repo.Enqueue(ctx_, queued), IsOk());
  // Set five minutes past the time of queueing and shared by the window's panel and its twin.
  base::FakeClock wall(base::Now() + 5min);

  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    BriskoTheme th = Theme(mode);
    const gui::Theme& theme = *th.Theme;
    window_ = gui::Window::New(
        XvfbApp(),
        gui::WindowOptions{
            .Title = kTitle, .Size = {float(kSize.X), float(kSize.Y)}, .Background = theme.Bg},
        [this](gui::Context& ctx) {
          // Raising the minimum to the maximum makes the scene fill the window; the twin's frame
          // does the same, which keeps the two layouts alike.
          gui::Context full = ctx;
          full.Constraints.Min = full.Constraints.Max;
          if (scene_) scene_(full);
        },
        nullptr);
    OfflineOrdersPanel panel(nullptr, window_.get(), log_.Logger(), Options(repo, wall));
    panel.Refresh();
    // The list is read on a task; the screenshot waits for its answer.
    ASSERT_TRUE(Pump([&] { return !panel.working() && !panel.rows().empty(); }));
    Show([&](gui::Context& ctx) { return panel.Layout(ctx, theme); });
    base::Image shot = Shot(std::string("offline-orders-list-") + mode);
    // The limit counts samples, so 3000 stands for roughly 12000 tinted pixels.
    EXPECT_GT(CountNear(shot, Over(theme.Bg, c::Danger, 8)), 3000) << "the failed sale's tint";
    EXPECT_GT(CountNear(shot, c::Danger), 20) << "the failed total and status";
    EXPECT_GT(CountNear(shot, c::Accent), 20) << "the waiting total";

    // The row, where a headless twin lays it out.
    gui::QueuedFrame twinFrame;
    // The twin reads the same repo with the same options but has no window; it serves only to find
    // where the row's text lands.
    OfflineOrdersPanel twin(nullptr, &twinFrame, log_.Logger(), Options(repo, wall));
    twin.Refresh();
    // No window loop runs the twin's queued work, so each poll drains it by hand.
    ASSERT_TRUE(::viza::testing::Eventually([&] {
      twinFrame.Drain();
      return !twin.working();
    }));
    gui::testing::FrameRunner fr(kSize);
    fr.Frame([&](gui::Context& ctx) {
      gui::Context full = ctx;
      full.Constraints.Min = full.Constraints.Max;
      return twin.Layout(full, theme);
    });
    auto row = TextOf(fr, "OFF-1A2B");
    ASSERT_TRUE(row.has_value());
    // Clicks the middle of the text's bounds, in the coordinates of the equally sized twin frame.
    ASSERT_THAT(gui::testing::Click(gui::testing::XvfbServer().Display(), kTitle,
                                    int((row->Bounds.Min.X + row->Bounds.Max.X) / 2),
                                    int((row->Bounds.Min.Y + row->Bounds.Max.Y) / 2)),
                IsOk());
    // The click arrives as an X event, so events must be pumped until the panel has taken it.
    ASSERT_TRUE(Pump([&] { return !panel.selectedID().empty(); }));
    Show(scene_);
    shot = Shot(std::string("offline-orders-detail-") + mode);
    // The same tint had to exceed 3000 samples while the list was showing.
    EXPECT_LT(CountNear(shot, Over(theme.Bg, c::Danger, 8)), 500) << "no list under the detail";
    EXPECT_GT(CountNear(shot, c::Danger), 200) << "the status, the void button and the error";

    // The scene refers to this pass's panel and theme, so it is dropped before they are destroyed;
    // the callback then draws nothing.
    scene_ = nullptr;
    window_->Close();
    // Closing completes while events are processed. Waiting here keeps the old window from sharing
    // its title with the next theme's.
    ASSERT_TRUE(Pump([&] { return !window_->IsOpen(); }));
    window_.reset();
  }
}

}  // namespace
}  // namespace viza::ui::checkout::offline_orders_window_test

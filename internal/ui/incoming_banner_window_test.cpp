// The incoming-orders banner in the real window on this binary's Xvfb
// server, overdue and only acknowledging, in both themes, checked at pixels
// a headless frame of the same size locates.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "internal/base/matchers.h"
#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/incoming_banner.h"

namespace viza::ui::incoming_banner_window_test {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;

// A whole multiple of 1.1 s of Unix time: the pulse is 0 here.
const base::Time kT0 = base::Time(std::chrono::seconds(1'771'000'000));

class StillClock final : public base::Clock {
 public:
  base::Time Now() const override { return kT0; }
};

class ListTracker final : public IncomingOrderTracker {
 public:
  explicit ListTracker(std::vector<IncomingOrderEntry> es) : entries_(std::move(es)) {}
  std::vector<IncomingOrderEntry> Entries() const override { return entries_; }
  void Remove(std::string_view) override {}

 private:
  std::vector<IncomingOrderEntry> entries_;
};

class ListSource final : public IncomingOrderSource {
 public:
  explicit ListSource(std::vector<IncomingOrderEntry> es)
      : tracker_(std::make_shared<ListTracker>(std::move(es))) {}
  std::shared_ptr<IncomingOrderService> Service() override { return nullptr; }
  base::Result<std::string> StoreID(const base::Context&) override { return std::string("7"); }
  std::shared_ptr<IncomingOrderTracker> Tracker() override { return tracker_; }

 private:
  std::shared_ptr<ListTracker> tracker_;
};

IncomingOrderEntry Entry(std::string id, int waitedSec, bool unresolved) {
  IncomingOrderEntry e;
  e.ID = id;
  e.Reference = "R-" + id;
  e.Channel = "chowdeck";
  e.CustomerName = "Ada Obi";
  e.ItemCount = 2;
  e.Total.text = "12500.50";
  e.Currency = "NGN";
  e.CreatedAt = base::FormatRFC3339(kT0 - std::chrono::seconds(waitedSec));
  e.Capabilities.IsUnresolved = unresolved;
  e.Capabilities.CanAccept = unresolved;
  e.Capabilities.CanAcknowledge = !unresolved;
  return e;
}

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

TEST(IncomingBannerWindowTest, OverdueAndAcknowledgeOnlyInEachTheme) {
  struct Case {
    const char* name;
    bool dark;
    bool overdue;
  } cases[] = {
      {"overdue light", false, true},
      {"overdue dark", true, true},
      {"acknowledge light", false, false},
      {"acknowledge dark", true, false},
  };
  StillClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const gui::Theme th = components::KitThemeFor(XvfbApp().Shaper(), c.dark);
    const components::Palette p = components::PaletteFor(th);
    std::vector<IncomingOrderEntry> entries;
    if (c.overdue) entries.push_back(Entry("1", 400, true));
    entries.push_back(Entry("2", 30, false));
    entries.push_back(Entry("3", 20, false));
    auto source = std::make_shared<ListSource>(entries);
    auto banner =
        NewIncomingBanner(source, nullptr, nullptr, base::Logger(), {.WallClock = &clock});

    gui::WindowOptions options;
    options.Title = "Incoming banner";
    options.Size = {1100, 500};
    options.Background = th.Bg;
    auto window = gui::Window::New(
        XvfbApp(), options, [&](gui::Context& ctx) { banner->Layout(ctx, th); }, nullptr);
    ASSERT_TRUE(XvfbApp().ProcessEventsUntil([&] { return window->Frames() > 0; }, 10s));
    const std::uint64_t first = window->Frames();
    XvfbApp().ProcessEventsUntil([&] { return window->Frames() > first + 1; }, 2s);
    auto shot = gui::testing::GrabWindow(*window);
    ASSERT_THAT(shot, IsOk());
    const float ratio = window->PixelRatio();

    // The same frame headless, to find the landmarks.
    auto probe = NewIncomingBanner(source, nullptr, nullptr, base::Logger(), {.WallClock = &clock});
    gui::testing::FrameRunner fr({shot->width, shot->height}, {ratio, ratio});
    gui::Dimensions size;
    fr.Frame([&](gui::Context& ctx) {
      size = probe->Layout(ctx, th);
      return gui::Dimensions{ctx.Constraints.Max, 0};
    });
    ASSERT_GT(size.Size.Y, 0);

    const gui::Color accent = c.overdue ? components::Danger : kBannerAckAccent;
    const int stripe = int(std::lround((c.overdue ? 10 : 4) * ratio));
    EXPECT_EQ(shot->At(stripe / 2, size.Size.Y / 2), Hex(accent)) << "the accent stripe";
    gui::Color fill;
    if (!c.dark) {
      fill = Over(components::MulAlpha(accent, c.overdue ? 36 : 34), th.Bg);
    } else {
      fill = c.overdue ? blend(p.SurfaceElevated, accent, 0.1) : p.SurfaceElevated;
    }
    ExpectNear(shot->At(stripe + int(4 * ratio), size.Size.Y - int(2 * ratio)), fill,
               "the banner's fill");
    EXPECT_EQ(shot->At(shot->width / 2, size.Size.Y + int(20 * ratio)), Hex(th.Bg))
        << "the window below";

    // The channel badge's orange pill on the first row.
    auto badges = fr.FillsOf(gui::Rgb(0xF97316));
    ASSERT_FALSE(badges.empty());
    const auto& b = badges[0].Bounds;
    ExpectNear(shot->At(int(b.Min.X + 3 * ratio), int((b.Min.Y + b.Max.Y) / 2)), gui::Rgb(0xF97316),
               "the badge");

    window.reset();
    XvfbApp().ProcessEventsUntil([] { return false; }, 20ms);
  }
}

}  // namespace
}  // namespace viza::ui::incoming_banner_window_test

// The incoming-orders banner with three rows and the "+2 more" line: one
// frame laid out and recorded; and the tray's badge icon served from its
// cache.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/incoming_banner.h"
#include "internal/ui/tray_badge.h"

namespace {

namespace gui = viza::ui::gui;
namespace kit = viza::ui::components;
using namespace viza;

// Hands back whatever the benchmark put into entries and ignores Remove, so the same rows come up
// in each frame. Entries returns a copy of the vector, and its caller pays for that copy on each
// call.
class ListTracker final : public ui::IncomingOrderTracker {
 public:
  std::vector<ui::IncomingOrderEntry> entries;
  std::vector<ui::IncomingOrderEntry> Entries() const override { return entries; }
  void Remove(std::string_view) override {}
};

class Source final : public ui::IncomingOrderSource {
 public:
  std::shared_ptr<ListTracker> tracker = std::make_shared<ListTracker>();
  std::shared_ptr<ui::IncomingOrderService> Service() override { return nullptr; }
  base::Result<std::string> StoreID(const base::Context&) override { return std::string("7"); }
  std::shared_ptr<ui::IncomingOrderTracker> Tracker() override { return tracker; }
};

void BM_IncomingBannerFrameThreeRows(benchmark::State& state) {
  const kit::Theme th = kit::KitThemeFor(gui::testing::EmbeddedShaper(), state.range(0) != 0);
  auto source = std::make_shared<Source>();
  for (int i = 0; i < 5; ++i) {
    ui::IncomingOrderEntry e;
    e.ID = "e" + std::to_string(i);
    e.Reference = "R-100" + std::to_string(i);
    e.Channel = i % 2 ? "chowdeck" : "marketplace";
    e.CustomerName = "Ada Obi";
    e.ItemCount = 3;
    e.Total.text = "12500.50";
    e.Currency = "NGN";
    // Ages run from 400 seconds for e0 down to 160 for e4, counted back from the present so that
    // they stay the same on whatever day this runs.
    e.CreatedAt = base::FormatRFC3339(base::Now() - std::chrono::seconds(400 - 60 * i));
    // e0 alone is unresolved and acceptable; e1 to e4 can be acknowledged instead, so the entries
    // carry both kinds of capability.
    e.Capabilities.IsUnresolved = i == 0;
    e.Capabilities.CanAccept = i == 0;
    e.Capabilities.CanAcknowledge = i != 0;
    source->tracker->entries.push_back(e);
  }
  auto banner = ui::NewIncomingBanner(source, nullptr, nullptr, base::Logger());
  gui::testing::FrameRunner fr({1280, 800});
  auto frame = [&](gui::Context& ctx) {
    banner->Layout(ctx, th);
    return gui::Dimensions{ctx.Constraints.Max, 0};
  };
  // Drawn once untimed, so that work done on first use stays out of the loop's figures.
  fr.Frame(frame);
  for (auto _ : state) {
    // Time moves 60 ms between frames, so the loop does not redraw one frozen moment.
    fr.Advance(std::chrono::milliseconds(60));
    benchmark::DoNotOptimize(fr.Frame(frame));
  }
}
BENCHMARK(BM_IncomingBannerFrameThreeRows)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_TrayBadgeCached(benchmark::State& state) {
  // This call fills the cache for a count of 7; the loop asks for the same count, so it times
  // hits.
  benchmark::DoNotOptimize(ui::TrayIconWithBadge(7));
  for (auto _ : state) benchmark::DoNotOptimize(ui::TrayIconWithBadge(7));
}
BENCHMARK(BM_TrayBadgeCached)->Unit(benchmark::kNanosecond);

}  // namespace

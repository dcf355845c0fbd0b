// The incoming orders list body: 25 order cards (a full page) laid out and
// recorded in one scrolling list, as each frame of the screen draws them.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/incoming_orders/order_card.h"

namespace {

namespace gui = viza::ui::gui;
namespace kit = viza::ui::components;
using namespace viza;

void BM_IncomingOrdersListFrame25Cards(benchmark::State& state) {
  const kit::Theme th = kit::KitThemeFor(gui::testing::EmbeddedShaper(), state.range(0) != 0);
  const base::Time now = base::Now();
  std::vector<incoming_orders::IncomingOrderEntry> rows;
  for (int i = 0; i < 25; ++i) {
    incoming_orders::IncomingOrderEntry e;
    e.ID = "e" + std::to_string(i);
    e.Reference = "R-10" + std::to_string(i);
    e.Channel = i % 3 ? "chowdeck" : "chat";
    e.Status = i % 2 ? "pending_acceptance" : "accepted";
    e.CustomerName = "Ada Obi";
    e.TimeSincePlaced = std::to_string(i) + " min ago";
    e.CreatedAt = base::FormatRFC3339(now - std::chrono::minutes(i));
    e.ItemCount = i % 4;
    e.Total.text = "12500.50";
    e.Currency = "NGN";
    e.Capabilities.IsUnresolved = i % 2 != 0;
    e.Capabilities.CanAccept = i % 2 != 0;
    e.Capabilities.CanAcknowledge = i % 2 == 0;
    if (i % 3 == 0) e.ThreadRef = incoming_orders::ThreadRef{std::to_string(100 + i), i};
    rows.push_back(e);
  }
  std::deque<gui::Clickable> cards(rows.size()), badges(rows.size());
  gui::List list;
  // Tall enough that every card shows.
  gui::testing::FrameRunner fr({1280, 4000});
  auto frame = [&](gui::Context& ctx) {
    auto card = [&](gui::Context& c, int i) {
      return gui::Inset{0, 0, 10, 0}.Layout(c, [&](gui::Context& x) {
        return ui::incoming_screen::layoutOrderCard(
            x, th, cards[std::size_t(i)], badges[std::size_t(i)], rows[std::size_t(i)], now);
      });
    };
    return list.Layout(ctx, int(rows.size()), card);
  };
  fr.Frame(frame);
  if (list.Position.Count != 25) state.SkipWithError("not every card showed");
  for (auto _ : state) benchmark::DoNotOptimize(fr.Frame(frame));
}
BENCHMARK(BM_IncomingOrdersListFrame25Cards)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

// The incoming orders list body: 25 order cards (a full page) laid out and
// recorded in one scrolling list, as each frame of the screen draws them;
// one frame of an open order with 60 lines and 30 timeline events; one frame
// of the meal-plan customer view with 20 walk-in selections, 10 meals on the
// pass and 3 unconfirmed actions; and a plan time in its zone.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/incoming_orders/detail_view.h"
#include "internal/ui/panels/incoming_orders/order_card.h"
#include "internal/ui/panels/incoming_orders/scheduled_text.h"
#include "internal/ui/panels/incoming_orders/scheduled_view.h"

namespace {

namespace gui = viza::ui::gui;
namespace kit = viza::ui::components;
using namespace viza;

// The argument, 0 or 1, picks the theme, so each case is timed once per theme. The rows are varied
// by index to mix card shapes within the one list.
void BM_IncomingOrdersListFrame25Cards(benchmark::State& state) {
  const kit::Theme th = kit::KitThemeFor(gui::testing::EmbeddedShaper(), state.range(0) != 0);
  const base::Time now = base::Now();
  std::vector<incoming_orders::IncomingOrderEntry> rows;
  for (int i = 0; i < 25; ++i) {
    incoming_orders::IncomingOrderEntry e;
    e.ID = "e" + std::to_string(i);
    e.Reference = "R-10" + std::to_string(i);
    e.Channel = i % 3 ? "chowdeck" : "chat";
    // Parity decides the kind of card: odd rows are pending, unresolved and acceptable, even rows
    // are accepted and can be acknowledged. The three capability lines below must keep to the same
    // parity, or a card would contradict its status.
    e.Status = i % 2 ? "pending_acceptance" : "accepted";
    e.CustomerName = "Ada Obi";
    e.TimeSincePlaced = std::to_string(i) + " min ago";
    e.CreatedAt = base::FormatRFC3339(now - std::chrono::minutes(i));
    // Cycles through 0, 1, 2 and 3, so orders with no item count are drawn too.
    e.ItemCount = i % 4;
    e.Total.text = "12500.50";
    e.Currency = "NGN";
    e.Capabilities.IsUnresolved = i % 2 != 0;
    e.Capabilities.CanAccept = i % 2 != 0;
    e.Capabilities.CanAcknowledge = i % 2 == 0;
    // Rows 0, 3, 6 and so on are the chat rows, and those alone get a thread; row 3, for example,
    // gets "103" and 3.
    if (i % 3 == 0) e.ThreadRef = incoming_orders::ThreadRef{std::to_string(100 + i), i};
    rows.push_back(e);
  }
  // Click state lives outside the frame function because it has to outlast a single frame. Index i
  // ties a row to its card and its badge, so both deques are as long as rows.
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
  // The untimed frame also proves the set-up: with fewer than 25 cards laid out, the figures would
  // describe a shorter list. After SkipWithError the timed loop does not run.
  if (list.Position.Count != 25) state.SkipWithError("not every card showed");
  for (auto _ : state) benchmark::DoNotOptimize(fr.Frame(frame));
}
BENCHMARK(BM_IncomingOrdersListFrame25Cards)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_IncomingOrderDetailFrame(benchmark::State& state) {
  const kit::Theme th = kit::KitThemeFor(gui::testing::EmbeddedShaper(), state.range(0) != 0);
  auto d = std::make_shared<incoming_orders::IncomingOrderDetail>();
  d->ID = "e1";
  d->Reference = "R-1001";
  d->Channel = "marketplace";
  d->Status = "accepted";
  d->CustomerName = "Ada Obi";
  d->CustomerPhone.text = "+2348012345678";
  d->Currency = "NGN";
  d->Total.text = "125000.50";
  d->TimeSincePlaced = "12 min ago";
  d->Capabilities.CanAcknowledge = true;
  d->FulfillmentMethod.text = "delivery";
  for (int i = 0; i < 60; ++i) {
    incoming_orders::LineItem l;
    l.Name = "Jollof rice with plantain " + std::to_string(i);
    // Quantities cycle through 1, 2 and 3 and are decoded from raw text. Line totals climb from
    // 1500 to 2090, so neighbouring lines differ.
    l.Quantity = incoming_orders::FlexQty::DecodeRaw(std::to_string(1 + i % 3));
    l.LineTotal.text = std::to_string(1500 + i * 10);
    d->Items.push_back(l);
  }
  d->AvailableFulfillmentActions = {{"mark_processing", ""}, {"mark_packed", ""}};
  // The parse result is dereferenced at once, so this text has to stay valid JSON. The notes carry
  // markup for the view to convert, and the fee amounts mix quoted numbers with a bare one.
  d->ChannelDetail = *base::ParseJSONValue(
      R"({"notes": "<p>Ring <b>twice</b></p>", "linked_order_id": "so-12345678",)"
      R"( "fee_breakdown": {"commission_rate": "12.5", "commission_amount": "15000",)"
      R"( "estimated_net_payout": 110000}})");
  // The snapshot is filled by hand in place of a fetch, with entryID equal to the ID of the detail
  // it holds.
  ui::incoming_screen::detailState snap;
  snap.open = true;
  snap.entryID = "e1";
  snap.detail = d;
  for (int i = 0; i < 30; ++i) {
    incoming_orders::TimelineEvent e;
    // Each fifth event is a rejection (i = 4, 9 and so on up to 29), which makes 6 of the 30; the
    // others are added notes.
    e.EventType = i % 5 == 4 ? "order.rejected" : "order.note_added";
    e.CreatedAt = "2026-03-01T10:00:00Z";
    e.CreatedBy = *base::ParseJSONValue(R"({"name": "Sam"})");
    snap.timeline.push_back(e);
  }
  ui::incoming_screen::detailView view;
  view.ShowFees = [] { return true; };
  // Tall enough that the whole body shows.
  gui::testing::FrameRunner fr({1400, 4000});
  auto frame = [&](gui::Context& ctx) { return view.layoutDetail(ctx, th, snap); };
  fr.Frame(frame);
  // The count is read after the first frame, so the conversion of the notes is already done when
  // timing starts. Any count but 1 stops the run, since the frames would then not be the ones
  // meant to be measured.
  if (view.notesConversions() != 1) state.SkipWithError("notes were not converted once");
  for (auto _ : state) benchmark::DoNotOptimize(fr.Frame(frame));
}
BENCHMARK(BM_IncomingOrderDetailFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MealPlanCustomerFrame(benchmark::State& state) {
  const kit::Theme th = kit::KitThemeFor(gui::testing::EmbeddedShaper(), state.range(0) != 0);
  // Declared before the panel, which keeps a pointer to it: locals are destroyed in reverse order,
  // so the queue outlives the panel.
  gui::QueuedFrame queued;
  ui::incoming_screen::scheduledPanel s({.frame = &queued});
  // Opened before the state is filled in, so nothing this call sets can replace the values
  // assigned further down.
  s.openScheduled();
  incoming_orders::PlanResolution r;
  r.ResolutionToken = "tok";
  r.Timezone = "Africa/Lagos";
  r.Customer = {1, "Ada Obi", "+234 801 234 4567"};
  r.Subscription = incoming_orders::PlanSubscription{.ID = "sub-1", .AvailableUnits = 4};
  r.AllowedActions = {"walk_in"};
  // The ten meals share one window, 11:00 to 12:00 UTC, which is 12:00 to 13:00 in Lagos; each
  // therefore needs its times turned into the plan's zone.
  for (int i = 0; i < 10; ++i) {
    incoming_orders::PlanOccurrence o;
    o.ID = "occ-" + std::to_string(i);
    o.ExecutionStatus = "unreleased";
    o.AllowedActions = {"check_in", "release"};
    o.FulfillmentStartAt = "2026-05-07T11:00:00Z";
    o.FulfillmentEndAt = "2026-05-07T12:00:00Z";
    o.Timezone = "Africa/Lagos";
    o.Items.push_back({.Quantity = "1.000", .Unit = "plate", .Name = "Jollof rice"});
    r.EligibleOccurrences.push_back(o);
  }
  // The current meal is a copy of the first eligible one, and the panel is given its own copy
  // below. A later change to the list would not reach either.
  r.Occurrence = r.EligibleOccurrences[0];
  for (int i = 0; i < 20; ++i) {
    r.EligibleSelections.push_back({.Quantity = "1.000",
                                    .Unit = "bowl",
                                    .Name = "Dish " + std::to_string(i),
                                    .AllergenInformationStatus = "provided",
                                    .SelectionID = "sel-" + std::to_string(i),
                                    .MenuVersionID = "menu-1",
                                    .Available = true});
  }
  // One channel has an estimated ready time and the other has none, so both forms are present.
  r.FulfillmentChannels = {{.ID = 1, .Name = "Counter", .EstimatedReadyAt = "2026-05-07T11:30:00Z"},
                           {.ID = 2, .Name = "Window"}};
  s.resolution = r;
  s.occurrence = r.Occurrence;
  s.channel = 0;
  // The index goes into both path and label, which keeps the three waiting requests distinct.
  for (int i = 0; i < 3; ++i) {
    incoming_orders::ScheduledRequest p;
    p.Path = "/v1/api/plans/7/occurrences/occ-p" + std::to_string(i) + "/actions/release/";
    p.Label = "Send to kitchen \u00b7 Customer " + std::to_string(i);
    s.pending.push_back(p);
  }
  // Tall enough that every row shows.
  gui::testing::FrameRunner fr({1400, 4000});
  auto frame = [&](gui::Context& ctx) { return ui::incoming_screen::layoutScheduled(s, ctx, th); };
  fr.Frame(frame);
  // Checked after the first layout: 20 selection buttons and 3 retry buttons mean that each
  // selection and each unconfirmed action got its row.
  if (s.selectionBtns.size() != 20 || s.retryBtns.size() != 3) {
    state.SkipWithError("not every row was drawn");
  }
  for (auto _ : state) benchmark::DoNotOptimize(fr.Frame(frame));
}
BENCHMARK(BM_MealPlanCustomerFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MealPlanTime(benchmark::State& state) {
  // The same conversion is made once untimed, so that any work needed on first use of the zone is
  // left out. Lagos is an hour ahead of UTC, so the time converted is noon there.
  benchmark::DoNotOptimize(ui::incoming_screen::planTime("2026-05-07T11:00:00Z", "Africa/Lagos"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ui::incoming_screen::planTime("2026-05-07T11:00:00Z", "Africa/Lagos"));
  }
}
BENCHMARK(BM_MealPlanTime)->Unit(benchmark::kNanosecond);

}  // namespace

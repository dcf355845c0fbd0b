// The cancellations strip and centre. Budgets: summariseVoids (run every
// frame of the sell screen) over 500 records and 100 waiting cancels under
// 200 µs; a frame of the open centre with 60 rows under 3 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/modules/checkout/voids/inbox.h"
#include "internal/modules/checkout/voids/record.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/void_center.h"

namespace {

using namespace viza;
namespace v = checkout::voids;
using namespace std::chrono_literals;

// Times the summary of cancelled sales and a frame of the open cancellations centre, on made-up
// data. Records and Waiting derive each field from the index, and ages are measured from this
// fixed instant, 490,560 hours after the zero of base::Time, so runs see the same input. For the
// frame, FixedRecords and FixedInbox hand that data to the centre in place of live sources.
const base::Time kNow = base::Time{} + std::chrono::hours(24 * 365 * 56);

// A spread of this till's records: settled, waiting, owing, rejected.
std::vector<v::SharedRecord> Records(int n) {
  std::vector<v::SharedRecord> out;
  for (int i = 0; i < n; ++i) {
    v::VoidRecord r;
    r.ClientRequestID = fmt::format("crid-{:04}", i);
    r.VoidID = fmt::format("v{}", i);
    r.Kind = i % 7 == 0 ? "tab" : "order";
    r.OrderNumber = fmt::format("ORD-{:04}", i);
    r.Phase = "synced";
    r.ReasonCode = "wrong_items";
    r.Target.Currency = "NGN";
    r.Target.Payments = {{"1", "cash", "Cash", "20.00", true}};
    // Each record is 7 seconds older than the one before, so the list runs newest first; number
    // 499 is 3,493 seconds old, about 58 minutes.
    r.UpdatedAt = kNow - std::chrono::seconds(i * 7);
    // Wire has to be given a value before the lines below write through it.
    r.Wire.emplace();
    r.Wire->ID = r.VoidID;
    // Of 500 records, 100 are pending, 100 rejected, 100 completed with a cash refund still
    // required, and 200 completed with none.
    switch (i % 5) {
      case 0:
        r.Status = "pending_approval";
        break;
      case 1:
        r.Status = "rejected";
        break;
      case 2:
        r.Status = "completed";
        r.Wire->TillRefunds = {{"1", "cash", "20.00", "NGN", "required", "", "", ""}};
        break;
      default:
        r.Status = "completed";
        break;
    }
    // Copied after the switch, so that the record and its wire form agree on the status.
    r.Wire->Status = r.Status;
    out.push_back(std::make_shared<const v::VoidRecord>(std::move(r)));
  }
  return out;
}

std::vector<v::StoreVoid> Waiting(int n) {
  std::vector<v::StoreVoid> out;
  for (int i = 0; i < n; ++i) {
    v::StoreVoid s;
    s.ID = fmt::format("w{}", i);
    s.Status = "pending_approval";
    s.Subject = fmt::format("Order W-{}", i);
    s.Total = "12.50";
    s.Currency = "NGN";
    s.ReasonCode = i % 2 ? "other" : "duplicate_sale";
    s.ReasonNote = "rang twice";
    s.CreatedAt = "2026-12-10T11:50:00Z";
    s.RequestedBy = v::VoidPerson{"3", "Bo"};
    s.DeviceName = "Bar till";
    s.Items = {{"Suya", "2"}, {"Zobo", "1"}, {"Rice", "1.500"}, {"Beans", "3"}, {"Oil", "1"}};
    // Of 20 cancels, 7 can be approved, 7 withdrawn and 6 neither, so rows of each sort occur.
    s.CanApprove = i % 3 == 0;
    s.CanWithdraw = i % 3 == 1;
    out.push_back(std::move(s));
  }
  return out;
}

void BM_SummariseVoids(benchmark::State& state) {
  const auto records = Records(500);
  const auto waiting = Waiting(100);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ui::checkout::summariseVoids(records, waiting, kNow));
  }
}
BENCHMARK(BM_SummariseVoids)->Unit(benchmark::kMicrosecond);

// Hands out the same shared list on each call, without copying the records.
class FixedRecords final : public ui::checkout::voidSource {
 public:
  explicit FixedRecords(std::vector<v::SharedRecord> r)
      : r_(std::make_shared<const std::vector<v::SharedRecord>>(std::move(r))) {}
  v::SharedRecords Records() override { return r_; }

 private:
  v::SharedRecords r_;
};

// Waiting returns a fresh copy of the list, so a frame that asks for it also pays for that copy.
class FixedInbox final : public ui::checkout::voidInboxSource {
 public:
  explicit FixedInbox(std::vector<v::StoreVoid> w) : w_(std::move(w)) {}
  std::string LastError() override { return {}; }
  std::vector<v::StoreVoid> Waiting() override { return w_; }

 private:
  std::vector<v::StoreVoid> w_;
};

// 20 waiting cancels and 40 records of this till: 60 rows and three
// section headers, of which the list lays out the visible ones.
void BM_CentreFrame60Rows(benchmark::State& state) {
  ui::gui::testing::EnsureGuiApplication();
  auto th = ui::NewBriskoTheme("light").value();
  FixedRecords records(Records(40));
  FixedInbox inbox(Waiting(20));
  ui::gui::QueuedFrame frame;
  // The cards and the centre are given pointers to the frame and the sources, which are declared
  // first and so outlive them.
  ui::checkout::voidAttention cards({}, &frame, base::Logger(), {}, &records);
  ui::checkout::voidCenter center({}, &frame, base::Logger(), cards,
                                  {.Records = &records, .Inbox = &inbox});
  center.Open();
  ui::gui::testing::FrameRunner fr({1600, 1000});
  auto layout = [&](ui::gui::Context& ctx) { return center.Layout(ctx, *th.Theme); };
  // One frame runs before the loop, which keeps first-time layout work out of the figure.
  fr.Frame(layout);
  for (auto _ : state) {
    fr.Advance(16ms);
    benchmark::DoNotOptimize(fr.Frame(layout));
  }
}
BENCHMARK(BM_CentreFrame60Rows)->Unit(benchmark::kMillisecond);

}  // namespace

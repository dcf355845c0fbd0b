// The duties screen's per-frame work over a large roster: the cards' rows,
// the banner's decision and the choice of the next timed redraw over 200
// duties; one frame of the page with 50 cards; and a Tick with nothing due,
// which runs twice a frame and must allocate nothing (its allocations are
// counted first and reported as allocs_per_tick, an error when not zero).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/counting_new.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/auth/state.h"
#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/duties/panel.h"

namespace {

namespace gui = viza::ui::gui;
namespace kit = viza::ui::components;
namespace duties = viza::ui::duties;
using namespace viza;
using namespace std::chrono_literals;

// The screen reads the system clock while it draws: the roster is taken now.
const base::Time kNow =
    std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());

// A roster of n current duties (a third of them the viewer's, some
// repeated in the past list with a higher revision) and n / 4 past ones.
connect::DutySnapshot Roster(int n) {
  connect::DutySnapshot s;
  s.AsOf = kNow;
  s.Timezone = "Africa/Lagos";
  s.NextChangeAt = kNow + 2h;
  static const char* kinds[] = {"department_supervisor", "shift_supervisor", "manager_on_duty"};
  for (int i = 0; i < n; ++i) {
    connect::DutyAssignment d;
    d.ID = "duty-" + std::to_string(i);
    d.Kind = kinds[i % 3];
    d.UserID = i % 3 == 0 ? "u1" : "u" + std::to_string(i);
    d.TeamMemberID = "tm-" + std::to_string(i);
    d.Name = "Holder " + std::to_string(i);
    d.StartsAt = kNow - 1h + std::chrono::minutes(i % 90);
    d.EndsAt = kNow + 6h + std::chrono::minutes(i);
    d.Source = "manual";
    d.Reason = "Rota";
    d.Status = "active";
    d.Capabilities = {"stock_count.initiate"};
    d.Revision = 1;
    s.Duties.push_back(d);
    if (i % 4 == 0) {
      d.Revision = 2;
      d.Status = i % 8 == 0 ? "ended" : "active";
      s.RecentDuties.push_back(d);
    }
  }
  return s;
}

struct Screen {
  std::shared_ptr<auth::AuthState> state = auth::NewAuthState();
  gui::QueuedFrame frame;
  std::shared_ptr<duties::Panel> panel;

  explicit Screen(int n) {
    // A real session token's length, so a copy of it would allocate.
    state->SetSession(std::string(64, 't'), auth::UserInfo{.ID = "u1"},
                      auth::StoreInfo{.ID = "42"});
    panel = duties::NewPanel(auth::NewModule(state, nullptr, nullptr), nullptr, frame);
    panel->TickAt(kNow);
    duties::result r;
    r.scope = panel->Scope();
    r.serial = panel->Serial();
    r.kind = duties::kKindLoad;
    r.snapshot = Roster(n);
    panel->apply(std::move(r));
    panel->TickAt(kNow);
  }
  ~Screen() { panel->Close(); }
};

void BM_DutiesRowsNoticeAndRedraw200(benchmark::State& state) {
  Screen s(200);
  const connect::DutySnapshot roster = Roster(200);
  // The past entries with a higher revision replace 50 current ones; the
  // viewer's own of those stay.
  if (s.panel->rows().size() < 150) state.SkipWithError("rows missing");
  int i = 0;
  for (auto _ : state) {
    // A new snapshot (not timed): the rows and the banner are decided afresh.
    state.PauseTiming();
    duties::result r{.scope = s.panel->Scope(),
                     .serial = s.panel->Serial(),
                     .kind = duties::kKindLoad,
                     .snapshot = roster};
    s.panel->apply(std::move(r));
    state.ResumeTiming();
    const base::Time now = kNow + (i++ % 2 == 0 ? 10min : 20min) + 30s;
    benchmark::DoNotOptimize(s.panel->rows().size());
    s.panel->updateNotice(now);
    benchmark::DoNotOptimize(s.panel->nextRedraw(now));
  }
}
BENCHMARK(BM_DutiesRowsNoticeAndRedraw200)->Unit(benchmark::kMicrosecond);

void BM_DutiesTickNothingDue(benchmark::State& state) {
  Screen s(200);
  const base::Time now = kNow + 1s;
  s.panel->TickAt(now);
  constexpr int kCounted = 1000;
  const long before = gAllocations.load(std::memory_order_relaxed);
  for (int i = 0; i < kCounted; ++i) benchmark::DoNotOptimize(s.panel->TickAt(now));
  const long allocs = gAllocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_tick"] = static_cast<double>(allocs) / kCounted;
  if (allocs != 0) state.SkipWithError("a Tick with nothing due allocated");
  for (auto _ : state) benchmark::DoNotOptimize(s.panel->TickAt(now));
}
BENCHMARK(BM_DutiesTickNothingDue);

void BM_DutiesPageFrame50Cards(benchmark::State& state) {
  const kit::Theme th = kit::KitThemeFor(gui::testing::EmbeddedShaper(), state.range(0) != 0);
  Screen s(50);
  // Tall enough that every card shows.
  gui::testing::FrameRunner fr({1280, 20000});
  auto frame = [&](gui::Context& ctx) { return s.panel->Layout(ctx, th); };
  fr.Frame(frame);
  for (auto _ : state) benchmark::DoNotOptimize(fr.Frame(frame));
}
BENCHMARK(BM_DutiesPageFrame50Cards)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

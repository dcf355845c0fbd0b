/*
 * Draws the home screen from cached figures and keeps those figures up to date. Printer and job
 * events, the "Refresh" button, Refresh() and the first layout all lead to requestRefresh, which
 * runs the queries in ReadFigures on the read action. Its completion copies whatever was found
 * into the members and invalidates the frame, and Layout draws from those members without waiting
 * for a query. Stop closes off the events before it stops the read.
 */
#include "internal/ui/panels/dashboard/dashboard.h"

#include <algorithm>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/textform.h"
#include "internal/modules/print/label_spooler.h"
#include "internal/modules/print/spooler_common.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::dashboard {
namespace {

using gui::Context;
using gui::Dimensions;

}  // namespace

std::string uptimeText(std::chrono::nanoseconds elapsed) {
  // Shown in whole seconds.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // The cast drops the fraction, so 999ms reads "0s". The clamp covers a clock standing before the
  // start time: -5s also reads "0s".
  return base::FormatDuration(std::max(whole, std::chrono::seconds(0)));
}

std::string printerSubtitle(int printerCount) { return printerCount == 1 ? "printer" : "printers"; }

std::string jobSubtitle(const dashJobStats& s) {
  // Zero jobs is tested first, then failures: {Total 50, Failed 3} gives "recent jobs · 3 failed",
  // {Total 12, Failed 0} plain "recent jobs".
  if (s.Total == 0) return "no jobs yet";
  if (s.Failed > 0) return "recent jobs \u00b7 " + std::to_string(s.Failed) + " failed";
  return "recent jobs";
}

namespace {

// The three queries, on the read's task; a part that fails is logged and
// left out.
DashboardPanel::Figures ReadFigures(const base::Context& ctx, print::PrinterRepo& printerRepo,
                                    print::JobRepo& jobRepo, const base::Logger& logger) {
  DashboardPanel::Figures f;
  auto list = printerRepo.List(ctx);
  // A failed printer query doesn't end the read; the jobs are still queried, and Printers stays
  // empty.
  if (!list.ok()) {
    logger.Error("dashboard: list printers", {{"error", list.error().Message()}});
  } else {
    f.Printers = static_cast<int>(list->size());
  }
  auto jobs = jobRepo.ListRecent(ctx, 50);
  if (!jobs.ok()) {
    logger.Error("dashboard: list recent jobs", {{"error", jobs.error().Message()}});
    // Jobs stays empty here rather than zeroed, so the caller can tell "not read" from "no jobs".
    // A printer count already found is still returned.
    return f;
  }
  dashJobStats s;
  // Total is capped by the limit of 50 above: with 80 jobs stored it is 50, and a failure older
  // than those isn't counted in Failed.
  s.Total = static_cast<int>(jobs->size());
  for (const print::PrintJob& j : *jobs) {
    if (j.Status == print::kJobPrinted) {
      ++s.Printed;
    } else if (j.Status == print::kJobFailed) {
      ++s.Failed;
    } else if (j.Status == print::kJobPending || j.Status == print::kJobRendering ||
               j.Status == print::kJobPrinting || j.Status == print::kJobRetrying) {
      ++s.Pending;
    }
  }
  // Counted by a query of its own, so the limit of 50 doesn't apply to it.
  s.PrintedToday = jobRepo.CountToday(ctx);
  f.Jobs = s;
  return f;
}

}  // namespace

// read_ is built from the members frame_ and logger_, so both must stay declared before it; the
// logger parameter has already been moved from by then. Subscribing waits for the constructor
// body, when every member a handler uses exists.
DashboardPanel::DashboardPanel(std::string version, std::chrono::system_clock::time_point startTime,
                               print::PrinterRepo& printers, print::JobRepo& jobs, events::Bus* bus,
                               gui::Frame& frame, base::Logger logger, Clock clock)
    : version_(std::move(version)),
      startTime_(startTime),
      printerRepo_(printers),
      jobRepo_(jobs),
      bus_(bus),
      frame_(frame),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      // A read of the local store: as slow as the machine is, never given up.
      read_(std::make_unique<gui::Action<Figures>>(
          frame_, gui::ActionOptions{.Name = "Dashboard figures",
                                     .Deadline = {},
                                     .Logger = logger_,
                                     .NoticeUnshownFailure = false})) {
  if (bus_ != nullptr) {
    // The topic and payload do not matter: any of these changes a figure.
    auto onEvent = [this, gate = gate_](const base::Context&, const auto&) {
      // The gate is checked twice: here before the panel is touched, and again inside the post,
      // since Cleanup may run between posting and draining. Each closure shares ownership of the
      // gate, so it can be asked even after the panel is gone.
      gate->Run([&] {
        frame_.Post([this, gate] { gate->Run([&] { requestRefresh(); }); });
        frame_.Invalidate();
      });
      return base::OkStatus();
    };
    unsubs_.push_back(bus_->Subscribe(print::kTopicPrinterStatusChanged, onEvent));
    for (const char* status : {"submitted", "printed", "failed", "retrying"}) {
      unsubs_.push_back(bus_->Subscribe(print::PrintJobTopic(status), onEvent));
    }
  }
}

DashboardPanel::~DashboardPanel() { Stop(); }

// Clearing the handles lets this run again, as when Stop is called and the destructor follows,
// without unsubscribing twice.
void DashboardPanel::Cleanup() {
  for (auto& u : unsubs_) {
    if (u) u();
  }
  unsubs_.clear();
  // A delivery already under way, or its post, finds the gate closed.
  gate_->Close();
}

void DashboardPanel::Stop() {
  // Goes first so that no event can ask for a new read once the action has been stopped.
  Cleanup();
  read_->Stop();
}

void DashboardPanel::requestRefresh() {
  // Set when the read is asked for, not when it succeeds, so a failing query isn't retried on
  // every frame.
  statsLoaded_ = true;
  read_->Follow(
      {"figures:" + std::to_string(++requests_), "Dashboard"},
      [printers = &printerRepo_, jobs = &jobRepo_, logger = logger_](
          const base::Context& ctx, const std::string&) -> base::Result<Figures> {
        return ReadFigures(ctx, *printers, *jobs, logger);
      },
      [this](gui::Outcome<Figures> got) {
        if (!got.Ok()) return;
        // An empty part leaves the last figure standing: if only the job query fails, the printer
        // count moves and jobStats_ stays. runs_ goes up even then.
        if (got.Value->Printers) printerCount_ = *got.Value->Printers;
        if (got.Value->Jobs) jobStats_ = *got.Value->Jobs;
        ++runs_;
        frame_.Invalidate();
      });
}

void DashboardPanel::Refresh() { requestRefresh(); }

Dimensions DashboardPanel::Layout(Context& ctx, const gui::Theme& th) {
  // The first frame reads the figures unless a Refresh already asked.
  if (!statsLoaded_) requestRefresh();
  if (refreshBtn_.Clicked(ctx)) requestRefresh();
  if (printLabelBtn_.Clicked(ctx) && OnNavigate) OnNavigate("print_label");
  if (addPrinterBtn_.Clicked(ctx) && OnNavigate) OnNavigate("printers");
  if (jobHistoryBtn_.Clicked(ctx) && OnNavigate) OnNavigate("job_history");

  const int printers = printerCount_;
  const dashJobStats& stats = jobStats_;
  const auto up = clock_() - startTime_;
  const std::string description = "Version " + version_ + " \u00b7 Uptime " + uptimeText(up);
  // The uptime counts seconds: a frame when the next one is due, none sooner.
  const auto upNs = std::chrono::duration_cast<std::chrono::nanoseconds>(up);
  const std::chrono::nanoseconds second = std::chrono::seconds(1);
  // At 26h3m0.9s the remainder is 900ms, so the next frame is due in 100ms; on an exact second it
  // is a full second away. A negative uptime waits until it reaches zero.
  const auto nextSecond = upNs < upNs.zero() ? -upNs : second - upNs % second;
  ctx.InvalidateAt(ctx.Now + std::chrono::duration_cast<gui::Duration>(nextSecond));
  const std::string printerValue = std::to_string(printers);
  const std::string printerLabel = printerSubtitle(printers);
  const std::string todayValue = std::to_string(stats.PrintedToday);
  const std::string totalValue = std::to_string(stats.Total);
  const std::string jobLabel = jobSubtitle(stats);

  auto actions = [&](Context& k) {
    return components::SecondaryButton(k, th, refreshBtn_, "Refresh");
  };
  auto body = [&](Context& k) {
    using gui::Flex;
    using gui::Inset;
    // Three cards of one width with one gap between them: a card as wide as
    // its text, at the start of its slot, left the row ragged.
    struct Stat {
      const std::string& value;
      const std::string& label;
    };
    const std::string todayLabel = "labels submitted today";
    const Stat cards[] = {
        {printerValue, printerLabel}, {todayValue, todayLabel}, {totalValue, jobLabel}};
    auto stats = [&](Context& r) {
      const int gap = r.Dp(kStatGapDp);
      // At 1000 px with a 16 px gap each card is (1000 - 32) / 3 = 322 wide, starting at 0, 338
      // and 676; the 2 px left over stay at the right. The max keeps a very narrow row from going
      // negative.
      const int width = std::max(0, (r.Constraints.Max.X - 2 * gap) / 3);
      int height = 0;
      for (int i = 0; i < 3; ++i) {
        Context c = r;
        // Equal minimum and maximum width forces the card to its slot whatever its text. Height
        // stays free, and the row takes the tallest. Working on a copy leaves the row's own
        // constraints intact for the next card.
        c.Constraints = gui::Constraints{{width, 0}, {width, r.Constraints.Max.Y}};
        const Dimensions d = gui::AtOffset(c, {i * (width + gap), 0}, [&](Context& x) {
          return components::StatCard(x, th, cards[i].value, cards[i].label, true);
        });
        height = std::max(height, d.Size.Y);
      }
      return Dimensions{{r.Constraints.Max.X, height}, 0};
    };
    auto gap20 = gui::Spacer{0, 20};
    auto header = [&](Context& h) { return components::SectionHeader(h, th, "QUICK ACTIONS"); };
    auto b1 = [&](Context& b) {
      return components::PillButton(b, th, printLabelBtn_, "Print Label");
    };
    auto b2 = [&](Context& b) {
      return components::PillButtonGhost(b, th, addPrinterBtn_, "Printers");
    };
    auto b3 = [&](Context& b) {
      return components::PillButtonGhost(b, th, jobHistoryBtn_, "Job History");
    };
    auto gap8 = gui::Spacer{8, 0};
    auto buttons = [&](Context& r) {
      return Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
          r, {gui::Rigid(b1), gui::Rigid(gap8), gui::Rigid(b2), gui::Rigid(gap8), gui::Rigid(b3)});
    };
    auto quick = [&](Context& q) {
      return Flex{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kStart}.Layout(
          q, {gui::Rigid(header), gui::Rigid(buttons)});
    };
    return Flex{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kStart}.Layout(
        k, {gui::Rigid(stats), gui::Rigid(gap20), gui::Rigid(quick), gui::Rigid(gap20)});
  };
  return components::PageScaffold(ctx, th, "DEVICE OVERVIEW", "Dashboard", description, actions,
                                  body);
}

}  // namespace viza::ui::dashboard

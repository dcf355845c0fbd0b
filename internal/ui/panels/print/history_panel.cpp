/*
 * Shows the recent label jobs with their actions and, once a ledger is set, a switch to the
 * activity panel. Bus events, the filter and finished actions all lead to refreshJobs, which reads
 * jobs off the frame and replaces the whole list when the answer lands. Clicks go from
 * handleClicks through startAction to one action object per job and kind, whose reply sets the
 * status text. Fields are changed on the frame; background work gets copies and otherwise reaches
 * only the stores, the spooler and the ledger. Stop must come before those services go away.
 */
#include "internal/ui/panels/print/history_panel.h"

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/panels/print/activity_panel.h"

namespace viza::ui::print {

namespace vp = viza::print;
using gui::Context;
using gui::Dimensions;

namespace {

// The list has no further pages: this is all that one read asks for.
constexpr int kHistoryLimit = 50;
constexpr gui::Color kVoidedColor = gui::Rgb(0xF59E0B);
constexpr gui::Color kErrorColor = gui::Rgb(0xEF4444);
// What the page title and its description need beside the header's actions.
constexpr int kTitleRoomDp = 320;

Dimensions text(Context& ctx, const gui::Theme& th, float sp, gui::Color color,
                std::string_view s) {
  return components::KitLabel(ctx, th, components::KitStyle(th, sp, 400, color), s);
}

// Only adds. Existing buttons keep their address and press state, and a shorter list leaves spare
// ones at the end, so the vectors may be longer than the rows. A button belongs to a row position,
// not to a job.
template <class T>
void grow(std::vector<std::unique_ptr<T>>& v, std::size_t n) {
  while (v.size() < n) v.push_back(std::make_unique<T>());
}

}  // namespace

std::shared_ptr<HistoryPanel> NewHistoryPanel(vp::JobRepo& jobRepo, vp::Spooler& spooler,
                                              vp::PrinterRepo& printerRepo, events::Bus* bus,
                                              gui::Frame& window, base::Logger logger) {
  return std::make_shared<HistoryPanel>(jobRepo, spooler, printerRepo, bus, window,
                                        std::move(logger));
}

// jobs_ starts as an empty list, so a reader of the snapshot needs no null check. bus may be null;
// the list then changes only through the panel's own reads, not through job events.
HistoryPanel::HistoryPanel(vp::JobRepo& jobRepo, vp::Spooler& spooler, vp::PrinterRepo& printerRepo,
                           events::Bus* bus, gui::Frame& window, base::Logger logger,
                           const base::Clock* clock)
    : jobRepo_(jobRepo),
      printerRepo_(printerRepo),
      spooler_(spooler),
      bus_(bus),
      window_(window),
      logger_(std::move(logger)),
      clock_(clock ? *clock : base::DefaultClock()),
      jobs_(std::make_shared<const Rows>()),
      read_(std::make_unique<gui::Action<Rows>>(
          // A read of the local store: as slow as the machine is, never given up.
          window_, gui::ActionOptions{.Name = "Job history",
                                      .Deadline = {},
                                      .Logger = logger_,
                                      .NoticeUnshownFailure = false})) {
  list_.Axis = gui::Axis::kVertical;
  filterDD.Label = "Filter";
  filterDD.Items.assign(std::begin(kHistoryFilterItems), std::end(kHistoryFilterItems));
  filterDD.Selected = 0;
  // Label history is the starting view; SetActivity switches to the other one.
  view.Value = "labels";
  if (bus_ != nullptr) {
    for (const char* status : {"pending", "printed", "failed", "retrying", "voided"}) {
      unsubscribers_.push_back(
          bus_->Subscribe(vp::PrintJobTopic(status),
                          [this, gate = gate_](const base::Context&, const vp::PrintJobEvent&) {
                            // The read is asked for on the frame; nothing once Stop closed
                            // the gate.
                            gate->Run([&] {
                              window_.Post([this, gate] { gate->Run([&] { refreshJobs(); }); });
                              window_.Invalidate();
                            });
                            return base::OkStatus();
                          }));
    }
  }
}

HistoryPanel::~HistoryPanel() { Stop(); }

// Sources of new work are cut first: the subscriptions, then the gate for calls already posted.
// Only then are the actions stopped, so nothing can start a read behind them. The work of the row
// actions uses this panel's members, so it must have ended before they are destroyed. A second
// call does nothing, which lets the destructor call it again.
void HistoryPanel::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& u : unsubscribers_) {
    if (u) u();
  }
  unsubscribers_.clear();
  gate_->Close();
  if (activityPanel_) activityPanel_->Stop();
  for (auto& [id, ra] : rowActs_) ra.act->Stop();
  if (cancelAll_) cancelAll_->Stop();
  read_->Stop();
}

// With a ledger, retry, cancel and "Cancel all" go through it; with null they fall back to the job
// store and the spooler. view.Value need not be reset for null, since Layout ignores it while
// there is no activity panel.
void HistoryPanel::SetActivity(vp::Activity* activity) {
  activity_ = activity;
  if (activity == nullptr) {
    activityPanel_.reset();
    return;
  }
  activityPanel_ = std::make_unique<ActivityPanel>(*activity, window_, logger_);
  view.Value = "activity";
}

// The list is replaced as a whole and not edited, so a caller can hold this one while a newer read
// lands.
std::shared_ptr<const std::vector<HistoryRow>> HistoryPanel::jobsSnapshot() const { return jobs_; }

// Failed reads and answers for an outdated filter count too.
std::uint64_t HistoryPanel::readsDone() const { return readsDone_; }

void HistoryPanel::refreshJobs() {
  if (stopped_) return;
  // The filter is copied so that the reply can tell whether it is still the one chosen.
  const std::string status = filterStatus_;
  const std::string subject = "filter:" + status;
  // The read running for this filter began before this ask: read again once
  // it lands. A read for another filter starts after the running one, whose
  // answer is then dropped, and is fresh.
  if (read_->BusyFor(subject)) {
    readAgain_ = true;
  } else if (read_->Busy()) {
    readAgain_ = false;
  }
  read_->Follow(
      {subject, "Job history"},
      [jobs = &jobRepo_, printers = &printerRepo_, logger = logger_, status](
          const base::Context& ctx, const std::string&) -> base::Result<Rows> {
        std::vector<std::string> statuses;
        if (!status.empty()) statuses.push_back(status);
        BASE_ASSIGN_OR_RETURN(std::vector<vp::PrintJob> list,
                              jobs->ListRecent(ctx, kHistoryLimit, statuses));
        // Rows name their printer; one that no longer reads keeps its id.
        std::unordered_map<std::string, std::string> names;
        if (auto all = printers->List(ctx); all.ok()) {
          for (const vp::Printer& p : *all) names.emplace(p.ID, p.Name);
        } else {
          logger.Warn("job history: printer names unavailable", {{"error", all.error()}});
        }
        Rows rows;
        rows.reserve(list.size());
        for (vp::PrintJob& j : list) {
          auto name = names.find(j.PrinterID);
          // The texts are built from the job before the next line moves it into the row.
          JobRowTexts t = DescribeJob(j, ReadJobFields(j),
                                      name == names.end() ? std::string_view() : name->second);
          rows.push_back(HistoryRow{std::move(j), std::move(t)});
        }
        return rows;
      },
      [this, status](gui::Outcome<Rows> got) {
        ++readsDone_;
        if (!got.Ok()) {
          // The list stays; staff see nothing of it.
          logger_.Error("failed to list jobs", {{"error", got.Value.error()}});
        } else if (status == filterStatus_) {
          jobs_ = std::make_shared<const Rows>(std::move(got.Value).value());
        }
        // The flag is cleared before asking, so the new read starts with a clean one. However many
        // events arrive during one read, they cost a single further read.
        if (std::exchange(readAgain_, false)) refreshJobs();
      });
}

// Also clears the status text, unlike the Refresh button in the header, which only reads again.
void HistoryPanel::Refresh() {
  refreshJobs();
  statusMsg_.clear();
  statusErr_ = false;
}

void HistoryPanel::setStatus(std::string msg, bool err) {
  statusMsg_ = std::move(msg);
  statusErr_ = err;
}

// Without a ledger there is nothing to switch between, so the label history takes the whole area
// and no radios are drawn.
Dimensions HistoryPanel::Layout(Context& ctx, const gui::Theme& th) {
  if (!activityPanel_) return layoutLabels(ctx, th);
  view.Update(ctx);
  auto radios = [&](Context& c) {
    const gui::Color accent = components::Accent;
    auto a = [&](Context& k) {
      return view.Layout(k, th, "activity", "All print activity", accent);
    };
    auto b = [&](Context& k) { return view.Layout(k, th, "labels", "Label history", accent); };
    auto gap = gui::Spacer{16, 0};
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        c, {gui::Rigid(a), gui::Rigid(gap), gui::Rigid(b)});
  };
  auto body = [&](Context& c) {
    c.Constraints.Min = c.Constraints.Max;
    // Only the chosen view is laid out, so the hidden one reads no clicks, and the activity
    // panel's timed reload rests while it is hidden.
    return view.Value == "labels" ? layoutLabels(c, th) : activityPanel_->Layout(c, th);
  };
  return gui::Flex{gui::Axis::kVertical}.Layout(ctx, {gui::Rigid(radios), gui::Flexed(1, body)});
}

// Works on rows_, the list the last frame drew, and not on jobs_. A read may have landed since: if
// it put a new job on top, position 2 would now be another job, and the press would act on one
// staff did not point at.
void HistoryPanel::handleClicks(Context& ctx) {
  if (!rows_) return;
  const int n = int(rows_->size());
  for (int i = 0; i < n; ++i) {
    const auto at = std::size_t(i);
    if (i < int(expandBtns_.size()) && expandBtns_[at]->Clicked(ctx)) {
      // -1 means no card is open. There is one index, so opening a card closes the one before.
      expandedIdx_ = expandedIdx_ == i ? -1 : i;
    }
    const HistoryRow& row = (*rows_)[at];
    struct {
      std::vector<std::unique_ptr<gui::Clickable>>& btns;
      JobAction action;
    } kinds[] = {{retryBtns_, JobAction::kRetry},
                 {cancelBtns_, JobAction::kCancel},
                 {reprintBtns_, JobAction::kReprint},
                 {voidBtns_, JobAction::kVoid}};
    for (auto& k : kinds) {
      if (i >= int(k.btns.size()) || !k.btns[at]->Clicked(ctx)) continue;
      // Voiding every copy cannot be undone: the first press asks.
      if (k.action == JobAction::kVoid && armedVoidID_ != row.Job.ID) {
        armedVoidID_ = row.Job.ID;
        setStatus("Void every copy of this job? Press Confirm void to go ahead.", false);
        continue;
      }
      armedVoidID_.clear();
      startAction(k.action, row);
    }
  }
}

// Runs in the background, from startAction's work. It submits the old payload and label spec as a
// new job, with one copy whatever the old job had. The key joins kind, job and stamp, as in
// "retry-j1-500": the same stamp repeats the same key, a new stamp makes a new request. Only a
// reprint is linked to its original.
base::Status HistoryPanel::resubmit(const base::Context& ctx, const vp::PrintJob& old, bool reprint,
                                    std::int64_t stamp) {
  vp::SubmitRequest req;
  req.IdempotencyKey = fmt::format("{}-{}-{}", reprint ? "reprint" : "retry", old.ID, stamp);
  if (reprint) req.ReprintOf = old.ID;
  req.PrinterID = old.PrinterID;
  req.Payload = vp::UnmarshalLabelPayload(old.Payload);
  req.LabelSpec = vp::UnmarshalLabelSpec(old.LabelSpec);
  req.Copies = 1;
  auto ids = spooler_.Submit(ctx, req);
  if (!ids.ok()) return ids.error();
  return base::OkStatus();
}

namespace {

// Also part of the keys in rowActs_, so each kind needs its own distinct name.
std::string_view actionName(JobAction a) {
  switch (a) {
    case JobAction::kRetry:
      return "retry";
    case JobAction::kCancel:
      return "cancel";
    case JobAction::kReprint:
      return "reprint";
    case JobAction::kVoid:
      return "void";
  }
  return "";
}

// What the button reads while its action runs.
std::string_view busyLabel(JobAction a) {
  switch (a) {
    case JobAction::kRetry:
      return "Retrying…";
    case JobAction::kCancel:
      return "Cancelling…";
    case JobAction::kReprint:
      return "Reprinting…";
    case JobAction::kVoid:
      return "Voiding…";
  }
  return "";
}

}  // namespace

// One entry per kind and job, such as "retry:j1", so actions on different jobs do not block each
// other. The entry outlasts the run, because it keeps the stamp that a repeated attempt needs.
HistoryPanel::RowAction& HistoryPanel::rowAction(JobAction action, const std::string& jobID) {
  std::string id = fmt::format("{}:{}", actionName(action), jobID);
  auto it = rowActs_.find(id);
  if (it == rowActs_.end()) {
    // Indexed by the value of JobAction, so the order here must follow the order of that enum.
    static constexpr std::string_view kNames[] = {"Retry print job", "Cancel print job",
                                                  "Reprint label", "Void print job"};
    RowAction ra;
    ra.act = std::make_unique<gui::Action<std::string>>(
        window_, gui::ActionOptions{.Name = std::string(kNames[int(action)]), .Logger = logger_});
    it = rowActs_.emplace(std::move(id), std::move(ra)).first;
  }
  return it->second;
}

// Looks up without creating, since drawing asks this for every button and most jobs have had no
// action.
bool HistoryPanel::rowBusy(JobAction action, const std::string& jobID) const {
  auto it = rowActs_.find(fmt::format("{}:{}", actionName(action), jobID));
  return it != rowActs_.end() && it->second.act->Busy();
}

// Starts the work for one press. row points into the drawn list, so what the work and the reply
// need from it is copied; a reload in the meantime does no harm.
void HistoryPanel::startAction(JobAction action, const HistoryRow& row) {
  RowAction& ra = rowAction(action, row.Job.ID);
  // A press while the job's action runs is the same intent: no second job.
  if (ra.act->Busy()) return;
  // The print key stays with the intent until it went through, so a retry
  // after a failure or a deadline cannot print twice.
  if (ra.stamp == 0) ra.stamp = clock_.Now().time_since_epoch().count();
  const std::int64_t stamp = ra.stamp;
  std::string_view failPrefix;
  switch (action) {
    case JobAction::kRetry:
      // The ledger's own refusals read as they are.
      failPrefix = activity_ ? "" : "Retry failed: ";
      break;
    case JobAction::kCancel:
      failPrefix = "Cancel failed: ";
      break;
    case JobAction::kReprint:
      failPrefix = "Reprint failed: ";
      break;
    case JobAction::kVoid:
      failPrefix = "Void failed: ";
      break;
  }
  // Decided now, on the frame, for the reply to use: a ledger retry reloads the list even when it
  // is refused, while other failures leave the list as it is.
  const bool ledgerRetry = action == JobAction::kRetry && activity_ != nullptr;
  auto work = [this, action, job = row.Job, stamp](
                  const base::Context& ctx, const std::string&) -> base::Result<std::string> {
    auto done = [](const base::Status& st, std::string ok) -> base::Result<std::string> {
      if (!st.ok()) return st.error();
      return ok;
    };
    switch (action) {
      case JobAction::kRetry:
        // The ledger reschedules the job that is there; without one, the retry is a new
        // submission.
        if (activity_) return done(activity_->RetryWaiting(ctx, job.ID), "Retry scheduled");
        return done(resubmit(ctx, job, false, stamp), "Job re-queued");
      case JobAction::kCancel:
        // Without a ledger, a cancelled job is stored as failed, and the text tells it apart from
        // a print error.
        return done(activity_
                        ? activity_->Cancel(ctx, job.ID)
                        : jobRepo_.UpdateStatus(ctx, job.ID, vp::kJobFailed, "Cancelled by user"),
                    "Job cancelled");
      case JobAction::kReprint:
        return done(resubmit(ctx, job, true, stamp), "Reprint queued");
      case JobAction::kVoid:
        return done(spooler_.VoidJob(ctx, job.ID, "Voided by user"), "Job voided");
    }
    return base::Error("unknown action");
  };
  auto reply = [this, action, jobID = row.Job.ID, failPrefix,
                ledgerRetry](gui::Outcome<std::string> got) {
    if (got.Ok()) {
      // Finds the entry again by its key instead of holding a reference to it across the run.
      rowAction(action, jobID).stamp = 0;
      setStatus(*got.Value, false);
    } else {
      setStatus(std::string(failPrefix) + got.Value.error().Message(), true);
    }
    if (got.Ok() || ledgerRetry) refreshJobs();
  };
  ra.act->Run({row.Job.ID, row.Texts.Title}, std::move(work), std::move(reply));
}

// The action object is made on the first press. The ledger call is limited to the label queue, so
// receipts keep waiting; the activity panel's own "Cancel waiting" does not name that queue.
void HistoryPanel::cancelAllJobs() {
  if (!cancelAll_) {
    cancelAll_ = std::make_unique<gui::Action<std::string>>(
        window_, gui::ActionOptions{.Name = "Cancel all print jobs", .Logger = logger_});
  }
  auto work = [this](const base::Context& ctx, const std::string&) -> base::Result<std::string> {
    if (activity_) {
      vp::CancelWaitingOutcome out = activity_->CancelWaiting(ctx, "", vp::kActivityQueueLabel);
      // On an error the count is not shown, even if some jobs were cancelled before it.
      if (!out.Err.ok()) return out.Err.error();
      return fmt::format("{} job(s) cancelled", out.Count);
    }
    auto n = jobRepo_.CancelActive(ctx, "Cancelled by user");
    if (!n.ok()) return n.error();
    return fmt::format("{} job(s) cancelled", *n);
  };
  cancelAll_->Run({"label-queue", "Label jobs"}, std::move(work),
                  [this](gui::Outcome<std::string> got) {
                    if (!got.Ok()) {
                      setStatus("Cancel all failed: " + got.Value.error().Message(), true);
                      return;
                    }
                    // A new intent each time: a later press cancels what
                    // waits then.
                    cancelAll_->Forget();
                    setStatus(*got.Value, false);
                    refreshJobs();
                  });
}

// The order matters: clicks are matched to the old rows first, then the new snapshot is taken, the
// buttons are grown to fit it, and rows_ is set for the next frame's clicks.
Dimensions HistoryPanel::layoutLabels(Context& ctx, const gui::Theme& th) {
  if (!loaded_) {
    loaded_ = true;
    refreshJobs();
  }
  handleClicks(ctx);
  // The rows of the old filter stay on screen until the new read lands.
  if (filterDD.Changed()) {
    filterStatus_ = std::string(HistoryFilterStatus(filterDD.Selected));
    refreshJobs();
  }
  // Held for the whole frame, so everything below draws the same list.
  std::shared_ptr<const Rows> rows = jobsSnapshot();
  // Drawing indexes these vectors by row without a bounds check, so they must be long enough
  // first.
  for (auto* btns : {&retryBtns_, &cancelBtns_, &reprintBtns_, &expandBtns_, &voidBtns_}) {
    grow(*btns, rows->size());
  }
  {
    // The rows show ages such as timeAgo gives, which go stale with no event to redraw them.
    std::vector<base::Time> created;
    created.reserve(rows->size());
    for (const HistoryRow& r : *rows) created.push_back(r.Job.CreatedAt);
    RedrawWhenAgesChange(ctx, clock_.Now(), created);
  }
  rows_ = rows;
  if (refreshBtn_.Clicked(ctx)) refreshJobs();
  const bool cancellingAll = cancelAll_ && cancelAll_->Busy();
  if (cancelAllBtn_.Clicked(ctx) && !cancellingAll) cancelAllJobs();
  // Looks at the listed rows only, so the chosen filter decides whether "Cancel all" is offered.
  bool active = false;
  for (const HistoryRow& r : *rows) active |= IsActiveJob(r.Job);

  auto actions = [&](Context& c) {
    auto refresh = [&](Context& k) {
      return components::GhostButton(k, th, refreshBtn_, "Refresh");
    };
    // "Cancel all" keeps its slot, as wide as either label, while no job is
    // active, so Refresh and the filter hold still when it comes or goes.
    auto cancelAll = [&](Context& k) -> Dimensions {
      const std::initializer_list<std::string_view> labels{"Cancel all", "Cancelling…"};
      if (active) {
        return components::SteadyButton(k, th, components::DangerButton, cancelAllBtn_,
                                        cancellingAll ? "Cancelling…" : "Cancel all", labels);
      }
      // Lays out a throwaway button just to learn its size. The recording keeps its drawing out of
      // the frame, and a local Clickable will do because no press has to be remembered.
      Context m = k.Disabled();
      gui::Clickable standIn;
      gui::Macro rec = m.Ops->Record();
      const Dimensions d =
          components::SteadyButton(m, th, components::DangerButton, standIn, "Cancel all", labels);
      // Never called: the slot draws nothing and takes no input.
      rec.Stop();
      return Dimensions{d.Size, 0};
    };
    auto filter = [&](Context& k) {
      k.Constraints.Max.X = std::min(k.Constraints.Max.X, k.Dp(150));
      k.Constraints.Min.X = k.Constraints.Max.X;
      return filterDD.Layout(k, th);
    };
    auto gap = gui::Spacer{8, 0};
    gui::Flex row{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle};
    auto buttons = [&](Context& k) {
      return row.Layout(k, {gui::Rigid(refresh), gui::Rigid(gap), gui::Rigid(cancelAll),
                            gui::Rigid(gap), gui::Rigid(filter)});
    };
    // A job action's answer sits beside the buttons, so it moves no row
    // under the pointer.
    auto status = [&](Context& k) {
      // Three tenths of the room, up to 340 dp: at one pixel per dp, 1000 wide gives 300 and 2000
      // gives 340.
      const int width = std::min(k.Constraints.Max.X * 3 / 10, k.Dp(340));
      const gui::Color color = components::ToneForeground(
          th, statusErr_ ? components::ToneDanger : components::ToneSuccess);
      return components::NoticeBox(k, th, width, 3, {{statusMsg_, color}});
    };
    auto gap16 = gui::Spacer{16, 0};
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kEnd}.Layout(
        c, {gui::Rigid(status), gui::Rigid(gap16), gui::Rigid(buttons)});
  };
  auto body = [&](Context& c) {
    auto listArea = [&](Context& k) -> Dimensions {
      k.Constraints.Min = k.Constraints.Max;
      if (rows->empty()) {
        return components::EmptyState(k, th, "No print jobs",
                                      "Queued, failed, and completed print jobs will appear here.",
                                      std::nullopt);
      }
      return list_.Layout(k, int(rows->size()), [&](Context& e, int i) {
        auto row = [&](Context& r) { return layoutJobRow(r, th, (*rows)[std::size_t(i)], i); };
        return gui::Inset{0, 0, 6, 0}.Layout(e, row);
      });
    };
    return gui::Flex{gui::Axis::kVertical}.Layout(c, {gui::Flexed(1, listArea)});
  };
  // The actions are laid out once, at their natural width; where they would
  // leave the title less than kTitleRoomDp beside them, they take their own
  // row under the header, at its right, so the title stays whole.
  Context measure = ctx;
  measure.Constraints.Min = {0, 0};
  // Recorded because the size must be known before the place is chosen. Replaying the recording
  // avoids a second layout of the same buttons.
  gui::Macro rec = ctx.Ops->Record();
  const Dimensions ad = actions(measure);
  const gui::CallOp actionsOp = rec.Stop();
  auto placed = [&](Context& c) {
    actionsOp.Add(*c.Ops);
    return ad;
  };
  constexpr std::string_view kTitle = "Job history";
  constexpr std::string_view kDescription = "Monitor, retry, reprint, or cancel local print work.";
  // At one pixel per dp with actions 600 wide: a page of 1000 leaves 1000 - 600 - 16 = 384, enough
  // for the title; a page of 900 leaves 284, so the actions move below.
  const bool beside = ctx.Constraints.Max.X - ad.Size.X - ctx.Dp(16) >= ctx.Dp(kTitleRoomDp);
  if (beside) {
    return components::PageScaffold(ctx, th, "PRINT", kTitle, kDescription,
                                    components::OptWidget(placed), body);
  }
  auto under = [&](Context& c) {
    auto row = [&](Context& k) {
      // Right-aligned: 900 wide with actions of 600 starts at 300. The clamp keeps the left end
      // visible when the actions are wider than the page.
      const int x = std::max(0, k.Constraints.Max.X - ad.Size.X);
      gui::OpStack off = gui::PushOffset(*k.Ops, {x, 0});
      actionsOp.Add(*k.Ops);
      off.Pop();
      return Dimensions{{k.Constraints.Max.X, ad.Size.Y}, 0};
    };
    auto gap = gui::Spacer{0, 12};
    return gui::Flex{gui::Axis::kVertical}.Layout(
        c, {gui::Rigid(row), gui::Rigid(gap), gui::Flexed(1, body)});
  };
  return components::PageScaffold(ctx, th, "PRINT", kTitle, kDescription, std::nullopt, under);
}

// Draws the texts prepared by the read; only the age is worked out here, since it depends on the
// current time.
Dimensions HistoryPanel::layoutJobRow(Context& ctx, const gui::Theme& th, const HistoryRow& row,
                                      int i) {
  const JobRowTexts& t = row.Texts;
  const components::Palette pal = components::PaletteFor(th);
  const float body = th.TextSize, caption = th.TextSize * 0.75f;
  const bool expanded = expandedIdx_ == i;
  auto content = [&](Context& c) {
    auto header = [&](Context& k) {
      auto badge = [&](Context& b) {
        return components::StatusBadge(b, th, t.Badge, t.BadgeColor);
      };
      auto gap = gui::Spacer{8, 0};
      auto title = [&](Context& b) { return text(b, th, body, th.Fg, t.Title); };
      const std::string age = timeAgo(row.Job.CreatedAt, clock_.Now());
      auto when = [&](Context& b) { return text(b, th, caption, pal.TextSecondary, age); };
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(k, {gui::Rigid(badge), gui::Rigid(gap), gui::Flexed(1, title), gui::Rigid(when)});
    };
    auto details = [&](Context& k) {
      return gui::Inset{4, 0, 0, 0}.Layout(
          k, [&](Context& b) { return text(b, th, caption, pal.TextSecondary, t.Details); });
    };
    auto voided = [&](Context& k) {
      return gui::Inset{4, 0, 0, 0}.Layout(
          k, [&](Context& b) { return text(b, th, caption, kVoidedColor, t.Voided); });
    };
    auto error = [&](Context& k) {
      return gui::Inset{4, 0, 0, 0}.Layout(
          k, [&](Context& b) { return text(b, th, caption, kErrorColor, t.Error); });
    };
    auto acts = [&](Context& k) {
      return gui::Inset{8, 0, 0, 0}.Layout(
          k, [&](Context& b) { return layoutJobActions(b, th, row, i); });
    };
    // The voided note is shown whenever there is one, but the error text waits until the card is
    // open. A row without actions leaves out the button line, which layoutJobActions relies on.
    std::vector<gui::FlexChild> kids;
    kids.reserve(5);
    kids.push_back(gui::Rigid(header));
    kids.push_back(gui::Rigid(details));
    if (!t.Voided.empty()) kids.push_back(gui::Rigid(voided));
    if (expanded && !t.Error.empty()) kids.push_back(gui::Rigid(error));
    if (!t.Actions.empty()) kids.push_back(gui::Rigid(acts));
    return gui::Flex{gui::Axis::kVertical}.Layout(c, kids);
  };
  gui::Clickable& expand = *expandBtns_[std::size_t(i)];
  auto card = [&](Context& c) { return components::Card(c, th, content); };
  auto pointer = [&](Context& c) { return components::PointerClickable(c, expand, card); };
  return expand.Layout(ctx, pointer, t.Title);
}

// Expects at least one action, which layoutJobRow checks before calling. It draws the first two;
// any beyond them would not appear.
Dimensions HistoryPanel::layoutJobActions(Context& ctx, const gui::Theme& th, const HistoryRow& row,
                                          int i) {
  const auto at = std::size_t(i);
  const auto& acts = row.Texts.Actions;
  auto button = [&](std::size_t k) {
    // k is captured by value because it ends with the outer call, while the returned widget is run
    // later by the layout.
    return [&, k](Context& c) -> Dimensions {
      const auto& [action, text] = acts[k];
      const std::string_view label = rowBusy(action, row.Job.ID) ? busyLabel(action) : text;
      switch (action) {
        case JobAction::kCancel:
          return components::SmallDangerButton(c, th, *cancelBtns_[at], label);
        case JobAction::kVoid:
          // The confirm wording gives way while the void runs: label then differs from text, and
          // the progress wording stays.
          return components::SmallDangerButton(
              c, th, *voidBtns_[at],
              row.Job.ID == armedVoidID_ && label == text ? "Confirm void" : label);
        case JobAction::kReprint:
          return components::SmallButton(c, th, *reprintBtns_[at], label);
        case JobAction::kRetry:
          return components::SmallSecondaryButton(c, th, *retryBtns_[at], label);
      }
      return Dimensions{};
    };
  };
  auto first = button(0);
  gui::Flex line{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle};
  // A lone button gets no trailing gap, and the second entry is not touched when it does not
  // exist.
  if (acts.size() < 2) return line.Layout(ctx, {gui::Rigid(first)});
  auto second = button(1);
  auto gap = gui::Spacer{8, 0};
  return line.Layout(ctx, {gui::Rigid(first), gui::Rigid(gap), gui::Rigid(second)});
}

}  // namespace viza::ui::print

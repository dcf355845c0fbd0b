/*
 * Draws the print ledger page by page and sends staff's actions to the ledger. Layout is the
 * driver: it reads clicks and timers, and each of them ends in run, which hands one piece of
 * background work to load_. The work gathers a Result without touching the panel, and take then
 * swaps it into the fields that the next frame draws. The dropdown's choice and selectedPrinter_
 * are kept apart on purpose: a difference between them is what starts a load for a newly chosen
 * printer.
 */
#include "internal/ui/panels/print/activity_panel.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/panels/print/job_texts.h"

namespace viza::ui::print {

namespace vp = viza::print;
using gui::Context;
using gui::Dimensions;

namespace {

Dimensions text(Context& ctx, const gui::Theme& th, float sp, gui::Color color,
                std::string_view s) {
  return components::KitLabel(ctx, th, components::KitStyle(th, sp, 400, color), s);
}

// Drawn disabled while a load runs.
Dimensions maybeDisabled(Context& ctx, bool disabled, gui::WidgetRef w) {
  // The disabled context is a named copy, so the caller's own context stays enabled for whatever
  // it lays out next.
  if (!disabled) return w(ctx);
  Context d = ctx.Disabled();
  return w(d);
}

}  // namespace

// load_ is built from window_ and logger_, so both must stay declared before it in the class.
// printerIDs_ runs parallel to printerDD.Items from the start: entry 0 is "All printers" with an
// empty id.
ActivityPanel::ActivityPanel(vp::Activity& activity, gui::Frame& window, base::Logger logger,
                             base::TimeZone local)
    : activity_(activity),
      window_(window),
      logger_(std::move(logger)),
      local_(std::move(local)),
      // The work keeps its own 40 s: this only brings the view back from a
      // ledger call that outlives it.
      load_(window_, gui::ActionOptions{.Name = "Print activity",
                                        .Deadline = kActivityLoadTimeout + std::chrono::seconds(5),
                                        .Logger = logger_}) {
  list_.Axis = gui::Axis::kVertical;
  printerDD.Label = "Printer";
  printerDD.Items = {"All printers"};
  printerDD.Selected = 0;
  printerIDs_ = {""};
}

ActivityPanel::~ActivityPanel() { Stop(); }

void ActivityPanel::Stop() { load_.Stop(); }

// An index outside the list reads as the empty id, which means all printers.
std::string ActivityPanel::selectedID() const {
  const int s = printerDD.Selected;
  return s >= 0 && s < int(printerIDs_.size()) ? printerIDs_[std::size_t(s)] : std::string();
}

void ActivityPanel::run(Action action) {
  if (load_.Busy()) return;
  // Counted from the start of the load, not from its end, so a slow load does not push the next
  // reload back.
  lastRefresh_ = now_;
  // Names the page being read: printer "p1" at offset 200 gives "page:p1:200".
  const std::string subject = fmt::format("page:{}:{}", selectedPrinter_, offset_);
  load_.Run(
      {subject, "Print activity"},
      [a = &activity_, action = std::move(action), printer = selectedPrinter_, offset = offset_](
          const base::Context& run, const std::string&) -> base::Result<Result> {
        auto [ctx, release] = base::WithTimeout(run, kActivityLoadTimeout);
        Result r;
        std::optional<base::Error> actionErr, pageErr, printersErr;
        // The action runs before the reads so that the page already shows its effect. The reads
        // run even when it failed, which brings the view up to date beside the error.
        if (action) {
          base::Status st = action(ctx);
          if (st.ok()) {
            r.message = "Queue updated";
          } else {
            actionErr = st.error();
          }
        }
        auto page = a->Page(ctx, printer, offset);
        if (page.ok()) {
          r.jobs = std::move(page).value();
        } else {
          pageErr = page.error();
        }
        auto printers = a->Printers(ctx);
        if (printers.ok()) {
          r.printers = std::move(printers).value();
        } else {
          printersErr = printers.error();
        }
        // Asks for the pause flag once per printer: 200 rows on two printers cost two calls. Rows
        // without a printer have no flag.
        for (const vp::PrintActivity& j : r.jobs) {
          if (j.PrinterID.empty() || r.paused.contains(j.PrinterID)) continue;
          r.paused[j.PrinterID] = a->Paused(ctx, j.PrinterID);
        }
        // One message line, so one error: the action's comes first, then the page's, then the
        // printer list's. It travels inside the Result instead of failing the load, so the parts
        // that could be read still reach the view.
        r.err = actionErr ? actionErr : pageErr ? pageErr : printersErr;
        release();
        return r;
      },
      [this](gui::Outcome<Result> got) {
        // No answer: what is shown stays, and says so.
        if (!got.Ok()) {
          message_ = got.Value.error().Message();
          return;
        }
        take(std::move(got.Value).value());
      });
}

// Lists the known printers first, then those that only a row on the page mentions, so that such
// rows can still be filtered. The blank id is put in listed beforehand, which keeps rows without a
// printer from adding a second entry for it.
void ActivityPanel::take(Result r) {
  paused_ = std::move(r.paused);
  // Read before the lists are replaced: the selection is carried over by id, since its index may
  // shift.
  const std::string before = selectedID();
  std::vector<std::string> items = {"All printers"};
  std::vector<std::string> ids = {""};
  std::set<std::string, std::less<>> listed = {""};
  for (const vp::Printer& p : r.printers) {
    if (!listed.insert(p.ID).second) continue;
    items.push_back(p.Name);
    ids.push_back(p.ID);
  }
  for (const vp::PrintActivity& j : r.jobs) {
    if (!listed.insert(j.PrinterID).second) continue;
    items.push_back(j.PrinterName.empty() ? j.PrinterID : j.PrinterName);
    ids.push_back(j.PrinterID);
  }
  printerDD.Items = std::move(items);
  printerIDs_ = std::move(ids);
  // If the id is gone the choice falls back to "All printers"; the next Layout sees that it
  // differs from selectedPrinter_ and loads the first page again.
  printerDD.Selected = 0;
  for (std::size_t i = 0; i < printerIDs_.size(); ++i) {
    if (printerIDs_[i] == before) printerDD.Selected = int(i);
  }
  jobs_.clear();
  // The rows are moved out only now, after the loop above has read their printer names.
  for (vp::PrintActivity& j : r.jobs) {
    if (j.Queue != vp::kActivityQueueExpectation) jobs_.push_back(std::move(j));
  }
  // Buttons of jobs no longer on the page go.
  std::set<std::string_view> onPage;
  for (const vp::PrintActivity& j : jobs_) onPage.insert(j.JobID);
  std::erase_if(buttons_, [&](const auto& kv) { return !onPage.contains(kv.first); });
  // A plain reload without an error carries no message, so an earlier "Queue updated" is cleared
  // when it lands.
  message_ = r.err ? r.err->Message() : r.message;
}

// Reads all input first and draws afterwards. Several triggers may fire in one frame, but run
// drops a call while a load is busy, so the first one wins. now_ is set before anything else
// because run stamps the load with it.
Dimensions ActivityPanel::Layout(Context& ctx, const gui::Theme& th) {
  now_ = ctx.Now;
  if (!loaded_) {
    loaded_ = true;
    run();
  }
  // While a load runs, a changed selection waits here until it lands. The offset returns to 0
  // because a position in one printer's rows means nothing in another's.
  if (!load_.Busy() && selectedID() != selectedPrinter_) {
    selectedPrinter_ = selectedID();
    offset_ = 0;
    run();
  }
  // Clicks on a disabled button (while a load runs, at either end of the
  // pages) are read and dropped.
  const bool prev = previous_.Clicked(ctx), nxt = next_.Clicked(ctx);
  if (prev && !load_.Busy() && offset_ > 0) {
    offset_ = std::max(0, offset_ - vp::Activity::kPageSize);
    run();
  }
  if (nxt && !load_.Busy() && int(jobs_.size()) >= vp::Activity::kPageSize) {
    offset_ += vp::Activity::kPageSize;
    run();
  }
  if (!load_.Busy() && ctx.Now - lastRefresh_ >= kActivityReload) run();
  // Without input no frame would be drawn, and the reload check above would not be reached; this
  // asks for the frame that makes it.
  ctx.InvalidateAt(ctx.Now + kActivityReload);
  if (refresh_.Clicked(ctx)) run();
  if (cancelWaiting_.Clicked(ctx) && !load_.Busy()) confirmWaiting_ = true;
  if (keepWaiting_.Clicked(ctx) && !load_.Busy()) confirmWaiting_ = false;
  // The printer is the one selected at this press, not at the press that opened the question.
  if (confirmCancel_.Clicked(ctx) && !load_.Busy()) {
    confirmWaiting_ = false;
    run([a = &activity_, printer = selectedID()](const base::Context& c) -> base::Status {
      vp::CancelWaitingOutcome out = a->CancelWaiting(c, printer, "");
      return out.Err;
    });
  }
  for (const vp::PrintActivity& j : jobs_) {
    // Every job gets its button set here, before drawing: layoutRow dereferences the entry without
    // a check.
    std::unique_ptr<Buttons>& b = buttons_[j.JobID];
    if (!b) b = std::make_unique<Buttons>();
    if (b->cancel.Clicked(ctx)) {
      run([a = &activity_, id = j.JobID](const base::Context& c) { return a->Cancel(c, id); });
    }
    if (b->release.Clicked(ctx)) {
      run([a = &activity_, id = j.JobID](const base::Context& c) { return a->Release(c, id); });
    }
    // The new state is worked out inside the work from the ledger's current flag, not from
    // paused_, which is as old as the last load.
    if (b->pause.Clicked(ctx)) {
      run([a = &activity_, printer = j.PrinterID](const base::Context& c) {
        return a->Pause(c, printer, !a->Paused(c, printer));
      });
    }
  }

  // Taken after the clicks, so a load started by this frame already draws the controls disabled.
  const bool busy = load_.Busy();
  // With a text size of 16 these are 12 and 14.
  const float caption = th.TextSize * 0.75f, small = th.TextSize * 14 / 16;
  auto actions = [&](Context& c) {
    auto dd = [&](Context& k) {
      return maybeDisabled(k, busy, [&](Context& kk) {
        kk.Constraints.Max.X = std::min(kk.Constraints.Max.X, kk.Dp(180));
        // Minimum equals maximum, so the dropdown keeps its width whatever name is selected.
        kk.Constraints.Min.X = kk.Constraints.Max.X;
        return printerDD.Layout(kk, th);
      });
    };
    auto refresh = [&](Context& k) {
      return maybeDisabled(k, busy, [&](Context& kk) {
        return components::GhostButton(kk, th, refresh_, "Refresh");
      });
    };
    auto cancel = [&](Context& k) {
      return maybeDisabled(k, busy, [&](Context& kk) {
        return components::SmallDangerButton(kk, th, cancelWaiting_, "Cancel waiting");
      });
    };
    auto gap = gui::Spacer{8, 0};
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        c, {gui::Rigid(dd), gui::Rigid(gap), gui::Rigid(refresh), gui::Rigid(gap),
            gui::Rigid(cancel)});
  };
  auto page = [&](Context& c) {
    auto confirm = [&](Context& k) {
      return maybeDisabled(k, busy, [&](Context& kk) {
        auto q = [&](Context& x) {
          return text(x, th, small, th.Fg,
                      "Cancel all waiting Viza jobs for the selected printer? Already-submitted "
                      "OS jobs are unchanged.");
        };
        auto yes = [&](Context& x) {
          return components::SmallDangerButton(x, th, confirmCancel_, "Confirm cancellation");
        };
        auto no = [&](Context& x) {
          return components::GhostButton(x, th, keepWaiting_, "Keep waiting");
        };
        auto gap = gui::Spacer{8, 0};
        auto buttons = [&](Context& x) {
          return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
              .Layout(x, {gui::Rigid(yes), gui::Rigid(gap), gui::Rigid(no)});
        };
        auto gapV = gui::Spacer{0, 8};
        return gui::Flex{gui::Axis::kVertical}.Layout(
            kk, {gui::Rigid(q), gui::Rigid(gapV), gui::Rigid(buttons), gui::Rigid(gapV)});
      });
    };
    // The page number comes from the offset: 200 / 200 + 1 is page 2. The count is of the rows
    // held in jobs_, after take's filtering.
    const std::string counter =
        fmt::format("{} jobs | page {}", jobs_.size(), offset_ / vp::Activity::kPageSize + 1);
    auto paging = [&](Context& k) {
      auto p = [&](Context& x) {
        return maybeDisabled(x, busy || offset_ == 0, [&](Context& xx) {
          return components::GhostButton(xx, th, previous_, "Previous");
        });
      };
      auto n = [&](Context& x) {
        return maybeDisabled(
            x, busy || int(jobs_.size()) < vp::Activity::kPageSize,
            [&](Context& xx) { return components::GhostButton(xx, th, next_, "Next"); });
      };
      auto count = [&](Context& x) {
        return text(x, th, caption, components::PaletteFor(th).TextSecondary, counter);
      };
      auto gap = gui::Spacer{8, 0};
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(k, {gui::Rigid(p), gui::Rigid(gap), gui::Rigid(count), gui::Rigid(gap),
                      gui::Rigid(n)});
    };
    auto msg = [&](Context& k) { return text(k, th, small, th.Fg, message_); };
    auto rows = [&](Context& k) {
      // Makes the list fill the height left over, even with few rows.
      k.Constraints.Min = k.Constraints.Max;
      return list_.Layout(k, int(jobs_.size()), [&](Context& e, int i) {
        return layoutRow(e, th, jobs_[std::size_t(i)]);
      });
    };
    // The question and the message take space only while there is something to show.
    std::vector<gui::FlexChild> kids;
    kids.reserve(4);
    if (confirmWaiting_) kids.push_back(gui::Rigid(confirm));
    kids.push_back(gui::Rigid(paging));
    if (!message_.empty()) kids.push_back(gui::Rigid(msg));
    kids.push_back(gui::Flexed(1, rows));
    return gui::Flex{gui::Axis::kVertical}.Layout(c, kids);
  };
  return components::PageScaffold(ctx, th, "PRINT", "Print activity", "",
                                  components::OptWidget(actions), page);
}

Dimensions ActivityPanel::layoutRow(Context& ctx, const gui::Theme& th,
                                    const vp::PrintActivity& row) {
  const std::string sel = selectedID();
  // Rows of other printers collapse to nothing as soon as the choice changes, while the load for
  // the new printer is still to come.
  if (!sel.empty() && row.PrinterID != sel) return Dimensions{};
  const ActivityRowTexts t = DescribeActivity(row, local_);
  Buttons& b = *buttons_[row.JobID];
  const bool busy = load_.Busy();
  const float body = th.TextSize, caption = th.TextSize * 0.75f;
  auto content = [&](Context& c) {
    auto title = [&](Context& k) { return text(k, th, body, th.Fg, t.Title); };
    auto details = [&](Context& k) {
      return text(k, th, caption, components::PaletteFor(th).TextSecondary, t.Details);
    };
    auto buttons = [&](Context& k) {
      return maybeDisabled(k, busy, [&](Context& kk) {
        auto release = [&](Context& x) {
          return components::SmallButton(x, th, b.release, "Release");
        };
        auto cancel = [&](Context& x) {
          return components::SmallDangerButton(x, th, b.cancel, "Cancel");
        };
        // A printer with no known flag counts as running, so its button offers the pause.
        const auto pausedIt = paused_.find(row.PrinterID);
        const bool paused = pausedIt != paused_.end() && pausedIt->second;
        auto pause = [&](Context& x) {
          return components::SmallButton(x, th, b.pause,
                                         paused ? "Resume Viza queue" : "Pause Viza queue");
        };
        auto gap = gui::Spacer{8, 0};
        std::vector<gui::FlexChild> kids;
        kids.reserve(5);
        // Puts a gap only between buttons, so a row with Release and Pause but no Cancel has one
        // gap and no hole. Three buttons and two gaps make the five reserved.
        auto add = [&](gui::FlexChild w) {
          if (!kids.empty()) kids.push_back(gui::Rigid(gap));
          kids.push_back(w);
        };
        if (t.Release) add(gui::Rigid(release));
        if (t.Cancel) add(gui::Rigid(cancel));
        if (t.Pause) add(gui::Rigid(pause));
        return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
            .Layout(kk, kids);
      });
    };
    auto gap4 = gui::Spacer{0, 4};
    return gui::Flex{gui::Axis::kVertical}.Layout(
        c, {gui::Rigid(title), gui::Rigid(gap4), gui::Rigid(details), gui::Rigid(gap4),
            gui::Rigid(buttons)});
  };
  return gui::Inset{8, 0, 12, 0}.Layout(ctx, content);
}

}  // namespace viza::ui::print

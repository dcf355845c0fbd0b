/*
 * Turns print trouble into cards for the sell screen and draws the ticket strip of one sale. Job
 * events arrive on bus workers, pass through the handler gate, change the alert list under mu_ and
 * ask for a redraw. The frame task then copies that list, reads the failover items from the
 * resolved source and builds cards from both. A press is read by the next Layout and becomes an
 * action of its card, which calls the source in the background and answers through a frame. Stop
 * has to come before the members go, because handlers and actions use them through raw pointers.
 */
#include "internal/ui/panels/checkout/print_attention.h"

#include <algorithm>
#include <utility>

#include "internal/base/strings.h"
#include "internal/modules/checkout/module.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;
using print::FailoverItem;
using print::ReceiptJobEvent;
using print::StationRow;

namespace {

// Returns a copy, so the result does not depend on the viewed string. A name made only of blanks
// becomes empty, which is what makes the callers fall back to their general wording; " Grill "
// becomes "Grill".
std::string Trimmed(std::string_view s) { return std::string(base::TrimASCIISpace(s)); }

// Sizes are given for a base text size of 16 and scaled to the theme: sp 12 with a TextSize of 20
// gives 12 * 20 / 16 = 15. The default maxLines of 0 sets no limit, so the text wraps as far as it
// needs.
Dimensions Text(Context& ctx, const gui::Theme& th, std::string_view text, float sp, int weight,
                gui::Color color, int maxLines = 0) {
  gui::TextStyle st = c::KitStyle(th, sp * th.TextSize / 16, weight, color);
  st.MaxLines = maxLines;
  return c::KitLabel(ctx, th, st, text);
}

Dimensions Column(Context& ctx, const std::vector<gui::FlexChild>& children) {
  return gui::Flex{gui::Axis::kVertical}.Layout(ctx, children);
}

}  // namespace

printAlert printAlertFor(bool failed, const ReceiptJobEvent& e) {
  std::string name;
  const std::string station = Trimmed(e.StationName);
  // The cancel flag is tested before the station flag because an event can carry both. With "Bar",
  // order "9" and both flags set, a failure reads "Bar cancel ticket for order 9 did not print";
  // the other order of tests would lose the word cancel.
  if (e.IsCancelTicket) {
    name = station.empty() ? "Cancel ticket" : station + " cancel ticket";
  } else if (e.IsStationTicket) {
    name = station.empty() ? "Station ticket" : station + " ticket";
  } else {
    name = "Receipt";
  }
  if (!e.OrderNumber.empty()) name += " for order " + e.OrderNumber;
  printAlert a;
  a.jobID = e.JobID;
  a.title = failed ? name + " did not print" : name + " is stuck \u2014 printer problem";
  a.detail = plainPrintError(e.Error, e.StationName);
  // Only a job that is still being retried gets this hint. A failed job without an error text
  // keeps an empty detail, since "Still retrying" would be untrue for it.
  if (a.detail.empty() && !failed) {
    a.detail = "Still retrying. Check the printer's power, paper and cable.";
  }
  a.danger = failed;
  return a;
}

// Builds the title from station, cancel mark, order and state. A state without a branch of its
// own, "pending" as well as an unknown one, ends at the last line and reads "was not confirmed".
std::string failoverTitle(const FailoverItem& item) {
  std::string name = Trimmed(item.StationName);
  if (name.empty()) name = "Station";
  // Only the presence of non-blank banner text counts, not its wording: "CANCELLED" turns "Grill
  // ticket" into "Grill cancel ticket".
  if (!Trimmed(item.Payload.cancel_banner).empty()) name += " cancel";
  // The order part carries its own leading blank, so an item without an order number leaves no
  // double space in the title.
  const std::string order = item.OrderNumber.empty() ? "" : " for order " + item.OrderNumber;
  if (item.State == "failed") return name + " ticket" + order + " did not print here either";
  if (item.State == "printed")
    return name + " ticket" + order + " submitted here, marked DUPLICATE";
  if (item.State == "printing") {
    if (item.PrinterProblem)
      return name + " ticket" + order + " is stuck here \u2014 printer problem";
    return "Printing the " + name + " ticket" + order + " here\u2026";
  }
  return name + " ticket" + order + " was not confirmed";
}

// The reason sentence is the fallback for each state that has nothing better to say. The item's
// error replaces it for a failed print that has one, and for a print stuck at the printer.
std::string failoverDetail(const FailoverItem& item) {
  const std::string reason = print::FailoverReasonText(item.Reason, item.HostName) + ".";
  if (item.State == "pending") return reason + " Print it here? It will be marked DUPLICATE.";
  if (item.State == "printing" && item.PrinterProblem) {
    return item.Error + ". Fix the printer, or dismiss to stop trying.";
  }
  if (item.State == "failed" && !item.Error.empty()) return item.Error;
  return reason;
}

// States not named here, such as "sent", "queued" or one this code does not know, get the neutral
// info tone, so a new state still draws. A rerouted row has no fixed tone: Bad() decides between
// warning and success.
c::StatusTone stationRowTone(const StationRow& row) {
  if (row.State == "failed") return c::ToneDanger;
  if (row.State == "printed") return c::ToneSuccess;
  if (row.State == "retrying") return c::ToneWarning;
  if (row.State == "rerouted") return row.Bad() ? c::ToneWarning : c::ToneSuccess;
  return c::ToneInfo;
}

// The host name is used for remote rows only; a row of this till reads "This till" even if it
// carries one. A remote row without a host and with the detail "Relay error" reads "Another till ·
// Relay error".
Dimensions layoutStationRow(Context& ctx, const gui::Theme& th, const StationRow& row) {
  const c::ToneColors tone = c::semanticFor(th, stationRowTone(row));
  std::string where = !row.Remote            ? std::string("This till")
                      : row.HostName.empty() ? std::string("Another till")
                                             : row.HostName;
  if (!row.Detail.empty()) where += " \u00b7 " + row.Detail;
  const std::string label = row.Label();
  auto dot = [&](Context& k) { return c::StatusDot(k, tone.Accent, 8); };
  auto texts = [&](Context& k) {
    // The text column fills the width it is given, so the state label stands at the row's right
    // edge and not directly behind a short name.
    k.Constraints.Min.X = k.Constraints.Max.X;
    return Column(k, {gui::Rigid([&](Context& x) {
                        return Text(x, th, row.StationName, 14, c::kWeightSemibold, th.Fg, 1);
                      }),
                      // Wrapped whole: the reason is what staff act on.
                      gui::Rigid([&](Context& x) {
                        return Text(x, th, where, 12, c::kWeightRegular, c::TextSec(th));
                      })});
  };
  auto state = [&](Context& k) { return Text(k, th, label, 12, c::kWeightSemibold, tone.Text, 1); };
  const gui::Spacer gap{10, 0};
  // Only the text column is flexed. It gets what the dot, the gaps and the label leave over, so a
  // long reason makes the row taller instead of wider.
  return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
      ctx, {gui::Rigid(dot), gui::Rigid(gap), gui::Flexed(1, texts), gui::Rigid(gap),
            gui::Rigid(state)});
}

Dimensions layoutStationStrip(Context& ctx, const gui::Theme& th,
                              const std::vector<StationRow>& rows) {
  // Returns before the card is opened; otherwise a sale without station tickets would show a frame
  // holding just the heading.
  if (rows.empty()) return {};
  return c::Card(ctx, th, [&](Context& k) {
    // The card's content starts from no minimum: the rows take its width.
    k.Constraints.Min.X = k.Constraints.Max.X;
    std::vector<gui::FlexChild> children;
    auto header = [&](Context& x) {
      return Text(x, th, "STATION TICKETS", 12, c::kWeightSemibold, c::TextSec(th));
    };
    children.push_back(gui::Rigid(header));
    // The row widgets are collected first and become children in a second loop. By then the vector
    // has stopped growing, so references to its elements hold while the column draws.
    std::vector<std::function<Dimensions(Context&)>> lines;
    lines.reserve(rows.size());
    for (const StationRow& r : rows) {
      // The row is captured by reference. That holds because the caller owns the rows and the
      // drawing ends before this function returns.
      lines.emplace_back([&th, &r](Context& x) {
        return gui::Inset{4, 0, 4, 0}.Layout(x, [&](Context& y) {
          y.Constraints.Min.X = y.Constraints.Max.X;
          return layoutStationRow(y, th, r);
        });
      });
    }
    for (auto& l : lines) children.push_back(gui::Rigid(l));
    return Column(k, children);
  });
}

}  // namespace viza::ui::checkout

namespace viza::ui::checkout {

printAttention::printAttention(PrintAttentionDeps deps) : deps_(std::move(deps)) {
  // This frame serves the card actions alone: invalidate() asks deps_.Frame only, and Layout
  // drains the owned one. It is made before anything is subscribed.
  if (deps_.Frame == nullptr) ownFrame_ = std::make_unique<gui::QueuedFrame>();
  events::Bus* bus = deps_.Bus;
  if (bus == nullptr) return;
  // One generic handler fits both topics because it ignores the payload. Nothing has to be stored
  // either: Layout reads the failover items afresh, so a redraw is enough. Each handler keeps its
  // own share of the gate beside the raw this, and touches this only inside Run.
  auto redraw = [this, gate = gate_](const base::Context&, const auto&) {
    gate->Run([this] { invalidate(); });
    return base::OkStatus();
  };
  // A factory: the outer call fixes whether the topic means failure, and the lambda it returns is
  // the handler. The failed and the retrying topic thereby share one path into onJobEvent.
  auto job = [this, gate = gate_](bool failed) {
    return [this, gate, failed](const base::Context&, const ReceiptJobEvent& e) {
      gate->Run([&] { onJobEvent(failed, e); });
      return base::OkStatus();
    };
  };
  // Events may be delivered from the first Subscribe on, before the constructor has ended. The
  // handlers can cope with that because all members are initialised before this body runs.
  std::lock_guard lock(unsubMu_);
  unsubs_.push_back(bus->Subscribe(print::kTopicFailoverChanged, redraw));
  unsubs_.push_back(bus->Subscribe(print::kTopicStationBoardChanged, redraw));
  unsubs_.push_back(bus->Subscribe(print::ReceiptJobTopic(print::kReceiptFailed), job(true)));
  unsubs_.push_back(bus->Subscribe(print::ReceiptJobTopic(print::kReceiptRetrying), job(false)));
  // Printed, or queued again (a printer was added): the card has done its work.
  for (std::string_view status : {print::kReceiptPrinted, print::kReceiptQueued}) {
    unsubs_.push_back(
        bus->Subscribe(print::ReceiptJobTopic(status),
                       [this, gate = gate_](const base::Context&, const ReceiptJobEvent& e) {
                         gate->Run([&] { onJobPrinted(e); });
                         return base::OkStatus();
                       }));
  }
}

// The owner may have called Stop before. That second run finds the subscription list empty and the
// flag already set.
printAttention::~printAttention() { Stop(); }

// The order matters. The flag comes first so that no press starts a new action, then the bus is
// told to deliver no more, then the gate is closed, and only then are the running actions stopped.
void printAttention::Stop() {
  stopped_.store(true);
  std::vector<events::Unsubscribe> unsubs;
  {
    // The list is moved out under the lock and the unsubscribe functions run without it, so a slow
    // one does not hold unsubMu_. Of two Stop calls only one gets the entries.
    std::lock_guard lock(unsubMu_);
    unsubs = std::exchange(unsubs_, {});
  }
  for (auto& u : unsubs) {
    if (u) u();
  }
  // Waits for a delivery under way.
  gate_->Close();
  for (auto* acts : {&printActs_, &dismissActs_}) {
    for (auto& [id, act] : *acts) act->Stop();
  }
}

// An action whose card has already gone still counts, because Layout keeps a busy action in its
// map until it is done.
bool printAttention::Busy() const {
  for (const auto* acts : {&printActs_, &dismissActs_}) {
    for (const auto& [id, act] : *acts) {
      if (act->Busy()) return true;
    }
  }
  return false;
}

void printAttention::invalidate() const {
  if (deps_.Frame != nullptr) deps_.Frame->Invalidate();
}

void printAttention::startCardAction(const std::string& id, bool print, failoverSource* src) {
  // A press can be read after Stop, since the buttons of the last frame may still be clicked; it
  // is dropped here.
  if (stopped_.load()) return;
  // Looks up with find and not with the index operator, which would insert a null action under the
  // id; Busy() and Stop() call through each entry without a null test.
  auto busy = [&](auto& acts) {
    auto it = acts.find(id);
    return it != acts.end() && it->second->Busy();
  };
  // One action of a card at a time: a press meanwhile is that action.
  if (busy(printActs_) || busy(dismissActs_)) return;
  auto& acts = print ? printActs_ : dismissActs_;
  std::unique_ptr<gui::Action<void>>& act = acts[id];
  gui::Frame& frame = deps_.Frame != nullptr ? *deps_.Frame : *ownFrame_;
  // The action is made at the card's first press and reused for later ones, such as a second "Try
  // again" after a failure.
  if (!act) {
    act = std::make_unique<gui::Action<void>>(
        frame,
        gui::ActionOptions{.Name = print ? "Print here" : "Dismiss", .Logger = deps_.Logger});
  }
  // The title is taken at the press because the item may leave the source before the answer comes,
  // and a failure notice must still say which ticket it is about. If the item has gone already,
  // the label stays empty.
  std::string label;
  for (const FailoverItem& it : src->Items()) {
    if (it.ID == id) label = failoverTitle(it);
  }
  // The map owns the action, and Layout does not erase it while it is busy, so the reply can
  // report through this raw pointer.
  gui::Action<void>* a = act.get();
  auto reply = [a, print](gui::Outcome<void> got) {
    if (got.Ok()) return;
    const std::string why = got.TimedOut() ? "no answer in time" : got.Value.error().Message();
    a->Notify((print ? "Could not print here: " : "Could not dismiss: ") + why);
  };
  if (print) {
    // The work copies the id: the reference passed in is a key of a button map, and Layout may
    // erase that entry while the print runs. A failure is logged here with the id and also
    // returned, so the reply can show it to staff.
    a->Run(
        {id, label},
        [logger = deps_.Logger, src, id](const base::Context& ctx, const std::string&) {
          base::Status st = src->PrintHere(ctx, id);
          if (!st.ok()) {
            logger.Warn("failover print here",
                        {{"failover_id", id}, {"error", st.error().Message()}});
          }
          return st;
        },
        reply);
    return;
  }
  a->Run(
      {id, label},
      [logger = deps_.Logger, src, id](const base::Context& ctx, const std::string&) {
        // The state is looked up again when the work runs, not taken from the press. A ticket that
        // has been printed by then has no pending offer to turn down, so its notice is cleared;
        // any other state goes to Dismiss, which may refuse.
        for (const FailoverItem& it : src->Items()) {
          if (it.ID == id && it.State == "printed") {
            src->Clear(id);
            return base::OkStatus();
          }
        }
        base::Status st = src->Dismiss(ctx, id);
        if (!st.ok()) {
          logger.Warn("failover dismiss", {{"failover_id", id}, {"error", st.error().Message()}});
        }
        return st;
      },
      reply);
}

void printAttention::onJobEvent(bool failed, const ReceiptJobEvent& e) {
  // The duplicate that a failover prints is a receipt job too. Its key contains "-failover", as in
  // "order-1-station-k-failover", and the failover card already reports how it went, so a second
  // card for it is kept out.
  if (e.IdempotencyKey.find("-failover") != std::string::npos) return;
  // A job without a creation time skips the age test. The comparison is strict: 29 minutes and
  // exactly 30 pass, 31 is dropped, and a time in the future gives a negative age and passes.
  if (e.CreatedAt != base::Time{}) {
    const base::Time now = deps_.Clock != nullptr ? deps_.Clock->Now() : base::Now();
    if (now - e.CreatedAt > kPrintAlertMaxAge) return;
  }
  // A first retry is often over in a moment and stays silent: attempt 1 raises nothing, attempt 2
  // does. A held job is reported at once, and failures are not subject to this test.
  if (!failed && e.Attempts <= 1 && e.Status != print::kReceiptHeld) return;
  addAlert(printAlertFor(failed, e));
  invalidate();
}

// Serves the printed and the queued topic alike, so it goes by the job id alone and does not look
// at the status. An id without an alert leaves the list as it is.
void printAttention::onJobPrinted(const ReceiptJobEvent& e) {
  dismissAlert(e.JobID);
  invalidate();
}

// Keeps one alert for each job. An update changes the existing entry in its place, so cards do not
// jump about under the finger; only a new job goes to the front.
void printAttention::addAlert(printAlert a) {
  std::lock_guard lock(mu_);
  for (printAlert& old : alerts_) {
    if (old.jobID != a.jobID) continue;
    // A later retry never softens a failure.
    if (old.danger && !a.danger) return;
    old.title = std::move(a.title);
    old.detail = std::move(a.detail);
    old.danger = a.danger;
    return;
  }
  alerts_.insert(alerts_.begin(), std::move(a));
  // New alerts enter at the front, so cutting the tail drops the one that was added first: a ninth
  // entry pushes out the oldest.
  if (alerts_.size() > kMaxPrintAlerts) alerts_.resize(kMaxPrintAlerts);
}

void printAttention::dismissAlert(std::string_view jobID) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(alerts_.begin(), alerts_.end(),
                         [&](const printAlert& a) { return a.jobID == jobID; });
  if (it != alerts_.end()) alerts_.erase(it);
}

// Hands out a copy, so that drawing needs no lock and the indexes Layout uses stay right while bus
// workers change the list.
std::vector<printAlert> printAttention::alertSnapshot() const {
  std::lock_guard lock(mu_);
  return alerts_;
}

void printAttention::handleClicks(Context& ctx) {
  failoverSource* src = resolve();
  for (auto& [id, btn] : printBtns_) {
    // Clicked is asked before the source is tested, so the press is read in this pass even when
    // there is no source to act on it.
    if (btn.Clicked(ctx) && src != nullptr) startCardAction(id, true, src);
  }
  for (auto& [id, btn] : dismissBtns_) {
    if (btn.Clicked(ctx) && src != nullptr) startCardAction(id, false, src);
  }
  std::vector<std::string> closed;
  for (auto& [id, btn] : alertBtns_) {
    if (btn.Clicked(ctx)) closed.push_back(id);
  }
  // Only the alert list changes here. The button of a closed alert is removed by the pruning that
  // Layout does next.
  for (const std::string& id : closed) dismissAlert(id);
}

Dimensions printAttention::Layout(Context& ctx, const gui::Theme& th) {
  // Without a window's frame the actions answer here.
  if (ownFrame_) ownFrame_->Drain();
  handleClicks(ctx);
  failoverSource* src = resolve();
  // Items and alerts are read after the clicks were handled, so an alert closed by a press is
  // already missing from this frame. Both are local copies, which the card widgets below refer to
  // by index.
  const std::vector<FailoverItem> items =
      src != nullptr ? src->Items() : std::vector<FailoverItem>{};
  const std::vector<printAlert> alerts = alertSnapshot();
  // One rule serves all three button maps: an entry stays while its key is the id of a failover
  // item or of an alert. This runs before the early return below, so the maps also empty when the
  // last card goes.
  auto prune = [&](auto& m) {
    for (auto it = m.begin(); it != m.end();) {
      const bool live = std::any_of(items.begin(), items.end(),
                                    [&](const FailoverItem& i) { return i.ID == it->first; }) ||
                        std::any_of(alerts.begin(), alerts.end(),
                                    [&](const printAlert& a) { return a.jobID == it->first; });
      it = live ? std::next(it) : m.erase(it);
    }
  };
  prune(printBtns_);
  prune(dismissBtns_);
  prune(alertBtns_);
  // A busy action outlives its card, so that a print that fails later can still report it. It is
  // erased in the first frame that finds it idle and without an item.
  for (auto* acts : {&printActs_, &dismissActs_}) {
    for (auto it = acts->begin(); it != acts->end();) {
      const bool live = it->second->Busy() ||
                        std::any_of(items.begin(), items.end(),
                                    [&](const FailoverItem& i) { return i.ID == it->first; });
      it = live ? std::next(it) : acts->erase(it);
    }
  }
  if (items.empty() && alerts.empty()) return {};

  std::vector<std::function<Dimensions(Context&)>> cards;
  const std::size_t shownItems = std::min(items.size(), kFailoverCardsShown);
  for (std::size_t i = 0; i < shownItems; ++i) {
    // The index is copied because the widget runs after the loop has ended; everything else it
    // refers to lives until Layout returns.
    cards.emplace_back([&, i](Context& k) { return layoutFailover(k, th, items[i]); });
  }
  // Built outside the condition because the widget below refers to it and is drawn after that
  // block has closed. Four items with three shown give "1 more station ticket(s) waiting".
  const std::string more =
      std::to_string(items.size() - shownItems) + " more station ticket(s) waiting";
  if (items.size() > shownItems) {
    cards.emplace_back(
        [&](Context& k) { return Text(k, th, more, 12, c::kWeightRegular, c::TextSec(th)); });
  }
  // Alerts beyond the shown two get no line of their own; they move up when a newer one is closed
  // or its job prints.
  const std::size_t shownAlerts = std::min(alerts.size(), kPrintAlertsShown);
  for (std::size_t i = 0; i < shownAlerts; ++i) {
    cards.emplace_back([&, i](Context& k) { return layoutAlert(k, th, alerts[i]); });
  }
  std::vector<std::function<Dimensions(Context&)>> spaced;
  spaced.reserve(cards.size());
  for (auto& card : cards) {
    // Refers to an element of cards, so cards must not grow from here on.
    spaced.emplace_back([&card](Context& k) {
      return gui::Inset{0, 0, 8, 0}.Layout(k, [&](Context& x) {
        x.Constraints.Min.X = x.Constraints.Max.X;
        return card(x);
      });
    });
  }
  std::vector<gui::FlexChild> children;
  for (auto& s : spaced) children.push_back(gui::Rigid(s));
  return Column(ctx, children);
}

Dimensions printAttention::layoutAlert(Context& ctx, const gui::Theme& th, const printAlert& a) {
  // The entry is created at the first draw and found again in later frames, which lets
  // handleClicks match the press to the job. References into a std::map stay valid while other
  // entries come and go.
  gui::Clickable& close = alertBtns_[a.jobID];
  auto action = [&](Context& k) {
    return c::DismissButton(k, th, close, "Dismiss print alert", false);
  };
  return c::StatusBanner(ctx, th, a.danger ? c::ToneDanger : c::ToneWarning, a.title, a.detail,
                         gui::WidgetRef(action));
}

// The state decides which buttons appear. "Try again" on a failed card and "Print here" on a
// pending one are the same button under two labels, so both lead to PrintHere. A print under way
// without a problem, or an unknown state, gets no button.
Dimensions printAttention::layoutFailover(Context& ctx, const gui::Theme& th,
                                          const FailoverItem& item) {
  gui::Clickable& printBtn = printBtns_[item.ID];
  gui::Clickable& dismissBtn = dismissBtns_[item.ID];
  auto busy = [&](const auto& acts) {
    auto it = acts.find(item.ID);
    return it != acts.end() && it->second->Busy();
  };
  const bool printing = busy(printActs_);
  const bool dismissing = busy(dismissActs_);
  const std::string title = failoverTitle(item);
  const std::string detail = failoverDetail(item);
  const std::string_view dismissLabel = dismissing ? "Dismissing\u2026" : "Dismiss";
  // Makes the two-button widget for a given idle label. The returned lambda keeps string views,
  // which is fine because the labels are all literals.
  auto pair = [&](std::string_view idleLabel) {
    const std::string_view printLabel = printing ? "Printing\u2026" : idleLabel;
    return [&th, &printBtn, &dismissBtn, printLabel, dismissLabel](Context& k) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(
              k,
              {gui::Rigid([&](Context& x) { return c::SmallButton(x, th, printBtn, printLabel); }),
               gui::Rigid(gui::Spacer{8, 0}), gui::Rigid([&](Context& x) {
                 return c::SmallSecondaryButton(x, th, dismissBtn, dismissLabel);
               })});
    };
  };
  auto retry = pair("Try again");
  auto printHere = pair("Print here");
  // This is the dismiss button in another shape: its press takes the dismiss path, which clears a
  // printed item.
  auto clearNotice = [&](Context& k) {
    return c::DismissButton(k, th, dismissBtn, "Clear notice", false);
  };
  auto dismissOnly = [&](Context& k) {
    return c::SmallSecondaryButton(k, th, dismissBtn, dismissLabel);
  };
  if (item.State == "failed") {
    return c::StatusBanner(ctx, th, c::ToneDanger, title, detail, gui::WidgetRef(retry));
  }
  if (item.State == "pending") {
    return c::StatusBanner(ctx, th, c::ToneWarning, title, detail, gui::WidgetRef(printHere));
  }
  if (item.State == "printed") {
    return c::StatusBanner(ctx, th, c::ToneSuccess, title, detail, gui::WidgetRef(clearNotice));
  }
  if (item.State == "printing") {
    if (item.PrinterProblem) {
      return c::StatusBanner(ctx, th, c::ToneWarning, title, detail, gui::WidgetRef(dismissOnly));
    }
    return c::StatusBanner(ctx, th, c::ToneInfo, title, detail, std::nullopt);
  }
  return c::StatusBanner(ctx, th, c::ToneWarning, title, detail, std::nullopt);
}

namespace {

// The module's manager, read at each use: it exists only once the module
// has wired station routing.
class moduleFailoverSource final : public failoverSource {
 public:
  explicit moduleFailoverSource(std::shared_ptr<::viza::checkout::Module> m) : m_(std::move(m)) {}
  // Null until the module has its manager. It is public because the resolver built in
  // newPrintAttention asks it too.
  print::FailoverManager* manager() const { return m_->Failover(); }
  void Clear(std::string_view id) override {
    if (auto* f = manager()) f->Clear(id);
  }
  base::Status Dismiss(const base::Context& ctx, std::string_view id) override {
    // The pointer is fetched once, so the null test and the call concern the same manager.
    auto* f = manager();
    return f != nullptr ? f->Dismiss(ctx, id) : base::OkStatus();
  }
  std::vector<FailoverItem> Items() override {
    auto* f = manager();
    return f != nullptr ? f->Items() : std::vector<FailoverItem>{};
  }
  base::Status PrintHere(const base::Context& ctx, std::string_view id) override {
    auto* f = manager();
    return f != nullptr ? f->PrintHere(ctx, id) : base::OkStatus();
  }

 private:
  std::shared_ptr<::viza::checkout::Module> m_;
};

}  // namespace

// Without a module there is neither a bus nor a resolver, and the block then draws nothing unless
// alerts are added by hand.
std::unique_ptr<printAttention> newPrintAttention(std::shared_ptr<::viza::checkout::Module> module,
                                                  gui::Frame* frame, base::Logger logger) {
  PrintAttentionDeps deps{.Frame = frame, .Logger = std::move(logger)};
  if (module) {
    deps.Bus = module->Bus().get();
    auto src = std::make_shared<moduleFailoverSource>(module);
    // The source is shared into the resolver and itself holds the module, so the module lives as
    // long as these deps do. Until the manager exists the answer is null, and the cards appear
    // later without a rebuild of the block.
    deps.Resolve = [src]() -> failoverSource* {
      return src->manager() != nullptr ? src.get() : nullptr;
    };
  }
  return std::make_unique<printAttention>(std::move(deps));
}

}  // namespace viza::ui::checkout

/*
 * Turns this till's cancel records and the store's waiting cancels into a one-line strip and an
 * overlay with a row per cancel. Both views ask their sources again on each frame, so a decision
 * changes no row itself: it runs as an action keyed by verb and void, and on failure leaves an
 * error text that the row shows in place of its detail. In the overlay, clicks are read before
 * rows are built, and buttons and idle decisions of voids that have left the lists are dropped.
 * Opening and closing also switch the inbox's watch on and off, so the two must stay paired. Much
 * of the row code measures texts beforehand so that a changing label or wait does not move the
 * buttons below it.
 */
#include "internal/ui/panels/checkout/void_center.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>

#include "internal/base/money.h"
#include "internal/base/utf8.h"
#include "internal/modules/checkout/voids/manager.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/loading.h"
#include "internal/ui/components/time_format.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;
using voids::StoreVoid;
using voids::VoidRecord;

namespace {

constexpr std::string_view kDot = "  \u00b7  ";

// Empty for zero or less, so callers can append it without checking; 3 gives "  ·  +3 more".
std::string more(int n) { return n > 0 ? fmt::format("  \u00b7  +{} more", n) : std::string(); }

// Sizes are written for a theme text size of 16 and scale with it: sp 14 stays 14 at TextSize 16
// and becomes 17.5 at 20.
gui::TextStyle style(const gui::Theme& th, float sp, int weight, gui::Color color) {
  return c::KitStyle(th, sp * th.TextSize / 16, weight, color);
}

constexpr std::string_view kNoneWaiting = "No cancels are waiting.";

// `text` in a place as tall as the tallest of it and `alike` at this width
// (measured in a recording that is dropped), so one text taking another's
// place moves nothing under it.
Dimensions keptLabel(Context& ctx, const gui::Theme& th, const gui::TextStyle& st,
                     std::string_view text, std::initializer_list<std::string_view> alike) {
  int keep = 0;
  {
    // The copy keeps the width but drops the minimum height, which would otherwise hide how tall
    // each text really is.
    Context m = ctx;
    m.Constraints.Min.Y = 0;
    gui::Macro probe = m.Ops->Record();
    for (std::string_view t : alike) keep = std::max(keep, c::KitLabel(m, th, st, t).Size.Y);
    probe.Stop();
  }
  Context k = ctx;
  // Capped at Max.Y, so the minimum cannot exceed the maximum when there is less room than the
  // measured texts need.
  k.Constraints.Min.Y = std::max(k.Constraints.Min.Y, std::min(keep, k.Constraints.Max.Y));
  // An empty text draws nothing but still takes the kept height two lines down, so its place stays
  // reserved.
  Dimensions d =
      text.empty() ? Dimensions{{k.Constraints.Min.X, 0}, 0} : c::KitLabel(k, th, st, text);
  d.Size.Y = std::max(d.Size.Y, k.Constraints.Min.Y);
  return d;
}

}  // namespace

// Each record falls into the first group that fits: refund owed, failed or rejected, still open,
// recently changed. The strip speaks for the most urgent group that is not empty, and the rest
// become "+N more". With 2 cancels to approve, 1 refund owed and 1 recent record, total is 4 and
// the text is "2 cancels are waiting for your approval  ·  +2 more". Waiting cancels this user
// cannot approve are not counted.
VoidSummary summariseVoids(const std::vector<voids::SharedRecord>& records,
                           const std::vector<StoreVoid>& waiting, base::Time now) {
  int forYou = 0;
  for (const StoreVoid& v : waiting) forYou += v.CanApprove ? 1 : 0;
  const VoidRecord *firstOwed = nullptr, *firstProblem = nullptr, *firstRecent = nullptr;
  std::vector<const VoidRecord*> pending;
  int owed = 0, problem = 0, recent = 0;
  for (const voids::SharedRecord& shared : records) {
    const VoidRecord& r = *shared;
    // Tested before the status, so a failed or open record that still owes a refund counts as owed
    // and not a second time below.
    if (!r.OwedRefunds().empty()) {
      if (owed++ == 0) firstOwed = &r;
    } else if (r.Status == voids::kStatusFailed || r.Status == voids::kStatusRejected) {
      if (problem++ == 0) firstProblem = &r;
    } else if (r.Open()) {
      pending.push_back(&r);
    } else if (now - r.UpdatedAt <= kRecentVoid) {
      if (recent++ == 0) firstRecent = &r;
    }
  }
  const int npending = int(pending.size());
  const int total = forYou + owed + problem + npending + recent;
  // The default summary has Shown false, which is how the strip disappears. Past this line at
  // least one group has a member.
  if (total == 0) return {};
  using enum c::StatusTone;
  if (forYou > 0) {
    std::string text = forYou == 1
                           ? std::string("1 cancel is waiting for your approval")
                           : fmt::format("{} cancels are waiting for your approval", forYou);
    return {text + more(total - forYou), ToneWarning, "Review", true};
  }
  if (owed > 0) {
    const VoidDescription d = describeVoid(*firstOwed);
    // One record is described in full, so the others owing refunds are part of the "+N more" as
    // well.
    return {d.Title + std::string(kDot) + d.Body + more(total - 1), ToneWarning, "Open", true};
  }
  if (problem > 0) {
    const VoidDescription d = describeVoid(*firstProblem);
    return {d.Title + std::string(kDot) + d.Body + more(total - 1), d.Tone, "Open", true};
  }
  if (npending == 1) {
    return {describeVoid(*pending.front()).Title + more(total - 1), ToneInfo, "View", true};
  }
  if (npending > 1) {
    std::string subjects;
    // Names at most three subjects and marks the cut with an ellipsis. All pending cancels are
    // already in the leading number, so the remainder is total - npending: 5 pending and 1 recent
    // end in "+1 more".
    for (int i = 0; i < std::min(npending, 3); ++i) {
      if (i > 0) subjects += ", ";
      subjects += voidSubject(*pending[std::size_t(i)]);
    }
    if (npending > 3) subjects += "\u2026";
    return {fmt::format("{} cancels waiting for approval  \u00b7  {}", npending, subjects) +
                more(total - npending),
            ToneInfo, "View", true};
  }
  // firstRecent is set here: total is above zero and each of the other groups returned earlier.
  const VoidDescription d = describeVoid(*firstRecent);
  return {d.Title + more(total - 1), d.Tone, "View", true};
}

c::ToneColors voidToneColors(const gui::Theme& th, c::StatusTone tone) {
  switch (tone) {
    case c::ToneSuccess:
      return c::SuccessColors(th);
    case c::ToneWarning:
      return c::WarningColors(th);
    case c::ToneDanger:
      return c::DangerColors(th);
    default:
      return c::InfoColors(th);
  }
}

Dimensions layoutVoidStrip(const gui::Theme& th, gui::Clickable& btn, std::string_view text,
                           c::StatusTone tone, std::string_view action, Context& ctx) {
  const c::ToneColors colors = voidToneColors(th, tone);
  gui::TextStyle st = style(th, 14, c::kWeightSemibold, colors.Text);
  // One line keeps the strip the same height for a long summary; the action label shares this
  // style.
  st.MaxLines = 1;
  const std::string actionText = std::string(action) + "  \u203a";
  auto row = [&](Context& k) {
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, {gui::Flexed(1, [&](Context& x) { return c::KitLabel(x, th, st, text); }),
            gui::Rigid(gui::Spacer{12, 0}),
            gui::Rigid([&](Context& x) { return c::KitLabel(x, th, st, actionText); })});
  };
  // The border is a filled rounded rectangle with a second one, 1 px smaller on each side, painted
  // over it. The inner radius shrinks by the same pixel and stops at zero.
  auto box = [&](Context& k) {
    const gui::Point s = k.Constraints.Min;
    const float r = k.Metric.DpF(10);
    const gui::RectF outer = gui::ToRectF(gui::Rect{{0, 0}, s});
    const gui::RectF inner{{1, 1}, {float(s.X - 1), float(s.Y - 1)}};
    gui::FillShape(*k.Ops, colors.Border, gui::RoundedRectShape(outer, r));
    gui::FillShape(*k.Ops, colors.Fill, gui::RoundedRectShape(inner, std::max(0.f, r - 1)));
    return Dimensions{s, 0};
  };
  Context k = ctx;
  // Stretches the strip to the full width, whatever the length of its text.
  k.Constraints.Min.X = k.Constraints.Max.X;
  return btn.Layout(
      k,
      [&](Context& x) {
        return c::PointerClickable(x, btn, [&](Context& y) {
          return gui::Background(y, box, [&](Context& z) {
            return gui::Inset{7, 14, 7, 14}.Layout(z, row);
          });
        });
      },
      text);
}

namespace {
std::optional<base::Time> createdTime(std::string_view createdAt) {
  // Text that does not parse gives nullopt, which callers take as "no wait to show". The
  // nanoseconds are added back so ages are not rounded to whole seconds.
  const c::ParseResult p = c::parseTime(createdAt);
  if (!p.Ok) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(p.Time.Seconds) +
         std::chrono::nanoseconds(p.Time.Nanos);
}
}  // namespace

std::string waitedFor(std::string_view createdAt, base::Time now) {
  const std::optional<base::Time> created = createdTime(createdAt);
  if (!created) return {};
  const auto d = now - *created;
  // Also covers a creation time ahead of this clock, where the difference is negative.
  if (d < std::chrono::seconds(60)) return "just now";
  if (d < std::chrono::hours(1)) {
    // The casts cut fractions off: 119 s reads "waiting 1 min", and 47 h 59 min reads "waiting 47
    // h".
    return fmt::format("waiting {} min",
                       std::chrono::duration_cast<std::chrono::minutes>(d).count());
  }
  if (d < std::chrono::hours(48)) {
    return fmt::format("waiting {} h", std::chrono::duration_cast<std::chrono::hours>(d).count());
  }
  // Whole days from whole hours, so 48 h and 71 h both read "waiting 2 days". This branch starts
  // at 48 h, so the plural fits.
  return fmt::format("waiting {} days",
                     std::chrono::duration_cast<std::chrono::hours>(d).count() / 24);
}

namespace {
// The detail line with `waited` as its wait part (none when empty).
std::string storeVoidDetail(const StoreVoid& v, std::string waited) {
  // Parts are collected first and joined at the end, so an absent one leaves no separator behind.
  std::vector<std::string> parts;
  std::string who = v.RequestedByName();
  if (who.empty()) who = "A cashier";
  if (!v.DeviceName.empty()) who += " at " + v.DeviceName;
  parts.push_back(std::move(who));
  const std::string lbl = voids::VoidReasonLabel(v.ReasonCode);
  // Trimmed before the tests below, so a note of blanks counts as no note.
  const std::string note(base::TrimUnicodeSpace(v.ReasonNote));
  // A cancel without a reason code has no reason part (no stray separator).
  if (note.empty()) {
    if (!lbl.empty()) parts.push_back(lbl);
  } else if (v.ReasonCode == "other") {
    // For the code "other" the note stands alone, without the reason label in front.
    parts.push_back(note);
  } else {
    parts.push_back(lbl + " \u2014 " + note);
  }
  if (!waited.empty()) parts.push_back(std::move(waited));
  if (v.StationSent) parts.emplace_back("sent to the kitchen");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kDot;
    out += parts[i];
  }
  return out;
}

// The widest texts a wait takes in each of its units, to keep a row the
// height its detail has with any of them.
constexpr std::string_view kWidestWaits[] = {"waiting 00 min", "waiting 00 h", "waiting 000 days"};
}  // namespace

StoreVoidLines storeVoidLines(base::Time now, const StoreVoid& v, std::string_view storeCurrency) {
  StoreVoidLines out;
  out.Subject = v.Subject;
  // The amount is compared as text: an empty total or exactly "0.00" leaves the subject without an
  // amount.
  if (!v.Total.empty() && v.Total != "0.00") {
    const std::string_view currency =
        !v.Currency.empty() ? std::string_view(v.Currency) : storeCurrency;
    out.Subject += std::string(kDot) + ::viza::base::FormatMoneyFixed(v.Total, currency);
  }
  out.Detail = storeVoidDetail(v, waitedFor(v.CreatedAt, now));
  out.Items = v.ItemsLine(4);
  return out;
}

// The centre.

voidCenter::voidCenter(VoidServices services, gui::Frame* frame, base::Logger logger,
                       voidAttention& cards, Options opts)
    : services_(std::move(services)),
      logger_(std::move(logger)),
      cards_(cards),
      opts_(opts),
      ownFrame_(frame == nullptr ? std::make_unique<gui::QueuedFrame>() : nullptr),
      frame_(frame != nullptr ? frame : ownFrame_.get()) {
  list_.Axis = gui::Axis::kVertical;
}

// Close ends the inbox watch if the centre is still open. The decisions' answers use this object
// and the action itself, so each is stopped while the members still exist.
voidCenter::~voidCenter() {
  Close();
  for (auto& [key, act] : decisions_) act->Stop();
}

// The clock for waited times and recent records. Tap windows use the frame's ctx.Now instead, and
// the two should not be mixed.
base::Time voidCenter::now() const {
  return opts_.Clock != nullptr ? opts_.Clock->Now() : base::Now();
}

void voidCenter::Open() {
  // A second Open does nothing, so one Watch(true) is answered by one Watch(false) in Close.
  if (open_) return;
  open_ = true;
  // A first tap from an earlier opening must not count as half of a confirmation now.
  armed_.Clear();
  if (auto inbox = services_.inbox()) inbox->Watch(true);
  frame_->Invalidate();
}

void voidCenter::Close() {
  if (!open_) return;
  open_ = false;
  armed_.Clear();
  if (auto inbox = services_.inbox()) inbox->Watch(false);
  frame_->Invalidate();
}

// A source given in the options comes before the manager, and without either the list is empty
// rather than null. Hold the returned pointer for as long as references into the list are used.
voids::SharedRecords voidCenter::recs() {
  if (opts_.Records != nullptr) return opts_.Records->Records();
  if (auto mgr = services_.manager()) return mgr->Records();
  return std::make_shared<const std::vector<voids::SharedRecord>>();
}

std::vector<StoreVoid> voidCenter::waiting() {
  if (opts_.Inbox != nullptr) return opts_.Inbox->Waiting();
  if (auto inbox = services_.inbox()) return inbox->Waiting();
  return {};
}

std::string voidCenter::inboxError() {
  if (opts_.Inbox != nullptr) return opts_.Inbox->LastError();
  if (auto inbox = services_.inbox()) return inbox->LastError();
  return {};
}

namespace {
// isBusy looks up exactly these verbs. A verb passed to decide but absent here would run without
// blocking the others on its void.
constexpr std::string_view kVerbs[] = {"approve", "reject", "withdraw"};

// Shared by the decisions and the armed taps, as in "approve|v7". Verbs contain no bar, so the
// text after the first one is the void id, which Layout relies on when pruning.
std::string decisionKey(std::string_view verb, std::string_view voidID) {
  return std::string(verb) + "|" + std::string(voidID);
}

std::string decisionName(std::string_view verb) {
  if (verb == "approve") return "Approve cancel";
  if (verb == "reject") return "Reject cancel";
  return "Withdraw cancel";
}
}  // namespace

// Looks at all verbs, because a running approval must also hold back a rejection or withdrawal of
// the same void.
bool voidCenter::isBusy(std::string_view voidID) const {
  for (std::string_view verb : kVerbs) {
    auto it = decisions_.find(decisionKey(verb, voidID));
    if (it != decisions_.end() && it->second->Busy()) return true;
  }
  return false;
}

void voidCenter::setErr(const std::string& voidID, std::string text) {
  // An empty text removes the entry, so an empty errFor means the row has no error.
  if (text.empty()) {
    errs_.erase(voidID);
  } else {
    errs_[voidID] = std::move(text);
  }
  frame_->Invalidate();
}

std::string voidCenter::errFor(std::string_view voidID) const {
  auto it = errs_.find(voidID);
  return it == errs_.end() ? std::string() : it->second;
}

bool voidCenter::twoTap(std::string_view verb, std::string_view voidID, Context& ctx) {
  // The key includes the verb, so a tap on Approve and one on Reject for the same void are told
  // apart.
  if (armed_.Tap(decisionKey(verb, voidID), ctx.Now)) return true;
  // Without input nothing else would redraw the row, and "Tap again" would stay on screen after
  // the window has run out.
  frame_->InvalidateAt(armed_.RedrawAfterTap(ctx.Now));
  return false;
}

bool voidCenter::isArmed(std::string_view verb, std::string_view voidID, gui::Time now) const {
  return armed_.Armed(decisionKey(verb, voidID), now);
}

// Prefers the store's subject, then this till's record, and falls back to "Cancel" when the void
// is in neither list or has no id match.
std::string voidCenter::labelFor(std::string_view voidID) {
  for (const StoreVoid& v : waiting()) {
    if (v.ID == voidID && !v.Subject.empty()) return v.Subject;
  }
  for (const voids::SharedRecord& r : *recs()) {
    if (r->VoidID == voidID) return voidSubject(*r);
  }
  return "Cancel";
}

void voidCenter::decide(std::string verb, std::string voidID) {
  auto inbox = services_.inbox();
  // Checked here as well as in handleClicks, since decide is public: no inbox, no id or a running
  // decision means nothing starts.
  if (!inbox || voidID.empty() || isBusy(voidID)) return;
  const std::string key = decisionKey(verb, voidID);
  // The action is made on first use and reused on a retry with the same verb, until Layout prunes
  // it.
  std::unique_ptr<gui::Action<StoreVoid>>& act = decisions_[key];
  if (!act) {
    act = std::make_unique<gui::Action<StoreVoid>>(
        *frame_,
        gui::ActionOptions{
            .Name = decisionName(verb), .Deadline = opts_.DecisionDeadline, .Logger = logger_});
  }
  // Clears the previous failure first, so the row shows its normal detail again while the new
  // attempt runs.
  setErr(voidID, "");
  // The work gets copies of the inbox, verb and id and touches no member of the centre; only the
  // answer after it uses this object. Any verb other than approve and reject withdraws.
  act->Run(
      {voidID, labelFor(voidID)},
      [inbox, verb, id = voidID](const base::Context& ctx,
                                 const std::string&) -> base::Result<StoreVoid> {
        if (verb == "approve") return inbox->Approve(ctx, id, "");
        if (verb == "reject") return inbox->Reject(ctx, id, "");
        return inbox->Withdraw(ctx, id);
      },
      [this, verb, id = voidID, a = act.get()](gui::Outcome<StoreVoid> got) {
        // Nothing to do on success: the old error is gone already, and the row follows what the
        // sources report next.
        if (got.Ok()) return;
        logger_.Warn("decide cancel",
                     {{"verb", verb}, {"void_id", id}, {"error", got.Value.error()}});
        std::string text = got.TimedOut() ? std::string(kDecisionNoAnswer)
                                          : plainVoidError(got.Value.error().Message());
        // Staff closed the centre meanwhile: the row is not in sight.
        if (!open_) a->Notify(text);
        // Moves the text away, so it has to come after the notice. The error is stored even when
        // the centre is closed and shows on the row if it is opened again while the void is
        // listed.
        setErr(id, std::move(text));
      });
}

void voidCenter::handleClicks(Context& ctx) {
  static const gui::KeyFilter kEscape[] = {{std::string(gui::kKeyEscape)}};
  bool escape = false;
  for (const gui::KeyEvent& k : ctx.KeyEvents(kEscape))
    escape = escape || k.State == gui::KeyState::kPress;
  // Closing wins over other clicks of the same frame: it returns before any tap can arm or start a
  // decision.
  if (closeBtn_.Clicked(ctx) || escape) {
    Close();
    return;
  }
  // All clicks are read before any is acted on. isBusy is then asked again for each id, so a
  // decision started earlier in this pass can hold back a later one on the same void, and a tap on
  // a busy row does not arm it.
  std::vector<std::string> approves, rejects, withdraws;
  for (auto& [id, btn] : approveBtns_) {
    if (btn.Clicked(ctx)) approves.push_back(id);
  }
  for (auto& [id, btn] : rejectBtns_) {
    if (btn.Clicked(ctx)) rejects.push_back(id);
  }
  for (auto& [id, btn] : withdrawBtns_) {
    if (btn.Clicked(ctx)) withdraws.push_back(id);
  }
  for (const std::string& id : approves) {
    if (!isBusy(id) && twoTap("approve", id, ctx)) decide("approve", id);
  }
  for (const std::string& id : rejects) {
    if (!isBusy(id) && twoTap("reject", id, ctx)) decide("reject", id);
  }
  for (const std::string& id : withdraws) {
    if (!isBusy(id)) decide("withdraw", id);
  }
}

Dimensions voidCenter::LayoutStrip(Context& ctx, const gui::Theme& th) {
  // Handled before the summary is built, so the click counts even if the strip has nothing to show
  // in this frame.
  if (stripBtn_.Clicked(ctx)) Open();
  const VoidSummary s = summariseVoids(*recs(), waiting(), now());
  if (!s.Shown) return {};
  return gui::Inset{0, 0, 8, 0}.Layout(
      ctx, [&](Context& k) { return layoutVoidStrip(th, stripBtn_, s.Text, s.Tone, s.Action, k); });
}

// Draws a waiting cancel as a banner with Reject and Approve, with Withdraw where that is allowed,
// or with no button at all.
Dimensions voidCenter::layoutStoreRow(Context& ctx, const gui::Theme& th, const StoreVoid& v,
                                      bool approval) {
  const StoreVoidLines lines = storeVoidLines(now(), v, services_.storeCurrency());
  auto bodyWith = [&](std::string detail) {
    if (!lines.Items.empty()) detail += "\n" + lines.Items;
    return detail;
  };
  std::string body = bodyWith(lines.Detail);
  c::StatusTone tone = approval ? c::ToneWarning : c::ToneInfo;
  const bool failed = !errFor(v.ID).empty();
  // The error takes the place of the whole body, items included, until the next decision on this
  // void clears it.
  if (failed) {
    body = errFor(v.ID);
    tone = c::ToneDanger;
  }
  const bool busy = isBusy(v.ID);
  c::OptWidget action;
  // Declared at function level because the lambdas below capture these by reference and run only
  // inside StatusBanner at the end.
  std::function<Dimensions(Context&)> row;
  // The action row over given clickables, so it can be measured on stand-ins.
  std::function<Dimensions(Context&, gui::Clickable&, gui::Clickable&)> rowWith;
  if (approval) {
    std::string approveLbl = "Approve", rejectLbl = "Reject";
    // A running decision outranks an armed tap, so the button reads "Working…" even if the
    // confirmation window is still open.
    if (busy) {
      approveLbl = "Working\u2026";
    } else if (isArmed("approve", v.ID, frameNow_)) {
      approveLbl = "Tap again to approve";
    } else if (isArmed("reject", v.ID, frameNow_)) {
      rejectLbl = "Tap again to reject";
    }
    gui::Clickable& rej = clickableFor(rejectBtns_, v.ID);
    gui::Clickable& app = clickableFor(approveBtns_, v.ID);
    rowWith = [&th, approveLbl, rejectLbl](Context& k, gui::Clickable& rej, gui::Clickable& app) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(k, {gui::Rigid([&](Context& x) {
                        // The list names each label this button can show. A label added to the
                        // choices above belongs here too, and likewise for Approve below.
                        return c::SteadyButton(x, th, c::SmallSecondaryButton, rej, rejectLbl,
                                               {"Reject", "Tap again to reject"});
                      }),
                      gui::Rigid(gui::Spacer{8, 0}), gui::Rigid([&](Context& x) {
                        return c::SteadyButton(
                            x, th, c::SmallButton, app, approveLbl,
                            {"Approve", "Tap again to approve", "Working\u2026"});
                      })});
    };
    row = [&rowWith, &rej, &app](Context& k) { return rowWith(k, rej, app); };
  } else if (v.CanWithdraw) {
    gui::Clickable& w = clickableFor(withdrawBtns_, v.ID);
    rowWith = [&th, lbl = busy ? "Working\u2026" : "Withdraw"](Context& k, gui::Clickable& b,
                                                               gui::Clickable&) {
      return c::SmallSecondaryButton(k, th, b, lbl);
    };
    // Withdraw has one button; the second argument fills the shared signature and is ignored.
    row = [&rowWith, &w](Context& k) { return rowWith(k, w, w); };
  }
  // The buttons keep their own height in a row kept taller.
  auto centred = [&row](Context& k) {
    Context z = k;
    z.Constraints.Min.Y = 0;
    return row(z);
  };
  if (row) action = c::OptWidget(centred);
  // A wait that gains a digit or changes its unit can wrap the detail a
  // line longer: the row keeps the height it has with the widest wait, so
  // the rows and buttons below hold still.
  int keep = 0;
  // Only a wait can change the height by itself. An error text or a creation time that does not
  // parse has none, so nothing is measured.
  if (!failed && createdTime(v.CreatedAt)) {
    // Measuring runs without input and on throwaway clickables, so the real buttons are laid out
    // once per frame and keep their clicks.
    Context m = ctx.Disabled();
    gui::Clickable standIn, standIn2;
    std::function<Dimensions(Context&)> standInRow;
    c::OptWidget standInAction;
    if (rowWith) {
      standInRow = [&](Context& k) {
        Context z = k;
        z.Constraints.Min.Y = 0;
        return rowWith(z, standIn, standIn2);
      };
      standInAction = c::OptWidget(standInRow);
    }
    gui::Macro rec = m.Ops->Record();
    // Which unit wraps depends on the width, so all three are tried. If "waiting 59 min" fits on
    // one line but "waiting 000 days" needs two, the row has two lines' height from the start.
    for (std::string_view wait : kWidestWaits) {
      const std::string standInBody = bodyWith(storeVoidDetail(v, std::string(wait)));
      keep = std::max(
          keep, c::StatusBanner(m, th, tone, lines.Subject, standInBody, standInAction).Size.Y);
    }
    // Never called: the measure leaves no trace in the frame.
    rec.Stop();
  }
  Context k = ctx;
  k.Constraints.Min.Y = std::max(k.Constraints.Min.Y, std::min(keep, k.Constraints.Max.Y));
  return c::StatusBanner(k, th, tone, lines.Subject, body, action);
}

Dimensions voidCenter::layoutOwnRow(Context& ctx, const gui::Theme& th, const VoidRecord& r) {
  // Withdraw needs a synced record with a void id that is still pending and was not made offline.
  // Any other record is drawn by the cards, with their own buttons.
  const bool canWithdraw = r.Phase == voids::kPhaseSynced && !r.VoidID.empty() &&
                           r.Status == voids::kStatusPendingApproval && !r.Offline;
  if (!canWithdraw) return cards_.layoutCard(th, r, ctx);
  VoidDescription d = describeVoid(r);
  if (std::string e = errFor(r.VoidID); !e.empty()) {
    d.Body = std::move(e);
    d.Tone = c::ToneDanger;
  }
  gui::Clickable& w = clickableFor(withdrawBtns_, r.VoidID);
  const std::string lbl = isBusy(r.VoidID) ? "Working\u2026" : "Withdraw";
  auto button = [&](Context& k) { return c::SmallSecondaryButton(k, th, w, lbl); };
  return c::StatusBanner(ctx, th, d.Tone, d.Title, d.Body, c::OptWidget(button));
}

Dimensions voidCenter::Layout(Context& ctx, const gui::Theme& th) {
  // Runs before the open check, so a decision that ends after closing still delivers its answer.
  if (ownFrame_) ownFrame_->Drain();
  if (!open_) return {};
  // Set before any row is drawn, since the armed labels compare against it.
  frameNow_ = ctx.Now;
  handleClicks(ctx);
  // Checked again because the clicks just handled may have closed the centre.
  if (!open_) return {};
  cards_.handleClicks(ctx);
  // The rows built below keep references into this list and pointers into `all`, so both must live
  // until the dialog is laid out at the end.
  const voids::SharedRecords listed = recs();
  const std::vector<voids::SharedRecord>& records = *listed;
  cards_.pruneButtons(records);
  const std::vector<StoreVoid> all = waiting();

  std::set<std::string> ownIDs;
  for (const voids::SharedRecord& r : records) {
    // A record without a void id yet cannot match a store entry, and an empty id would only
    // pollute the set.
    if (!r->VoidID.empty()) ownIDs.insert(r->VoidID);
  }
  // "waiting 5 min" reads true without input: a frame when the first changes.
  {
    const base::Time at = now();
    std::optional<std::chrono::nanoseconds> next;
    for (const StoreVoid& v : all) {
      const std::optional<base::Time> created = createdTime(v.CreatedAt);
      if (!created) continue;
      // The 48 h limit is where waitedFor goes from hours to days; change them together.
      const auto in = c::AgeTextChangesIn(at - *created, std::chrono::hours(48));
      if (!next || in < *next) next = in;
    }
    // The result is a span, not a time, so it carries over from the wall clock to the frame's
    // clock: a text due to change in 20 s asks for a frame at ctx.Now + 20 s.
    if (next) ctx.InvalidateAt(ctx.Now + std::chrono::duration_cast<gui::Duration>(*next));
  }
  std::vector<const StoreVoid*> forYou, others;
  for (const StoreVoid& v : all) {
    // A cancel of this till that the user may approve appears twice: here with Approve and Reject,
    // and among the till's own records. Other waiting cancels of this till are left out, otherwise
    // two rows would share one Withdraw button.
    if (v.CanApprove) {
      forYou.push_back(&v);
    } else if (!ownIDs.contains(v.ID)) {
      others.push_back(&v);
    }
  }
  // Used for membership tests, so an id present in both lists does no harm.
  std::vector<std::string> live(ownIDs.begin(), ownIDs.end());
  for (const StoreVoid& v : all) live.push_back(v.ID);
  prune(approveBtns_, live);
  prune(rejectBtns_, live);
  prune(withdrawBtns_, live);
  for (auto it = decisions_.begin(); it != decisions_.end();) {
    const std::string_view id = std::string_view(it->first).substr(it->first.find('|') + 1);
    // A running decision is kept even when its void has left the lists, so its answer still
    // arrives. The id is a view into the key and is not used after the erase.
    const bool kept = it->second->Busy() || std::find(live.begin(), live.end(), id) != live.end();
    it = kept ? std::next(it) : decisions_.erase(it);
  }

  const std::string inboxErr = inboxError();
  const c::Palette pal = c::PaletteFor(th);
  using Row = std::function<Dimensions(Context&)>;
  std::vector<Row> rows;
  auto header = [&](std::string_view title) {
    // The title is captured as a view, which holds because the headers are string literals.
    rows.emplace_back([&th, title](Context& k) {
      return gui::Inset{6, 0, 8, 0}.Layout(
          k, [&](Context& x) { return c::SectionHeader(x, th, title); });
    });
  };
  auto spaced = [](Row w) {
    return [w = std::move(w)](Context& k) { return gui::Inset{0, 0, 8, 0}.Layout(k, w); };
  };
  if (!forYou.empty()) {
    header("WAITING FOR YOUR APPROVAL");
    for (const StoreVoid* v : forYou) {
      rows.emplace_back(
          spaced([this, &th, v](Context& k) { return layoutStoreRow(k, th, *v, true); }));
    }
  }
  if (!records.empty()) {
    header("THIS TILL");
    for (const voids::SharedRecord& r : records) {
      // `r` refers to the element in the records, not to a loop copy, so capturing it by reference
      // outlasts the loop.
      rows.emplace_back(spaced([this, &th, &r](Context& k) { return layoutOwnRow(k, th, *r); }));
    }
  }
  if (!others.empty()) {
    header("OTHER TILLS, WAITING");
    for (const StoreVoid* v : others) {
      rows.emplace_back(
          spaced([this, &th, v](Context& k) { return layoutStoreRow(k, th, *v, false); }));
    }
  }
  // With rows, the load error goes beside Close, whose row is as tall
  // with it as without: a load that fails or recovers moves no control.
  const bool errBesideClose = !rows.empty() && !inboxErr.empty();
  // With nothing to list, the load error or the "none waiting" text becomes the single row, kept
  // as tall as the taller of the two.
  if (rows.empty()) {
    const gui::TextStyle st = style(th, 16, c::kWeightRegular, pal.TextSecondary);
    const std::string text = inboxErr.empty() ? std::string(kNoneWaiting) : inboxErr;
    rows.emplace_back([&th, st, text](Context& k) {
      return gui::Inset{12, 0, 12, 0}.Layout(k, [&](Context& x) {
        return keptLabel(x, th, st, text, {kNoneWaiting, voids::kInboxLoadFailed});
      });
    });
  }

  // Leaves 220 dp for what surrounds the list but gives the list at least 160 dp: a height of 800
  // dp allows 580, and one of 300 dp allows 160 instead of 80.
  const int maxList = std::max(ctx.Constraints.Max.Y - ctx.Dp(220), ctx.Dp(160));
  auto body = [&](Context& k) {
    const gui::TextStyle titleSt = [&] {
      gui::TextStyle s = style(th, 20, c::kWeightSemibold, th.Fg);
      s.Typeface = std::string(gui::kDisplayFace);
      return s;
    }();
    const gui::TextStyle leadSt = style(th, 14, c::kWeightRegular, pal.TextSecondary);
    auto listW = [&](Context& x) {
      Context y = x;
      // A short list takes just its own height, and a long one stops at maxList and scrolls, so
      // the title and Close stay in view.
      y.Constraints.Min.Y = 0;
      y.Constraints.Max.Y = std::min(y.Constraints.Max.Y, maxList);
      return list_.Layout(y, int(rows.size()),
                          [&](Context& e, int i) { return rows[std::size_t(i)](e); });
    };
    return gui::Flex{gui::Axis::kVertical}.Layout(
        k, {gui::Rigid([&](Context& x) { return c::KitLabel(x, th, titleSt, "Cancellations"); }),
            gui::Rigid(gui::Spacer{0, 4}), gui::Rigid([&](Context& x) {
              return c::KitLabel(x, th, leadSt,
                                 "A supervisor, manager, admin or owner approves a cancel \u2014 "
                                 "here, in Vuzur or in the Brisko Vuzur app.");
            }),
            gui::Rigid(gui::Spacer{0, 10}), gui::Rigid(listW), gui::Rigid(gui::Spacer{0, 16}),
            gui::Rigid([&](Context& x) {
              const gui::TextStyle errSt = style(th, 14, c::kWeightRegular, c::Danger);
              return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart,
                               gui::Alignment::kMiddle}
                  .Layout(x, {gui::Flexed(1,
                                          [&](Context& z) {
                                            // Laid out even without an error, with an empty text,
                                            // because it reserves the height and pushes Close to
                                            // the end of the row.
                                            return keptLabel(z, th, errSt,
                                                             errBesideClose ? inboxErr : "",
                                                             {voids::kInboxLoadFailed});
                                          }),
                              gui::Rigid(gui::Spacer{16, 0}), gui::Rigid([&](Context& z) {
                                return c::SecondaryButton(z, th, closeBtn_, "Close");
                              })});
            })});
  };
  return c::Dialog(ctx, th, body, 640);
}

void mountVoidParts(CheckoutParts& parts, std::shared_ptr<::viza::checkout::Module> module,
                    gui::Frame* frame, const base::Logger& logger,
                    ::viza::checkout::DraftTabManager* tabs,
                    std::function<void(std::string)> flash) {
  if (!module) return;
  const VoidServices services = VoidServicesFor(module);
  // A centre that is already mounted is kept, so calling this again does not replace it.
  if (!parts.Center) parts.Center = std::make_unique<MountedVoidCenter>(services, frame, logger);
  // The dialog and the tab delete flow are made as a pair, since the flow opens this very dialog.
  // If either exists, both are left alone.
  if (parts.Dialog || parts.TabDelete) return;
  auto dialog = std::make_unique<MountedVoidDialog>(services, frame);
  // The flow below keeps this plain pointer, so the dialog in parts must not be replaced or
  // destroyed while the flow can still open it.
  MountedVoidDialog* d = dialog.get();
  parts.Dialog = std::move(dialog);
  parts.TabDelete = std::make_unique<tabDeleteFlow>(tabDeleteFlow::Deps{
      .Tabs = [tabs] { return tabs; },
      .Voids = services.Voids,
      .OpenDialog =
          [d, tabs, flash](const ::viza::checkout::DraftTab& tab) {
            d->openTabVoidDialog(
                tab,
                [tabs, id = tab.ID]() -> std::optional<::viza::checkout::DraftTab> {
                  // The tab is looked up by id at each call instead of being remembered, so the
                  // dialog gets its current state, or nullopt once it is gone or when there is no
                  // tab manager. `tabs` is not owned and must outlive these parts.
                  if (tabs == nullptr) return std::nullopt;
                  for (const auto& t : tabs->Tabs()) {
                    if (t.ID == id) return t;
                  }
                  return std::nullopt;
                },
                flash);
          },
  });
}

}  // namespace viza::ui::checkout

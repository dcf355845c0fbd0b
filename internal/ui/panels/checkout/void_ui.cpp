/*
 * Puts void records into words and draws the screens that ask for, follow and settle the void of a
 * sale or the cancelling of a tab. Opening the dialog yields a generation number; the preview and
 * the request work in the background and report back with that number, so an answer meant for an
 * earlier opening is dropped. Their results land in a state guarded by a mutex, which the next
 * frame reads to redraw or close the dialog. The attention cards take presses first, then list the
 * records and draw each as a banner worded by describeVoid. Deleting a parked tab goes either
 * through the dialog or through two taps.
 */
#include "internal/ui/panels/checkout/void_ui.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/base/task.h"
#include "internal/base/utf8.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/checkout/voids/inbox.h"
#include "internal/modules/checkout/voids/manager.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/loading.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;
using ::viza::checkout::DraftTab;
using voids::VoidRecord;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

bool isTab(const VoidRecord& r) { return r.Kind == voids::kKindTab; }

}  // namespace

// The two-tap rule.

bool TwoTap::Tap(std::string_view key, gui::Time now) {
  // The second tap on an armed key fires and disarms, so a third tap starts over. A tap on another
  // key, or one after the window has run out, arms afresh and replaces what was armed: tapping A,
  // B, A in a row gives false three times.
  if (Armed(key, now)) {
    key_.reset();
    return true;
  }
  key_ = std::string(key);
  until_ = now + window_;
  return false;
}

// The end of the window is exclusive: after a tap at time t, the key is no longer armed at exactly
// t + window_.
bool TwoTap::Armed(std::string_view key, gui::Time now) const {
  return key_ && *key_ == key && now < until_;
}

// For drawing, where it matters that something is armed and not which key.
bool TwoTap::AnyArmed(gui::Time now) const { return key_ && now < until_; }

// Services.

std::string VoidServices::storeCurrency() const {
  // An empty string stands for "not known": no Store callback, or no store to be had from it at
  // the moment.
  if (!Store) return {};
  std::optional<auth::StoreInfo> s = Store();
  return s ? s->Currency : std::string();
}

// A null module gives services whose callbacks are unset, so users have to test them before
// calling. Otherwise the callbacks share ownership of the module, which lives as long as a copy of
// them does. They ask the module anew on each call, so a change of store or user is seen without
// rebuilding the services.
VoidServices VoidServicesFor(std::shared_ptr<::viza::checkout::Module> module) {
  VoidServices s;
  if (!module) return s;
  s.Voids = [m = module] { return m->Voids(); };
  s.Inbox = [m = module] { return m->VoidInbox(); };
  s.Online = [m = module] { return m->IsOnline(); };
  s.Store = [m = module]() -> std::optional<auth::StoreInfo> {
    auto a = m->Auth();
    if (!a || !a->State()) return std::nullopt;
    return a->State()->Store();
  };
  s.User = [m = module]() -> std::optional<auth::UserInfo> {
    auto a = m->Auth();
    if (!a || !a->State()) return std::nullopt;
    return a->State()->User();
  };
  return s;
}

// The mutex is held during the call into the frame. Once Detach has returned, no call is still
// running in the frame and none can start, so the owner may then let the frame go. With a null
// frame this does nothing.
void redrawHandle::Invalidate() {
  std::lock_guard lock(mu_);
  if (frame_ != nullptr) frame_->Invalidate();
}

void redrawHandle::InvalidateAt(gui::Time t) {
  std::lock_guard lock(mu_);
  if (frame_ != nullptr) frame_->InvalidateAt(t);
}

void redrawHandle::Detach() {
  std::lock_guard lock(mu_);
  frame_ = nullptr;
}

// Wording.

std::string voidSubject(const VoidRecord& r) {
  // The record's own number wins over the one kept in its target.
  std::string number = !r.OrderNumber.empty() ? r.OrderNumber : r.Target.OrderNumber;
  if (isTab(r)) {
    std::string_view n = number;
    // A tab's number may already carry the word, so it is taken off before being put back: both
    // "Tab 7" and "7" give "Tab 7", not "Tab Tab 7". A bare "Tab " gives "Tab".
    if (n.starts_with("Tab ")) n.remove_prefix(4);
    return n.empty() ? "Tab" : "Tab " + std::string(n);
  }
  return number.empty() ? "Order" : "Order " + number;
}

// The most specific currency wins: that of the refund, then of the server's record, then of the
// target. The last may be empty, and is returned as it is.
std::string voidCurrency(const VoidRecord& r, const voids::OwedRefund& owed) {
  if (!owed.Currency.empty()) return owed.Currency;
  if (r.Wire && !r.Wire->Currency.empty()) return r.Wire->Currency;
  return r.Target.Currency;
}

// A void counts as withdrawn when the one who asked is also the one who decided. An empty ID
// proves nothing, so two records without IDs don't match. The status isn't looked at here;
// describeVoid asks this just for rejected voids.
bool voidWithdrawn(const VoidRecord& r) {
  if (!r.Wire || !r.Wire->RequestedBy || !r.Wire->DecidedBy) return false;
  return !r.Wire->RequestedBy->ID.empty() && r.Wire->RequestedBy->ID == r.Wire->DecidedBy->ID;
}

// Gives one sentence per refund still owed, joined by spaces, so a sale paid part by card and part
// in cash yields two instructions. The result is empty exactly when nothing is owed, and
// describeVoid relies on that to tell a settled void from one where money must still go back.
std::string owedText(const VoidRecord& r) {
  std::string out;
  for (const voids::OwedRefund& o : r.OwedRefunds()) {
    const std::string amount = ::viza::base::FormatMoneyFixed(o.Amount, voidCurrency(r, o));
    std::string line;
    if (o.Method == voids::kClassCard) {
      line = "Refund " + amount + " to the customer's card, then confirm.";
    } else if (o.Method == voids::kClassCash) {
      line = "Return " + amount + " cash to the customer.";
    } else if (o.Method == voids::kClassTransfer) {
      line = "Refund " + amount + " to the customer by transfer, then confirm.";
    } else {
      line = "Refund " + amount + " to the customer, then confirm.";
    }
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

// Falls back from name to email to a general phrase, so the sentence "Will send when ... signs
// in." has a subject even for a record without either.
std::string requesterName(const VoidRecord& r) {
  std::string name = trimmed(r.RequestedBy);
  if (!name.empty()) return name;
  if (!r.RequestedEmail.empty()) return r.RequestedEmail;
  return "the cashier who asked";
}

std::string returnButtonLabel(std::string_view method) {
  if (method == voids::kClassCard) return "Refunded to card";
  if (method == voids::kClassCash) return "Cash returned";
  if (method == voids::kClassTransfer) return "Refunded by transfer";
  return "Refunded";
}

// Makes an error fit to show by raising its first letter. It works on a code point and not a byte:
// for "échec" the first character takes two bytes, rest becomes 2, and the result is "Échec".
// Blank text gets a general message instead.
std::string plainVoidError(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  if (t.empty()) return "Something went wrong. Try again.";
  std::size_t rest = 0;
  const char32_t first = base::NextCodePoint(t, rest);
  std::string out;
  base::AppendUTF8(out, char32_t(u_toupper(UChar32(first))));
  out.append(t.substr(rest));
  return out;
}

// Unlike blank text, an OK status gives an empty string, which stands for no error.
std::string plainVoidError(const base::Status& err) {
  if (err.ok()) return {};
  return plainVoidError(err.error().Message());
}

// Matches parts of words after lowering ASCII letters, so "Store Manager" and "co-owner" pass
// while "cashier" doesn't. In openTabVoidDialog it settles just the wording of the preview; the
// void manager gets the request either way.
bool isManagerRole(std::string_view role) {
  const std::string r = base::ToLowerASCII(role);
  return r.find("owner") != std::string::npos || r.find("manager") != std::string::npos ||
         r.find("admin") != std::string::npos;
}

// The order of the cases matters: the first match wins. Phases come before statuses, since they
// tell how far the till has got with sending, and a record can have both. The last value of each
// result says whether staff may clear the card. Where money is owed, lead puts the refund
// instruction ahead of the explanation.
VoidDescription describeVoid(const VoidRecord& r) {
  const std::string subject = voidSubject(r);
  const std::string owed = owedText(r);
  const std::string lead = owed.empty() ? std::string() : owed + " ";
  const std::string err = trimmed(r.Error);
  const bool tab = isTab(r);
  using enum c::StatusTone;

  if (r.Phase == voids::kPhaseStranded) {
    return {
        "Void not recorded in Brisko \u00b7 " + subject,
        lead +
            (err.empty() ? "Brisko cannot find this sale in the store it was rung up in." : err) +
            " The till already voided this sale and will not send it again; tell a manager.",
        ToneDanger, !r.Open()};
  }
  // Has to stand before the plain offline case below, which would otherwise report a refused void
  // as simply "voided" and hide the error.
  if (r.Phase == voids::kPhaseQueuedOffline && !err.empty()) {
    return {"Void not accepted yet \u00b7 " + subject,
            lead + err +
                " The till already voided this sale; tell a manager. It will keep trying to send "
                "it.",
            ToneDanger, false};
  }
  // Success when nothing is owed, but a warning while money has still to go back to the customer.
  if (r.Phase == voids::kPhaseQueuedOffline) {
    return {subject + " voided",
            lead + "Voided offline. It will sync when the till is back online.",
            owed.empty() ? ToneSuccess : ToneWarning, false};
  }
  // Shared by the two cases below: a held record waits for the person who made it, so that
  // replaces the usual explanation.
  const std::string heldBody = "Will send when " + requesterName(r) + " signs in.";
  if (r.Phase == voids::kPhaseQueuedRequest) {
    return {(tab ? "Cancel pending approval \u00b7 " : "Void request queued \u00b7 ") + subject,
            r.Held ? heldBody : "Will ask for approval when back online.", ToneWarning, false};
  }
  // The outcome is open here, so the owed text is left out on purpose of the sentence that
  // follows: staff must not pay anything back before the answer.
  if (r.Phase == voids::kPhaseSending) {
    return {"Checking with the server\u2026 \u00b7 " + subject,
            r.Held ? heldBody : "Not confirmed yet. Do not hand back any money.", ToneInfo, false};
  }
  const std::string stands = subject + (tab ? " is open again." : " stands.");
  if (r.Status == voids::kStatusFailed) {
    std::string body = err.empty() ? "Brisko could not finish it." : err;
    if (r.Offline) {
      body +=
          " The till already voided it. Brisko recorded the cash returned and asked a manager to "
          "review it.";
    }
    return {"Void failed \u00b7 " + subject, body, ToneDanger, true};
  }
  // Must come before the general rejection, which would name the requester as the one who rejected
  // their own request.
  if (r.Status == voids::kStatusRejected && voidWithdrawn(r)) {
    return {(tab ? "Cancel withdrawn \u00b7 " : "Void withdrawn \u00b7 ") + subject, stands,
            ToneInfo, true};
  }
  if (r.Status == voids::kStatusRejected) {
    // The title grows with what is known: "Void rejected", then "Void rejected by Ann", then "Void
    // rejected by Ann: wrong order". A blank name or note leaves its part out.
    std::string title = "Void rejected";
    if (r.Wire) {
      if (const std::string by = r.Wire->DecidedByName(); !by.empty()) title += " by " + by;
      if (const std::string note = trimmed(r.Wire->DecisionNote); !note.empty()) {
        title += ": " + note;
      }
    }
    std::string body = stands;
    if (r.Offline) {
      body = subject +
             " stands in Brisko, but the till already returned the cash. A manager has it to "
             "review.";
    }
    return {title, body, ToneWarning, true};
  }
  if (r.Status == voids::kStatusCompleted && owed.empty()) {
    std::string body = tab ? "The kitchen will get a cancel ticket." : "";
    if (r.Wire && r.Wire->ApprovalMode == voids::kApprovalManager) {
      if (const std::string by = r.Wire->DecidedByName(); !by.empty()) {
        // For a sale the body is empty at this point, so the joined text would end in a space;
        // trimming takes that off. For a tab the kitchen line follows the approver's name.
        body = trimmed("Approved by " + by + ". " + body);
      }
    }
    return {subject + (tab ? " cancelled" : " voided"), body, ToneSuccess, true};
  }
  // Completed, but with money owed, since the case above took the rest. The card can't be cleared,
  // so it stays until the refunds are settled.
  if (r.Status == voids::kStatusCompleted) {
    return {subject + " voided", owed, ToneWarning, false};
  }
  if (r.Status == voids::kStatusPendingApproval || r.Status == voids::kStatusApproved) {
    std::string body = "Reason: " + voids::VoidReasonLabel(r.ReasonCode);
    if (r.Offline) {
      body =
          "Voided here while offline. The cash is already back with the customer; a manager must "
          "approve or reject it.";
    }
    // Once approved the offline wording ("must approve") no longer holds.
    if (r.Status == voids::kStatusApproved) body = "Approved. Finishing the void\u2026";
    return {(tab ? "Cancel pending approval \u00b7 " : "Waiting for approval \u00b7 ") + subject,
            body, ToneInfo, false};
  }
  // A status with no wording of its own is shown raw, and the card can be cleared once the record
  // is no longer open.
  return {"Void \u00b7 " + subject, r.Status, ToneInfo, !r.Open()};
}

// Makes the button on first use. References into a std::map survive later inserts, so row closures
// may hold them while more buttons are added; erasing an entry, as prune does, ends them.
gui::Clickable& clickableFor(std::map<std::string, gui::Clickable, std::less<>>& m,
                             std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), gui::Clickable{}).first;
  return it->second;
}

// Drops the buttons whose keys are no longer wanted, so the map doesn't grow with old records.
// Call it before a layout takes references to the buttons. The set holds views into live, which
// outlives it here.
void prune(std::map<std::string, gui::Clickable, std::less<>>& m,
           const std::vector<std::string>& live) {
  const std::set<std::string_view> keep(live.begin(), live.end());
  std::erase_if(m, [&](const auto& e) { return !keep.contains(e.first); });
}

// The dialog.

namespace {

// Sizes are given for a base text size of 16 and scale with the theme: at a TextSize of 20, 16
// becomes 20 and 14 becomes 17.5.
gui::TextStyle textStyle(const gui::Theme& th, float sp, int weight, gui::Color color,
                         std::string_view face = {}) {
  gui::TextStyle st = c::KitStyle(th, sp * th.TextSize / 16, weight, color);
  if (!face.empty()) st.Typeface = std::string(face);
  return st;
}

Dimensions label(Context& ctx, const gui::Theme& th, const gui::TextStyle& st,
                 std::string_view text) {
  return c::KitLabel(ctx, th, st, text);
}

}  // namespace

namespace {

// Makes the fallback queue once and hands the same one to both actions of the dialog. It is called
// from the constructor's initialiser list, so ownFrame_ has to be declared ahead of request_ and
// preview_ in the class.
gui::Frame& FrameOr(gui::Frame* given, std::unique_ptr<gui::QueuedFrame>& own) {
  if (given != nullptr) return *given;
  if (!own) own = std::make_unique<gui::QueuedFrame>();
  return *own;
}

// A void already in progress for the target counts as success: what staff asked for is under way,
// so the dialog closes instead of showing an error. The error is read just when the status isn't
// OK.
bool requestSucceeded(const voids::VoidRequestResult& res) {
  return res.Status.ok() || base::Is(res.Status.error(), voids::kVoidInProgress);
}

}  // namespace

// A null frame is allowed: the actions then use a queue of the dialog's own, which Layout drains,
// and the redraw handle has nothing to call.
voidDialog::voidDialog(gui::Frame* frame, std::chrono::milliseconds requestDeadline,
                       std::chrono::milliseconds previewDeadline)
    : state_(new Outcome(frame)),
      deadline_(requestDeadline),
      request_(FrameOr(frame, ownFrame_),
               gui::ActionOptions{.Name = "Void request", .Deadline = requestDeadline}),
      preview_(FrameOr(frame, ownFrame_),
               gui::ActionOptions{
                   .Name = "Void preview",
                   .Deadline = previewDeadline,
                   .Shown = [this] { return open_ ? subjectOf(generation()) : std::string(); },
                   // A preview of a dialog staff closed means nothing.
                   .NoticeUnshownFailure = false,
               }) {
  // The buttons of the known reasons are made up front; the lookups in handle and layoutBody then
  // find them.
  for (const voids::VoidReason& r : voids::VoidReasons()) clickableFor(reasonBtns_, r.Code);
  note_.Hint = "Note";
  note_.Editor.SingleLine = true;
}

voidDialog::~voidDialog() {
  using std::chrono::milliseconds;
  // One end time for both stops: what the preview uses up is taken off the request's share, and if
  // nothing is left the request gets zero, not a negative wait.
  const auto until = std::chrono::steady_clock::now() + kVoidStopWait;
  // The preview's calls end with the dialog; a load that takes no context
  // ends alone, its answer going nowhere.
  preview_.StopFor(kVoidStopWait);
  // A request staff confirmed is not cut by the dialog going: it ends alone
  // within its deadline. One wait for both.
  request_.StopFor(std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                                 until - std::chrono::steady_clock::now())));
  state_->redraw.Detach();
}

void voidDialog::Preview(uint64_t gen, PreviewWork work) {
  auto run = [work = std::move(work)](const base::Context& ctx,
                                      const std::string&) -> base::Result<Previewed> {
    return work(ctx);
  };
  // A good answer goes through SetPreview, which checks the generation itself. A failure is kept
  // in previewErr and not errMsg: it takes the place of the preview lines, while errMsg is for the
  // confirm. The inner block frees the lock before the redraw is asked for.
  auto reply = [this, gen](gui::Outcome<Previewed> got) {
    if (got.Ok()) {
      state_->SetPreview(gen, std::move(got.Value->Lines), got.Value->NeedsApproval);
      return;
    }
    {
      std::lock_guard lock(state_->mu);
      if (gen != state_->gen) return;
      state_->checking = false;
      state_->previewErr = std::string(kVoidPreviewFailed) + got.Value.error().Message();
    }
    state_->redraw.Invalidate();
  };
  preview_.Follow({subjectOf(gen), title_}, std::move(run), std::move(reply));
}

bool voidDialog::Checking() const {
  std::lock_guard lock(state_->mu);
  return state_->checking;
}

uint64_t voidDialog::generation() const {
  std::lock_guard lock(state_->mu);
  return state_->gen;
}

void voidDialog::send(RequestWork work) {
  // Taken once here, so the answer is tied to the opening that was confirmed even if the dialog is
  // reopened meanwhile.
  const uint64_t gen = generation();
  auto run = [work = std::move(work), deadline = deadline_](
                 const base::Context&,
                 const std::string&) -> base::Result<voids::VoidRequestResult> {
    // Its own context: a request under way goes on when the dialog goes,
    // and is cut at the deadline.
    base::CancelContext bound = base::WithTimeout(base::Background(), deadline);
    voids::VoidRequestResult res = work(bound.ctx);
    // Cut: what the manager then answers is not the cloud's verdict, and
    // staff were told it may or may not have gone through.
    if (bound.ctx.Done()) return base::Error(gui::kActionDeadline);
    return res;
  };
  // Three ways to fail: no answer in time, which must not sound like a refusal; an error from the
  // action; and a result whose own status says no. The time-out is tested first so that it keeps
  // its own wording.
  auto reply = [this, gen](gui::Outcome<voids::VoidRequestResult> got) {
    if (got.TimedOut()) {
      state_->Fail(gen, std::string(kVoidNoAnswer));
    } else if (!got.Ok()) {
      state_->Fail(gen, plainVoidError(got.Value.error()));
    } else if (!requestSucceeded(*got.Value)) {
      state_->Fail(gen, plainVoidError(got.Value->Status));
    } else {
      state_->Done(gen);
    }
  };
  if (!request_.Run({subjectOf(gen), title_}, std::move(run), std::move(reply))) {
    // An earlier opening's request still runs (a host reopened the dialog).
    state_->Fail(gen, "Still sending the last request. Try again in a moment.");
  }
}

// Starts a fresh opening and returns its number, which the caller passes to Preview or SetPreview;
// until one of them answers, the dialog shows "Checking…". The choice, the note, the armed tap and
// the scroll position from last time are cleared.
uint64_t voidDialog::Open(std::string title, std::string confirmLabel, ConfirmFunc onConfirm) {
  open_ = true;
  title_ = std::move(title);
  confirmLbl_ = std::move(confirmLabel);
  onConfirm_ = std::move(onConfirm);
  reason_.clear();
  note_.Editor.SetText("");
  armed_.Clear();
  bodyScroll_.Position = {};
  uint64_t gen;
  {
    std::lock_guard lock(state_->mu);
    // Raised under the same lock that clears the old results, so an answer to the previous opening
    // lands either before the clearing, and is wiped, or after it, and is refused for its old
    // number.
    gen = ++state_->gen;
    state_->preview.clear();
    state_->needsApproval = false;
    state_->checking = true;
    state_->previewErr.clear();
    state_->errMsg.clear();
  }
  state_->redraw.Invalidate();
  return gen;
}

// An answer for an earlier opening changes nothing and asks for no redraw.
void voidDialog::Outcome::SetPreview(uint64_t g, std::vector<std::string> lines, bool approval) {
  {
    std::lock_guard lock(mu);
    if (g != gen) return;
    preview = std::move(lines);
    needsApproval = approval;
    checking = false;
  }
  redraw.Invalidate();
}

void voidDialog::Outcome::Fail(uint64_t g, std::string message) {
  {
    std::lock_guard lock(mu);
    if (g == gen) errMsg = std::move(message);
  }
  redraw.Invalidate();
}

// Success is passed on as the marker "done" in errMsg. The next handle() clears it and closes the
// dialog, while ErrorText and layoutBody hide it. Hence no real error message may be exactly
// "done": it would close the dialog as if the void had gone through.
void voidDialog::Outcome::Done(uint64_t g) {
  {
    std::lock_guard lock(mu);
    if (g == gen) errMsg = "done";
  }
  redraw.Invalidate();
}

void voidDialog::SetPreview(uint64_t gen, std::vector<std::string> lines, bool needsApproval) {
  state_->SetPreview(gen, std::move(lines), needsApproval);
}
void voidDialog::Fail(uint64_t gen, std::string message) { state_->Fail(gen, std::move(message)); }
void voidDialog::Done(uint64_t gen) { state_->Done(gen); }

// Asks about this opening's subject, so a request left over from an earlier opening doesn't lock
// the dialog. That case is met in send, where Run refuses.
bool voidDialog::Submitting() const { return request_.BusyFor(subjectOf(generation())); }

std::string voidDialog::ErrorText() const {
  std::lock_guard lock(state_->mu);
  return state_->errMsg == "done" ? std::string() : state_->errMsg;
}

void voidDialog::handle(Context& ctx) {
  {
    // Looked at before the input, so a finished request closes the dialog and clicks of the same
    // frame have no effect on it.
    std::lock_guard lock(state_->mu);
    if (state_->errMsg == "done") {
      state_->errMsg.clear();
      open_ = false;
      return;
    }
  }
  const bool submitting = Submitting();
  // Every click is taken, so that none is left for a later frame.
  for (const voids::VoidReason& r : voids::VoidReasons()) {
    // Clicked comes first in the condition on purpose: with the operands swapped, && would skip it
    // while submitting and leave the click waiting.
    if (clickableFor(reasonBtns_, r.Code).Clicked(ctx) && !submitting) {
      reason_ = r.Code;
      // The first tap agreed to the old reason, so a new choice has to be confirmed by two taps
      // again.
      armed_.Clear();
      // "Choose a reason" and the like are about the choice just made.
      std::lock_guard lock(state_->mu);
      state_->errMsg.clear();
    }
  }
  static const gui::KeyFilter kEscape[] = {{std::string(gui::kKeyEscape)}};
  bool escape = false;
  for (const gui::KeyEvent& k : ctx.KeyEvents(kEscape))
    escape = escape || k.State == gui::KeyState::kPress;
  const bool keep = cancelBtn_.Clicked(ctx) || escape;
  const bool confirm = confirmBtn_.Clicked(ctx);
  // While a request is on its way neither Escape, "Keep it" nor the confirm does anything; the
  // answer decides what comes next.
  if (submitting) return;
  // Keeping wins when both buttons were pressed within one frame.
  if (keep) {
    open_ = false;
    return;
  }
  if (!confirm) return;
  const std::string note = trimmed(note_.Text());
  // Checked on both taps, and before the tap is counted: an invalid reason or note doesn't arm the
  // button, and a note changed between the taps is tested again.
  if (base::Status v = voids::ValidateVoidReason(reason_, note); !v.ok()) {
    std::lock_guard lock(state_->mu);
    state_->errMsg = plainVoidError(v);
    return;
  }
  if (!armed_.Tap("confirm", ctx.Now)) {
    {
      std::lock_guard lock(state_->mu);
      state_->errMsg.clear();
    }
    // Asks for a frame at the time given for this tap, so the "Tap again to confirm" label isn't
    // left standing until some other event redraws the window.
    state_->redraw.InvalidateAt(armed_.RedrawAfterTap(ctx.Now));
    return;
  }
  {
    std::lock_guard lock(state_->mu);
    state_->errMsg.clear();
  }
  if (!onConfirm_) return;
  // Runs within the frame and should just prepare: it returns the work for send to run, or an
  // error that keeps the dialog open with nothing sent.
  base::Result<RequestWork> work = onConfirm_(reason_, note);
  if (!work.ok()) {
    std::lock_guard lock(state_->mu);
    state_->errMsg = work.error().Message();
    return;
  }
  send(std::move(*work));
}

Dimensions voidDialog::Layout(Context& ctx, const gui::Theme& th) {
  // Comes before the test for open_, so answers queued on the dialog's own frame are taken even
  // while it is closed.
  if (ownFrame_) ownFrame_->Drain();
  if (!open_) return {};
  handle(ctx);
  // Tested again because handle may just have closed the dialog.
  if (!open_) return {};
  return c::Dialog(
      ctx, th, [&](Context& k) { return layoutBody(k, th); }, 520);
}

Dimensions voidDialog::layoutBody(Context& ctx, const gui::Theme& th) {
  std::vector<std::string> preview;
  bool needsApproval, checking;
  std::string previewErr, errMsg;
  {
    std::lock_guard lock(state_->mu);
    // Copied under the lock, so the whole frame shows one consistent state and the lock isn't held
    // while drawing. The row closures below refer to these copies, which live until this method
    // returns.
    preview = state_->preview;
    needsApproval = state_->needsApproval;
    checking = state_->checking;
    previewErr = state_->previewErr;
    errMsg = state_->errMsg == "done" ? std::string() : state_->errMsg;
  }
  const bool submitting = Submitting();
  const bool armed = armed_.AnyArmed(ctx.Now);
  const gui::TextStyle titleSt = textStyle(th, 20, c::kWeightSemibold, th.Fg, gui::kDisplayFace);
  const gui::TextStyle bodySt = textStyle(th, 16, c::kWeightRegular, th.Fg);

  std::vector<std::function<Dimensions(Context&)>> rows;
  rows.emplace_back([&](Context& k) { return label(k, th, titleSt, title_); });
  rows.emplace_back(gui::Spacer{0, 12});
  rows.emplace_back([&](Context& k) { return c::SectionHeader(k, th, "REASON"); });
  rows.emplace_back(gui::Spacer{0, 6});
  for (const voids::VoidReason& r : voids::VoidReasons()) {
    gui::Clickable& btn = clickableFor(reasonBtns_, r.Code);
    const bool chosen = r.Code == reason_;
    rows.emplace_back([&th, &btn, chosen, lbl = r.Label](Context& k) {
      return chosen ? c::PillButton(k, th, btn, lbl) : c::PillButtonOutlined(k, th, btn, lbl);
    });
    rows.emplace_back(gui::Spacer{0, 6});
  }
  note_.Hint = reason_ == "other" ? "Note (required for Other)" : "Note (optional)";
  rows.emplace_back(gui::Spacer{0, 4});
  rows.emplace_back([&](Context& k) { return note_.Layout(k, th); });
  rows.emplace_back(gui::Spacer{0, 12});
  // Just one of these is shown: the wait, then a failed preview, then the lines. A failed preview
  // doesn't disable the confirm button.
  if (checking) {
    rows.emplace_back([&](Context& k) { return label(k, th, bodySt, "Checking\u2026"); });
  } else if (!previewErr.empty()) {
    const gui::TextStyle st = textStyle(th, 16, c::kWeightRegular, c::Danger);
    rows.emplace_back([&th, st, &previewErr](Context& k) { return label(k, th, st, previewErr); });
  } else {
    for (const std::string& line : preview) {
      rows.emplace_back([&th, &bodySt, &line](Context& k) { return label(k, th, bodySt, line); });
      rows.emplace_back(gui::Spacer{0, 4});
    }
    if (needsApproval) {
      const gui::TextStyle st = textStyle(th, 16, c::kWeightSemibold, c::WarningColors(th).Text);
      rows.emplace_back([&th, st](Context& k) {
        return label(k, th, st, "Needs a supervisor or manager to approve.");
      });
    }
  }
  if (!errMsg.empty()) {
    const gui::TextStyle st = textStyle(th, 14, c::kWeightRegular, c::Danger);
    rows.emplace_back(gui::Spacer{0, 6});
    rows.emplace_back([&th, st, &errMsg](Context& k) { return label(k, th, st, errMsg); });
  }
  const std::string confirmText =
      submitting ? "Sending\u2026" : (armed ? "Tap again to confirm" : confirmLbl_);
  auto actions = [&](Context& k) {
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kEnd, gui::Alignment::kMiddle}.Layout(
        k,
        {gui::Rigid([&](Context& x) { return c::SecondaryButton(x, th, cancelBtn_, "Keep it"); }),
         gui::Rigid(gui::Spacer{10, 0}), gui::Rigid([&](Context& x) {
           return c::SteadyButton(x, th, c::DangerButton, confirmBtn_, confirmText,
                                  {confirmLbl_, "Tap again to confirm", "Sending\u2026"});
         })});
  };

  // The action row is laid out first and the rows scroll in what it leaves,
  // so on a short window the confirm stays in view.
  const gui::Constraints cs = ctx.Constraints.Normalized();
  Context actionCtx = ctx;
  actionCtx.Constraints = gui::Constraints{{cs.Min.X, 0}, cs.Max};
  // The buttons are recorded and not drawn yet, because their height is needed to size the rows,
  // whose height in turn places the buttons.
  gui::Macro recording = ctx.Ops->Record();
  const Dimensions act = actions(actionCtx);
  const gui::CallOp actionOps = recording.Stop();
  const int gap = ctx.Dp(16);

  Context bodyCtx = ctx;
  // At a height of 600, with buttons of 40 and a gap of 16, the rows get up to 544 and scroll
  // beyond that. On a very short window the result is held at 0 instead of going negative.
  bodyCtx.Constraints =
      gui::Constraints{{cs.Min.X, 0}, {cs.Max.X, std::max(0, cs.Max.Y - act.Size.Y - gap)}};
  auto row = [&](Context& k, int i) { return rows[size_t(i)](k); };
  const Dimensions body = bodyScroll_.Layout(bodyCtx, int(rows.size()), row);

  // Placed under the height the rows really took, so with few rows the buttons follow directly and
  // don't sit at the bottom edge.
  gui::OpStack below = gui::PushOffset(*ctx.Ops, {0, body.Size.Y + gap});
  actionOps.Add(*ctx.Ops);
  below.Pop();
  const int width = std::max({cs.Min.X, body.Size.X, act.Size.X});
  return Dimensions{{width, std::clamp(body.Size.Y + gap + act.Size.Y, cs.Min.Y, cs.Max.Y)}};
}

// Opening the dialog.

namespace {

// Carries the target from the preview's loader to the confirm, which may run at the same time. The
// fields are set under mu before loaded is raised; a reader waits for loaded, then takes mu and
// looks at missing before using target.
struct loadedTarget {
  std::mutex mu;
  voids::VoidTarget target;
  // The loader ended without a target (it threw).
  bool missing = false;
  base::Signal loaded;
};

}  // namespace

// The confirm and the preview share one loaded target, so the void concerns the sale whose details
// were looked up for this opening. The dialog is opened first because Preview needs the generation
// number that Open returns.
void openOrderVoidDialog(voidDialog& d, const VoidServices& s, std::string_view orderNumber,
                         VoidTargetLoader loader,
                         std::function<void(const voids::VoidRecord&)> done) {
  std::string title = "Void sale";
  if (!orderNumber.empty()) title += " \u00b7 Order " + std::string(orderNumber);
  auto target = std::make_shared<loadedTarget>();
  const uint64_t g = d.Open(
      std::move(title), "Void sale",
      [s, target, done = std::move(done)](const std::string& code, const std::string& note)
          -> base::Result<voidDialog::RequestWork> {
        return voidDialog::RequestWork(
            [s, target, done, code, note](const base::Context& ctx) -> voids::VoidRequestResult {
              // A confirm made before the preview waits for the target.
              if (!target->loaded.Wait(ctx)) return {{}, ctx.Err()};
              voids::VoidTarget t;
              {
                std::lock_guard lock(target->mu);
                if (target->missing) return {{}, base::Error(std::string(kVoidTargetMissing))};
                t = target->target;
              }
              // Asked for when the work runs, not when the dialog opens, so a manager that has
              // come up in between is used.
              auto mgr = s.manager();
              if (!mgr) return {{}, base::Error(std::string(kVoidsNotReady))};
              voids::VoidRequestResult res = mgr->RequestOrderVoid(ctx, code, note, std::move(t));
              // Called from inside the request's work, before the dialog hears of the result, so
              // it must not count on running within a frame. A void already in progress calls it
              // too.
              if (requestSucceeded(res) && done) done(res.Record);
              return res;
            });
      });
  d.Preview(
      g,
      [s, target, loader = std::move(loader)](
          const base::Context& ctx) -> base::Result<voidDialog::Previewed> {
        // A confirm waiting for the target is let go however the load ends.
        struct raise {
          loadedTarget& t;
          bool loaded = false;
          // Runs on an early return and when the loader throws. Without it a confirm waiting for
          // the target would sit there until its deadline.
          ~raise() {
            if (!loaded) {
              std::lock_guard lock(t.mu);
              t.missing = true;
            }
            t.loaded.Raise();
          }
        } once{*target};
        // Without a loader the target is empty; having no OrderID, it is treated as offline below.
        base::Result<voids::VoidTarget> loaded =
            loader ? loader(ctx) : base::Result<voids::VoidTarget>(voids::VoidTarget{});
        if (!loaded.ok()) return loaded.error();
        voids::VoidTarget t = std::move(*loaded);
        {
          std::lock_guard lock(target->mu);
          target->target = t;
        }
        once.loaded = true;
        // Raised as soon as the target is stored, so a waiting confirm doesn't also wait for the
        // policy check. The guard raises it once more at the end.
        target->loaded.Raise();
        voidDialog::Previewed p{voids::VoidPreview(t.Currency, t), false};
        std::vector<std::string>& lines = p.Lines;
        bool& approval = p.NeedsApproval;
        if (auto mgr = s.manager()) {
          const voids::VoidPolicyResult pol = mgr->EvaluatePolicy(ctx, t);
          // A sale without an OrderID is handled like an offline till even when the till is
          // online. Offline, a policy that lets the user void alone means the void is made here;
          // otherwise it becomes a request that needs approval.
          const bool offline = !s.online() || t.OrderID.empty();
          if (offline && pol.Self) {
            lines.emplace_back("The till is offline: the sale is voided here and synced later.");
          } else if (offline) {
            lines.emplace_back(
                "The till is offline: this is sent as a request when it is back online.");
            approval = true;
          } else {
            approval = pol.NeedsApproval();
          }
        }
        return p;
      });
}

// The tab passed in serves just for the label and the total shown. What gets cancelled is whatever
// current returns at the confirm, so changes made while the dialog was open are included.
void openTabVoidDialog(voidDialog& d, const VoidServices& s, CurrentTabFunc current,
                       std::function<void(std::string)> done, const DraftTab& tab) {
  const std::string lbl = tab.Label.empty() ? std::string("this order") : tab.Label;
  const uint64_t g = d.Open(
      "Cancel tab \u00b7 " + lbl, "Cancel tab",
      [s, current = std::move(current), done = std::move(done)](
          const std::string& code,
          const std::string& note) -> base::Result<voidDialog::RequestWork> {
        std::optional<DraftTab> now = current ? current() : std::nullopt;
        // Returned before any work is started, so the dialog stays open with this message and no
        // request goes out.
        if (!now) return base::Error(std::string(kTabNoLongerOpen));
        return voidDialog::RequestWork([s, done, code, note, t = std::move(*now)](
                                           const base::Context& ctx) -> voids::VoidRequestResult {
          auto mgr = s.manager();
          if (!mgr) return {{}, base::Error(std::string(kVoidsNotReady))};
          voids::VoidRequestResult res = mgr->RequestTabVoid(ctx, code, note, t);
          if (requestSucceeded(res) && done) done(describeVoid(res.Record).Title);
          return res;
        });
      });
  const std::string currency = s.storeCurrency();
  std::optional<auth::UserInfo> user = s.User ? s.User() : std::nullopt;
  // With nobody known to be signed in, the approval line is shown as well: the stricter wording is
  // the fallback.
  const bool approval = !user || !isManagerRole(user->Role);
  // Nothing has to be loaded for a tab, so the preview is set at once and "Checking…" ends before
  // the first frame.
  d.SetPreview(g,
               {"This will cancel " + lbl + " (" + tab.TotalDisplay(currency) + ").",
                "The kitchen gets a CANCELLED ticket once it is done."},
               approval);
}

// The park function is passed on as the source of the current tab, so parking happens at the
// confirm and not at the opening. The full qualification is needed: a plain call would find this
// member instead of the free function.
void MountedVoidDialog::openTabVoidDialog(const DraftTab& tab, ParkFunc park,
                                          std::function<void(std::string)> message) {
  ::viza::ui::checkout::openTabVoidDialog(dialog_, services_, std::move(park), std::move(message),
                                          tab);
}

// The cards.

voidAttention::voidAttention(VoidServices services, gui::Frame* frame, base::Logger logger,
                             Filter filter, voidSource* records)
    : services_(std::move(services)),
      logger_(std::move(logger)),
      filter_(std::move(filter)),
      records_(records),
      state_(std::make_shared<shared>(frame)),
      ownFrame_(frame == nullptr ? std::make_unique<gui::QueuedFrame>() : nullptr),
      frame_(frame != nullptr ? frame : ownFrame_.get()) {}

// The replies of the refund actions hold this, so the actions are stopped before the members go.
// The redraw handle is cut off after that.
voidAttention::~voidAttention() {
  for (auto* acts : {&returnActs_, &dismissActs_}) {
    for (auto& [key, act] : *acts) act->Stop();
  }
  state_->redraw.Detach();
}

bool voidAttention::Busy() const {
  for (const auto* acts : {&returnActs_, &dismissActs_}) {
    for (const auto& [key, act] : *acts) {
      if (act->Busy()) return true;
    }
  }
  return false;
}

// Refund actions are keyed "record|payment" and dismissals by the record alone. A running action
// "v1|p2" therefore makes the whole card "v1" busy, its other refunds and its dismissal included.
bool voidAttention::cardBusy(std::string_view crid) const {
  for (const auto& [key, act] : returnActs_) {
    if (act->Busy() && std::string_view(key).substr(0, key.find('|')) == crid) return true;
  }
  auto it = dismissActs_.find(crid);
  return it != dismissActs_.end() && it->second->Busy();
}

// Makes the action on first use; the name counts just then. Holding it by pointer keeps its
// address fixed while the map changes.
gui::Action<void>& voidAttention::actionFor(
    std::map<std::string, std::unique_ptr<gui::Action<void>>, std::less<>>& m,
    const std::string& key, std::string name) {
  std::unique_ptr<gui::Action<void>>& act = m[key];
  if (!act) {
    act = std::make_unique<gui::Action<void>>(
        *frame_, gui::ActionOptions{.Name = std::move(name), .Logger = logger_});
  }
  return *act;
}

// A given source of records wins over the manager. Without a filter the shared list is passed on
// uncopied; with one, or with no list at all, a new list is built, so the result isn't null and
// Layout can dereference it.
voids::SharedRecords voidAttention::list() {
  voids::SharedRecords all;
  if (records_ != nullptr) {
    all = records_->Records();
  } else if (auto mgr = services_.manager()) {
    all = mgr->Records();
  }
  if (all != nullptr && !filter_) return all;
  std::vector<voids::SharedRecord> kept;
  if (all != nullptr) {
    std::copy_if(all->begin(), all->end(), std::back_inserter(kept),
                 [&](const voids::SharedRecord& r) { return filter_(*r); });
  }
  return std::make_shared<const std::vector<voids::SharedRecord>>(std::move(kept));
}

// The live keys come in both forms, "v1" for a dismissal and "v1|p2" for a refund, so one list
// serves the four maps.
void voidAttention::pruneButtons(const std::vector<voids::SharedRecord>& records) {
  std::vector<std::string> live;
  for (const voids::SharedRecord& r : records) {
    live.push_back(r->ClientRequestID);
    for (const voids::OwedRefund& o : r->OwedRefunds()) {
      live.push_back(r->ClientRequestID + "|" + o.PaymentID);
    }
  }
  prune(returnBtns_, live);
  prune(dismissBtns_, live);
  for (auto* acts : {&returnActs_, &dismissActs_}) {
    for (auto it = acts->begin(); it != acts->end();) {
      // A busy action is kept even when its record has gone, so that it isn't destroyed in
      // mid-run; a later frame removes it once it is idle.
      const bool kept =
          it->second->Busy() || std::find(live.begin(), live.end(), it->first) != live.end();
      it = kept ? std::next(it) : acts->erase(it);
    }
  }
}

// An empty text removes the entry. The lock is given up before the redraw is asked for.
void voidAttention::setErr(const std::string& crid, std::string text) {
  {
    std::lock_guard lock(state_->mu);
    if (text.empty()) {
      state_->errors.erase(crid);
    } else {
      state_->errors[crid] = std::move(text);
    }
  }
  state_->redraw.Invalidate();
}

std::string voidAttention::errFor(const std::string& crid) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->errors.find(crid);
  return it == state_->errors.end() ? std::string() : it->second;
}

void voidAttention::handleClicks(Context& ctx) {
  // Clicks are gathered before the manager is looked up, so a press made while there is none is
  // used up and doesn't act later.
  std::vector<std::string> returns, dismisses;
  for (auto& [key, btn] : returnBtns_) {
    if (btn.Clicked(ctx)) returns.push_back(key);
  }
  for (auto& [key, btn] : dismissBtns_) {
    if (btn.Clicked(ctx)) dismisses.push_back(key);
  }
  auto mgr = services_.manager();
  if (!mgr) return;
  for (const std::string& key : returns) {
    const std::size_t bar = key.find('|');
    if (bar == std::string::npos) continue;
    // Splits at the first bar: "v1|p2" gives the record "v1" and the payment "p2".
    std::string crid = key.substr(0, bar), payment = key.substr(bar + 1);
    // One action of a card at a time: a press meanwhile is that action.
    if (cardBusy(crid)) continue;
    // The message of an earlier try would otherwise stay on the card while the new one runs.
    setErr(crid, "");
    actionFor(returnActs_, key, "Confirm refund")
        .Run(
            {key, "Void"},
            [mgr, logger = logger_, crid, payment](const base::Context& ctx, const std::string&) {
              base::Status s = mgr->ConfirmReturned(ctx, crid, payment);
              if (!s.ok()) logger.Warn("confirm till refund", {{"error", s.error()}});
              return s;
            },
            [this, crid](gui::Outcome<void> got) {
              // Success needs no message of its own, since the card is worded from the record
              // again on the next frame. A failure is kept under the record's ID, where layoutCard
              // finds it.
              if (got.Ok()) return;
              setErr(crid, "Could not record it: " + (got.TimedOut()
                                                          ? std::string("no answer in time")
                                                          : plainVoidError(got.Value.error())));
            });
  }
  for (const std::string& crid : dismisses) {
    if (cardBusy(crid)) continue;
    actionFor(dismissActs_, crid, "Clear void notice")
        .Run({crid, "Void"}, [mgr, crid](const base::Context&, const std::string&) {
          mgr->Dismiss(crid);
          return base::OkStatus();
        });
  }
}

Dimensions voidAttention::layoutCard(const gui::Theme& th, const VoidRecord& r, Context& ctx) {
  VoidDescription d = describeVoid(r);
  // A failed confirmation takes over the body and the tone. The title and the buttons stay, so
  // staff can try again.
  if (std::string e = errFor(r.ClientRequestID); !e.empty()) {
    d.Body = std::move(e);
    d.Tone = c::ToneDanger;
  }
  std::vector<std::function<Dimensions(Context&)>> actions;
  for (const voids::OwedRefund& o : r.OwedRefunds()) {
    const std::string key = r.ClientRequestID + "|" + o.PaymentID;
    gui::Clickable& btn = clickableFor(returnBtns_, key);
    // Looked up with find and not actionFor, so drawing a card doesn't create an action for a
    // button nobody pressed.
    auto running = returnActs_.find(key);
    const bool recording = running != returnActs_.end() && running->second->Busy();
    actions.emplace_back(
        [&th, &btn, lbl = recording ? std::string("Recording\u2026") : returnButtonLabel(o.Method)](
            Context& k) { return c::SmallButton(k, th, btn, lbl); });
  }
  if (d.Dismissible) {
    gui::Clickable& btn = clickableFor(dismissBtns_, r.ClientRequestID);
    actions.emplace_back([&th, &btn](Context& k) {
      return c::DismissButton(k, th, btn, "Clear void notice", false);
    });
  }
  c::OptWidget action;
  auto row = [&](Context& k) {
    static constexpr gui::Spacer gap{8, 0};
    std::vector<gui::FlexChild> items;
    for (auto& a : actions) {
      // The gap goes before each button, the first included, which also sets the buttons off from
      // the banner's text.
      items.push_back(gui::Rigid(gap));
      items.push_back(gui::Rigid(a));
    }
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, items);
  };
  if (!actions.empty()) action = row;
  return c::StatusBanner(ctx, th, d.Tone, d.Title, d.Body, action);
}

Dimensions voidAttention::Layout(Context& ctx, const gui::Theme& th) {
  if (ownFrame_) ownFrame_->Drain();
  // Clicks come before the pruning, while the buttons of the last frame still exist. Pruning in
  // turn comes before the cards, which take references to the buttons.
  handleClicks(ctx);
  // Holding the shared list for the whole layout keeps the records alive, since the card closures
  // refer to them.
  const voids::SharedRecords listed = list();
  const std::vector<voids::SharedRecord>& records = *listed;
  pruneButtons(records);
  if (records.empty()) return {};
  std::vector<std::function<Dimensions(Context&)>> cards;
  for (const voids::SharedRecord& shared : records) {
    const VoidRecord& r = *shared;
    cards.emplace_back([this, &th, &r](Context& k) {
      return gui::Inset{0, 0, 8, 0}.Layout(k, [&](Context& x) { return layoutCard(th, r, x); });
    });
  }
  std::vector<gui::FlexChild> children;
  for (auto& w : cards) children.push_back(gui::Rigid(w));
  return gui::Flex{gui::Axis::kVertical}.Layout(ctx, children);
}

// Deleting a parked tab.

std::string tabDeleteFlow::Request(const DraftTab& tab) {
  // Returns the message to show, or an empty string when the dialog takes over. A tab already
  // waiting for approval is left alone, whatever else holds for it.
  auto mgr = deps_.Voids ? deps_.Voids() : nullptr;
  if (mgr && mgr->TabPending(tab.ID)) return "Cancel pending approval for " + tab.Label;
  const bool fired = tab.Snapshot.StationFired;
  if (fired && !tab.Snapshot.StationReference.empty()) {
    // A tap counted earlier must not delete the tab later on, after the dialog was opened for it.
    armed_.Clear();
    if (deps_.OpenDialog) deps_.OpenDialog(tab);
    return {};
  }
  const gui::Time now = deps_.Now ? deps_.Now() : gui::Clock::now();
  // Keyed by the tab's ID, so two taps on different tabs delete neither. For a tab labelled "Table
  // 4" the first call returns "Tap delete again to remove Table 4", and a second within the window
  // returns "Table 4 deleted".
  if (armed_.Tap(tab.ID, now)) {
    if (auto* tabs = deps_.Tabs ? deps_.Tabs() : nullptr) tabs->Remove(tab.ID);
    return tab.Label + " deleted";
  }
  // Reached by a tab that was sent to the kitchen but has no station reference. It is removed
  // without the dialog, so staff are asked to tell the kitchen themselves.
  if (fired)
    return "Tap delete again to remove " + tab.Label +
           ". Tell the kitchen: it gets no cancel ticket.";
  return "Tap delete again to remove " + tab.Label;
}

}  // namespace viza::ui::checkout

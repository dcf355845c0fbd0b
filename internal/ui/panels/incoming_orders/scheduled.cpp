/*
 * Drives a till screen on which staff check a customer's meal pass, or have a manager look the
 * customer up, and then start a walk-in meal or act on a scheduled one. Checks, searches and
 * actions go through scheduledStart, which runs them on work_ and hands a scheduledResult to
 * landed and then applyResult, where the screen's fields change. An action is saved to the journal
 * before it is sent and removed once its outcome is settled, while pending holds the unfinished
 * ones in memory. openScheduled has to run first, because it sets the actor and store that
 * requests and results are matched against.
 */
#include "internal/ui/panels/incoming_orders/scheduled.h"

#include <algorithm>
#include <utility>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/modules/incoming_orders/service.h"
#include "internal/ui/panels/incoming_orders/detail_text.h"
#include "internal/ui/panels/incoming_orders/scheduled_text.h"

namespace viza::ui::incoming_screen {
namespace {

namespace io = ::viza::incoming_orders;
using components::ToneDanger;
using components::ToneInfo;
using components::ToneSuccess;
using components::ToneWarning;

constexpr std::string_view kNotConnected = "store server not connected";
constexpr std::string_view kSignInToCheck = "Sign in to this store to check a pass.";

// The returned string owns its characters, so callers can pass a temporary such as an editor's
// text.
std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// A result that is not a clean success, as the error its action failed with.
struct failedResult {
  scheduledResult result;
  // Tested in the order the steps run: a failed save means nothing was sent, and a failed clear
  // comes after the server has answered. When both err and clearErr are set, the log text shows
  // the server's error.
  std::string Error() const {
    if (result.unsaved) return "journal: " + result.unsaved->Message();
    if (result.err) return result.err->Message();
    if (result.clearErr) return "clearing the journal: " + result.clearErr->Message();
    return "failed";
  }
};

// The selection's options as the cloud sent them; null when it sent none.
nlohmann::json optionsJSON(const base::JSONValue& v) {
  if (v.IsNull()) return nullptr;
  // Raw text that doesn't parse becomes null too, so malformed options don't throw out of
  // buildScheduledRequest.
  try {
    return nlohmann::json::parse(v.Raw());
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// Wraps text already written for the cashier. applyResult and actionBanner show it word for word
// as a warning instead of passing it to ClassifyScheduledError.
base::Error newCashierError(std::string text) {
  return base::Error::Typed(cashierError{std::move(text)});
}

bool isCashierError(const base::Error& err) { return base::As<cashierError>(err) != nullptr; }

// The later initialisers read deps_, not the moved-from parameter, so deps_ has to be declared
// before work_ and journalRead_ in the class. As an example of the sum, a 20 s task timeout and a
// 5 s journal timeout would give work_ a 30 s deadline.
scheduledPanel::scheduledPanel(scheduledDeps deps)
    : deps_(std::move(deps)),
      // The work keeps its own limits (a check, search or send, then the
      // journal's removal); the deadline only ends a hang.
      work_(*deps_.frame, gui::ActionOptions{.Name = "Collect a meal",
                                             .Deadline = deps_.taskTimeout + kJournalTimeout +
                                                         std::chrono::seconds(5),
                                             .Logger = deps_.logger}),
      journalRead_(*deps_.frame,
                   gui::ActionOptions{.Name = "Read unfinished meal actions",
                                      .Deadline = kJournalTimeout + std::chrono::seconds(5),
                                      .Logger = deps_.logger}) {}

scheduledPanel::~scheduledPanel() { stop(); }

// The callbacks given to both actions capture this, so they have to be stopped before the panel is
// destroyed.
void scheduledPanel::stop() {
  work_.Stop();
  journalRead_.Stop();
}

// Gives actor first, then store. Without accounts or an identity source both are empty, which the
// checks, lookups and actions here treat as nobody signed in.
std::pair<std::string, std::string> scheduledPanel::scheduledIdentity() const {
  if (!deps_.hasAccounts || !deps_.identity) return {};
  return deps_.identity();
}

// The comparison with the old text must come before the assignments. Saying the same thing again,
// as updateScheduledState can while work is running, then doesn't pull staff back to the top.
void scheduledPanel::say(components::StatusTone t, std::string msg, std::string det) {
  // The banner sits at the top: a new one is brought into view.
  if (!msg.empty() && (msg != message || det != detail)) scroll.ScrollTo(0);
  tone = t;
  message = std::move(msg);
  detail = std::move(det);
}

void scheduledPanel::clearEditors() {
  for (gui::Editor* e : {&code, &reference, &reason, &recipient, &lookup}) e->SetText("");
}

void scheduledPanel::clearBoxes() {
  for (gui::CheckBox* b : {&identity, &received, &waitAccepted, &manualID}) b->Value = false;
}

// Reopening with the same staff and store keeps the checked pass and the typed fields. The wipe
// below runs only when either of them has changed, so one person's customer data isn't left for
// the next.
void scheduledPanel::openScheduled() {
  open = true;
  if (!initialised_) {
    initialised_ = true;
    code.SingleLine = true;
    code.Submit = true;
    lookup.SingleLine = true;
    lookup.Submit = true;
    reference.SingleLine = true;
    recipient.SingleLine = true;
    lookupKind.Value = "order";
    scroll.Axis = gui::Axis::kVertical;
    // -1 means no collection point is picked; buildScheduledRequest refuses a walk-in while it
    // stands.
    channel = -1;
  }
  auto [a, s] = scheduledIdentity();
  if (a != actor || s != store) {
    actor = std::move(a);
    store = std::move(s);
    resolution.reset();
    occurrence.reset();
    pending.clear();
    context.reset();
    subscribers.reset();
    matches.clear();
    chosen.reset();
    lastCheck.reset();
    selected.clear();
    say(ToneInfo, "");
    clearEditors();
    clearBoxes();
  }
  // applyJournal replaces pending as a whole, so no read is started here while an action that has
  // its own entry in pending is still running.
  if (!busy() && !actor.empty() && deps_.journal) loadJournal(actor, store);
  if (!resolution) focusCode = true;
}

// The context is set after the reset because the reset clears it. With a null order, or one
// without scheduled details, the screen opens with no order to match against.
void scheduledPanel::openScheduledFor(const io::IncomingOrderDetail* d) {
  openScheduled();
  resetScheduledPreview();
  if (d != nullptr && d->ScheduledCommerce) {
    context = collectionContext{d->ScheduledCommerce->OccurrenceID, d->CustomerName, d->Reference};
  }
}

// Prepares for the next customer. pending, actor and store are left alone, so unfinished actions
// of earlier customers can still be retried. While work is running it does nothing.
void scheduledPanel::resetScheduledPreview() {
  if (busy()) return;
  resolution.reset();
  occurrence.reset();
  context.reset();
  lastCheck.reset();
  subscribers.reset();
  matches.clear();
  chosen.reset();
  selected.clear();
  channel = -1;
  clearEditors();
  clearBoxes();
  say(ToneInfo, "");
  focusCode = true;
}

// Without a manager, the scanned or typed code becomes the payload. With one, the ID tick and a
// written reason are required, and the customer is taken from the first source present: the picked
// subscriber, then a pasted ID, then the order this screen was opened for.
void scheduledPanel::resolveScheduled(bool withManager) {
  if (busy()) return;
  if (actor.empty() || store.empty()) {
    say(ToneWarning, std::string(kSignInToCheck));
    return;
  }
  if (!withManager) {
    const std::string c = trimmed(code.Text());
    if (c.empty()) {
      say(ToneWarning, "Scan the customer's pass or type their 6-digit code.");
      return;
    }
    base::Result<std::string> text = io::ScanPayload(c);
    nlohmann::json payload;
    // With exceptions turned off, nlohmann reports bad JSON as a discarded value, so an unreadable
    // scan and an unparsable payload end in the same warning.
    if (text.ok()) payload = nlohmann::json::parse(*text, nullptr, false);
    if (!text.ok() || payload.is_discarded()) {
      say(ToneWarning, "Scan the customer's pass or type their 6-digit code.");
      return;
    }
    scheduledCheck(std::move(payload), false, "", true);
    return;
  }
  const std::string why = trimmed(reason.Text());
  if (!identity.Value || why.empty()) {
    say(ToneWarning, "A manager must check the customer's ID and say how.",
        "Tick the ID box and fill in how you checked.");
    return;
  }
  nlohmann::json payload = {{"recipient_identity_checked", true}, {"reason", why}};
  std::string occurrenceID;
  const std::string pasted = trimmed(reference.Text());
  if (chosen) {
    payload["subscription_id"] = chosen->ID;
  } else if (manualID.Value && !pasted.empty()) {
    // The kind chosen for the lookup decides the field: "subscription" sends subscription_id, and
    // any other value, such as the initial "order", sends execution_order_id.
    payload[lookupKind.Value == "subscription" ? "subscription_id" : "execution_order_id"] = pasted;
  } else if (context && !context->occurrenceID.empty()) {
    // The context holds an occurrence ID, which is not one of the IDs placed in the payload above.
    // It travels separately, and scheduledCheck exchanges it for an order or subscription ID
    // before asking for the pass.
    occurrenceID = context->occurrenceID;
  } else {
    say(ToneWarning, "Find the customer first.",
        "Search by name or phone, then pick their meal plan.");
    return;
  }
  scheduledCheck(std::move(payload), true, std::move(occurrenceID), false);
}

// Starts a check after dropping what the last one showed, so no action can be built from an old
// resolution while the new answer is awaited. The inputs are kept first, for refreshScheduled to
// repeat. The work captures copies and not the panel.
void scheduledPanel::scheduledCheck(nlohmann::json payload, bool withManager,
                                    std::string occurrenceID, bool track) {
  lastCheck = payload;
  lastCheckAssisted = withManager;
  lastCheckOrder = occurrenceID;
  resolution.reset();
  occurrence.reset();
  selected.clear();
  channel = -1;
  received.Value = false;
  waitAccepted.Value = false;
  // Must be worked out before payload is moved into the work below. Only payloads with a token
  // count as a scan, so a typed code that yields none isn't tracked.
  const bool tracking = track && payload.contains("token");
  analytics::Facade facade = deps_.analytics ? deps_.analytics() : analytics::Facade{};
  scheduledStart(
      {"check", "Pass check"},
      [service = deps_.service, st = store, body = std::move(payload), withManager,
       occ = std::move(occurrenceID), tracking, facade](const base::Context& ctx) mutable {
        scheduledResult r;
        if (service == nullptr) {
          r.err = base::Error(std::string(kNotConnected));
          return r;
        }
        // An occurrence ID needs an extra request first. The execution order wins if the reference
        // has both IDs, the subscription is the fallback, and with neither the check stops with a
        // message for the cashier.
        if (!occ.empty()) {
          auto ref = service->OccurrenceReference(ctx, st, occ);
          if (!ref.ok()) {
            r.err = ref.error();
            return r;
          }
          if (ref->ExecutionOrderID && !ref->ExecutionOrderID->empty()) {
            body["execution_order_id"] = *ref->ExecutionOrderID;
          } else if (ref->SubscriptionID && !ref->SubscriptionID->empty()) {
            body["subscription_id"] = *ref->SubscriptionID;
          } else {
            r.err = newCashierError(
                "This order hasn't reached the kitchen yet, so it can't be verified without a "
                "pass.");
            return r;
          }
        }
        // The arguments ask for compact JSON with non-ASCII left unescaped. The replace handler
        // puts U+FFFD in place of invalid UTF-8, where the default would throw, for instance on a
        // badly encoded typed reason.
        auto res = service->ResolvePlanPass(
            ctx, st, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            withManager);
        if (!res.ok()) {
          r.err = res.error();
          return r;
        }
        // Tracked only after the server has accepted the pass, so refused scans aren't counted.
        if (tracking && facade) facade.Track("qr_scanned", {{"store_id", st}});
        r.resolution = std::move(res).value();
        return r;
      },
      scheduledResult{});
}

// Repeats the last check with the same inputs, including the manager flag and occurrence. Tracking
// is off, so checking again doesn't count as a second scan.
void scheduledPanel::refreshScheduled() {
  if (busy() || !lastCheck) return;
  scheduledCheck(*lastCheck, lastCheckAssisted, lastCheckOrder, false);
}

// The first search fetches the store's active subscribers and keeps them; later searches filter
// that list without a request. The list is dropped on a reset or a change of staff, and the next
// search fetches it again.
void scheduledPanel::searchSubscribers() {
  if (busy()) return;
  const std::string q = trimmed(lookup.Text());
  if (q.empty()) {
    say(ToneWarning, "Type the customer's name or phone number.");
    return;
  }
  chosen.reset();
  if (subscribers) {
    matches = io::MatchSubscribers(*subscribers, q, kMatchLimit);
    sayMatches();
    return;
  }
  if (actor.empty() || store.empty()) {
    say(ToneWarning, "Sign in to this store to look up a customer.");
    return;
  }
  scheduledResult search;
  search.lookup = true;
  scheduledStart(
      {"search", "Meal plan search"},
      [service = deps_.service, st = store](const base::Context& ctx) {
        scheduledResult r;
        r.lookup = true;
        if (service == nullptr) {
          r.err = base::Error(std::string(kNotConnected));
          return r;
        }
        auto subs = service->ListActiveSubscribers(ctx, st);
        if (subs.ok()) {
          r.subscribers = std::move(subs).value();
        } else {
          r.err = subs.error();
        }
        return r;
      },
      std::move(search));
}

// Finding somebody clears the banner, because the matches speak for themselves; only an empty list
// needs words.
void scheduledPanel::sayMatches() {
  if (!matches.empty()) {
    say(ToneInfo, "");
    return;
  }
  say(ToneWarning, "No active meal plan matches \u201c" + trimmed(lookup.Text()) + "\u201d.",
      "Try part of the name, or the last digits of their phone number.");
}

// The ID tick and the reason vouch for one particular person. Picking somebody else clears them,
// while picking the same subscriber again keeps them. other has to be computed before chosen is
// overwritten.
void scheduledPanel::choose(const io::PlanSubscriber& s) {
  const bool other = !chosen || chosen->ID != s.ID;
  chosen = s;
  manualID.Value = false;
  if (other) {
    identity.Value = false;
    reason.SetText("");
  }
}

// Drops the two sources that resolveScheduled prefers, so that it falls back to the order this
// screen was opened for.
void scheduledPanel::useOrder() {
  if (busy()) return;
  chosen.reset();
  manualID.Value = false;
}

// Stamps the result with the actor and store of the moment the work began, which lets landed and
// applyResult notice a change of staff in between. unanswered is the result to use if the work
// itself never delivers one, so the caller fills in what it was attempting.
void scheduledPanel::scheduledStart(gui::ActionSubject subject,
                                    std::function<scheduledResult(const base::Context&)> work,
                                    scheduledResult unanswered) {
  unanswered.actor = actor;
  unanswered.store = store;
  const bool started = work_.Run(
      std::move(subject),
      [a = actor, s = store, work = std::move(work), timeout = deps_.taskTimeout](
          const base::Context& ctx, const std::string&) -> base::Result<scheduledResult> {
        base::CancelContext c = base::WithTimeout(ctx, timeout);
        scheduledResult r = work(c.ctx);
        c.cancel();
        r.actor = a;
        r.store = s;
        // A failure is an error for the log, carrying the whole result.
        if (r.err || r.unsaved || r.clearErr) return base::Error::Typed(failedResult{std::move(r)});
        return r;
      },
      [this, unanswered = std::move(unanswered)](gui::Outcome<scheduledResult> got) mutable {
        // Three endings lead to landed: a clean result, a failure unpacked from the typed error
        // with its fields intact, and an error from outside the work, which is put into
        // unanswered.
        if (got.Ok()) {
          landed(std::move(got.Value).value());
        } else if (const failedResult* f = base::As<failedResult>(got.Value.error())) {
          landed(f->result);
        } else {
          // No answer in time (or the work broke): as unanswered as a
          // request that timed out.
          unanswered.err = got.Value.error();
          landed(std::move(unanswered));
        }
      });
  if (started) say(ToneInfo, "Contacting the store server\u2026");
}

// The notice is only for results that carry a request, meaning actions; a check or search whose
// screen is gone needs no follow-up. The banner is built before r is moved on to applyResult.
void scheduledPanel::landed(scheduledResult r) {
  if (r.req) {
    const bool staffChanged = std::make_pair(r.actor, r.store) != scheduledIdentity();
    if (staffChanged || leaving || !open) {
      // Staff will not see this banner: the notice stays until seen.
      const banner b = actionBanner(r);
      std::string text = b.message;
      if (!b.detail.empty()) text += " " + b.detail;
      work_.Notify(std::move(text), b.tone != ToneSuccess);
    }
  }
  applyResult(std::move(r));
}

// Notices a sign-in change while the screen is up. During running work the customer's data is
// wiped at once, but actor and store keep their old values, so the mismatch remains and a later
// call, once work has ended, goes through openScheduled.
void scheduledPanel::updateScheduledState() {
  if (deps_.hasAccounts) {
    auto id = scheduledIdentity();
    if (id.first != actor || id.second != store) {
      if (busy()) {
        resolution.reset();
        occurrence.reset();
        context.reset();
        subscribers.reset();
        matches.clear();
        chosen.reset();
        clearEditors();
        identity.Value = false;
        received.Value = false;
        waitAccepted.Value = false;
        say(ToneInfo, "Staff changed");
      } else {
        openScheduled();
      }
    }
  }
}

// The order of the branches matters. Identity comes first so that one person's result never fills
// another's screen, and the unsaved, lookup, cashier and action cases must be taken out before the
// plain r.err branch, which assumes a failed pass check.
void scheduledPanel::applyResult(scheduledResult r) {
  if (std::make_pair(r.actor, r.store) != scheduledIdentity()) {
    resolution.reset();
    occurrence.reset();
    openScheduled();
    say(ToneInfo, "Staff changed. Sign in and check the pass again.");
    return;
  }
  // Nothing was sent, so the entry added by runScheduled is taken back. Left in pending, it would
  // block further actions on the same resource and offer a retry of something that never began.
  if (r.unsaved) {
    if (r.req) forgetPending(*r.req);
    const banner b = actionBanner(r);
    say(b.tone, b.message, b.detail);
    return;
  }
  if (r.lookup) {
    if (r.err) {
      say(ToneDanger, "Couldn't search meal plans.",
          failureDetail(io::ClassifyScheduledError(*r.err),
                        "Only a manager can look customers up. Check the connection and try "
                        "again."));
      return;
    }
    subscribers = std::move(r.subscribers);
    // Filters by the text in the box now, which may differ from what was there when the search
    // started.
    matches = io::MatchSubscribers(*subscribers, lookup.Text(), kMatchLimit);
    sayMatches();
    return;
  }
  if (r.err && isCashierError(*r.err)) {
    say(ToneWarning, r.err->Message());
    return;
  }
  if (r.err && r.req) {
    const banner b = actionBanner(r);
    // Only a final refusal with a cleared journal ends the action. With no clear answer, or a
    // record that is still saved, the entry stays in pending so that Retry remains possible.
    if (io::ClassifyScheduledError(*r.err).Final && !r.clearErr) forgetPending(*r.req);
    say(b.tone, b.message, b.detail);
    return;
  }
  if (r.err) {
    // The used code is emptied and the box focused, so the next scan starts fresh instead of being
    // added to the old text.
    code.SetText("");
    focusCode = true;
    const io::ScheduledErrorClass c = io::ClassifyScheduledError(*r.err);
    say(ToneDanger, failureTitle(c, "Couldn't check this pass."),
        failureDetail(c, "Check the connection and scan again."));
    return;
  }
  if (r.resolution) {
    passChecked(std::move(*r.resolution));
    return;
  }
  if (r.occurrence) actionDone(r);
}

// Fills the screen from a successful check: the basket, the meal to act on, the recipient's name
// and the collection point. It charges nothing and sends nothing.
void scheduledPanel::passChecked(io::PlanResolution res) {
  resolution = std::move(res);
  // A fixed basket can't be changed through toggleSelection, and buildScheduledRequest wants it
  // whole, so each item is ticked here.
  if (fixedBasket(*resolution)) {
    for (int i = 0; i < int(resolution->EligibleSelections.size()); ++i) selected[i] = true;
  }
  occurrence = resolution->Occurrence;
  say(ToneInfo, "Pass checked. Nothing has been charged or handed over yet.");
  // If the screen was opened for order B and the pass resolves to A, B is looked for among the
  // eligible occurrences and shown in place of A. If it isn't there, the warning replaces the
  // message above but the pass stays checked.
  if (context && !context->occurrenceID.empty()) {
    bool match = occurrence && occurrence->ID == context->occurrenceID;
    if (!match) {
      for (const io::PlanOccurrence& e : resolution->EligibleOccurrences) {
        if (e.ID != context->occurrenceID) continue;
        occurrence = e;
        match = true;
        break;
      }
    }
    if (!match) {
      say(ToneWarning, "This pass doesn't match order " + orderReference(context->reference) + ".",
          "Check you're serving the right customer before handing anything over.");
    }
  }
  // Filling in the customer's own name lets a handover to that customer pass the name comparison
  // in buildScheduledRequest without the received tick.
  recipient.SetText(resolution->Customer.Name);
  if (resolution->DefaultFulfillmentChannelID) {
    const auto& chans = resolution->FulfillmentChannels;
    for (int i = 0; i < int(chans.size()); ++i) {
      if (chans[std::size_t(i)].ID == *resolution->DefaultFulfillmentChannelID) {
        channel = i;
        break;
      }
    }
  }
  // With a single pick-up point there is nothing to pick, and it has no button.
  if (channel < 0 && resolution->FulfillmentChannels.size() == 1) channel = 0;
}

// Handles an action the server confirmed. If its journal record couldn't be cleared, it returns
// early and keeps the pending entry, so Retry can try the clearing again.
void scheduledPanel::actionDone(scheduledResult& r) {
  const banner b = actionBanner(r);
  if (r.req) {
    if (r.clearErr) {
      say(b.tone, b.message, b.detail);
      return;
    }
    forgetPending(*r.req);
  }
  // A retry for another customer must not replace the one on screen, so the fields change only if
  // the action belongs to what is shown.
  if (!r.req || r.ownsScreen) {
    occurrence = std::move(r.occurrence);
    received.Value = false;
    if (resolution) {
      // The old answer no longer describes the plan after the action. Without a subscription,
      // buildScheduledRequest refuses another walk-in until a new check, while actions on the
      // updated occurrence are still judged by what it allows.
      resolution->AllowedActions.clear();
      resolution->Subscription.reset();
      resolution->EligibleOccurrences.clear();
    } else {
      io::PlanResolution made;
      made.Occurrence = occurrence;
      made.Customer = occurrence->Customer;
      resolution = std::move(made);
    }
  }
  say(b.tone, b.message, b.detail);
}

// Chooses the words for an action's outcome in one place, so the notice from landed and the banner
// on screen agree. A failed save is tested first because then nothing was sent, and r.err comes
// before the success texts, which need an occurrence.
scheduledPanel::banner scheduledPanel::actionBanner(const scheduledResult& r) {
  if (r.unsaved) {
    return {ToneDanger, "Couldn't save a safe retry, so nothing was sent.", r.unsaved->Message()};
  }
  if (r.err && isCashierError(*r.err)) return {ToneWarning, r.err->Message(), ""};
  if (r.err) {
    const io::ScheduledErrorClass c = io::ClassifyScheduledError(*r.err);
    if (c.Final && r.clearErr) {
      return {ToneDanger, "The server refused this action, but this till couldn't clear it.",
              r.clearErr->Message()};
    }
    if (c.Final) {
      return {ToneDanger, failureTitle(c, "The server refused this action. Nothing changed."),
              failureDetail(c, "Check the details and try again.")};
    }
    // An error that isn't final leaves it unknown whether the server acted, so the text points to
    // Retry and doesn't claim that nothing changed.
    return {ToneWarning, "No answer from the server yet.",
            "Tap Retry on the yellow banner. It's safe: the server never repeats an action. You "
            "can serve other customers meanwhile."};
  }
  if (!r.occurrence) return {};
  if (r.req && r.clearErr) {
    return {ToneWarning, "Done, but this till couldn't clear its retry record.",
            "Tap Retry once more; it is safe."};
  }
  const io::PlanOccurrence& o = *r.occurrence;
  if (!r.req || r.ownsScreen) {
    if (o.ReceivedAt) {
      return {ToneSuccess, "Handed over to " + o.RecipientName.value_or("") + ".",
              "Tap Next customer when you're ready."};
    }
    if (o.IncomingEntryID && !o.IncomingEntryID->empty()) {
      return {ToneSuccess, executionText(o.ExecutionStatus),
              "Follow the kitchen's progress in Incoming Orders."};
    }
    return {ToneSuccess, executionText(o.ExecutionStatus), ""};
  }
  // Reached when a retry finished something other than what is on screen, so the text names the
  // action: "Confirmed: " and its label, or "Confirmed: Earlier action" if the label is empty.
  return {ToneSuccess, "Confirmed: " + (r.req->Label.empty() ? "Earlier action" : r.req->Label),
          executionText(o.ExecutionStatus)};
}

void scheduledPanel::forgetPending(const io::ScheduledRequest& r) {
  const std::string res = r.Resource();
  auto it = std::find_if(pending.begin(), pending.end(),
                         [&](const io::ScheduledRequest& p) { return p.Resource() == res; });
  if (it != pending.end()) pending.erase(it);
}

// Tells whether a request concerns the occurrence or subscription now shown. Comparing with the
// path segment included keeps IDs apart: for ID 12, a resource ending in "/occurrences/912"
// doesn't match, though a bare "12" would.
bool scheduledPanel::screenOwns(const io::ScheduledRequest& r) const {
  if (!resolution) return false;
  const std::string res = r.Resource();
  if (occurrence && res.ends_with("/occurrences/" + occurrence->ID)) return true;
  return resolution->Subscription &&
         res.ends_with("/subscriptions/" + resolution->Subscription->ID);
}

// Settled means the outcome is known: the server returned an occurrence or refused for good. A
// timeout or other passing error is not settled, and the journal record then stays for a retry.
bool scheduledPanel::journalSettled(const scheduledResult& r) {
  if (!r.req || r.unsaved) return false;
  if (r.err) return !isCashierError(*r.err) && io::ClassifyScheduledError(*r.err).Final;
  return r.occurrence.has_value();
}

void scheduledPanel::settleJournal(io::Cache* journal, scheduledResult& r) {
  if (journal == nullptr || !journalSettled(r)) return;
  // Starts from a background context, because the action's own time may be used up by now and its
  // clearing would then fail at once. The constructor's deadline leaves room for this extra step.
  base::CancelContext c = base::WithTimeout(base::Background(), kJournalTimeout);
  if (base::Status st = journal->ClearScheduledRequest(c.ctx, *r.req); !st.ok()) {
    r.clearErr = st.error();
  }
  c.cancel();
}

// Turns the screen into a request, or into an error that runScheduled shows as a warning. New
// actions wait until the journal has been read, since an unfinished one could otherwise be started
// a second time, and the pass must have been checked by the staff member still signed in.
base::Result<io::ScheduledRequest> scheduledPanel::buildScheduledRequest(
    const std::string& action) {
  if (recoveryBlocked) return base::Error("recovery storage must be readable before a new action");
  if (loading) {
    return base::Error("still reading this till's unfinished actions. Try again in a moment");
  }
  if (!resolution || resolution->ResolutionToken.empty()) {
    return base::Error("check the pass before acting");
  }
  if (actor.empty() || scheduledIdentity() != std::make_pair(actor, store)) {
    return base::Error("staff changed. Check the pass again");
  }
  const io::PlanResolution& res = *resolution;
  // The key is made once, when the request is built. retryScheduled sends the stored request and
  // doesn't come back here, so a retry gets no fresh key.
  nlohmann::json body = {{"resolution_token", res.ResolutionToken},
                         {"idempotency_key", base::NewUUID()}};
  std::string sub;
  if (action == "walk-in") {
    const auto& chans = res.FulfillmentChannels;
    if (!res.Allows("walk_in") || !res.Subscription || !waitAccepted.Value || channel < 0 ||
        channel >= int(chans.size())) {
      return base::Error("pick where they'll collect and confirm they're happy to wait");
    }
    const std::string ready = walkInReadyAt(res, channel);
    if (ready.empty()) return base::Error("no ready time came back. Tap Check again");
    const bool fixed = fixedBasket(res);
    nlohmann::json ids = nlohmann::json::array();
    nlohmann::json items = nlohmann::json::array();
    std::string menu;
    int picked = 0;
    // Collects the ticked items. The first pick sets the menu and later ones must match it, so
    // picks from menus A and B are refused. A fixed basket may lack menu versions, but its items
    // still have to agree with each other.
    for (int i = 0; i < int(res.EligibleSelections.size()); ++i) {
      auto it = selected.find(i);
      if (it == selected.end() || !it->second) continue;
      const io::PlanItem& s = res.EligibleSelections[std::size_t(i)];
      if (!s.Available || s.SelectionID.empty() || (!fixed && s.MenuVersionID.empty())) {
        return base::Error("this item is unavailable. Tap Check again");
      }
      if (picked == 0) {
        menu = s.MenuVersionID;
      } else if (s.MenuVersionID != menu) {
        return base::Error("choose items from one menu");
      }
      ++picked;
      ids.push_back(s.SelectionID);
      nlohmann::json item = {
          {"product_id", s.ProductID ? nlohmann::json(*s.ProductID) : nlohmann::json(nullptr)},
          {"quantity", s.Quantity},
          {"unit", s.Unit},
          {"options", optionsJSON(s.Options)}};
      // bundle_id is left out when there is none, whereas a missing product_id is sent as null.
      if (s.BundleID) item["bundle_id"] = *s.BundleID;
      items.push_back(std::move(item));
    }
    if (picked == 0) return base::Error("add at least one eligible item");
    // For a fixed basket of three items, picked has to be 3; two ticks are refused.
    if (fixed && picked != int(res.EligibleSelections.size())) {
      return base::Error("the complete purchased basket is required");
    }
    body["menu_version_id"] = fixed ? nlohmann::json(nullptr) : nlohmann::json(menu);
    body["expected_version"] = res.Subscription->Version;
    body["selection_ids"] = std::move(ids);
    body["items"] = std::move(items);
    body["fulfillment_channel_id"] = chans[std::size_t(channel)].ID;
    body["accept_estimated_ready_at"] = ready;
    sub = "subscriptions/" + res.Subscription->ID + "/actions/walk-in";
  } else {
    // The permission check uses underscores while the path keeps the hyphens: an action "a-b" is
    // looked up as "a_b" but sent to ".../actions/a-b".
    std::string server = action;
    std::replace(server.begin(), server.end(), '-', '_');
    if (!occurrence || !occurrence->Allows(server)) {
      return base::Error("this action is no longer available. Tap Check again");
    }
    body["expected_version"] = occurrence->Version;
    sub = "occurrences/" + occurrence->ID + "/actions/" + action;
    if (action == "handover") {
      const std::string name = trimmed(recipient.Text());
      const std::string& expected =
          occurrence->Customer.Name.empty() ? res.Customer.Name : occurrence->Customer.Name;
      // A name is needed in either case. If it matches the expected customer that is enough; if
      // someone else collects, the received box must be ticked.
      if (name.empty() || !(received.Value || sameName(name, expected))) {
        return base::Error("enter who is collecting and confirm they received the meal");
      }
      body["recipient_name"] = name;
      body["recipient_confirmed"] = true;
    }
  }
  auto [req, st] = io::NewScheduledRequest(actor, store, sub, body);
  if (!st.ok()) return st.error();
  return req;
}

// Starts a new action on the checked pass. The request is built before pending is searched,
// because its resource is what shows whether an unconfirmed action already covers the same thing.
void scheduledPanel::runScheduled(const std::string& action) {
  if (busy() || !resolution) return;
  auto built = buildScheduledRequest(action);
  if (!built.ok()) {
    say(ToneWarning, sentenceCase(built.error().Message()));
    return;
  }
  io::ScheduledRequest req = std::move(built).value();
  const std::string res = req.Resource();
  for (const io::ScheduledRequest& p : pending) {
    if (p.Resource() != res) continue;
    say(ToneWarning, "The last action for this customer hasn't been confirmed yet.",
        "Tap Retry on the yellow banner first. Retrying is safe: it never repeats the action.");
    return;
  }
  if (!deps_.journal) {
    say(ToneDanger, "This till can't save a safe retry right now.");
    return;
  }
  req.Label = actionTitle(action);
  if (!resolution->Customer.Name.empty()) req.Label += " \u00b7 " + resolution->Customer.Name;
  // Added before sending, so a second action on this resource is refused from now on. applyResult
  // removes the entry again once the action is settled or turns out never to have been saved.
  pending.push_back(req);
  sendScheduled(true, true, std::move(req));
}

// Sends a stored request again, but only for the actor and store recorded in it. An unknown
// resource, running work or an unfinished journal read makes it return without a message.
void scheduledPanel::retryScheduled(const std::string& resource) {
  auto it = std::find_if(pending.begin(), pending.end(),
                         [&](const io::ScheduledRequest& p) { return p.Resource() == resource; });
  if (it == pending.end() || busy() || loading) return;
  auto [a, s] = scheduledIdentity();
  if (a.empty() || a != it->ActorID || s != it->StoreID) {
    say(ToneWarning, "Sign in as the staff member who started this action to finish it.");
    return;
  }
  io::ScheduledRequest req = *it;
  sendScheduled(screenOwns(req), false, std::move(req));
}

void scheduledPanel::sendScheduled(bool ownsScreen, bool saveFirst, io::ScheduledRequest req) {
  scheduledResult unanswered;
  // Carries the request, so that an action which gets no answer still lands as that action and
  // keeps its pending entry.
  unanswered.req = req;
  unanswered.ownsScreen = ownsScreen;
  gui::ActionSubject subject{req.Resource(), req.Label.empty() ? pendingLabel(req) : req.Label};
  scheduledStart(
      std::move(subject),
      [journal = deps_.journal, service = deps_.service, ownsScreen, saveFirst,
       req = std::move(req)](const base::Context& ctx) {
        scheduledResult r;
        r.req = req;
        r.ownsScreen = ownsScreen;
        // Saving comes before sending: if the till stops in between or afterwards, the record is
        // there to retry from. If the save fails, the work returns without contacting the server.
        if (saveFirst) {
          base::Status st = journal ? journal->SaveScheduledRequest(ctx, req)
                                    : base::Status(io::kRecoveryStorageUnavailable);
          if (!st.ok()) {
            r.unsaved = st.error();
            return r;
          }
        }
        if (service == nullptr) {
          r.err = base::Error(std::string(kNotConnected));
          return r;
        }
        auto occ = service->ExecuteScheduled(ctx, req);
        if (occ.ok()) {
          r.occurrence = std::move(occ).value();
        } else {
          r.err = occ.error();
        }
        settleJournal(journal.get(), r);
        return r;
      },
      std::move(unanswered));
}

// Until the answer arrives, loading keeps buildScheduledRequest and retryScheduled from acting on
// an incomplete pending list.
void scheduledPanel::loadJournal(const std::string& forActor, const std::string& forStore) {
  ++loadGen;
  loading = true;
  // Each opening reads anew: a read asked for while one runs follows it,
  // and the older read's answer is dropped.
  journalRead_.Follow(
      {"journal:" + std::to_string(loadGen), "Collect a meal"},
      [journal = deps_.journal, a = forActor, s = forStore](const base::Context& ctx,
                                                            const std::string&) {
        base::CancelContext c = base::WithTimeout(ctx, kJournalTimeout);
        auto got = journal->LoadScheduledRequests(c.ctx, a, s);
        c.cancel();
        return got;
      },
      [this, gen = loadGen, a = forActor,
       s = forStore](gui::Outcome<std::vector<io::ScheduledRequest>> got) {
        applyJournal(gen, a, s, std::move(got.Value));
      });
}

// Drops answers that are out of date. If the screen is opened twice, reads 1 and 2 are queued;
// answer 1 is ignored and loading stays true until answer 2 arrives.
void scheduledPanel::applyJournal(int gen, const std::string& forActor, const std::string& forStore,
                                  base::Result<std::vector<io::ScheduledRequest>> got) {
  if (gen != loadGen || forActor != actor || forStore != store) return;
  loading = false;
  // A failed read blocks new actions, because an unfinished one may exist that this screen can't
  // show. A later successful read lifts the block.
  recoveryBlocked = !got.ok();
  if (!got.ok()) {
    say(ToneDanger, "Couldn't read this till's unfinished actions",
        "Close and reopen this screen before serving anyone: " + got.error().Message());
    return;
  }
  pending = std::move(got).value();
}

void scheduledPanel::toggleSelection(int i) {
  if (busy() || !resolution || fixedBasket(*resolution)) return;
  if (i < 0 || i >= int(resolution->EligibleSelections.size())) return;
  // A missing entry starts as false, so the first toggle ticks the item. The customer agreed to
  // wait for the earlier choice, so that agreement has to be given again; chooseChannel clears it
  // for the same reason.
  selected[i] = !selected[i];
  waitAccepted.Value = false;
}

void scheduledPanel::chooseChannel(int i) {
  if (busy() || !resolution) return;
  if (i < 0 || i >= int(resolution->FulfillmentChannels.size())) return;
  channel = i;
  waitAccepted.Value = false;
}

// Switches to another eligible meal. The received tick belonged to the previous one, so it is
// cleared, and the recipient is reset to the new meal's customer.
void scheduledPanel::showOccurrence(int i) {
  if (busy() || !resolution) return;
  if (i < 0 || i >= int(resolution->EligibleOccurrences.size())) return;
  occurrence = resolution->EligibleOccurrences[std::size_t(i)];
  received.Value = false;
  recipient.SetText(occurrence->Customer.Name);
}

// The chosen channel's own estimate comes first, then the general one. With channel -1, or a
// channel whose time is empty, the general estimate is returned; if that is empty too,
// buildScheduledRequest refuses the walk-in.
std::string walkInReadyAt(const io::PlanResolution& r, int channel) {
  if (channel >= 0 && channel < int(r.FulfillmentChannels.size())) {
    const std::string& at = r.FulfillmentChannels[std::size_t(channel)].EstimatedReadyAt;
    if (!at.empty()) return at;
  }
  return r.EstimatedReadyAt;
}

// Takes the first zone that isn't empty: the resolution's, the occurrence's, then the
// subscription's. UTC is the last resort, so the result is never empty.
std::string walkInZone(const io::PlanResolution& r) {
  if (!r.Timezone.empty()) return r.Timezone;
  if (r.Occurrence && !r.Occurrence->Timezone.empty()) return r.Occurrence->Timezone;
  if (r.Subscription && !r.Subscription->Timezone.empty()) return r.Subscription->Timezone;
  return "UTC";
}

// Without a label, the title is derived from the last path segment: a path ending in
// "/actions/walk-in/" loses its trailing slash and gives actionTitle("walk-in"). A path with no
// slash is used whole.
std::string pendingLabel(const io::ScheduledRequest& r) {
  if (!r.Label.empty()) return r.Label;
  std::string_view p = r.Path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  return actionTitle(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace viza::ui::incoming_screen

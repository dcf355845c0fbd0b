/*
 * Draws the duty roster for the signed-in staff member and store, with forms for handing a duty
 * over or reporting unavailable, and a banner about the member's own running duties. Layout and
 * banner both begin with Tick, which first follows a change of account or store, then applies
 * finished answers, then decides whether to reload. Requests work on copied scope and serial
 * values; their answers queue in results_ and take effect in apply only while both still match the
 * panel. snapshotGen_ rises with each new snapshot or scope, and the cached rows and the notice
 * are recomputed from it. Raising serial_ is how opening, cancelling, submitting or reloading
 * disowns answers still on their way, so whoever raises it must also reset the loading flag it
 * orphans.
 */
#include "internal/ui/panels/duties/panel.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <exception>
#include <set>
#include <unordered_map>
#include <utility>

#include "internal/base/textform.h"
#include "internal/base/utf8.h"
#include "internal/config/deployment.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/auth/service.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/connect/duty_roster_client.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/connect/reachability.h"
#include "internal/platform/desktop.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/loading.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::duties {
namespace {

using connect::DutyAssignment;
using connect::DutySnapshot;
using gui::Context;
using gui::Dimensions;
using gui::FlexChild;
using gui::Theme;
using gui::WidgetRef;

// One nanosecond past the maximum age, so the wake-up computed from it lands just beyond the limit
// and not on it.
constexpr std::chrono::nanoseconds kStaleAfter =
    std::chrono::duration_cast<std::chrono::nanoseconds>(connect::kDutySnapshotMaxAge) +
    std::chrono::nanoseconds(1);

// Tests the raw Status field, not the text DisplayStatus gives. rows() uses it to break a tie
// between two copies of a duty with the same revision.
bool terminalStatus(std::string_view s) {
  return s == connect::kDutyEnded || s == connect::kDutyRevoked;
}

// Lower ranks are listed first. Unknown kinds share rank 2 with department supervisors, and the
// stable sort in rows() then keeps them in the order received.
int kindRank(std::string_view kind) {
  if (kind == "manager_on_duty") return 0;
  if (kind == "shift_supervisor") return 1;
  return 2;
}

// An unknown kind gets the neutral "Duty", so a raw wire value does not reach the screen.
std::string_view kindLabel(std::string_view kind) {
  if (kind == "manager_on_duty") return "Manager on duty";
  if (kind == "shift_supervisor") return "Shift supervisor";
  if (kind == "department_supervisor") return "Department supervisor";
  return "Duty";
}

std::string_view sourceLabel(std::string_view source) {
  if (source == "manual") return "Manual";
  if (source == "automatic") return "Automatic";
  return "Unknown";
}

// The statuses under which a holder may act on a duty.
bool actionable(std::string_view status) {
  // These are display statuses: pass the result of DisplayStatus, not the raw Status field.
  return status == connect::kDutyStatusScheduledNow || status == connect::kDutyStatusUpcoming ||
         status == connect::kDutyStatusEnded || status == connect::kDutyStatusReplaced;
}

// The zone of a roster, looked up once per name (the frame asks for every
// card's times).
const date::time_zone* zoneFor(std::string_view name) {
  // A cache of one entry for each thread, so it needs no lock. The name and the pointer must
  // change together.
  thread_local std::string lastName;
  thread_local const date::time_zone* last = nullptr;
  // The null test matters on the first call: lastName starts empty, so an empty name would
  // otherwise match and return a null zone.
  if (last != nullptr && name == lastName) return last;
  const date::time_zone* zone = nullptr;
  if (!name.empty()) {
    try {
      // locate_zone throws for a name it does not know; catching that here lets a bad roster zone
      // fall through to UTC.
      zone = date::locate_zone(name);
    } catch (const std::exception&) {
      zone = nullptr;
    }
  }
  // Serves both an empty and an unknown name. The result is cached under the name asked for, so a
  // bad name costs one failed lookup and not one for each time drawn.
  if (zone == nullptr) zone = date::locate_zone("UTC");
  lastName.assign(name);
  last = zone;
  return zone;
}

// Sizes are given for the 16-sp theme and follow its text size.
float Sp(const Theme& th, float v) { return v * th.TextSize / 16.0f; }

// Works on a copy of the context, so dropping the minimum height lets the column shrink to its
// children without changing the caller's constraints.
Dimensions Column(Context& ctx, std::span<const FlexChild> kids) {
  Context k = ctx;
  k.Constraints.Min.Y = 0;
  return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kStart}.Layout(k,
                                                                                              kids);
}

// A widget with space below it.
Dimensions Below(Context& ctx, float dp, WidgetRef w) {
  return gui::Inset{0, 0, dp, 0}.Layout(ctx, w);
}

// The strong flag picks weight and colour together. The size follows the theme: with a TextSize of
// 20 the text is 14 * 20 / 16 = 17.5.
Dimensions paragraph(Context& ctx, const Theme& th, std::string_view text, bool strong) {
  const components::Palette pal = components::PaletteFor(th);
  gui::TextStyle st = components::KitStyle(
      th, Sp(th, 14), strong ? components::kWeightSemibold : components::kWeightRegular,
      strong ? pal.TextPrimary : pal.TextSecondary);
  return Below(ctx, 6, [&](Context& c) { return components::KitLabel(c, th, st, text); });
}

Dimensions Nothing(Context&) { return Dimensions{}; }

}  // namespace

std::string FormatDutyTime(base::Time t, std::string_view zone) {
  // Must come before the zone conversion, since a missing time would otherwise be printed as a
  // real date.
  if (t == connect::kZeroTime) return "Time unavailable";
  const date::time_zone* z = zoneFor(zone);
  // Drops the fraction of a second, because the zoned time below holds whole seconds and a finer
  // time point does not convert to it implicitly.
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  date::zoned_time<std::chrono::seconds> zt(z, secs);
  return date::format("%d %b %Y, %H:%M %Z", zt);
}

// ---- Construction and lifetime ------------------------------------------------

namespace {

// The requests end themselves at kRequestDeadline; the actions' deadline
// only ends a hang.
gui::ActionOptions RequestOptions(std::string name) {
  return {.Name = std::move(name),
          .Deadline = kRequestDeadline + std::chrono::seconds(10),
          .NoticeUnshownFailure = false};
}

}  // namespace

// shared_ is a separate shared object because request guards hold on to it and may run after the
// panel itself is gone.
Panel::Panel(gui::Frame& frame, PanelOptions options)
    : frame_(frame),
      opts_(std::move(options)),
      shared_(std::make_shared<Shared>()),
      loadAct_(frame, RequestOptions("Duties")),
      tasksAct_(frame, RequestOptions("Handover tasks")),
      updateAct_(frame, RequestOptions("Duty update")),
      linkAct_(frame, RequestOptions("Open in Vuzur")) {
  // The callbacks are copied so that a guard can ask for the current identity and connection
  // without touching the panel.
  shared_->identity = opts_.Identity;
  shared_->isIdentity = opts_.IsIdentity;
  shared_->online = opts_.Online;
  // Trailing slashes are removed because link() adds its own; an origin ending in two slashes
  // loses both.
  origin_ = opts_.Origin.empty() ? std::string(config::kBackOfficeOrigin) : opts_.Origin;
  while (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
  list_.Axis = gui::Axis::kVertical;
}

Panel::~Panel() { Close(); }

// The exchange lets the cancel run once even when the destructor follows an explicit Close. The
// flag is set before cancelling, so a request guard that runs afterwards already refuses.
void Panel::Close() {
  if (!shared_->closed.exchange(true)) {
    // syncIdentity tests the closed flag and replaces cancel_ under this same lock. Either it sees
    // the flag and starts nothing, or it finishes first and its new context is the one cancelled
    // here.
    std::lock_guard lock(cancelMu_);
    if (cancel_) cancel_();
  }
  loadAct_.Stop();
  tasksAct_.Stop();
  updateAct_.Stop();
  linkAct_.Stop();
}

// Asks the actions and not loading_ or pending_, so a run whose answer will be discarded still
// counts as work until it ends.
bool Panel::Working() const {
  return loadAct_.Busy() || tasksAct_.Busy() || updateAct_.Busy() || linkAct_.Busy();
}

// Only sets a flag and asks for a frame; the load itself happens in TickAt. Several calls before
// the next tick become one reload.
void Panel::Refresh() {
  refresh_.store(true);
  frame_.Invalidate();
}

// The answer is never dropped here: the next Tick applies it, or finds it
// belongs to another scope or serial.
void Panel::run(gui::Action<result>& action, std::function<void()>& next, result shell,
                std::function<result(const base::Context&)> work) {
  if (shared_->closed.load()) return;
  // There is one waiting slot for each action. A later call replaces the one waiting, so a burst
  // of requests leaves just the newest to run after the current one.
  if (action.Busy()) {
    // The run going belongs to a scope or serial left behind (it was
    // cancelled with it); this one follows it.
    next = [this, &action, &next, shell = std::move(shell), work = std::move(work)]() mutable {
      run(action, next, std::move(shell), std::move(work));
    };
    return;
  }
  // The subject joins kind and serial, so two loads with serials 7 and 8 are distinct subjects of
  // the same action.
  const gui::ActionSubject subject{shell.kind + ":" + std::to_string(shell.serial), {}};
  action.Run(
      subject,
      [work = std::move(work)](const base::Context& ctx,
                               const std::string&) -> base::Result<result> { return work(ctx); },
      [this, &next, shell](gui::Outcome<result> got) mutable {
        if (got.Ok()) {
          results_.push_back(std::move(*got.Value));
        } else {
          // The action itself failed, for instance at its own deadline, so the work returned no
          // result. The shell still carries scope, serial and kind, which lets apply clear the
          // matching busy flag.
          shell.err = got.Value.error();
          results_.push_back(std::move(shell));
        }
        // The answer only waits in results_ at this point; the new frame brings the Tick that
        // applies it.
        frame_.Invalidate();
        // The slot is emptied before the call because the follow-up goes through run again, which
        // may need to fill the slot anew.
        if (auto follow = std::exchange(next, nullptr)) follow();
      });
}

base::Time Panel::wallNow() const {
  return opts_.Clock ? opts_.Clock() : std::chrono::system_clock::now();
}

auth::SessionIdentity Panel::identityNow() const {
  return opts_.Identity ? opts_.Identity() : auth::SessionIdentity{};
}

// Prefers the in-place test, then a comparison with a fetched identity. With neither callback
// there is nothing to contradict the scope, so it counts as current.
bool Panel::Shared::Current(const auth::SessionIdentity& scope) const {
  if (isIdentity) return isIdentity(scope);
  if (identity) return identity() == scope;
  return true;
}

// Unlike Shared::Current, a panel without identity callbacks accepts only the empty scope, which
// is what identityNow yields in that case.
bool Panel::scopeIsCurrent() const {
  if (opts_.IsIdentity || opts_.Identity) return shared_->Current(scope_);
  return scope_ == auth::SessionIdentity{};
}

// Asked anew for each request, so a client that was missing earlier is picked up once it exists.
// Callers must handle null.
std::shared_ptr<connect::DutyAPI> Panel::client() const {
  return opts_.Client ? opts_.Client() : nullptr;
}

// ---- Scope and requests -------------------------------------------------------

bool Panel::authenticated() const {
  // All three parts are needed: requests are built from the token, the user and the store
  // together.
  return !scope_.UserID.empty() && !scope_.StoreID.empty() && !scope_.Token.empty();
}

// A panel without the Online callback counts as online.
bool Panel::isOnline() const { return !opts_.Online || opts_.Online(); }

// A failed reload makes even a recent snapshot stale, and having no snapshot counts as stale too.
// Forms, actions and hints all depend on this answer.
bool Panel::stale(base::Time now) const {
  return !isOnline() || !loadError_.empty() || !snapshot_ || snapshot_->Stale(now);
}

// Follows the account and store. On a change it cancels the old requests and clears whatever
// belonged to the old scope, so one user's roster cannot appear under another.
void Panel::syncIdentity() {
  std::lock_guard lock(cancelMu_);
  if (shared_->closed.load()) return;
  // hasCtx_ forces the first pass through: before it, the empty initial scope may look current
  // while no request context exists yet.
  if (hasCtx_ && scopeIsCurrent()) return;
  auth::SessionIdentity id = identityNow();
  // True when only the token changed for the same user and store. An open form then survives with
  // its typed notes; a change of user or store, or a sign-out, drops it.
  const bool keep = !scope_.UserID.empty() && id.UserID == scope_.UserID &&
                    id.StoreID == scope_.StoreID && !id.Token.empty();
  std::unique_ptr<actionForm> old = std::move(form_);
  // Requests derive their contexts from ctx_, so this one call ends all those started under the
  // old scope.
  if (cancel_) cancel_();
  base::CancelContext c = base::WithCancel(base::Background());
  ctx_ = c.ctx;
  cancel_ = c.cancel;
  hasCtx_ = true;
  scope_ = std::move(id);
  // Answers that still arrive from cancelled requests now fail the serial test in apply.
  ++serial_;
  snapshot_.reset();
  instants_.clear();
  // A zero time marks the roster as never loaded, which makes TickAt load at once if the new scope
  // is signed in.
  refreshed_ = base::Time{};
  loading_ = false;
  pending_ = false;
  controls_.clear();
  loadError_.clear();
  actionError_.clear();
  actionMessage_.clear();
  // Forgetting the last known running duties lets the first snapshot of the new scope raise a
  // notice of its own.
  lastOwn_.clear();
  notice_ = {};
  ++snapshotGen_;
  results_.clear();
  if (keep && old) {
    form_ = std::move(old);
    // The task request was cancelled with the old context. Left set, this flag would make
    // loadTasks return early; the next successful roster load asks for the tasks again.
    form_->taskLoading = false;
    form_->taskError.clear();
    // Set after the general clearing above, which would otherwise wipe it.
    actionError_ = kTextSessionRefreshed;
  }
}

// Builds on ctx_, so syncIdentity and Close both end the request. The caller owns the returned
// cancel and runs it when the work is done.
Panel::request Panel::requestContext(bool mustBeOnline) const {
  base::Context c = connect::UserSessionContext(ctx_, scope_.Token, scope_.UserID, scope_.StoreID);
  // The guard captures the shared state and a copy of the scope, not the panel. It refuses once
  // the panel is closed or the identity has moved on, and for updates also while offline.
  c = connect::UserRequestGuardContext(c,
                                       [shared = shared_, scope = scope_, mustBeOnline]() -> bool {
                                         if (shared->closed.load()) return false;
                                         if (!shared->Current(scope)) return false;
                                         if (!mustBeOnline) return true;
                                         return !shared->online || shared->online();
                                       });
  // The time limit starts here and not when the action runs, so time spent waiting in the
  // follow-up slot counts against it.
  base::CancelContext t = base::WithTimeout(c, kRequestDeadline);
  return {t.ctx, t.cancel};
}

void Panel::load(base::Time now) {
  if (!authenticated()) return;
  std::shared_ptr<connect::DutyAPI> api = client();
  if (!api) {
    loadError_ = kTextNoClient;
    // Recording the attempt matters even without a client: with refreshed_ still zero, TickAt
    // would try again on each tick rather than after the reload interval.
    refreshed_ = now;
    return;
  }
  loading_ = true;
  refreshed_ = now;
  // A new serial makes this load the only one apply accepts; it also disowns a task list still
  // being fetched.
  ++serial_;
  request rq = requestContext();
  result asked{.scope = scope_, .serial = serial_, .kind = kKindLoad};
  // The action's own context goes unused because rq.ctx already carries the session, the guard and
  // the request deadline.
  run(loadAct_, loadNext_, asked, [api, rq, asked](const base::Context&) {
    base::Result<DutySnapshot> got = api->GetDuties(rq.ctx, asked.scope.StoreID);
    // Starting from the copy of asked keeps scope, serial and kind on the answer, whether it
    // succeeds or fails.
    result r = asked;
    if (got.ok()) {
      r.snapshot = std::move(*got);
    } else {
      r.err = got.error();
    }
    rq.cancel();
    return r;
  });
}

void Panel::apply(result r) {
  // Compares the answer with the panel's own scope and serial; the next test asks the live
  // identity, which may have changed since syncIdentity ran.
  if (r.scope != scope_ || r.serial != serial_) return;
  if (!shared_->Current(r.scope)) return;
  if (r.kind == kKindLoad) {
    loading_ = false;
    // The old snapshot stays in place after a failure, but the error text makes stale() true, so
    // it can be read and not acted on.
    if (r.err || !r.snapshot) {
      loadError_ = kTextLoadFailed;
      return;
    }
    loadError_.clear();
    setSnapshot(std::move(*r.snapshot));
    if (form_ && form_->mode == kModeHandover) {
      // The load's new serial outdated any task request under way. Its flag is cleared first
      // because loadTasks does nothing while it is set.
      form_->taskLoading = false;
      loadTasks();
    }
  } else if (r.kind == kKindTasks) {
    // The form may have been closed, or opened for another duty, since the tasks were asked for.
    if (!form_ || form_->duty.ID != r.dutyID) return;
    form_->taskLoading = false;
    if (r.err) {
      form_->taskError = kTextTasksFailed;
      return;
    }
    // Rebuilds the check boxes from the new list and carries over existing ticks. With A ticked
    // and B clear, an answer of B and C leaves B and C clear.
    std::map<std::string, gui::CheckBox> next;
    for (const connect::DutyTask& t : r.tasks.Results) {
      auto it = form_->selected.find(t.ID);
      next.emplace(t.ID, it != form_->selected.end() ? it->second : gui::CheckBox{});
    }
    bool lost = false;
    for (const auto& [id, box] : form_->selected) {
      // Only a vanished box that was ticked counts. In the example above, losing A raises the
      // message, while losing an unticked B would not.
      if (box.Value && !next.contains(id)) lost = true;
    }
    form_->taskMessage = lost ? kTextSelectionChanged : "";
    form_->tasks = std::move(r.tasks.Results);
    form_->selected = std::move(next);
    form_->taskError.clear();
  } else if (r.kind == kKindAction) {
    pending_ = false;
    // On failure the form stays open with its notes and ticks, so the user can try again.
    if (r.err || !r.snapshot) {
      actionError_ = kTextActionFailed;
      return;
    }
    // The update answers with a whole snapshot, which replaces the old one without a separate
    // reload. refreshed_ is left alone, so the timed reload still counts from the last load.
    setSnapshot(std::move(*r.snapshot));
    loadError_.clear();
    form_.reset();
    list_.ScrollTo(0);
    actionError_.clear();
    actionMessage_ = kTextUpdated;
  }
}

// ---- Rows and the banner ------------------------------------------------------

const std::vector<dutyRow>& Panel::rows() const {
  // The rows change only with the snapshot and the scope, both of which
  // move the generation.
  if (rowsGen_ == snapshotGen_) return rows_;
  // Marked before the early return below, so that the empty result for a missing snapshot is
  // cached too.
  rowsGen_ = snapshotGen_;
  rows_.clear();
  if (!snapshot_) return rows_;
  struct merged {
    const DutyAssignment* duty;
    bool recent;
  };
  std::vector<merged> all;
  all.reserve(snapshot_->Duties.size() + snapshot_->RecentDuties.size());
  // The keys are views into the snapshot's own strings. That holds because the snapshot does not
  // change while this function runs.
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(all.capacity());
  auto walk = [&](const std::vector<DutyAssignment>& list, bool recent) {
    for (const DutyAssignment& d : list) {
      auto it = at.find(d.ID);
      if (it == at.end()) {
        // The size before the push is the index the new entry will have.
        at.emplace(d.ID, all.size());
        all.push_back({&d, recent});
        continue;
      }
      merged& seen = all[it->second];
      // A higher revision wins; at equal revisions a terminal status beats one that is not. For
      // example, revision 4 running in Duties and revision 4 ended in RecentDuties leaves one row,
      // marked recent, while a revision 3 copy is ignored.
      const bool newer = d.Revision > seen.duty->Revision;
      const bool ends = d.Revision == seen.duty->Revision && terminalStatus(d.Status) &&
                        !terminalStatus(seen.duty->Status);
      if (newer || ends) seen = {&d, recent};
    }
  };
  // Current duties go first, so a plain tie keeps the current entry and not the recent one.
  walk(snapshot_->Duties, false);
  walk(snapshot_->RecentDuties, true);
  // Past duties of other people are hidden. This runs after merging, so a current entry overtaken
  // by its own ended copy disappears as well.
  std::erase_if(all, [&](const merged& r) { return r.recent && !r.duty->Own(scope_.UserID); });
  // Current rows come before past ones, then the kind decides. Stability keeps equal rows in the
  // order the roster gave them.
  std::stable_sort(all.begin(), all.end(), [](const merged& a, const merged& b) {
    if (a.recent != b.recent) return !a.recent;
    return kindRank(a.duty->Kind) < kindRank(b.duty->Kind);
  });
  rows_.reserve(all.size());
  for (const merged& m : all) rows_.push_back(dutyRow{*m.duty, m.recent});
  return rows_;
}

// Returns a copy, so the caller's row stays valid when a later snapshot rebuilds the cached rows.
std::optional<dutyRow> Panel::findRow(std::string_view dutyID) const {
  for (const dutyRow& r : rows()) {
    if (r.duty.ID == dutyID) return r;
  }
  return std::nullopt;
}

void Panel::updateNotice(base::Time now) {
  if (!snapshot_) return;
  const bool isStale = stale(now);
  // The own running duties change only with the snapshot, the staleness or
  // a duty's start or end passing: otherwise the last decision stands.
  if (noticeGen_ == snapshotGen_ && noticeStale_ == isStale && now >= noticeAt_ &&
      now < noticeRecheck_) {
    return;
  }
  noticeGen_ = snapshotGen_;
  noticeStale_ = isStale;
  // Remembering the time of the decision also catches a clock that was set back: an earlier now
  // fails the test above and the duties are checked again.
  noticeAt_ = now;
  // The next start or end (the other instants only come sooner, which
  // costs one more decision).
  auto next = std::upper_bound(instants_.begin(), instants_.end(), now);
  // With no later instant, the decision stands until the snapshot, the staleness or a backward
  // clock changes it.
  noticeRecheck_ = next != instants_.end() ? *next : base::Time::max();
  std::vector<std::string> keys;
  for (const dutyRow& r : rows()) {
    if (r.recent || !r.duty.Own(scope_.UserID)) continue;
    if (r.duty.DisplayStatus(now, isStale) != connect::kDutyStatusScheduledNow) continue;
    // The revision is part of the key, so a revised duty counts as a change even though its ID is
    // the same.
    keys.push_back(r.duty.ID + ":" + std::to_string(r.duty.Revision));
  }
  // Sorting makes the joined text independent of roster order, so a mere reordering raises no
  // notice.
  std::sort(keys.begin(), keys.end());
  std::string joined;
  for (const std::string& k : keys) {
    if (!joined.empty()) joined += ',';
    joined += k;
  }
  // No change leaves notice_ untouched. A notice dismissed by the user therefore stays away until
  // the set of running duties differs.
  if (joined == lastOwn_) return;
  // Going from "a:1" to "a:2" announces a scheduled duty again, and going from "a:2" to nothing
  // announces a change. Starting with none announces nothing.
  if (!joined.empty()) {
    notice_ = kTextNoticeScheduled;
  } else if (!lastOwn_.empty()) {
    notice_ = kTextNoticeChanged;
  }
  lastOwn_ = std::move(joined);
}

// ---- Per-frame housekeeping ---------------------------------------------------

void Panel::setSnapshot(DutySnapshot snap) {
  snapshot_ = std::move(snap);
  ++snapshotGen_;
  // Every instant at which what the screen shows can change, sorted, so a
  // frame finds the next one without walking the roster.
  instants_.clear();
  // A snapshot without a time of its own contributes no ageing instant.
  if (snapshot_->AsOf != connect::kZeroTime) instants_.push_back(snapshot_->AsOf + kStaleAfter);
  if (snapshot_->NextChangeAt) instants_.push_back(*snapshot_->NextChangeAt);
  for (const DutyAssignment& d : snapshot_->Duties) {
    instants_.push_back(d.StartsAt);
    instants_.push_back(d.EndsAt);
  }
  std::sort(instants_.begin(), instants_.end());
}

// The reload interval is the upper bound, and an earlier roster instant shortens the wait. If a
// duty ends two minutes from now and the interval is longer, the redraw comes at that end.
base::Time Panel::nextRedraw(base::Time now) const {
  base::Time best = now + kReloadEvery;
  if (!snapshot_) return best;
  // Looks for a strictly later instant; one equal to now would ask for a redraw at once, again and
  // again.
  auto it = std::upper_bound(instants_.begin(), instants_.end(), now);
  if (it != instants_.end() && *it < best) best = *it;
  return best;
}

// The order counts: the scope is settled before answers are judged against it, and answers are
// applied before a reload is considered. Returns the next time worth a frame, or nothing when
// closed or signed out.
std::optional<base::Time> Panel::TickAt(base::Time now) {
  if (shared_->closed.load()) return std::nullopt;
  syncIdentity();
  if (!results_.empty()) {
    // Takes the whole queue first, so work that apply starts can append to results_ without
    // disturbing the loop.
    std::vector<result> got = std::exchange(results_, {});
    for (result& r : got) apply(std::move(r));
  }
  // Reads and clears the request in one step. One that arrives during a load or an update, or
  // while signed out, is consumed without a load of its own.
  const bool asked = refresh_.exchange(false);
  bool due = false;
  // True once for each announced change. With a change at 14:00 and a last load at 13:55, the
  // 14:00 tick loads; refreshed_ is then 14:00, so a tick at 14:01 does not load again for the
  // same instant.
  const bool changed = snapshot_ && snapshot_->NextChangeAt && now >= *snapshot_->NextChangeAt &&
                       refreshed_ < *snapshot_->NextChangeAt;
  if (authenticated() && !loading_ && !pending_) {
    // A first load and an explicit request go ahead even with a form open. The timed and announced
    // reloads below wait until the form is closed.
    if (refreshed_ == base::Time{} || asked) {
      due = true;
    } else if (!form_) {
      due = changed || now - refreshed_ >= kReloadEvery;
    }
  }
  if (due) load(now);
  std::optional<base::Time> at;
  if (authenticated()) at = nextRedraw(now);
  // Comes last because applying answers or starting a load can change both the snapshot and its
  // staleness.
  updateNotice(now);
  return at;
}

void Panel::Tick(gui::Context& ctx) {
  const base::Time now = wallNow();
  std::optional<base::Time> at = TickAt(now);
  // The wake-up is computed on the wall clock while frames run on their own clock, so only the
  // distance between the two times is carried over.
  if (at) ctx.InvalidateAt(ctx.Now + std::chrono::duration_cast<gui::Duration>(*at - now));
}

// ---- Forms --------------------------------------------------------------------

void Panel::openForm(std::string_view mode, base::Time now, const DutyAssignment& duty) {
  // Only the ID of the argument is used. The row is looked up again, so the form starts from the
  // current revision.
  std::optional<dutyRow> row = findRow(duty.ID);
  if (!row) return;
  if (mode == kModeUnavailable && row->recent) return;
  if (!authenticated() || stale(now) || !row->duty.Own(scope_.UserID)) return;
  if (pending_) return;
  // Passing false is right here because a stale snapshot was turned away above.
  const std::string status = row->duty.DisplayStatus(now, false);
  if (!actionable(status)) return;
  const bool running = status == connect::kDutyStatusScheduledNow;
  // A running duty allows both forms. An upcoming one allows only the unavailable form, and an
  // ended or replaced one only the handover.
  if (mode == kModeUnavailable && !(running || status == connect::kDutyStatusUpcoming)) return;
  if (mode != kModeUnavailable && status == connect::kDutyStatusUpcoming) return;

  // Disowns a roster load still under way. Its answer will be dropped, so loading_ has to be
  // cleared by hand or it would stay set.
  ++serial_;
  loading_ = false;
  form_ = std::make_unique<actionForm>();
  form_->duty = row->duty;
  form_->mode = std::string(mode);
  form_->notes.Label = "Handover notes";
  form_->notes.Hint = "What should the next holder know?";
  form_->notes.Required = true;
  form_->notes.ErrorBesideLabel = true;
  form_->notes.Editor.SingleLine = false;
  form_->notes.Editor.Submit = false;
  // The form and the roster share one list, so each swap between them returns to the top.
  list_.ScrollTo(0);
  if (mode == kModeUnavailable) {
    form_->notes.Label = "Reason";
    form_->notes.Hint = "Tell the team why you’re unavailable.";
  } else {
    // Needs form_ with its duty already in place, since the request is built from them. The
    // unavailable form transfers no tasks and skips this.
    loadTasks();
  }
  actionError_.clear();
  actionMessage_.clear();
}

// Uses the current serial without raising it, so the answer holds for as long as the form or the
// load that asked for it.
void Panel::loadTasks() {
  if (!form_ || form_->taskLoading || pending_) return;
  std::shared_ptr<connect::DutyAPI> api = client();
  if (!api) return;
  form_->taskLoading = true;
  form_->taskError.clear();
  request rq = requestContext();
  result asked{.scope = scope_, .serial = serial_, .kind = kKindTasks, .dutyID = form_->duty.ID};
  run(tasksAct_, tasksNext_, asked, [api, rq, asked](const base::Context&) {
    const auth::SessionIdentity& scope = asked.scope;
    const std::string& id = asked.dutyID;
    result r = asked;
    // Remembers IDs across pages, so a task that shifts onto the next page while being fetched is
    // listed once.
    std::set<std::string, std::less<>> seen;
    for (int page = 1;; ++page) {
      // Checked between pages, so a closed panel or an expired deadline ends the walk before
      // another request goes out.
      if (rq.ctx.Done()) {
        r.err = rq.ctx.Err().error();
        break;
      }
      base::Result<connect::DutyTaskPage> got =
          api->GetDutyTasksPage(rq.ctx, scope.StoreID, id, page);
      if (!got.ok()) {
        r.err = got.error();
        break;
      }
      bool added = false;
      for (connect::DutyTask& t : got->Results) {
        if (t.ID.empty() || seen.contains(t.ID)) continue;
        // Keeps only in-progress tasks of this very duty, whatever else the page holds.
        if (t.Status != connect::kDutyTaskInProgress || t.DutyAssignmentID != id) continue;
        seen.insert(t.ID);
        r.tasks.Results.push_back(std::move(t));
        added = true;
      }
      // The last page is recognised before the progress test, so an empty final page is a normal
      // end and not an error.
      if (!got->Next || got->Next->empty()) break;
      // A page that adds nothing but names a next one ends the walk with an error. If page 3
      // repeats page 2 and still points onwards, the loop would otherwise go on until the
      // deadline.
      if (!added) {
        r.err = base::Error("handover pagination did not advance");
        break;
      }
    }
    rq.cancel();
    return r;
  });
}

// Checks everything again at the moment of the press, since the clock, the roster, the connection
// or the account may have moved since the button was drawn.
void Panel::submit(base::Time now) {
  if (!scopeIsCurrent()) {
    // The identity changed before the press, so the panel is brought up to date and nothing is
    // sent under the old scope.
    syncIdentity();
    return;
  }
  if (!form_ || pending_ || stale(now) || !form_->duty.Own(scope_.UserID) || !authenticated()) {
    return;
  }
  std::optional<dutyRow> row = findRow(form_->duty.ID);
  if (!row || !row->duty.Own(scope_.UserID)) {
    actionError_ = kTextDutyChanged;
    return;
  }
  const std::string status = row->duty.DisplayStatus(now, false);
  const bool handover = form_->mode == kModeHandover;
  if (handover && status != connect::kDutyStatusScheduledNow &&
      status != connect::kDutyStatusEnded && status != connect::kDutyStatusReplaced) {
    actionError_ = kTextDutyChanged;
    return;
  }
  // Takes over the latest revision, so the form continues with the duty as the roster now has it.
  form_->duty = row->duty;
  const std::string notes(base::TrimUnicodeSpace(form_->notes.Text()));
  // Notes made only of spaces count as empty. The error goes to the field and the form stays open.
  if (notes.empty()) {
    form_->notes.Error = kTextNotesRequired;
    return;
  }
  form_->notes.Error.clear();
  // Without a complete task list the selection cannot be trusted to be what the user meant, so a
  // handover waits for it.
  if (handover && (form_->taskLoading || !form_->taskError.empty())) return;
  if (!handover && status != connect::kDutyStatusScheduledNow &&
      status != connect::kDutyStatusUpcoming) {
    actionError_ = kTextDutyEnded;
    return;
  }
  std::shared_ptr<connect::DutyAPI> api = client();
  if (!api) return;
  std::vector<std::string> ids;
  // Walks the listed tasks and not the box map, so only a task the form shows can be transferred.
  for (const connect::DutyTask& t : form_->tasks) {
    auto it = form_->selected.find(t.ID);
    if (it != form_->selected.end() && it->second.Value) ids.push_back(t.ID);
  }
  std::sort(ids.begin(), ids.end());
  // Disowns loads still on their way, so a roster fetched before the update cannot overwrite its
  // answer. Their loading flag is therefore cleared here.
  ++serial_;
  loading_ = false;
  pending_ = true;
  actionError_.clear();
  // Updates also require a connection when the guard is asked; loads do not.
  request rq = requestContext(true);
  result asked{.scope = scope_, .serial = serial_, .kind = kKindAction, .dutyID = form_->duty.ID};
  run(updateAct_, updateNext_, asked,
      [api, rq, asked, handover, notes, ids = std::move(ids)](const base::Context&) {
        const std::string& store = asked.scope.StoreID;
        base::Result<DutySnapshot> got =
            handover ? api->HandoverDuty(rq.ctx, store, asked.dutyID, notes, ids)
                     : api->DutyUnavailable(rq.ctx, store, asked.dutyID, notes);
        result r = asked;
        if (got.ok()) {
          r.snapshot = std::move(*got);
        } else {
          r.err = got.error();
        }
        rq.cancel();
        return r;
      });
}

// Refused while an update is pending, because its answer still needs the form to report a failure
// in.
void Panel::cancelForm() {
  if (pending_) return;
  form_.reset();
  list_.ScrollTo(0);
  // An unfinished task request is not stopped, but its answer no longer matches. The zero time
  // below makes the next tick reload the roster.
  ++serial_;
  loading_ = false;
  refreshed_ = base::Time{};
}

// ---- Texts and links ----------------------------------------------------------

std::string Panel::timestamp(base::Time t) const {
  // Times are shown in the roster's zone; with no snapshot the empty name gives UTC.
  return FormatDutyTime(t, snapshot_ ? std::string_view(snapshot_->Timezone) : "");
}

// Only the store ID is escaped. The path is appended as it stands, so it must bring its own
// leading slash.
std::string Panel::link(std::string_view path) const {
  return origin_ + "/" + base::PathEscape(scope_.StoreID) + std::string(path);
}

void Panel::openLink(std::string_view path) {
  if (shared_->closed.load()) return;
  std::string url = link(path);
  if (linkAct_.Busy()) {
    // A second press while the browser is being asked is the same open.
    if (linkAct_.Subject().ID == url) return;
    // Stores the path as a string because the view may not outlive this call. A third link
    // replaces the waiting one.
    linkNext_ = [this, path = std::string(path)] { openLink(path); };
    return;
  }
  auto open = opts_.OpenURL;
  linkAct_.Run(
      {url, {}},
      [url, open = std::move(open)](const base::Context&, const std::string&) -> base::Status {
        // A supplied opener takes the place of the platform's own.
        if (open) {
          open(url);
          return {};
        }
        // A link that does not open changes nothing on the screen.
        base::Status st = platform::OpenURL(url);
        static_cast<void>(st.ok());
        return {};
      },
      [this](gui::Outcome<void>) {
        if (auto follow = std::exchange(linkNext_, nullptr)) follow();
      });
}

// ---- Drawing ------------------------------------------------------------------

void Panel::handleClicks(Context& ctx, base::Time now) {
  if (refreshBtn_.Clicked(ctx) && !loading_ && !pending_) load(now);
  if (setupBtn_.Clicked(ctx) && authenticated()) openLink(kPathDutySetup);
  if (cancelBtn_.Clicked(ctx) && form_) cancelForm();
  if (submitBtn_.Clicked(ctx)) submit(now);
  if (retryTasksBtn_.Clicked(ctx)) loadTasks();
  if (controls_.empty()) return;
  // Fetched only after the buttons above were handled, since submit may switch the scope and empty
  // both the controls and the rows.
  const std::vector<dutyRow>& all = rows();
  const bool isStale = stale(now);
  for (auto& [id, c] : controls_) {
    // Controls outlive their cards within a scope, so a duty that has left the roster may have no
    // row here.
    auto row =
        std::find_if(all.begin(), all.end(), [&](const dutyRow& r) { return r.duty.ID == id; });
    // All three buttons are polled before the row test, so none is skipped when its duty has gone.
    const bool count = c.count.Clicked(ctx);
    const bool unavailable = c.unavailable.Clicked(ctx);
    const bool handover = c.handover.Clicked(ctx);
    if (row == all.end()) continue;
    // Repeats the conditions under which the button is drawn, as the duty may have ended between
    // the drawing and the press.
    if (count && !row->recent && row->duty.Own(scope_.UserID) &&
        row->duty.CountInitiationHint(now, isStale)) {
      openLink(kPathStockCount);
    }
    if (unavailable) openForm(kModeUnavailable, now, row->duty);
    if (handover) openForm(kModeHandover, now, row->duty);
  }
}

// Ticking first means presses are handled and the page is drawn against the same applied state.
// After Close the page is still drawn, but presses are ignored.
Dimensions Panel::Layout(Context& ctx, const Theme& th) {
  Tick(ctx);
  const base::Time now = wallNow();
  if (!shared_->closed.load()) handleClicks(ctx, now);
  return layoutPage(ctx, th, now);
}

Dimensions Panel::layoutPage(Context& ctx, const Theme& th, base::Time now) {
  auto refresh = [&](Context& c) {
    Context k = (loading_ || pending_) ? c.Disabled() : c;
    return components::SecondaryButton(k, th, refreshBtn_, "Refresh");
  };
  auto body = [&](Context& c) -> Dimensions {
    if (!authenticated()) {
      return components::EmptyState(
          c, th, "Sign in to view duties",
          "Select a staff account and store. Device pairing alone does not grant staff access.",
          std::nullopt);
    }
    if (form_) return layoutForm(c, th, now);
    const std::vector<dutyRow>& all = rows();
    const int n = int(all.size());
    // Item 0 is the status block, items 1 to n are the cards, and item n + 1 is the setup button.
    // With three duties that makes five items, and item 3 draws all[2].
    return list_.Layout(c, n + 2, [&](Context& g, int i) -> Dimensions {
      // The cards keep clear of the scrollbar.
      return gui::Inset{0, gui::kScrollbarGutterDp, 0, 0}.Layout(g, [&](Context& e) -> Dimensions {
        if (i == 0) return layoutStatus(e, th, now);
        if (i <= n) {
          return Below(e, 12, [&](Context& k) { return layoutDuty(k, th, all[i - 1], now); });
        }
        return gui::Inset{12, 0, 0, 0}.Layout(e, [&](Context& k) {
          return components::SecondaryButton(k, th, setupBtn_, "Open advanced duty setup in Vuzur");
        });
      });
    });
  };
  return components::PageScaffold(
      ctx, th, "TEAM RESPONSIBILITY", "Duties",
      "Published schedule responsibility, not attendance. Access is checked online for each "
      "action.",
      WidgetRef(refresh), body);
}

Dimensions Panel::layoutStatus(Context& ctx, const Theme& th, base::Time now) {
  std::vector<FlexChild> kids;
  auto loadingRow = [&](Context& c) {
    return Below(c, 8, [&](Context& k) {
      return components::LoadingRow(k, th, "Loading duty supervisors…");
    });
  };
  auto failed = [&](Context& c) {
    return Below(c, 8, [&](Context& k) {
      return components::StatusBanner(k, th, components::ToneWarning, "Duty snapshot unavailable",
                                      loadError_, std::nullopt);
    });
  };
  auto outOfDate = [&](Context& c) {
    return Below(c, 8, [&](Context& k) {
      return components::StatusBanner(
          k, th, components::ToneWarning, "Out-of-date duty snapshot",
          "Refresh before relying on coverage. Expired holders and capabilities are never shown "
          "as active.",
          std::nullopt);
    });
  };
  std::string updated;
  if (snapshot_) {
    updated = "Updated " + timestamp(snapshot_->AsOf) + " · " + snapshot_->Timezone;
    if (snapshot_->NextChangeAt)
      updated += " · Next handover " + timestamp(*snapshot_->NextChangeAt);
  }
  auto updatedLine = [&](Context& c) { return paragraph(c, th, updated, false); };
  auto noCoverage = [&](Context& c) {
    return paragraph(
        c, th, "No current duty coverage. Ask a manager to review the published roster.", false);
  };
  auto done = [&](Context& c) {
    return Below(c, 8, [&](Context& k) {
      return components::StatusBanner(k, th, components::ToneSuccess, "Duty updated",
                                      actionMessage_, std::nullopt);
    });
  };
  // The loading row appears only while there is nothing older to show; a reload leaves the present
  // roster on screen.
  if (loading_ && !snapshot_) kids.push_back(gui::Rigid(loadingRow));
  // A load error also makes stale() true, so it is tested first and only one of the two warnings
  // appears.
  if (!loadError_.empty()) {
    kids.push_back(gui::Rigid(failed));
  } else if (snapshot_ && stale(now)) {
    kids.push_back(gui::Rigid(outOfDate));
  }
  if (snapshot_) kids.push_back(gui::Rigid(updatedLine));
  if (snapshot_ && snapshot_->Duties.empty()) kids.push_back(gui::Rigid(noCoverage));
  if (!actionMessage_.empty()) kids.push_back(gui::Rigid(done));
  if (kids.empty()) return Nothing(ctx);
  return Column(ctx, kids);
}

Dimensions Panel::layoutDuty(Context& ctx, const Theme& th, const dutyRow& row, base::Time now) {
  const DutyAssignment& d = row.duty;
  const bool isStale = stale(now);
  std::string status = d.DisplayStatus(now, isStale);
  // A past row whose status does not confirm its end gets a plain text instead. That text is not
  // actionable, so such a row offers no buttons either.
  if (row.recent && status != connect::kDutyStatusEnded && status != connect::kDutyStatusReplaced) {
    status = "Past duty — status unconfirmed";
  }
  const std::string_view kind = kindLabel(d.Kind);
  std::string title = row.recent ? "Past duty · " : "";
  title += kind;
  title += d.DepartmentName ? " · " + *d.DepartmentName : std::string(" · Store");
  const bool own = d.Own(scope_.UserID);
  std::string holder = d.Name ? *d.Name : "No holder";
  if (own) holder += " · Your duty";
  const std::string holderLine = holder + " · " + status;
  const std::string when = timestamp(d.StartsAt) + " to " + timestamp(d.EndsAt);
  const std::string source = std::string(sourceLabel(d.Source)) + " assignment · " + d.Reason;
  const bool hint = !row.recent && d.CountInitiationHint(now, isStale);
  std::string hintText;
  if (hint) {
    hintText = "May start stock counts for " +
               (d.DepartmentName ? *d.DepartmentName : std::string("this store")) + " until " +
               timestamp(d.EndsAt) +
               ". No approval, review or adjustment authority. Online server validation is "
               "required.";
  }
  // Together with the two flags below this mirrors the rules in openForm: running shows both
  // buttons, upcoming only the unavailable one, ended or replaced only the handover.
  const bool actions = own && !isStale && actionable(status);
  const bool showUnavailable =
      !row.recent && status != connect::kDutyStatusEnded && status != connect::kDutyStatusReplaced;
  const bool showHandover = status != connect::kDutyStatusUpcoming;
  // Creates the entry the first time a card is drawn. The map keeps button state between frames,
  // and handleClicks reads it on the next one.
  rowControls& c = controls_[d.ID];

  auto titleW = [&](Context& k) { return paragraph(k, th, title, true); };
  auto holderW = [&](Context& k) { return paragraph(k, th, holderLine, true); };
  auto whenW = [&](Context& k) { return paragraph(k, th, when, false); };
  auto sourceW = [&](Context& k) { return paragraph(k, th, source, false); };
  auto hintW = [&](Context& k) { return paragraph(k, th, hintText, false); };
  auto countW = [&](Context& k) {
    // The card content below is stretched to full width; resetting the minimum lets the button
    // keep its natural width.
    k.Constraints.Min.X = 0;
    return Below(k, 8, [&](Context& b) {
      return components::SecondaryButton(b, th, c.count, "Start a scoped count in Vuzur");
    });
  };
  auto unavailableW = [&](Context& k) {
    k.Constraints.Min.X = 0;
    return Below(k, 8, [&](Context& b) {
      return components::SecondaryButton(b, th, c.unavailable, "I’m unavailable");
    });
  };
  auto handoverW = [&](Context& k) {
    k.Constraints.Min.X = 0;
    return components::SecondaryButton(k, th, c.handover, "Hand over duty work");
  };
  auto content = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    std::vector<FlexChild> kids{gui::Rigid(titleW), gui::Rigid(holderW), gui::Rigid(whenW),
                                gui::Rigid(sourceW)};
    if (hint) {
      kids.push_back(gui::Rigid(hintW));
      // The hint is shown for other holders too, but the button that acts on it only for one's own
      // duty.
      if (own) kids.push_back(gui::Rigid(countW));
    }
    if (actions) {
      if (showUnavailable) kids.push_back(gui::Rigid(unavailableW));
      if (showHandover) kids.push_back(gui::Rigid(handoverW));
    }
    return Column(k, kids);
  };
  return components::Card(ctx, th, content);
}

// Needs an open form, which layoutPage checks before calling.
Dimensions Panel::layoutForm(Context& ctx, const Theme& th, base::Time now) {
  actionForm& f = *form_;
  const bool unavailable = f.mode == kModeUnavailable;
  const std::string heading =
      std::string(unavailable ? "Mark duty unavailable" : "Hand over duty work") + " · " +
      std::string(kindLabel(f.duty.Kind)) + ". " +
      (unavailable ? "This ends your remaining duty interval. Brisko finds eligible scheduled "
                     "cover or shows a gap and notifies the team."
                   : "Unstarted duty work follows the holder automatically. Select only the "
                     "in-progress tasks to transfer to the current eligible successor. Completed "
                     "work stays attributed.");
  const bool isStale = stale(now);
  const int n = int(f.tasks.size());
  const components::Palette pal = components::PaletteFor(th);
  auto handoverState = [&](Context& c) {
    std::vector<FlexChild> kids;
    auto loadingW = [&](Context& k) {
      return Below(k, 8, [&](Context& b) {
        return components::LoadingRow(b, th, "Loading in-progress duty tasks…");
      });
    };
    auto noneW = [&](Context& k) {
      return paragraph(k, th,
                       "No in-progress tasks are linked to this duty. You can save handover "
                       "notes without transferring tasks.",
                       false);
    };
    auto retryW = [&](Context& k) {
      return components::SecondaryButton(k, th, retryTasksBtn_, "Try again");
    };
    auto errorW = [&](Context& k) {
      return Below(k, 8, [&](Context& b) {
        return components::StatusBanner(b, th, components::ToneWarning,
                                        "Handover tasks unavailable", f.taskError,
                                        WidgetRef(retryW));
      });
    };
    auto changedW = [&](Context& k) {
      return Below(k, 8, [&](Context& b) {
        return components::StatusBanner(b, th, components::ToneWarning,
                                        "Handover selection changed", f.taskMessage, std::nullopt);
      });
    };
    // Loading, error and changed selection can each add a line, while "no tasks" needs both
    // loading and error to be absent. A complete list with nothing to report takes no space.
    if (f.taskLoading) {
      kids.push_back(gui::Rigid(loadingW));
    } else if (f.tasks.empty() && f.taskError.empty()) {
      kids.push_back(gui::Rigid(noneW));
    }
    if (!f.taskError.empty()) kids.push_back(gui::Rigid(errorW));
    if (!f.taskMessage.empty()) kids.push_back(gui::Rigid(changedW));
    if (kids.empty()) return Nothing(c);
    return Column(c, kids);
  };
  auto warning = [&](Context& c) -> Dimensions {
    // A failed save takes precedence over the stale warning, so one message is shown at a time.
    if (!actionError_.empty()) {
      return Below(c, 8, [&](Context& k) {
        return components::StatusBanner(k, th, components::ToneWarning, "Duty update not saved",
                                        actionError_, std::nullopt);
      });
    }
    if (isStale) {
      return Below(c, 8, [&](Context& k) {
        return components::StatusBanner(k, th, components::ToneWarning, "Refresh duty coverage",
                                        "Your notes stay here. Connect and refresh before saving.",
                                        std::nullopt);
      });
    }
    return Nothing(c);
  };
  auto buttons = [&](Context& c) {
    const std::string_view label = pending_      ? "Saving…"
                                   : unavailable ? "Mark unavailable"
                                                 : "Save handover";
    // The task conditions also cover the unavailable form, which does not load tasks when it opens
    // and so is not held back by them.
    const bool saveOff = pending_ || isStale || f.taskLoading || !f.taskError.empty();
    auto save = [&](Context& k) {
      Context s = saveOff ? k.Disabled() : k;
      return Below(s, 8,
                   [&](Context& b) { return components::PrimaryButton(b, th, submitBtn_, label); });
    };
    auto cancel = [&](Context& k) {
      Context s = pending_ ? k.Disabled() : k;
      return components::SecondaryButton(s, th, cancelBtn_, "Cancel");
    };
    return Column(c, std::initializer_list<FlexChild>{gui::Rigid(save), gui::Rigid(cancel)});
  };
  // Item 0 is the heading, 1 the notes, 2 to n + 1 the tasks, then task state, warning and
  // buttons. With two tasks these last three are items 4, 5 and 6.
  return list_.Layout(ctx, n + 5, [&](Context& e, int i) -> Dimensions {
    if (i == 0) return paragraph(e, th, heading, true);
    if (i == 1) {
      // Notes and ticks are locked during a save because the request already holds its own copies;
      // later edits would not be sent.
      Context k = pending_ ? e.Disabled() : e;
      return Below(k, 12, [&](Context& b) { return f.notes.Layout(b, th); });
    }
    if (i >= 2 && i < n + 2) {
      const connect::DutyTask& t = f.tasks[std::size_t(i - 2)];
      Context k = pending_ ? e.Disabled() : e;
      // apply creates one box for each listed task, so the lookup finds the box whose tick submit
      // will read.
      return f.selected[t.ID].Layout(k, th, t.Title, pal.TextPrimary);
    }
    if (i == n + 2) return unavailable ? Nothing(e) : handoverState(e);
    if (i == n + 3) return warning(e);
    return buttons(e);
  });
}

Dimensions Panel::Banner(Context& ctx, const Theme& th) { return banner(ctx, th, false); }

Dimensions Panel::CompactBanner(Context& ctx, const Theme& th) { return banner(ctx, th, true); }

bool Panel::ShowsBanner() const {
  return authenticated() && !notice_.empty() && !shared_->closed.load();
}

// Ticks as Layout does, so the roster and the notice keep up while only the banner is drawn.
Dimensions Panel::banner(Context& ctx, const Theme& th, bool compact) {
  Tick(ctx);
  if (!ShowsBanner()) return Dimensions{};
  const std::string_view message = notice_;
  // Only the notice is cleared. lastOwn_ stays, which is what keeps the same duties from raising
  // it again on the next tick.
  if (noticeBtn_.Clicked(ctx)) {
    // Drawn this frame still, gone from the next.
    notice_ = {};
    if (OnOpen) OnOpen();
  }
  if (compact) {
    // The title alone, the message for screen readers and the button.
    auto content = [&](Context& c) {
      auto title = [&](Context& l) {
        gui::TextStyle st =
            components::KitStyle(th, th.TextSize * 14 / 16, components::kWeightSemibold,
                                 components::ToneForeground(th, components::ToneInfo));
        st.MaxLines = 1;
        return components::KitLabel(l, th, st, "Your duties");
      };
      auto action = [&](Context& b) {
        return components::SmallButton(b, th, noticeBtn_, "View duties");
      };
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(c, {gui::Flexed(1, title), gui::Rigid(gui::Spacer{12, 0}), gui::Rigid(action)});
    };
    gui::Semantics(*ctx.Ops, gui::Role::kNone, message);
    return components::ToneSurface(ctx, th, components::ToneInfo, content);
  }
  auto action = [&](Context& c) {
    return components::SecondaryButton(c, th, noticeBtn_, "View duties");
  };
  // Set in from the window's edges as the screens below are.
  return gui::Inset{12, 24, 0, 24}.Layout(ctx, [&](Context& c) {
    return components::StatusBanner(c, th, components::ToneInfo, "Your duties", message,
                                    WidgetRef(action));
  });
}

// ---- The screen over the modules ----------------------------------------------

std::shared_ptr<Panel> NewPanel(std::shared_ptr<auth::Module> accounts,
                                std::shared_ptr<connect::Module> link, gui::Frame& frame) {
  // Either module may be null. Its callbacks then stay unset and the panel's defaults apply: no
  // identity means signed out, and no connection module means online.
  PanelOptions o;
  if (accounts) {
    if (std::shared_ptr<auth::AuthState> state = accounts->State()) {
      // The callbacks hold the state and the modules by shared pointer, so these live as long as
      // the panel or a request guard may ask them.
      o.Identity = [state] { return state->SessionIdentity(); };
      // The same rule as SessionIdentity, read in place.
      o.IsIdentity = [state](const auth::SessionIdentity& id) {
        bool same = false;
        state->Read([&](const auth::AuthState::Fields& f) {
          // While signed out, only the fully empty identity matches, which is what lets the
          // panel's empty scope count as current.
          if (!f.authenticated || !f.user || !f.store) {
            same = id.UserID.empty() && id.StoreID.empty() && id.Token.empty();
          } else {
            same =
                f.user->ID == id.UserID && f.store->ID == id.StoreID && f.sessionToken == id.Token;
          }
        });
        return same;
      };
    }
    o.Client = [accounts]() -> std::shared_ptr<connect::DutyAPI> {
      std::shared_ptr<auth::Service> svc = accounts->Service();
      if (!svc) return nullptr;
      std::shared_ptr<connect::APIClient> api = svc->Client();
      if (!api) return nullptr;
      // The roster client holds the API client by reference: keep it alive.
      struct Held {
        // Declared first so that it is destroyed last, after the roster client that refers to it.
        std::shared_ptr<connect::APIClient> api;
        connect::DutyRosterClient roster;
      };
      auto held = std::make_shared<Held>(Held{api, connect::DutyRosterClient(*api)});
      // The aliasing constructor hands out a pointer to the roster client that shares ownership of
      // the whole Held, so a running request keeps both alive.
      return std::shared_ptr<connect::DutyAPI>(held, &held->roster);
    };
  }
  if (link) {
    o.Online = [link] {
      std::shared_ptr<connect::Reachability> r = link->Reachability();
      // A module without a reachability object counts as online, in line with isOnline().
      return !r || r->Online();
    };
  }
  return std::make_shared<Panel>(frame, std::move(o));
}

}  // namespace viza::ui::duties

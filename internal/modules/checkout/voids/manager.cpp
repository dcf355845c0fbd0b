/*
 * Holds the core that void requests, sends and polls build on: sorting cloud refusals, adapting
 * the cloud client, the task's life cycle, restore, the sync pass, queries and record writes.
 * Start loads the table before it subscribes and launches the task; later events update records or
 * just wake that task, which runs SyncOnce. If the load fails, each pass tries it again, and
 * CanVoid answers false until one succeeds. Changes are made in the table under mu_, then saved
 * and announced after the lock is released. Callers get clones or a read-only listing, never a
 * pointer into the table.
 */
#include "internal/modules/checkout/voids/manager.h"

#include <algorithm>
#include <chrono>

#include "internal/base/strings.h"
#include "internal/base/writer.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/api_error.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/connect/topics.h"
#include "internal/modules/connect/ws_client.h"

namespace viza::checkout::voids {
namespace {

constexpr auto kSyncInterval = std::chrono::seconds(30);
// Bounds the live shift lookup inside a policy check; when it fails, the remembered shift start is
// used instead.
constexpr auto kShiftLookupDeadline = std::chrono::seconds(5);
// Writing an attempt whose post was cut: as long as the store may be busy.
constexpr auto kAttemptSaveDeadline = std::chrono::seconds(5);

// One final refusal: the code matched exactly, the shared error that callers compare by address,
// and the text kept in a record. The views point at static text, so they stay valid for the life
// of the program.
struct Refusal {
  std::string_view code;
  const base::Sentinel* err;
  std::string_view sentence;
};

const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> table = {
      {"already_cancelled", &kAlreadyCancelled, "The order was already cancelled."},
      {"void_in_progress", &kVoidInProgress, "Another void is already open for this order."},
      {"marketplace_use_reject", &kMarketplaceUseReject,
       "Marketplace orders are rejected from Incoming orders."},
      {"pos_pay_bound", &kPosPayBound, "This sale was paid in the app."},
      {"refund_exists", &kRefundExists, kRefundExists.text},
  };
  return table;
}

}  // namespace

// The null answer doubles as a test: finalAPIError treats a 409 as final only when its code is
// found here. "pos_pay_bound" gives &kPosPayBound, while an unlisted code gives nullptr.
const base::Sentinel* refusalSentinel(std::string_view code) {
  for (const auto& r : refusals()) {
    if (r.code == code) return r.err;
  }
  return nullptr;
}

// The wording can differ from the sentinel's own text, so the two are not interchangeable. An
// empty result means the code is not in the table.
std::string refusalSentence(std::string_view code) {
  for (const auto& r : refusals()) {
    if (r.code == code) return std::string(r.sentence);
  }
  return "";
}

base::Error refusalError(const connect::APIError& e) {
  if (const base::Sentinel* s = refusalSentinel(e.Code())) return base::Error(*s);
  return base::Error(e.Error());
}

// A 400 is final whatever its code. A 409 carrying "void_in_progress" is final, a 409 with an
// unlisted code is not, and neither is a 500 or an error that holds no API answer at all.
const connect::APIError* finalAPIError(const base::Error& err) {
  const connect::APIError* e = connect::AsAPIError(err);
  if (e == nullptr) return nullptr;
  if (e->StatusCode == 400) return e;
  if (e->StatusCode == 409 && refusalSentinel(e->Code()) != nullptr) return e;
  return nullptr;
}

// Kept apart from finalAPIError: no status matches both, so a caller can test them in either
// order.
const connect::APIError* strandedVoidError(const base::Error& err) {
  const connect::APIError* e = connect::AsAPIError(err);
  if (e != nullptr && (e->StatusCode == 404 || e->StatusCode == 410)) return e;
  return nullptr;
}

namespace {

// Implements both interfaces on one object, so the same client serves ordinary posts and those
// that need the device's proof. Bodies and answers pass through as raw JSON text; parsing is left
// to the callers.
class clientAPI final : public VoidAPI, public deviceProvenPoster {
 public:
  explicit clientAPI(connect::APIClient& c) : client_(c) {}
  base::Status Get(const base::Context& ctx, std::string_view path, std::string* raw) override {
    return client_.Get(ctx, path, connect::JSONTarget::Raw(raw));
  }
  base::Status Post(const base::Context& ctx, std::string_view path, std::string_view body,
                    std::string* raw) override {
    return client_.Post(ctx, path, connect::JSONBody::Raw(std::string(body)),
                        connect::JSONTarget::Raw(raw));
  }
  base::Status PostWithDeviceProof(const base::Context& ctx, std::string_view path,
                                   std::string_view body, std::string* raw) override {
    return client_.PostWithDeviceProof(ctx, path, connect::JSONBody::Raw(std::string(body)),
                                       connect::JSONTarget::Raw(raw));
  }

 private:
  connect::APIClient& client_;
};

}  // namespace

std::unique_ptr<VoidAPI> ClientVoidAPI(connect::APIClient& client) {
  return std::make_unique<clientAPI>(client);
}

VoidSlipPrinter SpoolerSlipPrinter(print::ReceiptSpooler& spooler) {
  // Captured by reference: the spooler must outlive every copy of the returned function.
  return [&spooler](const base::Context& ctx, const print::ReceiptSubmitRequest& req) {
    return spooler.Submit(ctx, req);
  };
}

// A key for the constructor, which has to be public for make_shared. The type is complete only in
// this file, so other code cannot build one and must go through NewVoidManager, which guarantees
// the shared ownership that weak_from_this relies on.
struct VoidManager::Private {};

std::shared_ptr<VoidManager> NewVoidManager(VoidDeps deps, store::Store* db, events::Bus* bus,
                                            std::optional<base::Logger> logger,
                                            VoidManagerOptions opts) {
  return std::make_shared<VoidManager>(VoidManager::Private{}, std::move(deps), db, bus,
                                       std::move(logger), opts);
}

VoidManager::VoidManager(Private, VoidDeps deps, store::Store* db, events::Bus* bus,
                         std::optional<base::Logger> logger, VoidManagerOptions opts)
    : deps_(std::move(deps)),
      repo_(db),
      bus_(bus),
      logger_(logger ? *logger : base::DefaultLogger()),
      clock_(opts.Clock != nullptr ? opts.Clock : &base::DefaultClock()) {}

// The task captures a bare this, so the members may not go away before Stop has waited for it.
VoidManager::~VoidManager() { Stop(); }

base::Time VoidManager::now() const { return clock_->Now(); }

// Calling an empty std::function throws, so these four wrappers test for an absent dependency
// first. They run foreign code and must be called without mu_.
VoidActor VoidManager::actor() { return deps_.Actor ? deps_.Actor() : VoidActor{}; }
std::string VoidManager::storeID() { return deps_.StoreID ? deps_.StoreID() : std::string(); }
VoidAPI* VoidManager::api() { return deps_.API ? deps_.API() : nullptr; }
bool VoidManager::offline() { return deps_.Offline ? deps_.Offline() : false; }

// Publishes under the background context, so a change made as the caller's context ends is still
// announced.
void VoidManager::changed() {
  if (bus_ == nullptr) return;
  // A full queue is logged and counted by the bus; the screens catch up on the next change.
  if (auto st = bus_->Publish(base::Background(), kTopicVoidsChanged); !st.ok()) {
    logger_.Debug("publish voids changed", {{"error", st.error()}});
  }
}

// Folds "no dependency" and "empty id" into one absent value, so callers have a single case to
// test.
std::optional<std::string> VoidManager::deviceID() {
  if (!deps_.DeviceID) return std::nullopt;
  std::string id = deps_.DeviceID();
  if (id.empty()) return std::nullopt;
  return id;
}

// ---------------------------------------------------------------------------
// Lifecycle

void VoidManager::Start(const base::Context& ctx) {
  // Runs before subscribe so that the first events meet the loaded records. A failure does not
  // stop the start.
  if (auto st = Restore(ctx); !st.ok()) {
    logger_.Warn("restore order voids", {{"error", st.error()}});
  }
  std::lock_guard life(lifeMu_);
  auto child = base::WithCancel(ctx);
  // Stored before the task starts, under lifeMu_, so a Stop from another thread finds either
  // nothing to end or a task it can cancel.
  cancel_ = child.cancel;
  subscribe();
  wg_.Go("void-manager", [this, c = child.ctx] { loop(c); });
  // Asks for a first pass now instead of after a full interval.
  Kick();
}

void VoidManager::subscribe() {
  if (bus_ == nullptr) return;
  // A strong pointer here would let the bus keep the manager alive through its own subscriptions,
  // and the destructor that removes them would never run.
  std::weak_ptr<VoidManager> weak = weak_from_this();
  // Each handler keeps the manager alive for as long as it runs.
  unsubs_.push_back(bus_->Subscribe(connect::kTopicVoidUpdated,
                                    [weak](const base::Context&, const std::string& raw) {
                                      if (auto m = weak.lock()) m->onVoidUpdated(raw);
                                      return base::Status();
                                    }));
  unsubs_.push_back(bus_->Subscribe(connect::kTopicConnectionChanged,
                                    [weak](const base::Context&, const std::string& state) {
                                      // Only the change to connected matters. The reachability
                                      // handler below ends in the same onReconnect; if both fire,
                                      // the second just clears the streaks again and adds a
                                      // wake-up.
                                      if (state != "connected") return base::Status();
                                      if (auto m = weak.lock()) m->onReconnect();
                                      return base::Status();
                                    }));
  unsubs_.push_back(bus_->Subscribe(connect::kTopicReachabilityChanged,
                                    [weak](const base::Context&, const std::string& state) {
                                      if (state != "reachable") return base::Status();
                                      if (auto m = weak.lock()) m->onReconnect();
                                      return base::Status();
                                    }));
  // A plain wake-up: unlike a reconnect, it leaves the streaks and the forced poll flag as they
  // are.
  unsubs_.push_back(bus_->Subscribe(kTopicOfflineOrdersChanged, [weak](const base::Context&) {
    if (auto m = weak.lock()) m->Kick();
    return base::Status();
  }));
}

void VoidManager::loop(const base::Context& ctx) {
  // Slips still owed from an earlier run are tried at once, before the first tick or wake-up.
  retrySlips(ctx);
  base::RunTicker(ctx, kSyncInterval, &kick_, [&] { SyncOnce(ctx); });
}

void VoidManager::Stop() {
  std::vector<events::Unsubscribe> unsubs;
  std::optional<base::CancelFunc> cancel;
  {
    // The handles are taken out under the lock and used outside it, so a second Stop finds none
    // and does not unsubscribe twice.
    std::lock_guard life(lifeMu_);
    unsubs.swap(unsubs_);
    cancel.swap(cancel_);
  }
  // Unsubscribing comes first, so that no new events arrive while the task winds down. The wait at
  // the end means the task itself must never call Stop.
  for (auto& u : unsubs) u();
  if (cancel) (*cancel)();
  wg_.Wait();
}

void VoidManager::Kick() { kick_.Notify(); }

void VoidManager::SyncOnce(const base::Context& ctx) {
  std::lock_guard sync(syncMu_);
  bool restored = false;
  {
    std::lock_guard lock(mu_);
    restored = restored_;
  }
  if (!restored) {
    if (auto st = Restore(ctx); !st.ok())
      logger_.Warn("restore order voids", {{"error", st.error()}});
  }
  // Slips are retried even while offline or with nobody signed in; the steps after the next line
  // need the cloud and a staff member.
  retrySlips(ctx);
  if (offline() || api() == nullptr || !actor().signedIn()) return;
  sendQueued(ctx);
  sendOwedReturns(ctx);
  poll(ctx);
}

base::Status VoidManager::Restore(const base::Context& ctx) {
  // A failed load returns here with restored_ still false, which is what makes the next pass try
  // again.
  BASE_ASSIGN_OR_RETURN(auto loaded, repo_.loadAll(ctx, now()));
  const size_t count = loaded.size();
  std::vector<VoidRecord> requeued;
  std::vector<voidFold> folds;
  {
    std::lock_guard lock(mu_);
    for (auto& r : loaded) {
      // Puts such a record back in the send queue before it enters the table. Its new state is
      // saved further down, once mu_ is free.
      if (r.lostOffline()) {
        r.Phase = kPhaseQueuedOffline;
        r.Status.clear();
        r.Error = "Brisko refused this void earlier.";
        requeued.push_back(r.clone());
      }
      // A retried restore keeps what the manager already holds.
      records_.tryPut(std::move(r));
    }
    restored_ = true;
    // The keys are copied because folding can change the table while this loop runs. For the same
    // reason each key is looked up again, and one that is no longer there is skipped.
    std::vector<std::string> keys;
    keys.reserve(records_.size());
    for (const auto& [k, _] : records_) keys.push_back(k);
    for (const auto& key : keys) {
      const VoidRecord* found = records_.find(key);
      if (found == nullptr || found->VoidID.empty()) continue;
      const std::string voidID = found->VoidID;
      auto idx = byVoid_.find(voidID);
      if (idx != byVoid_.end() && idx->second != key) {
        const std::string otherKey = idx->second;
        const VoidRecord* other = records_.find(otherKey);
        // A blank field proves nothing: "A17" against "" does not differ, "A17" against "B02"
        // does. One such difference in kind, order or client reference is enough to treat the
        // records as two voids.
        auto differ = [](const std::string& a, const std::string& b) {
          return !a.empty() && !b.empty() && a != b;
        };
        if (other != nullptr &&
            (differ(other->Kind, found->Kind) || differ(other->OrderID, found->OrderID) ||
             differ(other->ClientRef, found->ClientRef))) {
          // The same void id on two sales: a cloud that numbered its voids
          // again. Two voids; the id leads to the newer.
          if (found->CreatedAt > other->CreatedAt) byVoid_[voidID] = key;
          // Skips the assignment at the end of the loop, which would give the id to the record met
          // last even if it is older. With equal times the one already indexed keeps the id.
          continue;
        }
        if (other != nullptr && (isAdopted(key) || isAdopted(otherKey))) {
          // The adopted one goes; with both adopted, the one met now.
          VoidRecord& rec = *records_.edit(key);
          VoidRecord& other = *records_.edit(otherKey);
          // The first argument of foldLocked is the record that stays. With key "adopted-v9" and
          // otherKey "c1", c1 stays; with the two swapped, the else branch keeps c1 as well.
          if (isAdopted(key)) {
            folds.push_back(foldLocked(other, rec));
          } else {
            folds.push_back(foldLocked(rec, other));
          }
          continue;
        }
      }
      // Reached when the id is new, when it already leads to this key, when the indexed record is
      // gone, or when two records that were not adopted agree. In that last case the later key
      // takes the index entry.
      byVoid_[voidID] = key;
    }
    forcePoll_ = true;
  }
  // Saving waits until here because persist locks mu_ itself, and the mutex is not recursive. It
  // also rereads the table, so if a retried restore kept a record already held, that version is
  // the one written.
  for (auto& r : requeued) persist(ctx, std::move(r));
  if (!requeued.empty()) {
    logger_.Warn("re-queued offline voids Brisko never recorded", {{"count", requeued.size()}});
  }
  for (const auto& f : folds) finishFold(ctx, f);
  if (count > 0) logger_.Info("restored order voids", {{"count", count}});
  return {};
}

void VoidManager::onVoidUpdated(const std::string& raw) {
  auto w = parseVoidEnvelope(raw);
  if (!w.ok()) {
    // An envelope that does not parse is logged and changes no record.
    logger_.Warn("parse void.updated", {{"error", w.error()}});
    return;
  }
  ApplyWire(false, *w);
}

void VoidManager::onReconnect() {
  {
    std::lock_guard lock(mu_);
    // Set before the wake-up so that the pass it triggers sees the flag. Failures counted while
    // the link was down say nothing about the new connection, so both streaks start again from
    // zero.
    forcePoll_ = true;
    retryStreak_.clear();
    goneStreak_.clear();
  }
  Kick();
}

bool VoidManager::forcePollForTesting() {
  std::lock_guard lock(mu_);
  return forcePoll_;
}

void VoidManager::setStreaksForTesting(std::string_view crid, int retry, int gone) {
  std::lock_guard lock(mu_);
  retryStreak_[std::string(crid)] = retry;
  goneStreak_[std::string(crid)] = gone;
}

size_t VoidManager::streaksForTesting() {
  std::lock_guard lock(mu_);
  return retryStreak_.size() + goneStreak_.size();
}

// ---------------------------------------------------------------------------
// Queries

SharedRecords VoidManager::Records() {
  // Both are read before mu_ is taken, because dependencies may block or take locks of their own.
  const std::string store = storeID();
  const VoidActor who = actor();
  std::lock_guard lock(mu_);
  using shown = voidTable::shown;
  // The filter answers alike for an unchanged record while the store and
  // the staff member stay the same.
  const bool sameShow = listed_.made && listed_.store == store && listed_.who == who;
  SharedRecords out = records_.listed(
      [&](const VoidRecord& r) {
        if (r.Phase == kPhaseDismissed) return shown::hidden;
        // A blank store on either side hides nothing. With store "S1" selected, a record of "S2"
        // is hidden and one without a store is shown; with no store selected, the records of every
        // store pass this test.
        if (!store.empty() && !r.StoreID.empty() && r.StoreID != store) return shown::hidden;
        return r.waitsForRequester(who) ? shown::held : shown::plain;
      },
      sameShow);
  listed_.made = true;
  listed_.store = store;
  listed_.who = who;
  return out;
}

std::optional<VoidRecord> VoidManager::Record(std::string_view crid) {
  std::lock_guard lock(mu_);
  const VoidRecord* r = records_.find(crid);
  if (r == nullptr) return std::nullopt;
  // Cloned while mu_ is still held: once it is released, another thread may change or erase the
  // record behind the pointer.
  return r->clone();
}

const VoidRecord* VoidManager::latestForSaleLocked(std::string_view orderID,
                                                   std::string_view orderNumber,
                                                   std::string_view offlineKey) {
  return records_.latestForSale(orderID, orderNumber, offlineKey);
}

std::optional<VoidRecord> VoidManager::ForOrder(std::string_view orderID,
                                                std::string_view orderNumber) {
  std::lock_guard lock(mu_);
  const VoidRecord* r = latestForSaleLocked(orderID, orderNumber, "");
  if (r == nullptr) return std::nullopt;
  return r->clone();
}

bool VoidManager::CanVoid(std::string_view orderID, std::string_view orderNumber,
                          std::string_view offlineKey) {
  std::lock_guard lock(mu_);
  if (!restored_) return false;
  const VoidRecord* r = latestForSaleLocked(orderID, orderNumber, offlineKey);
  // Only the latest record of the sale decides, so an older one cannot block a new void. The
  // answer is a snapshot and may be out of date as soon as the lock is gone.
  return r == nullptr || !r->blocksNewVoid();
}

std::optional<VoidRecord> VoidManager::TabVoid(std::string_view tabID) {
  std::lock_guard lock(mu_);
  // Picks the newest record that is not dismissed. If the 10:05 void was dismissed and one from
  // 10:00 was not, the 10:00 one is returned. On equal times the first one met stays.
  const VoidRecord* best = nullptr;
  for (const VoidRecord* r : records_.forTab(tabID)) {
    if (r->Phase == kPhaseDismissed) continue;
    if (best == nullptr || r->CreatedAt > best->CreatedAt) best = r;
  }
  if (best == nullptr) return std::nullopt;
  return best->clone();
}

bool VoidManager::TabPending(std::string_view tabID) {
  // Goes through TabVoid without locking here, since TabVoid takes mu_ itself.
  auto r = TabVoid(tabID);
  return r && r->TabPending();
}

bool VoidManager::HasOpen() {
  std::lock_guard lock(mu_);
  return records_.anyOpen();
}

VoidPolicyResult VoidManager::EvaluatePolicy(const base::Context& ctx, const VoidTarget& target) {
  // Not strict: an unknown shift start is not reported to the policy as unknown.
  return evaluate(ctx, false, target);
}

VoidPolicyResult VoidManager::evaluate(const base::Context& ctx, bool strict,
                                       const VoidTarget& target) {
  VoidActor who = actor();
  auto shift = shiftOpenedAt(ctx, who);
  VoidPolicyInput in;
  in.Target = target;
  in.ActorID = who.ID;
  in.ActorEmail = who.Email;
  in.ActorRole = who.Role;
  // An unknown start and "no shift open" both arrive as the zero time. ShiftUnknown tells them
  // apart, but only in strict mode.
  in.ShiftOpenedAt = shift.value_or(kZeroTime);
  in.ShiftUnknown = strict && !shift;
  in.StationSent = deps_.StationSent ? deps_.StationSent(ctx, target) : false;
  in.Now = now();
  return EvaluateVoidPolicy(in);
}

std::optional<base::Time> VoidManager::shiftOpenedAt(const base::Context& ctx,
                                                     const VoidActor& who) {
  // Sources are tried in order: the live lookup, the value in memory, the saved setting. An empty
  // result means the start is unknown; the zero time means it is known that no shift is open. The
  // key comes from the actor, so one person's shift is not used for another.
  const std::string key = who.key();
  if (deps_.ShiftOpenedAt && !offline() && who.signedIn()) {
    auto bounded = base::WithTimeout(ctx, kShiftLookupDeadline);
    auto live = deps_.ShiftOpenedAt(bounded.ctx);
    bounded.cancel();
    if (live.ok()) {
      {
        std::lock_guard lock(mu_);
        shifts_[key] = shiftMemo{*live};
      }
      base::JSONWriter w;
      w.BeginObject().Key("opened_at").String(targetTime(*live)).EndObject();
      if (auto text = w.Finish(); text.ok()) {
        // The remembered start only helps offline; a failed write costs nothing now.
        if (auto st = repo_.setSetting(ctx, shiftSettingsKey(who), *text); !st.ok()) {
          logger_.Debug("remember shift start", {{"error", st.error()}});
        }
      }
      return *live;
    }
  }
  {
    std::lock_guard lock(mu_);
    auto it = shifts_.find(key);
    if (it != shifts_.end()) return it->second.OpenedAt;
  }
  auto row = repo_.getSetting(ctx, shiftSettingsKey(who));
  if (!row) return std::nullopt;
  auto parsed = base::ParseJSONValue(*row);
  if (!parsed.ok() || !parsed->IsObject()) return std::nullopt;
  const base::JSONValue* at = parsed->Find("opened_at");
  base::Time opened = kZeroTime;
  if (at != nullptr && !at->IsNull()) {
    if (!at->IsString()) return std::nullopt;
    // This text is the zero time, so it is taken as "no shift open" without parsing. A missing or
    // null opened_at means the same. Any other value that is not a valid time makes the start
    // unknown, not absent.
    if (at->Text() != "0001-01-01T00:00:00Z") {
      auto t = base::ParseRFC3339(at->Text());
      if (!t.ok()) return std::nullopt;
      opened = *t;
    }
  }
  {
    std::lock_guard lock(mu_);
    // Kept in memory so that the next lookup without a live answer need not read the database.
    shifts_[key] = shiftMemo{opened};
  }
  return opened;
}

// ---------------------------------------------------------------------------
// Shared record operations

bool VoidManager::claim(std::string_view crid) {
  std::lock_guard lock(mu_);
  // True only for the first caller to claim the id. That caller must release it; one that got
  // false must not, or it would free the other's claim.
  return inflight_.insert(std::string(crid)).second;
}

void VoidManager::release(std::string_view crid) {
  std::lock_guard lock(mu_);
  // Looked up first because erasing by string_view is not available on a std::set before C++23.
  // Releasing an id that nobody holds does nothing.
  auto it = inflight_.find(crid);
  if (it != inflight_.end()) inflight_.erase(it);
}

std::vector<VoidRecord> VoidManager::withPhase(const std::vector<std::string_view>& phases) {
  std::vector<VoidRecord> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, r] : records_) {
      if (std::find(phases.begin(), phases.end(), r.Phase) != phases.end()) {
        out.push_back(r.clone());
      }
    }
  }
  // Oldest first, sorted on the clones after the lock is released. Records with equal times come
  // in no fixed order.
  std::sort(out.begin(), out.end(),
            [](const VoidRecord& a, const VoidRecord& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

void VoidManager::drop(const base::Context& ctx, std::string_view crid) {
  {
    std::lock_guard lock(mu_);
    if (const VoidRecord* r = records_.find(crid)) {
      if (!r->VoidID.empty()) {
        auto idx = byVoid_.find(r->VoidID);
        // Two records can share a void id, so the index entry goes only if it leads to the record
        // being dropped.
        if (idx != byVoid_.end() && idx->second == crid) byVoid_.erase(idx);
      }
      records_.erase(crid);
    }
  }
  // If this fails, the record is gone from memory but its row remains, and a later restore can
  // load it again.
  if (auto st = repo_.remove(ctx, crid); !st.ok()) {
    logger_.Warn("drop refused void", {{"error", st.error()}});
  }
  changed();
}

void VoidManager::persist(const base::Context& ctx, VoidRecord copy) {
  // Held across both the reread and the save, so an older state cannot overwrite a newer one. If
  // two threads raise Attempts to 1 and then 2, whichever saves last reads the table again and
  // writes 2. The passed copy is used only when the table has no such record.
  std::lock_guard saving(persistMu_);
  {
    std::lock_guard lock(mu_);
    if (const VoidRecord* r = records_.find(copy.ClientRequestID)) copy = r->clone();
  }
  if (auto st = repo_.save(ctx, copy); !st.ok()) {
    logger_.Warn("persist void",
                 {{"client_request_id", copy.ClientRequestID}, {"error", st.error()}});
  }
}

void VoidManager::markAttempt(const base::Context& ctx, std::string_view crid) {
  std::optional<VoidRecord> copy;
  {
    std::lock_guard lock(mu_);
    VoidRecord* r = records_.edit(crid);
    // The record may have been dropped in the meantime; then there is nothing to count, save or
    // announce.
    if (r == nullptr) return;
    r->Attempts++;
    r->UpdatedAt = now();
    copy = r->clone();
  }
  if (ctx.Done()) {
    // A post cut at its deadline still counts, and its record must say so
    // after a restart: the ended context could not write it.
    base::CancelContext own = base::WithTimeout(base::Background(), kAttemptSaveDeadline);
    persist(own.ctx, std::move(*copy));
  } else {
    persist(ctx, std::move(*copy));
  }
  changed();
}

void VoidManager::trackVoid(const VoidRecord& r) {
  analytics::Facade root = deps_.AnalyticsRoot ? deps_.AnalyticsRoot() : analytics::Facade();
  if (!root) return;
  // The event is credited to the actor captured with the target, so it is skipped when that actor
  // belongs to a different store than the record.
  if (r.StoreID != r.Target.AnalyticsActor.StoreID) return;
  // A sale captured offline may have no order id yet; its offline key then stands in.
  analytics::Properties props = {{"store_id", r.StoreID},
                                 {"order_id", r.OrderID.empty() ? r.OfflineKey : r.OrderID}};
  // The request id is the once-key, so repeated calls for one void carry the same key.
  root.TrackAttributedOnce(r.Target.AnalyticsActor, "order_voided", r.ClientRequestID, props);
}

}  // namespace viza::checkout::voids

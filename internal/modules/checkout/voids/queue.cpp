// The send queue: queued voids posted again with backoff, refusals turned
// into sentences, sales captured offline resolved, and the poll of the voids
// that may still change.
#include <algorithm>
#include <set>

#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/modules/checkout/voids/manager.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/api_error.h"

namespace viza::checkout::voids {
namespace {

// Counted from UpdatedAt, which holdRefusedOffline stamps again, so each refusal starts a new wait
// of ten minutes.
constexpr auto kRefusedHold = std::chrono::seconds(600);
constexpr auto kFirstRetry = std::chrono::seconds(30);
constexpr auto kLongestRetry = std::chrono::seconds(600);
constexpr int kNotFoundLimit = 3;
constexpr std::string_view kStrandedSentence =
    "Brisko cannot find this sale in the store it was rung up in.";

}  // namespace

// A known refusal code gets its own sentence. With none for the code, the server's own text is
// used, trimmed: "  Order is locked.  " becomes "Order is locked."
std::string plainRefusal(const connect::APIError& e) {
  std::string s = refusalSentence(e.Code());
  if (!s.empty()) return s;
  return std::string(base::TrimASCIISpace(e.Error()));
}

// Takes n as failures in a row. No failure means no wait, one means 30 seconds, and each further
// one doubles it: five give 480, six would give 960 and are cut to 600. The loop stops once the
// limit is reached, however large n is.
std::chrono::seconds offlineRetryDelay(int n) {
  if (n <= 0) return std::chrono::seconds(0);
  std::chrono::seconds d = kFirstRetry;
  while (n > 1 && d < kLongestRetry) {
    d *= 2;
    --n;
  }
  return std::min(d, std::chrono::seconds(kLongestRetry));
}

// A refused offline void keeps the phase of a waiting one, so its error text is what tells the two
// apart.
bool offlineRefused(const VoidRecord& r) {
  return r.Phase == kPhaseQueuedOffline && !r.Error.empty();
}

// Takes mu_ itself. A void with no entry counts as zero failures, which offlineRetryDelay turns
// into no wait.
int VoidManager::streak(std::string_view crid) {
  std::lock_guard lock(mu_);
  auto it = retryStreak_.find(crid);
  return it == retryStreak_.end() ? 0 : it->second;
}

void VoidManager::resetStreak(std::string_view crid) {
  std::lock_guard lock(mu_);
  if (auto it = retryStreak_.find(crid); it != retryStreak_.end()) retryStreak_.erase(it);
  if (auto it = goneStreak_.find(crid); it != goneStreak_.end()) goneStreak_.erase(it);
}

// The signed-in actor and the clock are read once, so the whole pass judges its records by the
// same person and the same moment.
void VoidManager::sendQueued(const base::Context& ctx) {
  const VoidActor who = actor();
  const base::Time at = now();
  for (const auto& r : withPhase({kPhaseSending, kPhaseQueuedRequest, kPhaseQueuedOffline})) {
    if (ctx.Done()) return;
    // Tested before the backoff: a refusal adds nothing to the retry streak, so by the streak
    // alone a refused void could be due again at once.
    if (offlineRefused(r)) {
      if (at - r.UpdatedAt < kRefusedHold) continue;
    } else if (r.Phase == kPhaseQueuedOffline &&
               at - r.UpdatedAt < offlineRetryDelay(streak(r.ClientRequestID))) {
      continue;
    }
    sendOne(ctx, r, who);
  }
}

void VoidManager::sendOne(const base::Context& ctx, const VoidRecord& copy, const VoidActor& who) {
  const std::string crid = copy.ClientRequestID;
  // One sender at a time per void. A record whose post is still in flight is skipped here, and the
  // releaser gives the claim back on every return below.
  if (!claim(crid)) return;
  struct releaser {
    VoidManager* m;
    std::string crid;
    ~releaser() { m->release(crid); }
  } held{this, crid};

  const bool offlineVoid = copy.Phase == kPhaseQueuedOffline;
  // A queued request goes out only while its requester is signed in; for others it stays as it
  // was, with no attempt counted. Offline voids skip this check.
  if (!offlineVoid && !copy.isRequester(who.ID, who.Email, who.Name, who.Role)) return;

  VoidRecord rec = copy.clone();
  // The void of a sale captured offline has no order id until that sale is synced. Once the id is
  // written to the stored record, the record is read again, because the local clone still lacks
  // it.
  if (rec.Kind == kKindOrder && rec.OrderID.empty()) {
    if (!resolveOfflineSale(ctx, crid, rec.OfflineKey)) return;
    auto fresh = Record(crid);
    if (!fresh) return;
    rec = std::move(*fresh);
  }

  auto answer = rec.Kind == kKindTab ? postTabVoid(ctx, rec) : postOrderVoid(ctx, rec, offlineVoid);
  if (answer.ok()) {
    resetStreak(crid);
    bindWire(crid, *answer);
    return;
  }
  const base::Error& err = answer.error();
  // Leaves before the streaks and markAttempt, so a till without device proof uses up no attempts
  // and earns no delay.
  if (base::Is(err, connect::kDeviceProofUnavailable)) return;

  if (offlineVoid) {
    // Counts not-found answers in a row. The first two go on to the general handling below; the
    // third strands the void and returns.
    if (strandedVoidError(err) != nullptr) {
      int gone = 0;
      {
        std::lock_guard lock(mu_);
        gone = ++goneStreak_[crid];
      }
      if (gone >= kNotFoundLimit) {
        logger_.Warn("offline void answered not found",
                     {{"order", rec.OrderNumber}, {"error", err}});
        strand(ctx, crid, kStrandedSentence);
        return;
      }
    } else {
      // Any other kind of error breaks the run: 404, 500, 404, 404 ends at two, so the void is not
      // stranded.
      std::lock_guard lock(mu_);
      if (auto it = goneStreak_.find(crid); it != goneStreak_.end()) goneStreak_.erase(it);
    }
  }
  // A final answer ends a queued request as failed, while an offline void stays queued and is
  // tried again after its hold.
  if (const connect::APIError* e = finalAPIError(err)) {
    if (offlineVoid) {
      holdRefusedOffline(ctx, crid, plainRefusal(*e));
    } else {
      failQueued(ctx, crid, plainRefusal(*e));
    }
    return;
  }
  // Only offline voids back off; a queued request may be posted again on the very next pass.
  if (offlineVoid) {
    int n = 0;
    {
      std::lock_guard lock(mu_);
      n = ++retryStreak_[crid];
    }
    logger_.Warn("offline void not sent; backing off",
                 {{"order", rec.OrderNumber}, {"retry_in", offlineRetryDelay(n)}, {"error", err}});
  }
  markAttempt(ctx, crid);
}

// Moving to the stranded phase takes the void out of the phases sendQueued asks for. Both streaks
// are erased inline, under the lock already held here, since resetStreak locks mu_ itself.
void VoidManager::strand(const base::Context& ctx, std::string_view crid, std::string_view text) {
  std::optional<VoidRecord> copy;
  {
    std::lock_guard lock(mu_);
    if (auto it = retryStreak_.find(crid); it != retryStreak_.end()) retryStreak_.erase(it);
    if (auto it = goneStreak_.find(crid); it != goneStreak_.end()) goneStreak_.erase(it);
    VoidRecord* rec = records_.edit(crid);
    if (rec == nullptr) return;
    rec->Phase = std::string(kPhaseStranded);
    rec->Error = std::string(text);
    rec->UpdatedAt = now();
    rec->Attempts++;
    // Cloned under the lock so that the write, the log line and changed() can run after it is
    // released.
    copy = rec->clone();
  }
  persist(ctx, *copy);
  logger_.Error("offline void cannot be recorded by Brisko; stopped sending",
                {{"order", copy->OrderNumber}, {"store", copy->StoreID}, {"error", text}});
  changed();
}

// The phase is left alone. Setting Error makes offlineRefused true, and the new UpdatedAt starts
// the hold.
void VoidManager::holdRefusedOffline(const base::Context& ctx, std::string_view crid,
                                     std::string_view text) {
  std::optional<VoidRecord> copy;
  {
    std::lock_guard lock(mu_);
    VoidRecord* rec = records_.edit(crid);
    if (rec == nullptr) return;
    rec->Error = std::string(text);
    rec->UpdatedAt = now();
    rec->Attempts++;
    copy = rec->clone();
  }
  persist(ctx, *copy);
  logger_.Error("offline void refused by Brisko; kept queued",
                {{"order", copy->OrderNumber}, {"error", text}});
  changed();
}

// Synced with status failed takes the request out of the queue. Attempts is not raised here,
// unlike in the two methods above.
void VoidManager::failQueued(const base::Context& ctx, std::string_view crid,
                             std::string_view text) {
  std::optional<VoidRecord> copy;
  {
    std::lock_guard lock(mu_);
    VoidRecord* rec = records_.edit(crid);
    if (rec == nullptr) return;
    rec->Phase = std::string(kPhaseSynced);
    rec->Status = std::string(kStatusFailed);
    rec->Error = std::string(text);
    rec->UpdatedAt = now();
    copy = rec->clone();
  }
  persist(ctx, *copy);
  logger_.Error("queued void refused by Brisko",
                {{"order", copy->OrderNumber}, {"offline", copy->Offline}, {"error", text}});
  changed();
}

// False means the sale has no usable order id yet; the record is unchanged, so a later pass simply
// asks again.
bool VoidManager::resolveOfflineSale(const base::Context& ctx, std::string_view crid,
                                     std::string_view key) {
  if (key.empty() || !deps_.OfflineOrders) return false;
  auto sale = deps_.OfflineOrders(ctx, key);
  if (!sale.ok() || !sale->has_value()) return false;
  const offline::OfflineOrder& o = **sale;
  if (o.Status != offline::StatusSynced || !o.SyncedOrderID || o.SyncedOrderID->empty()) {
    return false;
  }
  std::optional<VoidRecord> copy;
  {
    std::lock_guard lock(mu_);
    VoidRecord* rec = records_.edit(crid);
    if (rec == nullptr) return false;
    rec->OrderID = *o.SyncedOrderID;
    rec->Target.OrderID = *o.SyncedOrderID;
    // Without a synced number the record keeps the one it has.
    if (o.SyncedOrderNumber && !o.SyncedOrderNumber->empty()) {
      rec->OrderNumber = *o.SyncedOrderNumber;
    }
    rec->UpdatedAt = now();
    copy = rec->clone();
  }
  persist(ctx, *copy);
  return true;
}

void VoidManager::poll(const base::Context& ctx) {
  std::map<std::string, VoidRecord> collected;
  for (auto& r : withPhase({kPhaseSynced})) {
    if (r.pollable()) {
      // The id is copied out first, because the record holding it is moved in the next statement.
      std::string id = r.VoidID;
      collected.emplace(std::move(id), std::move(r));
    }
  }
  bool forced = false;
  {
    // Read and cleared under one lock, so a poll forced while this one runs is kept for the next.
    std::lock_guard lock(mu_);
    forced = forcePoll_;
    forcePoll_ = false;
  }
  if (collected.empty() && !forced) return;
  VoidAPI* client = api();
  const std::string store = storeID();
  if (client == nullptr || store.empty()) return;

  // A forced poll that could not read the list is owed again: it stands for
  // voids this till has not seen yet, which no record will ask about.
  auto keepForced = [&] {
    if (!forced) return;
    std::lock_guard lock(mu_);
    forcePoll_ = true;
  };
  // With device dev-1 the query is device_id=dev-1&open=1; without a device id it is just open=1.
  std::string path = "/v1/api/orders/" + base::PathEscape(store) + "/voids/?";
  if (auto dev = deviceID()) path += "device_id=" + base::QueryEscape(*dev) + "&";
  path += "open=1";
  std::string raw;
  if (auto st = client->Get(ctx, path, &raw); !st.ok()) {
    logger_.Debug("poll open voids", {{"error", st.error()}});
    keepForced();
    return;
  }
  auto listed = parseVoidList(raw);
  if (!listed.ok()) {
    logger_.Warn("parse open voids", {{"error", listed.error()}});
    keepForced();
    return;
  }
  // Whatever the open list answers is struck off. Voids left over are no longer listed as open, so
  // their outcome has to be asked for one by one.
  for (const auto& w : *listed) {
    ApplyWire(true, w);
    collected.erase(w.ID);
  }
  for (const auto& [id, r] : collected) {
    if (ctx.Done()) return;
    std::string one;
    // The store comes from the record here, not from the till's current store as in the list
    // request.
    const std::string single =
        "/v1/api/orders/" + base::PathEscape(r.StoreID) + "/voids/" + base::PathEscape(id) + "/";
    // A failed fetch leaves its record as it was and does not stop the others.
    if (!client->Get(ctx, single, &one).ok()) continue;
    auto w = parseVoidEnvelope(one);
    if (w.ok()) ApplyWire(false, *w);
  }
}

}  // namespace viza::checkout::voids

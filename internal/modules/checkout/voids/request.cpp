// Void requests: the checks, the record saved before any post, the first
// post and what its answer means.
#include <algorithm>

#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/modules/checkout/voids/manager.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/api_error.h"

namespace viza::checkout::voids {
namespace {

constexpr std::string_view kTabLabelFallback = "Open tab";

// Store and order are escaped one by one, so a slash inside an id can't start a new path segment.
// Store "s 1/x" with order "o/2 ?" gives "/v1/api/orders/s%201%2Fx/o%2F2%20%3F/actions/void/".
std::string orderVoidPath(std::string_view store, std::string_view order) {
  return "/v1/api/orders/" + base::PathEscape(store) + "/" + base::PathEscape(order) +
         "/actions/void/";
}

std::string tabVoidPath(std::string_view store) {
  return "/v1/api/orders/" + base::PathEscape(store) + "/tab-voids/";
}

// Fills what order and tab voids have in common; the caller adds the ids and the target. The phase
// starts as sending, and a caller that can't post now must change it before the record is stored.
VoidRecord newRecord(std::string_view kind, std::string store, const VoidActor& who,
                     std::string_view code, std::string_view note, base::Time at) {
  VoidRecord r;
  r.ClientRequestID = base::NewUUID();
  r.Kind = std::string(kind);
  r.StoreID = std::move(store);
  r.ReasonCode = std::string(code);
  r.ReasonNote = std::string(base::TrimASCIISpace(note));
  r.Phase = std::string(kPhaseSending);
  r.OccurredAt = at;
  r.CreatedAt = at;
  r.UpdatedAt = at;
  r.RequestedBy = who.Name;
  r.RequestedEmail = who.Email;
  r.RequestedID = who.ID;
  return r;
}

}  // namespace

// An ok status means the void is recorded, not that the cloud accepted it: an unanswered post also
// returns ok, with the record still in phase sending. The checks at the top return an empty record
// and save nothing.
VoidRequestResult VoidManager::RequestOrderVoid(const base::Context& ctx, std::string_view code,
                                                std::string_view note, VoidTarget target) {
  if (auto st = ValidateVoidReason(code, note); !st.ok()) return {{}, st};
  if (target.IsClosed()) return {{}, base::Error(kAlreadyCancelled)};
  if (target.Marketplace) return {{}, base::Error(kMarketplaceUseReject)};
  std::string store = storeID();
  if (store.empty()) return {{}, base::Error(kNoStoreSelected)};

  const VoidActor who = actor();
  if (deps_.Analytics) {
    analytics::Facade f = deps_.Analytics();
    // The attribution goes onto the target before the target is moved into the record, so it is
    // kept with the void.
    target.AnalyticsActor = f ? f.Attribution() : analytics::Attribution{};
  }
  VoidRecord rec = newRecord(kKindOrder, std::move(store), who, code, note, now());
  rec.OrderID = target.OrderID;
  rec.OrderNumber = target.OrderNumber;
  rec.OfflineKey = target.OfflineKey;
  // The move comes last because the three lines before it still read the target.
  rec.Target = std::move(target);

  // Without an order id there is no path to post to, so a sale the cloud doesn't know yet is
  // handled locally even when online.
  const bool local = rec.OrderID.empty() || offline() || api() == nullptr;
  if (local) {
    // A void the policy lets the cashier make alone counts as done at the till and is reported
    // later. Otherwise it waits as a request, and Offline stays false.
    if (evaluate(ctx, true, rec.Target).Self) {
      rec.Phase = std::string(kPhaseQueuedOffline);
      rec.Offline = true;
    } else {
      rec.Phase = std::string(kPhaseQueuedRequest);
    }
  }

  VoidRecord copy;
  {
    // The look-up and the insert share one lock. With two locks, two requests for the same sale
    // could both find no prior void and both be stored.
    std::lock_guard lock(mu_);
    const VoidRecord* prior = latestForSaleLocked(rec.OrderID, rec.OrderNumber, rec.OfflineKey);
    if (prior != nullptr && prior->blocksNewVoid()) {
      return {prior->clone(), base::Error(kVoidInProgress)};
    }
    // The key is marked in the same locked block that makes the record visible, so no pass can
    // find the record unmarked.
    if (!local) inflight_.insert(rec.ClientRequestID);
    copy = rec.clone();
    records_.put(std::move(rec));
  }
  // Saved before the post, so a till that stops while waiting for the answer still has the void
  // and its key to send again.
  persist(ctx, copy);

  const std::string crid = copy.ClientRequestID;
  if (local) {
    // A void done at the till is tracked and gets its slip now. A queued request gets neither
    // here, since it may still be refused.
    if (copy.Offline) {
      trackVoid(copy);
      printSlip(ctx, crid);
    }
    changed();
    logger_.Info("void recorded while offline",
                 {{"order", copy.OrderNumber}, {"phase", copy.Phase}});
    // Read again because the copy was taken before the slip was printed and lacks what that step
    // wrote to the record, such as its slip key.
    auto now = Record(crid);
    return {now ? std::move(*now) : std::move(copy), {}};
  }

  auto answer = postOrderVoid(ctx, copy, false);
  // The key stays in flight until the answer is applied: a pass in between
  // would post the same void again and could take the cloud's "in progress"
  // for a final refusal of its own request.
  VoidRequestResult out = afterFirstPost(ctx, answer, copy);
  release(crid);
  return out;
}

// Takes the same course as an order void, but without a policy check: with no connection a tab
// void waits as a request, whoever asks for it.
VoidRequestResult VoidManager::RequestTabVoid(const base::Context& ctx, std::string_view code,
                                              std::string_view note, const DraftTab& tab) {
  if (auto st = ValidateVoidReason(code, note); !st.ok()) return {{}, st};
  std::string store = storeID();
  if (store.empty()) return {{}, base::Error(kNoStoreSelected)};
  // The reference is sent as the client_ref of the void, and a parked tab has no order id to name
  // it by instead.
  if (tab.Snapshot.StationReference.empty()) {
    return {{}, base::Error("this tab has no kitchen reference")};
  }

  const VoidActor who = actor();
  VoidRecord rec = newRecord(kKindTab, std::move(store), who, code, note, now());
  rec.Target = tabTarget(ctx, tab);
  rec.OrderNumber = tab.Label;
  rec.ClientRef = tab.Snapshot.StationReference;
  rec.TabID = tab.ID;

  const bool queued = offline() || api() == nullptr;
  if (queued) rec.Phase = std::string(kPhaseQueuedRequest);

  VoidRecord copy;
  {
    std::lock_guard lock(mu_);
    for (const VoidRecord* r : records_.forTab(rec.TabID)) {
      if (r->TabPending()) return {r->clone(), base::Error(kVoidInProgress)};
    }
    if (!queued) inflight_.insert(rec.ClientRequestID);
    copy = rec.clone();
    records_.put(std::move(rec));
  }
  persist(ctx, copy);

  if (queued) {
    changed();
    return {std::move(copy), {}};
  }
  const std::string crid = copy.ClientRequestID;
  auto answer = postTabVoid(ctx, copy);
  VoidRequestResult out = afterFirstPost(ctx, answer, copy);
  release(crid);
  return out;
}

// Turns the parked cart into the form a void record keeps. Amounts become text with two decimals:
// three lines of 2 at 3 give the total "18.00".
VoidTarget VoidManager::tabTarget(const base::Context& ctx, const DraftTab& tab) {
  VoidTarget t;
  t.OrderNumber = tab.Label;
  t.StationRef = "client:" + tab.Snapshot.StationReference;
  t.Total = tab.Snapshot.Total().StringFixed(2);
  t.Currency = deps_.Currency ? deps_.Currency() : std::string();
  std::map<std::string, std::string> stations;
  // Stations are looked up once for the whole tab. Without a look-up function, or for a product it
  // doesn't know, StationID stays empty and the item is still listed.
  if (deps_.StationsFor && !tab.Snapshot.Items.empty()) {
    std::vector<std::string> ids;
    ids.reserve(tab.Snapshot.Items.size());
    for (const auto& it : tab.Snapshot.Items) ids.push_back(it.ProductID);
    stations = deps_.StationsFor(ctx, ids);
  }
  for (const auto& it : tab.Snapshot.Items) {
    VoidItem v;
    v.Name = it.Name;
    v.Quantity = it.Quantity.String();
    v.UnitPrice = it.UnitPrice.StringFixed(2);
    v.Total = it.LineTotal().StringFixed(2);
    v.ProductID = it.ProductID;
    if (auto s = stations.find(it.ProductID); s != stations.end()) v.StationID = s->second;
    t.Items.push_back(std::move(v));
  }
  return t;
}

// The body comes from the saved record, so a resend carries the same key and reason as the first
// post. The device id and the client are read afresh.
base::Result<VoidWire> VoidManager::postOrderVoid(const base::Context& ctx, const VoidRecord& r,
                                                  bool offlineFlag) {
  VoidAPI* client = api();
  if (client == nullptr) return base::Error("not signed in");
  voidRequestBody body;
  body.ReasonCode = r.ReasonCode;
  body.ReasonNote = r.ReasonNote;
  body.ClientRequestID = r.ClientRequestID;
  body.DeviceID = deviceID();
  body.Offline = offlineFlag;
  if (offlineFlag) {
    // This is when the void was made at the till, which can be long before the report is sent.
    body.OccurredAt = base::FormatRFC3339In(r.OccurredAt, base::TimeZone::Local());
    body.ActingCashierEmail = r.RequestedEmail;
  }
  const std::string path = orderVoidPath(r.StoreID, r.OrderID);
  std::string raw;
  if (offlineFlag) {
    auto* prover = dynamic_cast<deviceProvenPoster*>(client);
    // Refused before anything is sent: an offline report needs a client that can prove the device
    // and a device id.
    if (prover == nullptr || !body.DeviceID) return base::Error(connect::kDeviceProofUnavailable);
    BASE_TRY(prover->PostWithDeviceProof(ctx, path, body.JSON(), &raw));
  } else {
    BASE_TRY(client->Post(ctx, path, body.JSON(), &raw));
  }
  return parseVoidEnvelope(raw);
}

base::Result<VoidWire> VoidManager::postTabVoid(const base::Context& ctx, const VoidRecord& r) {
  VoidAPI* client = api();
  if (client == nullptr) return base::Error("not signed in");
  tabVoidRequestBody body;
  body.ClientRef = r.ClientRef;
  body.ReasonCode = r.ReasonCode;
  body.ReasonNote = r.ReasonNote;
  body.ClientRequestID = r.ClientRequestID;
  body.DeviceID = deviceID();
  std::string label(base::TrimASCIISpace(r.OrderNumber));
  body.Snapshot.Label = label.empty() ? std::string(kTabLabelFallback) : label;
  for (const auto& it : r.Target.Items) {
    body.Snapshot.Items.push_back({it.Name, it.Quantity, it.StationID});
    // Stations are listed once, in the order first met: items at bar, bar and grill give
    // ["bar","grill"].
    if (!it.StationID.empty() &&
        std::find(body.Snapshot.StationIDs.begin(), body.Snapshot.StationIDs.end(), it.StationID) ==
            body.Snapshot.StationIDs.end()) {
      body.Snapshot.StationIDs.push_back(it.StationID);
    }
  }
  body.Snapshot.Total = r.Target.Total;
  body.Snapshot.Currency = r.Target.Currency;
  std::string raw;
  BASE_TRY(client->Post(ctx, tabVoidPath(r.StoreID), body.JSON(), &raw));
  return parseVoidEnvelope(raw);
}

// Sorts the first answer three ways. A void is bound to the record, a final refusal drops the
// record and returns its error, and anything else keeps the record for a resend and returns ok.
VoidRequestResult VoidManager::afterFirstPost(const base::Context& ctx,
                                              const base::Result<VoidWire>& answer,
                                              const VoidRecord& r) {
  const std::string& crid = r.ClientRequestID;
  if (answer.ok()) {
    bindWire(crid, *answer);
    auto now = Record(crid);
    return {now ? std::move(*now) : r.clone(), {}};
  }
  if (const connect::APIError* e = finalAPIError(answer.error())) {
    // If the body holds no readable void, control falls through to the plain refusal below, which
    // drops the record as well.
    if (e->Code() == "void_in_progress") {
      if (auto other = parseVoidEnvelope(e->Body); other.ok()) {
        // Dropping the record leaves r usable, as it refers to the caller's own copy.
        drop(ctx, crid);
        return {adoptOther(ctx, *other, r), base::Error(kVoidInProgress)};
      }
    }
    base::Error refused = refusalError(*e);
    drop(ctx, crid);
    return {{}, refused};
  }
  logger_.Warn("void request unanswered; retrying as a request",
               {{"order", r.OrderNumber}, {"error", answer.error()}});
  // The attempt is counted but the phase stays sending, so a later pass posts the void again under
  // the same key.
  markAttempt(ctx, crid);
  auto now = Record(crid);
  return {now ? std::move(*now) : r.clone(), {}};
}

// Returns the record of the void that was in the way. If one is already held it is updated;
// otherwise a new one is made from this request's sale details.
VoidRecord VoidManager::adoptOther(const base::Context& ctx, const VoidWire& other,
                                   const VoidRecord& own) {
  std::string key;
  {
    std::lock_guard lock(mu_);
    // Just the key leaves the locked block; the pointer could go stale once the lock is released.
    if (const VoidRecord* held = byVoidLocked(other)) key = held->ClientRequestID;
  }
  if (!key.empty()) {
    ApplyWire(false, other);
    auto r = Record(key);
    return r ? std::move(*r) : VoidRecord{};
  }
  VoidRecord rec = own.clone();
  rec.Phase = std::string(kPhaseSynced);
  rec.VoidID = other.ID;
  rec.Offline = false;
  rec.RequestedBy = other.RequestedByName();
  // The email and id belong to this till's cashier and would name the wrong person for a void
  // someone else requested.
  rec.RequestedEmail.clear();
  rec.RequestedID.clear();
  VoidRecord copy;
  {
    std::lock_guard lock(mu_);
    rec.ClientRequestID = adoptedKeyLocked(other);
    key = rec.ClientRequestID;
    byVoid_[other.ID] = key;
    copy = rec.clone();
    records_.put(std::move(rec));
  }
  persist(ctx, copy);
  // Comes after the record and its byVoid_ entry are stored, so the answer has a record to land on
  // and can set the status.
  ApplyWire(false, other);
  auto r = Record(key);
  return r ? std::move(*r) : copy;
}

}  // namespace viza::checkout::voids

// Cloud void state entering the records: ApplyWire, bindWire and folding.
#include <algorithm>

#include "internal/modules/checkout/voids/manager.h"

namespace viza::checkout::voids {
namespace {

// Built from the two ids alone, so the same refund gets the same reference each time: void v1 and
// payment 123 give till-return:v1:123.
std::string returnReference(std::string_view voidID, std::string_view paymentID) {
  return "till-return:" + std::string(voidID) + ":" + std::string(paymentID);
}

// A hand-back the till has seen confirmed is never undone by an older view.
void mergeRefunds(const VoidWire& old, VoidWire& fresh) {
  // Walks the new view's refunds and puts back the whole old entry where the old one was returned
  // and the new one is not. Refunds found just in the old view are not added.
  for (auto& r : fresh.TillRefunds) {
    if (r.Status == kRefundReturned) continue;
    for (const auto& o : old.TillRefunds) {
      if (o.PaymentID == r.PaymentID && o.Status == kRefundReturned) {
        r = o;
        break;
      }
    }
  }
}

// Ids that may be one sale's: an id not known yet matches any.
bool sameID(std::string_view a, std::string_view b) { return a.empty() || b.empty() || a == b; }

// Whether the record may be of the wire's sale: an order's by its id, a
// tab's by its reference.
bool sameSale(const VoidRecord& r, const VoidWire& w) {
  // A wire with neither an order id nor a client reference counts as an order. A record whose Kind
  // is still empty skips the kind check and is judged by its ids.
  const bool tab = w.OrderID.empty() && !w.ClientRef.empty();
  if (!r.Kind.empty() && (r.Kind == kKindTab) != tab) return false;
  return sameID(r.OrderID, w.OrderID) && sameID(r.ClientRef, w.ClientRef);
}

// Decides whether a void without a record is worth adopting: it is awaiting approval, approved, or
// still has refunds to hand back. Other voids would give the till nothing to do.
bool matters(const VoidWire& w) {
  return w.Status == kStatusPendingApproval || w.Status == kStatusApproved ||
         !w.RequiredRefunds().empty();
}

}  // namespace

// Collects what adoption may need before ApplyWire takes mu_, so these outside calls are not made
// under the lock. The tabs are fetched just for a tab's void.
VoidManager::adoptFacts VoidManager::adoptFactsFor(const VoidWire& w) {
  adoptFacts f;
  f.deviceID = deviceID();
  f.storeID = storeID();
  const bool tab = w.OrderID.empty() && !w.ClientRef.empty();
  if (tab && deps_.Tabs != nullptr) f.tabs = deps_.Tabs->Tabs();
  return f;
}

// An index entry alone is not enough. The record must still exist and fit the wire's sale,
// otherwise the caller goes on as if the void were unknown.
const VoidRecord* VoidManager::byVoidLocked(const VoidWire& w) {
  auto idx = byVoid_.find(w.ID);
  if (idx == byVoid_.end()) return nullptr;
  const VoidRecord* r = records_.find(idx->second);
  if (r == nullptr || !sameSale(*r, w)) return nullptr;
  return r;
}

// The plain key is the prefix plus the void id. If a record of another sale holds it, the sale's
// id is added, and then a counter: prefix+v1, prefix+v1-o2, prefix+v1-o2-2. A record of the same
// sale gets its own key back.
std::string VoidManager::adoptedKeyLocked(const VoidWire& w) {
  std::string key = std::string(kAdoptedPrefix) + w.ID;
  const VoidRecord* held = records_.find(key);
  if (held == nullptr || sameSale(*held, w)) return key;
  key += "-" + (!w.OrderID.empty() ? w.OrderID : w.ClientRef);
  const std::string base = key;
  for (int n = 2; records_.find(key) != nullptr; ++n) key = base + "-" + std::to_string(n);
  return key;
}

// Makes a record for a void this till has no request for. Wire and Status are left unset on
// purpose: ApplyWire then skips its rank check and fills them from the same wire. Requires mu_ to
// be held.
std::string VoidManager::adoptLocked(const VoidWire& w, const adoptFacts& facts) {
  VoidRecord r;
  r.ClientRequestID = adoptedKeyLocked(w);
  r.VoidID = w.ID;
  r.Kind =
      (!w.OrderID.empty() || w.ClientRef.empty()) ? std::string(kKindOrder) : std::string(kKindTab);
  r.StoreID = facts.storeID;
  r.OrderID = w.OrderID;
  r.OrderNumber = w.OrderNumber;
  r.ClientRef = w.ClientRef;
  r.ReasonCode = w.ReasonCode;
  r.ReasonNote = w.ReasonNote;
  r.RequestedBy = w.RequestedByName();
  r.Phase = kPhaseSynced;
  r.CreatedAt = now();
  r.UpdatedAt = r.CreatedAt;
  r.Target.OrderID = w.OrderID;
  r.Target.OrderNumber = w.OrderNumber;
  r.Target.Currency = w.Currency;
  if (r.Kind == kKindTab) {
    // A tab is recognised by its station reference. Without a match TabID stays empty, and
    // completing the void later removes no tab.
    for (const auto& t : facts.tabs) {
      if (t.Snapshot.StationReference == w.ClientRef) {
        r.TabID = t.ID;
        break;
      }
    }
  }
  // Copied out first, because the record is moved into the store two lines below.
  std::string key = r.ClientRequestID;
  byVoid_[w.ID] = key;
  records_.put(std::move(r));
  return key;
}

// Brings the till's own hand-backs in line with the refunds the cloud lists, and returns the
// entries it changed so that the caller can save them once mu_ is released.
std::vector<VoidReturn> VoidManager::reconcileReturnsLocked(VoidRecord& r) {
  std::vector<VoidReturn> changedReturns;
  if (!r.Wire) return changedReturns;
  // Worked out before the loop, so that entries the loop adds to Returns cannot influence the
  // answer.
  const bool cashComplete = r.Offline && !r.Returns.empty() && r.localCashOwed().empty();
  for (const auto& refund : r.Wire->TillRefunds) {
    auto it = r.Returns.find(refund.PaymentID);
    if (refund.Status == kRefundReturned) {
      // The cloud has the hand-back. It is marked once, so a repeated view reports no change.
      if (it != r.Returns.end() && !it->second.Synced) {
        it->second.Synced = true;
        changedReturns.push_back(it->second);
      }
    } else if (refund.Status == kRefundRequired && it != r.Returns.end()) {
      // A hand-back recorded before the cloud asked for it now has a refund to belong to. It gets
      // a reference and is marked unsynced so that it will be sent.
      if (it->second.LocalOnly || it->second.Reference.empty()) {
        it->second.LocalOnly = false;
        it->second.Synced = false;
        it->second.Reference = returnReference(r.VoidID, refund.PaymentID);
        changedReturns.push_back(it->second);
      }
    } else if (refund.Status == kRefundRequired && cashComplete && refund.Method == kMethodCash) {
      // Every cash leg of the offline sale was handed back at the till, so a
      // cash refund it cannot match to a leg of its own is the same money.
      VoidReturn nr;
      nr.PaymentID = refund.PaymentID;
      nr.Method = refund.Method;
      nr.Amount = refund.Amount;
      nr.Reference = returnReference(r.VoidID, refund.PaymentID);
      nr.ConfirmedAt = now();
      r.Returns[nr.PaymentID] = nr;
      changedReturns.push_back(std::move(nr));
    }
  }
  return changedReturns;
}

// Takes one view of a void from the cloud into the records. It finds or adopts the record, drops
// views that are older or unchanged, updates under mu_, and does the saving, printing and
// publishing from a copy after the lock is released. With adopt false, an unknown void is taken up
// just when this device requested it.
void VoidManager::ApplyWire(bool adopt, const VoidWire& wire) {
  const base::Context ctx = base::Background();
  VoidRecord copy;
  std::vector<VoidReturn> kept;
  std::string previous;
  bool justCompleted = false;
  const adoptFacts facts = adoptFactsFor(wire);
  {
    std::unique_lock lock(mu_);
    // Read through cur; taken for a change only once one is due, since a
    // repeated push of the same state is the common case.
    const VoidRecord* cur = byVoidLocked(wire);
    // A void not indexed yet may answer a request made here, found by its request id. A record
    // already bound to a different void is left alone.
    if (cur == nullptr && !wire.ClientRequestID.empty()) {
      const VoidRecord* found = records_.find(wire.ClientRequestID);
      if (found != nullptr && (found->VoidID.empty() || found->VoidID == wire.ID)) cur = found;
    }
    if (cur == nullptr) {
      bool concerns = adopt;
      if (!concerns && !wire.RequestedDevice.empty()) {
        concerns = facts.deviceID && *facts.deviceID == wire.RequestedDevice;
      }
      // Even with adopt set, an unknown void that needs nothing from the till is ignored.
      if (!concerns || !matters(wire)) return;
      cur = records_.find(adoptLocked(wire, facts));
    }

    if (cur->Wire || !cur->Status.empty()) {
      const int have = voidRank(cur->Status);
      const int got = voidRank(wire.Status);
      // A lower rank is an older view that arrived late. At rank 3 the status is fixed, but a view
      // with that same status still passes, so its refunds can be updated.
      if (got < have) return;
      if (have == 3 && wire.Status != cur->Status) return;
    }

    VoidWire fresh = wire;
    if (cur->Wire) {
      mergeRefunds(*cur->Wire, fresh);
      // Compared after the merge, so a view that differs just by forgetting a confirmed hand-back
      // causes no write and no event.
      if (wireEqual(*cur->Wire, fresh)) return;
    }

    VoidRecord* rec = records_.edit(cur->ClientRequestID);
    previous = rec->Status;
    rec->Wire = fresh;
    rec->VoidID = fresh.ID;
    byVoid_[fresh.ID] = rec->ClientRequestID;
    rec->Status = fresh.Status;
    if (!fresh.OrderID.empty()) rec->OrderID = fresh.OrderID;
    if (rec->Kind == kKindOrder && !fresh.OrderNumber.empty()) rec->OrderNumber = fresh.OrderNumber;
    // A void the staff dismissed stays dismissed, whatever the cloud sends later.
    if (rec->Phase != kPhaseDismissed) rec->Phase = kPhaseSynced;
    rec->Error = fresh.Error;
    rec->UpdatedAt = now();
    kept = reconcileReturnsLocked(*rec);
    // True just on the step into completed, so tracking and tab removal are not repeated by later
    // views.
    justCompleted = fresh.Status == kStatusCompleted && previous != kStatusCompleted;
    // The work below runs without mu_, when another thread may change the record, so it uses this
    // copy.
    copy = rec->clone();
  }

  const std::string crid = copy.ClientRequestID;
  persist(ctx, copy);
  for (const auto& r : kept) {
    // A failed save is logged and the loop goes on, so one bad row does not stop the other returns
    // or the steps after them.
    if (auto st = repo_.upsertReturn(ctx, crid, r); !st.ok()) {
      logger_.Warn("save till refund", {{"error", st.error()}});
    }
  }
  if (justCompleted) {
    if (copy.Kind == kKindOrder && !copy.Offline) trackVoid(copy);
    if (copy.Kind == kKindTab && !copy.TabID.empty() && deps_.Tabs != nullptr) {
      deps_.Tabs->Remove(copy.TabID);
    }
  }
  if (copy.Kind == kKindOrder) printSlip(ctx, crid);
  if (copy.returnsUnsent()) Kick();
  logger_.Info("void updated",
               {{"void_id", copy.VoidID}, {"status", copy.Status}, {"from", previous}});
  changed();
}

// Merges the second record of one void into the one that stays, then erases the second. All that
// is needed from dup has to be read before the erase. Requires mu_; finishFold does the database
// part afterwards.
voidFold VoidManager::foldLocked(VoidRecord& keep, VoidRecord& dup) {
  voidFold fold;
  fold.dupCRID = dup.ClientRequestID;
  // The cloud state moves over when keep has none or stands at a lower rank. On equal rank keep's
  // own state stays.
  if (dup.Wire && (!keep.Wire || voidRank(keep.Status) < voidRank(dup.Status))) {
    keep.Wire = dup.Wire;
    keep.Status = dup.Status;
    keep.Error = dup.Error;
    if (keep.Phase != kPhaseDismissed) keep.Phase = kPhaseSynced;
  }
  for (const auto& [pid, r] : dup.Returns) {
    // For a payment both records know, keep's entry wins. Just the entries moved over are listed
    // in carried for saving under the new key.
    if (keep.Returns.contains(pid)) continue;
    keep.Returns[pid] = r;
    fold.carried.push_back(r);
  }
  if (dup.SlipPrinted && !keep.SlipPrinted) {
    keep.SlipPrinted = true;
    if (keep.SlipKey.empty()) keep.SlipKey = dup.SlipKey;
  }
  if (dup.Phase == kPhaseDismissed && !keep.Open()) keep.Phase = kPhaseDismissed;
  if (keep.TabID.empty()) keep.TabID = dup.TabID;
  keep.VoidID = dup.VoidID;
  keep.UpdatedAt = now();
  const std::string voidID = keep.VoidID;
  const std::string keepKey = keep.ClientRequestID;
  records_.erase(fold.dupCRID);  // dup is gone from here on
  byVoid_[voidID] = keepKey;
  fold.keep = records_.find(keepKey)->clone();
  return fold;
}

// Saves the kept record and its carried returns before it removes the duplicate's row, so an
// interruption in between leaves the hand-backs stored. Failures here are logged and do not stop
// the remaining steps.
void VoidManager::finishFold(const base::Context& ctx, const voidFold& fold) {
  persist(ctx, fold.keep);
  for (const auto& r : fold.carried) {
    if (auto st = repo_.upsertReturn(ctx, fold.keep.ClientRequestID, r); !st.ok()) {
      logger_.Warn("carry till refund to void", {{"error", st.error()}});
    }
  }
  if (auto st = repo_.remove(ctx, fold.dupCRID); !st.ok()) {
    logger_.Warn("drop duplicate void",
                 {{"client_request_id", fold.dupCRID}, {"error", st.error()}});
  }
  logger_.Info("folded duplicate void",
               {{"void_id", fold.keep.VoidID}, {"into", fold.keep.ClientRequestID}});
  changed();
}

// Ties the record of a local request to the void the cloud answered with. If that void was already
// adopted under a key of its own, the two records are folded into one before the wire is applied.
void VoidManager::bindWire(std::string_view crid, const VoidWire& wire) {
  std::optional<voidFold> fold;
  {
    std::lock_guard lock(mu_);
    if (VoidRecord* found = records_.edit(crid)) {
      VoidRecord& rec = *found;
      if (!rec.VoidID.empty() && rec.VoidID != wire.ID) {
        auto old = byVoid_.find(rec.VoidID);
        // The old index entry goes just if it still points at this record, since another record
        // may have taken that void id over.
        if (old != byVoid_.end() && old->second == rec.ClientRequestID) byVoid_.erase(old);
      }
      if (auto idx = byVoid_.find(wire.ID); idx != byVoid_.end() && idx->second != crid) {
        const std::string otherKey = idx->second;
        const VoidRecord* held = records_.find(otherKey);
        // Folding needs an adopted record and the same sale on both sides. Otherwise the other
        // record is kept and just the index moves to this one.
        if (isAdopted(otherKey) && held != nullptr && sameSale(*held, wire) &&
            sameSale(rec, wire)) {
          if (VoidRecord* other = records_.edit(otherKey)) fold = foldLocked(rec, *other);
        }
      }
      rec.VoidID = wire.ID;
      byVoid_[wire.ID] = rec.ClientRequestID;
    }
  }
  if (fold) finishFold(base::Background(), *fold);
  // Called once the block above has released mu_, because ApplyWire takes that lock itself.
  ApplyWire(false, wire);
}

}  // namespace viza::checkout::voids

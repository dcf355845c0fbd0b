// Refunds handed back at the till: the confirmation, its report to the
// cloud now or in a later pass, and dismissing a settled notice.
#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/modules/checkout/voids/manager.h"
#include "internal/modules/connect/api_error.h"

namespace viza::checkout::voids {

// Takes the confirmation in three steps: entered in memory under the lock, saved, then reported if
// the void has a cloud side. A payment that is not owed, or was confirmed before, returns success
// with nothing done, so a second press neither sends nor tracks again. Once the confirmation is
// saved, only a final refusal by the cloud comes back as an error.
base::Status VoidManager::ConfirmReturned(const base::Context& ctx, std::string_view crid,
                                          std::string_view paymentID) {
  analytics::Facade facade = deps_.Analytics ? deps_.Analytics() : analytics::Facade();
  VoidReturn ret;
  std::string voidID, store, orderID;
  bool hasWire = false;
  {
    std::lock_guard lock(mu_);
    VoidRecord* rec = records_.edit(crid);
    if (rec == nullptr) return base::Error(kVoidGone);
    VoidRecord& r = *rec;
    if (r.Returns.contains(std::string(paymentID))) return {};
    std::optional<OwedRefund> owed;
    for (auto& o : r.OwedRefunds()) {
      if (o.PaymentID == paymentID) {
        owed = std::move(o);
        break;
      }
    }
    if (!owed) return {};
    hasWire = r.Wire.has_value();
    ret.PaymentID = owed->PaymentID;
    ret.Method = owed->Method;
    ret.Amount = owed->Amount;
    // The reference is derived from the void and the payment, not drawn anew, so a later pass
    // repeats it exactly: void v1 and payment 123 give till-return:v1:123.
    if (hasWire) ret.Reference = "till-return:" + r.VoidID + ":" + ret.PaymentID;
    // Without a cloud answer there is no void to report against; the mark keeps sendOwedReturns
    // from picking this confirmation up.
    ret.LocalOnly = !hasWire;
    ret.ConfirmedAt = now();
    // Entered before the save, so that a second call arriving while the lock is free finds it
    // above and stops.
    r.Returns[ret.PaymentID] = ret;
    r.UpdatedAt = ret.ConfirmedAt;
    voidID = r.VoidID;
    store = r.StoreID;
    orderID = r.OrderID;
  }

  // An unsaved confirmation would be owed again after a restart, and the
  // money handed back twice: it is taken back and staff are told.
  if (auto st = repo_.upsertReturn(ctx, crid, ret); !st.ok()) {
    logger_.Warn("save till refund confirmation", {{"error", st.error()}});
    {
      std::lock_guard lock(mu_);
      VoidRecord* rec = records_.edit(crid);
      // The record is looked up again because the lock was let go during the save and the record
      // may be gone.
      if (rec != nullptr) rec->Returns.erase(ret.PaymentID);
    }
    changed();
    return base::Wrap(st.error(), "save till refund confirmation");
  }
  changed();

  // A final refusal leaves here, before the event is tracked. A report that must wait returns
  // success, so its event is tracked now and not by the later pass.
  if (hasWire) BASE_TRY(sendReturned(ctx, crid, store, voidID, ret));

  if (facade && facade.Attribution().StoreID == store) {
    facade.TrackOnce("order_refunded", std::string(crid) + ":" + ret.PaymentID,
                     {{"store_id", store}, {"order_id", orderID}});
  }
  return {};
}

// Ends in one of three ways: accepted and marked Synced, finally refused and undone, or left
// unsynced with success returned so that sendOwedReturns tries again.
base::Status VoidManager::sendReturned(const base::Context& ctx, std::string_view crid,
                                       std::string_view storeID, std::string_view voidID,
                                       const VoidReturn& ret) {
  VoidAPI* client = api();
  if (client == nullptr || offline() || !actor().signedIn()) return {};
  const std::string path = "/v1/api/orders/" + base::PathEscape(storeID) + "/voids/" +
                           base::PathEscape(voidID) + "/confirm-returned/";
  std::string raw;
  auto st = client->Post(ctx, path, confirmReturnedBody{ret.PaymentID, ret.Reference}.JSON(), &raw);
  if (st.ok()) {
    // Marked before the reply is parsed: an accepted report whose body cannot be read must not be
    // sent again.
    markReturned(ctx, crid, ret.PaymentID);
    if (auto w = parseVoidEnvelope(raw); w.ok()) ApplyWire(false, *w);
    return {};
  }
  if (const connect::APIError* e = finalAPIError(st.error())) {
    std::string sentence = e->Error();
    {
      std::lock_guard lock(mu_);
      VoidRecord* rec = records_.edit(crid);
      if (rec != nullptr) rec->Returns.erase(ret.PaymentID);
    }
    // The saved row goes as well as the entry in memory, so that the payment is owed again in
    // both.
    if (auto del = repo_.deleteReturn(ctx, crid, ret.PaymentID); !del.ok()) {
      logger_.Warn("delete refused till refund confirmation", {{"error", del.error()}});
    }
    changed();
    return base::Error(sentence);
  }
  logger_.Warn("confirm-returned not confirmed by Brisko; will retry",
               {{"void_id", voidID}, {"error", st.error()}});
  return {};
}

void VoidManager::markReturned(const base::Context& ctx, std::string_view crid,
                               std::string_view paymentID) {
  std::optional<VoidReturn> ret;
  {
    std::lock_guard lock(mu_);
    VoidRecord* rec = records_.edit(crid);
    if (rec == nullptr) return;
    auto r = rec->Returns.find(std::string(paymentID));
    if (r == rec->Returns.end()) return;
    r->second.Synced = true;
    ret = r->second;
  }
  // Unsaved, the flag is lost on a restart and the same confirmation, with
  // the same reference, is sent once more.
  if (auto st = repo_.upsertReturn(ctx, crid, *ret); !st.ok()) {
    logger_.Debug("mark till refund confirmed", {{"error", st.error()}});
  }
}

void VoidManager::sendOwedReturns(const base::Context& ctx) {
  struct owed {
    std::string crid, store, voidID;
    VoidReturn ret;
  };
  // The work is copied out under the lock and sent after it, since sendReturned takes mu_ itself
  // and waits on the network.
  std::vector<owed> todo;
  {
    std::lock_guard lock(mu_);
    for (const auto& [crid, r] : records_) {
      if (r.VoidID.empty() || !r.Wire) continue;
      for (const auto& [_, ret] : r.Returns) {
        if (!ret.LocalOnly && !ret.Synced) todo.push_back({crid, r.StoreID, r.VoidID, ret});
      }
    }
  }
  for (const auto& o : todo) {
    if (ctx.Done()) return;
    // One refusal does not hold up the rest; sendReturned has already made that payment owed
    // again.
    if (auto st = sendReturned(ctx, o.crid, o.store, o.voidID, o.ret); !st.ok()) {
      logger_.Warn("confirm-returned refused", {{"void_id", o.voidID}, {"error", st.error()}});
    }
  }
}

void VoidManager::Dismiss(std::string_view crid) {
  std::optional<VoidRecord> copy;
  {
    std::lock_guard lock(mu_);
    VoidRecord* rec = records_.edit(crid);
    // An open record, such as one with cash still owed, keeps its notice, and the call does
    // nothing.
    if (rec == nullptr || rec->Open()) return;
    rec->Phase = std::string(kPhaseDismissed);
    rec->UpdatedAt = now();
    copy = rec->clone();
  }
  persist(base::Background(), *copy);
  changed();
}

}  // namespace viza::checkout::voids

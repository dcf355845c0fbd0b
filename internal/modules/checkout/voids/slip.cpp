// The VOID slip: its payload, its key and its submission.
#include <fmt/format.h>

#include "internal/base/decimal.h"
#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/modules/checkout/voids/manager.h"

namespace viza::checkout::voids {
namespace {

bool blank(std::string_view s) { return base::TrimASCIISpace(s).empty(); }

// Returns the first text that is more than spaces, as it stands and untrimmed, or an empty string
// when there is none.
std::string firstNonEmptyStr(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!blank(t)) return std::string(t);
  }
  return "";
}

// The number printed for customers comes first, and the order's id is the last resort for a sale
// that has no number.
std::string saleReference(const VoidRecord& r) {
  return firstNonEmptyStr({r.OrderNumber, r.Target.OrderNumber, r.OrderID});
}

// When the sale was made, in the store's zone, as its receipt printed it; the
// slip is read against that receipt, so the void's own time would mislead.
std::string saleTime(base::Time createdAt) {
  if (createdAt == kZeroTime) return "Unavailable";
  return receiptSaleTime(base::FormatRFC3339(createdAt));
}

}  // namespace

// Adds up the legs by method and writes one line for each, in the order the methods first appear.
// Cash 10.00, card 5.00 and cash 2.50 give a cash line of 12.50 and then a card line of 5.00.
std::vector<std::string> slipReturnLines(std::string_view currency, const VoidRecord& r) {
  struct Leg {
    std::string method, amount;
  };
  std::vector<Leg> legs;
  // The cloud's list of refunds goes before the sale's own payments. An answer with an empty list
  // falls back to the payments too, so the slip still says where the money goes.
  if (r.Wire && !r.Wire->TillRefunds.empty()) {
    for (const auto& t : r.Wire->TillRefunds) legs.push_back({t.Method, t.Amount});
  } else {
    for (const auto& p : r.Target.PaidPayments()) legs.push_back({p.Method, p.Amount});
  }
  std::vector<std::pair<std::string, base::Decimal>> totals;
  for (const auto& l : legs) {
    auto d = base::Decimal::Parse(l.amount);
    // An amount that cannot be read, or is zero or less, is left out instead of failing the slip.
    if (!d.ok() || d->Sign() <= 0) continue;
    // Searched in a plain list, because a map would sort the methods and lose the order of
    // payment.
    auto it = std::find_if(totals.begin(), totals.end(),
                           [&](const auto& kv) { return kv.first == l.method; });
    if (it == totals.end()) {
      totals.emplace_back(l.method, *d);
    } else {
      it->second += *d;
    }
  }
  std::vector<std::string> lines;
  for (const auto& [method, sum] : totals) {
    std::string money = base::FormatMoney(sum.StringFixed(2), currency);
    if (method == kClassCash) {
      lines.push_back("Return cash: " + money);
    } else if (method == kClassCard || method == kClassTransfer) {
      lines.push_back("Refund to " + paymentClassLabel(method) + ": " + money);
    } else {
      lines.push_back("Refund (" + paymentClassLabel(method) + "): " + money);
    }
  }
  return lines;
}

print::ReceiptPayload VoidManager::SlipPayload(const VoidRecord& r) { return slipPayload(r); }

// Works from the record it is given and takes no lock, so printSlip can call it on its copy after
// letting go of mu_.
print::ReceiptPayload VoidManager::slipPayload(const VoidRecord& r) {
  std::string currency = r.Target.Currency;
  // The currency of the sale goes first; the store's present one only fills a gap.
  if (currency.empty() && deps_.Currency) currency = deps_.Currency();
  print::ReceiptPayload p;
  p.void_banner = "VOID";
  std::string storeName = deps_.StoreName ? deps_.StoreName() : std::string();
  p.store_name = blank(storeName) ? "Brisko" : storeName;
  const std::string ref = saleReference(r);
  p.order_id = ref;
  p.order_number = ref;
  p.order_date = saleTime(r.Target.CreatedAt);
  p.cashier_name = r.RequestedBy;
  // The code, as sale receipts print it ("TOTAL (NGN)"), and its symbol.
  p.currency = currency;
  p.currency_symbol = base::CurrencySymbol(currency);
  p.total = blank(r.Target.Total) ? "0.00" : r.Target.Total;
  for (const auto& it : r.Target.Items) {
    print::ReceiptLineItem line;
    line.name = it.Name;
    line.quantity = blank(it.Quantity) ? "1" : it.Quantity;
    line.unit_price = it.UnitPrice;
    line.total = it.Total;
    p.line_items.push_back(std::move(line));
  }
  // A sale known without its items still gets one line, carrying the order's reference and the
  // whole total.
  if (r.Target.Items.empty()) {
    print::ReceiptLineItem line;
    line.name = "Order " + ref;
    line.quantity = "1";
    line.total = p.total;
    p.line_items.push_back(std::move(line));
  }
  for (const auto& leg : r.Target.PaidPayments()) {
    p.payments.push_back({!blank(leg.Name) ? leg.Name : leg.Method, leg.Amount});
  }
  p.void_notes.push_back("Order " + ref + " is cancelled");
  std::string reason = "Reason: " + VoidReasonLabel(r.ReasonCode);
  if (!r.ReasonNote.empty()) reason += ": " + r.ReasonNote;
  p.void_notes.push_back(std::move(reason));
  std::string by = "Voided by " + (blank(r.RequestedBy) ? std::string("cashier") : r.RequestedBy);
  // An approver is named only when a manager's approval was the mode; a name on a void decided in
  // another way is not printed.
  if (r.Wire && !r.Wire->DecidedByName().empty() && r.Wire->ApprovalMode == kApprovalManager) {
    by += " · Approved by " + r.Wire->DecidedByName();
  }
  p.void_notes.push_back(std::move(by));
  for (auto& line : slipReturnLines(currency, r)) p.void_notes.push_back(std::move(line));
  // Once the cloud has answered, the note about syncing later no longer holds and is left out.
  if (r.Offline && !r.Wire) {
    p.void_notes.emplace_back("Voided offline. It will sync when the till is back online.");
  }
  return p;
}

// Call with mu_ held. A void made offline is due as soon as it is queued, since the customer is at
// the till, but not while it is being sent. One made online waits for completion: pending_approval
// prints nothing, completed prints.
bool VoidManager::slipDueLocked(const VoidRecord& r) const {
  if (r.Kind != kKindOrder || r.SlipPrinted || r.Phase == kPhaseDismissed) return false;
  return r.Phase == kPhaseQueuedOffline || (r.Offline && r.Phase != kPhaseSending) ||
         r.Status == kStatusCompleted;
}

void VoidManager::printSlip(const base::Context& ctx, std::string_view crid) {
  if (!deps_.Printer) return;
  VoidRecord copy;
  {
    std::lock_guard lock(mu_);
    VoidRecord* rec = records_.edit(crid);
    if (rec == nullptr || !slipDueLocked(*rec)) return;
    VoidRecord& r = *rec;
    // The key is chosen once and then kept, even if an offline void later gets a cloud id. Void v1
    // of order o1 gets void-v1-o1; an offline void gets void-local- and its request id.
    if (r.SlipKey.empty()) {
      if (r.Offline) {
        r.SlipKey = "void-local-" + r.ClientRequestID;
      } else if (!r.VoidID.empty()) {
        // A cloud that forgot its voids numbers them again; the order's id
        // keeps one order's slip from standing for another's.
        r.SlipKey = "void-" + r.VoidID + (r.OrderID.empty() ? "" : "-" + r.OrderID);
      } else {
        // An online void without an id has nothing to build a key from, so it is not printed in
        // this call.
        return;
      }
    }
    copy = r.clone();
  }
  // The key is stored before anything prints, so a restart reuses it.
  persist(ctx, copy);
  print::ReceiptSubmitRequest req;
  req.IdempotencyKey = copy.SlipKey;
  req.Payload = slipPayload(copy);
  req.Copies = 1;
  req.Source = "local";
  auto submitted = deps_.Printer(ctx, req);
  // SlipPrinted stays false, so retrySlips finds the slip again and submits it under the same
  // stored key.
  if (!submitted.ok()) {
    logger_.Warn("print VOID slip; will retry",
                 {{"order", copy.OrderNumber}, {"error", submitted.error()}});
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Looked up afresh, because the record may have changed or gone while the lock was free for
    // printing.
    VoidRecord* rec = records_.edit(crid);
    if (rec == nullptr) return;
    rec->SlipPrinted = true;
    copy = rec->clone();
  }
  persist(ctx, copy);
}

void VoidManager::retrySlips(const base::Context& ctx) {
  // Only the ids are gathered under the lock, as printSlip takes mu_ itself. It also checks again
  // that the slip is due, so one printed in the meantime is skipped.
  std::vector<std::string> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, r] : records_) {
      if (slipDueLocked(r)) due.push_back(k);
    }
  }
  for (const auto& k : due) printSlip(ctx, k);
}

}  // namespace viza::checkout::voids

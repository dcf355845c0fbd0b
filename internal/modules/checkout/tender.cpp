/*
 * Builds the splits of a payment and works out the remainder, completion and change from them on
 * each call. No derived value is stored, so callers may edit Splits and the amounts directly.
 */
#include "internal/modules/checkout/tender.h"

#include <algorithm>

namespace viza::checkout {

using base::Decimal;

namespace {
PaymentSplit SplitOf(const PaymentMethod& m, const Decimal& amount) {
  return PaymentSplit{m.ID, m.Type.Code, m.Name, amount};
}
}  // namespace

PaymentState NewPaymentState(const Decimal& orderTotal, std::vector<PaymentMethod> methods) {
  PaymentState s;
  // Moved in before the search, so the iterators point into the state's own list.
  s.Methods = std::move(methods);
  s.OrderTotal = orderTotal;
  auto active = [](const PaymentMethod& m) { return m.IsActive; };
  auto it = std::find_if(s.Methods.begin(), s.Methods.end(),
                         [](const PaymentMethod& m) { return m.IsActive && m.IsCash(); });
  if (it == s.Methods.end()) it = std::find_if(s.Methods.begin(), s.Methods.end(), active);
  if (it != s.Methods.end()) s.Splits.push_back(SplitOf(*it, orderTotal));
  return s;
}

Decimal PaymentState::Remaining() const {
  Decimal r = OrderTotal - StoreCreditApplied;
  for (const PaymentSplit& sp : Splits) r -= sp.Amount;
  return r;
}

bool PaymentState::IsComplete() const { return Remaining().IsZero(); }

Decimal PaymentState::ChangeDue() const {
  for (const PaymentSplit& sp : Splits) {
    if (sp.MethodCode != kMethodCash) continue;
    // Returns at the first cash split: 50 tendered against 40 gives 10, and 30 gives zero.
    return CashTendered > sp.Amount ? CashTendered - sp.Amount : Decimal();
  }
  return Decimal();
}

bool PaymentState::HasCash() const {
  return std::any_of(Splits.begin(), Splits.end(),
                     [](const PaymentSplit& sp) { return sp.MethodCode == kMethodCash; });
}

bool PaymentState::AddSplit(const PaymentMethod& method) {
  if (Splits.size() >= kMaxSplits) return false;
  // A zero amount leaves Remaining unchanged until the caller sets one.
  Splits.push_back(SplitOf(method, Decimal()));
  return true;
}

void PaymentState::RemoveSplit(int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= Splits.size()) return;
  // Later splits move down by one, so indexes held from before no longer match.
  Splits.erase(Splits.begin() + index);
}

}  // namespace viza::checkout

/*
 * Turns the texts of the payment amount fields into the splits held on the caller's PaymentState,
 * and records how much store credit is applied there. Field i belongs to tender i, so tenders and
 * texts must come in the same order. syncPaymentAmounts rebuilds the splits leniently for the live
 * figure, while checkTenders rebuilds them strictly and stops at the first bad text. Both start
 * from an empty list, so no split outlives the text it came from. The order total and applied
 * credit must be up to date before useRemaining or checkTenders runs, since both read what
 * remains.
 */
#include "internal/ui/panels/checkout/payment_tenders.h"

#include "internal/base/money.h"
#include "internal/base/strings.h"

namespace viza::ui::checkout {

using ::viza::checkout::PaymentMethod;
using ::viza::checkout::PaymentSplit;
using ::viza::checkout::PaymentState;

namespace {

PaymentSplit SplitOf(const PaymentMethod& m, base::Decimal amount) {
  return PaymentSplit{
      .MethodID = m.ID, .MethodCode = m.Code(), .MethodName = m.Name, .Amount = std::move(amount)};
}

}  // namespace

std::vector<PaymentMethod> tenderMethods(const std::vector<PaymentMethod>& methods) {
  std::vector<PaymentMethod> out;
  for (const PaymentMethod& m : methods) {
    if (isTenderMethod(m)) out.push_back(m);
  }
  return out;
}

bool isTenderMethod(const PaymentMethod& m) {
  return m.Code() != "store_credit" && m.Code() != "app_credit";
}

bool takenOffline(const PaymentMethod& m) {
  return m.IsInstantConfirmation && (m.IsCash() || m.Code() == "card");
}

std::vector<PaymentMethod> offeredTenders(std::vector<PaymentMethod> tenders, bool online) {
  if (online) return tenders;
  std::vector<PaymentMethod> out;
  for (const PaymentMethod& m : tenders) {
    if (takenOffline(m)) out.push_back(m);
  }
  return out;
}

base::Decimal amountDue(const base::Decimal& cartTotal) {
  // A half cent moves away from zero, so 66.665 becomes 66.67 and 33.3333 becomes 33.33.
  return cartTotal.Round(2, base::RoundingMode::kHalfAwayFromZero);
}

void syncPaymentAmounts(PaymentState& state, const std::vector<PaymentMethod>& tenders,
                        const std::vector<std::string>& texts) {
  state.Splits.clear();
  // Stops at the shorter list, so a text without a tender is ignored.
  for (size_t i = 0; i < tenders.size() && i < texts.size(); ++i) {
    const std::string_view text = base::TrimASCIISpace(texts[i]);
    if (text.empty() || text == "0") continue;
    auto amount = ::viza::base::ParseBoundedAmount(text);
    if (!amount.ok() || amount->Sign() <= 0) continue;
    state.Splits.push_back(SplitOf(tenders[i], *amount));
  }
}

std::optional<std::string> useRemaining(PaymentState& state,
                                        const std::vector<PaymentMethod>& tenders,
                                        std::vector<std::string> texts, size_t i) {
  // Splits must match the texts before Remaining is read; the early return below then also leaves
  // the state synced.
  syncPaymentAmounts(state, tenders, texts);
  const base::Decimal left = state.Remaining();
  if (left.Sign() <= 0 || i >= texts.size()) return std::nullopt;
  // What remains with this field's own amount counted.
  base::Decimal own;
  for (const PaymentSplit& s : state.Splits) {
    // Matched by method ID because skipped fields make Splits shorter than tenders: with texts ""
    // and "50", tender 1 has split 0.
    if (i < tenders.size() && s.MethodID == tenders[i].ID) own = s.Amount;
  }
  // With 50 in this field and 100 due, left is 50 and own is 50, so the field gets 100.00.
  texts[i] = (own + left).StringFixed(2);
  syncPaymentAmounts(state, tenders, texts);
  return texts[i];
}

base::Decimal customerStoreCredit(const std::optional<::viza::checkout::CustomerResult>& c) {
  if (!c) return {};
  auto credit = base::Decimal::Parse(base::TrimASCIISpace(c->StoreCredit));
  if (!credit.ok() || credit->Sign() <= 0) return {};
  return *credit;
}

void recomputeStoreCreditApplied(PaymentState& state, bool switchOn, const base::Decimal& credit) {
  base::Decimal applied;
  if (switchOn) applied = credit > state.OrderTotal ? state.OrderTotal : credit;
  // A switch turned on with no credit is stored as off, so the flag means a positive amount is
  // applied.
  state.UseStoreCredit = applied.Sign() > 0;
  state.StoreCreditApplied = state.UseStoreCredit ? applied : base::Decimal();
}

bool creditCoversAll(const PaymentState& state) {
  return state.UseStoreCredit && state.OrderTotal.Sign() > 0 &&
         state.StoreCreditApplied >= state.OrderTotal;
}

SubmitCheck checkTenders(PaymentState& state, const std::vector<PaymentMethod>& tenders,
                         const std::vector<std::string>& texts, std::string_view currency) {
  state.Splits.clear();
  // When credit pays for everything the texts are not even parsed, so a leftover entry cannot
  // block the order.
  if (!creditCoversAll(state)) {
    for (size_t i = 0; i < tenders.size() && i < texts.size(); ++i) {
      const std::string text(base::TrimASCIISpace(texts[i]));
      if (text.empty() || text == "0") continue;
      // A negative tender would let another one exceed the total unseen;
      // one beyond any sale would show a remaining of hundreds of digits.
      auto amount = ::viza::base::ParseBoundedAmount(text);
      if (!amount.ok()) {
        // Drops the splits of earlier fields too, so a rejected entry leaves no partial list
        // behind.
        state.Splits.clear();
        return {{"Invalid amount for " + tenders[i].Name + ": " + text + " \u2014 " +
                 amount.error().Message()}};
      }
      state.Splits.push_back(SplitOf(tenders[i], *amount));
    }
  }
  // Catches too much as well as too little: 150 against 100 reports a remaining of -50.00.
  if (!state.IsComplete()) {
    return {{"Remaining: " + ::viza::base::FormatMoney(state.Remaining().StringFixed(2), currency) +
             " \u2014 allocate full amount"}};
  }
  return {};
}

}  // namespace viza::ui::checkout

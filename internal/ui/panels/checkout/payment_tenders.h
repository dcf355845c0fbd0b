// The tender model of the payment step, as plain functions over the engine's
// PaymentState: which methods take an amount, the live splits of the amount
// fields, "Use remaining", the store credit and the checks before an order
// is sent.
//
// Thread-safety: pure functions; the state belongs to the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/decimal.h"
#include "internal/modules/checkout/customers.h"
#include "internal/modules/checkout/tender.h"

namespace viza::ui::checkout {

// The methods that get an amount field, in the order fetched: all but
// store credit and app credit.
std::vector<::viza::checkout::PaymentMethod> tenderMethods(
    const std::vector<::viza::checkout::PaymentMethod>& methods);
bool isTenderMethod(const ::viza::checkout::PaymentMethod& m);

// Whether a tender method is taken while the cloud cannot be reached: only
// cash and a card taken at the till, and only when the cloud confirms the
// method at once. A method it confirms later (a bank transfer) would be
// accepted on a promise nobody can check.
bool takenOffline(const ::viza::checkout::PaymentMethod& m);
// The tender methods offered: all of them online, those taken offline else.
std::vector<::viza::checkout::PaymentMethod> offeredTenders(
    std::vector<::viza::checkout::PaymentMethod> tenders, bool online);

// The amount due as the payment state holds it: the cart total to two
// places, so that a percentage discount's long fraction can still be met
// exactly by two-decimal tenders.
base::Decimal amountDue(const base::Decimal& cartTotal);

// Rebuilds Splits from the field texts for the live "Remaining": texts that
// are empty, "0", unreadable or not above zero are left out.
void syncPaymentAmounts(::viza::checkout::PaymentState& state,
                        const std::vector<::viza::checkout::PaymentMethod>& tenders,
                        const std::vector<std::string>& texts);

// "Use remaining" on tender i: the text to write into its field (what
// remains with that field's amount counted, two decimals), or none when
// nothing remains. Leaves the state synced with the fields.
std::optional<std::string> useRemaining(::viza::checkout::PaymentState& state,
                                        const std::vector<::viza::checkout::PaymentMethod>& tenders,
                                        std::vector<std::string> texts, size_t i);

// The chosen customer's usable store credit: the credit text read as a plain
// decimal when above zero, else zero.
base::Decimal customerStoreCredit(const std::optional<::viza::checkout::CustomerResult>& c);

// Applies the switch: the credit, at most the order total, when on.
void recomputeStoreCreditApplied(::viza::checkout::PaymentState& state, bool switchOn,
                                 const base::Decimal& credit);

// Store credit pays the whole order.
bool creditCoversAll(const ::viza::checkout::PaymentState& state);

// The splits an order is sent with, or the one staff line that stops it:
// "Invalid amount for %s: %s" for a text that cannot be read or is below
// zero, "Remaining: %s — allocate full amount" when the tenders do not meet
// the amount due exactly.
struct SubmitCheck {
  std::vector<std::string> Errors;
  bool ok() const { return Errors.empty(); }
};
SubmitCheck checkTenders(::viza::checkout::PaymentState& state,
                         const std::vector<::viza::checkout::PaymentMethod>& tenders,
                         const std::vector<std::string>& texts, std::string_view currency);

}  // namespace viza::ui::checkout

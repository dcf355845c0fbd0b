// Cart tax: the cart's lines, with the order discount spread over them, run
// through the tax engine with the store's ruleset. Receipts print the result
// when the cloud gave no tax, and an order captured offline adds its
// exclusive part to the cart's total.
//
// Thread-safety: pure functions; computeCartTax reads the cart once through
// its lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/decimal.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/connect/tax_ruleset.h"
#include "internal/modules/tax/tax.h"

namespace viza::checkout {

// What the engine needs of a ruleset.
struct taxRuleset {
  bool inclusive = false;
  std::string roundingStrategy;
  int places = 0;
  std::vector<tax::RuleLine> rules;
};

struct CartTax {
  std::vector<tax::ComputedLine> Lines;
  base::Decimal TotalTax;
  // Held in the prices.
  base::Decimal InclusiveTax;
  // To add on top of the prices; never below zero.
  base::Decimal ExclusiveTax;
  // Whether a ruleset applied at all.
  bool Applied = false;
};

// None for no wire or no rule lines, and for a rule whose rate is not a
// decimal: a sale never carries part of a ruleset.
std::optional<taxRuleset> buildRuleset(const std::optional<connect::TaxRulesetWire>& wire);

// Shares of discount over the line totals, one per line: each but the last is
// discount × total ÷ sum (16 places, then 2, half away from zero); the last
// takes the rest, so the shares add up to discount exactly. All zero when the
// discount or the sum is zero or below.
std::vector<base::Decimal> prorateDiscount(const std::vector<base::Decimal>& lineTotals,
                                           const base::Decimal& discount);

// The cart's tax under the ruleset (as the station sync gives it: none when
// tax is off for the store).
CartTax computeCartTax(const std::optional<connect::TaxRulesetWire>& wire, const Cart& cart);

}  // namespace viza::checkout

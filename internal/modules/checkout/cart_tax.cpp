/*
 * Works out the tax on a cart from the store's ruleset as it came over the wire. The ruleset is
 * checked and converted first, then one snapshot gives the line totals and the combined discount,
 * the discount is split over the lines, and the tax engine gets one entry per line. No state is
 * kept between calls.
 */
#include "internal/modules/checkout/cart_tax.h"

#include "internal/modules/checkout/snapshot.h"

namespace viza::checkout {

using base::Decimal;
using base::RoundingMode;

std::optional<taxRuleset> buildRuleset(const std::optional<connect::TaxRulesetWire>& wire) {
  if (!wire || wire->Lines.empty()) return std::nullopt;
  taxRuleset r;
  r.inclusive = wire->IsInclusive;
  r.roundingStrategy = wire->RoundingStrategy;
  r.places = wire->Places;
  r.rules.reserve(wire->Lines.size());
  for (const connect::TaxRuleLineWire& l : wire->Lines) {
    auto rate = Decimal::Parse(l.Rate);
    if (!rate.ok()) return std::nullopt;
    r.rules.push_back(tax::RuleLine{*rate, l.ChargeBase, l.Label});
  }
  return r;
}

std::vector<Decimal> prorateDiscount(const std::vector<Decimal>& lineTotals,
                                     const Decimal& discount) {
  std::vector<Decimal> shares(lineTotals.size());
  if (lineTotals.empty()) return shares;
  Decimal sum;
  for (const Decimal& t : lineTotals) sum += t;
  // The sum is the divisor below, and a negative one would turn the signs of the shares around.
  if (discount.Sign() <= 0 || sum.Sign() <= 0) return shares;
  Decimal given;
  // The last line is left out because it absorbs the rounding. For 10.00 over 50.00 and 57.50 the
  // first share is 10 × 50 ÷ 107.5 = 4.6511…, so 4.65, and the last is 10.00 − 4.65 = 5.35.
  for (size_t i = 0; i + 1 < lineTotals.size(); ++i) {
    // sum is above zero, so the division cannot fail.
    shares[i] = (discount * lineTotals[i])
                    .Div(sum, 16, RoundingMode::kHalfAwayFromZero)
                    .value()
                    .Round(2, RoundingMode::kHalfAwayFromZero);
    given += shares[i];
  }
  shares.back() = discount - given;
  return shares;
}

CartTax computeCartTax(const std::optional<connect::TaxRulesetWire>& wire, const Cart& cart) {
  CartTax out;
  std::optional<taxRuleset> ruleset = buildRuleset(wire);
  if (!ruleset) return out;
  // Set before the cart is read, so an empty cart still reports that a ruleset applied.
  out.Applied = true;

  // One read of the cart, so the lines and the discount belong together.
  CartSnapshot s = cart.Snapshot();
  Decimal discount = orderDiscount(s.Items, s.DiscountAmount, s.DiscountType);
  if (s.Coupon) discount += s.Coupon->DiscountAmount;
  // A percentage comes with sixteen places; without the zeros every share's
  // arithmetic stays small.
  discount = discount.Trimmed();

  std::vector<Decimal> totals;
  totals.reserve(s.Items.size());
  for (const CartItem& it : s.Items) totals.push_back(it.LineTotal());
  std::vector<Decimal> shares = prorateDiscount(totals, discount);

  std::vector<tax::CartLine> lines;
  lines.reserve(totals.size());
  for (size_t i = 0; i < totals.size(); ++i) {
    // LineTotal already holds the quantity and the line discount, so each line goes in once at its
    // whole total, keyed by its index in the cart.
    lines.push_back(tax::CartLine{std::to_string(i), totals[i], Decimal(1), shares[i]});
  }
  tax::Computation c = tax::Compute(ruleset->inclusive, ruleset->roundingStrategy, ruleset->places,
                                    ruleset->rules, lines);
  out.Lines = std::move(c.Lines);
  out.TotalTax = c.TotalTax;
  out.InclusiveTax = c.InclusiveTax;
  out.ExclusiveTax = c.TotalTax - c.InclusiveTax;
  if (out.ExclusiveTax.Sign() < 0) out.ExclusiveTax = Decimal();
  return out;
}

}  // namespace viza::checkout

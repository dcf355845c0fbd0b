/*
 * Works out an unrounded tax for every pair of line and rule, then rounds them all in one pass.
 * Compute turns the rates into fractions once, lets computeTemplateLines append a subLine per rule
 * for each cart line, and hands the full list to finaliseAmounts. Results are matched by index,
 * rounded[i] belonging to subs[i], so the list must keep its order between the steps. Rounding
 * last lets charge bases and the invoice total build on unrounded taxes.
 */
#include "internal/modules/tax/tax.h"

#include <cstddef>

namespace viza::tax {
namespace {

using base::Decimal;
using base::RoundingMode;

constexpr int32_t kFractionPlaces = 16;
constexpr int32_t kNetBasePlaces = 20;
constexpr int kDefaultPlaces = 2;

struct subLine {
  std::string sourceLineID;
  std::string label;
  Decimal tax;  // unrounded
  Decimal taxableBase;
  bool isInclusive = false;
};

// Gives one fraction per rule at the rule's own index, which computeTemplateLines relies on. The
// divisor is a constant 100, so division by zero cannot arise.
std::vector<Decimal> RateFractions(const std::vector<RuleLine>& rules) {
  static const Decimal kHundred(100);
  std::vector<Decimal> out;
  out.reserve(rules.size());
  for (const RuleLine& r : rules) {
    // Trimmed: 0.075 rather than 0.0750000000000000, so the products of
    // every line stay small numbers rather than thirty-digit ones.
    out.push_back(
        r.Rate.Div(kHundred, kFractionPlaces, RoundingMode::kHalfAwayFromZero).value().Trimmed());
  }
  return out;
}

void computeTemplateLines(const std::string& lineID, const Decimal& base, bool inclusive,
                          const std::vector<RuleLine>& rules, const std::vector<Decimal>& fractions,
                          std::vector<subLine>& out) {
  if (inclusive) {
    Decimal sum;
    for (const Decimal& f : fractions) sum += f;
    Decimal net = base;
    // Rates that add up to −100 % would divide by zero; such a ruleset
    // backs nothing out rather than crashing the sale.
    if (!sum.IsZero()) {
      // For 100 at 7.5 % this is 100 / 1.075 = 93.0232…, and the tax 93.0232… × 0.075 = 6.9767…,
      // later rounded to 6.98.
      auto divided = base.Div(Decimal(1) + sum, kNetBasePlaces, RoundingMode::kHalfAwayFromZero);
      if (divided.ok()) net = *divided;
    }
    for (size_t k = 0; k < rules.size(); ++k) {
      out.push_back(subLine{lineID, rules[k].Label, net * fractions[k], net, true});
    }
    return;
  }
  // Earlier lines' entries are already in out; this marks where the current line begins, so
  // previous_row cannot reach into another line.
  const size_t first = out.size();
  Decimal earlier;  // the taxes of this line's earlier rules
  for (size_t k = 0; k < rules.size(); ++k) {
    const RuleLine& r = rules[k];
    Decimal charge = base;
    // With base 100 and three 10 % rules, the second on previous_row and the third on grand_total,
    // the charges are 100, 110 and 100 + 10 + 11 = 121.
    if (r.ChargeBase == kChargeBaseGrandTotal) {
      charge = base + earlier;
    } else if (r.ChargeBase == kChargeBasePreviousRow && k > 0) {
      charge = base + out[first + k - 1].tax;
    }
    Decimal tax = charge * fractions[k];
    earlier += tax;
    out.push_back(subLine{lineID, r.Label, tax, charge, false});
  }
}

Decimal roundLine(const Decimal& d, std::string_view strategy, int places) {
  return d.Round(places, strategy == kRoundingHalfEvenLine ? RoundingMode::kHalfEven
                                                           : RoundingMode::kHalfAwayFromZero);
}

// The rounded taxes in order and their total.
Decimal finaliseAmounts(const std::vector<subLine>& subs, std::string_view strategy, int places,
                        std::vector<Decimal>& rounded) {
  rounded.clear();
  if (subs.empty()) return Decimal();
  rounded.reserve(subs.size());
  Decimal roundedSum;
  Decimal rawSum;
  for (const subLine& s : subs) {
    rounded.push_back(roundLine(s.tax, strategy, places));
    roundedSum += rounded.back();
    rawSum += s.tax;
  }
  if (strategy != kRoundingHalfUpInvoice) return roundedSum;
  Decimal total = rawSum.Round(places, RoundingMode::kHalfAwayFromZero);
  // Three taxes of 0.333 round to 0.33 each, 0.99 together, but their raw sum 0.999 rounds to
  // 1.00. The 0.01 between them goes to one amount, so the lines still add up to the total.
  if (total != roundedSum) {
    size_t largest = 0;
    for (size_t i = 1; i < rounded.size(); ++i) {
      // Strictly greater, so the first of equal amounts takes the difference.
      if (rounded[i].Abs() > rounded[largest].Abs()) largest = i;
    }
    rounded[largest] += total - roundedSum;
  }
  return total;
}

}  // namespace

Computation Compute(bool inclusive, std::string_view roundingStrategy, int places,
                    const std::vector<RuleLine>& rules, const std::vector<CartLine>& lines) {
  if (places == 0) places = kDefaultPlaces;
  std::vector<subLine> subs;
  subs.reserve(rules.size() * lines.size());
  const std::vector<Decimal> fractions = RateFractions(rules);
  for (const CartLine& l : lines) {
    // The discount counts once for the whole line, not per unit: 25.00 × 2 − 4.65 = 45.35.
    computeTemplateLines(l.LineID, l.UnitPrice * l.Quantity - l.Discount, inclusive, rules,
                         fractions, subs);
  }
  std::vector<Decimal> rounded;
  Computation c;
  c.TotalTax = finaliseAmounts(subs, roundingStrategy, places, rounded);
  c.Lines.reserve(subs.size());
  for (size_t i = 0; i < subs.size(); ++i) {
    subLine& s = subs[i];
    c.Lines.push_back(ComputedLine{std::move(s.sourceLineID), std::move(s.label),
                                   s.taxableBase.Round(places, RoundingMode::kHalfAwayFromZero),
                                   rounded[i], s.isInclusive});
    // Adds the amounts after any invoice adjustment, so in inclusive mode the sum equals TotalTax.
    if (s.isInclusive) c.InclusiveTax += rounded[i];
  }
  return c;
}

}  // namespace viza::tax

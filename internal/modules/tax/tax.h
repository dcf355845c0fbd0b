// The tax engine: given a ruleset's rules and taxable lines, one tax amount
// per rule and line, rounded by the ruleset's strategy, and their sums.
//
// Rates are percentages (7.5 means 7.5 %); a rate's fraction is carried to 16
// places. In inclusive mode the prices hold the tax, which is backed out by
// dividing to 20 places; in exclusive mode each rule charges the line's base,
// or with a charge base the base plus earlier taxes of the line. Amounts are
// rounded to the ruleset's places (0 means 2).
//
// Thread-safety: pure functions over values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/decimal.h"

namespace viza::tax {

// Charge bases; any other value charges the line's own base.
inline constexpr std::string_view kChargeBaseGrandTotal = "grand_total";
inline constexpr std::string_view kChargeBasePreviousRow = "previous_row";
// Rounding strategies; any other value rounds each amount half away from
// zero.
inline constexpr std::string_view kRoundingHalfEvenLine = "half_even_line";
inline constexpr std::string_view kRoundingHalfUpInvoice = "half_up_invoice";

struct RuleLine {
  base::Decimal Rate;  // a percentage
  std::string ChargeBase;
  std::string Label;
};

struct CartLine {
  std::string LineID;
  base::Decimal UnitPrice;
  base::Decimal Quantity;
  base::Decimal Discount;
};

struct ComputedLine {
  std::string SourceLineID;
  std::string Label;
  base::Decimal TaxableBase;  // rounded to the places half away from zero
  base::Decimal TaxAmount;    // rounded by the strategy
  bool IsInclusive = false;

  bool operator==(const ComputedLine&) const = default;
};

struct Computation {
  // Grouped by input line in input order, within a line in rule order.
  std::vector<ComputedLine> Lines;
  base::Decimal TotalTax;
  // The part of TotalTax held in inclusive prices.
  base::Decimal InclusiveTax;
};

Computation Compute(bool inclusive, std::string_view roundingStrategy, int places,
                    const std::vector<RuleLine>& rules, const std::vector<CartLine>& lines);

}  // namespace viza::tax

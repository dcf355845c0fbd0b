/*
 * Checks Compute against amounts worked out by hand, in exclusive and inclusive mode, for the
 * rounding strategies, the charge bases and empty input. Small builders turn decimal texts into
 * rules and lines, and most results are compared as text. The tables of cases vary one thing at a
 * time and run through a single loop each, with the case name added to a failure.
 */
#include "internal/modules/tax/tax.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace viza::tax::tax_test {
namespace {

using base::Decimal;

Decimal D(std::string_view s) { return Decimal::Parse(s).value(); }

// The empty default for the charge base makes a rule charge the line's own base.
RuleLine Rule(std::string_view rate, std::string base = "", std::string label = "VAT") {
  return RuleLine{D(rate), std::move(base), std::move(label)};
}

CartLine Line(std::string id, std::string_view price, std::string_view qty = "1",
              std::string_view discount = "0") {
  return CartLine{std::move(id), D(price), D(qty), D(discount)};
}

// Compared as text the number of places counts as well: "10.00" is not "10", though the two are
// equal as Decimals.
std::vector<std::string> Amounts(const Computation& c) {
  std::vector<std::string> out;
  for (const ComputedLine& l : c.Lines) out.push_back(l.TaxAmount.String());
  return out;
}

TEST(TaxTest, WorkedExclusiveExample) {
  // The shares 4.65 and 5.35 of a 10.00 discount are already taken off.
  Computation c = Compute(false, "half_up_invoice", 2,
                          {Rule("7.5", "", "VAT"), Rule("1", "previous_row", "Levy")},
                          {Line("0", "25.00", "2", "4.65"), Line("1", "57.50", "1", "5.35")});
  std::vector<ComputedLine> want = {
      {"0", "VAT", D("45.35"), D("3.40"), false},
      {"0", "Levy", D("48.75"), D("0.49"), false},
      {"1", "VAT", D("52.15"), D("3.91"), false},
      {"1", "Levy", D("56.06"), D("0.56"), false},
  };
  EXPECT_EQ(c.Lines, want);
  EXPECT_EQ(c.Lines[1].TaxableBase.String(), "48.75");
  // The raw taxes add up to 8.360625, which rounds to 8.36. The rounded amounts make 8.36 too, so
  // the invoice strategy adjusts nothing here.
  EXPECT_EQ(c.TotalTax.String(), "8.36");
  EXPECT_TRUE(c.InclusiveTax.IsZero());
}

TEST(TaxTest, InclusiveBacksTheTaxOut) {
  for (std::string_view strategy : {"half_up_invoice", "half_even_line", ""}) {
    SCOPED_TRACE(strategy);
    // Charge bases play no part in inclusive mode.
    Computation c = Compute(true, strategy, 2, {Rule("7.5", "grand_total")}, {Line("a", "100")});
    ASSERT_EQ(c.Lines.size(), 1u);
    // 100 / 1.075 is 93.0232… and the tax 6.9767…; neither is a tie and there is only one amount,
    // so all three strategies agree.
    EXPECT_EQ(c.Lines[0].TaxAmount.String(), "6.98");
    EXPECT_EQ(c.Lines[0].TaxableBase.String(), "93.02");
    EXPECT_TRUE(c.Lines[0].IsInclusive);
    EXPECT_EQ(c.TotalTax.String(), "6.98");
    EXPECT_EQ(c.InclusiveTax.String(), "6.98");
  }
  // Two inclusive rules share one net base: 115 / 1.15 = 100.
  Computation two = Compute(true, "", 2, {Rule("10"), Rule("5")}, {Line("a", "115")});
  EXPECT_EQ(Amounts(two), (std::vector<std::string>{"10.00", "5.00"}));
  EXPECT_EQ(two.Lines[1].TaxableBase, D("100"));
  // Rates that cancel out back nothing out and never divide by zero.
  Computation zero = Compute(true, "", 2, {Rule("10"), Rule("-10")}, {Line("a", "50")});
  // The fractions 0.1 and −0.1 sum to zero, the division is skipped and both rules charge the full
  // 50.
  EXPECT_EQ(Amounts(zero), (std::vector<std::string>{"5.00", "-5.00"}));
  Computation minus100 = Compute(true, "", 2, {Rule("-100")}, {Line("a", "50")});
  // Here 1 + (−1) is zero and the division fails, so the net stays 50 and the tax is 50 × −1.
  EXPECT_EQ(Amounts(minus100), (std::vector<std::string>{"-50.00"}));
}

TEST(TaxTest, Rounding) {
  struct Case {
    std::string name;
    std::string strategy;
    int places;
    std::vector<RuleLine> rules;
    std::vector<CartLine> lines;
    std::vector<std::string> amounts;
    std::string total;
  };
  // 12.5 % of 1 is exactly 0.125, a tie: half even goes to 0.12, the other strategies to 0.13.
  // With three places, 0.1 gives the tie 0.0125 and so 0.013. At 33.3 % three lines of 1 owe 0.333
  // each, 0.999 in all, and only the invoice strategy lifts the total from 0.99 to 1.00.
  const std::vector<Case> cases = {
      {"0.125 half even", "half_even_line", 2, {Rule("12.5")}, {Line("a", "1")}, {"0.12"}, "0.12"},
      {"0.125 per line", "", 2, {Rule("12.5")}, {Line("a", "1")}, {"0.13"}, "0.13"},
      {"0.125 on the invoice",
       "half_up_invoice",
       2,
       {Rule("12.5")},
       {Line("a", "1")},
       {"0.13"},
       "0.13"},
      {"places 0 means 2", "", 0, {Rule("12.5")}, {Line("a", "1")}, {"0.13"}, "0.13"},
      {"places 3", "", 3, {Rule("12.5")}, {Line("a", "0.1")}, {"0.013"}, "0.013"},
      {"invoice adjustment goes to the first of equals",
       "half_up_invoice",
       2,
       {Rule("33.3")},
       {Line("0", "1"), Line("1", "1"), Line("2", "1")},
       {"0.34", "0.33", "0.33"},
       "1.00"},
      {"no adjustment per line",
       "half_even_line",
       2,
       {Rule("33.3")},
       {Line("0", "1"), Line("1", "1"), Line("2", "1")},
       {"0.33", "0.33", "0.33"},
       "0.99"},
      {"no adjustment by default",
       "",
       2,
       {Rule("33.3")},
       {Line("0", "1"), Line("1", "1"), Line("2", "1")},
       {"0.33", "0.33", "0.33"},
       "0.99"},
      // 0.333 + 0.666 + 0.333 = 1.332 → 1.33; rounded 0.33 + 0.67 + 0.33 = 1.33.
      {"no difference, no adjustment",
       "half_up_invoice",
       2,
       {Rule("33.3")},
       {Line("0", "1"), Line("1", "2"), Line("2", "1")},
       {"0.33", "0.67", "0.33"},
       "1.33"},
      // 0.333 − 0.999 + 0.333 = −0.333 → −0.33, while the rounded amounts
      // 0.33 − 1.00 + 0.33 make −0.34: the cent goes to the −1.00.
      {"adjustment goes to the largest absolute amount",
       "half_up_invoice",
       2,
       {Rule("33.3")},
       {Line("0", "1"), Line("1", "-3"), Line("2", "1")},
       {"0.33", "-0.99", "0.33"},
       "-0.33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Computation got = Compute(false, c.strategy, c.places, c.rules, c.lines);
    EXPECT_EQ(Amounts(got), c.amounts);
    EXPECT_EQ(got.TotalTax.String(), c.total);
  }
}

TEST(TaxTest, ChargeBases) {
  struct Case {
    std::string name;
    std::vector<RuleLine> rules;
    std::vector<std::string> bases;
    std::vector<std::string> amounts;
  };
  // In the third case the last rule charges 100 + 20 and leaves out the first rule's 10, where
  // grand_total would charge 130. In the fourth, "Grand_Total" is not recognised because names are
  // compared with case, so the rule falls back to 100.
  const std::vector<Case> cases = {
      {"previous_row on the first rule charges the base",
       {Rule("10", "previous_row"), Rule("10", "previous_row")},
       {"100.00", "110.00"},
       {"10.00", "11.00"}},
      {"grand_total on the third rule adds both earlier taxes",
       {Rule("10"), Rule("10", "previous_row"), Rule("10", "grand_total")},
       {"100.00", "110.00", "121.00"},
       {"10.00", "11.00", "12.10"}},
      {"previous_row takes only the rule before it",
       {Rule("10"), Rule("20"), Rule("10", "previous_row")},
       {"100.00", "100.00", "120.00"},
       {"10.00", "20.00", "12.00"}},
      {"an unknown base is the line's own",
       {Rule("10"), Rule("10", "Grand_Total")},
       {"100.00", "100.00"},
       {"10.00", "10.00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 40 × 2.5 makes a base of 100 for each case, so a rate reads directly as its tax on the plain
    // base.
    Computation got = Compute(false, "", 2, c.rules, {Line("a", "40", "2.5")});
    std::vector<std::string> bases;
    for (const ComputedLine& l : got.Lines) bases.push_back(l.TaxableBase.String());
    EXPECT_EQ(bases, c.bases);
    EXPECT_EQ(Amounts(got), c.amounts);
  }
}

TEST(TaxTest, NothingToTax) {
  Computation none = Compute(false, "half_up_invoice", 2, {Rule("7.5")}, {});
  EXPECT_TRUE(none.Lines.empty());
  EXPECT_TRUE(none.TotalTax.IsZero());
  // Without rules the inclusive path finds a rate sum of zero, skips the division and adds no
  // entry, so a line of 10 yields no tax.
  Computation noRules = Compute(true, "half_up_invoice", 2, {}, {Line("a", "10")});
  EXPECT_TRUE(noRules.Lines.empty());
  EXPECT_TRUE(noRules.TotalTax.IsZero());
  EXPECT_TRUE(noRules.InclusiveTax.IsZero());
}

}  // namespace
}  // namespace viza::tax::tax_test

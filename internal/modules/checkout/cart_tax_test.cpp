/*
 * Checks cart tax from the ruleset's JSON to the final figures, mostly by running computeCartTax
 * on a real cart, with a separate table for the discount split. Amounts are compared as text where
 * the printed places matter and as decimals where the value is enough.
 */
#include "internal/modules/checkout/cart_tax.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"

namespace viza::checkout::cart_tax_test {
namespace {

using base::Decimal;
using base::testing::IsOk;
using ::testing::IsEmpty;

Decimal D(std::string_view s) { return Decimal::Parse(s).value(); }

// The ruleset as the cloud sends it, read through the cloud link's decoder.
std::optional<connect::TaxRulesetWire> Wire(std::string_view json) {
  auto w = connect::DecodeTaxRuleset(json);
  EXPECT_THAT(w, IsOk()) << json;
  // A text that does not decode has already failed the test above; returning none avoids reading a
  // missing value.
  if (!w.ok()) return std::nullopt;
  // buildRuleset looks at no enabled flag, so the disabled case below depends on this call giving
  // none.
  return connect::EnabledTaxRuleset(*w);
}

// The levy is charged on the previous row, which is the line's base plus its VAT, so the order of
// the two rules matters.
constexpr std::string_view kVATAndLevy = R"({"enabled": true, "is_inclusive": false,
  "rounding_strategy": "half_up_invoice", "places": 2,
  "lines": [{"rate": "7.5", "charge_base": "", "label": "VAT"},
            {"rate": "1", "charge_base": "previous_row", "label": "Levy"}]})";

// The quantity is set by product id, which finds the first match, so each call on one cart needs
// its own id.
void Add(Cart& cart, std::string id, std::string_view price, std::string_view qty = "1") {
  SearchResult p;
  p.PublicID = std::move(id);
  cart.AddConfiguredItem(p, D(price), {});
  cart.SetQuantity(p.PublicID, D(qty));
}

// Keeps trailing zeros visible, so 4.65 and 4.650 would count as different.
std::vector<std::string> Texts(const std::vector<Decimal>& ds) {
  std::vector<std::string> out;
  for (const Decimal& d : ds) out.push_back(d.String());
  return out;
}

// The shares of 4.65 and 5.35 leave bases of 50.00 − 4.65 = 45.35 and 57.50 − 5.35 = 52.15. VAT on
// 45.35 is 3.40125, so 3.40; the levy is 1 % of 45.35 + 3.40 = 48.75, so 0.49. The four taxes,
// 3.40 + 0.49 + 3.91 + 0.56, make 8.36.
TEST(CartTaxTest, WorkedExample) {
  Cart cart;
  Add(cart, "a", "25.00", "2");
  Add(cart, "b", "57.50");
  cart.SetOrderDiscount(D("10.00"), "");
  CartTax t = computeCartTax(Wire(kVATAndLevy), cart);
  ASSERT_TRUE(t.Applied);
  std::vector<tax::ComputedLine> want = {
      {"0", "VAT", D("45.35"), D("3.40"), false},
      {"0", "Levy", D("48.75"), D("0.49"), false},
      {"1", "VAT", D("52.15"), D("3.91"), false},
      {"1", "Levy", D("56.06"), D("0.56"), false},
  };
  EXPECT_EQ(t.Lines, want);
  EXPECT_EQ(t.TotalTax.String(), "8.36");
  EXPECT_TRUE(t.InclusiveTax.IsZero());
  EXPECT_EQ(t.ExclusiveTax.String(), "8.36");

  EXPECT_EQ(Texts(prorateDiscount({D("50.00"), D("57.50")}, D("10.00"))),
            (std::vector<std::string>{"4.65", "5.35"}));
}

// The cart holds a line, so the empty result comes from the ruleset and not from having nothing to
// tax. One bad rate also voids the valid 7.5 beside it.
TEST(CartTaxTest, NoRuleset) {
  Cart cart;
  Add(cart, "a", "10");
  struct Case {
    std::string name;
    std::optional<connect::TaxRulesetWire> wire;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt},
      {"disabled", Wire(R"({"enabled": false, "lines": [{"rate": "7.5"}]})")},
      {"no rule lines", Wire(R"({"enabled": true, "lines": []})")},
      {"one rate not a number",
       Wire(R"({"enabled": true, "lines": [{"rate": "7.5"}, {"rate": "seven"}]})")},
      {"a blank rate", Wire(R"({"enabled": true, "lines": [{"rate": ""}]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildRuleset(c.wire), std::nullopt);
    CartTax t = computeCartTax(c.wire, cart);
    EXPECT_FALSE(t.Applied);
    EXPECT_THAT(t.Lines, IsEmpty());
    EXPECT_TRUE(t.TotalTax.IsZero());
    EXPECT_TRUE(t.InclusiveTax.IsZero());
    EXPECT_TRUE(t.ExclusiveTax.IsZero());
  }
}

// Applied tells that a ruleset was in force, not that there was anything to tax.
TEST(CartTaxTest, RulesetAppliesToAnEmptyCart) {
  Cart cart;
  CartTax t = computeCartTax(Wire(kVATAndLevy), cart);
  EXPECT_TRUE(t.Applied);
  EXPECT_THAT(t.Lines, IsEmpty());
  EXPECT_TRUE(t.TotalTax.IsZero());
}

// Inclusive tax is taken out of the price: 100 ÷ 1.075 is 93.02, which leaves 6.98 as tax and
// nothing to add on top.
TEST(CartTaxTest, InclusiveAndPlaces) {
  Cart cart;
  Add(cart, "a", "100");
  // Places 0 rounds to two.
  CartTax t = computeCartTax(Wire(R"({"enabled": true, "is_inclusive": true, "places": 0,
               "lines": [{"rate": "7.5", "label": "VAT"}]})"),
                             cart);
  ASSERT_EQ(t.Lines.size(), 1u);
  EXPECT_EQ(t.Lines[0].TaxableBase.String(), "93.02");
  EXPECT_EQ(t.Lines[0].TaxAmount.String(), "6.98");
  EXPECT_EQ(t.TotalTax.String(), "6.98");
  EXPECT_EQ(t.InclusiveTax.String(), "6.98");
  EXPECT_TRUE(t.ExclusiveTax.IsZero());

  // A negative inclusive tax leaves nothing to add on top, never a negative.
  CartTax negative = computeCartTax(
      Wire(R"({"enabled": true, "is_inclusive": true, "lines": [{"rate": "-10"}]})"), cart);
  // 100 ÷ 0.9 is 111.11, so the tax held in a price of 100 is 100 − 111.11 = −11.11.
  EXPECT_EQ(negative.TotalTax.String(), "-11.11");
  EXPECT_TRUE(negative.ExclusiveTax.IsZero());
}

TEST(CartTaxTest, ProrateDiscount) {
  struct Case {
    std::string name;
    std::vector<std::string> totals;
    std::string discount;
    std::vector<std::string> want;
  };
  // In the half-way case 0.05 over two equal lines is 0.025 each: the first rounds up to 0.03 and
  // the last keeps 0.02. In the case before it, 3.3333 − 1.11 − 1.11 leaves 1.1133.
  const std::vector<Case> cases = {
      {"no lines", {}, "5", {}},
      {"one line takes it all", {"10"}, "3.333", {"3.333"}},
      {"zero discount", {"10", "20"}, "0", {"0", "0"}},
      {"negative discount", {"10", "20"}, "-5", {"0", "0"}},
      {"lines adding up to zero", {"10", "-10"}, "5", {"0", "0"}},
      {"lines adding up to less", {"10", "-20"}, "5", {"0", "0"}},
      {"extra decimals stay in the last share",
       {"10", "10", "10"},
       "3.3333",
       {"1.11", "1.11", "1.1133"}},
      {"half away from zero", {"1", "1"}, "0.05", {"0.03", "0.02"}},
      {"more than the sum is spread as given", {"10", "30"}, "60", {"15.00", "45"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Decimal> totals;
    for (const std::string& t : c.totals) totals.push_back(D(t));
    std::vector<Decimal> shares = prorateDiscount(totals, D(c.discount));
    ASSERT_EQ(shares.size(), c.want.size());
    Decimal sum;
    for (size_t i = 0; i < shares.size(); ++i) {
      EXPECT_EQ(shares[i], D(c.want[i])) << i;
      sum += shares[i];
    }
    // Where the split gives all zeros, as for a negative discount, the shares do not add up to the
    // discount, so the sum is not compared.
    if (!shares.empty() && sum.Sign() != 0) {
      EXPECT_EQ(sum, D(c.discount));
    }
  }
}

TEST(CartTaxTest, CouponIsSpreadWithTheOrderDiscount) {
  Cart cart;
  Add(cart, "a", "10");
  Add(cart, "b", "20");
  cart.SetOrderDiscount(D("10"), "percentage");  // 3
  cart.SetCoupon(AppliedCoupon{"C", "", "", D("1.5"), false});
  CartTax t = computeCartTax(Wire(R"({"enabled": true, "rounding_strategy": "half_even_line",
               "lines": [{"rate": "10", "label": "VAT"}]})"),
                             cart);
  ASSERT_EQ(t.Lines.size(), 2u);
  // 4.5 spread over 10 and 20: 1.50 and 3.00.
  EXPECT_EQ(t.Lines[0].TaxableBase.String(), "8.50");
  EXPECT_EQ(t.Lines[1].TaxableBase.String(), "17.00");
  // 10 % of 8.50 and of 17.00 is 0.85 and 1.70. The ruleset leaves out is_inclusive, and the whole
  // tax counts as exclusive.
  EXPECT_EQ(t.TotalTax.String(), "2.55");
  EXPECT_EQ(t.ExclusiveTax.String(), "2.55");
}

}  // namespace
}  // namespace viza::checkout::cart_tax_test

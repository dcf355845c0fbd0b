/*
 * Runs the money and quantity functions over tables of literal input and expected text, so a new
 * rule is usually one more row. The formatting tests compare whole strings, symbol and separators
 * included. The parsing tests compare decimals or the error, and the bounded test checks the exact
 * words shown to staff. The looping tests put the input in a trace or message, because the failing
 * line alone would not tell which row broke.
 */
#include "internal/base/money.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"
#include "internal/base/strings.h"

namespace viza::base::money_test {
namespace {

using base::Decimal;
using base::testing::ErrorIs;

// The parse result is taken without a check, so pass only text that is known to be a decimal.
Decimal D(std::string_view s) { return Decimal::Parse(s).value(); }

// The amount is treated as characters: "0001234.5" loses its leading zeros and is then grouped,
// "-1234.500" keeps its last zeros, and "12.3.4" passes through though it is no number.
TEST(MoneyTest, FormatMoney) {
  struct Case {
    std::string_view amount, currency, want;
  };
  const Case cases[] = {
      {"1234567.50", "NGN", "₦1,234,567.50"},
      {"999.99", "USD", "$999.99"},
      {"1000", "GBP", "£1,000"},
      {"-1234.5", "EUR", "€-1,234.5"},  // the symbol comes before the sign
      {"1234.50", "CAD", "CAD 1,234.50"},
      {"1234.50", "cad", "cad 1,234.50"},  // an unknown code is kept as passed
      {"1234.50", "usd", "$1,234.50"},
      {"5", "kes", "KSh5"},
      {"5", "GHS", "₵5"},
      {"5", "ZAR", "R5"},
      {"1234.50", "", "1,234.50"},
      {"", "NGN", ""},
      // Grouping works on the characters, never on a value.
      {"0001234.5", "", "1,234.5"},
      {"000", "", "0"},
      {"-0.50", "", "-0.50"},
      {"123456", "", "123,456"},
      {"1234567", "", "1,234,567"},
      {"12.3.4", "", "12.3.4"},
      {"-1234.500", "", "-1,234.500"},
      {"1234.", "", "1,234."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.amount) + " " + std::string(c.currency));
    EXPECT_EQ(FormatMoney(c.amount, c.currency), c.want);
  }
}

// Here the sign goes before the symbol, unlike in FormatMoney. Rounding comes before the sign is
// chosen: "-0.001" becomes zero and shows no minus, while "12.345" goes up to 12.35.
TEST(MoneyTest, FormatMoneyFixed) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"800", "₦800.00"},      {"800.0", "₦800.00"},
      {"5100.0", "₦5,100.00"}, {"12.345", "₦12.35"},
      {"-0.5", "-₦0.50"},      {"-1890", "-₦1,890.00"},
      {"-0.001", "₦0.00"},     {" 3 ", "₦3.00"},
      {"n/a", "₦n/a"},         {"", ""},
  };
  for (const auto& [amount, want] : cases) {
    EXPECT_EQ(FormatMoneyFixed(amount, "NGN"), want) << amount;
    // An amount already read writes as its text does.
    if (auto d = Decimal::Parse(TrimASCIISpace(amount)); d.ok()) {
      // Both overloads must agree. "n/a" and "" don't read as decimals, so they are checked
      // through the text overload alone.
      EXPECT_EQ(FormatMoneyFixed(*d, "NGN"), want) << amount;
    }
  }
}

TEST(MoneyTest, CurrencySymbol) {
  EXPECT_EQ(CurrencySymbol("NGN"), "₦");
  EXPECT_EQ(CurrencySymbol("eur"), "€");
  // The space after an unknown code is part of the result, which is why FormatMoney gives "CAD
  // 1,234.50" without adding one.
  EXPECT_EQ(CurrencySymbol("XOF"), "XOF ");
  EXPECT_EQ(CurrencySymbol(""), "");
}

// Symbols, commas and outer white space go before the number is read, so "KSh 2,000" leaves
// "2000". A symbol with nothing after it counts as blank and gives zero.
TEST(MoneyTest, ParseAmount) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"₦1,250.50", "1250.50"},
      {"KSh 2,000", "2000"},
      {"R 1,000", "1000"},
      {"  $ 12.5 ", "12.5"},
      {"£€3", "3"},             // one symbol of each kind, in the table's order
      {"\u00a0₦5\u3000", "5"},  // Unicode white space at both ends
      {"", "0"},
      {"   ", "0"},
      {"₦", "0"},
      {"-1,234.56", "-1234.56"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseAmount(c.text);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, D(c.want));
    // The text is compared as well as the value, since String can show trailing zeros, as the
    // "12.500" row of the bounded test does.
    EXPECT_EQ(got->String(), D(c.want).String());
  }
}

// White space inside the number is not dropped, so "1 000" fails although "1,000" would pass.
TEST(MoneyTest, ParseAmountRejects) {
  const std::string_view cases[] = {
      "ksh 5",  // the prefix test is case-sensitive
      "$₦5",    // "₦" was tested before "$", so only "$" is dropped
      "12abc", "1 000", "N5",
  };
  for (std::string_view c : cases) {
    SCOPED_TRACE(c);
    EXPECT_THAT(ParseAmount(c), ErrorIs(base::kInvalidDecimal));
  }
}

// The limits themselves are allowed: 999,999,999.99 passes and 1000000000 does not. Three places
// are fine for a quantity but too many for money.
TEST(MoneyTest, BoundedAmountsAndQuantities) {
  struct Case {
    std::string_view text;
    AmountKind kind;
    std::string_view want;  // the value, or the error's text
    bool ok;
  };
  const Case cases[] = {
      {"₦1,250.50", AmountKind::kMoney, "1250.50", true},
      {"999,999,999.99", AmountKind::kMoney, "999999999.99", true},
      {"0", AmountKind::kMoney, "0", true},
      {"12.500", AmountKind::kMoney, "12.500", true},  // trailing zeros are not places
      {"1e308", AmountKind::kMoney, "Amounts can't be more than 999,999,999.99", false},
      {"1000000000", AmountKind::kMoney, "Amounts can't be more than 999,999,999.99", false},
      {"-5", AmountKind::kMoney, "Amounts can't be negative", false},
      {"1.005", AmountKind::kMoney, "Amounts can have at most two decimal places", false},
      {"NaN", AmountKind::kMoney, "Enter a number, such as 1,250.00", false},
      {"inf", AmountKind::kMoney, "Enter a number, such as 1,250.00", false},
      {"0x10", AmountKind::kMoney, "Enter a number, such as 1,250.00", false},
      {"1.125", AmountKind::kQuantity, "1.125", true},
      {"99,999", AmountKind::kQuantity, "99999", true},
      {"1e300", AmountKind::kQuantity, "Quantities can't be more than 99,999", false},
      {"-1", AmountKind::kQuantity, "Quantities can't be negative", false},
      {"0.0001", AmountKind::kQuantity, "Quantities can have at most three decimal places", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseBoundedAmount(c.text, c.kind);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      // String is compared, not the value, so this also shows that an accepted "12.500" keeps the
      // zeros that were typed.
      EXPECT_EQ(got->String(), c.want);
    } else {
      ASSERT_FALSE(got.ok()) << got->String();
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// Trailing zeros go, and the point with them when nothing is left behind it: "2.000" gives "2". An
// exponent is written out, so "1e3" gives "1,000".
TEST(MoneyTest, FormatQuantity) {
  struct Case {
    std::string_view quantity, want;
  };
  const Case cases[] = {
      {"2.000", "2"},    {"1.50", "1.5"},  {"1234.25", "1,234.25"},
      {"1000", "1,000"}, {"0", "0"},       {"0.0", "0"},
      {"-3.50", "-3.5"}, {"1e3", "1,000"}, {"1234567.125", "1,234,567.125"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantity);
    EXPECT_EQ(FormatQuantity(D(c.quantity)), c.want);
  }
}

}  // namespace
}  // namespace viza::base::money_test

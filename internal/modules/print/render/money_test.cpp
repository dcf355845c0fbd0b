/*
 * Pins down the currency places, the formatted text and which payload fields get formatted. The
 * first two tests run tables of cases, tracing each input so that a failure names its row. The
 * last fills a payload, formats it and checks both the result and the untouched original.
 */
#include "internal/modules/print/render/money.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace viza::print::money_test {
namespace {

// Lower-case codes must give the same digits as upper-case ones. EURO fails the length check and
// E1R the letter check, while XYZ is well formed and still expects 2. IDR covers the explicit
// exception to the library's data.
TEST(CurrencyPlacesTest, StandardDigits) {
  const struct {
    const char* code;
    int places;
  } cases[] = {
      {"NGN", 2}, {"usd", 2}, {"GBP", 2}, {"EUR", 2}, {"KES", 2},  {"GHS", 2}, {"ZAR", 2},
      {"JPY", 0}, {"XOF", 0}, {"UGX", 0}, {"IDR", 0}, {"KWD", 3},  {"BHD", 3}, {"OMR", 3},
      {"tnd", 3}, {"CLF", 4}, {"", 2},    {"XYZ", 2}, {"EURO", 2}, {"E1R", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(CurrencyPlaces(c.code), c.places);
  }
}

// The pairs 2.345 and -2.345 show that halves round away from zero on both sides, and -0.004 must
// lose its sign once it rounds to zero. 1e19 and the 19-place fraction lie just outside the
// accepted exponents, so they come back as written, as do text, a leading space and an already
// grouped amount.
TEST(DisplayMoneyTest, Table) {
  const struct {
    const char* amount;
    const char* currency;
    const char* locale;
    const char* want;
  } cases[] = {
      {"1234.5", "NGN", "", "1,234.50"},
      {"-1234567.891", "JPY", "en", "-1,234,568"},
      {"1234.5", "EUR", "fr-FR", "1\u202F234,50"},
      {"0.1", "KWD", "de", "0,100"},
      {"12", "", "", "12.00"},
      {"free", "NGN", "", "free"},
      {"", "NGN", "", ""},
      {"-0.005", "NGN", "", "-0.01"},
      {"-0.004", "NGN", "", "0.00"},
      {"2.345", "USD", "", "2.35"},
      {"-2.345", "USD", "", "-2.35"},
      {"1,234.50", "NGN", "", "1,234.50"},
      {"1234567.5", "EUR", "pt-BR", "1.234.567,50"},
      {"1234567.5", "EUR", "ES", "1.234.567,50"},
      {"1234.5", "USD", "en_US", "1,234.50"},
      {"1234.5", "USD", "fra", "1,234.50"},
      {"999.995", "USD", "", "1,000.00"},
      {"1.5e3", "USD", "", "1,500.00"},
      {"1e19", "USD", "", "1e19"},
      {"0.0000000000000000001", "USD", "", "0.0000000000000000001"},
      {" 12", "USD", "", " 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.amount) + " " + c.currency + " " + c.locale);
    EXPECT_EQ(displayMoney(c.amount, c.currency, c.locale), c.want);
  }
}

TEST(ReceiptDisplayPayloadTest, FormatsMoneyInACopyOnly) {
  ReceiptPayload p;
  p.currency = "EUR";
  p.locale = "de-DE";
  ReceiptLineItem l;
  // Quantity and loyalty points are numbers but not money; if formatted, this one would turn into
  // 1.000,00.
  l.quantity = "1000";
  l.unit_price = "1234.5";
  l.total = "2469";
  l.discount_amount = "1";
  // The empty price must stay empty and keep its position in the list.
  l.option_prices = {"0.5", ""};
  p.line_items = {l};
  p.payments = {{"Card", "3000"}};
  p.tax_lines = {{"VAT", "19", true}};
  // Each field from here to customer_fees gets a different digit, so a skipped or swapped one
  // shows up in the final comparison.
  p.subtotal = "1";
  p.discount_amount = "2";
  p.tax_amount = "3";
  p.fulfillment_cost = "4";
  p.total = "5";
  p.amount_received = "6";
  p.change = "7";
  p.balance_due = "8";
  p.customer_fees = "9";
  p.loyalty_points = "1500";
  // Taken before the call, so that comparing it with p afterwards reveals any write to the input.
  const ReceiptPayload before = p;

  const ReceiptPayload d = receiptDisplayPayload(p);
  EXPECT_EQ(p, before);
  EXPECT_EQ(d.line_items[0].unit_price, "1.234,50");
  EXPECT_EQ(d.line_items[0].total, "2.469,00");
  EXPECT_EQ(d.line_items[0].discount_amount, "1,00");
  EXPECT_THAT(d.line_items[0].option_prices, ::testing::ElementsAre("0,50", ""));
  EXPECT_EQ(d.line_items[0].quantity, "1000");
  EXPECT_EQ(d.payments[0].amount, "3.000,00");
  EXPECT_EQ(d.tax_lines[0].amount, "19,00");
  EXPECT_EQ(d.loyalty_points, "1500");
  const std::vector<std::string> fields = {d.subtotal,         d.discount_amount, d.tax_amount,
                                           d.fulfillment_cost, d.total,           d.amount_received,
                                           d.change,           d.balance_due,     d.customer_fees};
  EXPECT_THAT(fields, ::testing::ElementsAre("1,00", "2,00", "3,00", "4,00", "5,00", "6,00", "7,00",
                                             "8,00", "9,00"));
}

}  // namespace
}  // namespace viza::print::money_test

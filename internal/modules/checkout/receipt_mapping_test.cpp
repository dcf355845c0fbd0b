/*
 * Checks the receipt text helpers, the payloads built for new sales and for order history, and the
 * completion of a stored order from local data. The plain tests call the helpers directly with
 * small tables of input and expected text. The fixture tests first sync a store configuration,
 * then fill a cart and compare the payload that the service returns, so the sync has to come
 * before the build. Most sales here start from one online result of 100.00 plus 7.50 tax and a
 * cart worth 100, which a case then alters in the one respect it is about.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/modules/checkout/receipts.h"
#include "internal/modules/checkout/receipts_fixture_test.h"

namespace viza::checkout::receipt_mapping_test {
namespace {

// The record as the client decodes it; a test fails on a decoding error.
template <class T>
T Decoded(const nlohmann::json& j) {
  // Uses EXPECT because ASSERT macros return without a value and so need a void function. After a
  // failure the test goes on with whatever was decoded.
  T v;
  base::Status st = DecodeJSON(j, v);
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return v;
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Dereferences without a check, so it is meant for literals that are known to parse.
base::Decimal D(std::string_view s) { return *base::Decimal::Parse(s); }

TEST(ReceiptTextTest, PayableStatusOptionsAndUnitPrice) {
  struct Payable {
    std::string total, tax, inclusive, fees, want;
  };
  // With 7.50 tax, 100.00 becomes 107.5, and 2 in fees makes it 109.5; inclusive tax alone is
  // taken off, giving 92.5. "15.00" comes back as "15" because even an unchanged sum is trimmed.
  // An unreadable total or tax returns the total's own text.
  for (const auto& c : std::vector<Payable>{
           {"100.00", "7.50", "", "", "107.5"},
           {"100.00", "7.50", "0.00", "2", "109.5"},
           {"100.00", "", "7.50", "", "92.5"},
           {"15.00", "", "", "", "15"},
           {"abc", "1", "", "", "abc"},
           {"10", "x", "", "", "10"},
       }) {
    SCOPED_TRACE(c.total + " " + c.tax + " " + c.inclusive + " " + c.fees);
    EXPECT_EQ(receiptPayable(c.total, c.tax, c.inclusive, c.fees), c.want);
  }

  // The upper-case row proves that case is ignored, and "completed" stands for the statuses that
  // print no notice.
  for (const auto& [status, want] : std::vector<std::pair<std::string, std::string>>{
           {"draft", "DRAFT — not proof of payment"},
           {"VOIDED", "CANCELLED — original sale"},
           {"canceled", "CANCELLED — original sale"},
           {"cancelled", "CANCELLED — original sale"},
           {"awaiting_payment", "PAYMENT OUTSTANDING"},
           {"pending", "PAYMENT OUTSTANDING"},
           {"refunded", "REFUNDED — original sale"},
           {"offline_pending", "OFFLINE SALE — pending sync"},
           {"completed", ""},
       }) {
    SCOPED_TRACE(status);
    EXPECT_EQ(receiptStatus(status), want);
  }

  struct Label {
    std::string name, group, qty, want;
  };
  // The rows cover a quantity of one with no count, a fraction that is shown, spaces trimmed on
  // both sides, and a blank name with quantity zero, which gets the placeholder and no count.
  for (const auto& c : std::vector<Label>{
           {"Large", "Size", "1", "Size: Large"},
           {"Sauce", "", "0.5", "0.5× Sauce"},
           {" Extra cheese ", " Toppings ", "2", "Toppings: 2× Extra cheese"},
           {"  ", "", "0", "Unnamed option"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(receiptOptionLabel(c.name, c.group, D(c.qty)), c.want);
  }

  // 10 over 3 differs from the stored 3.33, so the result tells which of the two prices was used.
  OrderItem item;
  item.Quantity = 3;
  item.Subtotal = "10";
  item.ItemPrice = "3.33";
  EXPECT_EQ(detailReceiptUnitPrice(item), "3.3333333333333333");
  // An unreadable subtotal makes the function fall back to the stored price.
  item.Subtotal = "n/a";
  EXPECT_EQ(detailReceiptUnitPrice(item), "3.33");
  // The subtotal is made readable again, so the zero quantity alone causes the fallback in the
  // next check.
  item.Subtotal = "10";
  item.Quantity = 0;
  EXPECT_EQ(detailReceiptUnitPrice(item), "3.33");

  // 1.50 × 2 gives "3"; the price that is not a number leaves an empty entry and keeps its place
  // in the list.
  EXPECT_THAT(detailOptionPrices({{.PriceSnapshot = "1.50", .Quantity = "2"},
                                  {.PriceSnapshot = "free", .Quantity = "1"}}),
              ElementsAre("3", ""));
  // The two exclusive VAT lines add up to 7.5, the inclusive one stays separate although its label
  // is the same, and the levy without a readable amount disappears.
  EXPECT_THAT(receiptTaxLines({{"VAT", "3.00", false},
                               {"VAT", "4.50", false},
                               {"VAT", "1.00", true},
                               {"Levy", "n/a", false}}),
              ElementsAre(print::ReceiptTaxLine{"VAT", "7.5", false},
                          print::ReceiptTaxLine{"VAT", "1", true}));
}

TEST(ReceiptTextTest, TimesInTheStoreZone) {
  // Sets the zone for the whole process, which is why the test resets it at the end; later tests
  // would otherwise inherit it.
  ASSERT_THAT(storetime::SetLocation("Africa/Lagos"), base::testing::IsOk());
  // Lagos is one hour ahead of UTC, so 13:07 becomes 14:07, and the 59 seconds are dropped rather
  // than rounded up.
  EXPECT_EQ(receiptSaleTime("2026-03-05T13:07:59Z"), "2026-03-05 14:07 WAT");
  EXPECT_EQ(receiptSaleTime("2026-03-05T13:07:00.123+00:00"), "2026-03-05 14:07 WAT");
  EXPECT_EQ(receiptSaleTime("yesterday at noon"), "yesterday at noon");
  // Empty text takes the current time, which a test cannot fix in advance, so only the shape and
  // the zone are compared.
  EXPECT_THAT(receiptSaleTime(""),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} WAT"));
  // Blank history text must not turn into the current time; text that is merely unreadable is
  // passed through.
  EXPECT_EQ(receiptHistoricalTime("  "), "Unavailable");
  EXPECT_EQ(receiptHistoricalTime("not a time"), "not a time");
  storetime::ResetForTesting();
}

// Keys of up to 200 characters pass unchanged. A longer one keeps its first 183 characters and
// gets a dash and 16 hex digits, and 183 + 1 + 16 makes 200 again.
TEST(ReceiptTextTest, RelayKeyIsBoundedAndStable) {
  std::string k200(200, 'a');
  EXPECT_EQ(relayKey(k200), k200);
  // "order-" has 6 characters, so with 224 more the key is 30 over the limit.
  std::string k230 = "order-" + std::string(224, 'x');
  std::string r = relayKey(k230);
  ASSERT_EQ(r.size(), 200u);
  EXPECT_EQ(r.substr(0, 183), k230.substr(0, 183));
  EXPECT_THAT(r.substr(183), ::testing::MatchesRegex("-[0-9a-f]{16}"));
  EXPECT_EQ(relayKey(k230), r);
  // Both keys share their first 183 characters, so the difference has to come from the hex suffix,
  // which must therefore depend on the cut-off part too.
  EXPECT_NE(relayKey(k230 + "y"), r);
}

// Adds a standard cart and a standard online result to the receipts fixture, so that the expected
// figures of the tests below can be worked out from the same numbers.
class ReceiptMappingTest : public ReceiptsFixture {
 protected:
  // A cart of 2 × 40.00 and 1 × 20.00 (with a Size option).
  void Fill(Cart& cart) {
    // Adding the same product twice gives one line with quantity 2, which the first test checks. A
    // failed ASSERT leaves this helper only, not the test that called it.
    ASSERT_THAT(cart.AddItem(Product("p-1", "40.00")), base::testing::IsOk());
    ASSERT_THAT(cart.AddItem(Product("p-1", "40.00")), base::testing::IsOk());
    ASSERT_THAT(cart.AddItem(Product("p-2", "20.00")), base::testing::IsOk());
  }
  // Carries a tax total but no tax lines, inclusive tax or fees, so the payable total is 100.00 +
  // 7.50 = 107.5. The tax total is not zero, so the store's ruleset is not consulted.
  static OrderResult Online() {
    OrderResult r;
    r.ID = "5f0c2a44-8d1e-4a55-9b21-0c4f7f0e9a10";
    r.OrderNumber = "A-17";
    r.TotalPrice = "100.00";
    r.TaxTotal = "7.50";
    r.Status = "completed";
    r.CreatedAt = "2026-03-05T13:07:00Z";
    return r;
  }
};

// Runs four payment states against the same sale. Their order totals differ from the sale's on
// purpose of the arithmetic alone: tenders, balance and change come from the payment state, while
// the printed total comes from the order result.
TEST_F(ReceiptMappingTest, OnlineSaleTotalsPaymentsAndCash) {
  SyncConfig(ReceiptConfig());
  Cart cart;
  Fill(cart);
  auto& svc = Service();

  struct Case {
    std::string name;
    PaymentState pay;
    std::vector<print::ReceiptPayment> payments;
    std::string received, change, balance;
  };
  PaymentState cash;
  cash.OrderTotal = D("42.30");
  cash.Splits.push_back({.MethodCode = "cash", .MethodName = "Cash", .Amount = D("42.30")});
  // 50 - 42.30 leaves 7.7 as change.
  cash.CashTendered = D("50");
  // The payment step takes the cash as the amount due; nobody typed a tendered sum.
  PaymentState exact;
  exact.OrderTotal = D("42.30");
  exact.Splits.push_back({.MethodCode = "cash", .MethodName = "Cash", .Amount = D("42.30")});
  PaymentState card;
  card.OrderTotal = D("100.00");
  // Pays 60.00 of 100.00, so 40 must print as the balance due.
  card.Splits.push_back({.MethodCode = "card", .MethodName = "Card", .Amount = D("60.00")});
  PaymentState credit;
  credit.OrderTotal = D("20");
  credit.Splits.push_back({.MethodCode = "card", .MethodName = "Card", .Amount = D("15.00")});
  credit.UseStoreCredit = true;
  // 15 by card and 5 in credit cover the 20 exactly: two tenders and no balance.
  credit.StoreCreditApplied = D("5");
  for (const auto& c : std::vector<Case>{
           {"cash", cash, {{"Cash", "42.3"}}, "50", "7.7", ""},
           {"cash, nothing tendered", exact, {{"Cash", "42.3"}}, "", "", ""},
           {"card short", card, {{"Card", "60"}}, "", "", "40"},
           {"store credit", credit, {{"Card", "15"}, {"Store credit", "5"}}, "", "", ""},
       }) {
    SCOPED_TRACE(c.name);
    print::ReceiptPayload p = svc.buildOrderPayload(Online(), cart, &c.pay);
    // The same in each case, since the payment state has no influence on the total.
    EXPECT_EQ(p.total, "107.5");
    // Copied from the result as text, hence the trailing zero that the computed amounts do not
    // have.
    EXPECT_EQ(p.tax_amount, "7.50");
    EXPECT_EQ(p.payments, c.payments);
    EXPECT_EQ(p.amount_received, c.received);
    EXPECT_EQ(p.change, c.change);
    EXPECT_EQ(p.balance_due, c.balance);
  }

  print::ReceiptPayload p = svc.buildOrderPayload(Online(), cart, &cash);
  EXPECT_EQ(p.schema_version, 1);
  EXPECT_EQ(p.store_id, "7");
  EXPECT_EQ(p.sale_id, Online().ID);
  EXPECT_EQ(p.order_id, "A-17");
  // The result's 13:07 UTC, shown in the fixture's store zone.
  EXPECT_EQ(p.order_date, "2026-03-05 14:07 WAT");
  EXPECT_EQ(p.cashier_name, "Sam K.");
  EXPECT_EQ(p.currency, "NGN");
  EXPECT_EQ(p.currency_symbol, "₦");
  EXPECT_EQ(p.customer_brand, "Brisko");
  // 2 × 40.00 + 1 × 20.00 from the cart, before the tax that the total includes.
  EXPECT_EQ(p.subtotal, "100");
  EXPECT_EQ(p.barcode_data, "A-17");
  EXPECT_EQ(p.barcode_type, "qr");
  EXPECT_EQ(p.document_status, "");
  ASSERT_EQ(p.line_items.size(), 2u);
  EXPECT_EQ(p.line_items[0].name, "Product p-1");
  EXPECT_EQ(p.line_items[0].quantity, "2");
  EXPECT_EQ(p.line_items[0].unit_price, "40");
  EXPECT_EQ(p.line_items[0].total, "80");
  // A line without a discount carries "0", not empty text.
  EXPECT_EQ(p.line_items[0].discount_amount, "0");

  // Without a payment state (an open tab) no tender keys are set.
  print::ReceiptPayload tab = svc.buildOrderPayload(Online(), cart, nullptr);
  EXPECT_THAT(tab.payments, IsEmpty());
  EXPECT_EQ(tab.amount_received, "");
}

// The answer names no tax, so the 7.5 must come from the synced ruleset: 7.5 percent of a cart
// worth 100, charged on top of the prices.
TEST_F(ReceiptMappingTest, OfflineSaleComputesTaxAndKeepsItsTotal) {
  json cfg = ReceiptConfig();
  cfg["tax"] = {{"enabled", true},
                {"home_jurisdiction_code", "NG"},
                {"is_inclusive", false},
                {"rounding_strategy", "half_up_line"},
                {"places", 2},
                {"lines", {{{"rate", "7.5"}, {"charge_base", "grand_total"}, {"label", "VAT"}}}},
                {"registrations",
                 {{{"jurisdiction_code", "NG"}, {"number", "TIN-123"}},
                  {{"jurisdiction_code", "NG"}, {"number", ""}}}}};
  SyncConfig(cfg);
  Cart cart;
  Fill(cart);
  OrderResult r;
  r.ID = "local-1";
  r.OrderNumber = "OFF-1";
  r.TotalPrice = "107.50";
  r.Status = "offline_pending";
  r.Offline = true;
  r.StationReference = "client:abc";
  print::ReceiptPayload p = Service().buildOrderPayload(r, cart, nullptr);
  // Still has its trailing zero, which shows that an offline total is copied and not added up
  // again; adding the tax once more would give 115.
  EXPECT_EQ(p.total, "107.50");
  EXPECT_EQ(p.tax_amount, "7.5");
  EXPECT_THAT(p.tax_lines, ElementsAre(print::ReceiptTaxLine{"VAT", "7.5", false}));
  EXPECT_THAT(p.tax_registrations, ElementsAre("TIN-123"));
  EXPECT_EQ(p.document_status, "OFFLINE SALE — pending sync");
}

// A sale prints its tax the same way whichever way it was placed: the cloud's
// lines when its answer has them, else the store's ruleset, as offline.
TEST_F(ReceiptMappingTest, OnlineAndOfflineSalesPrintTheSameTax) {
  json cfg = ReceiptConfig();
  // The tax is inside the prices here, so a cart of 100 holds 100 - 100 / 1.075 = 6.976..., which
  // rounds to 6.98.
  cfg["tax"] = {{"enabled", true},
                {"home_jurisdiction_code", "NG"},
                {"is_inclusive", true},
                {"rounding_strategy", "half_up_line"},
                {"places", 2},
                {"lines", {{{"rate", "7.5"}, {"charge_base", "grand_total"}, {"label", "VAT"}}}}};
  SyncConfig(cfg);
  Cart cart;
  Fill(cart);
  OrderResult offline;
  offline.ID = "local-1";
  offline.OrderNumber = "OFF-1";
  offline.TotalPrice = "100.00";
  offline.Status = "offline_pending";
  offline.Offline = true;
  const std::vector<print::ReceiptTaxLine> want{{"VAT", "6.98", true}};
  // Sets the reference: the online cases without tax of their own must print exactly these lines.
  ASSERT_EQ(Service().buildOrderPayload(offline, cart, nullptr).tax_lines, want);

  struct Case {
    std::string name, taxTotal;
    std::vector<OrderTaxLine> lines;
    std::vector<print::ReceiptTaxLine> want;
    std::string wantTotal;
  };
  // The first two rows name no tax and fall back to the ruleset, which fills the lines but leaves
  // the total at 100. The last two carry their own lines, and their tax total is added to 100.00
  // because the result gives no inclusive total to take off. A figure of 5.00 that disagrees with
  // the ruleset shows that the answer wins.
  for (const auto& c : std::vector<Case>{
           {"no tax in the answer", "", {}, want, "100"},
           {"a zero total and no lines", "0.00", {}, want, "100"},
           {"the cloud's lines", "6.98", {{"VAT", "6.98", true}}, want, "106.98"},
           {"the cloud's own figure wins",
            "5.00",
            {{"VAT", "5.00", true}},
            {{"VAT", "5", true}},
            "105"},
       }) {
    SCOPED_TRACE(c.name);
    OrderResult r = Online();
    r.TotalPrice = "100.00";
    r.TaxTotal = c.taxTotal;
    r.TaxLines = c.lines;
    print::ReceiptPayload p = Service().buildOrderPayload(r, cart, nullptr);
    EXPECT_EQ(p.tax_lines, c.want);
    EXPECT_EQ(p.total, c.wantTotal);
  }
}

// The sale's incentive prints as the promotion (its receipt line, else its
// headline and body) and, with a claim link, as a code labelled with the
// store's brand.
TEST_F(ReceiptMappingTest, IncentiveBecomesThePromotionAndTheClaimCode) {
  // Fills in the offer and the four texts that the payload reads, so a row can show at a glance
  // which of them is blank.
  auto incentive = [](std::string line, std::string headline, std::string body, std::string claim) {
    IncentiveLine l;
    l.OfferID = "offer-1";
    l.ReceiptLine = std::move(line);
    l.Headline = std::move(headline);
    l.Body = std::move(body);
    l.ClaimURL = std::move(claim);
    return l;
  };
  struct Case {
    std::string name;
    std::optional<IncentiveLine> incentive;
    std::string promo, url, label;
  };
  // Several texts carry outer spaces, so the rows also check trimming. "Headline alone" would end
  // in a space if the joined text were not trimmed again, and the claim row shows that a link
  // prints without any promotion text.
  const Case cases[] = {
      {"none", std::nullopt, "", "", ""},
      {"the receipt line wins", incentive(" 10% off your next visit ", "Thanks", "Come back", ""),
       "10% off your next visit", "", ""},
      {"headline and body", incentive("  ", " Free coffee ", " with your next order ", ""),
       "Free coffee with your next order", "", ""},
      {"headline alone", incentive("", "Free coffee", "", ""), "Free coffee", "", ""},
      {"nothing to say", incentive(" ", " ", " ", ""), "", "", ""},
      {"a claim link", incentive("", "", "", " https://claim.example/c/1 "), "",
       "https://claim.example/c/1", "Scan to claim your Brisko gift"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Syncs and fills anew for each row, so nothing carries over from the one before.
    SyncConfig(ReceiptConfig());
    Cart cart;
    Fill(cart);
    OrderResult r = Online();
    r.Incentive = c.incentive;
    print::ReceiptPayload p = Service().buildOrderPayload(r, cart, nullptr);
    EXPECT_EQ(p.promo_text, c.promo);
    EXPECT_EQ(p.feedback_url, c.url);
    EXPECT_EQ(p.feedback_label, c.label);
  }
}

TEST_F(ReceiptMappingTest, ReceiptProfileRules) {
  // The base profile turns the logo and barcode on and the cashier name off, so a case can tell
  // whether it was applied from the name, the header, the cashier and the barcode type.
  json profile = {{"settings_configured", true},
                  {"store_id", "7"},
                  {"store_name", "Corner Ltd"},
                  {"store_address", "1 Main St"},
                  {"store_phone", ""},
                  {"logo_image_base64", "TE9HTw=="},
                  {"settings",
                   {{"receipt_header_text", "Welcome"},
                    {"receipt_footer_text", "Thanks"},
                    {"show_logo_on_receipt", true},
                    {"show_customer_name", true},
                    {"show_cashier_name", false},
                    {"show_order_barcode", true},
                    {"barcode_type", "code128"}}}};
  struct Case {
    std::string name;
    json profile;
    std::string storeName, header, logo, cashier, barcodeData, barcodeType;
  };
  // Store 8 does not match the payload's store 7, so nothing of this profile may show: the auth
  // name, the cashier and the default barcode type remain.
  json other = profile;
  other["store_id"] = "8";
  json discreet = profile;
  discreet["audience"] = "adults";
  // The spaces around the name are to be trimmed. The logo must vanish although its switch stays
  // on, while the header text is kept.
  discreet["settings"]["discreet_descriptor"] = " CS Retail ";
  json noBarcode = profile;
  // Clears the barcode data only; the type stays at the default "qr" instead of taking the
  // profile's.
  noBarcode["settings"]["show_order_barcode"] = false;
  for (const auto& c : std::vector<Case>{
           {"this store", profile, "Corner Ltd", "Welcome", "TE9HTw==", "", "A-17", "code128"},
           {"other store", other, "Corner", "", "", "Sam K.", "A-17", "qr"},
           {"discreet", discreet, "CS Retail", "Welcome", "", "", "A-17", "code128"},
           {"no barcode", noBarcode, "Corner Ltd", "Welcome", "TE9HTw==", "", "", "qr"},
       }) {
    SCOPED_TRACE(c.name);
    json cfg = ReceiptConfig();
    cfg["receipt_profile"] = c.profile;
    SyncConfig(cfg);
    Cart cart;
    Fill(cart);
    print::ReceiptPayload p =
        Service().buildOrderPayload(ReceiptMappingTest::Online(), cart, nullptr);
    EXPECT_EQ(p.store_name, c.storeName);
    EXPECT_EQ(p.header_text, c.header);
    EXPECT_EQ(p.logo_image_base64, c.logo);
    EXPECT_EQ(p.cashier_name, c.cashier);
    EXPECT_EQ(p.barcode_data, c.barcodeData);
    EXPECT_EQ(p.barcode_type, c.barcodeType);
  }
}

// Decodes an order as JSON, with deliberate gaps, and checks what history prints for each gap.
// Quantities appear both as a number and as text, and both must decode.
TEST_F(ReceiptMappingTest, OrderHistoryForm) {
  SyncConfig(ReceiptConfig());
  OrderDetail d = Decoded<OrderDetail>(nlohmann::json::parse(R"({
    "id": "ord-9", "order_number": "B-2", "total_price": "30.00", "tax_total": "2.25",
    "tax_inclusive_total": "", "customer_total_fees": "", "discount_amount": "0.00",
    "total_price_currency": "", "status": "completed", "created_at": "   ",
    "service_mode": "dine_in",
    "created_by": {"first_name": "Ada", "last_name": "Lovelace"},
    "customer": {"name": "Tunde"},
    "payments": [{"status": "paid", "amount": "20.00", "payment_method": {"name": "Cash"}},
                 {"status": "failed", "amount": "5.00"},
                 {"status": "paid", "amount": "10.00"}],
    "cart": {"items": [{"product": {"id": 5, "name": "Tea"}, "quantity": 3, "subtotal": "10",
                        "item_price": "3.33",
                        "options": [{"name_snapshot": "Milk", "group_name_snapshot": "Add",
                                     "quantity": "1", "price_snapshot": "0.50"}]},
                       {"quantity": "1", "subtotal": "20.00", "item_price": "20.00"}]}
  })"));
  print::ReceiptPayload p = Service().buildDetailPayload(d);
  // The history builder leaves the version unset, unlike the builder for new sales.
  EXPECT_EQ(p.schema_version, 0);
  EXPECT_EQ(p.store_id, "7");
  // The creation time is only spaces.
  EXPECT_EQ(p.order_date, "Unavailable");
  EXPECT_EQ(p.currency_symbol, "Currency unavailable");
  EXPECT_EQ(p.cashier_name, "Ada L.");
  EXPECT_EQ(p.customer_name, "Tunde");
  // This mode is not one that the builder translates, so it passes through as it came.
  EXPECT_EQ(p.order_type, "dine_in");
  // 30.00 + 2.25 tax, with the inclusive tax and the fees empty.
  EXPECT_EQ(p.total, "32.25");
  EXPECT_EQ(p.tax_amount, "2.25");
  // "0.00" counts as no discount, so the field stays empty.
  EXPECT_EQ(p.discount_amount, "");
  // The failed payment of 5.00 is left out, and the paid one without a method is called "Unknown"
  // rather than dropped.
  EXPECT_EQ(p.payments,
            (std::vector<print::ReceiptPayment>{{"Cash", "20.00"}, {"Unknown", "10.00"}}));
  ASSERT_EQ(p.line_items.size(), 2u);
  EXPECT_EQ(p.line_items[0].unit_price, "3.3333333333333333");
  EXPECT_THAT(p.line_items[0].options, ElementsAre("Add: Milk"));
  EXPECT_THAT(p.line_items[0].option_prices, ElementsAre("0.5"));
  // The second item has no product, yet its line is kept under a placeholder name.
  EXPECT_EQ(p.line_items[1].name, "Unknown");
}

// The fake cloud's order detail names products by their ids and carries no
// prices or tender names: the till's own receipt of the sale fills them, the
// catalogue names a sale it has no receipt of, and nothing is made up.
TEST_F(ReceiptMappingTest, OrderDetailIsCompletedFromWhatTheTillKnows) {
  // The catalogue knows just one of the two products, so in the case without a receipt the other
  // has to keep its ID as its name.
  ServeProducts({{"p-lager", ""}});
  ASSERT_THAT(products_->Sync(ctx_), base::testing::IsOk());
  print::ReceiptPayload printed;
  printed.store_id = "7";
  // The sale ID ties the receipt to the order. Both orders below share one order number, so a
  // match by number would wrongly fill the second as well.
  printed.sale_id = "ord-5";
  printed.order_id = "ORD-0005";
  printed.order_date = "2026-12-18 09:07 WAT";
  printed.total = "3900";
  print::ReceiptLineItem americano;
  americano.name = "Americano";
  americano.quantity = "1";
  americano.unit_price = "1500";
  americano.total = "1500";
  // Copies the first line and replaces the fields that differ; 1500 + 2 × 1200 gives the 3900 of
  // the payment.
  print::ReceiptLineItem lager = americano;
  lager.name = "Lager";
  lager.quantity = "2";
  lager.unit_price = "1200";
  lager.total = "2400";
  printed.line_items = {americano, lager};
  printed.payments = {{"Cash", "3900"}};
  // The receipt must be saved before the order is completed, as this is where the names, prices
  // and tender come from.
  ASSERT_THAT(spooler_->SaveReceiptOriginal(ctx_, printed), base::testing::IsOk());

  // Splices the ID between two raw strings, so it must not hold characters that JSON would need
  // escaped. The items carry no prices and the payment method has no name.
  auto detail = [](std::string id) {
    return Decoded<OrderDetail>(nlohmann::json::parse(R"({
      "id": ")" + id + R"(", "order_number": "ORD-0005", "total_price": "3900.00",
      "payments": [{"id": 9, "status": "paid", "amount": "3900.00", "payment_method": {"id": 3}}],
      "cart": {"items": [{"product": {"id": "p-americano", "name": "p-americano"}, "quantity": "1"},
                         {"product": {"id": "p-lager", "name": "p-lager"}, "quantity": "2"}]}
    })"));
  };
  // Built here with the spooler and the database, the sources it needs for the saved receipt and
  // the catalogue.
  ReceiptService svc(state_, logs_.Logger(),
                     ReceiptServiceOptions{.spooler = spooler_.get(), .db = db_.get()});
  struct Case {
    std::string name, orderID;
    std::vector<std::string> names, prices, totals;
    std::string tender;
  };
  // With a receipt everything is filled in. Without one the catalogue adds a name only: prices and
  // subtotals stay empty and the tender stays "Unknown", so no figure is made up.
  for (const auto& c : std::vector<Case>{
           {"its receipt",
            "ord-5",
            {"Americano", "Lager"},
            {"1500", "1200"},
            {"1500", "2400"},
            "Cash"},
           {"no receipt: the catalogue's names only",
            "ord-6",
            {"p-americano", "Product p-lager"},
            {"", ""},
            {"", ""},
            "Unknown"},
       }) {
    SCOPED_TRACE(c.name);
    // Decoded afresh for each case, because completion changes the order in place.
    OrderDetail d = detail(c.orderID);
    svc.CompleteOrderDetail(ctx_, d);
    // Read after the completion, so the items hold the filled values.
    const auto items = d.Items();
    ASSERT_EQ(items.size(), 2u);
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].ProductName(), c.names[i]);
      EXPECT_EQ(items[i].ItemPrice, c.prices[i]);
      EXPECT_EQ(items[i].Subtotal, c.totals[i]);
    }
    EXPECT_EQ(d.Payments[0].MethodName(), c.tender);
  }
}

}  // namespace
}  // namespace viza::checkout::receipt_mapping_test

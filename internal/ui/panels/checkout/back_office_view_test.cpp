// The back-office screens' pure rules, as tables without a window: the
// orders list's cuts, badges and pager, the detail's hidden rows and void
// entry, and the look-ups' request paths, stock texts and detail lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/base/net/http_server.h"
#include "internal/base/textform.h"
#include "internal/storetime/storetime.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/panels/checkout/customers_panel.h"
#include "internal/ui/panels/checkout/inventory_panel.h"
#include "internal/ui/panels/checkout/orders_panel.h"

namespace viza::ui::checkout::back_office_view_test {
namespace {

namespace co = ::viza::checkout;
using ::testing::ElementsAre;

// Builds an order through the real JSON decoder, so the cases below also depend on its field
// names. A failed decode is reported with EXPECT, which does not stop the test: the caller still
// gets whatever was filled in.
co::OrderDetail Detail(const nlohmann::json& j) {
  co::OrderDetail d;
  base::Status st = co::DecodeJSON(j, d);
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return d;
}

// Case is ignored but spaces are not trimmed: " completed" misses the green entry and gets the
// same blue as an unknown or empty status.
TEST(StatusColorsTest, MatchesAfterLowerCasingAndFallsBackToBlue) {
  struct Case {
    std::string status;
    uint32_t rgb;
  };
  const Case cases[] = {
      {"draft", 0x94A3B8},     {"pending", 0xF59E0B},  {"AWAITING_PAYMENT", 0xF59E0B},
      {"Cancelled", 0xEF4444}, {"refunded", 0xEF4444}, {"completed", 0x10B981},
      {"on_hold", 0x3B82F6},   {"", 0x3B82F6},         {" completed", 0x3B82F6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const StatusColorPair got = statusColors(c.status);
    gui::Color fill = gui::Rgb(c.rgb);
    // The fill is the text colour at alpha 26 of 255, about a tenth opaque.
    fill.A = 26;
    EXPECT_EQ(got.Text, gui::Rgb(c.rgb));
    EXPECT_EQ(got.Fill, fill);
  }
}

// Only a space starts a new word here. The underscore does not, so "AWAITING_PAYMENT" becomes one
// word, and a double space is kept.
TEST(TitleCaseTest, EachWordCapitalisedRestLowered) {
  EXPECT_EQ(titleCase("completed"), "Completed");
  EXPECT_EQ(titleCase("AWAITING_PAYMENT"), "Awaiting_payment");
  EXPECT_EQ(titleCase("partly paid  now"), "Partly Paid  Now");
  EXPECT_EQ(titleCase(""), "");
}

// A timestamp shows the store's wall clock (Lagos is UTC+1); other text is cut
// or kept as it came.
TEST(ShortCreatedAtTest, StoreWallClockInTheListsForm) {
  // The store location is shared state, so it is set before any case runs. Values with a zone are
  // converted: 23:30Z becomes 00:30 on the next day, while +01:00 already matches Lagos and keeps
  // its hour. The 16-character form has no zone, so only its T is replaced.
  ASSERT_THAT(storetime::SetLocation("Africa/Lagos"), base::testing::IsOk());
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"2025-03-07", "2025-03-07"},
      {"2025-03-07T14:0", "2025-03-07T14:0"},  // 15: unchanged
      {"2025-03-07T14:05", "2025-03-07 14:05"},
      {"2025-03-07T14:05:09Z", "2025-03-07 15:05"},
      {"2025-03-07T23:30:00Z", "2025-03-08 00:30"},
      {"2025-03-07T14:05:09.123+01:00", "2025-03-07 14:05"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shortCreatedAt(c.in), c.want);
  }
  // Clears the shared location so that later tests in this process do not run on Lagos time.
  storetime::ResetForTesting();
}

// The cases fix a page at 20 orders: 21 needs a second page, and 100 fills exactly five, so page 5
// has no next. A negative count acts like an empty list.
TEST(OrdersPagerTest, OnlyAboveOnePage) {
  struct Case {
    int64_t count;
    int page;
    bool pager, next;
  };
  const Case cases[] = {
      {20, 1, false, false}, {21, 1, true, true},   {21, 2, true, false}, {100, 3, true, true},
      {100, 5, true, false}, {-4, 1, false, false}, {0, 1, false, false}, {15, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " page " << c.page);
    EXPECT_EQ(showOrdersPager(c.count), c.pager);
    EXPECT_EQ(hasNextOrdersPage(c.page, c.count), c.next);
  }
}

// Item subtotals are summed and compared with the total as numbers: 1800.00 + 1000.00 equals
// "2800.00", so nothing is shown. 10.25 + 5.25 against 13.50 gives "15.5", without padding zeros.
// One unreadable item hides the sum, but an unreadable total counts as different.
TEST(OrderDetailRowsTest, SubtotalShownOnlyWhenItDiffersFromTheTotal) {
  auto order = [](std::string total, std::vector<std::string> subs) {
    nlohmann::json items = nlohmann::json::array();
    for (auto& s : subs) items.push_back({{"subtotal", s}});
    return Detail({{"total_price", total}, {"cart", {{"items", items}}}});
  };
  struct Case {
    std::string name, total;
    std::vector<std::string> subs;
    std::string want;
  };
  const Case cases[] = {
      {"the same amount written with its zeros", "2800.00", {"1800.00", "1000.00"}, ""},
      {"the same text", "15.5", {"10.25", "5.25"}, ""},
      {"a discount between them", "13.50", {"10.25", "5.25"}, "15.5"},
      {"an item that does not read", "15.50", {"10.25", "abc"}, ""},
      {"a total that does not read", "n/a", {"10.25", "5.25"}, "15.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shownSubtotal(order(c.total, c.subs)), c.want);
  }
  // An order without a cart has no sum to show, even though its total is not zero.
  EXPECT_EQ(shownSubtotal(Detail({{"total_price", "3.00"}})), "");
}

// The check compares trimmed text, not a number, so "0.000" and "00" are shown although both equal
// zero. Blank text is hidden like the empty one.
TEST(OrderDetailRowsTest, DiscountHiddenOnlyForTheFourZeroTexts) {
  struct Case {
    std::string in;
    bool shown;
  };
  const Case cases[] = {{"", false},     {"0", false},   {"0.0", false},
                        {"0.00", false}, {" 0 ", false}, {"0.000", true},
                        {"00", true},    {"1.50", true}, {"  ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(showDiscount(c.in), c.shown);
  }
}

TEST(OrderDetailRowsTest, PaymentLabelAddsTitleCasedStatus) {
  auto payment = [](nlohmann::json j) {
    // The lambda returns the payment by value, so it is copied out before the temporary order is
    // destroyed. at(0) throws if decoding produced no payment.
    return Detail({{"payments", nlohmann::json::array({std::move(j)})}}).Payments.at(0);
  };
  EXPECT_EQ(paymentLabel(payment({{"payment_method", {{"name", "Card"}}}, {"status", "captured"}})),
            "Card  \u00b7  Captured");
  EXPECT_EQ(paymentLabel(payment({{"payment_method", {{"name", "Card"}}}, {"status", ""}})),
            "Card");
  EXPECT_EQ(paymentLabel(payment({{"amount", "1.00"}})), "Unknown");
}

// The marketplace source is decided first: a completed order gets the hint even without the void
// right, and a cancelled one gets nothing even with it. Other orders, including those with an
// empty source, need both a voidable status and the right to show the button. voidableStatus
// leaves the right out, so the fifth case is voidable yet shows no action.
TEST(OrderDetailRowsTest, VoidEntryByMarketplaceStatusAndManager) {
  struct Case {
    std::string source, status;
    bool canVoid;
    VoidAction want;
    bool voidable;
  };
  const Case cases[] = {
      {"marketplace", "completed", false, VoidAction::kMarketplaceHint, false},
      {"marketplace", "REFUNDED", false, VoidAction::kNone, false},
      {"marketplace", "cancelled", true, VoidAction::kNone, false},
      {"internal", "completed", true, VoidAction::kButton, true},
      {"", "completed", false, VoidAction::kNone, true},
      {"internal", "Draft", false, VoidAction::kNone, false},
      {"internal", "refunded", false, VoidAction::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + "/" + c.status);
    const co::OrderDetail o = Detail({{"source_system", c.source}, {"status", c.status}});
    EXPECT_EQ(voidActionFor(o, c.canVoid), c.want);
    EXPECT_EQ(voidableStatus(o), c.voidable);
  }
}

TEST(InventoryPathTest, QueryIsOneValueAndFilterOptional) {
  EXPECT_EQ(inventoryPath("7", "", ""), "/v1/api/inventory/store/7/?page_size=50");
  EXPECT_EQ(inventoryPath("7", "", "out_of_stock"),
            "/v1/api/inventory/store/7/?page_size=50&stock_status=out_of_stock");
  // Each query holds characters that would break an unescaped path: & would start another
  // parameter, # would begin a fragment and + would read back as a space. Parsing the path again
  // must return the very same text.
  const std::string queries[] = {"a&b=c #d", "1+1", "caf\u00e9 \u4e2d\u6587", "x?y/z"};
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    const std::string path = inventoryPath("7", q, "low_stock");
    const std::string query = path.substr(path.find('?') + 1);
    const auto params = base::ParseQuery(query);
    // ASSERT, because the lines below index up to params[2]. The three are page_size, query and
    // stock_status, in that order.
    ASSERT_EQ(params.size(), 3u) << path;
    EXPECT_EQ(params[1].first, "query");
    EXPECT_EQ(params[1].second, q);
    EXPECT_EQ(params[2].second, "low_stock");
    EXPECT_EQ(path.find('#'), std::string::npos);
  }
}

// Colour and wording follow the full value, while the text drops the fraction: 4.9 is under 5 and
// reads "4 left", and 0.5 is above zero, so it reads "0 left" rather than out of stock. A
// thousands comma is accepted, unreadable text counts as no stock, and on-demand wins over a stock
// of 0.
TEST(StockTextTest, ThresholdFiveOnTheFullValueWholePartShown) {
  struct Case {
    std::string stock;
    bool onDemand;
    std::string text;
    gui::Color color;
  };
  const Case cases[] = {
      {"4.9", false, "4 left", components::Warning},
      {"5", false, "5 available", components::Success},
      {"0", false, "Out of Stock", components::Danger},
      {"-3", false, "Out of Stock", components::Danger},
      {"", false, "Out of Stock", components::Danger},
      {"1,200", false, "1200 available", components::Success},
      {"lots", false, "Out of Stock", components::Danger},
      {"0.5", false, "0 left", components::Warning},
      {"0", true, "On Demand", components::Success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stock);
    invProduct p;
    p.AvailStock = c.stock;
    p.OnDemand = c.onDemand;
    EXPECT_EQ(stockText(p), (StockText{c.text, c.color}));
  }
}

TEST(InventoryProductTest, ReadsLenientlyAndFallsBackToRawPrice) {
  // Numbers are taken where text is expected (id 12, stock 4.9), and the text "false" is read as a
  // boolean. The empty price makes shownPrice use raw_price.
  const invProduct p =
      nlohmann::json{{"Name", "Tea"},          {"price", ""},          {"raw_price", "1200.00"},
                     {"available_stock", 4.9}, {"on_demand", "false"}, {"id", 12}}
          .get<invProduct>();
  EXPECT_EQ(p.Name, "Tea");
  EXPECT_EQ(p.ID, "12");
  EXPECT_EQ(p.AvailStock, "4.9");
  EXPECT_FALSE(p.OnDemand);
  EXPECT_EQ(shownPrice(p, "NGN"), "\u20a61,200.00");
  EXPECT_EQ(shownPrice(invProduct{}, "NGN"), "");
}

// An empty search leaves the parameter out altogether. Otherwise a space becomes + and & becomes
// %26, so the text cannot add a parameter of its own.
TEST(CustomersPathTest, SearchEscapedAsQueryComponent) {
  EXPECT_EQ(customersPath("7", 1, ""), "/v1/api/stores/7/customers/?page_size=20&page=1");
  EXPECT_EQ(customersPath("7", 2, "jo hn"),
            "/v1/api/stores/7/customers/?page_size=20&page=2&search=jo+hn");
  EXPECT_EQ(customersPath("7", 1, "a&b"),
            "/v1/api/stores/7/customers/?page_size=20&page=1&search=a%26b");
}

// With 20 to a page, 21 customers need 2 pages and 41 need 3, so page 2 of 41 still has a next.
// Zero and negative counts give 0 pages and no pager.
TEST(CustomersPagerTest, PagesRoundedUp) {
  struct Case {
    int64_t count;
    int page;
    int64_t pages;
    bool pager, next;
  };
  const Case cases[] = {{0, 1, 0, false, false}, {20, 1, 1, false, false}, {21, 1, 2, true, true},
                        {21, 2, 2, true, false}, {40, 2, 2, true, false},  {41, 2, 3, true, true},
                        {-1, 1, 0, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " page " << c.page);
    EXPECT_EQ(customerPages(c.count), c.pages);
    EXPECT_EQ(showCustomersPager(c.count), c.pager);
    EXPECT_EQ(hasNextCustomersPage(c.page, c.count), c.next);
  }
}

// A missing phone or email keeps its line with a dash, while a zero debt drops its line. Store
// credit differs: "0.0" is still listed, as 0.00.
TEST(CustomerLinesTest, DashesAndZeroRules) {
  Customer c = nlohmann::json{
      {"id", 9},
      {"display_name", "Ada"},
      {"total_orders", "3"},
      {"total_order_amount", "150.00"},
      {"total_debt", "0.00"},
      {"store_credit",
       "0.0"}}.get<Customer>();
  EXPECT_EQ(c.ID, "9");
  EXPECT_EQ(c.TotalOrders, 3);
  EXPECT_THAT(
      customerLines(c, "NGN"),
      ElementsAre(CustomerLine{"Phone", "\u2014"}, CustomerLine{"Email", "\u2014"},
                  CustomerLine{"Total Orders", "3"}, CustomerLine{"Total Spent", "\u20a6150.00"},
                  CustomerLine{"Store Credit", "\u20a60.00"}));
  c.PrimaryPhoneNumber = "+234";
  EXPECT_EQ(customerLines(c, "").front().Value, "+234");
  // PrettyNumber takes precedence over PrimaryPhoneNumber when both are set.
  c.PrettyNumber = "0803";
  EXPECT_EQ(customerLines(c, "").front().Value, "0803");
  c.TotalDebt = "0";
  c.StoreCredit = "";
  // Empty store credit drops its line, and the debt "0" is left out just as "0.00" was, which
  // leaves phone, email, orders and spent.
  EXPECT_EQ(customerLines(c, "").size(), 4u);
}

}  // namespace
}  // namespace viza::ui::checkout::back_office_view_test

// The Orders screen headless against the fake cloud: a signed-in till of
// store "7" (NGN), the real order service and receipt service, the fake
// cloud's order list and detail routes, and the screen over a frame without
// a window.
#include "internal/ui/panels/checkout/orders_panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/base/money.h"
#include "internal/base/task.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/receipts_fixture_test.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/orders.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/components/time_format.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/void_screens_fixture_test.h"

namespace viza::ui::checkout::orders_panel_test {
namespace {

using namespace std::chrono_literals;
namespace co = ::viza::checkout;
namespace fc = ::viza::testing::fakecloud;
using json = nlohmann::json;

// The list route without its query. Tests use it to count the list requests made and to replace
// the fake's answer, and read the query apart through LastListQuery.
constexpr std::string_view kListPath = "/v1/api/stores/7/orders/";

// The amount is that of the payment; the cart line names product p-1 and a quantity but no price.
// SetUp serves that same product.
json Sale(const std::string& amount) {
  return {{"cart_items", json::array({{{"product_id", "p-1"}, {"quantity", "1"}}})},
          {"payment", {{"payment_methods", json::array({{{"amount", amount}}})}}}};
}

// An order detail as the cloud answers it.
json DetailJSON(std::string id, json extra = json::object()) {
  // The figures agree with each other: 2 × 5.25 is 10.50, plus 5.00 is 15.50, which is both the
  // total and the payment. A test that changes one of them breaks that balance on purpose. The two
  // quantities come once as a number and once as text, so both forms are read.
  json d = {{"id", id},
            {"order_number", "ORD-" + id},
            {"status", "completed"},
            {"created_at", "2025-03-07T14:05:09.123+01:00"},
            {"created_by", {{"id", 1}, {"display_name", "Sam Kay"}}},
            {"customer", {{"id", 4}, {"display_name", "Ada Obi"}, {"phone_number", "0803"}}},
            {"cart",
             {{"id", 1},
              {"items", json::array({{{"product", {{"name", "Tea"}}},
                                      {"quantity", 2},
                                      {"item_price", "5.25"},
                                      {"subtotal", "10.50"}},
                                     {{"product", {{"name", "Bun"}}},
                                      {"quantity", "1"},
                                      {"item_price", "5.00"},
                                      {"subtotal", "5.00"}}})}}},
            {"payments", json::array({{{"payment_method", {{"name", "Card"}}},
                                       {"amount", "15.50"},
                                       {"status", "captured"}}})},
            {"total_price", "15.50"},
            {"discount_amount", "0.00"},
            {"source_system", "internal"}};
  // The merge is one level deep: a key given in `extra` replaces the whole default value. Passing
  // "cart" therefore drops both default items, and a caller must give the complete cart it wants.
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

// The real services run against the fake cloud, and the test thread plays the frame task: it lays
// the screen out, applies queued answers and clicks. The panel is not built in SetUp, so a test
// can first add orders or switch a service off and then call Build.
class OrdersPanelTest : public co::ReceiptsFixture {
 protected:
  void SetUp() override {
    ReceiptsFixture::SetUp();
    gui::testing::EnsureGuiApplication();
    // The one product that Sale puts in its cart.
    ServeProducts({{"p-1", ""}});
    SyncConfig(co::ReceiptConfig());
    orders_ = std::make_unique<fc::FakeOrders>(*cloud_);
    orderSvc_ = std::make_unique<co::OrderService>(*client_, state_, logs_.Logger());
    Service();
  }
  void TearDown() override {
    // The panel goes first: its options hand out raw pointers to the services, and the frame must
    // outlive it. The null check covers tests that built no panel or already dropped it.
    if (panel_) panel_->Stop();
    panel_.reset();
    frame_.Close();
    orderSvc_.reset();
    orders_.reset();
    ReceiptsFixture::TearDown();
  }

  // With a null module the panel has nothing but these options to read, so what a test needs must
  // be given here. A second call replaces the earlier panel.
  void Build() {
    OrdersPanelOptions o;
    // The flag is read when the panel asks, not when it is built, as with the receipt service
    // below, so both follow a change made after Build.
    o.Orders = [this] { return withOrders_ ? orderSvc_.get() : nullptr; };
    o.Receipt = [this]() -> co::ReceiptService* {
      return withReceipts_ ? service_.get() : nullptr;
    };
    o.StoreCurrency = [] { return std::string("NGN"); };
    // An empty set of services is not the same as leaving the option unset: unset means the
    // module's services. Given empty, the panel has no void manager and offers no "Void sale".
    o.Services = VoidServices{};
    // Without the bus the panel would not hear how a reprint's job ended, since there is no module
    // to take one from.
    o.Bus = bus_.get();
    panel_ = NewOrdersPanel(nullptr, &frame_, logs_.Logger(), std::move(o));
  }
  void AddOrders(int n, const std::string& status = "completed") {
    // Numbers follow the order of adding: the first order has id "1" and number ORD-0001. The list
    // shows the newest first, so with 25 orders ORD-0025 is on page 1.
    for (int i = 0; i < n; ++i) orders_->Add("7", Sale("10.00").dump(), status);
  }
  void Frame() {
    // Draws one frame and handles the clicks queued before it. It does not apply answers from the
    // cloud; those need a Drain first.
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); });
  }
  // Applies what the screen's actions answered until none runs, then draws.
  bool WaitIdle() {
    return ::viza::testing::Eventually(
        [&] {
          // Answers stay queued in the frame until drained here, so each poll applies what has
          // arrived before asking whether something still runs. The result is false if an action
          // is still busy after 60 seconds.
          frame_.Drain();
          return !panel_->Busy();
        },
        60s);
  }
  void Settle() {
    // Two rounds, because drawing can itself start a fetch: the first frame of a new panel asks
    // for the list. The second round waits for that answer and draws it. With one round a test
    // could look at a screen that is still loading.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(WaitIdle());
      Frame();
    }
  }
  // Looks at the last frame drawn, so a change of state shows here only after another Frame.
  bool HasText(const std::string& s) const { return !components::TextsOf(fr_, s).empty(); }
  // The last text drawn with this label, or the first (a pill comes
  // before the rows' badges of the same word).
  void Click(const std::string& label, bool first = false) {
    auto all = components::TextsOf(fr_, label);
    // A fatal assertion in a helper leaves the helper, not the test, so the test's later
    // expectations still run after a missing label.
    ASSERT_FALSE(all.empty()) << label;
    // The position comes from the last frame drawn, so the label must already be on screen before
    // the click.
    const gui::RectF b = first ? all.front().Bounds : all.back().Bounds;
    fr_.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
    // The press takes effect in the next layout pass. Settle then waits for a fetch it may have
    // started and draws the outcome, so callers can check the screen straight away.
    Frame();
    Settle();
  }
  std::string LastListQuery() const {
    auto reqs = cloud_->RequestsTo("GET", kListPath);
    // Empty when no list request was made, so a comparison fails plainly instead of reading past
    // an empty vector.
    return reqs.empty() ? "" : reqs.back().RawQuery;
  }

  std::unique_ptr<fc::FakeOrders> orders_;
  std::unique_ptr<co::OrderService> orderSvc_;
  bool withOrders_ = true;
  bool withReceipts_ = true;
  // Declared before the panel, so that it is also destroyed after it.
  gui::QueuedFrame frame_;
  std::shared_ptr<OrdersPanel> panel_;
  // 1200 is above kDetailTwoColumnsDp, so the detail has two columns unless a test resizes the
  // runner.
  gui::testing::FrameRunner fr_{{1200, 900}};
  gui::Theme th_ = components::KitTheme(false);
};

TEST_F(OrdersPanelTest, PagerAppearsOnlyAboveTwentyOrders) {
  struct Case {
    int orders;
    bool pager;
  };
  // The two sides of the limit: 20 orders fill exactly one page and need no pager, while 21 leave
  // one order for page 2.
  for (const Case c : {Case{20, false}, Case{21, true}}) {
    SCOPED_TRACE(c.orders);
    // A fresh fake starts the case with no orders. Were the first case's 20 kept, the second would
    // have 41 and its page 2 would hold 20 rows instead of 1.
    orders_ = std::make_unique<fc::FakeOrders>(*cloud_);
    AddOrders(c.orders);
    Build();
    Frame();
    Settle();
    EXPECT_EQ(panel_->Orders().size(), 20u);
    EXPECT_EQ(panel_->RowButtons(), 20u);
    EXPECT_EQ(HasText("Page 1"), c.pager);
    EXPECT_EQ(HasText("Next \u2192"), c.pager);
    EXPECT_FALSE(HasText("\u2190 Previous"));
    if (!c.pager) continue;
    Click("Next \u2192");
    EXPECT_EQ(panel_->Page(), 2);
    // The offset is the number of orders on the pages before: (2 - 1) × 20 = 20.
    EXPECT_EQ(LastListQuery(), "limit=20&offset=20");
    EXPECT_EQ(panel_->Orders().size(), 1u);
    EXPECT_TRUE(HasText("Page 2"));
    EXPECT_TRUE(HasText("\u2190 Previous"));
    // Two pages reach up to order 40, past the 21 there are, so no next page is offered.
    EXPECT_FALSE(HasText("Next \u2192"));
  }
}

TEST_F(OrdersPanelTest, FilterGoesBackToPageOneAndAsksForTheStatus) {
  // 45 completed orders leave several pages to move through, so the filter is chosen while the
  // screen is away from page 1.
  AddOrders(45);
  AddOrders(2, "pending");
  Build();
  Frame();
  Settle();
  // "All" has an empty value, and the query then carries no status parameter.
  EXPECT_EQ(LastListQuery(), "limit=20&offset=0");
  Click("Next \u2192");
  ASSERT_EQ(panel_->Page(), 2);
  // Takes the first match, the filter pill; the last would be the badge of a row.
  Click("Completed", true);
  EXPECT_EQ(panel_->Page(), 1);
  EXPECT_EQ(panel_->ActiveFilter(), "completed");
  EXPECT_EQ(LastListQuery(), "limit=20&offset=0&status=completed");
  // The count is that of the filtered list: the 2 pending orders of the 47 are left out.
  EXPECT_EQ(panel_->TotalCount(), 45);
  // The same pill again fetches again.
  const size_t before = cloud_->RequestsTo("GET", kListPath).size();
  Click("Completed", true);
  EXPECT_EQ(cloud_->RequestsTo("GET", kListPath).size(), before + 1);
  Click("Pending", true);
  EXPECT_EQ(panel_->Orders().size(), 2u);
  EXPECT_FALSE(HasText("Page 1"));
}

TEST_F(OrdersPanelTest, FailedFetchOnPageThreeKeepsBannerAndPager) {
  AddOrders(100);
  Build();
  Frame();
  Settle();
  Click("Next \u2192");
  Click("Next \u2192");
  ASSERT_EQ(panel_->Page(), 3);
  // Takes the place of the fake's own list answer from here on; the 100 orders were already
  // counted by the earlier fetches.
  cloud_->Respond("GET", std::string(kListPath), fc::Reply::JSON(500, R"({"detail":"down"})"));
  // The list's button asks for the page on show again, unlike the panel's Refresh(), which goes
  // back to page 1. That is why "Page 3" is still expected below.
  Click("Refresh");
  EXPECT_THAT(panel_->ListError(), ::testing::StartsWith("list orders: "));
  EXPECT_TRUE(HasText("Orders unavailable"));
  EXPECT_TRUE(HasText("No orders in this view"));
  EXPECT_TRUE(HasText("Page 3"));
  EXPECT_TRUE(HasText("\u2190 Previous"));
  // Next is worked out from the total kept from the last good answer: page 3 ends at order 60, and
  // 100 are known.
  EXPECT_TRUE(HasText("Next \u2192"));
  // A failed fetch clears the rows but not the total. If the total went too, the pager would
  // vanish and leave no way off the failed page but the filters.
  EXPECT_EQ(panel_->TotalCount(), 100);
  EXPECT_EQ(panel_->RowButtons(), 0u);
}

TEST_F(OrdersPanelTest, RowShowsCutTimeCustomerAndStatusColour) {
  cloud_->Respond(
      "GET", std::string(kListPath),
      fc::Reply::JSON(
          200, json{{"count", 3},
                    {"results", json::array({{{"id", "1"},
                                              {"order_number", "A-1"},
                                              {"total_price", "1500.00"},
                                              {"status", "AWAITING_PAYMENT"},
                                              {"created_at", "2025-03-07T14:05:09.123+01:00"},
                                              {"customer", {{"id", 2}, {"name", ""}}},
                                              {"created_by", {{"display_name", "Sam"}}}},
                                             {{"id", "2"},
                                              {"order_number", "A-2"},
                                              {"status", "on_hold"},
                                              {"created_at", "2025-03-07"},
                                              {"customer", nullptr}}})}}
                   .dump()));
  Build();
  Frame();
  Settle();
  // The row cuts the text and converts no time zone: the first 10 characters, a space, then
  // characters 12 to 16 give "2025-03-07 14:05".
  EXPECT_TRUE(HasText("2025-03-07 14:05"));
  // The second order's time has only 10 characters, below the 16 needed for a cut, so it is shown
  // as it came.
  EXPECT_TRUE(HasText("2025-03-07"));
  // An empty customer name counts as no customer. The name of whoever made the order follows when
  // the order has one, and the second order, with a null customer and no creator, shows "Walk-in"
  // alone.
  EXPECT_TRUE(HasText("Walk-in \u00b7 Sam"));
  EXPECT_TRUE(HasText("Walk-in"));
  EXPECT_TRUE(HasText("\u20a61,500.00"));
  EXPECT_TRUE(HasText("#A-1"));
  // The colour is looked up after lower-casing, so the upper-case status still finds amber. An
  // underscore does not part words, so only the first letter stays upper case.
  auto amber = components::TextsOf(fr_, "Awaiting_payment");
  ASSERT_EQ(amber.size(), 1u);
  EXPECT_EQ(amber[0].Color, gui::Rgb(0xF59E0B));
  // A status with no colour of its own falls back to blue.
  auto blue = components::TextsOf(fr_, "On_hold");
  ASSERT_EQ(blue.size(), 1u);
  EXPECT_EQ(blue[0].Color, gui::Rgb(0x3B82F6));
}

TEST_F(OrdersPanelTest, LateAnswerOfAnOldFilterIsDropped) {
  AddOrders(3);
  AddOrders(1, "draft");
  // The "All" answer is slow; "Draft" answers at once and must stay.
  cloud_->Handle("GET", std::string(kListPath), [](const fc::RecordedRequest& r) {
    const bool draft = r.QueryValue("status") == "draft";
    fc::Reply reply = fc::Reply::JSON(
        200, json{{"count", draft ? 1 : 3},
                  {"results", json::array({{{"id", draft ? "9" : "1"},
                                            {"order_number", draft ? "D-9" : "C-1"},
                                            {"status", draft ? "draft" : "completed"}}})}}
                 .dump());
    // The delay keeps the "All" answer on its way while the pill is pressed. The "Draft" request
    // waits behind it, and the old answer must not be left on screen.
    if (!draft) reply.Delay = 300ms;
    return reply;
  });
  Build();
  Frame();  // starts the slow "All" fetch
  Click("Draft", true);
  ASSERT_TRUE(WaitIdle());
  frame_.Drain();
  Frame();
  ASSERT_EQ(panel_->Orders().size(), 1u);
  // Both answers hold a single row, so the size alone would not tell them apart; the order number
  // does.
  EXPECT_EQ(panel_->Orders()[0].OrderNumber, "D-9");
  EXPECT_FALSE(panel_->Loading());
}

// Orders opened while A's detail is still on its way (each answer held by
// the cloud until the test lets it through): the last one opened is the one
// loaded after A's answer, which is dropped unless A is the one asked for
// again; the detail stays loading until the order shown has answered.
TEST_F(OrdersPanelTest, LateDetailOfAnOrderLeftForAnotherIsDropped) {
  AddOrders(1);
  Build();
  Frame();
  Settle();
  struct Case {
    const char* name;
    std::vector<std::string> opened;  // after A
    std::string shown;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"B after A", {"B"}, "B", {"A", "B"}},
      {"C after B after A", {"B", "C"}, "C", {"A", "C"}},
      {"A again after B", {"B", "A"}, "A", {"A"}},
  };
  // One panel serves all three cases, so the order shown by one case is still loaded when the next
  // begins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared, because the cloud's handler keeps a copy and may still be using it when the case
    // ends.
    auto gate = std::make_shared<base::Signal>();
    struct Open {
      std::shared_ptr<base::Signal> g;
      // Raises the gate however the case is left. Otherwise a failed assertion would leave the
      // handler for A waiting out its 60 seconds.
      ~Open() { g->Raise(); }
    } open{gate};
    // Each case compares the complete list of detail requests, so those of the case before must be
    // gone.
    cloud_->ClearRequests();
    cloud_->Handle("GET", "/v1/api/orders/7/order/{id}/", [=](const fc::RecordedRequest& r) {
      const std::string id = r.PathValue("id");
      // Only A is held. The other orders answer at once, so any delay in asking for them comes
      // from the panel.
      if (id == "A") gate->WaitFor(60s);
      return fc::Reply::JSON(200, DetailJSON(id).dump());
    });
    auto asked = [&] {
      std::vector<std::string> ids;
      constexpr std::string_view prefix = "/v1/api/orders/7/order/";
      for (const auto& r : cloud_->Requests()) {
        if (r.Method != "GET" || !r.Path.starts_with(prefix)) continue;
        std::string id = r.Path.substr(prefix.size());
        // The path ends in a slash, which is taken off so that "A/" compares equal to "A".
        if (!id.empty() && id.back() == '/') id.pop_back();
        ids.push_back(id);
      }
      return ids;
    };
    auto shownID = [&] { return panel_->Detail() ? panel_->Detail()->ID : std::string(); };
    panel_->OpenOrder("A");
    // A's request must have reached the cloud before another order is opened, so that A is surely
    // the look-up the others wait behind.
    ASSERT_TRUE(::viza::testing::Eventually([&] { return asked().size() == 1; }, 60s));
    // All are opened with no frame or drain between them. In "C after B after A", C takes B's
    // place in the wait, so B is never sent and the cloud sees A, C.
    for (const std::string& id : c.opened) panel_->OpenOrder(id);
    frame_.Drain();
    Frame();
    EXPECT_TRUE(HasText("Loading order\u2026"));
    EXPECT_EQ(asked().size(), 1u) << "the order opened last waits for A's answer";
    gate->Raise();
    Settle();
    EXPECT_EQ(shownID(), c.shown);
    EXPECT_FALSE(panel_->DetailLoading());
    EXPECT_TRUE(HasText("#ORD-" + c.shown));
    if (c.shown != "A") {
      EXPECT_FALSE(HasText("#ORD-A"));
    }
    // For "A again after B" one request is enough: when A's held answer arrives, A is once more
    // the order asked for, so the answer is used and nothing else is sent.
    EXPECT_EQ(asked(), c.asked);
  }
}

// The cloud prices the chosen options beside the product's own price; the row's
// "qty × unit" must add up to its line amount.
TEST_F(OrdersPanelTest, AnItemsUnitPriceCarriesItsOptions) {
  AddOrders(1);
  json items = json::array({{{"product", {{"name", "Americano"}}},
                             {"quantity", 1},
                             {"item_price", "1500.00"},
                             {"subtotal", "1800.00"},
                             {"options", json::array({{{"price_snapshot", "300.00"},
                                                       {"name_snapshot", "Regular"},
                                                       {"quantity", 1}}})}}});
  // The cart given here replaces the default one whole, so Americano is the order's single item.
  orders_->SetDetail("1", DetailJSON("1", {{"cart", {{"id", 1}, {"items", items}}}}).dump());
  Build();
  Frame();
  Settle();
  panel_->OpenOrder("1");
  Frame();
  Settle();
  ASSERT_TRUE(panel_->Detail().has_value());
  // The unit price shown is the item's 1,500.00 plus its option's 300.00; times 1 this gives the
  // subtotal of 1,800.00.
  EXPECT_TRUE(HasText("1 \u00d7 \u20a61,800.00"));
  EXPECT_FALSE(HasText("1 \u00d7 \u20a61,500.00"));
}

TEST_F(OrdersPanelTest, OpenOrderShowsDetailAndEmptyIdDoesNothing) {
  AddOrders(1);
  orders_->SetDetail("1", DetailJSON("1").dump());
  Build();
  Frame();
  Settle();
  // An empty id must not even switch to the detail view, which would have no order to fetch or to
  // retry.
  panel_->OpenOrder("");
  EXPECT_FALSE(panel_->ShowingDetail());
  panel_->OpenOrder("1");
  EXPECT_TRUE(panel_->ShowingDetail());
  Frame();
  // Certain to be seen however fast the cloud answers: the answer is applied only by a drain, and
  // none has run since the order was opened.
  EXPECT_TRUE(HasText("Loading order\u2026"));
  Settle();
  ASSERT_TRUE(panel_->Detail().has_value());
  EXPECT_TRUE(HasText("#ORD-1"));
  // Through the store clock (Placed row and header).
  EXPECT_EQ(
      components::TextsOf(fr_, components::FormatTimestamp("2025-03-07T14:05:09.123+01:00")).size(),
      2u);
  // The method, the separator with two spaces on each side, then "captured" in title case.
  EXPECT_TRUE(HasText("Card  \u00b7  Captured"));
  // The item row: name, then quantity and unit price, then the line total.
  const gui::RectF name = components::TextBounds(fr_, "Tea");
  const gui::RectF qty = components::TextBounds(fr_, "2 \u00d7 \u20a65.25");
  const gui::RectF line = components::TextBounds(fr_, "\u20a610.50");
  // Compares edges, not just starting points, so the columns must not overlap either.
  EXPECT_GT(qty.Min.X, name.Max.X);
  EXPECT_GT(line.Min.X, qty.Max.X);
  EXPECT_TRUE(HasText("Ada Obi"));
  EXPECT_TRUE(HasText("Sam Kay"));
  // Items 10.50 + 5.00 sum to the total, 15.50: no row saying it twice.
  EXPECT_FALSE(HasText("Subtotal"));
  EXPECT_FALSE(HasText("Discount"));
  // No void manager: no "Void sale".
  EXPECT_FALSE(HasText("Void sale"));
  Click("\u2190 Orders");
  EXPECT_FALSE(panel_->ShowingDetail());
  EXPECT_TRUE(HasText("#ORD-0001"));  // the list row
}

TEST_F(OrdersPanelTest, DetailFetchFailureOffersTryAgain) {
  Build();
  Frame();
  Settle();
  // No detail has been set for this id, so the fetch fails; setting one below lets the retry
  // succeed with the same id.
  panel_->OpenOrder("404");
  Settle();
  EXPECT_TRUE(HasText("Couldn't open this order"));
  EXPECT_THAT(panel_->DetailError(), ::testing::StartsWith("get order: "));
  orders_->SetDetail("404", DetailJSON("404").dump());
  Click("Try Again");
  EXPECT_TRUE(HasText("#ORD-404"));
  Click("\u2190 Orders");
  EXPECT_FALSE(panel_->ShowingDetail());
}

TEST_F(OrdersPanelTest, WithoutOrderServiceTheBannerSaysNotReady) {
  // The panel then gets a null order service, as it does before the checkout engine has built one.
  withOrders_ = false;
  Build();
  Frame();
  Settle();
  EXPECT_EQ(panel_->ListError(), kOrdersNotReady);
  EXPECT_TRUE(HasText("No orders in this view"));
  panel_->OpenOrder("1");
  Settle();
  // The detail reports the missing service in the same words as the list, without the "get order:
  // " prefix of a failed call.
  EXPECT_EQ(panel_->DetailError(), kOrdersNotReady);
}

TEST_F(OrdersPanelTest, DetailCardsSplitIntoTwoColumnsFrom1040Dp) {
  orders_->SetDetail("1", DetailJSON("1").dump());
  Build();
  // The widths on either side of the limit: at 1040 the cards must already stand in two columns.
  // There the bound for the right column is (1040 - 16) × 0.62 + 16, about 651.
  for (int width : {1039, 1040}) {
    SCOPED_TRACE(width);
    fr_.Resize({width, 900});
    panel_->OpenOrder("1");
    Settle();
    const gui::RectF items = components::TextBounds(fr_, "Tea");
    const gui::RectF customer = components::TextBounds(fr_, "CUSTOMER");
    if (width < kDetailTwoColumnsDp) {
      // In one column the customer card lies below the items and starts at the left edge, within
      // the first tenth of the width.
      EXPECT_GT(customer.Min.Y, items.Max.Y);
      EXPECT_LT(customer.Min.X, width * 0.1f);
    } else {
      EXPECT_LT(customer.Min.Y, items.Max.Y + 20);
      // The right column starts after 0.62 of the width less the gap.
      EXPECT_GT(customer.Min.X, (width - 16) * 0.62f + 16);
    }
  }
}

// An order taller than the view scrolls; its thumb runs beside the cards,
// never over their right edges, in one column and in two.
TEST_F(OrdersPanelTest, TheDetailsScrollbarRunsBesideTheCards) {
  json items = json::array();
  // Thirty items make the order taller than the 600 high view, without which there would be no
  // thumb to check.
  for (int i = 0; i < 30; ++i) {
    items.push_back({{"product", {{"name", "Chapman " + std::to_string(i)}}},
                     {"quantity", 1},
                     {"item_price", "1500.00"},
                     {"subtotal", "1500.00"}});
  }
  orders_->SetDetail("1", DetailJSON("1", {{"cart", {{"id", 1}, {"items", items}}}}).dump());
  Build();
  // 900 gives one column and 1400 two, as the limit is 1040.
  for (const int width : {900, 1400}) {
    SCOPED_TRACE(width);
    fr_.Resize({width, 600});
    panel_->OpenOrder("1");
    Settle();
    components::ExpectCardsBesideTheThumb(fr_, th_);
  }
}

TEST_F(OrdersPanelTest, DiscountAndSubtotalRowsFollowTheirTexts) {
  // The items (10.50 + 5.00) sum to 15.50.
  struct Case {
    std::string total, discount;
    bool subtotal, discountShown;
  };
  // Subtotals compare amounts, so 15.5 equals the items' 15.50 and adds no row, while 13.5 does.
  // Discounts compare trimmed text: " 0 " is hidden, but "0.000" is not among the hidden forms and
  // is shown.
  const Case cases[] = {{"15.50", "0.00", false, false},
                        {"15.5", " 0 ", false, false},
                        {"15.5", "0.000", false, true},
                        {"13.5", "2", true, true}};
  Build();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total + "/" + c.discount);
    // A new id per case, so that each opens an order of its own and not the one already on screen.
    const std::string id = std::to_string(++n);
    orders_->SetDetail(
        id, DetailJSON(id, {{"total_price", c.total}, {"discount_amount", c.discount}}).dump());
    panel_->OpenOrder(id);
    Settle();
    EXPECT_EQ(HasText("Subtotal"), c.subtotal);
    EXPECT_EQ(HasText("Discount"), c.discountShown);
    // One form for every amount on the page: two places, as the total.
    EXPECT_TRUE(HasText(base::FormatMoneyFixed(c.total, "NGN")));
    if (c.subtotal) {
      EXPECT_TRUE(HasText("\u20a615.50"));
    }
    if (c.discountShown) {
      EXPECT_TRUE(HasText("-" + base::FormatMoneyFixed(c.discount, "NGN")));
    }
  }
}

TEST_F(OrdersPanelTest, MarketplaceOrderShowsHintNotVoid) {
  // Both orders come from a marketplace and differ in status. The first is completed and gets the
  // hint; the second is refunded, and the status rules out the hint as well as the button.
  orders_->SetDetail("1", DetailJSON("1", {{"source_system", "chowdeck"}}).dump());
  orders_->SetDetail(
      "2", DetailJSON("2", {{"source_system", "chowdeck"}, {"status", "refunded"}}).dump());
  Build();
  panel_->OpenOrder("1");
  Settle();
  EXPECT_TRUE(HasText("Use Reject in Incoming orders"));
  EXPECT_FALSE(HasText("Void sale"));
  panel_->OpenOrder("2");
  Settle();
  EXPECT_FALSE(HasText("Use Reject in Incoming orders"));
  EXPECT_FALSE(HasText("Void sale"));
}

// Queued is news, not success: the line follows the reprint's job to its
// end, here a failure for want of a printer, in red with what to do.
TEST_F(OrdersPanelTest, AReprintsLineFollowsItsJobUntilLeaving) {
  orders_->SetDetail("1", DetailJSON("1").dump());
  Build();
  panel_->OpenOrder("1");
  Settle();
  Click("Reprint Receipt");
  // The spooler has not been started yet, so the job stays in the queue and this first line can be
  // checked without a race.
  EXPECT_EQ(panel_->ReprintMessage(), "Receipt reprint queued");
  auto line = components::TextsOf(fr_, "Receipt reprint queued");
  ASSERT_EQ(line.size(), 1u);
  // Queued is not printed, so the line must not be in the success colour.
  EXPECT_NE(line[0].Color, components::Success);
  EXPECT_EQ(JobKeys().size(), 1u);

  // From here on the job is worked on and fails, since the till has no printer.
  ASSERT_THAT(spooler_->Start(ctx_), base::testing::IsOk());
  const std::string failed =
      "Receipt reprint did not print \u2014 No receipt printer is set up on this till. Add one "
      "in Print \u203a Printers.";
  ASSERT_TRUE(::viza::testing::Eventually([&] {
    // News of the job is applied on the frame task, so each poll must drain before it reads the
    // line.
    frame_.Drain();
    return panel_->ReprintMessage() == failed;
  })) << panel_->ReprintMessage();
  EXPECT_TRUE(panel_->ReprintIsError());
  Frame();
  line = components::TextsOf(fr_, failed);
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].Color, components::Danger);
  // Clicks the last "Refresh" drawn. Fetching the same order again must not wipe the reprint's
  // line; going back to the list does.
  Click("Refresh");  // the detail's: the line survives
  EXPECT_TRUE(HasText(failed));
  Click("\u2190 Orders");
  EXPECT_EQ(panel_->ReprintMessage(), "");
}

// A reprint still waiting for the till's database while staff go back and
// open another order: a second press was no second copy, its outcome is not
// put on the other order, and a failure reaches the notice board.
TEST_F(OrdersPanelTest, AReprintAnsweredAfterStaffMovedOnStaysWithItsOrder) {
  struct Case {
    const char* name;
    bool fails;
    size_t jobs;
    std::string notice;  // the start of the one notice; empty: none
  };
  const Case cases[] = {
      {"queued", false, 1, ""},
      {"failed", true, 0, "Reprint receipt: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orders_->SetDetail("1", DetailJSON("1").dump());
    orders_->SetDetail("2", DetailJSON("2").dump());
    Build();
    panel_->OpenOrder("1");
    Settle();
    // The jobs of an earlier case stay in the database, so the case counts only those added: after
    // "queued" there is 1 already, and "failed" must add 0.
    const size_t jobsBefore = JobKeys().size();
    // The receipt queue writes to the till's database, held here until
    // `release`; `fail` makes its next insert fail once it is back.
    base::Signal release, holding;
    std::jthread holder([&] {
      base::Status st = db_->Tx(base::Background(), [&](store::TxHandle& tx) -> base::Status {
        // Raised inside the transaction, so whoever waits for it knows the database is already
        // held.
        holding.Raise();
        release.Wait();
        if (!c.fails) return {};
        // Made in the transaction that holds the database, so the trigger is in place the moment
        // the reprint's waiting insert gets its turn.
        auto made = tx.Exec(base::Background(),
                            "CREATE TRIGGER receipts_refused BEFORE INSERT ON receipt_jobs "
                            "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
        if (!made.ok()) return made.error();
        return {};
      });
      EXPECT_THAT(st, base::testing::IsOk());
    });
    // Lets the holder go however the case ends (before the thread is joined).
    struct Release {
      base::Signal& s;
      ~Release() { s.Raise(); }
    } releaseAtEnd{release};
    // Pressing before the database is held would let the reprint finish early, and nothing would
    // be left running when staff move on.
    holding.Wait();
    // Draws after the click but does not settle, unlike Click: the reprint cannot end while the
    // database is held, so waiting for idle would run into the timeout.
    auto press = [&](const std::string& label) {
      auto all = components::TextsOf(fr_, label);
      ASSERT_FALSE(all.empty()) << label;
      const gui::RectF b = all.back().Bounds;
      fr_.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
      Frame();
    };
    press("Reprint Receipt");
    ASSERT_TRUE(HasText("Reprinting\u2026"));
    // The second press lands on the same button, now with its running label, and must queue no
    // further copy.
    press("Reprinting\u2026");
    press("\u2190 Orders");
    panel_->OpenOrder("2");
    // Waits for order 2's detail rather than for an idle panel, which cannot come before
    // `release`.
    ASSERT_TRUE(::viza::testing::Eventually(
        [&] {
          frame_.Drain();
          return panel_->Detail() && panel_->Detail()->ID == "2";
        },
        60s));
    Frame();
    release.Raise();
    // Once joined, the transaction is over, and in the failing case the trigger is in place.
    holder.join();
    ASSERT_TRUE(WaitIdle());
    Frame();
    EXPECT_EQ(panel_->ReprintMessage(), "") << "nothing of order 1's reprint on order 2";
    EXPECT_TRUE(HasText("Reprint Receipt"));
    EXPECT_EQ(JobKeys().size() - jobsBefore, c.jobs) << "one copy for two presses";
    std::vector<gui::Notice> notices = frame_.Notices().Pending();
    if (c.notice.empty()) {
      EXPECT_TRUE(notices.empty());
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].Source, "Order #ORD-1");
      EXPECT_THAT(notices[0].Text, ::testing::StartsWith(c.notice));
      EXPECT_THAT(notices[0].Text, ::testing::HasSubstr("disk is full"));
      // The frame is shared by the cases, so the notice is marked as seen and the trigger dropped,
      // leaving nothing behind for a case added after this one.
      frame_.Notices().Seen(notices[0].ID);
      ASSERT_TRUE(db_->Exec(base::Background(), "DROP TRIGGER receipts_refused").ok());
    }
    panel_->Stop();
    panel_.reset();
  }
}

TEST_F(OrdersPanelTest, ReprintWithoutReceiptServiceReportsInRed) {
  // Reprints are still offered without the service; the press itself reports that it is missing.
  withReceipts_ = false;
  orders_->SetDetail("1", DetailJSON("1").dump());
  Build();
  panel_->OpenOrder("1");
  Settle();
  Click("Reprint Station Tickets");
  EXPECT_EQ(panel_->ReprintMessage(), "Reprint unavailable: receipt service not ready");
  EXPECT_TRUE(panel_->ReprintIsError());
  auto line = components::TextsOf(fr_, panel_->ReprintMessage());
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].Color, components::Danger);
}

TEST_F(OrdersPanelTest, CompletedVoidReplacesTheShownOrderOnlyIfStillShown) {
  orders_->SetDetail("1", DetailJSON("1").dump());
  orders_->SetDetail("2", DetailJSON("2").dump());
  Build();
  panel_->OpenOrder("1");
  Settle();
  ASSERT_EQ(panel_->Detail()->Status, "completed");
  // Changes the cloud's copy only. The screen keeps "completed" until something fetches the order
  // again.
  orders_->SetDetail("1", DetailJSON("1", {{"status", "refunded"}}).dump());

  voids::VoidRecord pending;
  pending.Status = "pending_approval";
  voids::VoidRecord done;
  done.Status = std::string(voids::kStatusCompleted);

  // A void still waiting changes nothing.
  std::thread([f = panel_->voidDone("1"), pending] { f(pending); }).join();
  Frame();
  EXPECT_EQ(panel_->Detail()->Status, "completed");

  // Called on another thread, as the dialog's task would. The order is fetched within the call, so
  // after the join the fresh copy is waiting for the next frame.
  std::thread([f = panel_->voidDone("1"), done] { f(done); }).join();
  // A plain frame is enough: layout takes the copy from the hand-off itself, so no drain is
  // needed.
  Frame();
  EXPECT_EQ(panel_->Detail()->Status, "refunded");
  EXPECT_TRUE(HasText("Refunded"));

  // Staff moved on to another order: the fresh copy of the first is dropped.
  orders_->SetDetail("1", DetailJSON("1", {{"status", "cancelled"}}).dump());
  std::thread([f = panel_->voidDone("1"), done] { f(done); }).join();
  // Opened before any frame has taken the fresh copy of order 1, so the next frame finds a copy
  // whose order is no longer the one shown.
  panel_->OpenOrder("2");
  Settle();
  Frame();
  ASSERT_TRUE(panel_->Detail().has_value());
  EXPECT_EQ(panel_->Detail()->ID, "2");
  EXPECT_EQ(panel_->Detail()->Status, "completed");
}

// The list was fetched before the void: going back to it must not show the
// voided sale as it was, and must not need another fetch to say so.
TEST_F(OrdersPanelTest, CompletedVoidUpdatesTheListRowToo) {
  AddOrders(1, "pending");
  AddOrders(1, "completed");
  Build();
  Frame();
  Settle();
  // Opened from its row, so the list holds this order as "pending" when the void completes.
  Click("#ORD-0001");
  ASSERT_TRUE(panel_->ShowingDetail());
  ASSERT_EQ(panel_->Detail()->Status, "pending");
  // Counted before the void, to show later that the row changed without another list request.
  const size_t lists = cloud_->RequestsTo("GET", kListPath).size();

  orders_->SetStatus("1", "cancelled");
  voids::VoidRecord done;
  done.Status = std::string(voids::kStatusCompleted);
  std::thread([f = panel_->voidDone("1"), done] { f(done); }).join();
  Frame();
  // The refreshed detail also updates the matching row in the list the panel already holds, which
  // the way back shows below.
  EXPECT_EQ(panel_->Detail()->Status, "cancelled");
  EXPECT_TRUE(HasText("Cancelled"));

  Click("\u2190 Orders");
  ASSERT_FALSE(panel_->ShowingDetail());
  EXPECT_TRUE(HasText("Cancelled"));
  EXPECT_EQ(components::TextsOf(fr_, "Pending").size(), 1u);  // the filter pill alone
  EXPECT_EQ(cloud_->RequestsTo("GET", kListPath).size(), lists);
}

TEST_F(OrdersPanelTest, ClicksBehindAnOpenVoidDialogDoNothing) {
  AddOrders(25);
  Build();
  Frame();
  Settle();
  // The positions are taken before the dialog opens, so the clicks land exactly where the row and
  // the pager were.
  const gui::RectF row = components::TextBounds(fr_, "#ORD-0025");
  const gui::RectF next = components::TextBounds(fr_, "Next \u2192");
  panel_->Dialog().Open("Void sale", "Void sale", {});
  Frame();
  const size_t before = cloud_->RequestsTo("GET", kListPath).size();
  for (const gui::RectF& b : {row, next}) {
    fr_.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
    Frame();
  }
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(panel_->ShowingDetail());
  EXPECT_EQ(panel_->Page(), 1);
  EXPECT_EQ(cloud_->RequestsTo("GET", kListPath).size(), before);
  // The same click on the row works once the dialog is closed, which shows that the dialog and not
  // a wrong position stopped it before.
  panel_->Dialog().Close();
  Frame();
  fr_.Click({(row.Min.X + row.Max.X) / 2, (row.Min.Y + row.Max.Y) / 2});
  Frame();
  EXPECT_TRUE(panel_->ShowingDetail());
}

TEST_F(OrdersPanelTest, RefreshReturnsToPageOneKeepingFilterAndDetail) {
  AddOrders(30);
  orders_->SetDetail("1", DetailJSON("1").dump());
  Build();
  Frame();
  Settle();
  Click("Completed", true);
  // 30 completed orders make a second page, so the return to page 1 can be seen.
  Click("Next \u2192");
  panel_->OpenOrder("1");
  Settle();
  panel_->Refresh();
  // The page changes at once, while the request itself goes out with the next frame. The query is
  // therefore checked only after Frame and Settle.
  EXPECT_EQ(panel_->Page(), 1);
  Frame();
  Settle();
  EXPECT_EQ(LastListQuery(), "limit=20&offset=0&status=completed");
  EXPECT_TRUE(panel_->ShowingDetail());
}

// The detail over a real void manager on a database file and the fake
// cloud's void routes: a sale the manager may void offers "Void sale",
// whose click opens the dialog on that order; once voided it offers no
// second void and shows its notice instead.
class OrdersPanelVoidTest : public VoidScreensFixture {
 protected:
  void SetUp() override {
    VoidScreensFixture::SetUp();
    // The staff session added to the cloud below has the same id as the one set on orderState_,
    // which the order service uses for its calls.
    cloud_->AddStaffIDToken("id-1");
    cloud_->AddStaffSession("sess-1");
    orders_ = std::make_unique<fc::FakeOrders>(*cloud_);
    orderState_->SetSession("sess-1", auth::UserInfo{.ID = "u1"},
                            auth::StoreInfo{.ID = "s1", .Name = "Mama Put", .Currency = "NGN"});
    orderSvc_ = std::make_unique<co::OrderService>(*client_, *orderState_, log_.Logger());
  }
  void TearDown() override {
    // The same order as in the other fixture: the panel before its frame, and both before the
    // order service it reads through a raw pointer.
    if (panel_) panel_->Stop();
    panel_.reset();
    frame_.Close();
    orderSvc_.reset();
    orders_.reset();
    VoidScreensFixture::TearDown();
  }
  void Frame() {
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, *th_.Theme); });
  }
  void Settle() {
    // Two rounds again, as the first frame also starts the list fetch when a test opens an order
    // straight away.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(::viza::testing::Eventually(
          [&] {
            frame_.Drain();
            return !panel_->Busy();
          },
          60s));
      Frame();
    }
  }

  std::unique_ptr<fc::FakeOrders> orders_;
  std::shared_ptr<auth::AuthState> orderState_ = std::make_shared<auth::AuthState>();
  std::unique_ptr<co::OrderService> orderSvc_;
  gui::QueuedFrame frame_;
  std::shared_ptr<OrdersPanel> panel_;
  gui::testing::FrameRunner fr_{{1200, 900}};
  BriskoTheme th_ = Theme("light");
};

TEST_F(OrdersPanelVoidTest, AVoidableSaleOpensTheDialogAndAVoidedOneShowsItsNotice) {
  // DetailJSON would make the number "ORD-o1". It is set to "ORD-1" so that the screen, the void
  // target and the manager's checks name the same order.
  orders_->SetDetail("o1", DetailJSON("o1", {{"order_number", "ORD-1"}}).dump());
  Open();
  OrdersPanelOptions o;
  o.Orders = [this] { return orderSvc_.get(); };
  o.Receipt = [] { return static_cast<co::ReceiptService*>(nullptr); };
  o.StoreCurrency = [] { return std::string("NGN"); };
  o.Services = Services();
  // With two arguments, Sale is not the JSON helper above but gives the void target for the order
  // on screen.
  o.VoidTarget = [this](const co::OrderDetail& d) { return Sale(d.ID, d.OrderNumber); };
  panel_ = NewOrdersPanel(nullptr, &frame_, log_.Logger(), std::move(o));
  panel_->OpenOrder("o1");
  Settle();
  ASSERT_TRUE(panel_->Detail().has_value());
  // Asks the manager first, so that a missing button below points to the screen and not to the
  // manager's answer.
  ASSERT_TRUE(mgr_->CanVoid("o1", "ORD-1", ""));
  ASSERT_TRUE(TextOf(fr_, "Void sale").has_value());
  EXPECT_FALSE(panel_->Dialog().IsOpen());
  ASSERT_TRUE(ClickText(fr_, "Void sale"));
  Frame();
  EXPECT_TRUE(panel_->Dialog().IsOpen());
  EXPECT_EQ(panel_->Dialog().Title(), "Void sale \u00b7 Order ORD-1");
  panel_->Dialog().Close();

  // Voided meanwhile: no second void, the notice of the first.
  ASSERT_THAT(mgr_->RequestOrderVoid(ctx_, "wrong_items", "", Sale("o1", "ORD-1")).Status,
              base::testing::IsOk());
  // The void went straight to the manager, past the dialog, so the panel was not told; opening the
  // order again brings the screen up to date.
  panel_->OpenOrder("o1");
  Settle();
  EXPECT_FALSE(mgr_->CanVoid("o1", "ORD-1", ""));
  // The cloud's detail still says "completed", so it is the manager's record of the void, not the
  // order's status, that takes the button away.
  EXPECT_FALSE(TextOf(fr_, "Void sale").has_value());
  EXPECT_TRUE(TextOf(fr_, "Order ORD-1 voided").has_value());
}

}  // namespace
}  // namespace viza::ui::checkout::orders_panel_test

/*
 * Runs the order calls against a fake cloud and the order records against literal JSON. The
 * fixture tests place sales through OrderService, then read them back with ListOrders and
 * GetOrder, so what the service sends decides what the reads show. The record tests need no
 * service: they decode a snippet and check the display helpers on the result. Fixture tests share
 * the fake cloud's request log and the session state, so a step that clears either affects the
 * steps after it.
 */
#include "internal/modules/checkout/order_history.h"

#include "internal/modules/checkout/orders_fixture_test.h"

namespace viza::checkout::order_history_test {
namespace {

// The record as the client decodes it; a test fails on a decoding error.
template <class T>
T Decoded(const nlohmann::json& j) {
  T v;
  base::Status st = DecodeJSON(j, v);
  // EXPECT is used because ASSERT returns from the function without a value, which does not
  // compile in one that returns T. The streamed message is built just on failure, so error() is
  // not read from an ok status.
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return v;
}

using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::StartsWith;
using testing::fakecloud::Reply;

OrderDetail Detail(std::string_view json) {
  return Decoded<OrderDetail>(nlohmann::json::parse(json));
}

class OrderHistoryTest : public OrdersFixture {};

TEST_F(OrderHistoryTest, ListAsksForThePageAndReadsTheRows) {
  OrderService svc = Service();
  for (int i = 0; i < 3; ++i) {
    Cart cart;
    FillCart(cart);
    // The second of three sales gets a customer, which is row 1 once the list comes back newest
    // first.
    if (i == 1) cart.SetCustomer(Customer{.ID = "c-1", .Name = "Ada"});
    ASSERT_THAT(svc.PlaceOrder(base::Background(), cart, Paid(cart), ""), IsOk());
  }
  struct Case {
    int page;
    std::string status;
    std::string query;
    size_t rows;
  };
  // The offset is (page - 1) * 20, so page 3 asks for offset 40. That page has no rows, yet Count
  // still reports the 3 orders that match.
  const Case cases[] = {
      {1, "", "limit=20&offset=0", 3},
      {3, "", "limit=20&offset=40", 0},
      {1, "completed", "limit=20&offset=0&status=completed", 3},
      {2, "draft", "limit=20&offset=20&status=draft", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Without this the log would still hold the previous case's GET and the size check below would
    // fail.
    cloud_->ClearRequests();
    auto page = svc.ListOrders(base::Background(), c.page, c.status);
    ASSERT_THAT(page, IsOk());
    auto gets = cloud_->RequestsTo("GET", "/v1/api/stores/7/orders/");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].RawQuery, c.query);
    EXPECT_EQ(page->Results.size(), c.rows);
    EXPECT_EQ(page->Count, c.status == "draft" ? 0 : 3);
  }
  auto page = svc.ListOrders(base::Background(), 1, "");
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->Results.size(), 3u);
  EXPECT_EQ(page->Results[0].ID, "3");  // newest first, as the cloud sends
  EXPECT_EQ(page->Results[0].CustomerName(), "Walk-in");
  // The order body carries the customer's id and not the name "Ada", so the name read back is the
  // fake cloud's own.
  EXPECT_EQ(page->Results[1].CustomerName(), "Customer c-1");
  EXPECT_EQ(page->Results[0].CashierName(), "Till staff");
  EXPECT_EQ(page->Results[0].TotalPrice, "2500.00");
}

TEST_F(OrderHistoryTest, DetailOfAPlacedSale) {
  OrderService svc = Service();
  Cart cart;
  FillCart(cart);
  // Taken before the sale, to show that the reference the cart holds is the one sent as
  // idempotency_key and read back as ClientRequestID.
  std::string key = cart.StationReference();
  auto placed = svc.PlaceOrder(base::Background(), cart, Paid(cart), "");
  ASSERT_THAT(placed, IsOk());
  auto detail = svc.GetOrder(base::Background(), placed->ID);
  ASSERT_THAT(detail, IsOk());
  EXPECT_EQ(detail->OrderNumber, "ORD-0001");
  EXPECT_EQ(detail->PlacedVia, "viza");
  EXPECT_EQ(detail->ClientRequestID, key);
  EXPECT_FALSE(detail->IsMarketplace());
  ASSERT_EQ(detail->Items().size(), 2u);
  EXPECT_EQ(detail->Items()[0].QtyDisplay(), "2");
  EXPECT_EQ(detail->Items()[0].ProductName(), "p-1");
  ASSERT_EQ(detail->Payments.size(), 1u);
  EXPECT_EQ(detail->Payments[0].MethodName(), "Unknown");
  EXPECT_EQ(detail->Subtotal(), "");  // the cloud sent no item subtotals

  EXPECT_THAT(svc.GetOrder(base::Background(), "404"), HasErrorMessage(StartsWith("get order: ")));
}

TEST_F(OrderHistoryTest, FailuresAreWrapped) {
  OrderService svc = Service();
  // An integer id sent as text does not fit the record: the whole read fails.
  orders_->SetDetail("5", R"({"id":"5","created_by":{"id":"12","display_name":"Bo"}})");
  EXPECT_THAT(svc.GetOrder(base::Background(), "5"), HasErrorMessage(StartsWith("get order: ")));
  cloud_->Respond("GET", "/v1/api/stores/7/orders/", Reply::JSON(500, R"({"detail":"down"})"));
  EXPECT_THAT(svc.ListOrders(base::Background(), 1, ""), HasErrorText("list orders: down"));
  // With no store in the session both calls fail before a request is built, so their errors carry
  // no "list orders: " or "get order: " prefix.
  state_.Clear();
  EXPECT_THAT(svc.ListOrders(base::Background(), 1, ""), HasErrorText("no store selected"));
  EXPECT_THAT(svc.GetOrder(base::Background(), "5"), HasErrorText("no store selected"));
}

TEST(OrderRecordsTest, QuantitiesReadFromNumbersAndTexts) {
  struct Case {
    const char* quantity;  // raw JSON
    std::string decimal;
    int64_t whole;
    std::string display;
  };
  // Qty drops the fraction (2.5 gives 2) and QtyDisplay groups thousands (1500 gives "1,500").
  // Text that is no number, a boolean and null count as zero.
  const Case cases[] = {
      {R"(" 2.5 ")", "2.5", 2, "2.5"},
      {"3", "3", 3, "3"},
      {"1.25", "1.25", 1, "1.25"},
      {R"("abc")", "0", 0, "0"},
      {"true", "0", 0, "0"},
      {"null", "0", 0, "0"},
      {R"("1500")", "1500", 1500, "1,500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantity);
    // The quantity is spliced in as raw JSON so that its type, and not just its value, differs
    // between cases.
    auto item = Decoded<OrderItem>(
        nlohmann::json::parse(std::string(R"({"id":1,"quantity":)") + c.quantity + "}"));
    EXPECT_EQ(item.QtyDecimal().StringTrimmed(), c.decimal);
    EXPECT_EQ(item.Qty(), c.whole);
    EXPECT_EQ(item.QtyDisplay(), c.display);
  }
}

TEST(OrderRecordsTest, DisplayHelpers) {
  struct Case {
    const char* json;
    std::string subtotal;
    bool marketplace;
    std::string customer;
    std::string cashier;
  };
  // The subtotals 10.50 and 2 add up to "12.5". An empty cart sums to "0", while a missing cart or
  // an item without a subtotal gives "". The source is compared without regard to case or outer
  // spaces, and an empty one counts as the store's own.
  const Case cases[] = {
      {R"({"cart":{"id":1,"items":[{"subtotal":"10.50"},{"subtotal":"2"}]},
           "source_system":" Internal ","customer":{"id":1,"name":"Ada","display_name":"Ada L."},
           "created_by":{"id":2,"display_name":"Bo"}})",
       "12.5", false, "Ada L.", "Bo"},
      {R"({"cart":{"id":"c1","items":[{"subtotal":"10"},{}]},"source_system":"jumia",
           "customer":{"id":1,"name":"Ada"}})",
       "", true, "Ada", ""},
      {R"({"cart":{"id":1,"items":[]},"source_system":""})", "0", false, "", ""},
      {R"({"source_system":"internal"})", "", false, "", ""},
      {R"({"cart":{"id":1,"items":[{"subtotal":"x"}]}})", "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    OrderDetail d = Detail(c.json);
    EXPECT_EQ(d.Subtotal(), c.subtotal);
    EXPECT_EQ(d.IsMarketplace(), c.marketplace);
    EXPECT_EQ(d.CustomerDisplayName(), c.customer);
    EXPECT_EQ(d.CashierDisplayName(), c.cashier);
  }
  OrderItem nameless = Decoded<OrderItem>(nlohmann::json::parse(R"({"product":{"id":7}})"));
  EXPECT_EQ(nameless.ProductName(), "Unknown");
  EXPECT_EQ(nameless.Product->ID.String(), "7");
}

}  // namespace
}  // namespace viza::checkout::order_history_test

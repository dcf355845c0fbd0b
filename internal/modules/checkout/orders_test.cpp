/*
 * Checks how a cart becomes an order: first the exact text of the place-order body, then the
 * service that posts it, captures it in the queue or refuses it. The service tests run against a
 * fake cloud whose next answers are scripted, and compare what the caller gets with what the cloud
 * and the SQLite queue then hold. The cart's station reference ties these together: it is the key
 * of the posted body, of the queue row and of the cloud's order, so a sale sent twice can be
 * counted. Later tests cover the total, date and reference of a captured sale, its analytics
 * events, draft saves and the outcomes of a re-post. Tests that need the offline path tell the
 * reachability tracker so before placing.
 */
#include "internal/modules/checkout/orders.h"

#include <functional>
#include <set>

#include "internal/base/task.h"
#include "internal/modules/checkout/orders_fixture_test.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/checkout/snapshot.h"
#include "internal/modules/connect/station_sync.h"
#include "internal/modules/connect/tax_ruleset.h"

namespace viza::checkout::orders_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::fakecloud::Reply;

// The base and unit prices are given apart so that a case can tell which of the two reached the
// body. The one id serves as both line and product id.
CartItem Line(std::string id, std::string qty, std::string base, std::string unit) {
  CartItem it;
  it.LineID = id;
  it.ProductID = id;
  it.Name = "Line " + id;
  it.BasePrice = base::Decimal::Parse(base).value();
  it.UnitPrice = base::Decimal::Parse(unit).value();
  it.Quantity = base::Decimal::Parse(qty).value();
  it.Currency = "NGN";
  it.ProductType = "PRODUCT";
  return it;
}

base::Decimal D(std::string_view s) { return base::Decimal::Parse(s).value(); }

// Compares the dumped text rather than parsed JSON, so a key that moves, or one sent empty instead
// of left out, fails the test too.
TEST(PlaceOrderPayloadTest, KeysInFixedOrderAndEmptyOnesLeftOut) {
  struct Case {
    const char* name;
    std::function<void(CartSnapshot&, PaymentState&)> setup;
    std::string channel;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"every key",
       [](CartSnapshot& s, PaymentState& p) {
         // A fixed-price line sends no item_price, and its quantity loses its trailing zeros:
         // "2.00" goes out as "2".
         s.Items.push_back(Line("p-1", "2.00", "1000", "1000"));
         CartItem var = Line("p-v", "1.50", "750.5", "800.5");
         var.ProductType = "SERVICE";
         // A variable price is sent, and it is the base price: 750.50, not the unit price of
         // 800.50.
         var.VariablePrice = true;
         // An option with quantity 0 goes out as "1"; 2.50 goes out as "2.5".
         var.Options = {SelectedOption{.OptionID = "o-1", .Quantity = D("0")},
                        SelectedOption{.OptionID = "o-2", .Quantity = D("2.50")}};
         s.Items.push_back(var);
         // With a base price of 0 the unit price is sent instead, here 200.00. The empty product
         // type falls back to "PRODUCT".
         CartItem open = Line("p-z", "1", "0", "200");
         open.VariablePrice = true;
         open.ProductType = "";
         s.Items.push_back(open);
         CartItem adult = Line("p-3", "1", "10", "10");
         // The age limit does not show on the line itself; the check recorded for it below becomes
         // age_confirmed_at and age_confirmed_method at the end of the body.
         adult.MinAge = 18;
         s.Items.push_back(adult);
         s.Customer = Customer{.ID = "c-9", .Name = "Ada"};
         s.DiscountAmount = D("100");
         // The coupon's amount is added to the cart's own discount, 100 + 50 = 150.00 in
         // discount_amount, and its code is sent as well.
         s.Coupon = AppliedCoupon{.Code = "SAVE50", .DiscountAmount = D("50")};
         s.Notes = "no onions";
         s.ServiceType = "Dine-in";
         s.StationReference = "ref-1";
         // The fraction of a second is dropped on the way out: 05:06:07.5 becomes 05:06:07Z.
         s.AgeChecks["min_age:18"] = base::ParseRFC3339("2026-03-04T05:06:07.5Z").value();
         // The split of 0 is left out, so methods 3 and 5 remain, with amounts padded to two
         // places.
         p.Splits = {PaymentSplit{.MethodID = 3, .Amount = D("1000")},
                     PaymentSplit{.MethodID = 4, .Amount = D("0")},
                     PaymentSplit{.MethodID = 5, .Amount = D("250.5")}};
         p.UseStoreCredit = true;
       },
       "4",
       R"({"cart_items":[)"
       R"({"product_id":"p-1","quantity":"2","product_type":"PRODUCT"},)"
       R"({"product_id":"p-v","quantity":"1.5","product_type":"SERVICE","item_price":"750.50",)"
       R"("options":[{"option_id":"o-1","quantity":"1"},{"option_id":"o-2","quantity":"2.5"}]},)"
       R"({"product_id":"p-z","quantity":"1","product_type":"PRODUCT","item_price":"200.00"},)"
       R"({"product_id":"p-3","quantity":"1","product_type":"PRODUCT"}],)"
       R"("customer_id":"c-9","fulfillment":{"channel_id":"4"},)"
       R"("payment":{"discount_amount":"150.00","payment_methods":[)"
       R"({"payment_method_id":3,"amount":"1000.00"},{"payment_method_id":5,"amount":"250.50"}],)"
       R"("use_store_credit":true},"notes":"no onions","coupon_code":"SAVE50",)"
       R"("service_mode":"eat_in","idempotency_key":"ref-1","placed_via":"viza",)"
       R"("age_confirmed_at":"2026-03-04T05:06:07Z","age_confirmed_method":"operator_check"})"},
      {"store credit covers it all, no channel chosen",
       [](CartSnapshot& s, PaymentState& p) {
         s.Items.push_back(Line("p-1", "1", "10", "10"));
         s.StationReference = "ref-2";
         s.ServiceType = "Takeaway";
         // Dropping the zero split leaves payment_methods as an empty array, not a missing key;
         // the store credit flag then stands alone. The empty channel below goes out as "1".
         p.Splits = {PaymentSplit{.MethodID = 3, .Amount = D("0")}};
         p.UseStoreCredit = true;
       },
       "",
       R"({"cart_items":[{"product_id":"p-1","quantity":"1","product_type":"PRODUCT"}],)"
       R"("fulfillment":{"channel_id":"1"},"payment":{"payment_methods":[],"use_store_credit":true},)"
       R"("service_mode":"takeout","idempotency_key":"ref-2","placed_via":"viza"})"},
      {"a service type without a mode",
       [](CartSnapshot& s, PaymentState&) {
         s.Items.push_back(Line("p-1", "3", "10", "10"));
         s.StationReference = "ref-3";
         // Dine-in and Takeaway map to eat_in and takeout in the cases above; Delivery has no such
         // mode, so service_mode is left out.
         s.ServiceType = "Delivery";
       },
       "2",
       R"({"cart_items":[{"product_id":"p-1","quantity":"3","product_type":"PRODUCT"}],)"
       R"("fulfillment":{"channel_id":"2"},"payment":{"payment_methods":[]},)"
       R"("idempotency_key":"ref-3","placed_via":"viza"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CartSnapshot s;
    PaymentState p;
    c.setup(s, p);
    Cart cart;
    // The case fills a snapshot, and restoring it gives a real cart in exactly that state, without
    // going through the steps of ringing it up.
    cart.Restore(s);
    EXPECT_EQ(buildPlaceOrderPayload(cart, p, c.channel).dump(), c.want);
  }
}

// The key belongs to the cart and not to the body: building the body again must give the same key,
// or the cloud would take a repeated post for a new sale.
TEST(PlaceOrderPayloadTest, MintsTheStationReferenceOnce) {
  Cart cart;
  ASSERT_TRUE(cart.AddItem(SearchResult{.PublicID = "p", .Price = "1"}).ok());
  auto body = buildPlaceOrderPayload(cart, PaymentState{}, "");
  ASSERT_TRUE(body.contains("idempotency_key"));
  EXPECT_EQ(body["idempotency_key"], cart.StationReference());
  EXPECT_EQ(buildPlaceOrderPayload(cart, PaymentState{}, "")["idempotency_key"],
            body["idempotency_key"]);
}

// An object without the mark gets it as its last key, with the other keys in their old order. A
// mark already there stays whatever its value, and text that is left alone keeps even its outer
// spaces.
TEST(WithPlacedViaTest, AddsTheMarkOnlyToObjectsWithoutIt) {
  struct Case {
    const char* stored;
    const char* sent;
  };
  const Case cases[] = {
      {R"({"idempotency_key":"k","cart_items":[]})",
       R"({"idempotency_key":"k","cart_items":[],"placed_via":"viza"})"},
      {R"({"placed_via":"kiosk","b":1})", R"({"placed_via":"kiosk","b":1})"},
      {R"(  {"placed_via" : "viza"}  )", R"(  {"placed_via" : "viza"}  )"},
      {R"([1,2])", R"([1,2])"},
      {R"(not json)", R"(not json)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(withPlacedVia(c.stored), c.sent);
  }
}

class OrderServiceTest : public OrdersFixture {};

// Both ways of placing must refuse with the same message before a post or a queue row is made, so
// a refused sale leaves nothing behind to sync.
TEST_F(OrderServiceTest, RefusesBeforeSendingAnything) {
  struct Case {
    const char* name;
    std::function<void(OrderServiceTest&, Cart&, PaymentState&)> setup;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no store",
       [](OrderServiceTest& t, Cart& cart, PaymentState& p) {
         // Removes the session set for this case; the loop chooses the store again before the next
         // one.
         t.state_.Clear();
         t.FillCart(cart);
         p = Paid(cart);
       },
       "no store selected"},
      {"empty cart", [](OrderServiceTest&, Cart&, PaymentState&) {}, "cart is empty"},
      {"short payment",
       [](OrderServiceTest& t, Cart& cart, PaymentState& p) {
         t.FillCart(cart);
         p = Paid(cart);
         // 2000 paid against a total of 2500 leaves the 500 that the message names.
         p.Splits[0].Amount = D("2000");
       },
       "payment not complete: 500 remaining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChooseStore("7");
    Cart cart;
    PaymentState p;
    c.setup(*this, cart, p);
    OrderService svc = Service();
    EXPECT_THAT(svc.PlaceOrderResilient(base::Background(), cart, p, ""), HasErrorText(c.text));
    EXPECT_THAT(svc.PlaceOrder(base::Background(), cart, p, ""), HasErrorText(c.text));
  }
  // Counted after all the cases, so one stray post or row from any of them shows.
  EXPECT_EQ(Posts(), 0u);
  EXPECT_EQ(Rows(), 0);
}

// Every way a placement can go, and what is then held where.
TEST_F(OrderServiceTest, PlacementRoutes) {
  struct Case {
    const char* name;
    std::function<void(OrderServiceTest&)> script;
    // Decides most of the checks below: whether a queue row exists, which result fields are filled
    // and whether the capture is replayed.
    bool offline;           // captured in the queue
    std::string errorText;  // "" for success
    // True where the cloud's API error can still be found under the returned one. A refusal with
    // messages comes back as an OrderError instead, so this stays false there.
    bool apiErrorInChain = false;
    std::vector<std::string> messages = {};
    // Only the held answer is about the limit; the others get the till's own,
    // so a loaded machine never turns an answered post into an offline one.
    std::chrono::nanoseconds limit = kPlaceOrderLimit;
  };
  const std::vector<Case> cases = {
      {"answered", [](OrderServiceTest&) {}, false, ""},
      {"validation messages",
       [](OrderServiceTest& t) {
         // The errors list may mix objects holding a message with plain strings. Both kinds become
         // messages, joined by a line break in the error text.
         t.orders_->QueuePlaceReplies({Reply::JSON(
             400, R"({"errors":[{"message":"p-1 is out of stock"},"store is closed"]})")});
       },
       false,
       "p-1 is out of stock\nstore is closed",
       false,
       {"p-1 is out of stock", "store is closed"}},
      {"server error without messages",
       [](OrderServiceTest& t) {
         // A JSON error from the cloud itself shows that it was reached, so the sale fails with
         // its detail and is not captured.
         t.orders_->QueuePlaceReplies({Reply::JSON(500, R"({"detail":"database down"})")});
       },
       false, "place order: database down", true},
      {"gateway without its cloud",
       [](OrderServiceTest& t) {
         // An HTML 503 is taken as the cloud being out of reach behind its gateway, so unlike the
         // JSON 500 above it leads to a capture.
         t.orders_->QueuePlaceReplies({Reply::Text(503, "<html>unavailable</html>")});
       },
       true, ""},
      {"connection dropped",
       [](OrderServiceTest& t) {
         // The HTTP client tries a dropped connection once more by itself.
         t.orders_->QueuePlaceReplies({Reply::Dropped(), Reply::Dropped()});
       },
       true, ""},
      {"answer held past the limit",
       [](OrderServiceTest& t) { t.orders_->SetPlaceDelay(std::chrono::seconds(3)); },
       true,
       "",
       false,
       {},
       std::chrono::milliseconds(400)},
      {"accepted but the answer does not decode",
       [](OrderServiceTest& t) { t.orders_->GarbleNextAnswers(1); }, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(*this);
    Cart cart;
    FillCart(cart);
    // Read before placing, so the queue row and the cloud's copies can be looked up whatever the
    // placement answers.
    std::string key = cart.StationReference();
    OrderService svc = Service(c.limit);
    auto placed = svc.PlaceOrderResilient(base::Background(), cart, Paid(cart), "");
    // Lifts the delay of the held case, so that the replay further down and the next case are
    // answered at once.
    orders_->SetPlaceDelay(std::chrono::milliseconds(0));

    auto row = repo_->GetByIdempotencyKey(base::Background(), key);
    ASSERT_THAT(row, IsOk());
    // A row must exist exactly when the sale was captured: a refused or answered sale left in the
    // queue would be sent again.
    EXPECT_EQ(row->has_value(), c.offline);
    if (!c.errorText.empty()) {
      EXPECT_THAT(placed, HasErrorText(c.errorText));
      // The check above does not stop the test on failure, so this guards the call to error() on a
      // result that has none.
      if (!placed.ok()) {
        EXPECT_EQ(connect::AsAPIError(placed.error()) != nullptr, c.apiErrorInChain);
        const OrderError* oe = base::As<OrderError>(placed.error());
        // An OrderError is expected just where the cloud sent messages; the plain server error
        // must not pose as one.
        EXPECT_EQ(oe != nullptr, !c.messages.empty());
        if (oe != nullptr) {
          EXPECT_EQ(oe->Messages, c.messages);
        }
      }
      continue;
    }
    ASSERT_THAT(placed, IsOk());
    EXPECT_EQ(placed->Offline, c.offline);
    EXPECT_EQ(placed->Result.Offline, c.offline);
    if (!c.offline) {
      EXPECT_EQ(placed->Result.Status, "completed");
      // The cloud's total comes with two places, while a captured sale shows the cart's own
      // decimal, "2500".
      EXPECT_EQ(placed->Result.TotalPrice, "2500.00");
      EXPECT_TRUE(placed->Result.StationReference.empty());
      continue;
    }
    const OrderResult& r = placed->Result;
    EXPECT_THAT(r.ID, MatchesRegex("OFFLINE-[0-9A-F]{4}"));
    EXPECT_EQ(r.OrderNumber, r.ID);
    EXPECT_EQ(r.Status, "offline_pending");
    EXPECT_EQ(r.TotalPrice, "2500");
    EXPECT_EQ(r.StationReference, "client:" + key);
    EXPECT_THAT(base::ParseRFC3339(r.CreatedAt), IsOk());
    ASSERT_TRUE(row->has_value());
    const offline::OfflineOrder& q = **row;
    EXPECT_EQ(q.LocalRef, r.ID);
    EXPECT_EQ(q.StoreID, "7");
    auto body = nlohmann::ordered_json::parse(q.Payload);
    EXPECT_EQ(body["idempotency_key"], key);
    EXPECT_EQ(body["offline_reconciliation"], true);
    EXPECT_EQ(body["acting_cashier_email"], "ada@example.com");
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    // Fixes the key order of a captured body: the two offline marks stand between the key and
    // placed_via. Keys with nothing to say, such as notes or customer_id, are absent.
    EXPECT_THAT(keys, ElementsAre("cart_items", "fulfillment", "payment", "idempotency_key",
                                  "offline_reconciliation", "acting_cashier_email", "placed_via"));

    // Replaying the capture leaves the sale in the cloud exactly once, even
    // when the first post did reach it.
    OfflineSyncResult synced = svc.SyncOfflineOrder(base::Background(), q);
    ASSERT_EQ(synced.Outcome, OfflineSyncOutcomeSynced);
    int copies = 0;
    // Counts by key rather than in total, as orders from earlier cases are still in the fake
    // cloud.
    for (const auto& o : orders_->Orders()) copies += o.IdempotencyKey == key ? 1 : 0;
    EXPECT_EQ(copies, 1);
  }
  // The gateway, dropped, held and undecodable cases captured one row each. Replaying them did not
  // remove the rows, as SyncOfflineOrder leaves the marking of a row to its caller.
  EXPECT_EQ(Rows(), 4);
}

// With the tracker at unreachable the post is skipped altogether, and the capture still announces
// the sale as placed, so listeners need no separate path for offline sales.
TEST_F(OrderServiceTest, DefinitelyOfflineSendsNothingAndAnnouncesTheCapture) {
  base::Signal changed;
  base::Signal placed;
  OrderPlacedPayload got;
  auto unsub1 = bus_->Subscribe(kTopicOfflineOrdersChanged, [&](const base::Context&) {
    changed.Raise();
    return base::Status();
  });
  auto unsub2 =
      bus_->Subscribe(kTopicOrderPlaced, [&](const base::Context&, const OrderPlacedPayload& p) {
        // Stored before the signal is raised, so the test reads a complete payload once its wait
        // returns.
        got = p;
        placed.Raise();
        return base::Status();
      });
  // One failed observation is enough here for isOffline, given that the service also has a queue.
  reach_->Observe(false);
  Cart cart;
  FillCart(cart);
  OrderService svc = Service();
  EXPECT_TRUE(svc.isOffline());
  auto res = svc.PlaceOrderResilient(base::Background(), cart, Paid(cart), "");
  ASSERT_THAT(res, IsOk());
  EXPECT_TRUE(res->Offline);
  EXPECT_THAT(res->Result.ID, MatchesRegex("OFFLINE-[0-9A-F]{4}"));
  EXPECT_EQ(Posts(), 0u);
  EXPECT_EQ(Rows(), 1);
  // The handlers may run after the placement has returned, so the test waits for both signals
  // before reading got.
  ASSERT_TRUE(changed.WaitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(placed.WaitFor(std::chrono::seconds(5)));
  // The event carries the local OFFLINE- reference, as the cloud has not given the sale an id yet.
  EXPECT_EQ(got.OrderID, res->Result.ID);
  EXPECT_EQ(got.StoreID, "7");
  EXPECT_EQ(got.Total, "2500");
  EXPECT_EQ(got.Currency, "NGN");
  EXPECT_EQ(logs_.Named("order captured offline").size(), 1u);
  // The handlers hold references to this test's locals, so they are removed before those go out of
  // scope.
  unsub1();
  unsub2();

  // Without a queue the tracker alone does not make the till offline, and a
  // failed post has nowhere to go.
  OrderService bare = Service(kPlaceOrderLimit, false);
  EXPECT_FALSE(bare.isOffline());
  // Two drops, since the HTTP client repeats a dropped request once and would otherwise reach the
  // fake's normal answer.
  orders_->QueuePlaceReplies({Reply::Dropped(), Reply::Dropped()});
  Cart other;
  FillCart(other);
  EXPECT_THAT(bare.PlaceOrderResilient(base::Background(), other, Paid(other), ""),
              ErrorIs(kOfflineCaptureUnavailable));
}

// A captured total has to include tax that the cloud would add on top, or the customer's receipt
// would show less than the order.
TEST_F(OrderServiceTest, OfflineTotalAddsTheStoresExclusiveTax) {
  auto ruleset = connect::DecodeTaxRuleset(R"({"enabled": true, "is_inclusive": false,
      "rounding_strategy": "half_up_invoice", "places": 2,
      "lines": [{"rate": "7.5", "charge_base": "", "label": "VAT"}]})");
  ASSERT_THAT(ruleset, IsOk());
  // The ruleset takes the till's own path: written to the database first, then loaded by Hydrate.
  // Hydrating before it is stored would find nothing to load.
  ASSERT_THAT(connect::persistTaxRuleset(base::Background(), db_.get(), *ruleset), IsOk());
  connect::StationSync sync(nullptr, db_.get(), logs_.Logger());
  ASSERT_THAT(sync.Hydrate(base::Background()), IsOk());
  ASSERT_TRUE(sync.GetTaxRuleset().has_value());

  reach_->Observe(false);
  // Built by hand because Service() passes no stationSync, without which there is no ruleset to
  // apply.
  OrderService svc(*client_, state_, logs_.Logger(),
                   OrderServiceOptions{
                       .reachability = reach_, .offlineRepo = repo_.get(), .stationSync = &sync});
  Cart cart;
  FillCart(cart);
  auto res = svc.PlaceOrderResilient(base::Background(), cart, Paid(cart), "");
  ASSERT_THAT(res, IsOk());
  // 7.5% of 2500 is 187.5, and 2500 + 187.5 = 2687.5.
  EXPECT_EQ(res->Result.TotalPrice, "2687.5");
}

TEST_F(OrderServiceTest, CapturingOneSaleTwiceKeepsOneRowAndItsReference) {
  reach_->Observe(false);
  Cart cart;
  FillCart(cart);
  OrderService svc = Service();
  auto first = svc.PlaceOrderResilient(base::Background(), cart, Paid(cart), "");
  // The same cart keeps its key, so the second capture finds the row of the first and answers with
  // that row's reference instead of a new one.
  auto second = svc.PlaceOrderResilient(base::Background(), cart, Paid(cart), "");
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_TRUE(second->Offline);
  EXPECT_EQ(Rows(), 1);
  // The receipt and reprint of the sale are keyed by this reference.
  EXPECT_EQ(second->Result.ID, first->Result.ID);
}

TEST_F(OrderServiceTest, AnOrderIsDatedWhenTheTillSoldIt) {
  // The cloud dates an order when it reaches it; a sale kept offline got
  // there when it synced, hours after the customer paid.
  struct Case {
    const char* name;
    const char* capturedAt;  // the offline row's time, SQLite's form; null: none
    bool syncedElsewhere;    // the row synced into another order
    bool wantCapture;
  };
  // The capture time is used when the row is linked to this order and is not later than the
  // cloud's own date. The year 2999 puts the capture after the cloud's date, so the cloud's date
  // stands.
  const Case cases[] = {
      {"captured offline, synced later", "2026-12-18 07:10:00", false, true},
      {"the cloud had it first (its answer was lost)", "2999-01-01 00:00:00", false, false},
      {"the row became another order", "2026-12-18 07:10:00", true, false},
      {"sold online", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Offline for the cases with a capture time, online for the one sold directly.
    reach_->Observe(c.capturedAt == nullptr);
    Cart cart;
    FillCart(cart);
    OrderService svc = Service();
    auto placed = svc.PlaceOrderResilient(base::Background(), cart, Paid(cart), "");
    ASSERT_THAT(placed, IsOk());
    std::string orderID = placed->Result.ID;
    if (c.capturedAt != nullptr) {
      ASSERT_TRUE(placed->Offline);
      auto row = repo_->GetByIdempotencyKey(base::Background(), cart.StationReference());
      ASSERT_THAT(row, IsOk());
      ASSERT_TRUE(row->has_value());
      // The row was written just now, so its time is set by hand to a known one. SQLite's form
      // names no zone; the expected "2026-12-18T07:10:00Z" shows that it is read as UTC.
      ASSERT_THAT(
          db_->Exec(base::Background(), "UPDATE offline_orders SET created_at = ? WHERE id = ?",
                    std::string(c.capturedAt), (*row)->ID),
          IsOk());
      reach_->Observe(true);
      OfflineSyncResult synced = svc.SyncOfflineOrder(base::Background(), **row);
      ASSERT_EQ(synced.Outcome, OfflineSyncOutcomeSynced);
      // From here on the cloud's id is used; the OFFLINE- reference from the capture is not an
      // order the cloud knows.
      orderID = synced.Result->ID;
      // Links the row to the cloud's order, which is how the detail finds its capture time. With
      // "another" the link points elsewhere, and this order must keep the cloud's date.
      ASSERT_THAT(repo_->MarkSynced(base::Background(), (*row)->ID,
                                    c.syncedElsewhere ? "another" : orderID, "ORD-X", false),
                  IsOk());
    }
    // The fake's own date for the order, which is the expected answer wherever the capture time
    // does not apply.
    std::string cloudAt;
    for (const auto& o : orders_->Orders()) {
      if (o.ID == orderID) cloudAt = o.CreatedAt;
    }
    ASSERT_FALSE(cloudAt.empty());
    auto detail = svc.GetOrder(base::Background(), orderID);
    ASSERT_THAT(detail, IsOk());
    EXPECT_EQ(detail->CreatedAt, c.wantCapture ? "2026-12-18T07:10:00Z" : cloudAt);
    // The cases place at most four orders in all, so the first page of 20 holds the one looked
    // for.
    auto page = svc.ListOrders(base::Background(), 1, "");
    ASSERT_THAT(page, IsOk());
    int listed = 0;
    for (const auto& o : page->Results) {
      if (o.ID != orderID) continue;
      ++listed;
      EXPECT_EQ(o.CreatedAt, detail->CreatedAt) << "the list dates the sale unlike its page";
    }
    // Without this count the date check in the loop would pass when the order is missing from the
    // list.
    EXPECT_EQ(listed, 1);
  }
}

TEST_F(OrderServiceTest, OfflineReferencesStayDistinct) {
  reach_->Observe(false);
  OrderService svc = Service();
  std::set<std::string> refs;
  constexpr int kSales = 300;  // far past where four random digits collide
  // 300 sales make 44,850 pairs over the 65,536 values of four hex digits, so unchecked random
  // draws would repeat in about half of all runs. A new cart per round gives a new key, so no sale
  // folds into an earlier row.
  for (int i = 0; i < kSales; ++i) {
    Cart cart;
    ASSERT_TRUE(cart.AddItem(Product("p", "1")).ok());
    auto res = svc.PlaceOrderResilient(base::Background(), cart, Paid(cart), "");
    ASSERT_THAT(res, IsOk());
    refs.insert(res->Result.ID);
  }
  // The set drops repeats, so its size equals the number of sales only if all the references
  // differ.
  EXPECT_EQ(refs.size(), static_cast<size_t>(kSales));
}

// Placing one cart twice sends its events twice but under the same event ids, so a receiver can
// tell the repeat from a second sale.
TEST_F(OrderServiceTest, PlacedSaleIsTrackedOncePerSale) {
  Cart cart;
  FillCart(cart);
  OrderService svc = Service();
  ASSERT_THAT(svc.PlaceOrderResilient(base::Background(), cart, Paid(cart), ""), IsOk());
  ASSERT_THAT(svc.PlaceOrder(base::Background(), cart, Paid(cart), ""), IsOk());
  auto created = sink_->Named("order_created");
  auto paid = sink_->Named("checkout_paid");
  ASSERT_EQ(created.size(), 2u);
  ASSERT_EQ(paid.size(), 2u);
  EXPECT_EQ(created[0]["event_id"], created[1]["event_id"]);
  EXPECT_EQ(paid[0]["event_id"], paid[1]["event_id"]);
  // item_count counts lines and not units: this cart holds three units on two lines.
  EXPECT_EQ(created[0]["properties"], (nlohmann::json{{"store_id", "7"},
                                                      {"order_id", "1"},
                                                      {"currency", "NGN"},
                                                      {"channel", "pos"},
                                                      {"item_count", 2}}));
  EXPECT_EQ(paid[0]["properties"], (nlohmann::json{{"order_id", "1"}, {"currency", "NGN"}}));
  EXPECT_EQ(orders_->Orders().size(), 1u);  // the second post folded into the first

  orders_->QueuePlaceReplies({Reply::JSON(400, R"({"errors":["closed"]})")});
  Cart refused;
  FillCart(refused);
  EXPECT_FALSE(svc.PlaceOrderResilient(base::Background(), refused, Paid(refused), "").ok());
  // Still the two from before: a refused sale must not be reported as created.
  EXPECT_EQ(sink_->Named("order_created").size(), 2u);
}

// A draft is an unpaid order, so its body may carry neither tenders nor store credit, and saving
// it must not count as a sale in analytics.
TEST_F(OrderServiceTest, DraftSaveSendsNoTenders) {
  Cart cart;
  FillCart(cart);
  PaymentState p = Paid(cart);
  p.UseStoreCredit = true;
  OrderService svc = Service();
  auto saved = svc.SaveOrder(base::Background(), cart, "3");
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(saved->Status, "draft");
  auto posts = cloud_->RequestsTo("POST", "/v1/api/orders/7/save-order/");
  ASSERT_EQ(posts.size(), 1u);
  auto body = nlohmann::json::parse(posts[0].Body);
  // Compares the whole payment object, so a use_store_credit key would fail it as well as a
  // tender.
  EXPECT_EQ(body["payment"], (nlohmann::json{{"payment_methods", nlohmann::json::array()}}));
  EXPECT_EQ(body["fulfillment"]["channel_id"], "3");
  EXPECT_TRUE(sink_->Named("order_created").empty());

  Cart empty;
  EXPECT_THAT(svc.SaveOrder(base::Background(), empty, ""), HasErrorText("cart is empty"));
  // Replaces the route's answer for the calls that follow. A 500 with a detail gives a plain error
  // prefixed "save order:", while the 400 with an errors list below gives an OrderError, as in
  // placement.
  cloud_->Respond("POST", "/v1/api/orders/7/save-order/", Reply::JSON(500, R"({"detail":"no"})"));
  EXPECT_THAT(svc.SaveOrder(base::Background(), cart, ""), HasErrorText("save order: no"));
  cloud_->Respond("POST", "/v1/api/orders/7/save-order/",
                  Reply::JSON(400, R"({"errors":["needs a customer"]})"));
  auto refused = svc.SaveOrder(base::Background(), cart, "");
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(base::As<OrderError>(refused.error()), nullptr);
}

// Sorts the answers to a re-posted sale: Rejected means sending it again would not help, Retry
// means a later try may. A refusal (400) or a missing store (404) rejects; a conflict, rate limit,
// server or gateway error or dropped connection is retried.
TEST_F(OrderServiceTest, RepostOutcomes) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    OfflineSyncOutcome outcome;
  };
  // An empty reply list leaves the fake cloud to answer in its normal way, which places the order.
  const std::vector<Case> cases = {
      {"created", {}, OfflineSyncOutcomeSynced},
      {"refused",
       {Reply::JSON(400, R"({"errors":["unknown product"]})")},
       OfflineSyncOutcomeRejected},
      {"server error", {Reply::JSON(500, R"({"detail":"bug"})")}, OfflineSyncOutcomeRetry},
      {"conflict", {Reply::JSON(409, R"({"detail":"in progress"})")}, OfflineSyncOutcomeRetry},
      {"not found",
       {Reply::JSON(404, R"({"detail":"no such store"})")},
       OfflineSyncOutcomeRejected},
      {"gateway", {Reply::Text(502, "bad gateway")}, OfflineSyncOutcomeRetry},
      {"rate limited", {Reply::JSON(429, R"({"detail":"slow down"})")}, OfflineSyncOutcomeRetry},
      {"dropped", {Reply::Dropped(), Reply::Dropped()}, OfflineSyncOutcomeRetry},
  };
  // The cloud places no sale without a line.
  const std::string kLine = R"([{"product_id":"p-1","quantity":"1"}])";
  OrderService svc = Service();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orders_->QueuePlaceReplies(c.replies);
    // A new key for each case keeps the fake cloud from folding one case's sale into the order of
    // another.
    offline::OfflineOrder order{.IdempotencyKey = "k" + std::to_string(++n),
                                .LocalRef = "OFFLINE-0001",
                                .StoreID = "9",  // the sale's own store, not the chosen one
                                .Payload = R"({"idempotency_key":"k)" + std::to_string(n) +
                                           R"(","cart_items":)" + kLine + "}"};
    // Forgets the requests of earlier cases, so posts[0] below is the first one of this case.
    cloud_->ClearRequests();
    OfflineSyncResult r = svc.SyncOfflineOrder(base::Background(), order);
    EXPECT_EQ(r.Outcome, c.outcome);
    // A result comes with Synced alone and an error with the other two outcomes, so a caller can
    // rely on the outcome to know which one is set.
    EXPECT_EQ(r.Result.has_value(), c.outcome == OfflineSyncOutcomeSynced);
    EXPECT_EQ(r.Err.has_value(), c.outcome != OfflineSyncOutcomeSynced);
    auto posts = cloud_->RequestsTo("POST", "/v1/api/orders/9/place-order/");
    // At least one and not exactly one, as a dropped connection is tried twice by the HTTP client.
    ASSERT_GE(posts.size(), 1u);
    // Compared as text: the stored body goes out with its keys and order as they were, with
    // placed_via added at the end. This payload was stored without the mark.
    EXPECT_EQ(posts[0].Body, R"({"idempotency_key":"k)" + std::to_string(n) + R"(","cart_items":)" +
                                 kLine + R"(,"placed_via":"viza"})");
  }
}

}  // namespace
}  // namespace viza::checkout::orders_test

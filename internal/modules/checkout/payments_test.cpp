/*
 * Runs the payment method, card and coupon services through a cloud client against a fake cloud,
 * with a database and captured logs beside it. PaymentsTest sets these up, and the card and coupon
 * fixtures build on it. A typical test chooses a store, scripts the cloud's replies, calls the
 * service and then checks the result together with the requests, table rows or log entries left
 * behind. Counting requests is how the tests tell an answer from memory from one fetched again.
 */
#include "internal/modules/checkout/payments.h"

#include <nlohmann/json.hpp>

#include "internal/modules/auth/state.h"
#include "internal/modules/connect/connect_fixture_test.h"
#include "internal/testing/fakecloud/payments.h"

namespace viza::checkout {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::fakecloud::FakePayments;
using testing::fakecloud::Reply;

// Fits store 7, the default of ChooseStore; requests for another store are not counted under this
// path.
constexpr const char* kMethodsPath = "/v1/api/payment-methods/store/7/";

class PaymentsTest : public connect::CloudFixture {
 protected:
  // Signs in but chooses no store in state_, so a test can check the refusal first; those that
  // need a store call ChooseStore.
  void SetUp() override {
    connect::CloudFixture::SetUp();
    SignIn();
    payments_ = std::make_unique<FakePayments>(*cloud_);
  }
  // The fake is built over *cloud_, so it goes before the base fixture is torn down.
  void TearDown() override {
    payments_.reset();
    connect::CloudFixture::TearDown();
  }
  // Services refer to state_, so calling this again switches the store under a service that
  // already exists.
  void ChooseStore(std::string id = "7") {
    state_.SetSession("sess-1", auth::UserInfo{.ID = "u1"}, auth::StoreInfo{.ID = id});
  }
  // Each call gives a service with empty memory over the same database, much like a restart of the
  // program. PaymentService holds a mutex and can't be moved, so it has to be returned straight
  // from the constructor call; returning a named local would not compile.
  PaymentService Service() { return PaymentService(*client_, state_, db_.get(), logs_.Logger()); }
  // Leaves is_instant_confirmation unset, which makes this a row from before the flag was kept.
  // The type ID is ten times the method ID, so a mix-up of the two columns shows: method 5 gets
  // type 50. A failed ASSERT ends this helper, not the test that called it.
  void InsertRow(std::string store, int64_t id, std::string name, std::string code) {
    ASSERT_TRUE(db_->Exec(base::Background(),
                          "INSERT INTO payment_methods_cache (store_id, method_id, name, type_id, "
                          "type_code, type_name, is_active) VALUES (?, ?, ?, ?, ?, ?, 1)",
                          store, id, name, id * 10, code, code + " type")
                    .ok());
  }
  int64_t RowCount(std::string store) {
    // Starting at -1 keeps a failed read from passing as zero rows. EXPECT is used because ASSERT
    // can't be used in a function that returns a value.
    int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow(base::Background(),
                              "SELECT COUNT(*) FROM payment_methods_cache WHERE store_id = ?",
                              store)
                    .Scan(n)
                    .ok());
    return n;
  }
  // Keeps the order of the list, so ElementsAre on the result checks the order as well.
  std::vector<int64_t> IDs(const std::vector<PaymentMethod>& ms) {
    std::vector<int64_t> out;
    for (const auto& m : ms) out.push_back(m.ID);
    return out;
  }

  auth::AuthState state_;
  std::unique_ptr<FakePayments> payments_;
};

// Method 2 is inactive while its type is active, so the filter has to go by the method's own flag.
// Method 3 has no is_instant_confirmation and decodes as false.
constexpr const char* kThreeMethods = R"([
  {"is_instant_confirmation": true, "id": 1, "name": "Cash", "is_active": true,
   "type": {"id": 10, "code": "cash", "name": "Cash", "is_active": true}},
  {"id": 2, "name": "Old card", "is_active": false,
   "type": {"id": 20, "code": "card", "name": "Card", "is_active": true}},
  {"id": 3, "name": "Card", "is_active": true,
   "type": {"id": 30, "code": "card", "name": "Card", "is_active": true}}])";

TEST_F(PaymentsTest, FetchKeepsActiveMethodsCachesThemAndServesFromMemory) {
  ChooseStore();
  payments_->SetMethods("7", kThreeMethods);
  PaymentService svc = Service();
  auto first = svc.FetchMethods(base::Background());
  ASSERT_THAT(first, IsOk());
  // Method 2 is dropped, and the other two keep the cloud's order.
  EXPECT_THAT(IDs(**first), ElementsAre(1, 3));
  EXPECT_TRUE((*first)->at(0).IsInstantConfirmation);
  EXPECT_TRUE((*first)->at(0).IsCash());
  // Two rows for three methods received: the inactive one is not written to the table.
  EXPECT_EQ(RowCount("7"), 2);

  auto second = svc.FetchMethods(base::Background());
  ASSERT_THAT(second, IsOk());
  EXPECT_THAT(IDs(**second), ElementsAre(1, 3));
  // Still one request after two fetches, so the second was answered from memory.
  EXPECT_EQ(cloud_->RequestsTo("GET", kMethodsPath).size(), 1u);

  // The handed-out list outlives a reset of the memory list.
  svc.ClearCache();
  EXPECT_TRUE(svc.CachedMethods().empty());
  EXPECT_EQ((*first)->size(), 2u);
  ASSERT_THAT(svc.FetchMethods(base::Background()), IsOk());
  // The table still has its rows after ClearCache, yet the fetch goes to the cloud first: the
  // table is only read when the cloud fails.
  EXPECT_EQ(cloud_->RequestsTo("GET", kMethodsPath).size(), 2u);
}

TEST_F(PaymentsTest, OfflineFirstFetchFallsBackToCacheTable) {
  ChooseStore();
  InsertRow("7", 5, "Till cash", "cash");
  // A row of another store, to show that the fallback reads the chosen store's rows alone.
  InsertRow("8", 6, "Other store", "card");
  PaymentService svc = Service();  // the cloud knows no methods for store 7: 404
  auto got = svc.FetchMethods(base::Background());
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ((*got)->size(), 1u);
  const PaymentMethod& m = (*got)->at(0);
  EXPECT_EQ(m.ID, 5);
  EXPECT_EQ(m.Name, "Till cash");
  // 5 * 10, as InsertRow sets it.
  EXPECT_EQ(m.Type.ID, 50);
  EXPECT_EQ(m.Code(), "cash");
  EXPECT_EQ(m.Type.Name, "cash type");
  EXPECT_TRUE(m.IsActive);
  // The table has no column for this; it is taken from the method's flag.
  EXPECT_TRUE(m.Type.IsActive);
  EXPECT_TRUE(m.IsInstantConfirmation) << "cash, cached before the flag was kept";
  auto warn = logs_.Named("payment methods fetch failed — using cached list");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["count"], 1);
  EXPECT_TRUE(warn[0].contains("error"));
  // The fallback also fills the memory list.
  EXPECT_EQ(svc.CachedMethods().size(), 1u);
}

// Whether the cloud confirms a method at once comes back from the cache as
// the cloud said it; a row cached before the flag was kept counts cash and
// card as confirmed at once, nothing else.
TEST_F(PaymentsTest, TheCacheKeepsWhetherAMethodIsConfirmedAtOnce) {
  ChooseStore();
  payments_->SetMethods("7", R"([
    {"is_instant_confirmation": true, "id": 1, "name": "Cash", "is_active": true,
     "type": {"id": 10, "code": "cash", "name": "Cash", "is_active": true}},
    {"is_instant_confirmation": false, "id": 3, "name": "Card link", "is_active": true,
     "type": {"id": 30, "code": "card", "name": "Card", "is_active": true}},
    {"is_instant_confirmation": false, "id": 7, "name": "Bank transfer", "is_active": true,
     "type": {"id": 70, "code": "bank_transfer", "name": "Bank", "is_active": true}}])");
  // This service only fills the table for store 7. It is gone after this statement, so the results
  // below can't come from its memory.
  ASSERT_THAT(Service().FetchMethods(base::Background()), IsOk());
  InsertRow("8", 2, "Card", "card");
  InsertRow("8", 7, "Bank transfer", "bank_transfer");
  // From here on the cloud fails for every store, which forces the cases below to read the table.
  cloud_->Respond("GET", "/v1/api/payment-methods/store/{store}/", Reply::JSON(503, "{}"));

  struct Case {
    std::string name, store;
    std::map<int64_t, bool> instant;
  };
  // Two rows with the code "card" end differently: store 7's has a stored false, which wins over
  // the code, while store 8's has no flag and counts as confirmed by its code.
  const Case cases[] = {
      {"as the cloud said", "7", {{1, true}, {3, false}, {7, false}}},
      {"cached before the flag was kept", "8", {{2, true}, {7, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChooseStore(c.store);
    // A fresh service per case has nothing in memory. The list is shared, so it stays valid after
    // the temporary service is destroyed.
    auto got = Service().FetchMethods(base::Background());
    ASSERT_THAT(got, IsOk());
    // Comparing whole maps also catches a method that is missing or one too many.
    std::map<int64_t, bool> instant;
    for (const PaymentMethod& m : **got) instant[m.ID] = m.IsInstantConfirmation;
    EXPECT_EQ(instant, c.instant);
  }
}

TEST_F(PaymentsTest, OfflineWithoutRowsWrapsTheFailure) {
  ChooseStore();
  PaymentService svc = Service();
  // Only the prefix is checked, as the rest of the text is the client's own error.
  EXPECT_THAT(svc.FetchMethods(base::Background()),
              HasErrorMessage(StartsWith("fetch payment methods: ")));
}

TEST_F(PaymentsTest, NoActiveMethodEmptiesTableAndAsksAgain) {
  ChooseStore();
  // The old row shows that a good answer without active methods clears the table instead of
  // falling back to it.
  InsertRow("7", 5, "Stale", "cash");
  // The method has no "type" key, which decoding accepts.
  payments_->SetMethods("7", R"([{"id": 2, "name": "Old", "is_active": false}])");
  PaymentService svc = Service();
  auto got = svc.FetchMethods(base::Background());
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE((*got)->empty());
  EXPECT_TRUE(svc.CachedMethods().empty());
  EXPECT_EQ(RowCount("7"), 0);
  ASSERT_THAT(svc.FetchMethods(base::Background()), IsOk());
  // An empty list does not count as held, so the second fetch makes a second request.
  EXPECT_EQ(cloud_->RequestsTo("GET", kMethodsPath).size(), 2u);
}

TEST_F(PaymentsTest, StoreChangeRefetches) {
  ChooseStore("7");
  payments_->SetMethods("7", kThreeMethods);
  payments_->SetMethods("8", R"([{"id": 9, "name": "Card", "is_active": true}])");
  PaymentService svc = Service();
  // Puts store 7's methods in memory, so an answer that ignored the change of store would show 1
  // and 3 below.
  ASSERT_THAT(svc.FetchMethods(base::Background()), IsOk());
  ChooseStore("8");
  auto got = svc.FetchMethods(base::Background());
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(IDs(**got), ElementsAre(9));
}

TEST_F(PaymentsTest, HydrateLoadsRowsOfChosenStore) {
  PaymentService svc = Service();
  // The row is there before the first Hydrate, so it is the missing store, not an empty table,
  // that leaves memory empty.
  InsertRow("7", 5, "Till cash", "cash");
  svc.Hydrate(base::Background());  // no store chosen: nothing
  EXPECT_TRUE(svc.CachedMethods().empty());
  ChooseStore();
  svc.Hydrate(base::Background());
  EXPECT_THAT(IDs(svc.CachedMethods()), ElementsAre(5));
  auto info = logs_.Named("payment methods hydrated from cache");
  // Two calls but one entry: the call without a store logs nothing.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["count"], 1);
  // Hydrated methods answer the next fetch without the cloud.
  ASSERT_THAT(svc.FetchMethods(base::Background()), IsOk());
  EXPECT_TRUE(cloud_->RequestsTo("GET", kMethodsPath).empty());
}

TEST_F(PaymentsTest, EveryServiceNeedsAChosenStoreBeforeAnyRequest) {
  PaymentService svc = Service();
  EXPECT_THAT(svc.FetchMethods(base::Background()), ErrorIs(kNoStoreSelected));
  CouponService coupons(*client_, state_, logs_.Logger());
  Cart cart;
  // The cart has an item and the code is not blank, so the missing store is the one thing left to
  // refuse.
  cart.AddConfiguredItem({.PublicID = "p1", .Price = "5"}, base::Decimal(5), {});
  EXPECT_THAT(coupons.ValidateCoupon(base::Background(), "SAVE", &cart), ErrorIs(kNoStoreSelected));
  // Checks all paths, not just the two the services would have used.
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST(PaymentMethodJSON, RoundTripsInFieldOrder) {
  PaymentMethod m{true, 4, "Card", true, {40, "card", "Card type", true}};
  nlohmann::ordered_json j = EncodeJSON(m);
  EXPECT_EQ(j.dump(), R"({"is_instant_confirmation":true,"id":4,"name":"Card","is_active":true,)"
                      R"("type":{"id":40,"code":"card","name":"Card type","is_active":true}})");
  PaymentMethod back;
  // Parsing into a plain json sorts the keys, so this also shows that decoding goes by key and not
  // by position.
  ASSERT_TRUE(DecodeJSON(nlohmann::json::parse(j.dump()), back).ok());
  EXPECT_EQ(back.ID, 4);
  EXPECT_EQ(back.Code(), "card");
  EXPECT_TRUE(back.IsInstantConfirmation);
  // Missing and null keys keep their defaults; keys match without regard to
  // case; a value of the wrong kind fails.
  PaymentMethod sparse;
  // "ID" matches the key id, and the null type leaves the nested type at its defaults.
  ASSERT_TRUE(DecodeJSON(nlohmann::json::parse(R"({"ID": 1, "type": null})"), sparse).ok());
  EXPECT_EQ(sparse.ID, 1);
  EXPECT_FALSE(sparse.IsActive);
  PaymentMethod wrong;
  // The message gives the path to the nested field, type.id, along with the kind found and the
  // kind wanted.
  EXPECT_THAT(DecodeJSON(nlohmann::json::parse(R"({"type": {"id": "40"}})"), wrong),
              HasErrorText("json: cannot unmarshal string into field type.id of type int64"));
}

// --- card present ----------------------------------------------------------

class CardPresentTest : public PaymentsTest {
 protected:
  // The transport comes as a unique_ptr and becomes the driver's shared_ptr, so it lives as long
  // as the driver does. Requests pass through the client, so the tests see the bodies as they
  // reach the cloud.
  ServerDrivenStripeDriver Driver() {
    return ServerDrivenStripeDriver(NewAPIClientTransport(*client_), logs_.Logger());
  }
};

TEST_F(CardPresentTest, CollectRunsIntentProcessCapture) {
  ServerDrivenStripeDriver d = Driver();
  // 12.345 sits exactly on a half: rounding away from zero gives 12.35, where rounding half to
  // even would give 12.34.
  auto r = d.CollectPayment(base::Background(), "7", "ord-1", "R-100", "tmr_1",
                            *base::Decimal::Parse("12.345"), "EUR");
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->Succeeded());
  EXPECT_EQ(r->ProviderRef, "pi_1");
  EXPECT_EQ(r->PaymentID, "pay-ord-1");
  EXPECT_EQ(r->Last4, "4242");

  const std::string base = "/v1/api/payment/card-present/7";
  auto intent = cloud_->RequestsTo("POST", base + "/intent");
  ASSERT_EQ(intent.size(), 1u);
  // Bodies are compared as parsed JSON, so key order and spacing don't matter.
  EXPECT_EQ(nlohmann::json::parse(intent[0].Body),
            nlohmann::json::parse(R"({"order_ref":"R-100","amount":"12.35","currency":"EUR",
                                      "capture_mode":"automatic"})"));
  auto process = cloud_->RequestsTo("POST", base + "/process");
  ASSERT_EQ(process.size(), 1u);
  // pi_1 is the reference from the intent answer; this body and the capture body must both carry
  // it.
  EXPECT_EQ(nlohmann::json::parse(process[0].Body),
            nlohmann::json::parse(R"({"intent_ref":"pi_1","reader_id":"tmr_1"})"));
  auto capture = cloud_->RequestsTo("POST", base + "/capture");
  ASSERT_EQ(capture.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(capture[0].Body),
            nlohmann::json::parse(R"({"intent_ref":"pi_1","order_id":"ord-1"})"));
  auto log = logs_.Named("card-present collected");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["provider_ref"], "pi_1");
}

TEST_F(CardPresentTest, DeclinedCaptureIsAResultAndEmptyCurrencyIsLeftOut) {
  payments_->SetCaptureStatus("requires_payment_method");
  ServerDrivenStripeDriver d = Driver();
  auto r = d.CollectPayment(base::Background(), "7", "ord-2", "R-2", "tmr_1", base::Decimal(5), "");
  // The calls went through, so the result is OK although the card was not charged; the status
  // tells the two apart.
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->Succeeded());
  EXPECT_EQ(r->Status, "requires_payment_method");
  auto intent = cloud_->RequestsTo("POST", "/v1/api/payment/card-present/7/intent");
  ASSERT_EQ(intent.size(), 1u);
  nlohmann::json body = nlohmann::json::parse(intent[0].Body);
  // A whole number still gets its two decimals.
  EXPECT_EQ(body["amount"], "5.00");
  EXPECT_FALSE(body.contains("currency"));
}

TEST_F(CardPresentTest, EachFailingStepIsNamedAndStopsTheRest) {
  struct Case {
    const char* step;
    const char* prefix;
    // The number of capture requests expected: a failing capture has itself been sent, so it
    // counts 1, while a failure before it leaves 0.
    size_t captures;
  };
  const Case cases[] = {
      {"intent", "create card-present intent: ", 0},
      {"process", "drive reader: ", 0},
      {"capture", "capture card-present: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // Requests are counted per case, so those of the case before have to go.
    cloud_->ClearRequests();
    payments_ = std::make_unique<FakePayments>(*cloud_);  // restores the steps
    // Makes one step fail. This has to follow the rebuilding of the fake, which would otherwise
    // put the step back.
    cloud_->Respond("POST", std::string("/v1/api/payment/card-present/{store}/") + c.step,
                    Reply::JSON(502, R"({"error":"reader offline"})"));
    ServerDrivenStripeDriver d = Driver();
    auto r = d.CollectPayment(base::Background(), "7", "o", "R", "tmr", base::Decimal(1), "EUR");
    EXPECT_THAT(r, HasErrorMessage(StartsWith(c.prefix)));
    EXPECT_EQ(cloud_->RequestsTo("POST", "/v1/api/payment/card-present/7/capture").size(),
              c.captures);
  }
}

TEST_F(CardPresentTest, ListReaders) {
  payments_->SetReaders("7", R"([{"reader_id": "tmr_1", "label": "Front", "status": "online",
                                  "device_type": "bbpos_wisepos_e"}])");
  ServerDrivenStripeDriver d = Driver();
  auto r = d.ListReaders(base::Background(), "7");
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(*r, ElementsAre(CardReader{"tmr_1", "Front", "online", "bbpos_wisepos_e"}));
  // Readers were set for store 7 alone; for store 9 the cloud's failure comes back under the name
  // of the step.
  EXPECT_THAT(d.ListReaders(base::Background(), "9"),
              HasErrorMessage(StartsWith("list readers: ")));
}

// --- coupons ---------------------------------------------------------------

class CouponTest : public PaymentsTest {
 protected:
  void SetUp() override {
    PaymentsTest::SetUp();
    ChooseStore();
    // The same product is added twice with equal options to give one line with quantity 2. Its
    // unit price is the 5.5 passed beside the product, not the product's own "5", and its empty
    // type has to be replaced by the default.
    cart_.AddConfiguredItem({.PublicID = "p1", .Price = "5", .ProductType = ""},
                            *base::Decimal::Parse("5.5"), {});
    cart_.AddConfiguredItem({.PublicID = "p1", .Price = "5", .ProductType = ""},
                            *base::Decimal::Parse("5.5"), {});
    // A line with a type of its own, which must be sent unchanged.
    cart_.AddConfiguredItem({.PublicID = "g1", .Price = "20", .ProductType = "GIFT_CARD"},
                            base::Decimal(20), {});
  }
  CouponService Coupons() { return CouponService(*client_, state_, logs_.Logger()); }
  Cart cart_;
};

TEST_F(CouponTest, RefusalsBeforeAnyRequest) {
  Cart empty;
  CouponService svc = Coupons();
  // Each of the three calls has one thing wrong, so each error can come from one check alone. The
  // code " \t " is not empty but trims to nothing.
  EXPECT_THAT(svc.ValidateCoupon(base::Background(), "SAVE", nullptr), ErrorIs(kCartRequired));
  EXPECT_THAT(svc.ValidateCoupon(base::Background(), " \t ", &cart_), ErrorIs(kCouponCodeRequired));
  EXPECT_THAT(svc.ValidateCoupon(base::Background(), "SAVE", &empty), ErrorIs(kCouponCartEmpty));
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(CouponTest, SendsTrimmedCodeAndLinesInCartOrder) {
  // The deal's id is a number here and is expected back as the text "31". The "coupon" object
  // plays no part in the result.
  payments_->SetCouponReply(Reply::JSON(200, R"({"valid": true, "discount_amount": "2.50",
      "deal": {"id": 31, "name": "Spring", "kind": "percent"},
      "coupon": {"id": 1, "code": "SAVE", "remaining_redemptions": 3}})"));
  auto got = Coupons().ValidateCoupon(base::Background(), "  SAVE ", &cart_);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, (AppliedCoupon{"SAVE", "31", "Spring", *base::Decimal::Parse("2.50"), false}));
  // Validation alone leaves the cart without a coupon.
  EXPECT_EQ(cart_.Coupon(), std::nullopt);
  auto reqs = cloud_->RequestsTo("POST", "/v1/api/deals/7/validate-coupon/");
  ASSERT_EQ(reqs.size(), 1u);
  // The items array is compared in order, so the lines must follow the cart. Quantities have no
  // trailing zeros, while prices have two decimals.
  EXPECT_EQ(nlohmann::json::parse(reqs[0].Body), nlohmann::json::parse(R"({
      "coupon_code": "SAVE",
      "items": [
        {"product_id": "p1", "quantity": "2", "product_type": "PRODUCT", "item_price": "5.50"},
        {"product_id": "g1", "quantity": "1", "product_type": "GIFT_CARD", "item_price": "20.00"}
      ]})"));
  auto log = logs_.Named("coupon applied");
  ASSERT_EQ(log.size(), 1u);
  // The log has the trimmed form, although the answer said "2.50".
  EXPECT_EQ(log[0]["discount"], "2.5");
  EXPECT_EQ(log[0]["deal_id"], "31");
}

TEST_F(CouponTest, Answers) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<AppliedCoupon> want;
    std::string errorText;  // when want is absent; a trailing '*' matches a prefix
  };
  // The first two are refusals inside a 200 answer, the next two are accepted with a zero
  // discount, and the last two are failed requests, one with validation messages and one without.
  const Case cases[] = {
      {"invalid without error", Reply::JSON(200, R"({"valid": false})"), std::nullopt,
       "Invalid coupon code"},
      {"invalid with error", Reply::JSON(200, R"({"valid": false, "error": "Coupon expired"})"),
       std::nullopt, "Coupon expired"},
      {"free delivery at zero", Reply::JSON(200, R"({"valid": true, "discount_amount": "0",
                           "deal": {"id": "d9", "name": "Ship free", "kind": "free_delivery"}})"),
       AppliedCoupon{"SAVE", "d9", "Ship free", base::Decimal(0), true}, ""},
      {"unparsable discount, no deal",
       Reply::JSON(200, R"({"valid": true, "discount_amount": "lots"})"),
       AppliedCoupon{"SAVE", "", "", base::Decimal(0), false}, ""},
      {"validation messages",
       Reply::JSON(
           400,
           R"({"errors": [{"message": "Minimum spend 50"}, {"message": "One per customer"}]})"),
       std::nullopt, "Minimum spend 50\nOne per customer"},
      {"server failure", Reply::JSON(500, R"({"error": "boom"})"), std::nullopt,
       "validate coupon: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    payments_->SetCouponReply(c.reply);
    auto got = Coupons().ValidateCoupon(base::Background(), "SAVE", &cart_);
    if (c.want) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, *c.want);
    } else if (c.errorText.ends_with('*')) {
      // Drops the star before matching: "validate coupon: *" is checked as the prefix "validate
      // coupon: ".
      EXPECT_THAT(got, HasErrorMessage(StartsWith(c.errorText.substr(0, c.errorText.size() - 1))));
    } else {
      EXPECT_THAT(got, HasErrorText(c.errorText));
    }
  }
  // The validation messages arrive as an OrderError, one by one.
  payments_->SetCouponReply(
      Reply::JSON(400, R"({"errors": [{"message": "A"}, {"message": "B"}]})"));
  auto got = Coupons().ValidateCoupon(base::Background(), "SAVE", &cart_);
  ASSERT_FALSE(got.ok());
  const OrderError* oe = base::As<OrderError>(got.error());
  // ASSERT and not EXPECT, since the next line reads through the pointer.
  ASSERT_NE(oe, nullptr);
  EXPECT_THAT(oe->Messages, ElementsAre("A", "B"));
}

}  // namespace
}  // namespace viza::checkout

namespace viza::checkout {
namespace {

TEST_F(PaymentsTest, CacheTableFailuresStayWarnings) {
  ChooseStore();
  payments_->SetMethods("7", kThreeMethods);
  // Without the table both reading and writing the cache fail, while the cloud still answers.
  ASSERT_TRUE(db_->Exec(base::Background(), "DROP TABLE payment_methods_cache").ok());
  PaymentService svc = Service();
  svc.Hydrate(base::Background());
  // The failed read leaves Hydrate with nothing to load and one warning. The fetch below gets its
  // answer from the cloud and does not read the table.
  EXPECT_EQ(logs_.Named("load cached payment methods failed").size(), 1u);
  auto got = svc.FetchMethods(base::Background());
  // The failed write is logged, but the fetch still returns the active methods.
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(IDs(**got), ElementsAre(1, 3));
  EXPECT_EQ(logs_.Named("persist payment methods cache failed").size(), 1u);
}

}  // namespace
}  // namespace viza::checkout

/*
 * Checks how a sale becomes a void decision: how payments are classed, which reasons block a
 * cashier, what the dialog previews, and how targets are built, stored and read back. The tests on
 * plain values run tables of cases through one loop, naming the case in each failure. The
 * TargetStoreTest cases first fill or drop tables with Exec, then call the function on the
 * fixture's database. The policy and JSON tests share cashSale as their starting sale, and at
 * supplies the times they need.
 */
#include "internal/modules/checkout/voids/target.h"

#include <date/tz.h>
#include <gmock/gmock.h>

#include "internal/base/matchers.h"
#include "internal/testing/store_fixture.h"

namespace viza::checkout::voids::target_test {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Uses EXPECT because an ASSERT cannot return early from a function with a result. A malformed
// literal therefore marks the test as failed and the caller carries on with the unset time.
base::Time at(std::string_view rfc) {
  auto t = base::ParseRFC3339(rfc);
  EXPECT_THAT(t, IsOk());
  return t.ok() ? *t : kZeroTime;
}

// Matching is by whole words, so "cards" is not "card", and by combination, so "App Credit" is a
// wallet while "Credit Card" is a card. "mobile_money" has words of its own and settles the class
// as "other" even beside the name "Card"; "--//" has none, so there the name decides.
TEST(ClassifyPaymentMethod, WordsDecide) {
  struct Case {
    std::string code, name, want;
  };
  const std::vector<Case> cases = {
      {"", "Store Credit", "store_credit"},
      {"", "App Credit", "wallet"},
      {"", "Bank Transfer", "transfer"},
      {"", "POS Terminal", "card"},
      {"", "Credit Card", "card"},
      {"", "Cash App", "other"},
      {"mobile_money", "Card", "other"},
      {"--//", "Card", "card"},
      {"", "", "other"},
      {"cash", "", "cash"},
      {"CASH", "", "cash"},
      {"", "Stripe", "card"},
      {"", "cards", "other"},
      {"", "My Wallet", "wallet"},
      // Letters of any script join a word: "cashé" is not "cash".
      {"", "cashé", "other"},
      {"", "Наличные cash", "cash"},
      {"", "КАРТА card", "card"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + "/" + c.name);
    EXPECT_EQ(ClassifyPaymentMethod(c.code, c.name), c.want);
  }
}

// The baseline passes the policy with no reasons: one paid cash leg, rung up by id 12 at 10:00
// UTC. Changing its creator, time or payment shifts the expected result of the policy cases that
// do not set that member themselves.
VoidTarget cashSale() {
  VoidTarget t;
  t.CreatedByID = "12";
  t.CreatedAt = at("2026-12-01T10:00:00Z");
  t.Payments = {{"p1", "cash", "Cash", "10.00", true}};
  return t;
}

// Self is expected only where the reasons are empty. A manager keeps the reasons but may go ahead
// directly, except on a marketplace order, where both flags stay false and approval is needed.
TEST(EvaluateVoidPolicy, ReasonsInOrder) {
  // A fixed zone keeps the day boundary the same on every machine; a null Location would fall back
  // to the store's zone.
  const date::time_zone* utc = date::locate_zone("UTC");
  struct Case {
    std::string name;
    std::function<void(VoidPolicyInput&)> edit;
    std::vector<std::string> reasons;
    bool self, managerDirect;
  };
  const std::vector<Case> cases = {
      {"own cash sale today", [](VoidPolicyInput&) {}, {}, true, false},
      {"ids with blanks match",
       [](VoidPolicyInput& in) { in.Target.CreatedByID = " 12 "; },
       {},
       true,
       false},
      {"other id, same e-mail",
       [](VoidPolicyInput& in) {
         // Both sides have an id, 12 against 13, so the ids settle it and the equal e-mails must
         // not turn this into the cashier's own sale.
         in.Target.CreatedByID = "13";
         in.ActorEmail = "a@x";
         in.Target.CreatedByEmail = "a@x";
       },
       {"Another cashier rang this sale"},
       false,
       false},
      {"e-mails without case when no ids",
       [](VoidPolicyInput& in) {
         // With the actor's id gone the e-mails are compared, and "Ann@X" has to equal " ann@x "
         // once blanks and case are set aside. The sale still carries its creator id, so one
         // missing id is enough to reach the e-mails.
         in.ActorID.clear();
         in.ActorEmail = "Ann@X";
         in.Target.CreatedByEmail = " ann@x ";
       },
       {},
       true,
       false},
      {"card then wallet: one reason naming card",
       [](VoidPolicyInput& in) {
         // Two paid legs that are not cash still give a single reason, worded for the card.
         in.Target.Payments = {{"p1", "card", "Visa", "5", true}, {"p2", "wallet", "W", "5", true}};
       },
       {"It was paid by card"},
       false,
       false},
      {"unpaid card leg ignored",
       [](VoidPolicyInput& in) {
         // The cash leg from cashSale stays and the added card leg has Paid false, so only money
         // actually taken counts against the cashier.
         in.Target.Payments.push_back({"p2", "card", "Visa", "5", false});
       },
       {},
       true,
       false},
      {"no created time",
       [](VoidPolicyInput& in) { in.Target.CreatedAt = kZeroTime; },
       {"The sale is not from your current shift"},
       false,
       false},
      {"shift unknown",
       [](VoidPolicyInput& in) { in.ShiftUnknown = true; },
       {"The sale is not from your current shift"},
       false,
       false},
      {"before shift start",
       [](VoidPolicyInput& in) { in.ShiftOpenedAt = at("2026-12-01T11:00:00Z"); },
       {"The sale is not from your current shift"},
       false,
       false},
      {"23:59 voided at 00:01 next day",
       [](VoidPolicyInput& in) {
         // The two moments are two minutes apart but fall on different days in UTC. ShiftOpenedAt
         // is unset here, so the calendar day alone makes the sale too old.
         in.Target.CreatedAt = at("2026-12-01T23:59:00Z");
         in.Now = at("2026-12-02T00:01:00Z");
       },
       {"The sale is not from your current shift"},
       false,
       false},
      {"manager, station sent",
       [](VoidPolicyInput& in) {
         // "Assistant manager" counts as a manager's role. The station reason is still reported,
         // but it does not force an approval.
         in.StationSent = true;
         in.ActorRole = "Assistant manager";
       },
       {"It was already sent to a station"},
       false,
       true},
      {"manager on a marketplace order",
       [](VoidPolicyInput& in) {
         // The one case where a manager's role does not help: the marketplace reason leaves
         // ManagerDirect false.
         in.Target.Marketplace = true;
         in.ActorRole = "Store Manager";
       },
       {"It is a marketplace order"},
       false,
       false},
      {"administrator, paid in app",
       [](VoidPolicyInput& in) {
         in.Target.PosPayBound = true;
         in.ActorRole = "administrator";
       },
       {"It was paid in the app"},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh input for each case keeps one edit from leaking into the next.
    VoidPolicyInput in;
    in.Target = cashSale();
    in.ActorID = "12";
    in.ActorRole = "cashier";
    in.Now = at("2026-12-01T18:00:00Z");
    in.Location = utc;
    // The edit runs after the defaults are set, so that it can override or clear any of them, as
    // the e-mail case does with ActorID.
    c.edit(in);
    auto r = EvaluateVoidPolicy(in);
    EXPECT_EQ(r.Reasons, c.reasons);
    EXPECT_EQ(r.Self, c.self);
    EXPECT_EQ(r.ManagerDirect, c.managerDirect);
    EXPECT_EQ(r.NeedsApproval(), !c.self && !c.managerDirect);
  }
}

// Lines come grouped by class, not one for each leg: the cash legs 1000 and 500.5 add up to one
// line of 1,500.50, although they stand first and last in the list. The unpaid transfer yields no
// line, and the order number is trimmed before it is printed.
TEST(VoidPreview, Lines) {
  VoidTarget t;
  t.OrderNumber = "  1042 ";
  t.Payments = {{"a", "cash", "Cash", "1000", true},   {"b", "card", "Visa", "20", true},
                {"c", "wallet", "W", "3", true},       {"d", "other", "Voucher", "4", true},
                {"e", "transfer", "Bank", "5", false}, {"f", "cash", "Cash", "500.5", true}};
  EXPECT_THAT(
      VoidPreview("NGN", t),
      ElementsAre("This will cancel order 1042.", "Return ₦1,500.50 cash.",
                  "Refund ₦20.00 to the customer's card.",
                  "₦3.00 goes back to the customer's app wallet.", "Refund ₦4.00 (Voucher)."));
  // Without an order number the first line says "the order", and a cash sum of zero adds no line
  // about returning money.
  VoidTarget zero;
  zero.Payments = {{"a", "cash", "Cash", "0.00", true}};
  EXPECT_THAT(VoidPreview("NGN", zero), ElementsAre("This will cancel the order."));
}

// An offset is converted, so 10:00 at +01:00 becomes 09:00 UTC, and a text without a zone is taken
// as UTC. Nine fraction digits are read when a zone is given; without one, two digits are read but
// seven give the unset time.
TEST(ParseOrderTime, Forms) {
  struct Case {
    std::string text, want;  // want "" for the zero time
  };
  const std::vector<Case> cases = {
      {"2026-12-01T10:00:00Z", "2026-12-01T10:00:00Z"},
      {" 2026-12-01T10:00:00.123456789+01:00 ", "2026-12-01T09:00:00.123456789Z"},
      {"2026-12-01T10:00:00", "2026-12-01T10:00:00Z"},
      {"2026-12-01T10:00:00.25", "2026-12-01T10:00:00.25Z"},
      {"2026-12-01T10:00:00.1234567", ""},
      {"", ""},
      {"yesterday", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::Time t = parseOrderTime(c.text);
    if (c.want.empty()) {
      // The unset time is compared directly, since formatting it would give a date in year 1 and
      // not the empty text the table uses as its marker.
      EXPECT_EQ(t, kZeroTime);
    } else {
      // The trimmed form drops trailing zeros of the fraction, so .25 is compared as .25 and not
      // padded to nine digits.
      EXPECT_EQ(base::FormatRFC3339(t, base::TimeFraction::kTrimmed), c.want);
    }
  }
}

TEST(TargetJSON, StoredFormRoundTrips) {
  VoidTarget t = cashSale();
  t.AnalyticsActor = {"u", "s", "o", "sess"};
  // The second item has only a name and a quantity. Its empty members must be left out of the
  // JSON, as must the empty station id of the first.
  t.Items = {{"Tea", "2", "1.50", "3.00", "p9", ""}, {"Bun", "1", "", "", "", ""}};
  std::string json = marshalVoidTarget(t);
  EXPECT_THAT(json, ::testing::HasSubstr(
                        R"("Items":[{"name":"Tea","quantity":"2","unit_price":"1.50",)"
                        R"("total":"3.00","product_id":"p9"},{"name":"Bun","quantity":"1"}])"));
  VoidTarget back;
  ASSERT_THAT(unmarshalVoidTarget(json, &back), IsOk());
  // VoidTarget has no equality operator, so the two texts are compared. A member that is written
  // but not read back would show up as a difference here.
  EXPECT_EQ(marshalVoidTarget(back), json);

  EXPECT_THAT(marshalVoidTarget(VoidTarget{}),
              ::testing::HasSubstr(R"("CreatedAt":"0001-01-01T00:00:00Z")"));
  // An absent CreatedAt has to leave the unset time in place and must not count as an error.
  VoidTarget empty;
  ASSERT_THAT(unmarshalVoidTarget("{}", &empty), IsOk());
  EXPECT_EQ(empty.CreatedAt, kZeroTime);
  // A wrong-typed member keeps what else was read.
  VoidTarget partial;
  // "orderid" also shows that member names are matched without regard to case. The numeric Total
  // makes the call fail, yet the id is kept.
  EXPECT_FALSE(unmarshalVoidTarget(R"({"orderid":"o1","Total":5})", &partial).ok());
  EXPECT_EQ(partial.OrderID, "o1");
}

class TargetStoreTest : public viza::testing::StoreTest {};

// Two kinds of evidence count: a print_activity row of kind station_ticket for the order, or a
// receipt_jobs key of the form sale-, reference, -station-, station, whose payload says it is a
// station ticket. The odd characters in the keys check that a reference is matched literally.
TEST_F(TargetStoreTest, LocalStationSentMatchesKeysOnly) {
  Exec(
      "INSERT INTO print_activity (job_id, queue, kind, order_id, status, created_at, updated_at) "
      "VALUES ('j1', 'receipt', 'station_ticket', 'o-act', 'printed', '2026-01-01', '2026-01-01')");
  Exec(
      "INSERT INTO print_activity (job_id, queue, kind, order_id, status, created_at, updated_at) "
      "VALUES ('j2', 'receipt', 'receipt', 'o-receipt', 'printed', '2026-01-01', '2026-01-01')");
  // The values are pasted straight into the SQL text, so arguments must not contain a single
  // quote.
  auto job = [&](const std::string& id, const std::string& key, const std::string& payload) {
    Exec("INSERT INTO receipt_jobs (id, idempotency_key, printer_id, payload) VALUES ('" + id +
         "', '" + key + "', '', '" + payload + "')");
  };
  job("r1", "sale-A%1-station-kitchen", R"({"is_station_ticket":true})");
  job("r2", "sale-B_1-station-bar", R"({"is_station_ticket":true})");
  // The C++ escape stands for one backslash, so the stored key holds C\1, the same text as the
  // order number looked up below.
  job("r3", "sale-C\\1-station-bar", R"({"is_station_ticket":true})");
  job("r4", "sale-plain-station-bar", R"({"is_station_ticket":false})");
  job("r5", "sale-broken-station-bar", "not json");
  // The flag is the number 1 here, not true, and the offline case below still expects it to count.
  // The "client:" prefix is what a sale known by its offline key carries in its job keys.
  job("r6", "sale-client:off-1-station-bar", R"({"is_station_ticket":1})");

  struct Case {
    std::string name;
    VoidTarget t;
    bool want;
  };
  auto byNumber = [](std::string n) {
    VoidTarget t;
    t.OrderNumber = std::move(n);
    return t;
  };
  VoidTarget offline;
  offline.OfflineKey = "off-1";
  VoidTarget activity;
  activity.OrderID = "o-act";
  // An id of blanks only counts as no key, so nothing is matched and the answer is false.
  VoidTarget none;
  none.OrderID = "   ";
  const std::vector<Case> cases = {
      {"no keys", none, false},
      {"activity row", activity, true},
      {"receipt activity is not a station", byNumber("o-receipt"), false},
      {"percent matches itself", byNumber("A%1"), true},
      {"percent is not a wildcard", byNumber("A%"), false},
      {"underscore matches itself", byNumber("B_1"), true},
      {"underscore is not a wildcard", byNumber("BX1"), false},
      {"backslash matches itself", byNumber("C\\1"), true},
      {"not a station ticket", byNumber("plain"), false},
      {"payload not JSON", byNumber("broken"), false},
      {"offline key", offline, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalStationSent(ctx_, db_.get(), c.t), c.want);
  }
  // This target matched a row in the table above; without a store the answer is false, unlike a
  // query that fails, which counts as sent.
  EXPECT_FALSE(LocalStationSent(ctx_, nullptr, activity));
  // Each of the three special characters gains exactly one backslash, so five characters become
  // eight. Escaping in several passes could escape the backslashes that were just added.
  EXPECT_EQ(likeEscape(R"(a\%_b)"), R"(a\\\%\_b)");
}

// With the table gone the lookup for order o1 cannot run. True is the cautious answer, because a
// sent ticket is a reason against voiding without approval.
TEST_F(TargetStoreTest, LocalStationSentCountsAFailedQueryAsSent) {
  Exec("DROP TABLE print_activity");
  VoidTarget t;
  t.OrderID = "o1";
  EXPECT_TRUE(LocalStationSent(ctx_, db_.get(), t));
}

TEST_F(TargetStoreTest, OfflineBuilder) {
  // p2 has an empty name and p3 has no row at all; both must end up as "Item".
  Exec("INSERT INTO checkout_products (product_id, name) VALUES ('p1', 'Jollof'), ('p2', '')");
  PaymentMethod cash;
  cash.ID = 3;
  cash.Name = "Cash";
  cash.Type.Code = "cash";
  PaymentMethod card;
  card.ID = 4;
  card.Name = "  ";
  card.Type.Code = "card";
  offline::OfflineOrder o;
  o.LocalRef = "L-7";
  o.CreatedAt = at("2026-12-01T10:00:00Z");
  // The row's own IdempotencyKey is still unset, so the key has to come from this body. Its
  // amounts include texts that are not decimals, to show that they are kept as text but left out
  // of sums.
  o.Payload = R"({"idempotency_key":"body-key","acting_cashier_email":"ann@x",
    "cart_items":[{"product_id":"p1","quantity":"2","item_price":"1.255"},
                  {"product_id":"p2","quantity":"","item_price":"x"},
                  {"product_id":"p3","quantity":"1","item_price":"4"}],
    "payment":{"payment_methods":[{"payment_method_id":3,"amount":"5.50"},
                                  {"payment_method_id":4,"amount":"2"},
                                  {"payment_method_id":9,"amount":"bad"}]}})";
  VoidTarget t = VoidTargetFromOffline(ctx_, db_.get(), o, {cash, card}, "NGN");
  EXPECT_EQ(t.OfflineKey, "body-key");
  EXPECT_EQ(t.StationRef, "client:body-key");
  EXPECT_EQ(t.OrderNumber, "L-7");
  EXPECT_EQ(t.CreatedByEmail, "ann@x");
  EXPECT_EQ(t.Currency, "NGN");
  // The total is the sum of the payments, 5.50 + 2, with "bad" skipped. The cart lines would give
  // 2.51 + 4 = 6.51 instead.
  EXPECT_EQ(t.Total, "7.50");
  ASSERT_EQ(t.Items.size(), 3u);
  // The line total is worked out as 2 x 1.255 = 2.51, while the unit price keeps the text it
  // arrived with.
  EXPECT_EQ(t.Items[0], (VoidItem{"Jollof", "2", "1.255", "2.51", "p1", ""}));
  // An empty quantity becomes "1". The unreadable price is carried along as it is, but no line
  // total can be made from it.
  EXPECT_EQ(t.Items[1], (VoidItem{"Item", "1", "x", "", "p2", ""}));
  EXPECT_EQ(t.Items[2].Name, "Item");
  ASSERT_EQ(t.Payments.size(), 3u);
  // Legs get the id "local-" plus their position and count as paid. A blank method name becomes
  // "Payment", and method 9, which is not in the list, is classed as "other".
  EXPECT_EQ(t.Payments[0], (VoidPayment{"local-0", "cash", "Cash", "5.50", true}));
  EXPECT_EQ(t.Payments[1], (VoidPayment{"local-1", "card", "Payment", "2", true}));
  EXPECT_EQ(t.Payments[2], (VoidPayment{"local-2", "other", "Payment", "bad", true}));

  // Now the payload is unreadable and the row's own columns must carry the target. The synced
  // number replaces the local reference L-7, which is still set.
  o.IdempotencyKey = "row-key";
  o.Status = "synced";
  o.SyncedOrderID = "cloud-9";
  o.SyncedOrderNumber = "1001";
  o.Payload = "not json";
  VoidTarget s = VoidTargetFromOffline(ctx_, db_.get(), o, {}, "NGN");
  EXPECT_EQ(s.OfflineKey, "row-key");
  EXPECT_EQ(s.OrderID, "cloud-9");
  EXPECT_EQ(s.OrderNumber, "1001");
  EXPECT_EQ(s.Total, "0.00");
  EXPECT_THAT(s.Items, IsEmpty());
}

base::Result<OrderDetail> parseOrderDetail(std::string_view json) {
  auto j = base::ParseJSON(json);
  if (!j.ok()) return j.error();
  OrderDetail d;
  BASE_TRY(DecodeJSON(*j, d));
  return d;
}

// The order mixes numeric and text ids, and all of them must come out as text. The blank currency
// gives way to the fallback, " Internal " is recognised despite its blanks and capital, and the
// time without a zone is read as UTC.
TEST(VoidTargetFromDetail, ReadsTheOrder) {
  PaymentMethod card;
  card.ID = 4;
  card.Name = "Visa";
  card.Type.Code = "card";
  auto detail = parseOrderDetail(R"({
    "id": "o1", "order_number": "1042", "status": "completed", "total_price": "25.00",
    "total_price_currency": " ", "created_at": "2026-12-01T10:00:00", "created_by": {"id": 12},
    "client_request_id": "cr-1", "source_system": " Internal ",
    "cart": {"items": [{"product": {"id": 77, "name": "Tea"}, "quantity": 2, "item_price": "2.50",
                        "subtotal": "5.00"},
                       {"quantity": "1", "item_price": "20", "subtotal": "20"}]},
    "payments": [{"id": 9001, "payment_method": {"id": 4, "name": "Visa"}, "amount": "25.00",
                  "status": "PAID"},
                 {"id": "12.0", "amount": "1", "status": "pending"}]})");
  ASSERT_THAT(detail, IsOk());
  VoidTarget t = VoidTargetFromDetail(*detail, {card}, "NGN");
  EXPECT_EQ(t.OrderID, "o1");
  EXPECT_EQ(t.Total, "25.00");
  EXPECT_EQ(t.Currency, "NGN");
  EXPECT_FALSE(t.Marketplace);
  EXPECT_EQ(t.StationRef, "client:cr-1");
  EXPECT_EQ(t.CreatedByID, "12");
  EXPECT_EQ(t.CreatedAt, at("2026-12-01T10:00:00Z"));
  ASSERT_EQ(t.Items.size(), 2u);
  EXPECT_EQ(t.Items[0], (VoidItem{"Tea", "2", "2.50", "5.00", "77", ""}));
  EXPECT_EQ(t.Items[1].Name, "Unknown");
  EXPECT_EQ(t.Items[1].ProductID, "");
  ASSERT_EQ(t.Payments.size(), 2u);
  EXPECT_EQ(t.Payments[0], (VoidPayment{"9001", "card", "Visa", "25.00", true}));
  // The id "12.0" is reduced to "12", a payment without a method is "other" and "Unknown", and a
  // pending one is unpaid.
  EXPECT_EQ(t.Payments[1], (VoidPayment{"12", "other", "Unknown", "1", false}));
  // Only the source changes, so the marketplace flag must follow from it alone.
  detail->SourceSystem = "chowdeck";
  EXPECT_TRUE(VoidTargetFromDetail(*detail, {}, "").Marketplace);
}

// The cloud prices a line's options beside the product's own price; the slip
// prints qty x unit = line, so the unit must carry them ("1 x 1,500.00" above
// a 1,800.00 line was the fault).
TEST(VoidTargetFromDetail, UnitPriceCarriesTheOptions) {
  struct Case {
    const char* name;
    const char* options;
    const char* wantUnit;
  };
  // The unit is the product's price plus each option's price times its quantity: 1500 + 300 x 1 +
  // 400 x 2 = 2600. A missing quantity counts as one, and an option price that cannot be read
  // leaves the unit at 1500.
  const Case cases[] = {
      {"none", "[]", "1500.00"},
      {"one option", R"([{"price_snapshot": "300.00", "quantity": 1}])", "1800.00"},
      {"two, one twice",
       R"([{"price_snapshot": "300.00", "quantity": 1}, {"price_snapshot": "400.00", "quantity": 2}])",
       "2600.00"},
      {"no quantity counts once", R"([{"price_snapshot": "300.00"}])", "1800.00"},
      {"unreadable price keeps the cloud's", R"([{"price_snapshot": "n/a", "quantity": 1}])",
       "1500.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto detail = parseOrderDetail(
        std::string(R"({"id": "o2", "cart": {"items": [{"product": {"id": "p-americano",
          "name": "Americano"}, "quantity": 1, "item_price": "1500.00", "subtotal": "1800.00",
          "options": )") +
        c.options + "}]}}");
    ASSERT_THAT(detail, IsOk());
    VoidTarget t = VoidTargetFromDetail(*detail, {}, "NGN");
    ASSERT_EQ(t.Items.size(), 1u);
    EXPECT_EQ(t.Items[0].UnitPrice, c.wantUnit);
    // The line total stays the cloud's subtotal in every case, even where unit times quantity
    // would give 1500 or 2600.
    EXPECT_EQ(t.Items[0].Total, "1800.00");
  }
}

}  // namespace
}  // namespace viza::checkout::voids::target_test

/*
 * Drives the app-payment client and its recovery store against the parts OrdersFixture supplies: a
 * fake cloud, an API client, a signed-in state and a database. A call on PosPayService goes
 * through the adapter from NewPosPayAPI to the fake cloud, where FakePosPay answers; tests bend
 * those answers or the service's callbacks, then check both the result and the requests the cloud
 * recorded. The deadline test puts its own PosPayAPI in place of the cloud, since it only needs
 * the context of each call. The recovery tests switch the signed-in user and read active_cart
 * directly to see which rows were written or left.
 */
#include "internal/modules/checkout/pos_pay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/ids.h"
#include "internal/base/matchers.h"
#include "internal/base/task.h"
#include "internal/modules/checkout/draft_tabs.h"
#include "internal/modules/checkout/orders_fixture_test.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/connect/ws_client.h"
#include "internal/testing/fakecloud/pospay.h"

namespace viza::checkout::pos_pay_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::IsOk;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Store 7 is part of the prefix, so lookups built on it match only requests made for that store.
constexpr std::string_view kRoutes = "/v1/api/pos-pay/store/7/";

class PosPayTest : public OrdersFixture {
 protected:
  // The base fixture runs first because cloud_ and client_ come from it. The cart is filled here,
  // so each test starts with a cart that Mint accepts.
  void SetUp() override {
    OrdersFixture::SetUp();
    pay_ = std::make_unique<testing::fakecloud::FakePosPay>(*cloud_);
    api_ = NewPosPayAPI(*client_);
    FillCart(cart_);
  }
  // pay_ was built on *cloud_, so it goes before the base fixture takes its own parts down.
  void TearDown() override {
    pay_.reset();
    OrdersFixture::TearDown();
  }

  // The callbacks read state_ and offline_ when the service calls them, not when it is built, so a
  // test can flip offline_ on a running service. With no store chosen the id is "", as
  // PosPayServiceDeps asks.
  PosPayServiceDeps Deps() {
    return PosPayServiceDeps{
        .analytics = [this] { return state_.Analytics(); },
        .client = api_.get(),
        .offline = [this] { return offline_.load(); },
        .storeID =
            [this] {
              auto s = state_.Store();
              return s ? s->ID : std::string();
            },
    };
  }
  PosPayService Service() { return PosPayService(Deps()); }

  // A fresh request key on each call asks for a new session. A failed mint is recorded but does
  // not stop the test, because ASSERT macros cannot be used in a function that returns a value;
  // the caller then goes on with an empty session.
  PosPaySession MintOK(PosPayService& svc) {
    auto s = svc.Mint(base::Background(), "7", base::NewUUID(), &cart_, "", "qr");
    EXPECT_THAT(s, IsOk());
    return s.ok() ? *s : PosPaySession{};
  }
  // Counts requests for any store, unlike kRoutes, so a request sent for the wrong store is
  // counted too. Other traffic of the fixture is left out.
  size_t PosPayRequests() {
    size_t n = 0;
    for (const auto& r : cloud_->Requests()) {
      if (r.Path.starts_with("/v1/api/pos-pay/")) ++n;
    }
    return n;
  }

  std::unique_ptr<testing::fakecloud::FakePosPay> pay_;
  std::unique_ptr<PosPayAPI> api_;
  std::atomic<bool> offline_{false};
  Cart cart_;
};

// Follows one sale from mint to paid. The cart comes to 2500 minor units: a collection of 1000
// leaves 1500 and the session unpaid, then one of 1500 completes it.
TEST_F(PosPayTest, MintCollectCompletes) {
  PosPayService svc = Service();
  std::string key = base::NewUUID();
  // Channel "4" and entry mode "push" differ from the "" and "qr" used by most other mints here,
  // so the body checks below show that the arguments are really passed on.
  auto minted = svc.Mint(base::Background(), "7", key, &cart_, "4", "push");
  ASSERT_THAT(minted, IsOk());
  EXPECT_EQ(minted->Status, "open");
  EXPECT_EQ(minted->RemainderMinor, 2500);
  EXPECT_FALSE(minted->Paid());

  auto req =
      cloud_->WaitForRequest("POST", std::string(kRoutes) + "mint/", std::chrono::seconds(5));
  ASSERT_TRUE(req.has_value());
  nlohmann::json body = nlohmann::json::parse(req->Body);
  EXPECT_EQ(body["request_key"], key);
  EXPECT_EQ(body["placed_via"], "viza");
  EXPECT_EQ(body["entry_mode"], "push");
  EXPECT_EQ(body["draft"]["fulfillment"]["channel_id"], "4") << body["draft"].dump();
  EXPECT_THAT(body["draft"]["cart_items"], SizeIs(2));
  EXPECT_THAT(body["draft"]["payment"]["payment_methods"], IsEmpty())
      << "a draft carries no tenders";

  // Sent again with the same key the cloud gives the same session.
  auto again = svc.Mint(base::Background(), "7", key, &cart_, "4", "push");
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->ID, minted->ID);

  ASSERT_THAT(svc.Shown(base::Background(), "7", minted->ID), IsOk());
  auto part = svc.Collect(base::Background(), "7", minted->ID, "col-1", 3, 1000);
  ASSERT_THAT(part, IsOk());
  EXPECT_EQ(part->RemainderMinor, 1500);
  EXPECT_FALSE(part->Paid());
  // The second part of the payment has its own request key; the body check below looks for "col-2"
  // in the second recorded request.
  auto done = svc.Collect(base::Background(), "7", minted->ID, "col-2", 3, 1500);
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->Status, "completed");
  EXPECT_TRUE(done->Paid());
  EXPECT_GT(done->Revision, minted->Revision);

  auto collect =
      cloud_->RequestsTo("POST", std::string(kRoutes) + "sessions/" + minted->ID + "/collect/");
  ASSERT_THAT(collect, SizeIs(2));
  // Compares the whole body as JSON, so an extra or missing field fails while the order of keys
  // does not matter.
  EXPECT_EQ(
      nlohmann::json::parse(collect[1].Body),
      (nlohmann::json{{"request_key", "col-2"}, {"payment_method_id", 3}, {"amount_minor", 1500}}));

  auto status = svc.Status(base::Background(), "7", minted->ID);
  ASSERT_THAT(status, IsOk());
  // Compares every field of the session: reading it again must give exactly what the last
  // collection answered.
  EXPECT_EQ(*status, *done);
}

// Each patch changes the answer to one mint, and every refusal must come back as the same
// sentinel, whether a value is out of range or of the wrong JSON kind.
TEST_F(PosPayTest, AnswerCheck) {
  struct Case {
    const char* name;
    std::string patch;
    bool accepted;
  };
  // Amount limits are tried on both sides: credits of 600 + 500 = 1100 exceed 1000 and are
  // refused, 600 + 400 = 1000 is accepted. Those rows also set the remainder to 0, since the
  // minted 2500 would exceed the new amount and cause a refusal for another reason. In the two
  // rows on key case, a null "currency" must not hide the "NGN" under "CURRENCY", and the minted
  // "currency" must win over the added "Currency".
  const std::vector<Case> cases = {
      {"as minted", "{}", true},
      {"another currency", R"({"currency":"USD"})", false},
      {"currency in lower case", R"({"currency":"ngn"})", false},
      {"credits above the amount",
       R"({"amount_minor":1000,"store_credit_applied_minor":600,"app_credit_applied_minor":500,"remainder_minor":0})",
       false},
      {"credits up to the amount",
       R"({"amount_minor":1000,"store_credit_applied_minor":600,"app_credit_applied_minor":400,"remainder_minor":0})",
       true},
      {"store credit above the amount",
       R"({"amount_minor":1000,"store_credit_applied_minor":1001,"remainder_minor":0})", false},
      {"negative app credit", R"({"app_credit_applied_minor":-1})", false},
      {"negative revision", R"({"revision":-1})", false},
      {"negative amount", R"({"amount_minor":-5,"remainder_minor":0})", false},
      {"remainder above the amount", R"({"remainder_minor":2501})", false},
      {"negative remainder", R"({"remainder_minor":-1})", false},
      {"another store", R"({"store_id":"8"})", false},
      {"id not a uuid", R"({"id":"sess-1"})", false},
      {"till url with a port", R"({"till_url":"https://shop.zestoria.app:8443/t/abc"})", false},
      {"till url over http", R"({"till_url":"http://shop.zestoria.app/t/abc"})", false},
      {"till url path alone", R"({"till_url":"https://shop.zestoria.app/t/"})", false},
      {"till url outside /t/", R"({"till_url":"https://shop.zestoria.app/x/abc"})", false},
      {"till url with user info", R"({"till_url":"https://a@shop.zestoria.app/t/abc"})", false},
      {"till url on another host", R"({"till_url":"https://shop.zestoria.app.evil.example/t/abc"})",
       false},
      {"till url on the platform host", R"({"till_url":"https://shop.brisko.app/t/abc"})", true},
      {"empty till url", R"({"till_url":""})", true},
      {"till url not text", R"({"till_url":5})", false},
      {"amount as text", R"({"amount_minor":"2500"})", false},
      {"amount with a fraction", R"({"amount_minor":2500.5})", false},
      {"null order id", R"({"order_id":null})", true},
      {"keys in another case", R"({"currency":null,"CURRENCY":"NGN"})", true},
      {"the exact key wins over another case", R"({"Currency":"USD"})", true},
      {"refunds not a list", R"({"till_refunds":{}})", false},
  };
  PosPayService svc = Service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pay_->SetMintPatch(c.patch);
    // The request key is new for each case because a repeated key gives back the earlier session,
    // and the case would then not be about its own patch.
    auto s = svc.Mint(base::Background(), "7", base::NewUUID(), &cart_, "", "qr");
    if (c.accepted) {
      EXPECT_THAT(s, IsOk());
    } else {
      EXPECT_THAT(s, ErrorIs(kPosPayInvalidResponse));
    }
  }
}

// An answer that is well formed but belongs to another session must be refused, for a read as well
// as for a change.
TEST_F(PosPayTest, SessionAnswerMustNameTheSessionAskedFor) {
  PosPayService svc = Service();
  PosPaySession s = MintOK(svc);
  // The replacement is itself a valid UUID, so the refusal can only come from comparing it with
  // the id asked for, not from the check of its format.
  pay_->PatchSession(s.ID, nlohmann::json{{"id", base::NewUUID()}}.dump());
  EXPECT_THAT(svc.Status(base::Background(), "7", s.ID), ErrorIs(kPosPayInvalidResponse));
  EXPECT_THAT(svc.Cancel(base::Background(), "7", s.ID, "customer left"),
              ErrorIs(kPosPayInvalidResponse));
}

// The store and offline guards must stop a call before anything is sent, so the cloud's request
// count has to stay at zero. A malformed store id gives the same error as a store other than the
// chosen one.
TEST_F(PosPayTest, GuardsFailBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string storeID;
    bool offline;
    const base::Sentinel* want;
  };
  // "7a" and "+7" are here because a lenient number parser would read both as 7, the chosen store.
  const std::vector<Case> cases = {
      {"store zero", "0", false, &kPosPayStoreChanged},
      {"store with letters", "7a", false, &kPosPayStoreChanged},
      {"signed store", "+7", false, &kPosPayStoreChanged},
      {"empty store", "", false, &kPosPayStoreChanged},
      {"another store than the chosen one", "8", false, &kPosPayStoreChanged},
      {"offline", "7", true, &kPosPayOffline},
  };
  PosPayService svc = Service();
  // A valid session id, so Status and Lookup cannot fail on the id instead of on the guard under
  // test.
  const std::string id = base::NewUUID();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offline_ = c.offline;
    cloud_->ClearRequests();
    EXPECT_THAT(svc.Mint(base::Background(), c.storeID, "key", &cart_, "", "qr"), ErrorIs(*c.want));
    EXPECT_THAT(svc.Status(base::Background(), c.storeID, id), ErrorIs(*c.want));
    EXPECT_THAT(svc.Capability(base::Background(), c.storeID), ErrorIs(*c.want));
    EXPECT_THAT(svc.Lookup(base::Background(), c.storeID, id, "+2348000000000"), ErrorIs(*c.want));
    EXPECT_EQ(PosPayRequests(), 0u);
  }
  // Back online, so that the next check fails for its missing store function and not for being
  // offline.
  offline_ = false;

  // Without a store function no store is ever the chosen one.
  PosPayServiceDeps deps = Deps();
  // An empty std::function throws when called, so the service has to test for it first and treat
  // it as no store chosen.
  deps.storeID = nullptr;
  PosPayService bare(deps);
  EXPECT_THAT(bare.Status(base::Background(), "7", id), ErrorIs(kPosPayStoreChanged));
  EXPECT_EQ(PosPayRequests(), 0u);
}

// Each refused row breaks one argument and keeps the others valid, which ties the error to that
// argument. The key limit is tried at its edge: 128 bytes, equal to kPosPayMaxMintKey, pass and
// 129 do not.
TEST_F(PosPayTest, RequestPreconditions) {
  PosPayService svc = Service();
  Cart empty;
  const std::string id = base::NewUUID();
  struct Case {
    const char* name;
    std::function<base::Status()> call;
    const base::Sentinel* want;  // null: accepted
  };
  // Builds the call now and runs it later in the loop. The inner lambda copies the key, cart
  // pointer and mode because these parameters are gone once mint returns; svc is held by reference
  // and lives until the test ends. The collect helper works the same way.
  auto mint = [&](std::string key, Cart* cart, std::string mode) {
    return [&svc, key, cart, mode]() -> base::Status {
      auto r = svc.Mint(base::Background(), "7", key, cart, "", mode);
      return r.ok() ? base::Status() : base::Status(r.error());
    };
  };
  auto collect = [&](std::string key, int64_t method, int64_t amount) {
    return [&svc, id, key, method, amount]() -> base::Status {
      auto r = svc.Collect(base::Background(), "7", id, key, method, amount);
      return r.ok() ? base::Status() : base::Status(r.error());
    };
  };
  const std::vector<Case> cases = {
      {"mint key of 129 bytes", mint(std::string(129, 'k'), &cart_, "qr"), &kPosPayInvalidCheckout},
      {"mint key of 128 bytes", mint(std::string(128, 'k'), &cart_, "qr"), nullptr},
      {"empty mint key", mint("", &cart_, "qr"), &kPosPayInvalidCheckout},
      {"empty cart", mint("k1", &empty, "qr"), &kPosPayInvalidCheckout},
      {"no cart", mint("k2", nullptr, "qr"), &kPosPayInvalidCheckout},
      {"entry mode nfc", mint("k3", &cart_, "nfc"), &kPosPayInvalidCheckout},
      {"entry mode in capitals", mint("k4", &cart_, "QR"), &kPosPayInvalidCheckout},
      {"collect amount 0", collect("c1", 3, 0), &kPosPayInvalidCollection},
      {"collect method 0", collect("c1", 0, 100), &kPosPayInvalidCollection},
      {"collect without key", collect("", 3, 100), &kPosPayInvalidCollection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->ClearRequests();
    base::Status st = c.call();
    // The accepted row does send a request, so the zero count is checked only for refused ones.
    if (c.want == nullptr) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, ErrorIs(*c.want));
      EXPECT_EQ(PosPayRequests(), 0u);
    }
  }

  cloud_->ClearRequests();
  // A malformed session id gives base::kInvalidUUID instead of one of the app-payment errors,
  // whereas a refund payment id of 0 gives kPosPayInvalidResponse. None of the three calls may
  // reach the cloud.
  EXPECT_THAT(svc.Status(base::Background(), "7", "not-a-uuid"), ErrorIs(base::kInvalidUUID));
  EXPECT_THAT(svc.Collect(base::Background(), "7", "x", "c1", 3, 100), ErrorIs(base::kInvalidUUID));
  EXPECT_THAT(svc.ConfirmTillRefund(base::Background(), "7", id, 0),
              ErrorIs(kPosPayInvalidResponse));
  EXPECT_EQ(PosPayRequests(), 0u);
}

// With the shown route failing, the caller still gets a session. The counts show one POST to that
// route and one GET of the session, so the failed call is not repeated before falling back.
TEST_F(PosPayTest, PollShownFallsBackToStatus) {
  PosPayService svc = Service();
  PosPaySession s = MintOK(svc);
  pay_->FailShown(true);
  auto polled = svc.PollShown(base::Background(), "7", s.ID);
  ASSERT_THAT(polled, IsOk());
  EXPECT_EQ(polled->ID, s.ID);
  EXPECT_THAT(cloud_->RequestsTo("POST", std::string(kRoutes) + "sessions/" + s.ID + "/shown/"),
              SizeIs(1));
  EXPECT_THAT(cloud_->RequestsTo("GET", std::string(kRoutes) + "sessions/" + s.ID + "/"),
              SizeIs(1));
}

TEST_F(PosPayTest, StoreSwitchDuringRequestVoidsTheAnswer) {
  PosPayService first = Service();
  PosPaySession s = MintOK(first);
  // The guard sees store 7; by the time the answer arrives store 8 is chosen.
  std::atomic<int> calls{0};
  PosPayServiceDeps deps = Deps();
  // The first read gives 7 and later ones give 8. This relies on the guard reading the store once:
  // a second read before sending would see 8, nothing would be sent, and the request count below
  // would fail.
  deps.storeID = [&calls] { return calls++ == 0 ? std::string("7") : std::string("8"); };
  PosPayService svc(deps);
  EXPECT_THAT(svc.Collect(base::Background(), "7", s.ID, "c1", 3, 2500),
              ErrorIs(kPosPayStoreChanged));
  // The collection did reach the cloud although the caller got an error, so kPosPayStoreChanged
  // from Collect does not mean that nothing was collected.
  EXPECT_THAT(cloud_->RequestsTo("POST", std::string(kRoutes) + "sessions/" + s.ID + "/collect/"),
              SizeIs(1));

  // Starts the sequence again, so that the guard sees store 7 once more. Without this Lookup would
  // stop at the guard with kPosPayStoreChanged. A switch found after the answer gives
  // kPosPayInvalidResponse here, unlike the session call above.
  calls = 0;
  EXPECT_THAT(svc.Lookup(base::Background(), "7", s.ID, "+2348000000000"),
              ErrorIs(kPosPayInvalidResponse));
  // The same lookup through a service whose store stays 7 succeeds, so the refusal above was due
  // to the switch.
  auto lookup = first.Lookup(base::Background(), "7", s.ID, "+2348000000000");
  ASSERT_THAT(lookup, IsOk());
  EXPECT_EQ(lookup->CustomerName, "Ada");
  EXPECT_EQ(lookup->BalanceMinor, 700);
}

TEST_F(PosPayTest, ConfirmedTillRefundIsTrackedOnceForTheSameStore) {
  PosPayService svc = Service();
  PosPaySession s = MintOK(svc);
  ASSERT_THAT(svc.Collect(base::Background(), "7", s.ID, "c1", 3, 2500), IsOk());
  // Two refunds are set up: 41 is confirmed twice to try a repeat, and 42 is kept for the service
  // with analytics of another store.
  pay_->AddTillRefund(s.ID, 41, 300);
  pay_->AddTillRefund(s.ID, 42, 200);

  auto confirmed = svc.ConfirmTillRefund(base::Background(), "7", s.ID, 41);
  ASSERT_THAT(confirmed, IsOk());
  auto req = cloud_->WaitForRequest(
      "POST", std::string(kRoutes) + "sessions/" + s.ID + "/confirm-till-refund/",
      std::chrono::seconds(5));
  ASSERT_TRUE(req.has_value());
  // The reference is built from the session id and the payment id, here ending in ":41", so
  // confirming the same refund again sends the same reference.
  EXPECT_EQ(nlohmann::json::parse(req->Body),
            (nlohmann::json{{"payment_id", 41}, {"reference", "till-return:" + s.ID + ":41"}}));
  ASSERT_THAT(svc.ConfirmTillRefund(base::Background(), "7", s.ID, 41), IsOk());
  state_.Analytics().Flush();
  // Once: a repeated confirmation sends the same event id again.
  auto events = sink_->Named("order_refunded");
  ASSERT_THAT(events, ::testing::Not(IsEmpty()));
  // The set collapses repeats: two events carrying one id leave a size of 1, while a new id for
  // the second confirmation would make it 2.
  std::set<std::string> ids;
  for (const auto& e : events) ids.insert(e["event_id"].get<std::string>());
  EXPECT_THAT(ids, SizeIs(1));
  EXPECT_EQ(events[0]["properties"]["store_id"], "7");
  EXPECT_EQ(events[0]["properties"]["order_id"], *confirmed->OrderID);

  // Analytics attributed to another store record nothing.
  PosPayServiceDeps deps = Deps();
  deps.analytics = [this] { return state_.AnalyticsRoot().ForOperator("u1", "9", ""); };
  PosPayService other(deps);
  size_t before = sink_->Named("order_refunded").size();
  ASSERT_THAT(other.ConfirmTillRefund(base::Background(), "7", s.ID, 42), IsOk());
  EXPECT_THAT(sink_->Named("order_refunded"), SizeIs(before));
}

// Only the watched session's revisions and the reconnect mark may reach the callback. The exact
// comparison with {9, -1} also catches an update too many.
TEST_F(PosPayTest, WatchFollowsOneSessionAndReconnects) {
  const std::string id = base::NewUUID();
  // The callback runs on the bus's worker tasks while the test reads the list, so both sides take
  // this lock. The signals let the test wait for a delivery without holding it.
  std::mutex mu;
  std::vector<int64_t> seen;
  base::Signal reconnected;
  base::Signal last;
  auto stop = WatchPosPay(bus_.get(), id, [&](int64_t revision) {
    std::lock_guard lock(mu);
    seen.push_back(revision);
    if (revision == -1) reconnected.Raise();
    if (revision == 9) last.Raise();
  });
  // An ASSERT in this lambda returns only from the lambda; a failed publish is reported and the
  // test carries on to the waits, which have a time limit.
  auto publish = [&](std::string session, int64_t revision) {
    ASSERT_THAT(
        bus_->Publish(base::Background(), connect::kTopicPosPayUpdated,
                      connect::WSMessage{.SessionID = std::move(session), .Revision = revision}),
        IsOk());
  };
  // An update of some other session goes out ahead of the watched one; if the filter let it
  // through, a 4 would show up in the list.
  publish(base::NewUUID(), 4);
  publish(id, 9);
  ASSERT_TRUE(last.WaitFor(std::chrono::seconds(5)));
  // Losing the connection must not call the callback. Only the "connected" that follows does, so
  // the pair adds a single -1.
  ASSERT_THAT(bus_->Publish(base::Background(), connect::kTopicConnectionChanged,
                            std::string("disconnected")),
              IsOk());
  ASSERT_THAT(
      bus_->Publish(base::Background(), connect::kTopicConnectionChanged, std::string("connected")),
      IsOk());
  ASSERT_TRUE(reconnected.WaitFor(std::chrono::seconds(5)));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<int64_t>{9, -1}));
  }

  // Stopped: a second watcher of the same session sees what the first no
  // longer does.
  stop();
  base::Signal other;
  auto stopOther = WatchPosPay(bus_.get(), id, [&](int64_t revision) {
    if (revision == 10) other.Raise();
  });
  // That something does not happen cannot be waited for, so the second watcher's signal serves as
  // the mark that revision 10 was delivered. The first list must still be as it was.
  publish(id, 10);
  ASSERT_TRUE(other.WaitFor(std::chrono::seconds(5)));
  // The callback holds a reference to the local signal, so the watch has to end before that signal
  // goes out of scope.
  stopOther();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<int64_t>{9, -1}));
  }

  // Without a bus the returned function must still be callable, which the trailing call checks; an
  // empty std::function would throw.
  WatchPosPay(nullptr, id, [](int64_t) {})();
}

// Records the deadline each request was sent under and answers a minted
// session, or an error.
class DeadlineAPI : public PosPayAPI {
 public:
  base::Status Get(const base::Context& ctx, std::string_view, std::string* result) override {
    return answer(ctx, result);
  }
  base::Status Post(const base::Context& ctx, std::string_view, const std::string&,
                    std::string* result) override {
    return answer(ctx, result);
  }
  std::vector<std::optional<base::Context::Clock::time_point>> deadlines;
  std::string body;

 private:
  // Keeps the deadlines in call order, which the test relies on when it picks one out by index.
  // There is no lock, as the test makes its calls one after another.
  base::Status answer(const base::Context& ctx, std::string* result) {
    deadlines.push_back(ctx.Deadline());
    *result = body;
    return {};
  }
};

TEST(PosPayDeadline, EveryRequestIsBoundedBy15Seconds) {
  DeadlineAPI api;
  // The least a session needs to pass the answer check: a UUID, the store asked for and the
  // currency. Amounts of zero and an empty till link are accepted.
  PosPaySession s{.ID = base::NewUUID(), .StoreID = "7", .Currency = "NGN"};
  // One body serves every route. Capability and Lookup also accept this session object, as their
  // checks below require.
  api.body = EncodeJSON(s).dump();
  PosPayService svc(PosPayServiceDeps{.client = &api, .storeID = [] { return std::string("7"); }});
  Cart cart;
  ASSERT_THAT(
      cart.AddItem(SearchResult{.PublicID = "p", .Name = "P", .Price = "1", .Currency = "NGN"}),
      IsOk());
  // The exact moment a deadline is set is unknown, but it lies between before and after. A
  // 15-second deadline must therefore fall between before + 15 s and after + 15 s, which needs no
  // guessed tolerance.
  const auto before = base::Context::Clock::now();
  ASSERT_THAT(svc.Status(base::Background(), "7", s.ID), IsOk());
  ASSERT_THAT(svc.Shown(base::Background(), "7", s.ID), IsOk());
  ASSERT_THAT(svc.Mint(base::Background(), "7", "k", &cart, "", "qr"), IsOk());
  EXPECT_THAT(svc.Capability(base::Background(), "7"), IsOk());
  EXPECT_THAT(svc.Lookup(base::Background(), "7", s.ID, "+2348000000000"), IsOk());
  // A caller's shorter deadline stays.
  base::CancelContext shortCtx = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  ASSERT_THAT(svc.Status(shortCtx.ctx, "7", s.ID), IsOk());
  shortCtx.cancel();
  const auto after = base::Context::Clock::now();
  // Six calls must give six requests. The count also fixes the positions: index 5 is the last
  // Status call, the one with the caller's 2-second limit.
  ASSERT_THAT(api.deadlines, SizeIs(6));
  for (size_t i = 0; i < api.deadlines.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(api.deadlines[i].has_value());
    EXPECT_GE(*api.deadlines[i], before + (i == 5 ? std::chrono::seconds(2) : kPosPayDeadline));
    EXPECT_LE(*api.deadlines[i], after + (i == 5 ? std::chrono::seconds(2) : kPosPayDeadline));
  }
}

// The user id wins over the identity provider's id, which is used only with its "firebase:" prefix
// when there is no user id. Organization "1002" selects the consumer brand by a match of the whole
// text: "10021" begins with it and still gets the platform brand.
TEST(PosPayIdentity, ActorAndBrand) {
  struct Case {
    const char* name;
    std::string userID;
    std::string firebaseUID;
    std::string org;
    std::string actor;
    CustomerBrandInfo brand;
  };
  const std::vector<Case> cases = {
      {"signed-in user", "u1", "uid-1", "1002", "u1", {"Zestoria", std::string(kConsumerShopHost)}},
      {"identity provider only",
       "",
       "uid-1",
       "1003",
       "firebase:uid-1",
       {"Brisko", std::string(kPlatformShopHost)}},
      {"nobody", "", "", "", "", {"Brisko", std::string(kPlatformShopHost)}},
      {"org with a prefix", "u2", "", "10021", "u2", {"Brisko", std::string(kPlatformShopHost)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auth::AuthState state;
    if (!c.firebaseUID.empty()) state.SetFirebaseUID(c.firebaseUID);
    state.SetSession("sess", auth::UserInfo{.ID = c.userID},
                     auth::StoreInfo{.ID = "7", .OrganizationID = c.org});
    EXPECT_EQ(PosPayActorID(state), c.actor);
    EXPECT_EQ(CustomerBrand(state), c.brand);
  }
}

class PosPayRecoveryTest : public OrdersFixture {
 protected:
  // Gives every field a value other than its default, for instance CancelPending true and an
  // amount of 1500, so that a field lost in encoding or decoding shows up when the records are
  // compared. The snapshot is that of cart_ at the time of the call.
  PosPayRecovery Record(std::string actor, std::string store = "7") {
    return PosPayRecovery{.ActorID = std::move(actor),
                          .StoreID = std::move(store),
                          .MintKey = base::NewUUID(),
                          .SessionID = base::NewUUID(),
                          .ChannelID = "1",
                          .Snapshot = cart_.Snapshot(),
                          .CollectionKey = "col-1",
                          .CollectionMethod = 3,
                          .CollectionAmount = 1500,
                          .CancelPending = true};
  }
  // Starts at -1 so that a failed query is not mistaken for a count of zero rows.
  int64_t Count(std::string_view id) {
    int64_t n = -1;
    EXPECT_THAT(db_->QueryRow(base::Background(), "SELECT COUNT(*) FROM active_cart WHERE id = ?",
                              std::string(id))
                    .Scan(n),
                IsOk());
    return n;
  }
  // Changes only the cashier; the store stays 7, so the row id differs in its actor part alone.
  void SignInAs(std::string user) {
    state_.SetSession("sess-1", auth::UserInfo{.ID = std::move(user)},
                      auth::StoreInfo{.ID = "7", .Currency = "NGN"});
  }
  Cart cart_;
};

TEST_F(PosPayRecoveryTest, SaveLoadAndClearBelongToOneCashier) {
  FillCart(cart_);
  PosPayRecoveryStore recovery(db_.get(), state_);
  PosPayRecovery rec = Record("u1");
  ASSERT_THAT(recovery.Save(base::Background(), &rec), IsOk());
  EXPECT_EQ(Count("pos-pay:u1:7"), 1);

  // The record survives a restart of the database.
  ASSERT_THAT(db_->Close(), IsOk());
  OpenDB();
  // The store object keeps the plain database pointer it was given, so a new one is made for the
  // reopened database and the earlier one is not used again.
  PosPayRecoveryStore reopened(db_.get(), state_);
  auto loaded = reopened.Load(base::Background());
  ASSERT_THAT(loaded, IsOk());
  ASSERT_TRUE(loaded->has_value());
  // The first dereference opens the Result and the second the optional; both were checked above.
  EXPECT_EQ(**loaded, rec);

  // A null record has no owner to compare with the signed-in cashier, so it is refused with the
  // same error as someone else's record.
  EXPECT_THAT(reopened.Save(base::Background(), nullptr), ErrorIs(kPosPayOtherCashier));
  PosPayRecovery foreign = Record("u2");
  EXPECT_THAT(reopened.Save(base::Background(), &foreign), ErrorIs(kPosPayOtherCashier));
  EXPECT_THAT(reopened.Clear(base::Background(), "7", "u2"), ErrorIs(kPosPayOtherCashier));
  EXPECT_THAT(reopened.Clear(base::Background(), "7", ""), ErrorIs(kPosPayOtherCashier));

  // Another cashier finds nothing and leaves the first one's record alone.
  SignInAs("u2");
  auto other = reopened.Load(base::Background());
  // Another cashier's record is not an error for Load: it looks up the row of the signed-in user
  // and finds none.
  ASSERT_THAT(other, IsOk());
  EXPECT_FALSE(other->has_value());
  EXPECT_EQ(Count("pos-pay:u1:7"), 1);

  SignInAs("u1");
  ASSERT_THAT(reopened.Clear(base::Background(), "7", "u1"), IsOk());
  EXPECT_EQ(Count("pos-pay:u1:7"), 0);
  auto gone = reopened.Load(base::Background());
  ASSERT_THAT(gone, IsOk());
  EXPECT_FALSE(gone->has_value());

  // Without a database Save and Clear report an error, but Load succeeds with no record, so its
  // callers must not take an empty result as proof that storage works.
  PosPayRecoveryStore none(nullptr, state_);
  EXPECT_THAT(none.Save(base::Background(), &rec), ErrorIs(kCheckoutStorageUnavailable));
  EXPECT_THAT(none.Clear(base::Background(), "7", "u1"), ErrorIs(kCheckoutStorageUnavailable));
  auto noneLoaded = none.Load(base::Background());
  ASSERT_THAT(noneLoaded, IsOk());
  EXPECT_FALSE(noneLoaded->has_value());
}

// The row id names u1 and store 7 while the text inside disagrees or lacks its mint key. Load must
// compare the contents too and not rely on having found the row.
TEST_F(PosPayRecoveryTest, LoadRefusesARecordOutOfScope) {
  struct Case {
    const char* name;
    std::function<void(PosPayRecovery&)> change;
  };
  const std::vector<Case> cases = {
      {"another actor inside", [](PosPayRecovery& r) { r.ActorID = "u2"; }},
      {"another store inside", [](PosPayRecovery& r) { r.StoreID = "8"; }},
      {"no mint key", [](PosPayRecovery& r) { r.MintKey.clear(); }},
  };
  PosPayRecoveryStore recovery(db_.get(), state_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PosPayRecovery rec = Record("u1");
    c.change(rec);
    auto text = EncodePosPayRecovery(rec);
    ASSERT_THAT(text, IsOk());
    // Written with plain SQL because Save refuses a record of another cashier. Replacing the row
    // lets each case start from its own text.
    ASSERT_THAT(db_->Exec(base::Background(),
                          "INSERT OR REPLACE INTO active_cart (id, snapshot, updated_at) VALUES "
                          "('pos-pay:u1:7', ?, datetime('now'))",
                          *text),
                IsOk());
    EXPECT_THAT(recovery.Load(base::Background()), ErrorIs(kPosPayInvalidScope));
  }
  ASSERT_THAT(db_->Exec(base::Background(),
                        "UPDATE active_cart SET snapshot = 'not json' WHERE id = 'pos-pay:u1:7'"),
              IsOk());
  // Text that cannot be parsed must fail as well, but with an error other than the scope one, so
  // the two causes stay distinct.
  auto broken = recovery.Load(base::Background());
  EXPECT_FALSE(broken.ok());
  EXPECT_THAT(broken, ::testing::Not(ErrorIs(kPosPayInvalidScope)));
}

TEST_F(PosPayRecoveryTest, CompleteClearsCartAndRowsInOneStatement) {
  FillCart(cart_);
  ActiveCart active(db_.get(), &cart_, logs_.Logger());
  // Writes the cart to the 'current' row, the first of the two rows that Complete has to remove.
  active.SavePass(base::Background());
  ASSERT_EQ(Count("current"), 1);
  PosPayRecoveryStore recovery(db_.get(), state_);
  PosPayRecovery mine = Record("u1");
  ASSERT_THAT(recovery.Save(base::Background(), &mine), IsOk());
  // Save accepts only the signed-in cashier's record, so the test signs in as u2 to store the
  // second one and then returns to u1.
  SignInAs("u2");
  PosPayRecovery theirs = Record("u2");
  ASSERT_THAT(recovery.Save(base::Background(), &theirs), IsOk());
  SignInAs("u1");

  // Refused for another cashier or store: nothing changes.
  EXPECT_THAT(recovery.Complete(base::Background(), "7", "u2", active, cart_),
              ErrorIs(kPosPayOtherCashierOrStore));
  EXPECT_THAT(recovery.Complete(base::Background(), "8", "u1", active, cart_),
              ErrorIs(kPosPayOtherCashierOrStore));
  EXPECT_THAT(recovery.Complete(base::Background(), "7", "", active, cart_),
              ErrorIs(kPosPayOtherCashierOrStore));

  // A delete refused by the database leaves both rows and the cart: the
  // removal is one statement, never the cart row alone.
  ASSERT_THAT(db_->Exec(base::Background(),
                        "CREATE TEMP TRIGGER hold BEFORE DELETE ON active_cart "
                        "WHEN old.id = 'pos-pay:u1:7' BEGIN SELECT RAISE(ABORT, 'held'); END"),
              IsOk());
  // The trigger refuses only the recovery row, and SQLite's RAISE(ABORT) undoes what the whole
  // statement had changed so far. With one DELETE per row, 'current' could already be gone when
  // the second failed, and its count below would be 0.
  EXPECT_THAT(recovery.Complete(base::Background(), "7", "u1", active, cart_),
              HasErrorMessage(::testing::HasSubstr("held")));
  EXPECT_EQ(Count("current"), 1);
  EXPECT_EQ(Count("pos-pay:u1:7"), 1);
  EXPECT_FALSE(cart_.IsEmpty());
  ASSERT_THAT(db_->Exec(base::Background(), "DROP TRIGGER hold"), IsOk());

  ASSERT_THAT(recovery.Complete(base::Background(), "7", "u1", active, cart_), IsOk());
  EXPECT_TRUE(cart_.IsEmpty());
  EXPECT_EQ(Count("current"), 0);
  EXPECT_EQ(Count("pos-pay:u1:7"), 0);
  // The other cashier's payment in the same store is still in progress, so finishing this sale
  // must not touch its row.
  EXPECT_EQ(Count("pos-pay:u2:7"), 1);

  // The next pass starts from a clean record: a new sale equal to the
  // old one is written again.
  FillCart(cart_);
  active.SavePass(base::Background());
  EXPECT_EQ(Count("current"), 1);

  PosPayRecoveryStore none(nullptr, state_);
  EXPECT_THAT(none.Complete(base::Background(), "7", "u1", active, cart_),
              ErrorIs(kCheckoutStorageUnavailable));
}

}  // namespace
}  // namespace viza::checkout::pos_pay_test

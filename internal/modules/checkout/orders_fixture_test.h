// A signed-in till against the fake cloud's order routes, with a real SQLite
// queue, a reachability tracker, a running bus and a recording analytics
// sink, for the order tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/events/bus.h"
#include "internal/modules/analytics/facade.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/offline_orders.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/tender.h"
#include "internal/modules/connect/connect_fixture_test.h"
#include "internal/modules/connect/reachability.h"
#include "internal/testing/fakecloud/orders.h"

namespace viza::checkout {

// Takes the place of the analytics backend: what the service tracks is parsed back from its text
// form and kept, so a test can compare event ids and properties. One lock guards the list, so a
// test may read it while another thread adds to it.
class RecordingSink : public analytics::Sink {
 public:
  void Enqueue(std::string_view data) override {
    std::lock_guard lock(mu_);
    events_.push_back(nlohmann::json::parse(data));
  }
  void TriggerFlush() override {}
  std::vector<nlohmann::json> Events() {
    // Hands out a copy, so the caller walks it without holding the lock.
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<nlohmann::json> Named(std::string_view name) {
    std::vector<nlohmann::json> out;
    for (auto& e : Events()) {
      // Indexing a missing key adds a null to this copy, which equals no name, so such an event is
      // passed over.
      if (e["event_name"] == name) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> events_;
};

class OrdersFixture : public connect::CloudFixture {
 public:  // reached from the case tables' lambdas
  void SetUp() override {
    connect::CloudFixture::SetUp();
    SignIn();
    // Built on cloud_, as the queue below is built on db_, so the base SetUp has to run first.
    orders_ = std::make_unique<testing::fakecloud::FakeOrders>(*cloud_);
    bus_ = events::NewInMemoryBus(2, 64, logs_.Logger());
    ASSERT_TRUE(bus_->Start().ok());
    reach_ = std::make_shared<connect::Reachability>(nullptr);
    repo_ = std::make_unique<offline::Repo>(*db_);
    sink_ = std::make_shared<RecordingSink>();
    state_.SetAnalytics(analytics::NewFacade(sink_, "anon-1", "1.2.3", logs_.Logger()));
    ChooseStore("7");
  }
  void TearDown() override {
    // The bus stops first, while what its handlers may use still exists; the order routes then go
    // before the base fixture's own teardown, as they were built on its cloud_.
    bus_->Stop();
    orders_.reset();
    connect::CloudFixture::TearDown();
  }

  // Signs the cashier in at the given store. The email comes back as acting_cashier_email in a
  // captured body, which the placement tests check.
  void ChooseStore(std::string id) {
    state_.SetFirebaseUID("uid-1");
    state_.SetSession("sess-1", auth::UserInfo{.ID = "u1", .Email = "ada@example.com"},
                      auth::StoreInfo{.ID = id, .Currency = "NGN"});
  }

  // withRepo false leaves the service without a queue, so it does not count as offline whatever
  // the tracker says. The service keeps references into the fixture and must not outlive the test.
  OrderService Service(std::chrono::nanoseconds limit = kPlaceOrderLimit, bool withRepo = true) {
    return OrderService(*client_, state_, logs_.Logger(),
                        OrderServiceOptions{.bus = bus_,
                                            .reachability = reach_,
                                            .offlineRepo = withRepo ? repo_.get() : nullptr,
                                            .placeLimit = limit});
  }

  static SearchResult Product(std::string id, std::string price) {
    return SearchResult{.PublicID = id, .Name = "Product " + id, .Price = price, .Currency = "NGN"};
  }
  // A cart of two lines worth 2500 and a cash tender covering it.
  void FillCart(Cart& cart) {
    // The second p-1 joins the first line: 2 x 1000 + 1 x 500 = 2500.
    ASSERT_TRUE(cart.AddItem(Product("p-1", "1000")).ok());
    ASSERT_TRUE(cart.AddItem(Product("p-1", "1000")).ok());
    ASSERT_TRUE(cart.AddItem(Product("p-2", "500")).ok());
  }
  static PaymentState Paid(const Cart& cart) {
    PaymentState p;
    p.OrderTotal = cart.Total();
    // One split for the whole total, so nothing remains to pay; a test of a short payment lowers
    // it.
    p.Splits.push_back(PaymentSplit{.MethodID = 3, .MethodCode = "cash", .Amount = cart.Total()});
    return p;
  }
  int64_t Rows() {
    // Starts at -1 so that a failed query cannot pass for an empty queue.
    int64_t n = -1;
    EXPECT_TRUE(
        db_->QueryRow(base::Background(), "SELECT COUNT(*) FROM offline_orders").Scan(n).ok());
    return n;
  }
  // Counts posts for store 7 alone; a sale sent for another store does not show here.
  size_t Posts() { return cloud_->RequestsTo("POST", "/v1/api/orders/7/place-order/").size(); }

  auth::AuthState state_;
  std::unique_ptr<testing::fakecloud::FakeOrders> orders_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::shared_ptr<connect::Reachability> reach_;
  std::unique_ptr<offline::Repo> repo_;
  std::shared_ptr<RecordingSink> sink_;
};

}  // namespace viza::checkout

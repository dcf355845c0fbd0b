// A signed-in till of store "7" that offers the scan checkout: the payment
// fixture with the fake cloud's pay sessions, the real scan-checkout service,
// the recovery rows in the test's database file, the watch on the running
// bus, and analytics recorded for the cashier.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/ids.h"
#include "internal/base/matchers.h"
#include "internal/base/task.h"
#include "internal/modules/checkout/draft_tabs.h"
#include "internal/modules/checkout/pos_pay.h"
#include "internal/testing/fakecloud/pospay.h"
#include "internal/ui/panels/checkout/app_payment.h"
#include "internal/ui/panels/checkout/payment_fixture_test.h"

namespace viza::ui::checkout {

inline constexpr const char* kScanMethods = R"([
  {"id": 1, "name": "Cash", "is_active": true, "is_instant_confirmation": true,
   "type": {"id": 10, "code": "cash", "name": "Cash", "is_active": true}},
  {"id": 3, "name": "Card", "is_active": true, "is_instant_confirmation": true,
   "type": {"id": 30, "code": "card", "name": "Card", "is_active": true}},
  {"id": 5, "name": "Wallet", "is_active": true,
   "type": {"id": 50, "code": "store_credit", "name": "Store credit", "is_active": true}}])";
inline constexpr std::string_view kRoutes = "/v1/api/pos-pay/store/7/";
class ScanSink : public analytics::Sink {
 public:
  void Enqueue(std::string_view data) override {
    std::lock_guard lock(mu_);
    events_.push_back(nlohmann::json::parse(data));
  }
  void TriggerFlush() override {}
  std::vector<nlohmann::json> Named(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (auto& e : events_) {
      if (e["event_name"] == name) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> events_;
};

// The scan checkout's parts over real ones: the recovery rows in the test's
// database file, the service over the fake cloud, the watch on the bus.
class ScanHost final : public PosPayHost {
 public:
  ScanHost(::viza::checkout::PosPayService& svc, store::Store& db, auth::AuthState& state,
           ::viza::checkout::Cart& cart, events::Bus* bus, base::Logger logger)
      : svc_(svc), db_(db), state_(state), cart_(cart), bus_(bus), logger_(std::move(logger)) {}
  ::viza::checkout::PosPayService* PosPay() const override { return &svc_; }
  base::Status SavePosPay(const base::Context& ctx,
                          const ::viza::checkout::PosPayRecovery* r) override {
    return ::viza::checkout::PosPayRecoveryStore(&db_, state_).Save(ctx, r);
  }
  base::Result<std::optional<::viza::checkout::PosPayRecovery>> LoadPosPay(
      const base::Context& ctx) override {
    return ::viza::checkout::PosPayRecoveryStore(&db_, state_).Load(ctx);
  }
  base::Status ClearPosPay(const base::Context& ctx, std::string_view store,
                           std::string_view actor) override {
    return ::viza::checkout::PosPayRecoveryStore(&db_, state_).Clear(ctx, store, actor);
  }
  base::Status CompletePosPay(const base::Context& ctx, std::string_view store,
                              std::string_view actor) override {
    ::viza::checkout::ActiveCart active(&db_, &cart_, logger_);
    return ::viza::checkout::PosPayRecoveryStore(&db_, state_)
        .Complete(ctx, store, actor, active, cart_);
  }
  std::string PosPayActorID() const override { return ::viza::checkout::PosPayActorID(state_); }
  std::function<void()> WatchPosPay(const std::string& id,
                                    std::function<void(int64_t)> update) override {
    return ::viza::checkout::WatchPosPay(bus_, id, std::move(update));
  }
  ::viza::checkout::CustomerBrandInfo CustomerBrand() const override {
    return ::viza::checkout::CustomerBrand(state_);
  }
  analytics::Facade Analytics() const override { return state_.Analytics(); }

 private:
  ::viza::checkout::PosPayService& svc_;
  store::Store& db_;
  auth::AuthState& state_;
  ::viza::checkout::Cart& cart_;
  events::Bus* bus_;
  base::Logger logger_;
};

class ScanFixture : public PaymentFixture {
 protected:
  void SetUp() override {
    PaymentFixture::SetUp();
    pay_ = std::make_unique<testing::fakecloud::FakePosPay>(*cloud_);
    pay_->SetMintAmount(150000);
    payments_->SetMethods("7", kScanMethods);
    api_ = ::viza::checkout::NewPosPayAPI(*client_);
    sink_ = std::make_shared<ScanSink>();
    state_.SetAnalytics(analytics::NewFacade(sink_, "anon-1", "1.2.3", logs_.Logger()));
    // Signed in again, so the cashier's events reach the sink.
    state_.SetFirebaseUID("fb-1");
    state_.SetSession("sess-1", auth::UserInfo{.ID = "u1", .FirstName = "Sam", .LastName = "Kay"},
                      auth::StoreInfo{.ID = "7", .Name = "Corner", .Currency = "NGN"});
    svc_ = std::make_unique<::viza::checkout::PosPayService>(::viza::checkout::PosPayServiceDeps{
        .analytics = [this] { return state_.Analytics(); },
        .client = api_.get(),
        .offline = [this] { return !online_; },
        .storeID =
            [this] {
              auto s = state_.Store();
              return s ? s->ID : std::string();
            },
    });
    posPayHost_ =
        std::make_shared<ScanHost>(*svc_, *db_, state_, cart_, bus_.get(), logs_.Logger());
  }
  void TearDown() override {
    flow_.reset();
    PaymentFixture::TearDown();
  }

  // Runs the frame's posts until the opening's read has answered, as the
  // next frames would, before the test's next step.
  void Opened() {
    ASSERT_TRUE(::viza::testing::Eventually([&] {
      frame_.Drain();
      return !flow_->opening();
    })) << "the opening's read was not made";
  }
  // Runs the frame's posts until the scan checkout's work started so far
  // (the opening's read, each request and those its answers start) has
  // answered.
  void SettleScan() {
    ASSERT_TRUE(::viza::testing::Eventually([&] {
      frame_.Drain();
      return !flow_->scanWorkRunning();
    })) << "the scan checkout's work did not answer";
    frame_.Drain();
  }
  // As a window's frame, once the scan checkout's work started before it
  // has answered (settle_ off: the test holds an answer and waits for what
  // it needs itself).
  void Frame(std::string_view mode = "light") {
    if (settle_ && flow_) {
      ASSERT_NO_FATAL_FAILURE(SettleScan());
    }
    PaymentFixture::Frame(mode);
  }
  // A gate the fake cloud's handler waits at until raised (60 s at most).
  static std::shared_ptr<base::Signal> Gate() { return std::make_shared<base::Signal>(); }
  // The pay session's status answers wait at gate, then answer the session
  // as the cloud holds it then.
  void HoldStatus(const std::string& id, std::shared_ptr<base::Signal> gate) {
    cloud_->Handle("GET", Routes("sessions/" + id + "/"),
                   [this, id, gate](const testing::fakecloud::RecordedRequest&) {
                     gate->WaitFor(std::chrono::seconds(60));
                     return testing::fakecloud::Reply::JSON(200, pay_->Session(id).value_or("{}"));
                   });
  }
  // The next mint waits at gate before it answers.
  void HoldMint(std::shared_ptr<base::Signal> gate) {
    pay_->OnMinted([gate](const std::string&) { gate->WaitFor(std::chrono::seconds(60)); });
  }

  const std::shared_ptr<appPayment>& Scan() const { return flow_->appPay(); }
  std::string Routes(std::string_view rest) const {
    return std::string(kRoutes) + std::string(rest);
  }
  size_t Sent(std::string_view method, std::string_view rest) const {
    return cloud_->RequestsTo(method, Routes(rest)).size();
  }
  std::vector<nlohmann::json> Bodies(std::string_view rest) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : cloud_->RequestsTo("POST", Routes(rest))) {
      out.push_back(nlohmann::json::parse(r.Body));
    }
    return out;
  }
  // Every request to the pay routes so far.
  size_t PayRequests() const {
    size_t n = 0;
    for (const auto& r : cloud_->Requests()) n += r.Path.starts_with(kRoutes) ? 1 : 0;
    return n;
  }
  void Frames(int n, std::string_view mode = "light") {
    for (int i = 0; i < n; ++i) Frame(mode);
  }
  bool Click(std::string_view text) {
    auto t = Find(text);
    if (!t) return false;
    fr_.Click({(t->Bounds.Min.X + t->Bounds.Max.X) / 2, (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2});
    return true;
  }
  bool Has(std::string_view text) const { return Find(text).has_value(); }
  // Opens the overlay and shows the minted pay session's QR.
  void OpenQR() {
    Build();
    flow_->Start();
    Frames(2);
    ASSERT_TRUE(Scan());
    ASSERT_TRUE(Scan()->session);
    ASSERT_EQ(Scan()->session->Status, "open");
  }
  // Changes the pay session on the cloud, a revision up, and lets the till
  // see it.
  void CloudSays(nlohmann::json patch) {
    const std::string id = Scan()->session->ID;
    auto now = nlohmann::json::parse(*pay_->Session(id));
    patch["revision"] = now["revision"].get<int64_t>() + 1;
    pay_->PatchSession(id, patch.dump());
    fr_.Advance(std::chrono::seconds(61));
    Frames(3);
  }
  // The recovery row of the signed-in cashier, if any.
  std::optional<::viza::checkout::PosPayRecovery> Saved() {
    if (flow_) flow_->waitRecoveryWritten();
    auto got = ::viza::checkout::PosPayRecoveryStore(db_.get(), state_).Load(base::Background());
    EXPECT_THAT(got, base::testing::IsOk());
    return got.ok() ? *got : std::nullopt;
  }
  int64_t Rows(std::string_view id) {
    if (flow_) flow_->waitRecoveryWritten();
    int64_t n = 0;
    EXPECT_THAT(db_->QueryRow(base::Background(), "SELECT COUNT(*) FROM active_cart WHERE id = ?",
                              std::string(id))
                    .Scan(n),
                base::testing::IsOk());
    return n;
  }
  void ToTillCollection() {
    OpenQR();
    CloudSays({{"status", "cash_handoff"}, {"customer_name", "Ada"}});
    ASSERT_EQ(flow_->step(), StepAppPayment);
  }
  // Paid at the till for the order the cloud then answers, with these
  // lines in its cart (none: no lines).
  std::string PayingOrder(std::string answeredID = {}, nlohmann::json items = nullptr) {
    const std::string orderID = base::NewUUID();
    pay_->SetNextOrderID(orderID);
    nlohmann::json detail{
        {"id", answeredID.empty() ? orderID : answeredID},
        {"order_number", "APP-9"},
        {"total_price", "1500.00"},
        {"total_price_currency", "NGN"},
        {"status", "completed"},
        {"created_at", "2026-12-17T08:00:00Z"},
        {"payments",
         {{{"id", 1}, {"payment_method", {{"id", 1}, {"name", "Cash"}}}, {"amount", "1500.00"}},
          {{"id", 2}, {"amount", "abc"}}}}};
    if (!items.is_null()) detail["cart"] = {{"items", std::move(items)}};
    orders_->SetDetail(orderID, detail.dump());
    return orderID;
  }

  // Each Frame first waits for the scan checkout's work to answer.
  bool settle_ = true;
  std::unique_ptr<testing::fakecloud::FakePosPay> pay_;
  std::unique_ptr<::viza::checkout::PosPayAPI> api_;
  std::shared_ptr<ScanSink> sink_;
  std::unique_ptr<::viza::checkout::PosPayService> svc_;
};

}  // namespace viza::ui::checkout

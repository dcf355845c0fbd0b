// The void manager against the fake cloud on loopback: the manager fixture
// (real database file, bus, spooler) plus a paired, signed-in cloud client
// and the fake cloud's void routes. The manager's loop is not started unless
// a test asks for it, so that each test drives its own passes.
#pragma once

#include <atomic>

#include "internal/base/net/http_client.h"
#include "internal/base/secret.h"
#include "internal/modules/checkout/voids/manager_fixture_test.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/fakecloud/voids.h"

namespace viza::checkout::voids {

class VoidCloudTest : public ManagerTest {
 protected:
  using FakeVoids = testing::fakecloud::FakeVoids;
  using Reply = testing::fakecloud::Reply;
  using RecordedRequest = testing::fakecloud::RecordedRequest;

  void SetUp() override {
    ManagerTest::SetUp();
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    cloud_ = testing::fakecloud::FakeCloud::Start();
    voids_ = std::make_unique<FakeVoids>(*cloud_);
    base::HttpClientOptions opts;
    opts.timeout = std::chrono::seconds(30);
    http_ = std::make_shared<base::HttpClient>(opts);
    auth_ = std::make_unique<connect::AuthStore>(*db_, base::Logger());
    client_ = std::make_unique<connect::APIClient>(cloud_->BaseURL(), http_, auth_.get(),
                                                   base::Logger(), "1.2.3");
    connect::AuthCredentials c{
        "dev-1", "42", "acc-1", "ref-1", base::Now() + std::chrono::hours(1), base::Now()};
    ASSERT_THAT(auth_->Save(ctx_, c), base::testing::IsOk());
    cloud_->IssueDeviceTokens("dev-1", "acc-1", "ref-1");
    client_->SetUserTokenWithExpiry("id-1", base::Now() + std::chrono::hours(1));
    client_->SetSessionToken("sess-1");
    api_ = ClientVoidAPI(*client_);
    deps_.API = [this] { return apiOn_.load() ? api_.get() : nullptr; };
    deps_.Offline = [this] { return offline_.load(); };
    deps_.ShiftOpenedAt = [this](const base::Context&) -> base::Result<base::Time> {
      return now_.Now() - std::chrono::hours(2);
    };
  }

  void TearDown() override {
    if (mgr_) mgr_->Stop();
    mgr_.reset();
    api_.reset();
    client_.reset();
    auth_.reset();
    cloud_.reset();
    base::secret::SetKeyFileForTesting("");
    ManagerTest::TearDown();
  }

  // The manager with its records restored and no loop running.
  VoidManager& Open() {
    mgr_ = NewVoidManager(deps_, db_.get(), bus_.get(), log_.Logger(), {&now_});
    EXPECT_THAT(mgr_->Restore(ctx_), base::testing::IsOk());
    return *mgr_;
  }

  // Forgets the manager, its rows and the requests seen, for the next case
  // of a table.
  void TearDownManagerState() {
    if (mgr_) mgr_->Stop();
    mgr_.reset();
    ASSERT_THAT(db_->Exec(ctx_, "DELETE FROM order_void_returns"), base::testing::IsOk());
    ASSERT_THAT(db_->Exec(ctx_, "DELETE FROM order_voids"), base::testing::IsOk());
    cloud_->ClearRequests();
  }

  // A completed cash sale rung up by the signed-in cashier an hour ago.
  VoidTarget Sale(std::string orderID = "o1", std::string number = "ORD-1") {
    VoidTarget t;
    t.OrderID = std::move(orderID);
    t.OrderNumber = std::move(number);
    t.CreatedByID = "12";
    t.CreatedAt = now_.Now() - std::chrono::hours(1);
    t.Status = "completed";
    t.Total = "20.00";
    t.Currency = "NGN";
    t.Items = {{"Suya", "1", "20.00", "20.00", "p1", ""}};
    t.Payments = {{"123", "cash", "Cash", "20.00", true}};
    return t;
  }

  void SignInAs(VoidActor a) {
    std::lock_guard lock(mu_);
    actor_ = std::move(a);
  }

  std::vector<RecordedRequest> Posts(std::string_view path) {
    return cloud_->RequestsTo("POST", path);
  }
  std::vector<RecordedRequest> Gets(std::string_view path) {
    return cloud_->RequestsTo("GET", path);
  }

  static constexpr std::string_view kVoidPath = "/v1/api/orders/s1/o1/actions/void/";
  static constexpr std::string_view kTabPath = "/v1/api/orders/s1/tab-voids/";

  std::unique_ptr<testing::fakecloud::FakeCloud> cloud_;
  std::unique_ptr<FakeVoids> voids_;
  std::shared_ptr<base::HttpClient> http_;
  std::unique_ptr<connect::AuthStore> auth_;
  std::unique_ptr<connect::APIClient> client_;
  std::unique_ptr<VoidAPI> api_;
  std::atomic<bool> apiOn_{true};
  std::atomic<bool> offline_{false};
};

}  // namespace viza::checkout::voids

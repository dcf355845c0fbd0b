// A sign-in service on a real cloud client, talking to the fake cloud and a
// fake identity provider over loopback HTTP, with a real SQLite store and a
// one-worker bus (so topics arrive in publishing order).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/base/net/http_client.h"
#include "internal/events/bus.h"
#include "internal/modules/auth/permissions.h"
#include "internal/modules/auth/service.h"
#include "internal/modules/auth/topics.h"
#include "internal/modules/connect/api_client.h"
#include "internal/testing/fakecloud/accounts.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/log_capture.h"
#include "internal/testing/store_fixture.h"

namespace viza::auth {

inline constexpr std::chrono::seconds kWait{20};
inline constexpr const char* kAPIKey = "web-key";

inline constexpr const char* kAdaRecord = R"({
  "id": 17,
  "stores": [{"id": 42, "name": "Alpha", "currency": "NGN", "organization": {"id": 7, "name": "Acme"}},
             {"id": "43", "name": "Beta", "currency": "NGN"}],
  "store_roles": [{"role": "cashier", "store_id": "42"}],
  "first_name": "Ada", "last_name": "Lovelace", "email": "ada@example.com",
  "phone_number": "+2348031234567"
})";

// Records the sign-in topics in arrival order.
class TopicRecorder {
 public:
  explicit TopicRecorder(events::Bus& bus) {
    for (const events::Topic<void>* t :
         {&kTopicPermissionsLoaded, &kTopicSessionRevoked, &kTopicUserLoggedOut}) {
      std::string name(t->Name());
      unsubs_.push_back(bus.Subscribe(*t, [this, name](const base::Context&) {
        add(name);
        return base::OkStatus();
      }));
    }
    unsubs_.push_back(bus.Subscribe(kTopicUserLoggedIn,
                                    [this](const base::Context&, const UserLoggedInPayload& p) {
                                      {
                                        std::lock_guard lk(mu_);
                                        loggedIn_.push_back(p);
                                      }
                                      add(std::string(kTopicUserLoggedIn.Name()));
                                      return base::OkStatus();
                                    }));
  }
  ~TopicRecorder() {
    for (auto& u : unsubs_) u();
  }
  // Waits until n topics have arrived (bounded); returns them.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kWait, [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<UserLoggedInPayload> LoggedIn() {
    std::lock_guard lk(mu_);
    return loggedIn_;
  }

 private:
  void add(std::string name) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(name));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  std::vector<UserLoggedInPayload> loggedIn_;
  std::vector<events::Unsubscribe> unsubs_;
};

class CloudTest : public viza::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    accounts_.AddUser("uid-1", "ada@example.com", "+2348031234567", kAdaRecord);
    ASSERT_THAT(bus_->Start(), base::testing::IsOk());
    recent_ = std::make_shared<RecentEmailsRepo>(db_);
    service_ = MakeService(kAPIKey);
  }
  void TearDown() override {
    // The bus first: a handler may still be running when it is unsubscribed.
    bus_->Stop();
    recorder_.reset();
    service_.reset();
    StoreTest::TearDown();
  }

  std::shared_ptr<Service> MakeService(std::string key) {
    auto s = std::make_shared<Service>(
        client_, state_, recent_, bus_, log_.Logger(), std::move(key),
        ServiceOptions{.identityToolkitURL = accounts_.IdentityToolkitURL(),
                       .secureTokenURL = accounts_.SecureTokenURL()});
    InstallClientHooks(*client_, s);
    return s;
  }

  // Requests and verifies a code for the identifier.
  void Verify(const LoginIdentifier& id) {
    ASSERT_THAT(service_->RequestCode(ctx_, id), base::testing::IsOk());
    auto code = accounts_.CodeFor(id.Value);
    ASSERT_TRUE(code.has_value());
    ASSERT_THAT(service_->VerifyCode(ctx_, id, *code), base::testing::IsOk());
  }
  // A whole e-mail sign-in into store 42.
  void SignIn() {
    Verify(Ada());
    ASSERT_THAT(
        service_->CreateSession(ctx_, "42", "Alpha", "NGN",
                                UserInfo{"17", "", "", "Ada", "Lovelace", "cashier"}, {"7"}),
        base::testing::IsOk());
    ASSERT_TRUE(state_->IsAuthenticated());
  }
  static LoginIdentifier Ada() { return {kLoginEmail, "ada@example.com"}; }
  // Every topic published so far, once the bus has handed each one out: it
  // drains its queue as it stops, so nothing is still on its way.
  std::vector<std::string> Delivered() {
    bus_->Stop();
    return recorder_->Seen();
  }

  // A staff request through the client; the fake answers it with the
  // permissions of store 42.
  base::Status StaffGet() {
    return client_->Get(ctx_, "/v1/api/users/permissions/42/", connect::JSONTarget::Raw(&body_));
  }

  std::unique_ptr<testing::fakecloud::FakeCloud> cloud_ = testing::fakecloud::FakeCloud::Start();
  std::unique_ptr<testing::fakecloud::FakeCloud> idp_ = testing::fakecloud::FakeCloud::Start();
  testing::fakecloud::FakeAccounts accounts_{*cloud_, *idp_, kAPIKey};
  testing::LogCapture log_;
  std::shared_ptr<const base::HttpClient> http_ = std::make_shared<base::HttpClient>(
      base::HttpClientOptions{.timeout = std::chrono::seconds(30)});
  std::shared_ptr<connect::APIClient> client_ = std::make_shared<connect::APIClient>(
      cloud_->BaseURL(), http_, nullptr, log_.Logger(), "1.2.3");
  std::shared_ptr<AuthState> state_ = std::make_shared<AuthState>();
  std::shared_ptr<events::InMemoryBus> bus_ = events::NewInMemoryBus(1, 64, base::Logger());
  std::unique_ptr<TopicRecorder> recorder_ = std::make_unique<TopicRecorder>(*bus_);
  std::shared_ptr<RecentEmailsRepo> recent_;
  std::shared_ptr<Service> service_;
  std::string body_;
};

}  // namespace viza::auth

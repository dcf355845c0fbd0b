// A paired till (store "7") against the fake cloud on loopback, on a real
// database file in a temporary folder, with a bus whose events are recorded.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/base/net/http_client.h"
#include "internal/base/secret.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/incoming_orders/topics.h"
#include "internal/store/store.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/fakecloud/incoming.h"
#include "internal/testing/log_capture.h"

namespace viza::incoming_orders {

using namespace std::chrono_literals;
using base::testing::ErrorIs;
using base::testing::IsOk;
using testing::fakecloud::FakeCloud;
using testing::fakecloud::FakeIncomingOrders;
using testing::fakecloud::Reply;

// Every event, in the order the bus delivered it.
class EventLog {
 public:
  // Starts recording one topic. The handler holds a pointer to this log and its own copy of the
  // topic name, so the log must stay alive until the bus can no longer deliver to it.
  template <class T>
  void Watch(events::Bus& bus, const events::Topic<T>& topic) {
    unsubs_.push_back(bus.Subscribe(
        topic, [this, name = std::string(topic.Name())](const base::Context&, const T& p) {
          // Handlers run on the bus's workers while the test reads, so each access to events_
          // takes the mutex.
          std::lock_guard lock(mu_);
          events_.push_back({name, std::any(p)});
          cv_.notify_all();
          return base::OkStatus();
        }));
  }
  // Unsubscribing does not wait for a handler already running; the bus has to be stopped before
  // the log is destroyed.
  ~EventLog() {
    for (auto& u : unsubs_) u();
  }
  // Returns copies in delivery order. The topic name decides the payload type: two topics with the
  // same name but different types would make any_cast throw.
  template <class T>
  std::vector<T> Of(const events::Topic<T>& topic) const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& [name, p] : events_) {
      if (name == topic.Name()) out.push_back(std::any_cast<T>(p));
    }
    return out;
  }
  // Waits until the topic has had n events.
  template <class T>
  bool WaitFor(const events::Topic<T>& topic, size_t n, std::chrono::milliseconds d = 10s) {
    // Counts from the start of the log, not from the call: if two events are already recorded,
    // WaitFor(topic, 2) returns true at once. It returns false when the time runs out first.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] {
      size_t k = 0;
      for (const auto& e : events_) k += e.first == topic.Name() ? 1 : 0;
      return k >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Topic name and payload. std::any lets topics of different types share one list, which keeps
  // their order relative to each other.
  std::vector<std::pair<std::string, std::any>> events_;
  std::vector<events::Unsubscribe> unsubs_;
};

// An entry as the cloud sends it; unresolved ones need action at once.
inline std::string EntryJSON(const std::string& id, const std::string& created,
                             bool unresolved = true,
                             const std::string& status = "pending_acceptance",
                             const std::string& channel = "marketplace") {
  // The total is text while item_count is a number. can_accept stays true whatever unresolved
  // says, so only is_unresolved and status vary between entries.
  nlohmann::json j = {{"id", id},
                      {"reference", "R-" + id},
                      {"channel", channel},
                      {"status", status},
                      {"customer_name", "Ada Obi"},
                      {"customer_phone", "+2348012345678"},
                      {"item_count", 2},
                      {"total", "12.50"},
                      {"created_at", created},
                      {"capabilities", {{"is_unresolved", unresolved}, {"can_accept", true}}}};
  return j.dump();
}

// Base for tests that need the client, the cloud, the database and the bus together. The parts
// hold references or raw pointers to one another, so SetUp builds them from the bottom up and
// TearDown releases them in an explicit order.
class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // Parameterised tests have a slash in their names, which would otherwise turn into a nested
    // folder.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("viza-inorders-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Set before the AuthStore is created and saves tokens, so the key file in use is the one in
    // the temporary folder.
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    auto db = store::Open((dir_ / "viza.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::shared_ptr<store::SQLiteStore>(std::move(db).value());
    ASSERT_THAT(store::RunMigrations(base::Background(), *db_), IsOk());
    cloud_ = FakeCloud::Start();
    orders_ = std::make_unique<FakeIncomingOrders>(*cloud_);
    auth_ = std::make_unique<connect::AuthStore>(*db_, logs_.Logger());
    // The device is paired before the client exists. The expiry lies a day ahead of the real
    // clock, so the access token does not run out during a test.
    ASSERT_THAT(auth_->Save(base::Background(), {.DeviceID = "dev-1",
                                                 .StoreID = "7",
                                                 .AccessToken = "acc-1",
                                                 .RefreshToken = "ref-1",
                                                 .ExpiresAt = base::Now() + 24h,
                                                 .PairedAt = base::Now()}),
                IsOk());
    http_ = std::make_shared<base::HttpClient>(base::HttpClientOptions{.timeout = 10s});
    // Takes the AuthStore as a raw pointer, so the client must be released before auth_.
    client_ = std::make_unique<connect::APIClient>(cloud_->BaseURL(), http_, auth_.get(),
                                                   logs_.Logger(), "1.2.3");
    bus_ = events::NewInMemoryBus(1, 256, logs_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
  }

  void TearDown() override {
    // The bus does not wait for a running handler when it is unsubscribed:
    // its workers end first.
    if (bus_) bus_->Stop();
    // The unsubscribe calls in its destructor run while bus_ still keeps the stopped bus alive.
    events_.reset();
    client_.reset();
    // Built on a reference to the cloud, so it goes before the cloud does.
    orders_.reset();
    cloud_.reset();
    auth_.reset();
    // Null when SetUp failed before the database was open; TearDown runs in that case too.
    if (db_) {
      EXPECT_THAT(db_->Close(), IsOk());
    }
    db_.reset();
    base::secret::SetKeyFileForTesting("");
    std::filesystem::remove_all(dir_);
  }

  // Kept out of SetUp, so a test starts with a paired device and nobody signed in. Both the user
  // token and the session token are set.
  void SignInStaff() {
    client_->SetUserTokenWithExpiry("id-1", base::Now() + 1h);
    client_->SetSessionToken("sess-1");
  }

  std::filesystem::path dir_;
  testing::LogCapture logs_;
  std::shared_ptr<store::SQLiteStore> db_;
  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<FakeIncomingOrders> orders_;
  std::unique_ptr<connect::AuthStore> auth_;
  std::shared_ptr<base::HttpClient> http_;
  std::unique_ptr<connect::APIClient> client_;
  std::shared_ptr<events::InMemoryBus> bus_;
  // Exists from construction, but Watch needs bus_, which is there only after SetUp.
  std::unique_ptr<EventLog> events_ = std::make_unique<EventLog>();
};

}  // namespace viza::incoming_orders

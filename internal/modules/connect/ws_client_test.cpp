/*
 * Runs a real WSClient against a FakeCloud, with credentials saved through a migrated database in
 * a temporary directory. The reconnect loop runs on its own thread, while the sleep hook, the
 * message handler and the bus subscription record into vectors under one mutex and wake one
 * condition variable the test bodies wait on. The recording sleep returns at once, so waits of up
 * to five minutes are checked as recorded durations and not by elapsed time. What the server saw,
 * such as headers, frames and close codes, is asked of the FakeCloud.
 */
#include "internal/modules/connect/ws_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/secret.h"
#include "internal/base/task.h"
#include "internal/store/store.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/log_capture.h"

namespace viza::connect::ws_client_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ErrorIs;
using base::testing::IsOk;
using testing::fakecloud::FakeCloud;

class WSClientTest : public ::testing::Test {
 protected:
  // The order matters: the key file is set before the store is opened and credentials are saved,
  // and the bus is started and subscribed to before a client exists, so the first "connecting" is
  // not missed.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("viza-connect-ws-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id and test name may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    auto db = store::Open((dir_ / "viza.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(db).value();
    ASSERT_THAT(store::RunMigrations(base::Background(), *db_), IsOk());
    auth_ = std::make_unique<AuthStore>(*db_, logs_.Logger());
    // "dev-1", "acc-1" and "ref-1" must match the IssueDeviceTokens call below; the shutdown test
    // expects "acc-1" again in the Authorization header.
    AuthCredentials c{"dev-1", "42", "acc-1", "ref-1", base::Now() + 1h, base::Now()};
    ASSERT_THAT(auth_->Save(base::Background(), c), IsOk());
    cloud_ = FakeCloud::Start();
    cloud_->IssueDeviceTokens("dev-1", "acc-1", "ref-1");
    bus_ = events::NewInMemoryBus(1, 64, logs_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
    unsub_ = bus_->Subscribe(kTopicConnectionChanged,
                             [this](const base::Context&, const std::string& s) {
                               std::lock_guard lock(mu_);
                               states_.push_back(s);
                               cv_.notify_all();
                               return base::OkStatus();
                             });
  }

  // Takes things down against the order of their use: the loop stops before its client goes, and
  // the client goes before the auth store it holds by plain pointer. The store closes last, and
  // the directory is removed only once its database is closed.
  void TearDown() override {
    StopRun();
    unsub_();
    bus_->Stop();
    client_.reset();
    cloud_.reset();
    auth_.reset();
    EXPECT_THAT(db_->Close(), IsOk());
    base::secret::SetKeyFileForTesting("");
    fs::remove_all(dir_);
  }

  // Starts Run on its own task with waits that return at once and are
  // recorded; onWait runs with each wait's number (from 1).
  void StartRun(std::function<void(int, std::chrono::nanoseconds)> onWait = nullptr) {
    WSClientOptions opts;
    opts.Clock = &clock_;
    // Stands in for the real wait. The number is taken under the lock together with the push, so
    // it equals the wait's position in waits_.
    opts.Sleep = [this, onWait](const base::Context& ctx, std::chrono::nanoseconds d) {
      int n;
      {
        std::lock_guard lock(mu_);
        waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        n = static_cast<int>(waits_.size());
        cv_.notify_all();
      }
      // Called with the lock released and before the context is looked at. A hook that cancels
      // run_ therefore makes this same wait return false, and no further wait is recorded.
      if (onWait) onWait(n, d);
      return !ctx.Done();
    };
    client_ = NewWSClient(cloud_->BaseURL(), auth_.get(), bus_, logs_.Logger(), "1.2.3", opts);
    client_->SetMessageHandler([this](const WSMessage& m) {
      std::lock_guard lock(mu_);
      received_.push_back(m.Type);
      cv_.notify_all();
    });
    // Set before the task starts, because onWait hooks reach for run_.cancel from the loop's
    // thread.
    run_ = base::WithCancel(base::Background());
    runner_ = base::Spawn("ws-test-run", [this] { client_->Run(run_.ctx); });
  }

  // Cancels before joining, since Run returns only when its context ends. The two checks let
  // TearDown call it again after a test did, or when no run was started.
  void StopRun() {
    if (run_.cancel) run_.cancel();
    if (runner_.joinable()) runner_.join();
  }

  // Uses "at least" because the loop does not pause for the test and may be past n by the time
  // this thread wakes. The 20 s limit turns a stuck loop into a failure.
  bool WaitForWaits(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return waits_.size() >= n; });
  }

  std::vector<std::chrono::seconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  fs::path dir_;
  testing::LogCapture logs_;
  std::unique_ptr<store::SQLiteStore> db_;
  std::unique_ptr<AuthStore> auth_;
  std::unique_ptr<FakeCloud> cloud_;
  std::shared_ptr<events::InMemoryBus> bus_;
  events::Unsubscribe unsub_;
  // Moves only through Advance, so an attempt lasts zero time unless a test says otherwise.
  base::FakeClock clock_{base::Now()};
  std::unique_ptr<WSClient> client_;
  base::CancelContext run_;
  std::jthread runner_;

  // Guards the three vectors below, which are written from the loop's thread and by the bus
  // handler; cv_ is notified after each write.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::seconds> waits_;
  std::vector<std::string> states_;
  std::vector<std::string> received_;
};

// The wait doubles from 1 s to 256 s; the next doubling would be 512 s and is held at the 300 s
// maximum.
TEST_F(WSClientTest, RefusedChannelBacksOffDoublingUpToFiveMinutes) {
  cloud_->RefuseDeviceChannel(503);
  StartRun([this](int n, auto) {
    if (n == 12) run_.cancel();
  });
  ASSERT_TRUE(WaitForWaits(12));
  StopRun();
  EXPECT_THAT(Waits(),
              ::testing::ElementsAre(1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s));
  auto logged = logs_.Named("websocket disconnected");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0]["reconnect_in"], "1s");
  EXPECT_THAT(logged[0]["error"].get<std::string>(), ::testing::StartsWith("dial: "));
}

// Three refused dials wait 1, 2 and 4 s. The fourth connects and is held for 90 s on the fake
// clock, so the wait after its drop is 1 s again, and the refusal after that waits 2 s.
TEST_F(WSClientTest, AConnectionHeldAMinuteOrMoreResetsTheBackoff) {
  cloud_->RefuseDeviceChannel(503);
  StartRun([this](int n, auto) {
    if (n == 3) cloud_->RefuseDeviceChannel(0);  // the next attempt connects
    if (n == 4) cloud_->RefuseDeviceChannel(503);
    if (n == 5) run_.cancel();
  });
  ASSERT_TRUE(WaitForWaits(3));
  ASSERT_TRUE(cloud_->WaitForDevice("dev-1", 20s));
  // Must come before the close: the loop would otherwise see a connection that lasted no time and
  // go on doubling.
  clock_.Advance(90s);
  cloud_->CloseDevice("dev-1", base::kCloseGoingAway, "restart");
  ASSERT_TRUE(WaitForWaits(5));
  StopRun();
  EXPECT_THAT(Waits(), ::testing::ElementsAre(1s, 2s, 4s, 1s, 2s));
}

TEST_F(WSClientTest, StopWhileConnectedClosesWithShutdownAndPublishesNoDisconnect) {
  StartRun();
  ASSERT_TRUE(cloud_->WaitForDevice("dev-1", 20s));
  auto upgrade = cloud_->WaitForRequest("GET", "/ws/viza/dev-1/", 5s);
  ASSERT_TRUE(upgrade.has_value());
  EXPECT_EQ(upgrade->Header.Get("Authorization"), "VizaBearer acc-1");
  EXPECT_EQ(upgrade->Header.Get("X-App-Version"), "1.2.3");
  {
    // The server can know the device before "connected" has travelled through the bus, so wait
    // until both states have arrived.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return states_.size() >= 2; }));
  }
  EXPECT_EQ(client_->State(), kStateConnected);
  StopRun();
  auto closed = cloud_->LastDeviceClose("dev-1", 20s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->Code, base::kCloseNormal);
  EXPECT_EQ(closed->Reason, "shutdown");
  // mu_ must not be held here, because the subscriber takes it for each state it is handed. With
  // the queue emptied, a stray "disconnected" would show up in states_.
  bus_->Stop();  // delivers what is queued
  std::lock_guard lock(mu_);
  EXPECT_THAT(states_, ::testing::ElementsAre("connecting", "connected"));
}

TEST_F(WSClientTest, BadFramesCloseTheConnectionAndTheLoopReconnects) {
  struct Case {
    const char* name;
    std::string frame;
    int code;
    // Null leaves the reason unchecked.
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"not json", "hello", base::kCloseInvalidPayload, "failed to unmarshal JSON"},
      {"not an object", "[1,2]", base::kCloseInvalidPayload, "failed to unmarshal JSON"},
      {"type not text", R"({"type":5})", base::kCloseInvalidPayload, "failed to unmarshal JSON"},
      {"too big", R"({"type":"x","payload":")" + std::string(40000, 'a') + R"("})",
       base::kCloseMessageTooBig, nullptr},
  };
  StartRun();
  // Each bad frame costs one connection, so after the first case this is 2 and the close looked up
  // is that of connection 1.
  int connections = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud_->WaitForDevice("dev-1", 20s));
    // The till may hang up on a frame over its limit before all of it is
    // written; what counts is how it closed.
    base::Status sent = cloud_->SendToDevice("dev-1", c.frame);
    if (c.code != base::kCloseMessageTooBig) {
      ASSERT_THAT(sent, IsOk());
    }
    ++connections;
    // The loop dials again after the bad frame.
    for (int i = 0; i < 2000 && cloud_->DeviceConnections("dev-1") < connections; ++i) {
      // A new connection on the server does not itself signal cv_, so this is a polling step: 2000
      // rounds of 10 ms give about 20 s at most.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 10ms);
    }
    ASSERT_EQ(cloud_->DeviceConnections("dev-1"), connections);
    auto closed = cloud_->DeviceClose("dev-1", connections - 1, 20s);
    ASSERT_TRUE(closed.has_value());
    if (c.code == base::kCloseMessageTooBig) {
      // The till drops the socket after its close with the rest of the
      // frame unread, so the server may see only the reset; the till's own
      // account of the drop names the code.
      EXPECT_THAT(closed->Code, ::testing::AnyOf(c.code, base::kCloseAbnormal));
      auto logged = logs_.Named("websocket disconnected");
      // One entry for each dropped connection. The oversized frame is the last case, so
      // connections is 5 and four entries are expected.
      ASSERT_EQ(logged.size(), static_cast<size_t>(connections - 1));
      EXPECT_THAT(logged.back()["error"].get<std::string>(),
                  ::testing::HasSubstr("status = 1009 reason = \"message too big\""));
    } else {
      EXPECT_EQ(closed->Code, c.code);
    }
    if (c.reason != nullptr) {
      EXPECT_EQ(closed->Reason, c.reason);
    }
  }
  std::lock_guard lock(mu_);
  // A frame that fails to decode or exceeds the read limit must not reach the handler.
  EXPECT_TRUE(received_.empty());
}

TEST_F(WSClientTest, SendsWhileConnectedAndRefusesWithoutAConnection) {
  // Run is never called on this client, so it has no connection and the send must fail at once.
  WSClientOptions opts;
  client_ = NewWSClient(cloud_->BaseURL(), auth_.get(), bus_, logs_.Logger(), "1.2.3", opts);
  EXPECT_THAT(client_->SendJobAck(base::Background(), "j-1"), ErrorIs(base::kWSNotConnected));
  client_.reset();
  StartRun();
  ASSERT_TRUE(cloud_->WaitForDevice("dev-1", 20s));
  // The connection is stored before the server can see it, so wait for the
  // state rather than the server.
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return states_.size() >= 2; }));
  }
  ASSERT_THAT(client_->SendJobStatus(base::Background(), "j-1", "printed", "", 2), IsOk());
  ASSERT_THAT(client_->SendFailoverResult(base::Background(), "j-2", "printed", "oops"), IsOk());
  ASSERT_THAT(client_->SendJobAck(base::Background(), "j-3"), IsOk());
  // The texts are compared whole, so the order of the members counts, and the empty error text is
  // still sent. Messages arrive in the order they were sent.
  EXPECT_EQ(cloud_->NextDeviceMessage("dev-1", 20s),
            R"({"type":"job.status","job_id":"j-1","status":"printed","error":"","attempts":2})");
  EXPECT_EQ(cloud_->NextDeviceMessage("dev-1", 20s),
            R"({"type":"job.failover_result","job_id":"j-2","action":"printed","error":"oops"})");
  EXPECT_EQ(cloud_->NextDeviceMessage("dev-1", 20s), R"({"type":"job.ack","job_id":"j-3"})");
}

TEST_F(WSClientTest, HeartbeatCarriesTheDiagnostics) {
  WSClientOptions opts;
  // Built by hand because StartRun keeps the default interval of 30 s, and the diagnostics hook
  // has to be set before Run starts.
  opts.HeartbeatInterval = 20ms;
  client_ = NewWSClient(cloud_->BaseURL(), auth_.get(), bus_, logs_.Logger(), "1.2.3", opts);
  client_->SetDiagnosticsFunc(
      [](const base::Context&) { return std::optional<std::string>(R"({"uptime_s":5})"); });
  run_ = base::WithCancel(base::Background());
  runner_ = base::Spawn("ws-test-run", [this] { client_->Run(run_.ctx); });
  EXPECT_EQ(cloud_->NextDeviceMessage("dev-1", 20s),
            R"({"type":"heartbeat","diagnostics":{"uptime_s":5}})");
}

TEST(WebSocketBaseURL, SchemesMapToTheirWebSocketForms) {
  EXPECT_EQ(WebSocketBaseURL("https://api.example"), "wss://api.example");
  EXPECT_EQ(WebSocketBaseURL("http://127.0.0.1:8080"), "ws://127.0.0.1:8080");
}

}  // namespace
}  // namespace viza::connect::ws_client_test

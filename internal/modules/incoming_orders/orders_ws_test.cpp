/*
 * Runs the real channel client against a fake cloud and checks its dialing, backoff, heartbeat,
 * closing and the events it publishes. Most tests start the client on its own task through
 * StartRun, which swaps the waits between attempts for a recorder that returns at once. The
 * recorded waits are shared between that task and the test under a mutex. Tests that count waits
 * cancel the run from inside the last one, so the number of attempts is exact.
 */
#include "internal/modules/incoming_orders/orders_ws.h"

#include <thread>

#include "internal/base/net/websocket.h"
#include "internal/base/task.h"
#include "internal/modules/incoming_orders/cloud_fixture_test.h"
#include "internal/testing/eventually.h"

namespace viza::incoming_orders::orders_ws_test {
namespace {

using ::testing::ElementsAre;
using ::viza::testing::Eventually;

TEST(OrdersChannelURLTest, FollowsTheAPIScheme) {
  EXPECT_EQ(OrdersChannelURL("https://api.brisko.app", "7"),
            "wss://api.brisko.app/ws/incoming-orders/7/");
  EXPECT_EQ(OrdersChannelURL("http://127.0.0.1:8080", "7"),
            "ws://127.0.0.1:8080/ws/incoming-orders/7/");
}

// StartRun builds the client and its task, and StopRun cancels and joins it. The store is "7" and
// its device token "acc-1", which is what the fake cloud expects unless a test says otherwise.
class OrdersWSTest : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    // The topics are watched before a client exists, so the first "connecting" cannot be missed.
    events_->Watch(*bus_, kTopicWSStateChanged);
    events_->Watch(*bus_, kTopicOrderReceived);
    events_->Watch(*bus_, kTopicOrderActedOn);
    events_->Watch(*bus_, kTopicOrderExpired);
    events_->Watch(*bus_, kTopicOrderProgress);
    orders_->ExpectChannelToken("acc-1");
  }
  void TearDown() override {
    // The task uses the bus, the auth store and the fake cloud, so it has to be joined before the
    // base fixture takes them down.
    StopRun();
    CloudFixture::TearDown();
  }

  // Runs the channel with recorded waits; onWait runs with each wait's
  // number (from 1) before it returns.
  void StartRun(std::function<void(int)> onWait = nullptr, std::chrono::nanoseconds heartbeat = 30s,
                std::chrono::milliseconds dialTimeout = 30s) {
    // The backoff bounds keep their defaults, 1 s and 300 s, which the expected waits below rely
    // on.
    OrdersWSOptions opts;
    opts.DialTimeout = dialTimeout;
    opts.Clock = &clock_;
    opts.HeartbeatInterval = heartbeat;
    // Nothing really sleeps here, so a backoff of several minutes costs the test no time.
    opts.Sleep = [this, onWait](const base::Context& ctx, std::chrono::nanoseconds d) {
      int n;
      {
        std::lock_guard lock(mu_);
        waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        n = static_cast<int>(waits_.size());
        cv_.notify_all();
      }
      // Called after the lock is released, so the callback may itself read the recorded waits.
      if (onWait) onWait(n);
      // Reads the context after onWait, so a cancel made there ends the run with this wait as the
      // last.
      return !ctx.Done();
    };
    client_ws_ = std::make_unique<ordersWSClient>(auth_.get(), cloud_->BaseURL(), bus_,
                                                  logs_.Logger(), "1.2.3", opts);
    // Set before the task starts, because the task reads run_.ctx.
    run_ = base::WithCancel(base::Background());
    runner_ = base::Spawn("io-ws-test", [this] { client_ws_->Run(run_.ctx); });
  }
  // May be called again or without a run: most tests stop the run themselves, and TearDown then
  // does so once more.
  void StopRun() {
    if (run_.cancel) run_.cancel();
    if (runner_.joinable()) runner_.join();
  }
  bool WaitForWaits(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is checked before blocking, so waits recorded earlier count; the 20 s only
    // bound a run that got stuck.
    return cv_.wait_for(lock, 20s, [&] { return waits_.size() >= n; });
  }
  std::vector<std::chrono::seconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (const auto& s : events_->Of(kTopicWSStateChanged)) out.push_back(s.State);
    return out;
  }

  // The session measures how long a connection lasted on this clock, so a test can age a
  // connection without waiting.
  base::FakeClock clock_{base::Now()};
  std::unique_ptr<ordersWSClient> client_ws_;
  base::CancelContext run_;
  std::jthread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::seconds> waits_;
};

TEST_F(OrdersWSTest, RefusedDialsBackOffDoublingToFiveMinutes) {
  orders_->RefuseChannel(503);
  StartRun([this](int n) {
    if (n == 11) run_.cancel();
  });
  ASSERT_TRUE(WaitForWaits(11));
  StopRun();
  // Nine waits double from 1 s to 256 s; the next would be 512 s and is held at the 300 s maximum,
  // as is the eleventh.
  EXPECT_THAT(Waits(), ElementsAre(1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s));
  auto warned = logs_.Named("incoming orders websocket disconnected");
  ASSERT_GE(warned.size(), 3u);
  EXPECT_EQ(warned[0]["reconnect_in"], "1s");
  EXPECT_EQ(warned[2]["reconnect_in"], "4s");
  EXPECT_THAT(warned[0]["error"].get<std::string>(), ::testing::StartsWith("dial: "));
  // Every attempt passes "connecting" and ends "disconnected".
  ASSERT_TRUE(events_->WaitFor(kTopicWSStateChanged, 4));
  auto states = States();
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states[0], "connecting");
  EXPECT_EQ(states[1], "disconnected");
  EXPECT_EQ(states[2], "connecting");
}

// Without an injected wait the session waits on its context; a wait that
// ran its full time must lead to a new dial, not to the end of Run.
TEST_F(OrdersWSTest, TheDefaultWaitDialsAgainAfterADrop) {
  // Built by hand because StartRun would inject a wait. The 1 ms bounds keep the real waits short.
  OrdersWSOptions opts;
  opts.MinBackoff = 1ms;
  opts.MaxBackoff = 1ms;
  client_ws_ = std::make_unique<ordersWSClient>(auth_.get(), cloud_->BaseURL(), bus_,
                                                logs_.Logger(), "1.2.3", opts);
  run_ = base::WithCancel(base::Background());
  runner_ = base::Spawn("io-ws-test", [this] { client_ws_->Run(run_.ctx); });
  // Connections 2 and 3 can only come about if the wait after a drop led to a new dial.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(orders_->WaitForConnections("7", i, 10s)) << "connection " << i;
    orders_->CloseChannel("7", base::kCloseGoingAway, "restart");
  }
  StopRun();
}

TEST_F(OrdersWSTest, AHungDialGivesUpAndTriesAgain) {
  // Each dial is held for 10 s but given up after 200 ms, so both attempts end by the timeout and
  // not by an answer.
  orders_->HoldChannelDials(10s);
  StartRun(
      [this](int n) {
        if (n == 2) run_.cancel();
      },
      30s, 200ms);
  ASSERT_TRUE(WaitForWaits(2));
  StopRun();
  // A dial that timed out counts as a failed attempt, so the second wait doubles.
  EXPECT_THAT(Waits(), ElementsAre(1s, 2s));
  auto warned = logs_.Named("incoming orders websocket disconnected");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_THAT(warned[0]["error"].get<std::string>(), ::testing::StartsWith("dial: "));
}

TEST_F(OrdersWSTest, ChannelNeedsTheDeviceTokenAndTheVersion) {
  // The cloud now expects a different token, so the upgrade is refused, but the request is still
  // recorded with its headers.
  orders_->ExpectChannelToken("another-token");
  StartRun([this](int n) {
    if (n == 1) run_.cancel();
  });
  ASSERT_TRUE(WaitForWaits(1));
  StopRun();
  EXPECT_EQ(orders_->ChannelConnections("7"), 0);
  auto ups = cloud_->RequestsTo("GET", "/ws/incoming-orders/7/");
  // Exactly one request, because the run is cancelled in the wait after the first refusal.
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].Header.Get("Authorization"), "VizaBearer acc-1");
  EXPECT_EQ(ups[0].Header.Get("X-App-Version"), "1.2.3");
}

TEST_F(OrdersWSTest, PushedMessagesBecomeEvents) {
  StartRun();
  ASSERT_TRUE(orders_->WaitForChannel("7", 10s));
  ASSERT_TRUE(events_->WaitFor(kTopicWSStateChanged, 2));
  EXPECT_THAT(States(), ElementsAre("connecting", "connected"));
  EXPECT_EQ(client_ws_->State(), "connected");

  const std::string entry = EntryJSON("e1", "2026-03-01T10:00:00Z");
  // Eight messages: a pong, a whole new order, two new orders with no usable entry, a type in the
  // wrong case, and one each of acted on, expired and progress.
  for (
      const std::string& m : {
          std::string(R"({"type":"pong"})"),
          R"({"type":"new_order","entry":)" + entry + "}",
          std::string(R"({"type":"new_order"})"),
          std::string(R"({"type":"new_order","entry":{"id":7,"customer_name":"Ada Obi"}})"),
          std::string(R"({"type":"New_Order","entry":{}})"),
          std::string(
              R"({"type":"order_acted_on","entry_id":"e1","new_status":"accepted","acted_on_by":"Bola"})"),
          std::string(R"({"type":"order_expired","entry_id":"e2"})"),
          std::string(
              R"({"type":"order_progress","entry_id":"e3","order_status":"ready","acted_on_by":"Chi"})"),
      }) {
    ASSERT_THAT(orders_->Push("7", m), IsOk());
  }
  // The progress message is pushed last, so its event shows that the client has worked through the
  // list.
  ASSERT_TRUE(events_->WaitFor(kTopicOrderProgress, 1));

  auto received = events_->Of(kTopicOrderReceived);
  // The missing entry and the one with a numeric id still announce an order, each with a null
  // entry; "New_Order" announces none.
  ASSERT_EQ(received.size(), 3u);
  ASSERT_NE(received[0].Entry, nullptr);
  EXPECT_EQ(received[0].Entry->ID, "e1");
  EXPECT_EQ(received[0].Entry->CustomerName, "Ada Obi");
  EXPECT_EQ(received[1].Entry, nullptr);
  EXPECT_EQ(received[2].Entry, nullptr);
  auto acted = events_->Of(kTopicOrderActedOn);
  ASSERT_EQ(acted.size(), 1u);
  EXPECT_EQ(acted[0].EntryID, "e1");
  EXPECT_EQ(acted[0].NewStatus, "accepted");
  EXPECT_EQ(acted[0].ActedOnBy, "Bola");
  ASSERT_EQ(events_->Of(kTopicOrderExpired).size(), 1u);
  EXPECT_EQ(events_->Of(kTopicOrderExpired)[0].EntryID, "e2");
  auto progress = events_->Of(kTopicOrderProgress);
  EXPECT_EQ(progress[0].OrderStatus, "ready");
  EXPECT_EQ(progress[0].ActedOnBy, "Chi");

  auto unknown = logs_.Named("unknown incoming orders ws message type");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0]["type"], "New_Order");
  auto unread = logs_.Named("failed to parse new_order entry; falling back to a refresh");
  ASSERT_EQ(unread.size(), 2u);
  // The customer's name and phone never reach the log.
  for (const auto& r : unread) {
    EXPECT_EQ(r.dump().find("Ada Obi"), std::string::npos);
    EXPECT_FALSE(r.contains("raw"));
  }
  // Each message is logged before its type is looked at, so the pong and the unknown type count
  // too.
  EXPECT_EQ(logs_.Named("incoming orders ws message").size(), 8u);
  // Still the first connection: neither the unusable entries nor the unknown type made the client
  // hang up.
  EXPECT_EQ(orders_->ChannelConnections("7"), 1);
}

TEST_F(OrdersWSTest, BadMessagesCloseTheConnectionAndItComesBack) {
  struct Case {
    const char* name;
    std::string message;
    int code;
  };
  // 40,000 bytes exceed the read limit of 32,768, so the first case fails on size although it is
  // valid JSON; the second is short and fails on decoding.
  const Case cases[] = {
      {"40,000 bytes", R"({"type":"pong","pad":")" + std::string(40000, 'x') + R"("})", 1009},
      {"not JSON", "this is not json", 1007},
  };
  StartRun();
  int connections = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(orders_->WaitForConnections("7", connections, 10s));
    // The till may hang up on a frame over its limit before all of it is
    // written; what counts is how it closed.
    base::Status pushed = orders_->Push("7", c.message);
    if (c.code != base::kCloseMessageTooBig) {
      ASSERT_THAT(pushed, IsOk());
    }
    // From here connections is the number of the replacement, and connections - 1 both the one
    // just closed and the count of drops so far. After the first case that is connection 2 open,
    // connection 1 closed and one warning.
    ++connections;
    ASSERT_TRUE(orders_->WaitForConnections("7", connections, 10s));
    auto closed = orders_->ChannelClose("7", connections - 1, 5s);
    ASSERT_TRUE(closed.has_value());
    if (c.code == base::kCloseMessageTooBig) {
      // The till drops the socket after its close with the rest of the
      // message unread, so the server may see only the reset; the till's
      // own account of the drop names the code.
      EXPECT_THAT(closed->Code, ::testing::AnyOf(c.code, base::kCloseAbnormal));
      auto warned = logs_.Named("incoming orders websocket disconnected");
      ASSERT_EQ(warned.size(), static_cast<size_t>(connections - 1));
      EXPECT_THAT(warned.back()["error"].get<std::string>(),
                  ::testing::HasSubstr("status = 1009 reason = \"message too big\""));
    } else {
      EXPECT_EQ(closed->Code, c.code);
    }
  }
  auto warned = logs_.Named("incoming orders websocket disconnected");
  ASSERT_EQ(warned.size(), 2u);
  // The prefix tells a drop on an open connection from a failed attempt, which starts with "dial:
  // ".
  EXPECT_THAT(warned[0]["error"].get<std::string>(), ::testing::StartsWith("read: "));
}

TEST_F(OrdersWSTest, LongLivedConnectionResetsTheBackoff) {
  StartRun([this](int n) {
    if (n == 4) run_.cancel();
  });
  // Two quick drops, then one after 90 s, then a last quick one.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(orders_->WaitForConnections("7", i, 10s));
    // The clock moves while the third connection is open, so the session sees it as having lasted
    // 90 s when it drops.
    if (i == 3) clock_.Advance(90s);
    orders_->CloseChannel("7", base::kCloseGoingAway, "restart");
    // Waiting for the recorded wait shows that the session has dealt with this drop before the
    // next round can move the clock.
    ASSERT_TRUE(WaitForWaits(static_cast<size_t>(i)));
  }
  StopRun();
  // The third wait would have been 4 s; the long connection before it brings the backoff back to 1
  // s, and the next quick drop doubles from there.
  EXPECT_THAT(Waits(), ElementsAre(1s, 2s, 1s, 2s));
  auto warned = logs_.Named("incoming orders websocket disconnected");
  ASSERT_EQ(warned.size(), 4u);
  EXPECT_EQ(warned[2]["reconnect_in"], "1s");
}

TEST_F(OrdersWSTest, PingsOnTheHeartbeatAndClosesWithShutdown) {
  StartRun(nullptr, 50ms);
  ASSERT_TRUE(orders_->WaitForChannel("7", 10s));
  // Two pings show that the heartbeat repeats rather than firing once on connecting.
  Eventually([&] { return orders_->ChannelMessages("7").size() >= 2; });
  auto sent = orders_->ChannelMessages("7");
  ASSERT_GE(sent.size(), 2u);
  for (const auto& m : sent) EXPECT_EQ(m, R"({"type":"ping"})");
  // Cancelling the run closes the open connection with a normal close, whose code and reason the
  // server sees.
  StopRun();
  auto closed = orders_->LastChannelClose("7", 5s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->Code, 1000);
  EXPECT_EQ(closed->Reason, "shutdown");
}

TEST_F(OrdersWSTest, UnpairedTillNeverDials) {
  // Without credentials dial fails before it builds a request, so the cloud sees nothing. The
  // session still goes on waiting and trying.
  ASSERT_THAT(auth_->Clear(base::Background()), IsOk());
  StartRun([this](int n) {
    if (n == 2) run_.cancel();
  });
  ASSERT_TRUE(WaitForWaits(2));
  StopRun();
  EXPECT_TRUE(cloud_->RequestsTo("GET", "/ws/incoming-orders/7/").empty());
  auto warned = logs_.Named("incoming orders websocket disconnected");
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned[0]["error"], "load credentials: device is not paired");
}

}  // namespace
}  // namespace viza::incoming_orders::orders_ws_test

#include "internal/base/net/ws_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/net/websocket.h"
#include "internal/base/net/websocket_client.h"
#include "internal/testing/eventually.h"

namespace viza::base::ws_session_test {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// What a stalling server saw of one connection.
struct Seen {
  std::size_t firstMessage = 0;
  std::string readError;
  int closeCode = 0;
  std::string closeReason;
};

// Accepts one WebSocket connection with a tiny receive window, then reads
// nothing until released, so a large client write stays in flight. Once
// released it reads one message and then until the client's close.
class StallingServer {
 public:
  StallingServer() {
    acceptor_.open(tcp::v4());
    // Inherited by the accepted socket: keeps the client's send queue full.
    acceptor_.set_option(net::socket_base::receive_buffer_size(4096));
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }
  ~StallingServer() {
    Release();
    thread_.join();
  }

  int Port() const { return port_; }
  // Blocks until the client's first bytes after the handshake have arrived.
  bool WaitForData() { return data_.get_future().wait_for(10s) == std::future_status::ready; }
  void Release() {
    std::call_once(released_, [this] { release_.count_down(); });
  }
  Seen Outcome() { return seen_.get_future().get(); }

 private:
  void Serve() {
    Seen seen;
    boost::system::error_code ec;
    tcp::socket sock(io_);
    acceptor_.accept(sock, ec);
    if (ec) {
      data_.set_value();
      seen.readError = "accept: " + ec.message();
      seen_.set_value(seen);
      return;
    }
    websocket::stream<tcp::socket> ws(std::move(sock));
    ws.read_message_max(64 << 20);
    ws.accept(ec);
    pollfd p{ws.next_layer().native_handle(), POLLIN, 0};
    if (!ec) ::poll(&p, 1, 10000);
    data_.set_value();
    release_.wait();
    boost::beast::flat_buffer buf;
    if (!ec) ws.read(buf, ec);
    if (!ec) {
      seen.firstMessage = buf.size();
      buf.consume(buf.size());
      ws.read(buf, ec);  // answers the client's close
    }
    seen.readError = ec.message();
    seen.closeCode = static_cast<int>(ws.reason().code);
    seen.closeReason = std::string(ws.reason().reason.c_str());
    seen_.set_value(seen);
  }

  net::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  int port_ = 0;
  std::promise<void> data_;
  std::latch release_{1};
  std::once_flag released_;
  std::promise<Seen> seen_;
};

// A heartbeat being written when the session ends: the write completes and
// the close frame follows it, instead of the socket being dropped under the
// write. The server holds the write until the session has been cancelled.
TEST(WSSessionTest, AHeartbeatInFlightAtTheEndIsFollowedByTheCloseFrame) {
  StallingServer server;
  const std::string big(8 << 20, 'h');  // far past what the socket queues hold
  std::mutex mu;
  std::shared_ptr<WebSocketConn> dialled;
  auto closeAsked = [&] {
    std::lock_guard lk(mu);
    return dialled && dialled->Closed();
  };
  std::atomic<int> beats{0};
  WSSessionHooks hooks;
  hooks.Dial = [&](const Context& ctx) -> Result<std::shared_ptr<WebSocketConn>> {
    auto c = Dial(ctx, "ws://127.0.0.1:" + std::to_string(server.Port()) + "/", {});
    std::lock_guard lk(mu);
    if (c.ok()) dialled = c.value();
    return c;
  };
  hooks.Heartbeat = [&](const Context&) { return beats++ == 0 ? big : std::string(); };
  WSSessionOptions opts;
  opts.HeartbeatInterval = 1ms;
  // The order on the wire is what counts here, not the stop's bound, which
  // a loaded machine could pass before the server has read the write.
  opts.StopCloseTimeout = viza::testing::kEventuallyBound;
  WSSession session(hooks, Logger(), opts);

  CancelContext run = WithCancel(Background());
  std::jthread runner([&] { session.Run(run.ctx); });
  ASSERT_TRUE(server.WaitForData());
  run.cancel();
  // Run has asked for the close (queued behind the write) before the server
  // reads on; without the fix the write has been abandoned by then.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !closeAsked() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  server.Release();
  runner.join();
  Seen seen = server.Outcome();
  EXPECT_EQ(seen.firstMessage, big.size()) << seen.readError;
  EXPECT_EQ(seen.closeCode, kCloseNormal) << seen.readError;
  EXPECT_EQ(seen.closeReason, "shutdown");
}

// A stop while the peer has stopped answering (a hung network): Run drops
// the socket after the short close bound instead of waiting out the close
// handshake's timeout, whether or not a heartbeat write is stuck in flight.
TEST(WSSessionTest, AStopWithThePeerHungReturnsWithoutItsAnswer) {
  struct Case {
    const char* name;
    std::size_t heartbeat;  // bytes of the one heartbeat; 0 sends none
  };
  for (const Case& c : {Case{"idle", 0}, Case{"heartbeat in flight", 8 << 20}}) {
    SCOPED_TRACE(c.name);
    StallingServer server;
    WSSessionHooks hooks;
    hooks.Dial = [&](const Context& ctx) {
      // Far longer than the test waits: only the stop's bound can end it.
      DialOptions dial{.Conn = {.HandshakeTimeout = std::chrono::minutes(10)}};
      return Dial(ctx, "ws://127.0.0.1:" + std::to_string(server.Port()) + "/", {}, dial);
    };
    std::atomic<int> beats{0};
    hooks.Heartbeat = [&](const Context&) {
      return c.heartbeat > 0 && beats++ == 0 ? std::string(c.heartbeat, 'h') : std::string();
    };
    Signal connected;
    hooks.OnState = [&](std::string_view st) {
      if (st == kWSStateConnected) connected.Raise();
    };
    WSSessionOptions opts;
    opts.HeartbeatInterval = 1ms;
    WSSession session(hooks, Logger(), opts);

    CancelContext run = WithCancel(Background());
    Signal returned;
    std::jthread runner([&] {
      session.Run(run.ctx);
      returned.Raise();
    });
    // On any way out: the run is ended and a run still waiting let go, so the
    // runner can be joined.
    struct End {
      CancelContext& run;
      StallingServer& server;
      ~End() {
        run.cancel();
        server.Release();
      }
    } end{run, server};
    ASSERT_TRUE(connected.WaitFor(viza::testing::kEventuallyBound));
    if (c.heartbeat > 0) {
      ASSERT_TRUE(server.WaitForData());
    }
    run.cancel();
    EXPECT_TRUE(returned.WaitFor(viza::testing::kEventuallyBound));
  }
}

// A heartbeat that cannot be written ends the connection by itself, though
// the reader is still waiting, and the session dials again. The write fails
// because a close was asked for on the connection; the server holds back its
// answer, so the reader goes on waiting.
TEST(WSSessionTest, AFailedHeartbeatWriteEndsTheConnectionAndDialsAgain) {
  StallingServer server;
  std::mutex mu;
  std::shared_ptr<WebSocketConn> first;
  std::vector<std::string> ended;
  int dials = 0;
  Signal redialled;
  WSSessionHooks hooks;
  hooks.Dial = [&](const Context& ctx) -> Result<std::shared_ptr<WebSocketConn>> {
    std::lock_guard lk(mu);
    if (dials++ > 0) {
      redialled.Raise();
      return Error("no second connection");
    }
    auto c = Dial(ctx, "ws://127.0.0.1:" + std::to_string(server.Port()) + "/", {});
    if (c.ok()) first = c.value();
    return c;
  };
  hooks.Heartbeat = [](const Context&) { return std::string("beat"); };
  hooks.OnDisconnect = [&](const Error& err, std::chrono::nanoseconds) {
    std::lock_guard lk(mu);
    ended.push_back(err.Message());
  };
  WSSessionOptions opts;
  opts.HeartbeatInterval = 5ms;
  // The first wait is passed at once; the second ends the run.
  opts.Sleep = [&](const Context&, std::chrono::nanoseconds) {
    std::lock_guard lk(mu);
    return ended.size() < 2;
  };
  WSSession session(hooks, Logger(), opts);

  CancelContext run = WithCancel(Background());
  std::jthread runner([&] { session.Run(run.ctx); });
  // An early return ends the run before the runner is joined.
  struct Stop {
    CancelContext& run;
    ~Stop() { run.cancel(); }
  } stop{run};
  ASSERT_TRUE(server.WaitForData());
  std::shared_ptr<WebSocketConn> conn;
  {
    std::lock_guard lk(mu);
    conn = first;
  }
  ASSERT_NE(conn, nullptr);
  // Only what the close does to the writes matters here: the server stops
  // after a heartbeat or two, and Close then ends with the socket.
  std::jthread closer([conn] { (void)conn->Close(kCloseNormal, "test"); });

  EXPECT_TRUE(redialled.WaitFor(viza::testing::kEventuallyBound));
  runner.join();
  server.Release();
  closer.join();
  std::lock_guard lk(mu);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_THAT(ended[0], ::testing::StartsWith("heartbeat write: "));
  EXPECT_EQ(ended[1], "no second connection");
  EXPECT_EQ(dials, 2);
}

}  // namespace
}  // namespace viza::base::ws_session_test

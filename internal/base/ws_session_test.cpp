#include "internal/base/ws_session.h"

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
#include "internal/base/websocket.h"
#include "internal/base/websocket_client.h"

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

}  // namespace
}  // namespace viza::base::ws_session_test

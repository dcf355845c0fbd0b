// Private to the .cpp files of base that wrap Boost.Beast (http_server,
// websocket, websocket_client): shared plumbing that needs Boost types. Never
// include it from a public header or from outside internal/base.
//
// Thread-safety: IoRunner's Start and Finish are called by its owner from one
// thread; the waits helpers may be used from any thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net/http_internal.h"
#include "internal/base/net/http_server.h"
#include "internal/base/net/websocket.h"
#include "internal/base/waitable.h"

namespace viza::base {

namespace internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// An io_context with its threads. Finish lets the threads drain the
// remaining work and joins them; it must not run on one of them. An
// io_context run by one thread alone is made with concurrency hint 1, which
// spares Asio some of its wake-ups between threads.
class IoRunner {
 public:
  IoRunner() : guard_(net::make_work_guard(io_)) {}
  explicit IoRunner(int concurrencyHint)
      : io_(concurrencyHint), guard_(net::make_work_guard(io_)) {}
  ~IoRunner() { Finish(); }
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  net::io_context& io() { return io_; }
  void Start(int threads, const std::string& name);
  // Lets the threads end once their work runs out, without waiting; Finish
  // then joins them. Several runners let go first are then waited for
  // together rather than one after the other.
  void LetGo() { guard_.reset(); }
  void Finish();
  bool OnThisThread() const;

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ids_;
  std::mutex mu_;
  std::condition_variable cv_;
  int exited_ = 0;
  bool finished_ = false;
};

using BeastRequest = http::request<http::string_body>;

// Performs the server side of the WebSocket handshake on stream (the
// request already read) and calls done with the connection, on an I/O
// thread. onClosed runs once when the connection closes or fails.
void AsyncAcceptWebSocket(beast::tcp_stream stream, BeastRequest req, const WebSocketOptions& opts,
                          std::function<void()> onClosed,
                          std::function<void(Result<std::shared_ptr<WebSocketConn>>)> done);

// Closes the socket of a connection at once (server stop).
void TearDownWebSocket(WebSocketConn& conn);
// After the I/O threads are gone: fails every waiter and frees the socket.
void ReleaseWebSocket(WebSocketConn& conn);

// "text" of an error code, for error messages.
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace internal
}  // namespace viza::base

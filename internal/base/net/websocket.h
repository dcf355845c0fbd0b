// WebSocket connections for JSON text messages, on either side: accepted by
// the HTTP server (AcceptWebSocket, Router::WebSocket) or dialled
// (websocket_client.h).
//
// A connection keeps one read outstanding at all times, so pings are
// answered and a close from the peer is seen even while nobody reads; it
// reads one message ahead of ReadText. A message over the read limit closes
// the connection with 1009. Whole messages are written one at a time, so
// concurrent writers never interleave.
//
// Thread-safety: every method may be called from any thread. Concurrent
// ReadText calls each get a different message.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net/http_server.h"

namespace viza::base {

inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseUnsupportedData = 1003;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;
inline constexpr int kCloseInvalidPayload = 1007;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseMessageTooBig = 1009;
inline constexpr int kCloseInternalError = 1011;

// The typed error of a closed connection: As<CloseError>(err) gives the
// close code, the peer's when it closed, ours when we did (1009 for an
// oversized message), 1006 when the connection was lost without a close.
struct CloseError {
  int Code = kCloseAbnormal;
  std::string Reason;
  bool Remote = false;  // the peer sent the close
  std::string Error() const;
};

// The close code in err's chain, or -1 when err is no CloseError.
int CloseStatus(const Error& err);

struct WebSocketOptions {
  // A received message longer than this closes the connection with 1009.
  std::size_t ReadLimit = 32768;
  // Bound of the opening and closing handshakes.
  std::chrono::milliseconds HandshakeTimeout{10000};
  // When not zero: a ping after half of it without traffic, and the
  // connection is dropped when nothing at all arrives for the whole of it.
  std::chrono::milliseconds IdleTimeout{0};
};

class WebSocketConn {
 public:
  struct Impl;
  explicit WebSocketConn(std::shared_ptr<Impl> impl);
  // Closes the socket abruptly when Close was not called.
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // The next message (text; binary is handed over as it is). Fails with a
  // CloseError once the connection has closed, or with ctx's error when ctx
  // ends first; the connection stays usable after a ctx error.
  Result<std::string> ReadText(const Context& ctx);
  // Writes one text message. When ctx ends before it is written the
  // connection is dropped, since a half-sent frame cannot be taken back.
  base::Status WriteText(const Context& ctx, std::string_view text);
  // Sends a ping frame; pongs are consumed by the reader.
  base::Status Ping(const Context& ctx);
  // Sends a close frame and waits (within the handshake timeout) for the
  // peer's answer, then closes the socket. A second Close does nothing.
  base::Status Close(int code, std::string_view reason);
  // The same, waiting at most `within` for the writes before the close frame,
  // the frame and the answer: a peer that stopped answering costs no more.
  base::Status Close(int code, std::string_view reason, std::chrono::milliseconds within);
  // Calls fn for each message until the connection closes or ctx ends;
  // returns the error that ended it.
  Error ReadLoop(const Context& ctx, const std::function<void(std::string)>& fn);

  // Whether the connection has closed or failed.
  bool Closed() const;

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Upgrades the request to a WebSocket. Call from a handler after any checks
// (origin, authentication): on success the handler owns the connection and
// should keep running while it is used; the request's context ends when the
// connection closes. When the request is no upgrade the answer is set to
// 426 and an error returned.
Result<std::shared_ptr<WebSocketConn>> AcceptWebSocket(Request& req, Response& res,
                                                       const WebSocketOptions& opts = {});

}  // namespace viza::base

// Private to websocket.cpp and websocket_client.cpp: the Beast WebSocket
// stream types and the adoption of a handshaken stream into a
// WebSocketConn. Heavy; never include it anywhere else.
//
// Thread-safety: as WebSocketConn.
#pragma once

#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "internal/base/net/beast_internal.h"
#include "internal/base/net/websocket.h"

namespace viza::base::internal {

using PlainWS = boost::beast::websocket::stream<boost::beast::tcp_stream, false>;
using TlsWS =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>, false>;

// Timeouts and read limit for one side.
void ApplyOptions(PlainWS& ws, const WebSocketOptions& opts, bool server);
void ApplyOptions(TlsWS& ws, const WebSocketOptions& opts, bool server);

// Wraps an open stream; runner (client side) owns the I/O thread and is
// finished when the connection is destroyed. onClosed may be empty.
std::shared_ptr<WebSocketConn> AdoptWebSocket(std::unique_ptr<PlainWS> ws,
                                              std::unique_ptr<IoRunner> runner,
                                              const WebSocketOptions& opts,
                                              std::function<void()> onClosed);
std::shared_ptr<WebSocketConn> AdoptWebSocket(std::unique_ptr<TlsWS> ws,
                                              std::unique_ptr<IoRunner> runner,
                                              const WebSocketOptions& opts,
                                              std::function<void()> onClosed);

}  // namespace viza::base::internal

// Dialling WebSocket connections: ws:// and wss:// (OpenSSL, SNI, the peer's
// certificate verified against the system trust store and the host name).
// No subprotocol and no compression are requested.
//
// Thread-safety: Dial may be called from any thread; the connection is a
// WebSocketConn (websocket.h). Each dialled connection runs its own I/O
// thread, joined when the connection is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/net/http_server.h"
#include "internal/base/net/websocket.h"

namespace viza::base {

struct DialOptions {
  WebSocketOptions Conn;  // read limit, handshake and idle bounds
  // A PEM file of further trusted certificates (tests), beside the system's.
  std::string ExtraCAFile;
  // Bound of resolve, connect, TLS and upgrade together; zero leaves only
  // ctx and the handshake timeout.
  std::chrono::milliseconds DialTimeout{0};
};

// The server refused the upgrade with an HTTP status.
struct HandshakeError {
  int StatusCode = 0;
  std::string Error() const;
};

// Connects and upgrades. headers go into the upgrade request as given
// ("Authorization", "X-App-Version"). ctx bounds the dial only.
Result<std::shared_ptr<WebSocketConn>> Dial(const Context& ctx, std::string_view url,
                                            const Headers& headers, const DialOptions& opts = {});

}  // namespace viza::base

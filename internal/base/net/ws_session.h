// One long-lived WebSocket session to a server: dial, then a reader and a
// heartbeat task per connection, both joined before the connection is given
// up; on any end, a wait with doubling backoff (reset after a connection that
// lasted a minute) and a new dial, until the context ends.
//
// The caller says how to dial, what to do with each text message and what to
// send on each heartbeat; the session owns the connection, its state and the
// tasks.
//
// Ownership: the clock (when given) must outlive the session. Thread-safety:
// State and Send may be called from any thread; Run runs on one task at a
// time. The hooks are called on the session's tasks: OnText on the reader,
// Heartbeat on the heartbeat task, the rest on Run's task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"

namespace viza::base {

class WebSocketConn;

inline constexpr std::string_view kWSStateDisconnected = "disconnected";
inline constexpr std::string_view kWSStateConnecting = "connecting";
inline constexpr std::string_view kWSStateConnected = "connected";

inline constexpr Sentinel kWSNotConnected{"not connected"};

struct WSSessionOptions {
  std::chrono::nanoseconds MinBackoff = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxBackoff = std::chrono::seconds(300);
  std::chrono::nanoseconds HeartbeatInterval = std::chrono::seconds(30);
  // Measures how long an attempt lasted; the system clock when null.
  const base::Clock* Clock = nullptr;
  // Waits between attempts; false when ctx ended. Waits on ctx when empty.
  std::function<bool(const Context&, std::chrono::nanoseconds)> Sleep;
  // Names of the two tasks of a connection.
  std::string ReaderName = "ws.reader";
  std::string HeartbeatName = "ws.heartbeat";
  // The close reason sent when OnText refuses a message.
  std::string InvalidPayloadReason = "invalid payload";
  // How long the close after a stop (Run's context ended) waits for a write
  // in flight, the close frame and the peer's answer before it drops the
  // socket: a hung network must not hold up the stop.
  std::chrono::milliseconds StopCloseTimeout = std::chrono::seconds(1);
};

struct WSSessionHooks {
  // Dials one connection.
  std::function<Result<std::shared_ptr<WebSocketConn>>(const Context&)> Dial;
  // One received text message; an error closes the connection as an invalid
  // payload and ends it.
  std::function<Status(const Context&, std::string_view)> OnText;
  // The text sent on each heartbeat tick.
  std::function<std::string(const Context&)> Heartbeat;
  // Every change of state (kWSState*).
  std::function<void(std::string_view)> OnState;
  // A connection or an attempt ended, and the session waits this long.
  std::function<void(const Error&, std::chrono::nanoseconds)> OnDisconnect;
  // A task of the connection panicked; the connection then ends.
  std::function<void(const Context&, std::string_view task, const Panic&)> OnPanic;
};

class WSSession {
 public:
  WSSession(WSSessionHooks hooks, Logger logger, WSSessionOptions options = {});
  ~WSSession();
  WSSession(const WSSession&) = delete;
  WSSession& operator=(const WSSession&) = delete;

  // Connects and reconnects until ctx ends.
  void Run(const Context& ctx);
  std::string State() const;

  // Writes one text message on the open connection; kWSNotConnected without
  // one. Nothing is kept for a later connection.
  Status Send(const Context& ctx, std::string_view text);

 private:
  Error connectAndRun(const Context& ctx);
  Error readLoop(const Context& ctx, WebSocketConn& conn);
  Error heartbeatLoop(const Context& ctx, WebSocketConn& conn);
  void setState(std::string_view state);

  const WSSessionHooks hooks_;
  Logger logger_;
  const WSSessionOptions opts_;

  mutable std::mutex mu_;
  std::shared_ptr<WebSocketConn> conn_;
  std::string state_{kWSStateDisconnected};
};

}  // namespace viza::base

// One realtime channel to the cloud: a WebSocket dialled again and again
// with capped exponential backoff, a reader task handing every text message
// to one handler in arrival order, and a heartbeat task writing a message on
// a ticker. The channel supplies the dial, the messages and what it reports
// (hooks below); the session owns the loop, the tasks, their join and the
// state "disconnected" / "connecting" / "connected".
//
// One connection: dial; store the connection and set "connected"; start the
// reader and the heartbeat under a sub-context; the first of them to end
// ends the connection: the sub-context is cancelled, the stored connection
// cleared, the connection closed with 1000 "shutdown", both tasks joined.
// A handler therefore never runs after Run has returned.
//
// Backoff: waits of MinBackoff doubling up to MaxBackoff; an attempt that
// lasted a minute or more (dial included) makes the next wait MinBackoff.
//
// Ownership: the hooks' captures and the clock must outlive Run.
// Thread-safety: State and Conn may be called from any thread; Run runs on
// one task at a time. Hooks run on Run's task (Dial, Connected,
// Disconnected, StateChanged) or on the connection's tasks (Message on the
// reader, Heartbeat on the heartbeat, Panicked on either).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"

namespace viza::base {

class WebSocketConn;

inline constexpr std::string_view kSessionDisconnected = "disconnected";
inline constexpr std::string_view kSessionConnecting = "connecting";
inline constexpr std::string_view kSessionConnected = "connected";

// The two tasks of a connection, as named to Panicked.
enum class SessionTask { kReader, kHeartbeat };

// What one successful dial gives the session.
struct SessionDial {
  std::shared_ptr<WebSocketConn> Conn;
  // Runs once the connection is stored and the state is "connected".
  std::function<void()> Connected;
};

struct WebSocketSessionHooks {
  // Loads what the attempt needs and dials; an error ends the attempt with
  // that error as it stands. Required.
  std::function<Result<SessionDial>(const Context&)> Dial;
  // One received message, on the reader. An error closes the connection with
  // 1007 and InvalidPayloadReason and ends the reader with "read: %w".
  // Required.
  std::function<Status(const Context&, std::string_view text)> Message;
  // The text written on each heartbeat tick. Required.
  std::function<std::string(const Context&)> Heartbeat;
  // A state that differs from the one before, after the lock is released.
  std::function<void(std::string_view state)> StateChanged;
  // An attempt ended while the loop's context still runs: its error, the
  // backoff current when it ended, and the wait that now follows (MinBackoff
  // after a long attempt). Called before the state becomes "disconnected".
  std::function<void(const Error& err, std::chrono::nanoseconds current,
                     std::chrono::nanoseconds wait)>
      Disconnected;
  // What escaped a task, with the connection's context; gives the task's
  // ending error. When unset the error is "<task name> panic: <value>".
  std::function<Error(const Context&, SessionTask task, const Panic& panic)> Panicked;
};

struct WebSocketSessionOptions {
  std::chrono::nanoseconds MinBackoff = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxBackoff = std::chrono::seconds(300);
  // The first heartbeat goes one interval after the connection opens.
  std::chrono::nanoseconds HeartbeatInterval = std::chrono::seconds(30);
  // Measures how long an attempt lasted; the system clock when null.
  const ::viza::base::Clock* Clock = nullptr;
  // Waits between attempts; false when ctx ended. Waits on ctx when empty.
  std::function<bool(const Context&, std::chrono::nanoseconds)> Sleep;
  // Thread names of a connection's two tasks.
  std::string ReaderTask = "ws.reader";
  std::string HeartbeatTask = "ws.heartbeat";
  // The reason of the 1007 close when Message refuses a message.
  std::string InvalidPayloadReason = "invalid JSON";
};

class WebSocketSession {
 public:
  WebSocketSession(WebSocketSessionHooks hooks, Logger logger, WebSocketSessionOptions options);
  ~WebSocketSession();
  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;

  // Connects and reconnects until ctx ends; returns then, without a further
  // state change.
  void Run(const Context& ctx);

  std::string State() const;
  // The open connection; null between connections.
  std::shared_ptr<WebSocketConn> Conn() const;

 private:
  Error connectAndRun(const Context& ctx);
  Error readLoop(const Context& ctx, WebSocketConn& conn);
  Error heartbeatLoop(const Context& ctx, WebSocketConn& conn);
  void setState(std::string_view state);

  const WebSocketSessionHooks hooks_;
  Logger logger_;
  const WebSocketSessionOptions opts_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<WebSocketConn> conn_;
  std::string state_{kSessionDisconnected};
};

}  // namespace viza::base

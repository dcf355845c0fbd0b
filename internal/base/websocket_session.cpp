/*
 * Keeps a WebSocket connection going until its context ends: dial, run a reader and a heartbeat
 * side by side, tear both down when either stops, wait, and dial again. Run owns the retry loop
 * and the delays, and connectAndRun handles one connection and returns why it ended. The state and
 * the current connection are shared with other threads under mu_, and hooks tell the owner about
 * changes.
 */
#include "internal/base/websocket_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/websocket.h"

namespace viza::base {

namespace {

// Measured from the start of the attempt, so the time spent dialing counts too.
constexpr std::chrono::seconds kResetBackoffAfter{60};

}  // namespace

WebSocketSession::WebSocketSession(WebSocketSessionHooks hooks, Logger logger,
                                   WebSocketSessionOptions options)
    : hooks_(std::move(hooks)), logger_(std::move(logger)), opts_(std::move(options)) {}

WebSocketSession::~WebSocketSession() = default;

std::string WebSocketSession::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

// The caller's copy keeps the connection object alive even after the session lets go of it. Null
// when there is no current connection.
std::shared_ptr<WebSocketConn> WebSocketSession::Conn() const {
  std::shared_lock lock(mu_);
  return conn_;
}

void WebSocketSession::setState(std::string_view state) {
  {
    std::unique_lock lock(mu_);
    if (state_ == state) return;
    state_ = std::string(state);
  }
  // Called after the lock is released, so the hook may call State or Conn without deadlock.
  // Setting the same state again returns earlier and is not reported.
  if (hooks_.StateChanged) hooks_.StateChanged(state);
}

void WebSocketSession::Run(const Context& ctx) {
  const Clock& clock = opts_.Clock != nullptr ? *opts_.Clock : DefaultClock();
  auto backoff = opts_.MinBackoff;
  while (!ctx.Done()) {
    setState(kSessionConnecting);
    const Time began = clock.Now();
    Error err = connectAndRun(ctx);
    // Once the context has ended there is no Disconnected call and no wait.
    if (ctx.Done()) return;
    const auto current = backoff;
    if (clock.Now() - began >= kResetBackoffAfter) backoff = opts_.MinBackoff;
    // The hook gets the delay from before a possible reset, and then the one about to be waited.
    if (hooks_.Disconnected) hooks_.Disconnected(err, current, backoff);
    setState(kSessionDisconnected);
    const bool waited = opts_.Sleep ? opts_.Sleep(ctx, backoff) : ctx.WaitFor(backoff);
    if (!waited || ctx.Done()) return;
    // With limits of 1s and 30s, say, quick failures wait 1, 2, 4, 8, 16 and then 30s.
    backoff = std::min(backoff * 2, opts_.MaxBackoff);
  }
}

Error WebSocketSession::connectAndRun(const Context& ctx) {
  Result<SessionDial> dialed = hooks_.Dial(ctx);
  if (!dialed.ok()) return dialed.error();
  std::shared_ptr<WebSocketConn> conn = std::move(dialed->Conn);
  if (!conn) return Error("dial gave no connection");
  {
    std::unique_lock lock(mu_);
    // Stored before the state changes, so a StateChanged hook that sees the connected state can
    // already get it from Conn.
    conn_ = conn;
  }
  setState(kSessionConnected);
  if (dialed->Connected) dialed->Connected();

  CancelContext subCtx = WithCancel(ctx);
  const Context sub = subCtx.ctx;
  // Room for one result from each task, so the second can be sent although only the first is
  // received.
  Channel<Error> ended(2);
  auto guarded = [&](SessionTask task, const std::string& name, auto loop) {
    return [this, task, name, loop, sub, conn, &ended] {
      std::optional<Error> err;
      // A panic becomes an error, so the task still reports an end and the teardown below can
      // begin.
      if (auto panic = CatchPanic([&] { err = (this->*loop)(sub, *conn); })) {
        err = hooks_.Panicked ? hooks_.Panicked(sub, task, *panic)
                              : Error(fmt::format("{} panic: {}", name, panic->value));
      }
      ended.TrySend(err ? std::move(*err) : Error(fmt::format("{} ended", name)));
    };
  };
  // Both tasks are joined before this returns, so neither outlives the
  // connection.
  std::jthread reader = Spawn(opts_.ReaderTask, guarded(SessionTask::kReader, opts_.ReaderTask,
                                                        &WebSocketSession::readLoop));
  std::jthread beat = Spawn(
      opts_.HeartbeatTask,
      guarded(SessionTask::kHeartbeat, opts_.HeartbeatTask, &WebSocketSession::heartbeatLoop));
  // Waits on Background because the tasks themselves watch the context and report when they end.
  std::optional<Error> first = ended.Receive(Background());
  // Tells the task that is still running to stop.
  subCtx.cancel();
  {
    std::unique_lock lock(mu_);
    // Conn gives null from here on, while the local conn keeps the object alive for the close and
    // the joins.
    conn_.reset();
  }
  if (Status st = conn->Close(kCloseNormal, "shutdown"); !st.ok()) {
    logger_.Debug("websocket close", {{"error", st.error()}});
  }
  if (reader.joinable()) reader.join();
  if (beat.joinable()) beat.join();
  return first ? std::move(*first) : Error("connection ended");
}

Error WebSocketSession::readLoop(const Context& ctx, WebSocketConn& conn) {
  for (;;) {
    auto text = conn.ReadText(ctx);
    if (!text.ok()) return Wrap(text.error(), "read");
    // A message the hook refuses ends the connection with the invalid payload code, unlike a
    // failed read, which leaves closing to connectAndRun.
    if (Status st = hooks_.Message(ctx, *text); !st.ok()) {
      if (Status cl = conn.Close(kCloseInvalidPayload, opts_.InvalidPayloadReason); !cl.ok()) {
        logger_.Debug("websocket close", {{"error", cl.error()}});
      }
      return Wrap(st.error(), "read");
    }
  }
}

Error WebSocketSession::heartbeatLoop(const Context& ctx, WebSocketConn& conn) {
  std::optional<Error> failed;
  // A failed write ends the ticker at once rather than on the reader's end.
  CancelContext beat = WithCancel(ctx);
  RunTicker(beat.ctx, opts_.HeartbeatInterval, nullptr, [&] {
    if (Status st = conn.WriteText(ctx, hooks_.Heartbeat(ctx)); !st.ok()) {
      failed = Wrap(st.error(), "heartbeat write");
      beat.cancel();
    }
  });
  beat.cancel();
  if (failed) return *failed;
  // Without a failed write, the ticker normally stopped because the context ended, so that error
  // is the reason returned.
  Status err = ctx.Err();
  return err.ok() ? Error("heartbeat ended") : err.error();
}

}  // namespace viza::base

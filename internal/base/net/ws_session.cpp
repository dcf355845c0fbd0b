/*
 * Keeps one WebSocket session going until its context ends. Run dials through a hook, lets a
 * reader and a heartbeat thread work until the first of them ends, closes the connection, and
 * dials again after a growing pause. mu_ guards state_ and conn_, through which Send reaches the
 * current connection from other threads.
 */
#include "internal/base/net/ws_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/net/websocket.h"

namespace viza::base {

namespace {

constexpr std::chrono::seconds kResetBackoffAfter{60};

}  // namespace

WSSession::WSSession(WSSessionHooks hooks, Logger logger, WSSessionOptions options)
    : hooks_(std::move(hooks)), logger_(std::move(logger)), opts_(std::move(options)) {}

WSSession::~WSSession() = default;

std::string WSSession::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The hook runs after the lock is released, so it can call State. Setting the same state again
// does not call it.
void WSSession::setState(std::string_view state) {
  {
    std::lock_guard lock(mu_);
    if (state_ == state) return;
    state_ = std::string(state);
  }
  if (hooks_.OnState) hooks_.OnState(state);
}

// With bounds of 1s and 30s, repeated failures wait 1, 2, 4, 8, 16 and then 30 seconds.
void WSSession::Run(const Context& ctx) {
  const Clock& clock = opts_.Clock != nullptr ? *opts_.Clock : DefaultClock();
  auto delay = opts_.MinBackoff;
  while (!ctx.Done()) {
    setState(kWSStateConnecting);
    const Time began = clock.Now();
    Error err = connectAndRun(ctx);
    if (ctx.Done()) return;
    // Counts from before the dial, and resets before the hook so that it is told the pause that
    // really follows.
    if (clock.Now() - began >= kResetBackoffAfter) delay = opts_.MinBackoff;
    if (hooks_.OnDisconnect) hooks_.OnDisconnect(err, delay);
    setState(kWSStateDisconnected);
    const bool waited = opts_.Sleep ? opts_.Sleep(ctx, delay) : ctx.WaitFor(delay);
    if (!waited || ctx.Done()) return;
    delay = std::min(delay * 2, opts_.MaxBackoff);
  }
}

Error WSSession::connectAndRun(const Context& ctx) {
  if (!hooks_.Dial) return Error("no dialler");
  Result<std::shared_ptr<WebSocketConn>> dialed = hooks_.Dial(ctx);
  if (!dialed.ok()) return dialed.error();
  std::shared_ptr<WebSocketConn> conn = std::move(dialed).value();
  {
    std::lock_guard lock(mu_);
    // Published before the state change, so a hook told "connected" can already Send.
    conn_ = conn;
  }
  setState(kWSStateConnected);

  CancelContext subCtx = WithCancel(ctx);
  const Context sub = subCtx.ctx;
  // One slot per loop, so neither report is dropped; only the first is read.
  Channel<Error> ended(2);
  auto guarded = [&](const std::string& name, auto loop) {
    return [this, name, loop, sub, conn, &ended] {
      std::optional<Error> err;
      // A panic becomes an ordinary error, so the session redials.
      if (auto panic = CatchPanic([&] { err = (this->*loop)(sub, *conn); })) {
        if (hooks_.OnPanic) hooks_.OnPanic(sub, name, *panic);
        err = Error(fmt::format("{} panicked: {}", name, panic->value));
      }
      ended.TrySend(err ? std::move(*err) : Error(fmt::format("{} ended", name)));
    };
  };
  // Both are joined before this returns, so neither outlives the connection
  // and no message is handled after Run has returned.
  std::jthread reader = Spawn(opts_.ReaderName, guarded(opts_.ReaderName, &WSSession::readLoop));
  std::jthread beat =
      Spawn(opts_.HeartbeatName, guarded(opts_.HeartbeatName, &WSSession::heartbeatLoop));
  // Needs no ctx: its end reaches the loops through sub, and they report here.
  std::optional<Error> first = ended.Receive(Background());
  subCtx.cancel();
  {
    std::lock_guard lock(mu_);
    conn_.reset();
  }
  Status st = ctx.Done() ? conn->Close(kCloseNormal, "shutdown", opts_.StopCloseTimeout)
                         : conn->Close(kCloseNormal, "shutdown");
  if (!st.ok()) {
    logger_.Debug("websocket close", {{"error", st.error()}});
  }
  // Joined only after Close, which is what ends a heartbeat write still in progress.
  if (reader.joinable()) reader.join();
  if (beat.joinable()) beat.join();
  return first ? std::move(*first) : Error("connection ended");
}

Error WSSession::readLoop(const Context& ctx, WebSocketConn& conn) {
  for (;;) {
    auto text = conn.ReadText(ctx);
    if (!text.ok()) return Wrap(text.error(), "read");
    if (!hooks_.OnText) continue;
    if (Status st = hooks_.OnText(ctx, *text); !st.ok()) {
      // Sent here so the peer sees 1007; the later Close in connectAndRun then does nothing.
      if (Status cl = conn.Close(kCloseInvalidPayload, opts_.InvalidPayloadReason); !cl.ok()) {
        logger_.Debug("websocket close", {{"error", cl.error()}});
      }
      return Wrap(st.error(), "read");
    }
  }
}

Error WSSession::heartbeatLoop(const Context& ctx, WebSocketConn& conn) {
  std::optional<Error> failed;
  // A failed write ends the ticker, and with it the connection.
  CancelContext beat = WithCancel(ctx);
  RunTicker(beat.ctx, opts_.HeartbeatInterval, nullptr, [&] {
    std::string text = hooks_.Heartbeat ? hooks_.Heartbeat(ctx) : std::string();
    // An empty text skips this beat only.
    if (text.empty()) return;
    // Not bounded by ctx: a write abandoned when the session ends drops the
    // socket before the close frame queued behind it. The close that follows
    // the end bounds the write instead, tearing down after its timeout (the
    // short one on a stop).
    if (Status st = conn.WriteText(Background(), text); !st.ok()) {
      failed = Wrap(st.error(), "heartbeat write");
      beat.cancel();
    }
  });
  beat.cancel();
  if (failed) return *failed;
  Status err = ctx.Err();
  return err.ok() ? Error("heartbeat ended") : err.error();
}

Status WSSession::Send(const Context& ctx, std::string_view text) {
  std::shared_ptr<WebSocketConn> conn;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the connection alive while writing outside the lock.
    conn = conn_;
  }
  if (!conn) return Error(kWSNotConnected);
  return conn->WriteText(ctx, text);
}

}  // namespace viza::base

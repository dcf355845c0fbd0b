#include "internal/modules/connect/ws_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/task.h"
#include "internal/base/textform.h"
#include "internal/base/websocket_client.h"
#include "internal/modules/telemetry/telemetry.h"

namespace viza::connect {

namespace {

constexpr std::chrono::minutes kTokenRefreshWindow{5};
constexpr std::chrono::seconds kResetBackoffAfter{60};

std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (auto pos = s.find(from); pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

std::string WebSocketBaseURL(std::string_view baseURL) {
  return ReplaceFirst(ReplaceFirst(std::string(baseURL), "https://", "wss://"), "http://", "ws://");
}

WSClient::WSClient(std::string baseURL, AuthStore* authStore, std::shared_ptr<events::Bus> bus,
                   base::Logger logger, std::string appVersion, WSClientOptions options)
    : baseURL_(WebSocketBaseURL(baseURL)),
      authStore_(authStore),
      bus_(std::move(bus)),
      logger_(std::move(logger)),
      appVersion_(std::move(appVersion)),
      opts_(std::move(options)) {}

WSClient::~WSClient() = default;

std::unique_ptr<WSClient> NewWSClient(std::string baseURL, AuthStore* authStore,
                                      std::shared_ptr<events::Bus> bus, base::Logger logger,
                                      std::string appVersion, WSClientOptions options) {
  return std::make_unique<WSClient>(std::move(baseURL), authStore, std::move(bus),
                                    std::move(logger), std::move(appVersion), std::move(options));
}

void WSClient::SetMessageHandler(MessageHandler fn) {
  std::unique_lock lock(mu_);
  onMessage_ = std::move(fn);
}

void WSClient::SetDiagnosticsFunc(DiagnosticsFunc fn) {
  std::unique_lock lock(mu_);
  diagnosticsFn_ = std::move(fn);
}

void WSClient::SetRefreshToken(RefreshTokenFunc fn) {
  std::unique_lock lock(mu_);
  refreshToken_ = std::move(fn);
}

std::string WSClient::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

void WSClient::setState(std::string_view state) {
  {
    std::unique_lock lock(mu_);
    if (state_ == state) return;
    state_ = std::string(state);
  }
  if (!bus_) return;
  if (base::Status st =
          bus_->Publish(base::Background(), kTopicConnectionChanged, std::string(state));
      !st.ok()) {
    logger_.Warn("publish connection state failed", {{"error", st.error()}});
  }
}

void WSClient::Run(const base::Context& ctx) {
  const base::Clock& clock = opts_.Clock != nullptr ? *opts_.Clock : base::DefaultClock();
  auto backoff = opts_.MinBackoff;
  while (!ctx.Done()) {
    setState(kStateConnecting);
    const base::Time began = clock.Now();
    base::Status st = connectAndRun(ctx);
    if (!st.ok() && ctx.Done()) return;
    if (!st.ok()) {
      logger_.Warn("websocket disconnected",
                   {{"error", st.error()}, {"reconnect_in", base::FormatDuration(backoff)}});
    }
    if (clock.Now() - began >= kResetBackoffAfter) backoff = opts_.MinBackoff;
    setState(kStateDisconnected);
    const bool waited = opts_.Sleep ? opts_.Sleep(ctx, backoff) : ctx.WaitFor(backoff);
    if (!waited || ctx.Done()) return;
    backoff = std::min(backoff * 2, opts_.MaxBackoff);
  }
}

base::Status WSClient::connectAndRun(const base::Context& ctx) {
  RefreshTokenFunc refresh;
  {
    std::shared_lock lock(mu_);
    refresh = refreshToken_;
  }
  if (refresh && authStore_->IsTokenExpiring(kTokenRefreshWindow)) {
    if (base::Status st = refresh(ctx); !st.ok()) {
      logger_.Warn("ws: token refresh failed before dial, proceeding with current token",
                   {{"error", st.error()}});
    }
  }
  auto creds = authStore_->Load(ctx);
  if (!creds.ok()) return base::Wrap(creds.error(), "load credentials");

  base::Headers headers;
  headers.Set("Authorization", "VizaBearer " + creds->AccessToken);
  headers.Set("X-App-Version", appVersion_);
  base::DialOptions dialOpts;
  dialOpts.Conn.ReadLimit = kWSReadLimit;
  auto dialed = base::Dial(ctx, baseURL_ + "/ws/viza/" + creds->DeviceID + "/", headers, dialOpts);
  if (!dialed.ok()) return base::Wrap(dialed.error(), "dial");
  std::shared_ptr<base::WebSocketConn> conn = std::move(dialed).value();

  {
    std::unique_lock lock(mu_);
    conn_ = conn;
  }
  setState(kStateConnected);
  logger_.Info("websocket connected", {{"device_id", creds->DeviceID}});

  base::CancelContext subCtx = base::WithCancel(ctx);
  const base::Context sub = subCtx.ctx;
  base::Channel<base::Error> ended(2);
  auto guarded = [&](const char* task, auto loop) {
    return [this, task, loop, sub, conn, &ended] {
      std::optional<base::Error> err;
      if (auto panic = base::CatchPanic([&] { err = (this->*loop)(sub, *conn); })) {
        telemetry::RecoverPanic(sub, logger_, task, *panic);
        err = base::Error(fmt::format("{} panicked: {}", task, panic->value));
      }
      ended.TrySend(err ? std::move(*err) : base::Error("ended"));
    };
  };
  // Both tasks are joined before this returns, so neither outlives the
  // connection, and the handler never runs after Run has returned.
  std::jthread reader = base::Spawn("ws.reader", guarded("ws.reader", &WSClient::readLoop));
  std::jthread beat =
      base::Spawn("ws.heartbeat", guarded("ws.heartbeat", &WSClient::heartbeatLoop));
  std::optional<base::Error> first = ended.Receive(base::Background());
  subCtx.cancel();
  {
    std::unique_lock lock(mu_);
    conn_.reset();
  }
  if (base::Status st = conn->Close(base::kCloseNormal, "shutdown"); !st.ok()) {
    logger_.Debug("websocket close", {{"error", st.error()}});
  }
  if (reader.joinable()) reader.join();
  if (beat.joinable()) beat.join();
  return first ? std::move(*first) : base::Error("connection ended");
}

base::Error WSClient::readLoop(const base::Context& ctx, base::WebSocketConn& conn) {
  for (;;) {
    auto text = conn.ReadText(ctx);
    if (!text.ok()) return base::Wrap(text.error(), "read");
    auto msg = DecodeWSMessage(*text);
    if (!msg.ok()) {
      if (base::Status st = conn.Close(base::kCloseInvalidPayload, "failed to unmarshal JSON");
          !st.ok()) {
        logger_.Debug("websocket close", {{"error", st.error()}});
      }
      return base::Wrap(msg.error(), "read");
    }
    logger_.Debug("ws message received", {{"type", msg->Type}});
    MessageHandler handler;
    {
      std::shared_lock lock(mu_);
      handler = onMessage_;
    }
    if (handler) handler(*msg);
  }
}

base::Error WSClient::heartbeatLoop(const base::Context& ctx, base::WebSocketConn& conn) {
  std::optional<base::Error> failed;
  base::RunTicker(ctx, opts_.HeartbeatInterval, nullptr, [&] {
    if (failed) return;
    DiagnosticsFunc diag;
    {
      std::shared_lock lock(mu_);
      diag = diagnosticsFn_;
    }
    WSMessage m{.Type = "heartbeat"};
    if (diag) {
      if (auto d = diag(ctx)) m.Diagnostics = std::move(*d);
    }
    if (base::Status st = conn.WriteText(ctx, EncodeWSMessage(m)); !st.ok()) {
      failed = base::Wrap(st.error(), "heartbeat write");
    }
  });
  if (failed) return *failed;
  base::Status err = ctx.Err();
  return err.ok() ? base::Error("heartbeat ended") : err.error();
}

base::Status WSClient::sendText(const base::Context& ctx, std::string_view text) {
  std::shared_ptr<base::WebSocketConn> conn;
  {
    std::shared_lock lock(mu_);
    conn = conn_;
  }
  if (!conn) return base::Error(kNotConnected);
  return conn->WriteText(ctx, text);
}

base::Status WSClient::Send(const base::Context& ctx, const WSMessage& m) {
  return sendText(ctx, EncodeWSMessage(m));
}

base::Status WSClient::SendJobAck(const base::Context& ctx, std::string_view jobID) {
  base::JSONWriter w;
  w.BeginObject().Key("type").String("job.ack").Key("job_id").String(jobID).EndObject();
  BASE_ASSIGN_OR_RETURN(std::string text, w.Finish());
  return sendText(ctx, text);
}

base::Status WSClient::SendJobStatus(const base::Context& ctx, std::string_view jobID,
                                     std::string_view status, std::string_view errText,
                                     int attempts) {
  base::JSONWriter w;
  w.BeginObject()
      .Key("type")
      .String("job.status")
      .Key("job_id")
      .String(jobID)
      .Key("status")
      .String(status)
      .Key("error")
      .String(errText)
      .Key("attempts")
      .Int(attempts)
      .EndObject();
  BASE_ASSIGN_OR_RETURN(std::string text, w.Finish());
  return sendText(ctx, text);
}

base::Status WSClient::SendFailoverResult(const base::Context& ctx, std::string_view jobID,
                                          std::string_view action, std::string_view errText) {
  base::JSONWriter w;
  w.BeginObject()
      .Key("type")
      .String("job.failover_result")
      .Key("job_id")
      .String(jobID)
      .Key("action")
      .String(action)
      .Key("error")
      .String(errText)
      .EndObject();
  BASE_ASSIGN_OR_RETURN(std::string text, w.Finish());
  return sendText(ctx, text);
}

}  // namespace viza::connect

/*
 * Runs the till's websocket link to the cloud on top of a general session. The session calls back
 * into this client through hooks: to dial, to handle received text, to build a heartbeat and to
 * report its state, which goes out on the bus. Outgoing messages are encoded here and handed to
 * the same session. The three functions that callers may set share one mutex; they are copied
 * under a shared lock and called after it is released.
 */
#include "internal/modules/connect/ws_client.h"

#include <mutex>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/net/websocket_client.h"
#include "internal/base/textform.h"
#include "internal/modules/telemetry/telemetry.h"

namespace viza::connect {

namespace {

// A token within five minutes of expiry is renewed before dialling, so a link is not opened with
// one about to lapse.
constexpr std::chrono::minutes kTokenRefreshWindow{5};

std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  // Replaces the first match alone and returns the text unchanged when there is none.
  if (auto pos = s.find(from); pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

std::string WebSocketBaseURL(std::string_view baseURL) {
  return ReplaceFirst(ReplaceFirst(std::string(baseURL), "https://", "wss://"), "http://", "ws://");
}

// The hooks capture this, so the client must stay at one address for as long as the session can
// call them. The session's options are read from opts_ and its logger from logger_, not from the
// parameters, which have been moved from; both members must therefore be declared before session_
// in the class.
WSClient::WSClient(std::string baseURL, AuthStore* authStore, std::shared_ptr<events::Bus> bus,
                   base::Logger logger, std::string appVersion, WSClientOptions options)
    : baseURL_(WebSocketBaseURL(baseURL)),
      authStore_(authStore),
      bus_(std::move(bus)),
      logger_(std::move(logger)),
      appVersion_(std::move(appVersion)),
      opts_(std::move(options)),
      session_(
          base::WSSessionHooks{
              .Dial = [this](const base::Context& ctx) { return dial(ctx); },
              .OnText = [this](const base::Context&,
                               std::string_view text) { return onText(text); },
              .Heartbeat = [this](const base::Context& ctx) { return heartbeat(ctx); },
              .OnState = [this](std::string_view state) { publishState(state); },
              .OnDisconnect =
                  [this](const base::Error& err, std::chrono::nanoseconds wait) {
                    logger_.Warn("websocket disconnected",
                                 {{"error", err}, {"reconnect_in", base::FormatDuration(wait)}});
                  },
              .OnPanic =
                  [this](const base::Context& ctx, std::string_view task, const base::Panic& p) {
                    telemetry::RecoverPanic(ctx, logger_, task, p);
                  },
          },
          logger_,
          base::WSSessionOptions{.MinBackoff = opts_.MinBackoff,
                                 .MaxBackoff = opts_.MaxBackoff,
                                 .HeartbeatInterval = opts_.HeartbeatInterval,
                                 .Clock = opts_.Clock,
                                 .Sleep = opts_.Sleep,
                                 .ReaderName = "ws.reader",
                                 .HeartbeatName = "ws.heartbeat",
                                 .InvalidPayloadReason = "failed to unmarshal JSON"}) {}

WSClient::~WSClient() = default;

// Building the client on the heap keeps its address fixed when ownership is passed on, as the
// captured pointers in the hooks need.
std::unique_ptr<WSClient> NewWSClient(std::string baseURL, AuthStore* authStore,
                                      std::shared_ptr<events::Bus> bus, base::Logger logger,
                                      std::string appVersion, WSClientOptions options) {
  return std::make_unique<WSClient>(std::move(baseURL), authStore, std::move(bus),
                                    std::move(logger), std::move(appVersion), std::move(options));
}

void WSClient::SetMessageHandler(MessageHandler fn) {
  // The exclusive lock lets a function be replaced while the link is running. A call that has
  // already taken its copy still finishes with the old one.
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

std::string WSClient::State() const { return session_.State(); }

void WSClient::publishState(std::string_view state) {
  // Without a bus the state changes go unpublished and the link works as before.
  if (!bus_) return;
  if (base::Status st =
          bus_->Publish(base::Background(), kTopicConnectionChanged, std::string(state));
      !st.ok()) {
    logger_.Warn("publish connection state failed", {{"error", st.error()}});
  }
}

void WSClient::Run(const base::Context& ctx) { session_.Run(ctx); }

// Makes one connection attempt: renews the token if needed, loads the credentials, then dials with
// them. Since this happens on each call, a reconnect uses the credentials stored at that moment
// and not those of the earlier link.
base::Result<std::shared_ptr<base::WebSocketConn>> WSClient::dial(const base::Context& ctx) {
  RefreshTokenFunc refresh;
  {
    std::shared_lock lock(mu_);
    // Refreshing can take time, so it runs on a copy outside the lock. Holding the lock would
    // block the setters meanwhile, and a refresh function that called one of them would deadlock.
    refresh = refreshToken_;
  }
  if (refresh && authStore_->IsTokenExpiring(kTokenRefreshWindow)) {
    // The refresh must come before Load, or the old token would be sent. Its failure is no reason
    // to give up, because the current token may still have minutes left.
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
  logger_.Info("websocket connected", {{"device_id", creds->DeviceID}});
  return dialed;
}

base::Status WSClient::onText(std::string_view text) {
  // Text that does not decode returns its error here, before the handler is looked up.
  BASE_ASSIGN_OR_RETURN(WSMessage msg, DecodeWSMessage(text));
  logger_.Debug("ws message received", {{"type", msg.Type}});
  MessageHandler handler;
  {
    std::shared_lock lock(mu_);
    handler = onMessage_;
  }
  // Without a handler the message is dropped and still counts as handled. The handler runs within
  // this call, so onText returns after it has finished.
  if (handler) handler(msg);
  return {};
}

// Builds the text of one heartbeat for the session. Diagnostics are extra: with no function set,
// or when it returns nothing, the heartbeat goes out without them.
std::string WSClient::heartbeat(const base::Context& ctx) {
  DiagnosticsFunc diag;
  {
    std::shared_lock lock(mu_);
    diag = diagnosticsFn_;
  }
  WSMessage m{.Type = "heartbeat"};
  if (diag) {
    if (auto d = diag(ctx)) m.Diagnostics = std::move(*d);
  }
  return EncodeWSMessage(m);
}

base::Status WSClient::Send(const base::Context& ctx, const WSMessage& m) {
  return session_.Send(ctx, EncodeWSMessage(m));
}

// Writes the JSON directly and not through WSMessage, so the text holds exactly the two keys named
// here. The writer also escapes the job id. An error from Finish returns before anything is sent.
base::Status WSClient::SendJobAck(const base::Context& ctx, std::string_view jobID) {
  base::JSONWriter w;
  w.BeginObject().Key("type").String("job.ack").Key("job_id").String(jobID).EndObject();
  BASE_ASSIGN_OR_RETURN(std::string text, w.Finish());
  return session_.Send(ctx, text);
}

// All five keys are written whatever their values: a job without an error still carries
// "error":"", and zero attempts are sent as "attempts":0. The receiver can thus read an empty
// error as none.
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
  return session_.Send(ctx, text);
}

// Reports the outcome of a failover action for one job, with the same fixed set of keys on success
// and failure; an empty errText is sent as "error":"".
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
  return session_.Send(ctx, text);
}

}  // namespace viza::connect

#include "internal/modules/incoming_orders/orders_ws.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/task.h"
#include "internal/base/textform.h"
#include "internal/base/websocket.h"
#include "internal/base/websocket_client.h"
#include "internal/modules/incoming_orders/topics.h"
#include "internal/modules/telemetry/telemetry.h"

namespace viza::incoming_orders {

namespace {

constexpr std::chrono::seconds kResetBackoffAfter{60};

std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (auto pos = s.find(from); pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

struct wsMessage {
  std::string Type;
  std::optional<std::string> Entry;  // raw JSON; absent or null gives none
  std::string EntryID;
  std::string NewStatus;
  std::string ActedOnBy;
  std::string OrderStatus;
};

base::Status ReadText(const base::JSONValue& o, std::string_view key, std::string& out) {
  const base::JSONValue* v = o.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) return base::Error(fmt::format("ws message: {} is not a string", key));
  out = v->Text();
  return {};
}

base::Result<wsMessage> DecodeMessage(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(base::JSONValue v, base::ParseJSONValue(text));
  if (!v.IsObject()) return base::Error("ws message: expected object");
  wsMessage m;
  BASE_TRY(ReadText(v, "type", m.Type));
  BASE_TRY(ReadText(v, "entry_id", m.EntryID));
  BASE_TRY(ReadText(v, "new_status", m.NewStatus));
  BASE_TRY(ReadText(v, "acted_on_by", m.ActedOnBy));
  BASE_TRY(ReadText(v, "order_status", m.OrderStatus));
  if (const base::JSONValue* e = v.Find("entry"); e != nullptr && !e->IsNull()) m.Entry = e->Raw();
  return m;
}

}  // namespace

std::string OrdersChannelURL(std::string_view baseURL, std::string_view storeID) {
  std::string ws =
      ReplaceFirst(ReplaceFirst(std::string(baseURL), "https://", "wss://"), "http://", "ws://");
  // The id is the cloud's; it still may not reshape the path.
  return ws + "/ws/incoming-orders/" + base::PathEscape(storeID) + "/";
}

ordersWSClient::ordersWSClient(connect::AuthStore* authStore, std::string baseURL,
                               std::shared_ptr<events::Bus> bus, base::Logger logger,
                               std::string appVersion, OrdersWSOptions options)
    : authStore_(authStore),
      baseURL_(std::move(baseURL)),
      bus_(std::move(bus)),
      logger_(std::move(logger)),
      appVersion_(std::move(appVersion)),
      opts_(std::move(options)),
      state_(kWSDisconnected) {}

ordersWSClient::~ordersWSClient() = default;

std::string ordersWSClient::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

template <class T>
void ordersWSClient::publish(const base::Context& ctx, const events::Topic<T>& topic, T payload) {
  if (!bus_) return;
  // A full queue is logged and counted by the bus.
  if (base::Status st = bus_->Publish(ctx, topic, std::move(payload)); !st.ok()) {
    logger_.Debug("incoming orders event not published",
                  {{"topic", topic.Name()}, {"error", st.error()}});
  }
}

void ordersWSClient::setState(std::string_view state) {
  {
    std::unique_lock lock(mu_);
    if (state_ == state) return;
    state_ = std::string(state);
  }
  publish(base::Background(), kTopicWSStateChanged, WSStatePayload{std::string(state)});
}

void ordersWSClient::Run(const base::Context& ctx) {
  const base::Clock& clock = opts_.Clock != nullptr ? *opts_.Clock : base::DefaultClock();
  auto delay = opts_.MinBackoff;
  while (!ctx.Done()) {
    setState(kWSConnecting);
    const base::Time began = clock.Now();
    base::Error err = connectAndRun(ctx);
    if (ctx.Done()) return;
    if (clock.Now() - began >= kResetBackoffAfter) delay = opts_.MinBackoff;
    logger_.Warn("incoming orders websocket disconnected",
                 {{"error", err}, {"reconnect_in", base::FormatDuration(delay)}});
    setState(kWSDisconnected);
    const bool waited = opts_.Sleep ? opts_.Sleep(ctx, delay) : !ctx.WaitFor(delay);
    if (!waited || ctx.Done()) return;
    delay = std::min(delay * 2, opts_.MaxBackoff);
  }
}

base::Error ordersWSClient::connectAndRun(const base::Context& ctx) {
  if (authStore_ == nullptr) return base::Wrap(connect::kNotPaired, "load credentials");
  auto creds = authStore_->Load(ctx);
  if (!creds.ok()) return base::Wrap(creds.error(), "load credentials");
  if (creds->StoreID.empty()) return base::Error("device not paired (no store_id)");

  base::Headers headers;
  headers.Set("Authorization", "VizaBearer " + creds->AccessToken);
  headers.Set("X-App-Version", appVersion_);
  base::DialOptions dialOpts;
  dialOpts.Conn.ReadLimit = kOrdersWSReadLimit;
  dialOpts.DialTimeout = opts_.DialTimeout;
  auto dialed = base::Dial(ctx, OrdersChannelURL(baseURL_, creds->StoreID), headers, dialOpts);
  if (!dialed.ok()) return base::Wrap(dialed.error(), "dial");
  std::shared_ptr<base::WebSocketConn> conn = std::move(dialed).value();
  {
    std::unique_lock lock(mu_);
    conn_ = conn;
  }
  setState(kWSConnected);
  logger_.Info("incoming orders websocket connected", {{"store_id", creds->StoreID}});

  base::CancelContext subCtx = base::WithCancel(ctx);
  const base::Context sub = subCtx.ctx;
  base::Channel<base::Error> ended(2);
  auto guarded = [&](const char* name, auto loop) {
    return [this, name, loop, sub, conn, &ended] {
      std::optional<base::Error> err;
      if (auto panic = base::CatchPanic([&] { err = (this->*loop)(sub, *conn); })) {
        logger_.Error(fmt::format("panic in incoming orders ws {}", name),
                      {{"panic", panic->value}, {"stack", panic->stack}});
        telemetry::ReportPanic(sub, *panic);
        err = base::Error(fmt::format("{} panic: {}", name, panic->value));
      }
      ended.TrySend(err ? std::move(*err) : base::Error(fmt::format("{} ended", name)));
    };
  };
  // Both are joined before this returns, so no message is handled after Run.
  std::jthread reader = base::Spawn("io.ws.reader", guarded("readLoop", &ordersWSClient::readLoop));
  std::jthread beat =
      base::Spawn("io.ws.heartbeat", guarded("heartbeatLoop", &ordersWSClient::heartbeatLoop));
  std::optional<base::Error> first = ended.Receive(base::Background());
  subCtx.cancel();
  {
    std::unique_lock lock(mu_);
    conn_.reset();
  }
  if (base::Status st = conn->Close(base::kCloseNormal, "shutdown"); !st.ok()) {
    logger_.Debug("incoming orders websocket close", {{"error", st.error()}});
  }
  if (reader.joinable()) reader.join();
  if (beat.joinable()) beat.join();
  return first ? std::move(*first) : base::Error("connection ended");
}

base::Error ordersWSClient::readLoop(const base::Context& ctx, base::WebSocketConn& conn) {
  for (;;) {
    auto text = conn.ReadText(ctx);
    if (!text.ok()) return base::Wrap(text.error(), "read");
    if (base::Status st = handleMessage(ctx, *text); !st.ok()) {
      if (base::Status cl = conn.Close(base::kCloseInvalidPayload, "invalid JSON"); !cl.ok()) {
        logger_.Debug("incoming orders websocket close", {{"error", cl.error()}});
      }
      return base::Wrap(st.error(), "read");
    }
  }
}

base::Status ordersWSClient::handleMessage(const base::Context& ctx, std::string_view text) {
  BASE_ASSIGN_OR_RETURN(const wsMessage m, DecodeMessage(text));
  logger_.Debug("incoming orders ws message", {{"type", m.Type}});
  if (m.Type == "pong") return {};
  if (m.Type == "new_order") {
    base::Result<IncomingOrderEntry> entry = base::Error("no entry");
    if (m.Entry) {
      auto v = base::ParseJSONValue(*m.Entry);
      entry = v.ok() ? DecodeEntry(*v) : base::Result<IncomingOrderEntry>(v.error());
    }
    if (!entry.ok()) {
      // The entry carries the customer's name and phone: only its size is logged.
      logger_.Warn("failed to parse new_order entry; falling back to a refresh",
                   {{"error", entry.error()},
                    {"raw_bytes", static_cast<int64_t>(m.Entry ? m.Entry->size() : 0)}});
      publish(ctx, kTopicOrderReceived, OrderReceivedPayload{});
      return {};
    }
    logger_.Info("incoming order pushed over websocket",
                 {{"entry_id", entry->ID}, {"channel", entry->Channel}, {"status", entry->Status}});
    publish(
        ctx, kTopicOrderReceived,
        OrderReceivedPayload{std::make_shared<const IncomingOrderEntry>(std::move(entry).value())});
    return {};
  }
  if (m.Type == "order_expired") {
    publish(ctx, kTopicOrderExpired, OrderExpiredPayload{m.EntryID});
    return {};
  }
  if (m.Type == "order_acted_on") {
    publish(ctx, kTopicOrderActedOn, OrderActedOnPayload{m.EntryID, m.NewStatus, m.ActedOnBy});
    return {};
  }
  if (m.Type == "order_progress") {
    publish(ctx, kTopicOrderProgress, OrderProgressPayload{m.EntryID, m.OrderStatus, m.ActedOnBy});
    return {};
  }
  logger_.Warn("unknown incoming orders ws message type", {{"type", m.Type}});
  return {};
}

base::Error ordersWSClient::heartbeatLoop(const base::Context& ctx, base::WebSocketConn& conn) {
  std::optional<base::Error> failed;
  base::CancelContext beat = base::WithCancel(ctx);
  base::RunTicker(beat.ctx, opts_.HeartbeatInterval, nullptr, [&] {
    if (base::Status st = conn.WriteText(ctx, R"({"type":"ping"})"); !st.ok()) {
      failed = base::Wrap(st.error(), "heartbeat write");
      beat.cancel();
    }
  });
  beat.cancel();
  if (failed) return *failed;
  base::Status err = ctx.Err();
  return err.ok() ? base::Error("heartbeat ended") : err.error();
}

}  // namespace viza::incoming_orders

/*
 * Turns the cloud's pushed order messages into bus events over one WebSocket. The session owns the
 * connection loop and calls back through its hooks: dial opens each connection with freshly loaded
 * credentials, and handleMessage decodes each text and publishes the matching event. An error from
 * dial makes the session wait and try again, and one from handleMessage costs the connection, so
 * handleMessage keeps errors for texts it cannot decode at all.
 */
#include "internal/modules/incoming_orders/orders_ws.h"

#include <fmt/format.h>

#include <optional>

#include "internal/base/json.h"
#include "internal/base/net/websocket.h"
#include "internal/base/net/websocket_client.h"
#include "internal/base/textform.h"
#include "internal/modules/incoming_orders/topics.h"
#include "internal/modules/telemetry/telemetry.h"

namespace viza::incoming_orders {

namespace {

// A string without a match comes back unchanged, which lets OrdersChannelURL chain two calls of
// which at most one applies to a plain base address.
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

// An absent or null key leaves out as it was, so the field stays empty; a value of another type,
// such as a number, is an error.
base::Status ReadText(const base::JSONValue& o, std::string_view key, std::string& out) {
  const base::JSONValue* v = o.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsString()) return base::Error(fmt::format("ws message: {} is not a string", key));
  out = v->Text();
  return {};
}

// One field of the wrong type fails the whole message, even when its type makes no use of that
// field. Keys not read here are ignored.
base::Result<wsMessage> DecodeMessage(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(base::JSONValue v, base::ParseJSONValue(text));
  if (!v.IsObject()) return base::Error("ws message: expected object");
  wsMessage m;
  BASE_TRY(ReadText(v, "type", m.Type));
  BASE_TRY(ReadText(v, "entry_id", m.EntryID));
  BASE_TRY(ReadText(v, "new_status", m.NewStatus));
  BASE_TRY(ReadText(v, "acted_on_by", m.ActedOnBy));
  BASE_TRY(ReadText(v, "order_status", m.OrderStatus));
  // The entry is kept raw and not checked here, so a malformed one ends in the refresh fallback of
  // handleMessage instead of failing the message.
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

// session_ is declared last in the class, so logger_ and opts_ are already set when its arguments
// read them; moving it above them would break that. The hooks capture this, which is why the
// client can be neither copied nor assigned.
ordersWSClient::ordersWSClient(connect::AuthStore* authStore, std::string baseURL,
                               std::shared_ptr<events::Bus> bus, base::Logger logger,
                               std::string appVersion, OrdersWSOptions options)
    : authStore_(authStore),
      baseURL_(std::move(baseURL)),
      bus_(std::move(bus)),
      logger_(std::move(logger)),
      appVersion_(std::move(appVersion)),
      opts_(std::move(options)),
      session_(
          base::WSSessionHooks{
              .Dial = [this](const base::Context& ctx) { return dial(ctx); },
              .OnText = [this](const base::Context& ctx,
                               std::string_view text) { return handleMessage(ctx, text); },
              .Heartbeat = [](const base::Context&) { return std::string(R"({"type":"ping"})"); },
              .OnState =
                  [this](std::string_view state) {
                    // The hook is given no context, so the state goes out under the background
                    // one, which ending Run's context does not cancel.
                    publish(base::Background(), kTopicWSStateChanged,
                            WSStatePayload{std::string(state)});
                  },
              .OnDisconnect =
                  [this](const base::Error& err, std::chrono::nanoseconds wait) {
                    logger_.Warn("incoming orders websocket disconnected",
                                 {{"error", err}, {"reconnect_in", base::FormatDuration(wait)}});
                  },
              .OnPanic =
                  [this](const base::Context& ctx, std::string_view task, const base::Panic& p) {
                    logger_.Error(fmt::format("panic in incoming orders ws {}", task),
                                  {{"panic", p.value}, {"stack", p.stack}});
                    telemetry::ReportPanic(ctx, p);
                  },
          },
          logger_,
          base::WSSessionOptions{.MinBackoff = opts_.MinBackoff,
                                 .MaxBackoff = opts_.MaxBackoff,
                                 .HeartbeatInterval = opts_.HeartbeatInterval,
                                 .Clock = opts_.Clock,
                                 .Sleep = opts_.Sleep,
                                 .ReaderName = "io.ws.reader",
                                 .HeartbeatName = "io.ws.heartbeat",
                                 .InvalidPayloadReason = "invalid JSON"}) {}

ordersWSClient::~ordersWSClient() = default;

std::string ordersWSClient::State() const { return session_.State(); }

template <class T>
void ordersWSClient::publish(const base::Context& ctx, const events::Topic<T>& topic, T payload) {
  // Without a bus messages are still decoded and logged, and only the events are dropped. A failed
  // publish is logged rather than returned, so it cannot cost the connection.
  if (!bus_) return;
  // A full queue is logged and counted by the bus.
  if (base::Status st = bus_->Publish(ctx, topic, std::move(payload)); !st.ok()) {
    logger_.Debug("incoming orders event not published",
                  {{"topic", topic.Name()}, {"error", st.error()}});
  }
}

void ordersWSClient::Run(const base::Context& ctx) { session_.Run(ctx); }

// Credentials are loaded for every attempt, so a new token or a fresh pairing takes effect at the
// next reconnect without a new client.
base::Result<std::shared_ptr<base::WebSocketConn>> ordersWSClient::dial(const base::Context& ctx) {
  if (authStore_ == nullptr) return base::Wrap(connect::kNotPaired, "load credentials");
  auto creds = authStore_->Load(ctx);
  if (!creds.ok()) return base::Wrap(creds.error(), "load credentials");
  // An empty id would otherwise produce a path with nothing between its last two slashes.
  if (creds->StoreID.empty()) return base::Error("device not paired (no store_id)");

  base::Headers headers;
  headers.Set("Authorization", "VizaBearer " + creds->AccessToken);
  headers.Set("X-App-Version", appVersion_);
  base::DialOptions dialOpts;
  // A longer message ends the connection with close code 1009 instead of reaching handleMessage.
  dialOpts.Conn.ReadLimit = kOrdersWSReadLimit;
  dialOpts.DialTimeout = opts_.DialTimeout;
  auto dialed = base::Dial(ctx, OrdersChannelURL(baseURL_, creds->StoreID), headers, dialOpts);
  if (!dialed.ok()) return base::Wrap(dialed.error(), "dial");
  logger_.Info("incoming orders websocket connected", {{"store_id", creds->StoreID}});
  return dialed;
}

base::Status ordersWSClient::handleMessage(const base::Context& ctx, std::string_view text) {
  // A text that does not decode returns here; the session then closes the connection with code
  // 1007 and reconnects.
  BASE_ASSIGN_OR_RETURN(const wsMessage m, DecodeMessage(text));
  logger_.Debug("incoming orders ws message", {{"type", m.Type}});
  if (m.Type == "pong") return {};
  if (m.Type == "new_order") {
    // Starting from an error lets a message without an entry take the same fallback as one whose
    // entry cannot be decoded.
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
      // The payload's null entry says that some order arrived without saying which. Returning
      // success afterwards keeps the connection open.
      publish(ctx, kTopicOrderReceived, OrderReceivedPayload{});
      return {};
    }
    // Logged before the publish below, which moves the entry out.
    logger_.Info("incoming order pushed over websocket",
                 {{"entry_id", entry->ID}, {"channel", entry->Channel}, {"status", entry->Status}});
    // The entry is shared as const, so subscribers can hold on to the same object without changing
    // it for each other.
    publish(
        ctx, kTopicOrderReceived,
        OrderReceivedPayload{std::make_shared<const IncomingOrderEntry>(std::move(entry).value())});
    return {};
  }
  // From here on ids and statuses are passed on as received; a field the message lacked arrives as
  // an empty string.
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
  // Types are compared exactly, so "New_Order" ends up here, as does a message with no type.
  // Neither is an error, and the connection stays up.
  logger_.Warn("unknown incoming orders ws message type", {{"type", m.Type}});
  return {};
}

}  // namespace viza::incoming_orders

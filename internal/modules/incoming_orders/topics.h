// The bus vocabulary of incoming orders beyond the tracker's own two topics:
// what the realtime channel, the count poller and the window publish.
// Payloads travel as plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/events/bus.h"
#include "internal/modules/incoming_orders/models.h"
#include "internal/modules/incoming_orders/tracker.h"

namespace viza::incoming_orders {

inline constexpr std::string_view kWSDisconnected = "disconnected";
inline constexpr std::string_view kWSConnecting = "connecting";
inline constexpr std::string_view kWSConnected = "connected";

struct CountChangedPayload {
  int64_t Count = 0;
};

// Entry is null when a pushed order could not be read: subscribers reload.
struct OrderReceivedPayload {
  std::shared_ptr<const IncomingOrderEntry> Entry;
};

struct OrderActedOnPayload {
  std::string EntryID;
  std::string NewStatus;
  std::string ActedOnBy;
};

struct OrderExpiredPayload {
  std::string EntryID;
};

struct OrderProgressPayload {
  std::string EntryID;
  std::string OrderStatus;
  std::string ActedOnBy;
};

struct WSStatePayload {
  std::string State;
};

struct OpenEntryPayload {
  std::string EntryID;
};

inline const events::Topic<CountChangedPayload> kTopicCountChanged{"incoming_orders.count_changed"};
inline const events::Topic<OrderReceivedPayload> kTopicOrderReceived{
    "incoming_orders.order_received"};
inline const events::Topic<OrderActedOnPayload> kTopicOrderActedOn{
    "incoming_orders.order_acted_on"};
inline const events::Topic<OrderExpiredPayload> kTopicOrderExpired{"incoming_orders.order_expired"};
inline const events::Topic<OrderProgressPayload> kTopicOrderProgress{
    "incoming_orders.order_progress"};
inline const events::Topic<WSStatePayload> kTopicWSStateChanged{"incoming_orders.ws_state_changed"};
inline const events::Topic<OpenEntryPayload> kTopicOpenEntryRequested{
    "incoming_orders.open_entry_requested"};

}  // namespace viza::incoming_orders

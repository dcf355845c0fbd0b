// The store's realtime orders channel: one WebSocket to the cloud, kept open
// with reconnection and backoff, whose pushed messages become bus events (a
// new order, an order acted on elsewhere, an expired order, a fulfilment
// step). Its state goes to the bus as "incoming_orders.ws_state_changed".
//
// Ownership: the auth store (and the clock, when given) must outlive the
// client. Thread-safety: State may be called from any thread; Run runs on
// one task at a time and starts a reader and a heartbeat task per
// connection, both joined before the connection is given up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/net/ws_session.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/modules/connect/auth_store.h"

namespace viza::incoming_orders {

inline constexpr std::size_t kOrdersWSReadLimit = 32768;

struct OrdersWSOptions {
  std::chrono::nanoseconds MinBackoff = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxBackoff = std::chrono::seconds(300);
  std::chrono::nanoseconds HeartbeatInterval = std::chrono::seconds(30);
  // A dial that hangs would otherwise stall reconnection for good.
  std::chrono::milliseconds DialTimeout = std::chrono::seconds(30);
  // Measures how long a connection lasted; the system clock when null.
  const base::Clock* Clock = nullptr;
  // Waits between attempts; false when ctx ended. Waits on ctx when empty.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> Sleep;
};

// The channel's address for an HTTP(S) API base and a store id.
std::string OrdersChannelURL(std::string_view baseURL, std::string_view storeID);

class ordersWSClient {
 public:
  // bus may be null.
  ordersWSClient(connect::AuthStore* authStore, std::string baseURL,
                 std::shared_ptr<events::Bus> bus, base::Logger logger, std::string appVersion,
                 OrdersWSOptions options = {});
  ~ordersWSClient();
  ordersWSClient(const ordersWSClient&) = delete;
  ordersWSClient& operator=(const ordersWSClient&) = delete;

  // Connects and reconnects until ctx ends.
  void Run(const base::Context& ctx);
  std::string State() const;

  // One JSON text message from the cloud; fails only when it is no JSON
  // object of the expected shape.
  base::Status handleMessage(const base::Context& ctx, std::string_view text);

 private:
  base::Result<std::shared_ptr<base::WebSocketConn>> dial(const base::Context& ctx);
  template <class T>
  void publish(const base::Context& ctx, const events::Topic<T>& topic, T payload);

  connect::AuthStore* authStore_;
  const std::string baseURL_;
  std::shared_ptr<events::Bus> bus_;
  base::Logger logger_;
  const std::string appVersion_;
  const OrdersWSOptions opts_;
  base::WSSession session_;
};

}  // namespace viza::incoming_orders

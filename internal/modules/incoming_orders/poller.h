// The count poller: asks the cloud for the store's count of incoming orders
// at a short interval, publishes it as "incoming_orders.count_changed" and
// calls back when it changed. While the realtime channel is up it slows to
// one request a minute and serves as a heartbeat.
//
// Ownership: the auth store and the client must outlive the poller.
// Thread-safety: run runs on one task; SetWSConnected and the accessors may
// be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/auth_store.h"

namespace viza::incoming_orders {

inline constexpr std::chrono::seconds kHeartbeatPollInterval{60};

struct PollerOptions {
  // Waits up to d for a wake-up: true when woken, false when d passed or ctx
  // ended. Waits on the wake-up itself when empty.
  std::function<bool(const base::Context&, base::Wake&, std::chrono::nanoseconds)> Wait;
};

// poll_interval_seconds as the poller reads it: 0 or less is 10 s, else
// clamped to 5..60 s.
std::chrono::seconds configuredPollInterval(int64_t seconds);

class poller {
 public:
  // bus and cfg (scoped to the incoming orders section) may be null.
  poller(connect::AuthStore* authStore, connect::APIClient* client,
         std::shared_ptr<events::Bus> bus, std::shared_ptr<config::Provider> cfg,
         base::Logger logger, std::function<void()> onChange, PollerOptions options = {});

  // Polls at once, then at each interval, until ctx ends.
  void run(const base::Context& ctx);
  void SetWSConnected(bool connected);
  std::chrono::seconds pollInterval() const;
  std::chrono::seconds configuredInterval() const;
  void poll(const base::Context& ctx);

 private:
  connect::AuthStore* authStore_;
  connect::APIClient* client_;
  std::shared_ptr<events::Bus> bus_;
  std::shared_ptr<config::Provider> cfg_;
  base::Logger logger_;
  std::function<void()> onChange_;
  const PollerOptions opts_;
  int64_t lastKnownCount_ = -1;  // only the poll loop touches it
  std::atomic<bool> wsConnected_{false};
  base::Wake wake_;
};

}  // namespace viza::incoming_orders

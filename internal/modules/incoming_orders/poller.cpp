/*
 * Polls the cloud for the store's count of incoming orders, publishes each count it gets and calls
 * onChange_ when the number differs from the last one. While the WebSocket is up it polls at the
 * heartbeat interval, otherwise at the configured one. SetWSConnected switches between the two and
 * wakes the loop in run.
 */
#include "internal/modules/incoming_orders/poller.h"

#include <algorithm>

#include "internal/base/textform.h"
#include "internal/modules/incoming_orders/topics.h"

namespace viza::incoming_orders {

// Zero or less means the default of 10 s; other values are held between 5 and 60, so 3 gives 5 s
// and 90 gives 60 s.
std::chrono::seconds configuredPollInterval(int64_t seconds) {
  if (seconds <= 0) return std::chrono::seconds(10);
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 5, 60));
}

poller::poller(connect::AuthStore* authStore, connect::APIClient* client,
               std::shared_ptr<events::Bus> bus, std::shared_ptr<config::Provider> cfg,
               base::Logger logger, std::function<void()> onChange, PollerOptions options)
    : authStore_(authStore),
      client_(client),
      bus_(std::move(bus)),
      cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      onChange_(std::move(onChange)),
      opts_(std::move(options)) {}

std::chrono::seconds poller::configuredInterval() const {
  return configuredPollInterval(cfg_ ? cfg_->GetInt("poll_interval_seconds") : 0);
}

std::chrono::seconds poller::pollInterval() const {
  return wsConnected_.load() ? kHeartbeatPollInterval : configuredInterval();
}

void poller::SetWSConnected(bool connected) {
  // exchange returns the former state, so repeating the same state neither logs nor wakes the
  // loop.
  if (wsConnected_.exchange(connected) == connected) return;
  if (connected) {
    logger_.Info("incoming orders polling slowed to heartbeat (WebSocket connected)",
                 {{"interval", base::FormatDuration(kHeartbeatPollInterval)}});
  } else {
    logger_.Info("incoming orders polling resumed at full rate (WebSocket disconnected)",
                 {{"interval", base::FormatDuration(pollInterval())}});
  }
  // Comes after the state is stored, so the woken loop picks the new interval.
  wake_.Notify();
}

void poller::run(const base::Context& ctx) {
  // The first count is fetched at once, not after a full interval.
  poll(ctx);
  while (!ctx.Done()) {
    const auto interval = pollInterval();
    const bool woken = opts_.Wait ? opts_.Wait(ctx, wake_, interval) : wake_.WaitFor(ctx, interval);
    if (ctx.Done()) return;
    // A wake-up only re-arms the timer with the interval of now.
    if (!woken) poll(ctx);
  }
}

// Any failure returns before lastKnownCount_ is touched, so with 3 known, a failed poll and then
// 5, the change is reported as 3 to 5.
void poller::poll(const base::Context& ctx) {
  if (authStore_ == nullptr || client_ == nullptr) return;
  auto creds = authStore_->Load(ctx);
  if (!creds.ok() || creds->StoreID.empty()) return;
  auto count = client_->GetIncomingOrderCount(ctx, creds->StoreID);
  if (!count.ok()) {
    logger_.Debug("incoming orders poll failed", {{"error", count.error()}});
    return;
  }
  if (bus_) {
    if (base::Status st = bus_->Publish(ctx, kTopicCountChanged, CountChangedPayload{*count});
        !st.ok()) {
      logger_.Debug("incoming orders count not published", {{"error", st.error()}});
    }
  }
  // A negative lastKnownCount_ means no count yet, so the first one is published but does not call
  // onChange_.
  if (lastKnownCount_ >= 0 && lastKnownCount_ != *count && onChange_) {
    logger_.Info("incoming order count changed", {{"from", lastKnownCount_}, {"to", *count}});
    onChange_();
  }
  lastKnownCount_ = *count;
}

}  // namespace viza::incoming_orders

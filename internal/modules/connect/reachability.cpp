/*
 * Keeps the latest observation and its time behind a shared mutex, and derives the answers from
 * them at the moment of asking, so an observation expires without a timer. Observe writes under
 * the exclusive lock and logs or publishes after releasing it.
 */
#include "internal/modules/connect/reachability.h"

#include <mutex>

#include "internal/modules/connect/topics.h"

namespace viza::connect {

Reachability::Reachability(std::shared_ptr<events::Bus> bus, base::Logger logger,
                           const base::Clock* clock)
    : bus_(std::move(bus)),
      logger_(std::move(logger)),
      clock_(clock != nullptr ? *clock : base::DefaultClock()) {}

void Reachability::Observe(bool reachable) {
  bool wasObserved = false;
  bool was = false;
  {
    std::unique_lock lk(mu_);
    wasObserved = observed_;
    was = reachable_;
    observed_ = true;
    reachable_ = reachable;
    lastObserve_ = clock_.Now();
  }
  // A repeated value has already renewed the time above, which extends the window, but raises no
  // event.
  if (wasObserved && was == reachable) return;
  logger_.Info("backend reachability changed", {{"reachable", reachable}});
  if (bus_ != nullptr) {
    // A full queue drops the event; the bus logs and counts that itself.
    base::Status st = bus_->Publish(base::Background(), kTopicReachabilityChanged,
                                    std::string(reachable ? "reachable" : "unreachable"));
    if (!st.ok()) return;
  }
}

bool Reachability::Online() const {
  std::shared_lock lk(mu_);
  if (!observed_) return true;
  // An age of exactly 90 s still counts; beyond that even a failure is disregarded and the till is
  // assumed online, so the next request is tried.
  if (clock_.Now() - lastObserve_ > kReachabilityWindow) return true;
  return reachable_;
}

bool Reachability::DefinitelyOffline() const {
  std::shared_lock lk(mu_);
  if (!observed_ || reachable_) return false;
  return clock_.Now() - lastObserve_ <= kReachabilityWindow;
}

bool Reachability::AnsweredRecently() const {
  std::shared_lock lk(mu_);
  return observed_ && reachable_ && clock_.Now() - lastObserve_ <= kReachabilityWindow;
}

}  // namespace viza::connect

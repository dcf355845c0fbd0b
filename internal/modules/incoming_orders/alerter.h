// The repeating alert for waiting online orders: a new order starts it, a
// check once a second repeats it at an interval that shrinks as the oldest
// order waits longer, and raises its level at 2 and at 5 minutes.
//
// Ownership: the tracker and the sink must outlive the alerter.
// Thread-safety: OnNewOrder and evaluate may be called from any thread; Run
// runs on one task. Only the three alert-state fields sit under the mutex;
// the sink and the callbacks are called outside it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/config/config.h"
#include "internal/modules/incoming_orders/models.h"
#include "internal/modules/incoming_orders/tracker.h"

namespace viza::incoming_orders {

// 0 new order, 1 waiting (2 minutes), 2 urgent (5 minutes).
using AlertLevel = int;
inline constexpr AlertLevel kAlertNew = 0;
inline constexpr AlertLevel kAlertWaiting = 1;
inline constexpr AlertLevel kAlertUrgent = 2;

// The alerter's view of the sound player.
class alertSink {
 public:
  virtual ~alertSink() = default;
  virtual void playAlert(std::string_view channel, AlertLevel level) = 0;
  virtual void playQuietAlert(std::string_view channel) = 0;
};

struct AlertState {
  AlertLevel Level = kAlertNew;
  std::chrono::nanoseconds Wait{0};
  bool Due = false;
};

// The level, the longest wait that sets it and whether an alert is due.
// Unresolved orders decide when there are any; otherwise orders waiting
// only for acknowledgement sound at level 0 for their first 5 minutes.
AlertState alertStateFor(const std::vector<IncomingOrderEntry>& entries, base::Time t);
// The interval between repeats for a base interval b.
std::chrono::nanoseconds intervalFor(AlertLevel level, std::chrono::nanoseconds wait,
                                     std::chrono::nanoseconds b);

class alerter {
 public:
  using MutedFunc = std::function<bool()>;
  using LoudAllowedFunc = std::function<bool()>;
  using EscalateFunc = std::function<void(AlertLevel, const std::vector<IncomingOrderEntry>&)>;

  struct Options {
    MutedFunc muted;                     // absent: never muted
    LoudAllowedFunc loudAllowed;         // absent: always loud
    EscalateFunc onEscalate;             // absent: nothing is told
    const base::Clock* clock = nullptr;  // null: the system clock
  };

  // tracker or sound null makes every check a no-op. cfg is the
  // "incoming_orders" section.
  alerter(const incoming_orders::Tracker* tracker, alertSink* sound,
          std::shared_ptr<config::Provider> cfg, base::Logger logger, Options opts);

  // A check every second until ctx ends.
  void Run(const base::Context& ctx);
  void OnNewOrder(std::string_view channel);
  void evaluate(base::Time t);
  // 0 switches repeating off.
  std::chrono::nanoseconds repeatInterval() const;

 private:
  void endAlert();

  const incoming_orders::Tracker* tracker_;
  alertSink* sound_;
  std::shared_ptr<config::Provider> cfg_;
  base::Logger logger_;
  Options opts_;

  std::mutex mu_;
  base::Time lastAlert_{};
  AlertLevel lastLevel_ = kAlertNew;
  bool alerting_ = false;
};

}  // namespace viza::incoming_orders
